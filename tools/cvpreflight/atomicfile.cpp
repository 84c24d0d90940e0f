/*
 * Writes a file in one step beside its target. open creates a uniquely named hidden temporary in
 * the target's directory. write and copyFrom append to it, and commit syncs, closes and renames it
 * over the target. Until commit succeeds, the destructor closes the descriptor and deletes the
 * temporary, so a failure at any step leaves the target as it was. Calls go in order: open, then
 * any writes, then commit.
 */
#include "atomicfile.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace
{

// The system's prefix for files in the making: watch folders pass over names starting with
// it, so a half-written report is never taken as a job.
const char kHiddenPrefix[] = ".~#~";
// Leaves room in a 255-byte file name for the prefix and the random tail.
constexpr qsizetype kKeptNameBytes = 200;

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Loops over short writes and retries after EINTR. For example, if 60 of 100 bytes go out, the
// next call writes the remaining 40. On failure, errno is stored in `*error`.
bool writeAll(int fd, const char *data, size_t size, int *error)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            *error = errno;
            return false;
        }
        data += written;
        size -= size_t(written);
    }
    return true;
}

} // namespace

AtomicFile::AtomicFile(const QString &target) : m_target(target) { }

// A temporary that was never committed is closed and deleted here.
AtomicFile::~AtomicFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
    if (!m_temp.isEmpty())
        ::unlink(QFile::encodeName(m_temp).constData());
}

bool AtomicFile::open(QString *error)
{
    const QFileInfo info(m_target);
    // The name part is cut to 200 bytes. With the 4-byte prefix, the '~' and at most 7 base-36
    // digits of a 32-bit number, the name stays within 212 bytes.
    QByteArray name = QFile::encodeName(info.fileName());
    if (name.size() > kKeptNameBytes)
        name.truncate(kKeptNameBytes);
    // O_EXCL refuses an existing name. Each EEXIST retries with a new random tail, up to 16 times,
    // and any other error fails at once.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const QString temp = info.path() + QLatin1Char('/') + QLatin1String(kHiddenPrefix)
            + QFile::decodeName(name) + QLatin1Char('~')
            + QString::number(QRandomGenerator::global()->generate(), 36);
        // 0666 through the umask, as any new file of the user.
        const int fd = ::open(QFile::encodeName(temp).constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            m_fd = fd;
            m_temp = temp;
            return true;
        }
        if (errno != EEXIST) {
            *error = QStringLiteral("Couldn't write %1: %2").arg(m_target, systemError(errno));
            return false;
        }
    }
    *error = QStringLiteral("Couldn't create a temporary file beside %1").arg(m_target);
    return false;
}

bool AtomicFile::write(const QByteArray &data, QString *error)
{
    int cause = 0;
    if (!writeAll(m_fd, data.constData(), size_t(data.size()), &cause)) {
        *error = QStringLiteral("Couldn't write %1: %2").arg(m_temp, systemError(cause));
        return false;
    }
    return true;
}

bool AtomicFile::copyFrom(const QString &path, QString *error)
{
    const int source = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (source < 0) {
        *error = QStringLiteral("Couldn't open %1: %2").arg(path, systemError(errno));
        return false;
    }
    // Copies in 64 KiB chunks until read returns 0, retrying any read interrupted by a signal.
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(source, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            *error = QStringLiteral("Couldn't read %1: %2").arg(path, systemError(errno));
            ::close(source);
            return false;
        }
        if (got == 0)
            break;
        int cause = 0;
        if (!writeAll(m_fd, buffer, size_t(got), &cause)) {
            *error = QStringLiteral("Couldn't write %1: %2").arg(m_temp, systemError(cause));
            ::close(source);
            return false;
        }
    }
    ::close(source);
    return true;
}

bool AtomicFile::commit(QString *error)
{
    // fsync comes before the rename, so the target name never points at data that has not reached
    // the disk.
    if (::fsync(m_fd) != 0) {
        *error = QStringLiteral("Couldn't flush %1: %2").arg(m_temp, systemError(errno));
        return false;
    }
    const int closed = ::close(m_fd);
    // The descriptor is marked closed before the result is checked, so the destructor never closes
    // it a second time.
    m_fd = -1;
    if (closed != 0) {
        *error = QStringLiteral("Couldn't close %1: %2").arg(m_temp, systemError(errno));
        return false;
    }
    // rename replaces the target in one step; the temporary lies in the same directory.
    if (::rename(QFile::encodeName(m_temp).constData(), QFile::encodeName(m_target).constData())
        != 0) {
        *error = QStringLiteral("Couldn't rename %1 to %2: %3")
                     .arg(m_temp, m_target, systemError(errno));
        return false;
    }
    // Cleared so that the destructor does not delete the file that now carries the target's name.
    m_temp.clear();
    return true;
}
