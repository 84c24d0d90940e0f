#!/usr/bin/python3
"""FTP servers for the tests, on 127.0.0.1 and a free port.

  ftpserver.py --root DIR [--user U --password P]
      a pyftpdlib server with write permission for U, for "slow" (same password),
      whose data transfers are throttled to --slow-rate bytes a second, and for "raw",
      whose text-mode uploads are stored as they came over the wire. A folder that
      holds a file named ".listing" is listed as that file's bytes, verbatim, so tests
      can feed any listing through a real server.
  ftpserver.py --silent
      sends the 220 greeting to each client and then never answers again.

Prints "PORT <n>" on stdout once it accepts connections, then serves until killed.
"""

import argparse
import os
import socket
import sys
import threading


def serve_silent():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    clients = []  # kept open, so the client sees silence and not a closed connection

    def hold(conn):
        try:
            conn.sendall(b"220 Service ready\r\n")
            while conn.recv(4096):
                pass
        except OSError:
            pass

    while True:
        conn, _ = listener.accept()
        clients.append(conn)
        threading.Thread(target=hold, args=(conn,), daemon=True).start()


def serve_ftp(args):
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
    from pyftpdlib.servers import FTPServer

    class DataHandler(ThrottledDTPHandler):
        def __init__(self, sock, cmd_channel):
            if cmd_channel.username == "slow":
                self.read_limit = args.slow_rate
                self.write_limit = args.slow_rate
            super().__init__(sock, cmd_channel)

        def enable_receiving(self, type, cmd):
            super().enable_receiving(type, cmd)
            if self.cmd_channel.username == "raw":
                self._data_wrapper = None

    class Handler(FTPHandler):
        dtp_handler = DataHandler

        def ftp_LIST(self, path):
            canned = os.path.join(path, ".listing")
            if os.path.isdir(path) and os.path.isfile(canned):
                with open(canned, "rb") as f:
                    self.push_dtp_data(f.read(), cmd="LIST")
                return path
            return super().ftp_LIST(path)

    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, args.root, perm="elradfmwMT")
    for other in ("slow", "raw"):
        authorizer.add_user(other, args.password, args.root, perm="elradfmwMT")
    Handler.authorizer = authorizer
    Handler.banner = "test server ready"
    server = FTPServer(("127.0.0.1", 0), Handler)
    print("PORT %d" % server.socket.getsockname()[1], flush=True)
    server.serve_forever(handle_exit=False)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root")
    parser.add_argument("--user", default="user")
    parser.add_argument("--password", default="pass")
    parser.add_argument("--slow-rate", type=int, default=8 * 1024 * 1024)
    parser.add_argument("--silent", action="store_true")
    args = parser.parse_args()
    if args.silent:
        serve_silent()
    else:
        if not args.root:
            parser.error("--root is required")
        import logging
        logging.basicConfig(level=logging.WARNING, stream=sys.stderr)
        serve_ftp(args)


if __name__ == "__main__":
    main()
