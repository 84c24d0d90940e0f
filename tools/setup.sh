#!/usr/bin/env bash
# Installs the Debian packages this project builds, tests and runs with.
# Idempotent: when everything is present it only asks dpkg and returns at once.
set -euo pipefail

PACKAGES=(
    # toolchain and build
    cmake g++ pkg-config
    # Qt 6 and the libraries behind the core
    qt6-base-dev qt6-declarative-dev libqt6sql6-sqlite libxml2-dev libexempi-dev zlib1g-dev libzip-dev
    libcurl4-openssl-dev libgmime-3.0-dev libgs-dev ghostscript libsqlite3-dev sqlite3
    # the preflight program: PDF structure and colour profiles
    libqpdf-dev liblcms2-dev icc-profiles-free
    # metadata: XSLT transforms (the benchmarks compare with the command-line tools)
    libxslt1-dev xsltproc exempi
    # tests and benchmarks
    libgtest-dev libbenchmark-dev
    # real servers the tests start on 127.0.0.1
    python3-pyftpdlib python3-aiosmtpd tinyproxy microsocks dante-server
    # tools the tests use to check outputs
    unzip zip poppler-utils qpdf curl
    # drawing flows as pictures (cvflow --svg)
    graphviz
    # running the server as another user (setpriv) and on a small tmpfs (mount)
    util-linux mount
)

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    SUDO=sudo
else
    SUDO=
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# The package lists of a fresh machine may be empty or stale.
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

# Server packages start a daemon on installation; tests run their own instances
# on free ports, so the system services must not stay up.
for svc in tinyproxy danted; do
    if command -v systemctl >/dev/null 2>&1 && systemctl list-unit-files "$svc.service" >/dev/null 2>&1; then
        $SUDO systemctl disable --now "$svc" >/dev/null 2>&1 || true
    fi
    if [ -x "/etc/init.d/$svc" ]; then
        $SUDO "/etc/init.d/$svc" stop >/dev/null 2>&1 || true
    fi
done
pkill -x tinyproxy 2>/dev/null || true
pkill -x danted 2>/dev/null || true
exit 0
