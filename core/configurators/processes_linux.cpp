#include "configurators/processes_p.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>

namespace CVCore::Processes
{

namespace
{

const int kMaxProcesses = 8192;
// How often terminate() looks whether the process has gone.
const int kPollMs = 10;
// SIGKILL cannot be refused; this only covers a process the kernel is still taking down
// (one in uninterruptible sleep on a slow disk or a dead network share).
const int kKillWaitMs = 1000;

QByteArray procPath(qint64 pid, const char *entry = nullptr)
{
    QByteArray path = "/proc/" + QByteArray::number(pid);
    if (entry)
        path += '/' + QByteArray(entry);
    return path;
}

// At most `maxBytes` of a /proc file, which reports no size and must be read to its end.
QByteArray readProcFile(qint64 pid, const char *entry, qsizetype maxBytes)
{
    QByteArray data;
    const int fd = ::open(procPath(pid, entry).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return data;
    data.resize(maxBytes);
    qsizetype size = 0;
    while (size < maxBytes) {
        const ssize_t got = ::read(fd, data.data() + size, maxBytes - size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        size += got;
    }
    ::close(fd);
    data.truncate(size);
    return data;
}

// The state letter of /proc/PID/stat, 0 when it cannot be read (the process has gone).
// It follows the program name in parentheses, which may itself hold ") ", so it is
// looked for after the last ')'.
char processState(qint64 pid)
{
    const QByteArray stat = readProcFile(pid, "stat", 1024);
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0 || close + 2 >= stat.size())
        return 0;
    return stat.at(close + 2);
}

// /proc/PID belongs to the effective user of the process.
bool ownedByUs(qint64 pid)
{
    struct stat st;
    return ::stat(procPath(pid).constData(), &st) == 0 && st.st_uid == ::geteuid();
}

QByteArray baseName(const QByteArray &path)
{
    return path.mid(path.lastIndexOf('/') + 1);
}

// The base name of the program file, or of argv[0] when the link cannot be read (a
// process that is being torn down, or one whose program was run from a place we may
// not look into).
QString programName(qint64 pid)
{
    char target[PATH_MAX];
    const ssize_t length = ::readlink(procPath(pid, "exe").constData(), target, sizeof target);
    if (length > 0) {
        QByteArray path(target, length);
        // An upgrade that replaced the file while the program runs leaves this suffix.
        const QByteArray deleted = " (deleted)";
        if (path.endsWith(deleted))
            path.chop(deleted.size());
        return QFile::decodeName(baseName(path));
    }
    const QByteArray commandLine = readProcFile(pid, "cmdline", PATH_MAX);
    const qsizetype end = commandLine.indexOf('\0');
    return QFile::decodeName(baseName(end < 0 ? commandLine : commandLine.left(end)));
}

// One process, held so that a signal never reaches another process that was given its id
// after it had ended: a pidfd where the kernel has them (Linux 5.3 and later), the bare
// id otherwise.
class ProcessHandle
{
public:
    explicit ProcessHandle(pid_t pid) : m_pid(pid)
    {
#ifdef SYS_pidfd_open
        m_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        m_existed = m_fd >= 0 || errno != ESRCH;
#endif
    }
    ~ProcessHandle()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    ProcessHandle(const ProcessHandle &) = delete;
    ProcessHandle &operator=(const ProcessHandle &) = delete;

    // False when the process has gone already.
    bool signal(int signalNumber)
    {
        if (!m_existed)
            return false;
#ifdef SYS_pidfd_send_signal
        if (m_fd >= 0)
            return ::syscall(SYS_pidfd_send_signal, m_fd, signalNumber, nullptr, 0) == 0;
#endif
        return ::kill(m_pid, signalNumber) == 0;
    }

    // A process that has ended and waits to be reaped counts as gone.
    bool isGone() const
    {
        if (!m_existed)
            return true;
        if (m_fd >= 0) {
            // The pidfd becomes readable when the process ends.
            pollfd end = {m_fd, POLLIN, 0};
            return ::poll(&end, 1, 0) > 0;
        }
        if (::kill(m_pid, 0) != 0 && errno == ESRCH)
            return true;
        const char state = processState(m_pid);
        return state == 0 || state == 'Z';
    }

    bool waitUntilGone(int ms) const
    {
        const QDeadlineTimer deadline(ms);
        for (;;) {
            if (isGone())
                return true;
            if (deadline.hasExpired())
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        }
    }

private:
    const pid_t m_pid;
    int m_fd = -1;
    bool m_existed = true;
};

} // namespace

QList<qint64> findByName(const QString &executableName, bool *enumerated)
{
    QList<qint64> found;
    const std::unique_ptr<DIR, int (*)(DIR *)> proc(::opendir("/proc"), &::closedir);
    if (enumerated)
        *enumerated = proc != nullptr;
    if (!proc || executableName.isEmpty())
        return found;

    const qint64 self = ::getpid();
    int looked = 0;
    while (const dirent *entry = ::readdir(proc.get())) {
        bool numeric = false;
        const qint64 pid = QByteArray(entry->d_name).toLongLong(&numeric);
        if (!numeric || pid <= 0)
            continue;
        if (++looked > kMaxProcesses)
            break;
        if (pid == self || !ownedByUs(pid))
            continue;
        const char state = processState(pid);
        if (state == 0 || state == 'Z')
            continue;
        if (programName(pid).compare(executableName, Qt::CaseInsensitive) == 0)
            found.append(pid);
    }
    return found;
}

bool terminate(qint64 pid, int graceMs)
{
    // kill() reads 0 and negative ids as whole groups, an id beyond pid_t would be cut
    // down to another one, and a caller that found its own process by name must not end
    // the server with it.
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max() || pid == ::getpid())
        return false;
    ProcessHandle process(static_cast<pid_t>(pid));
    if (process.isGone())
        return true;
    if (!ownedByUs(pid))
        return false;
    if (!process.signal(SIGTERM))
        return process.isGone();
    if (process.waitUntilGone(std::max(graceMs, 0)))
        return true;
    if (!process.signal(SIGKILL))
        return process.isGone();
    return process.waitUntilGone(kKillWaitMs);
}

} // namespace CVCore::Processes
