/*
 * Linux file checks for the server: checkFlowsFile vets a path with stat, then reopens it and
 * checks the descriptor again before reading, so a file swapped in between is still rejected.
 * fileChain resolves a folder that may not exist yet into a chain whose entries become
 * device:inode ids where stat reaches them. The lock-file tests try a non-blocking exclusive flock
 * and release it by closing.
 */
#include "serverfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Names a file that is neither regular nor a folder for the error text; anything unmatched reads
// "special file".
const char *fileKind(mode_t mode)
{
    if (S_ISFIFO(mode))
        return "FIFO";
    if (S_ISCHR(mode))
        return "character device";
    if (S_ISBLK(mode))
        return "block device";
    if (S_ISSOCK(mode))
        return "socket";
    return "special file";
}

} // namespace

bool checkFlowsFile(const QString &path, QString &error)
{
    auto fail = [&](const QString &why) {
        error = QStringLiteral("Couldn't read the flows file %1: %2").arg(path, why);
        return false;
    };
    const QByteArray native = QFile::encodeName(path);
    struct stat info = {};
    // stat follows symbolic links, so a link to a regular file passes; ENOENT and ENOTDIR both
    // mean part of the path is missing.
    if (::stat(native.constData(), &info) != 0) {
        return fail(errno == ENOENT || errno == ENOTDIR
                        ? QStringLiteral("it does not exist")
                        : QString::fromLocal8Bit(std::strerror(errno)));
    }
    if (S_ISDIR(info.st_mode))
        return fail(QStringLiteral("it is a folder"));
    if (!S_ISREG(info.st_mode))
        return fail(QStringLiteral("it is not a regular file (%1)")
                        .arg(QLatin1String(fileKind(info.st_mode))));
    // O_NONBLOCK: the file may have been swapped for a FIFO since the stat.
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    QFile file;
    // The descriptor is checked again because the path may have changed after stat. On success
    // QFile owns fd through AutoCloseHandle, so only the failure branch closes it.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)
        || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return fail(QStringLiteral("it is not a regular file"));
    }
    const QByteArray bytes = file.readAll();
    // Any NUL rejects the file: bytes "a\0b" report offset 1.
    const qsizetype nul = bytes.indexOf('\0');
    if (nul >= 0)
        return fail(QStringLiteral("it holds a NUL byte at byte offset %1").arg(nul));
    return true;
}

FolderChain fileChain(const QString &folder)
{
    QString existing = QDir::cleanPath(QDir(folder).absolutePath());
    QString rest;
    // Climbs to the nearest existing ancestor, gathering the missing tail: for /srv/a/b with only
    // /srv present, existing ends as "/srv" and rest as "/a/b".
    while (!QFileInfo::exists(existing) && existing != QLatin1String("/")) {
        const int slash = existing.lastIndexOf(QLatin1Char('/'));
        rest = existing.mid(slash) + rest;
        existing = slash <= 0 ? QStringLiteral("/") : existing.left(slash);
    }
    // Only the existing part has links resolved; an empty canonical path falls back to the
    // uncanonical one.
    const QString canonical = QFileInfo(existing).canonicalFilePath();
    FolderChain chain
        = pathChain(QDir::cleanPath((canonical.isEmpty() ? existing : canonical) + rest));
    for (QString &id : chain.ids) {
        struct stat info = {};
        // Entries that stat can't reach keep their path text.
        if (::stat(QFile::encodeName(id).constData(), &info) == 0)
            id = QStringLiteral("%1:%2").arg(quint64(info.st_dev)).arg(quint64(info.st_ino));
    }
    // The chain reports the caller's spelling, not the resolved path.
    chain.path = folder;
    return chain;
}

namespace
{

// A regular file that no process holds an flock on (and, with `empty`, that holds
// nothing). A file system without flock answers false: the lock is taken as held.
bool unheldLockFile(const QString &path, bool empty)
{
    // O_NOFOLLOW makes a symbolic link fail the open, so it counts as held.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    const bool unheld = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (!empty || st.st_size == 0)
        && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd); // releases the flock taken for the test
    return unheld;
}

} // namespace

bool lockFileAbandoned(const QString &path)
{
    // Abandoned also requires a size of zero.
    return unheldLockFile(path, true);
}

bool lockFileUnheld(const QString &path)
{
    return unheldLockFile(path, false);
}
