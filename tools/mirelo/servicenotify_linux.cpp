#include "servicenotify.h"

#include "messages/messagelog.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace CVCore;

// The protocol is one datagram of "KEY=value" lines; speaking it directly spares the
// server a dependency on the service manager's client library.
bool notifyServiceManager(const char *state)
{
    const char *name = std::getenv("NOTIFY_SOCKET");
    if (!name || !*name)
        return false;

    const QString origin = QStringLiteral("notifyServiceManager");
    const QString socketName = QString::fromLocal8Bit(name);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const size_t length = std::strlen(name);
    // Other address kinds (such as vsock) are not used on the hosts mirelo runs on.
    if ((name[0] != '/' && name[0] != '@') || length >= sizeof address.sun_path) {
        logWarning(QStringLiteral("The service manager's socket is not a usable AF_UNIX address"),
                   origin, QStringLiteral("Socket"), socketName);
        return false;
    }
    std::memcpy(address.sun_path, name, length);
    // An abstract name has no terminating zero: its length is part of the address.
    socklen_t addressLength = socklen_t(offsetof(sockaddr_un, sun_path) + length);
    if (name[0] == '@')
        address.sun_path[0] = '\0';
    else
        ++addressLength;

    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        logWarning(QStringLiteral("Couldn't notify the service manager"), origin,
                   QStringLiteral("Socket"), socketName, QStringLiteral("State"),
                   QString::fromUtf8(state), QStringLiteral("Cause"),
                   QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    const size_t size = std::strlen(state);
    const ssize_t sent = ::sendto(fd, state, size, MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr *>(&address), addressLength);
    const int sendError = errno;
    ::close(fd);
    if (sent != ssize_t(size)) {
        logWarning(QStringLiteral("Couldn't notify the service manager"), origin,
                   QStringLiteral("Socket"), socketName, QStringLiteral("State"),
                   QString::fromUtf8(state), QStringLiteral("Cause"),
                   sent < 0 ? QString::fromLocal8Bit(std::strerror(sendError))
                            : QStringLiteral("short write"));
        return false;
    }
    return true;
}
