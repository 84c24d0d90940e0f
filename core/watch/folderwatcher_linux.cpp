// Change notifications of local watch folders, on inotify.
//
// Design: inotify only wakes the watch thread; it never replaces the scan, the snapshot or
// the stability test. Events can be lost (the queue overflows under a burst), a watch can
// vanish with its folder, and on network file systems (NFS, SMB) inotify sees only what
// this host itself does, never a writer on another machine. So a wake-up means "scan now"
// and nothing more: the scan lists the folder as it does every scan period, and the size,
// time and writer tests decide what is reported. The scan period stays as the fallback, and
// an overflow just wakes every folder.
//
// One inotify instance and one reader thread serve the whole process, however many folders
// it watches: instances are few (128 per user by default, shared with every other program
// of that user), watches are many. The reader starts with the first watch and ends, its
// descriptors closed, when the last FolderWatcher is gone. It only sets flags on the watch
// threads (through `wake`); they coalesce bursts themselves.
//
// What is watched: the folder itself, and the trees of the job folders that wait for their
// stability period (capped per folder), because a file growing deep inside a job folder
// changes nothing in the folder itself. The trees of reported items are not watched: a
// change there matters only at the next scan period, and the scan finds it. Names with a
// leading "." wake nobody unless the folder watches hidden items, and the system's own
// hidden-prefix names (copies, moves and deletions in progress) never do, so the system's
// file operations cause no storms of their own. Modifications are not watched either
// (IN_MODIFY comes with every write): a writer's close (IN_CLOSE_WRITE) is what makes a
// file ready, and a file that grows without a close is found by the scan its stability
// period schedules.

#include "watch/folderwatcher_p.h"
#include "files/filehandler.h"

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QSet>
#include <QVector>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace CVCore {

struct FolderWatcher::Client
{
    std::function<void()> wake;
    // Guarded by NotificationHub::m_lock: the reader reads them while it hands out events.
    bool watchHidden = false;
    int topWd = -1; // the folder's own watch; -1 when none
    QSet<int> treeWds;
};

