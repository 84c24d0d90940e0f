#include "files/filehandler_p.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <mutex>
#include <string>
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

namespace {

// A writer opening the file while our lease is held makes the kernel send SIGIO to us,
// and its default action ends the process. The lease is released at once, so the
// signal carries nothing we need; a handler the host installed is left alone.
void ignoreLeaseBreakSignal()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current;
        if (::sigaction(SIGIO, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
            struct sigaction ignore = {};
            ignore.sa_handler = SIG_IGN;
            ::sigemptyset(&ignore.sa_mask);
            ::sigaction(SIGIO, &ignore, nullptr);
        }
    });
}

} // namespace

WriterState writerState(int fd)
{
    ignoreLeaseBreakSignal();
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        // Held for no longer than this: a writer that opens the file meanwhile waits
        // until the lease is gone.
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
        return WriterState::NoWriter;
    }
    if (errno == EAGAIN)
        return WriterState::Writer;
    // EACCES (a file of another user) or EINVAL (a file system without leases): the
    // lease cannot tell, the open descriptors of the processes may.
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return WriterState::Unknown;
    return procHasWriter(st.st_dev, st.st_ino) ? WriterState::Writer : WriterState::Unknown;
}

bool procHasWriter(dev_t device, ino_t inode)
{
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return false;
    bool found = false;
    while (!found) {
        struct dirent *process = ::readdir(proc);
        if (!process)
            break;
        if (process->d_name[0] < '0' || process->d_name[0] > '9')
            continue;
        const std::string base = std::string("/proc/") + process->d_name;
        DIR *fds = ::opendir((base + "/fd").c_str());
        if (!fds)
            continue; // gone, or another user's process we may not look into
        while (struct dirent *entry = ::readdir(fds)) {
            if (entry->d_name[0] == '.')
                continue;
            struct stat st;
            if (::stat((base + "/fd/" + entry->d_name).c_str(), &st) != 0
                || st.st_dev != device || st.st_ino != inode) {
                continue;
            }
            // The access mode of the descriptor: "flags:\t0100002" (octal).
            std::FILE *info = std::fopen((base + "/fdinfo/" + entry->d_name).c_str(), "re");
            if (!info)
                continue;
            char line[128];
            while (std::fgets(line, sizeof line, info)) {
                unsigned long flags = 0;
                if (std::sscanf(line, "flags: %lo", &flags) == 1) {
                    found = (flags & O_ACCMODE) != O_RDONLY;
                    break;
                }
            }
            std::fclose(info);
            if (found)
                break;
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return found;
}

} // namespace FileSystem
} // namespace CVCore
