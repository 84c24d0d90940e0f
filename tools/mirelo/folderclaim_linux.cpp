#include "folderclaim.h"

#include "files/filehandler.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSysInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace CVCore;

namespace
{

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

QByteArray readAll(int fd)
{
    QByteArray bytes;
    char buffer[1024];
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0 || bytes.size() > 64 * 1024)
            return bytes;
        bytes.append(buffer, int(got));
        at += got;
    }
}

QString dataRootOf(const QByteArray &content)
{
    for (const QByteArray &line : content.split('\n')) {
        if (line.startsWith("DataRoot="))
            return QString::fromUtf8(line.mid(9));
    }
    return QString();
}

// "the server of data root /srv/a (host print1, process 4711)", from the file's lines
// "DataRoot=", "Host=", "Pid=".
QString describeHolder(const QByteArray &content)
{
    QString root;
    QString host;
    QString pid;
    for (const QByteArray &line : content.split('\n')) {
        const QString text = QString::fromUtf8(line);
        if (text.startsWith(QLatin1String("DataRoot=")))
            root = text.mid(9);
        else if (text.startsWith(QLatin1String("Host=")))
            host = text.mid(5);
        else if (text.startsWith(QLatin1String("Pid=")))
            pid = text.mid(4);
    }
    if (root.isEmpty())
        return QStringLiteral("another server");
    return QStringLiteral("the server of data root %1 (host %2, process %3)").arg(root, host, pid);
}

bool writeAll(int fd, const QByteArray &bytes)
{
    if (::ftruncate(fd, 0) != 0)
        return false;
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t wrote = ::pwrite(fd, bytes.constData() + done, size_t(bytes.size() - done),
                                       off_t(done));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        done += wrote;
    }
    return true;
}

} // namespace

FolderClaim::~FolderClaim()
{
    // Removed while still locked: a server waiting for the lock would otherwise take
    // the file that is about to go and claim a folder through a name nobody sees.
    ::unlink(QFile::encodeName(m_path).constData());
    ::close(m_fd);
}

QString FolderClaim::fileName()
{
    return FileHandler::hiddenPrefix() + QStringLiteral("mirelo.claim");
}

std::unique_ptr<FolderClaim> FolderClaim::take(const QString &folder, const QString &dataRoot,
                                               QString &error, QString &takenOver)
{
    const QString path = QDir(folder).filePath(fileName());
    const QByteArray name = QFile::encodeName(path);
    // A claim released between our open and our lock is a removed file: the lock on it
    // means nothing, so the name is opened again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // The folder is open to users: a link planted under the claim's name must not
        // make the server truncate and write whatever it points to.
        const int fd
            = ::open(name.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
        if (fd < 0) {
            error = QStringLiteral("Couldn't write the claim file %1: %2")
                        .arg(path, systemError(errno));
            return nullptr;
        }
        struct stat opened;
        if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            ::close(fd);
            error = QStringLiteral("Couldn't write the claim file %1: it is not a regular file")
                        .arg(path);
            return nullptr;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int code = errno;
            const QByteArray content = readAll(fd);
            ::close(fd);
            error = code == EWOULDBLOCK
                ? QStringLiteral("its folder %1 is claimed by %2").arg(folder, describeHolder(content))
                : QStringLiteral("Couldn't lock the claim file %1: %2").arg(path, systemError(code));
            return nullptr;
        }
        struct stat held;
        struct stat named;
        if (::fstat(fd, &held) != 0 || ::stat(name.constData(), &named) != 0
            || held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
            ::close(fd);
            continue;
        }
        // A stale claim of this data root is this server's own, left by a kill; the
        // start already says that the previous run did not end cleanly.
        const QByteArray previous = readAll(fd);
        const QString root = QDir(dataRoot).absolutePath();
        const QString previousRoot = dataRootOf(previous);
        takenOver = previous.trimmed().isEmpty() || previousRoot == root
            ? QString()
            : describeHolder(previous);
        const QByteArray content
            = QStringLiteral("DataRoot=%1\nHost=%2\nPid=%3\n")
                  .arg(root, QSysInfo::machineHostName())
                  .arg(QCoreApplication::applicationPid())
                  .toUtf8();
        if (!writeAll(fd, content)) {
            error = QStringLiteral("Couldn't write the claim file %1: %2")
                        .arg(path, systemError(errno));
            ::unlink(name.constData());
            ::close(fd);
            return nullptr;
        }
        return std::unique_ptr<FolderClaim>(new FolderClaim(path, fd));
    }
    error = QStringLiteral("Couldn't claim the folder %1: its claim file keeps changing").arg(folder);
    return nullptr;
}
