#include "files/filehandler.h"
#include "files/filehandler_p.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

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

namespace {

bool syncFolderNow(const QString &folder, QString *error)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail(error, errno);
    const bool ok = syncFile(fd, error);
    ::close(fd);
    return ok;
}

// Folder flushes shared between threads. One fsync of a folder makes every entry change
// made in it before the fsync began durable. Job threads save tickets into the same few
// folders at the same time; each must not return before its own rename is on the disk,
// but they need not flush one after the other: a caller that finds a flush of its folder
// under way waits for it to end and then for one more, which it may share with the others
// that came meanwhile. So N concurrent callers cost two flushes, not N.
struct FolderFlush
{
    quint64 requested = 0; // callers so far
    quint64 covered = 0; // callers whose changes a finished flush covers
    int waiting = 0; // callers asleep on g_flushed for this folder
    bool running = false;
    bool ok = true; // how the last flush ended
    QString error;
};

std::mutex g_flushMutex; // guards g_flushes
std::condition_variable g_flushed;
std::map<QString, FolderFlush> g_flushes; // by folder; entries go when idle

} // namespace

bool syncFolder(const QString &folder, QString *error)
{
    std::unique_lock<std::mutex> lock(g_flushMutex);
    FolderFlush *flush = &g_flushes[folder];
    const quint64 mine = ++flush->requested;
    while (flush->covered < mine) {
        if (flush->running) {
            ++flush->waiting;
            g_flushed.wait(lock); // std::map keeps the entry where it is meanwhile
            --flush->waiting;
            continue;
        }
        flush->running = true;
        const quint64 upTo = flush->requested; // every change of these callers is made
        lock.unlock();
        QString reason;
        const bool ok = syncFolderNow(folder, &reason);
        lock.lock();
        flush->running = false;
        flush->covered = upTo;
        flush->ok = ok;
        flush->error = reason;
        g_flushed.notify_all();
    }
    const bool ok = flush->ok;
    if (!ok && error)
        *error = flush->error;
    // Nobody else needs the entry: the map holds only folders being flushed.
    if (!flush->running && flush->waiting == 0 && flush->covered == flush->requested)
        g_flushes.erase(folder);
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

bool lstatPath(const QString &path, struct stat *st)
{
    return ::lstat(QFile::encodeName(path).constData(), st) == 0;
}

bool writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

bool copyData(int in, int out)
{
    // In-kernel copy first; file systems or kernels that refuse it get the plain loop.
    for (;;) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t(1) << 30, 0);
        if (n == 0)
            return true;
        if (n > 0)
            continue;
        if (errno == EINTR)
            continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP
            && errno != EPERM) {
            return false;
        }
        break;
    }
    static const size_t kBuffer = 1 << 20;
    QByteArray buffer(int(kBuffer), Qt::Uninitialized);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), kBuffer);
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (!writeAll(out, buffer.constData(), size_t(n)))
            return false;
    }
}

// A folder of the trash that we own and nobody swapped for a link.
bool ensurePrivateFolder(const QByteArray &path)
{
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st;
    return ::lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
}

// The mount point of the file system that holds `path`: the last ancestor on its device.
QString topDirectory(const QString &path, dev_t device)
{
    QString top = path;
    for (;;) {
        const QString parent = QFileInfo(top).absolutePath();
        struct stat st;
        if (parent == top || !lstatPath(parent, &st) || st.st_dev != device)
            return top;
        top = parent;
    }
}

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

bool entryExists(const QString &path)
{
    struct stat st;
    return lstatPath(path, &st);
}

bool isFolderEntry(const QString &path)
{
    struct stat st;
    return lstatPath(path, &st) && S_ISDIR(st.st_mode);
}

bool isLinkEntry(const QString &path)
{
    struct stat st;
    return lstatPath(path, &st) && S_ISLNK(st.st_mode);
}

bool sameEntry(const QString &a, const QString &b)
{
    struct stat first;
    struct stat second;
    return lstatPath(a, &first) && lstatPath(b, &second) && first.st_dev == second.st_dev
            && first.st_ino == second.st_ino;
}

bool sameDevice(const QString &path, const QString &folder)
{
    struct stat entry;
    struct stat target;
    return lstatPath(path, &entry) && ::stat(QFile::encodeName(folder).constData(), &target) == 0
            && entry.st_dev == target.st_dev;
}

