#include "watch/watchfolder_p.h"
#include "files/filehandler_p.h"

#include <QFile>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace CVCore {
namespace WatchFs {

namespace {

// Deeper trees are not walked further; every level holds one descriptor open.
const int kMaxDepth = 128;

qint64 modifiedMs(const struct stat &st)
{
    return qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

bool isDotOrDotDot(const char *name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Opens a subfolder without following a link put in its place.
int openFolderAt(int parent, const char *name)
{
    return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Calls `visit(dirfd, name, stat)` for every non-hidden entry below the open folder `fd`
// (which it takes over), depth first. False when stopped or a folder cannot be read.
template <typename Visit>
bool walk(int fd, int depth, const StopCheck &stop, Visit &&visit)
{
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    bool ok = true;
    while (struct dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue; // hidden, "." and ".."
        if (stop && stop()) {
            ok = false;
            break;
        }
        struct stat st;
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone since the listing
        if (!visit(::dirfd(dir), entry->d_name, st)) {
            ok = false;
            break;
        }
        if (S_ISDIR(st.st_mode) && depth < kMaxDepth) {
            const int sub = openFolderAt(::dirfd(dir), entry->d_name);
            if (sub >= 0 && !walk(sub, depth + 1, stop, visit)) {
                ok = false;
                break;
            }
        }
    }
    ::closedir(dir);
    return ok;
}

bool treeStat(int parent, const char *name, EntryStat &entry, const StopCheck &stop)
{
    const int fd = openFolderAt(parent, name);
    if (fd < 0)
        return true; // vanished or unreadable: counts as empty
    return walk(fd, 1, stop, [&entry](int, const char *, const struct stat &st) {
        if (S_ISREG(st.st_mode))
            entry.size += st.st_size;
        entry.modifiedMs = qMax(entry.modifiedMs, modifiedMs(st));
        return true;
    });
}

void fill(EntryStat &entry, const struct stat &st)
{
    entry.isSpecial = false;
    entry.isFile = S_ISREG(st.st_mode);
    entry.isFolder = S_ISDIR(st.st_mode);
    entry.size = entry.isFile ? qint64(st.st_size) : 0;
    entry.modifiedMs = modifiedMs(st);
}

bool deniedErrno(int code)
{
    return code == EACCES || code == EPERM;
}

// Whether permissions keep an entry of the tree below the open folder `fd` (which it
// takes over) from being opened. Links are never opened; stops early when asked to.
bool treeDenied(int fd, const StopCheck &stop)
{
    bool denied = false;
    walk(fd, 1, stop, [&denied](int parent, const char *name, const struct stat &st) {
        int opened = -1;
        if (S_ISDIR(st.st_mode))
            opened = openFolderAt(parent, name);
        else if (S_ISREG(st.st_mode))
            opened = ::openat(parent, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        else
            return true;
        if (opened < 0)
            denied = deniedErrno(errno);
        else
            ::close(opened);
        return !denied;
    });
    return denied;
}

bool fileReadableAt(int parent, const char *name)
{
    const int fd = ::openat(parent, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool readable = FileSystem::writerState(fd) != FileSystem::WriterState::Writer;
    ::close(fd);
    return readable;
}

} // namespace

bool listFolder(const QString &folder, bool includeHidden, const EntryVisitor &visit,
                const StopCheck &stopRequested)
{
    const int fd = ::open(QFile::encodeName(folder).constData(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    bool ok = true;
    EntryStat entry;
    while (struct dirent *raw = ::readdir(dir)) {
        if (isDotOrDotDot(raw->d_name))
            continue;
        const bool hidden = raw->d_name[0] == '.';
        if (hidden && !includeHidden)
            continue;
        if (stopRequested && stopRequested()) {
            ok = false;
            break;
        }
        entry.isHidden = hidden;
        // The type from the listing spares the stat of what is never a job; the file
        // systems that cannot tell (DT_UNKNOWN) are asked through the stat.
        if (raw->d_type != DT_UNKNOWN && raw->d_type != DT_REG && raw->d_type != DT_DIR) {
            entry = EntryStat();
            entry.isHidden = hidden;
            entry.isSpecial = true;
            if (!visit(raw->d_name, entry)) {
                ok = false;
                break;
            }
            continue;
        }
        struct stat st;
        if (::fstatat(fd, raw->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        fill(entry, st);
        entry.isSpecial = !entry.isFile && !entry.isFolder; // links, pipes, devices
        if (entry.isFolder && !treeStat(fd, raw->d_name, entry, stopRequested)) {
            ok = false;
            break;
        }
        if (!visit(raw->d_name, entry)) {
            ok = false;
            break;
        }
    }
    ::closedir(dir);
    return ok;
}

bool statEntry(const QString &path, EntryStat &entry)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st;
    if (::lstat(native.constData(), &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)))
        return false;
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    entry.name = path.mid(slash + 1);
    entry.isHidden = entry.name.startsWith(QLatin1Char('.'));
    fill(entry, st);
    if (entry.isFolder)
        treeStat(AT_FDCWD, native.constData(), entry, StopCheck());
    return true;
}

bool isReadable(const QString &path, bool isFolder, const StopCheck &stopRequested)
{
    const QByteArray native = QFile::encodeName(path);
    if (!isFolder)
        return fileReadableAt(AT_FDCWD, native.constData());
    const int fd = openFolderAt(AT_FDCWD, native.constData());
    if (fd < 0)
        return false;
    // The walk passes over a subfolder it cannot open; such a folder keeps the tree from
    // being read whole, so it is asked for here.
    return walk(fd, 1, stopRequested, [](int parent, const char *name, const struct stat &st) {
        if (S_ISDIR(st.st_mode))
            return ::faccessat(parent, name, R_OK | X_OK, AT_EACCESS) == 0;
        return !S_ISREG(st.st_mode) || fileReadableAt(parent, name);
    });
}

bool isAccessDenied(const QString &path, bool isFolder, const StopCheck &stopRequested)
{
    const QByteArray native = QFile::encodeName(path);
    if (!isFolder) {
        const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return deniedErrno(errno);
        ::close(fd);
        return false;
    }
    const int fd = openFolderAt(AT_FDCWD, native.constData());
    if (fd < 0)
        return deniedErrno(errno);
    return treeDenied(fd, stopRequested);
}

} // namespace WatchFs
} // namespace CVCore
