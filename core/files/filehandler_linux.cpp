#include "files/filehandler_p.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace CVCore {
namespace FileSystem {

namespace {

bool fail(QString *error, int code)
{
    if (error)
        *error = QString::fromLocal8Bit(std::strerror(code));
    return false;
}

} // namespace

bool syncFile(int fd, QString *error)
{
    if (::fsync(fd) == 0)
        return true;
    return fail(error, errno);
}

bool syncFolder(const QString &folder, QString *error)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail(error, errno);
    const bool ok = syncFile(fd, error);
    ::close(fd);
    return ok;
}

bool replaceFile(const QString &replaced, const QString &replacement, QString *error)
{
    // rename(2) within one folder swaps the entry atomically: a reader sees either the
    // old or the new file, never neither.
    if (::rename(QFile::encodeName(replacement).constData(),
                 QFile::encodeName(replaced).constData()) != 0) {
        return fail(error, errno);
    }
    // The rename itself is done; a failed folder sync only weakens crash safety.
    syncFolder(QFileInfo(replaced).absolutePath(), nullptr);
    return true;
}

bool renameNoReplace(const QString &source, const QString &destination, QString *error)
{
    const QByteArray from = QFile::encodeName(source);
    const QByteArray to = QFile::encodeName(destination);
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return fail(error, errno);
    // File systems without RENAME_NOREPLACE: check, then rename. Not atomic, but the
    // callers own the names they rename to.
    struct stat st;
    if (::lstat(to.constData(), &st) == 0)
        return fail(error, EEXIST);
    if (::rename(from.constData(), to.constData()) != 0)
        return fail(error, errno);
    return true;
}

} // namespace FileSystem
} // namespace CVCore