// Copies the open file `in` (closed here) into a new file `name` of the folder `toDir`
// (AT_FDCWD: `name` is a path) with the permission bits of `mode`. The copy reaches the
// disk before anyone renames it to its final name; O_EXCL never writes into something
// that already carries the name, a link included. False with errno set.
static bool copyOpenFile(int in, int toDir, const char *name, mode_t mode)
{
    const int out = ::openat(toDir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             mode & 07777);
    if (out < 0) {
        const int code = errno;
        ::close(in);
        errno = code;
        return false;
    }
    bool ok = copyData(in, out) && ::fsync(out) == 0;
    int code = ok ? 0 : errno;
    ::close(in);
    if (::close(out) != 0 && ok) {
        ok = false;
        code = errno;
    }
    errno = code;
    return ok;
}

// Makes `toName` in the folder `toDir` a link to what the link `name` in the folder
// `fromDir` points to (AT_FDCWD: the names are paths). False with errno set.
static bool copyLinkAt(int fromDir, const char *name, int toDir, const char *toName)
{
    // A link's target on Linux is shorter than PATH_MAX; a full buffer means it was not.
    char target[PATH_MAX + 1];
    const ssize_t n = ::readlinkat(fromDir, name, target, sizeof target);
    if (n < 0)
        return false;
    if (size_t(n) >= sizeof target) {
        errno = ENAMETOOLONG;
        return false;
    }
    target[n] = '\0';
    return ::symlinkat(target, toDir, toName) == 0;
}

bool copyEntry(const QString &source, const QString &destination, QString *error)
{
    const QByteArray from = QFile::encodeName(source);
    const QByteArray to = QFile::encodeName(destination);
    struct stat st;
    if (::lstat(from.constData(), &st) != 0)
        return fail(error, errno);
    if (S_ISLNK(st.st_mode))
        return copyLinkAt(AT_FDCWD, from.constData(), AT_FDCWD, to.constData())
            || fail(error, errno);
    if (!S_ISREG(st.st_mode))
        return fail(error, EINVAL);
    const int in = ::open(from.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0)
        return fail(error, errno);
    return copyOpenFile(in, AT_FDCWD, to.constData(), st.st_mode) || fail(error, errno);
}

namespace
{

// Paths in a job tree longer than this cannot be named in one system call, which every
// later step (and every other program) needs.
const int kPathMax = PATH_MAX - 1;

QString describe(const QByteArray &path)
{
    return FileHandler::displayName(path);
}

bool treeFail(QString *error, const QString &what, const QByteArray &path)
{
    if (error)
        *error = QStringLiteral("%1: %2").arg(what, describe(path));
    return false;
}

bool treeFailErrno(QString *error, int code, const QByteArray &path)
{
    return treeFail(error, QString::fromLocal8Bit(std::strerror(code)), path);
}

// Calls `visit(dirfd, name, stat, path)` for every entry of the open folder `fd` (taken
// over), "." and ".." left out, with the entry's path below `path`, and descends into
// each subfolder after visiting it; `leave(dirfd, name, path)` follows the last entry of a
// subfolder walked whole. Holds one open folder per level. Stops when `visit` or `leave`
// says false; false when stopped or a folder could not be read.
template<typename Visit, typename Leave>
bool walkRaw(int fd, const QByteArray &path, QString *error, Visit &&visit, Leave &&leave)
{
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        const int code = errno;
        ::close(fd);
        return treeFailErrno(error, code, path);
    }
    bool ok = true;
    errno = 0;
    while (struct dirent *entry = ::readdir(dir)) {
        const char *name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        const QByteArray entryPath = path + '/' + name;
        struct stat st;
        if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = treeFailErrno(error, errno, entryPath);
            break;
        }
        if (!visit(::dirfd(dir), name, st, entryPath)) {
            ok = false;
            break;
        }
        if (S_ISDIR(st.st_mode)) {
            int sub = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0 && errno == EACCES
                && ::fchmodat(::dirfd(dir), name, (st.st_mode & 07777) | S_IRWXU, 0) == 0) {
                sub = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
            if (sub < 0) {
                ok = treeFailErrno(error, errno, entryPath);
                break;
            }
            if (!walkRaw(sub, entryPath, error, visit, leave)
                || !leave(::dirfd(dir), name, entryPath)) {
                ok = false;
                break;
            }
        }
        errno = 0;
    }
    if (ok && errno != 0)
        ok = treeFailErrno(error, errno, path);
    ::closedir(dir);
    return ok;
}