namespace {

using Client = FolderWatcher::Client;

const uint32_t kEvents = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE
        | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
// Tree watches per watch folder: enough for job folders of pages and a few levels; a
// larger tree is found by the scans its stability period schedules.
const int kMaxTreeWatches = 256;
const int kMaxTreeDepth = 16;

QString errorText(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// The process's inotify instance, its reader thread and who holds which watch.
class NotificationHub
{
public:
    static NotificationHub &instance()
    {
        static NotificationHub hub;
        return hub;
    }

    ~NotificationHub()
    {
        std::lock_guard<std::mutex> life(m_lifeLock);
        stopReader();
    }

    void attach(Client *client)
    {
        std::lock_guard<std::mutex> life(m_lifeLock);
        std::lock_guard<std::mutex> locker(m_lock);
        m_clients.insert(client);
    }

    // After it returns the reader never calls the client again.
    void detach(Client *client)
    {
        std::lock_guard<std::mutex> life(m_lifeLock);
        bool last;
        {
            std::lock_guard<std::mutex> locker(m_lock);
            if (client->topWd >= 0)
                release(client, client->topWd);
            client->topWd = -1;
            for (int wd : std::as_const(client->treeWds))
                release(client, wd);
            client->treeWds.clear();
            m_clients.remove(client);
            last = m_clients.isEmpty();
        }
        if (last)
            stopReader(); // joined outside m_lock, which the reader takes
    }

    // The watch descriptor, or minus the system's error number.
    int watch(Client *client, const QByteArray &path, bool top, bool watchHidden)
    {
        std::lock_guard<std::mutex> life(m_lifeLock);
        if (m_fd < 0) {
            const int code = startReader();
            if (code != 0)
                return -code;
        }
        // A tree is never entered through a link; the folder itself may be one.
        const int wd = ::inotify_add_watch(m_fd, path.constData(),
                                           kEvents | (top ? 0 : IN_DONT_FOLLOW));
        if (wd < 0)
            return -errno;
        std::lock_guard<std::mutex> locker(m_lock);
        if (top) {
            client->watchHidden = watchHidden;
            if (client->topWd == wd)
                return wd;
            if (client->topWd >= 0)
                release(client, client->topWd);
            client->topWd = wd;
        } else {
            if (client->treeWds.contains(wd))
                return wd;
            client->treeWds.insert(wd);
        }
        m_holders[wd].append(client);
        return wd;
    }

    bool isWatching(const Client *client)
    {
        std::lock_guard<std::mutex> locker(m_lock);
        return client->topWd >= 0;
    }

    // Drops the client's tree watches that are not in `keep`.
    void keepTrees(Client *client, const QSet<int> &keep)
    {
        std::lock_guard<std::mutex> life(m_lifeLock);
        std::lock_guard<std::mutex> locker(m_lock);
        for (auto it = client->treeWds.begin(); it != client->treeWds.end();) {
            if (keep.contains(*it)) {
                ++it;
                continue;
            }
            release(client, *it);
            it = client->treeWds.erase(it);
        }
    }

private:
    NotificationHub() = default;

    // Under m_lock: one hold of `wd` by `client` ends; the last one removes the watch.
    void release(Client *client, int wd)
    {
        auto it = m_holders.find(wd);
        if (it == m_holders.end())
            return; // the kernel dropped it already (IN_IGNORED)
        it->removeOne(client);
        if (it->isEmpty()) {
            m_holders.erase(it);
            ::inotify_rm_watch(m_fd, wd);
        }
    }

    // Under m_lifeLock. 0, or the system's error number.
    int startReader()
    {
        m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_fd < 0)
            return errno;
        m_stopFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (m_stopFd < 0) {
            const int code = errno;
            ::close(m_fd);
            m_fd = -1;
            return code;
        }
        m_hiddenPrefix = QFile::encodeName(FileHandler::hiddenPrefix());
        try {
            m_reader = std::thread([this] { run(); });
        } catch (const std::system_error &e) {
            ::close(m_stopFd);
            ::close(m_fd);
            m_stopFd = m_fd = -1;
            return e.code().value() ? e.code().value() : EAGAIN;
        }
        return 0;
    }

    // Under m_lifeLock, not m_lock.
    void stopReader()
    {
        if (m_fd < 0)
            return;
        const uint64_t one = 1;
        while (::write(m_stopFd, &one, sizeof one) < 0 && errno == EINTR) { }
        m_reader.join();
        ::close(m_stopFd);
        ::close(m_fd);
        m_stopFd = m_fd = -1;
        std::lock_guard<std::mutex> locker(m_lock);
        m_holders.clear(); // the watches went with the descriptor
    }

    void run()
    {
        // Room for many events per read; inotify hands out whole events only.
        alignas(struct inotify_event) char buffer[64 * 1024];
        for (;;) {
            struct pollfd fds[2] = { { m_fd, POLLIN, 0 }, { m_stopFd, POLLIN, 0 } };
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                wakeAll(); // cannot wait any more: the scan periods carry on alone
                return;
            }
            if (fds[1].revents != 0)
                return;
            if (fds[0].revents == 0)
                continue;
            const ssize_t length = ::read(m_fd, buffer, sizeof buffer);
            if (length < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                wakeAll();
                return;
            }
            dispatch(buffer, size_t(length));
        }
    }

    void wakeAll()
    {
        std::lock_guard<std::mutex> locker(m_lock);
        for (Client *client : std::as_const(m_clients))
            client->wake();
    }

    bool matters(const Client *client, int wd, const char *name) const
    {
        if (!name || !*name)
            return true; // the folder itself: its permissions, its deletion
        if (std::strncmp(name, m_hiddenPrefix.constData(), size_t(m_hiddenPrefix.size())) == 0)
            return false; // the system's own work in progress
        if (name[0] == '.')
            return client->watchHidden && client->topWd == wd; // trees count no hidden entry
        return true;
    }