template<typename Visit> bool walkRaw(int fd, const QByteArray &path, QString *error, Visit &&visit)
{
    return walkRaw(fd, path, error, visit,
                   [](int, const char *, const QByteArray &) { return true; });
}

int openTreeRoot(const QByteArray &path)
{
    return ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool copyRegularAt(int fromDir, const char *name, const struct stat &st, int toDir)
{
    int in = ::openat(fromDir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // A file the user may not read is given the permission, as a copy by name does.
    if (in < 0 && errno == EACCES
        && ::fchmodat(fromDir, name, (st.st_mode & 07777) | S_IRUSR, 0) == 0) {
        in = ::openat(fromDir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (in < 0)
        return false;
    return copyOpenFile(in, toDir, name, st.st_mode);
}

} // namespace

bool canCopyTree(const QString &source, QString *error)
{
    const QByteArray root = QFile::encodeName(source);
    const int fd = openTreeRoot(root);
    if (fd < 0)
        return treeFailErrno(error, errno, root);
    return walkRaw(
        fd, root, error, [error](int, const char *, const struct stat &st, const QByteArray &path) {
            if (path.size() > kPathMax)
                return treeFail(error, QStringLiteral("path too long"), path);
            if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode))
                return treeFail(error, QStringLiteral("not a regular file or folder"), path);
            return true;
        });
}

bool copyTree(const QString &source, const QString &destination, QString *error)
{
    const QByteArray from = QFile::encodeName(source);
    const QByteArray to = QFile::encodeName(destination);
    const int fd = openTreeRoot(from);
    if (fd < 0)
        return treeFailErrno(error, errno, from);
    const int target = openTreeRoot(to);
    if (target < 0) {
        const int code = errno;
        ::close(fd);
        return treeFailErrno(error, code, to);
    }
    // The open destination folder of each source folder on the way down: the last one
    // receives the entries the walk visits.
    std::vector<int> targets {target};
    const bool ok = walkRaw(
        fd, from, error,
        [&](int dirFd, const char *name, const struct stat &st, const QByteArray &path) {
            const int toDir = targets.back();
            if (path.size() > kPathMax)
                return treeFail(error, QStringLiteral("path too long"), path);
            if (S_ISDIR(st.st_mode)) {
                if (::mkdirat(toDir, name, 0700) != 0)
                    return treeFailErrno(error, errno, path);
                const int sub
                    = ::openat(toDir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub < 0)
                    return treeFailErrno(error, errno, path);
                ::fchmod(sub, (st.st_mode & 07777) | S_IRWXU);
                targets.push_back(sub);
                return true;
            }
            if (S_ISLNK(st.st_mode)) {
                return copyLinkAt(dirFd, name, toDir, name) || treeFailErrno(error, errno, path);
            }
            if (!S_ISREG(st.st_mode))
                return treeFail(error, QStringLiteral("not a regular file or folder"), path);
            return copyRegularAt(dirFd, name, st, toDir) || treeFailErrno(error, errno, path);
        },
        [&targets](int, const char *, const QByteArray &) {
            ::close(targets.back());
            targets.pop_back();
            return true;
        });
    // What a stopped walk left open, the destination root included.
    for (const int open : targets)
        ::close(open);
    return ok;
}

bool removeTree(const QString &path, QString *error)
{
    const QByteArray root = QFile::encodeName(path);
    struct stat top;
    if (::lstat(root.constData(), &top) != 0)
        return errno == ENOENT ? true : treeFailErrno(error, errno, root);
    if (!S_ISDIR(top.st_mode)) {
        if (::unlink(root.constData()) != 0 && errno != ENOENT)
            return treeFailErrno(error, errno, root);
        return true;
    }
    int fd = openTreeRoot(root);
    if (fd < 0 && errno == EACCES
        && ::chmod(root.constData(), (top.st_mode & 07777) | S_IRWXU) == 0)
        fd = openTreeRoot(root);
    if (fd < 0)
        return treeFailErrno(error, errno, root);
    // A folder is removed from its parent once the walk has emptied it, by name, so that
    // trees deeper than a path can name go too.
    bool ok = walkRaw(
        fd, root, error,
        [&](int dirFd, const char *name, const struct stat &st, const QByteArray &entryPath) {
            if (S_ISDIR(st.st_mode)) {
                // The user needs write and search permission to empty it.
                if ((st.st_mode & S_IRWXU) != S_IRWXU)
                    ::fchmodat(dirFd, name, (st.st_mode & 07777) | S_IRWXU, 0);
                return true;
            }
            if (::unlinkat(dirFd, name, 0) != 0 && errno != ENOENT)
                return treeFailErrno(error, errno, entryPath);
            return true;
        },
        [error](int dirFd, const char *name, const QByteArray &entryPath) {
            if (::unlinkat(dirFd, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
                return treeFailErrno(error, errno, entryPath);
            return true;
        });
    if (ok && ::rmdir(root.constData()) != 0 && errno != ENOENT)
        ok = treeFailErrno(error, errno, root);
    return ok;
}

QList<QByteArray> oldEntries(const QString &folder, const QByteArray &prefix,
                             qint64 changedBeforeMs)
{
    QList<QByteArray> names;
    const int fd = openTreeRoot(QFile::encodeName(folder));
    if (fd < 0)
        return names;
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return names;
    }
    while (struct dirent *entry = ::readdir(dir)) {
        if (std::strncmp(entry->d_name, prefix.constData(), size_t(prefix.size())) != 0)
            continue;
        struct stat st;
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        const qint64 changed = qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
        if (changed <= changedBeforeMs)
            names.append(QByteArray(entry->d_name));
    }
    ::closedir(dir);
    return names;
}

bool canOpenForReadWrite(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    const int rw = ::open(native.constData(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (rw < 0)
        return false;
    ::close(rw); // our own writable descriptor would make the lease below fail
    const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool free = writerState(fd) != WriterState::Writer;
    ::close(fd);
    return free;
}

bool moveToTrash(const QString &path, QString *error, const QString &nameInTrash)
{
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    struct stat item;
    if (!lstatPath(absolute, &item))
        return fail(error, errno);

    QString dataHome = QFile::decodeName(qgetenv("XDG_DATA_HOME"));
    if (dataHome.isEmpty())
        dataHome = QDir::homePath() + QStringLiteral("/.local/share");
    QString trash = dataHome + QStringLiteral("/Trash");
    QString infoPath = absolute; // absolute in the home trash
    QDir().mkpath(dataHome);
    struct stat home;
    const bool homeOk = ensurePrivateFolder(QFile::encodeName(trash))
            && ::stat(QFile::encodeName(trash).constData(), &home) == 0;
    if (!homeOk || home.st_dev != item.st_dev) {
        const QString top = topDirectory(absolute, item.st_dev);
        trash = top + QStringLiteral("/.Trash-") + QString::number(::getuid());
        if (!ensurePrivateFolder(QFile::encodeName(trash)))
            return fail(error, errno ? errno : EACCES);
        infoPath = QDir(top).relativeFilePath(absolute); // relative to the top directory
    }
    const QString files = trash + QStringLiteral("/files");
    const QString info = trash + QStringLiteral("/info");
    if (!ensurePrivateFolder(QFile::encodeName(files)) || !ensurePrivateFolder(QFile::encodeName(info)))
        return fail(error, errno ? errno : EACCES);

    const QString name = nameInTrash.isEmpty() ? QFileInfo(absolute).fileName() : nameInTrash;
    // Restoring puts the entry back under the name it has in the trash.
    if (!nameInTrash.isEmpty())
        infoPath = infoPath.left(infoPath.lastIndexOf(QLatin1Char('/')) + 1) + nameInTrash;
    const QByteArray content = "[Trash Info]\nPath=" + QUrl::toPercentEncoding(infoPath, "/")
            + "\nDeletionDate="
            + QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddThh:mm:ss")).toUtf8()
            + "\n";
    for (int n = 1; n < 10000; ++n) {
        const QString candidate = n == 1 ? name : name + QLatin1Char('.') + QString::number(n);
        // The info file reserves the name: created exclusively before the entry moves.
        const QByteArray infoFile = QFile::encodeName(info + QLatin1Char('/') + candidate
                                                      + QStringLiteral(".trashinfo"));
        const int fd = ::open(infoFile.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return fail(error, errno);
        }
        const bool written = writeAll(fd, content.constData(), size_t(content.size()));
        ::close(fd);
        QString renameError;
        if (written
            && renameNoReplace(absolute, files + QLatin1Char('/') + candidate, &renameError)) {
            return true;
        }
        ::unlink(infoFile.constData());
        if (!written)
            return fail(error, EIO);
        if (renameError != QString::fromLocal8Bit(std::strerror(EEXIST))) {
            if (error)
                *error = renameError;
            return false;
        }
    }
    return fail(error, EEXIST);
}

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