    void dispatch(const char *buffer, size_t length)
    {
        std::lock_guard<std::mutex> locker(m_lock);
        QSet<Client *> woken;
        for (size_t offset = 0; offset + sizeof(struct inotify_event) <= length;) {
            const auto *event = reinterpret_cast<const struct inotify_event *>(buffer + offset);
            offset += sizeof(struct inotify_event) + event->len;
            if (event->mask & IN_Q_OVERFLOW) {
                woken.unite(m_clients); // lost events: everybody scans
                continue;
            }
            auto it = m_holders.find(event->wd);
            if (it == m_holders.end())
                continue; // a watch removed since
            const QVector<Client *> holders = *it;
            if (event->mask & IN_IGNORED) {
                // The kernel dropped the watch: the folder is gone or unmounted.
                m_holders.erase(it);
                for (Client *client : holders) {
                    if (client->topWd == event->wd)
                        client->topWd = -1;
                    client->treeWds.remove(event->wd);
                    woken.insert(client);
                }
                continue;
            }
            if (event->mask & IN_MOVE_SELF) {
                // A watch follows the folder, not its path: the folder that was watched
                // is elsewhere now, and the path must be watched anew.
                for (Client *client : holders) {
                    if (client->topWd == event->wd) {
                        client->topWd = -1;
                        release(client, event->wd);
                    }
                    woken.insert(client);
                }
                continue;
            }
            // Something leaving makes nothing ready: the scan period and the stability
            // scans notice it. Waking for it would scan a folder being emptied once per job
            // taken out of it, which costs the square of its size.
            if (event->mask & (IN_MOVED_FROM | IN_DELETE))
                continue;
            const char *name = event->len > 0 ? event->name : nullptr;
            for (Client *client : holders) {
                if (matters(client, event->wd, name))
                    woken.insert(client);
            }
        }
        for (Client *client : std::as_const(woken))
            client->wake();
    }

    std::mutex m_lifeLock; // taken by the watch threads: start and end of the reader, watches
    std::mutex m_lock;     // the tables below; held by the reader while it hands out events
    // Set under m_lifeLock before the reader starts and after it has been joined.
    int m_fd = -1;
    int m_stopFd = -1;
    QByteArray m_hiddenPrefix;
    std::thread m_reader;
    QHash<int, QVector<Client *>> m_holders; // watch -> who holds it (a client once per role)
    QSet<Client *> m_clients;
};

// Appends `folder` and its subfolders (no hidden ones, no links) while `budget` lasts.
void collectTree(const QByteArray &folder, int depth, int &budget, QVector<QByteArray> &folders)
{
    if (budget <= 0)
        return;
    folders.append(folder);
    --budget;
    if (depth >= kMaxTreeDepth)
        return;
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    QVector<QByteArray> subfolders;
    while (struct dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue; // hidden, "." and ".."
        bool isFolder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st;
            isFolder = ::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0
                    && S_ISDIR(st.st_mode);
        }
        if (isFolder)
            subfolders.append(folder + '/' + entry->d_name);
    }
    ::closedir(dir);
    for (const QByteArray &subfolder : std::as_const(subfolders))
        collectTree(subfolder, depth + 1, budget, folders);
}

} // namespace

FolderWatcher::FolderWatcher(std::function<void()> wake) : m_pClient(new Client)
{
    m_pClient->wake = std::move(wake);
    NotificationHub::instance().attach(m_pClient);
}

FolderWatcher::~FolderWatcher()
{
    NotificationHub::instance().detach(m_pClient);
    delete m_pClient;
}

bool FolderWatcher::watchFolder(const QString &folder, bool watchHidden, QString *error)
{
    const int wd = NotificationHub::instance().watch(m_pClient, QFile::encodeName(folder), true,
                                                     watchHidden);
    if (wd < 0 && error)
        *error = errorText(-wd);
    return wd >= 0;
}

bool FolderWatcher::isWatching() const
{
    return NotificationHub::instance().isWatching(m_pClient);
}

void FolderWatcher::watchTrees(const QStringList &folders)
{
    NotificationHub &hub = NotificationHub::instance();
    QSet<int> keep;
    int budget = kMaxTreeWatches;
    QVector<QByteArray> tree;
    bool full = false; // out of watches: the scans the stability period schedules remain
    for (const QString &folder : folders) {
        if (full || budget <= 0)
            break;
        tree.clear();
        collectTree(QFile::encodeName(folder), 0, budget, tree);
        for (const QByteArray &path : std::as_const(tree)) {
            const int wd = hub.watch(m_pClient, path, false, false);
            if (wd >= 0) {
                keep.insert(wd);
            } else if (wd == -ENOSPC) {
                full = true;
                break;
            }
        }
    }
    hub.keepTrees(m_pClient, keep);
}

} // namespace CVCore
