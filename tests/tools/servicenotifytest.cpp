/*
 * Checks that the mirelo program reports to a service manager through the datagram socket named in
 * NOTIFY_SOCKET. NotifySocket plays the manager's end and is bound before the program starts, so
 * no datagram can be lost. The test writes a settings file and a one-flow definition into a
 * temporary folder and starts the program there. It then expects READY=1, the "running" line on
 * stdout, STOPPING=1 after SIGTERM, exit code 0, and no further datagram. The suite runs once with
 * a file path and once with an abstract name.
 */
#include "common/testutil.h"

#include <QByteArray>
#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace CorvaneTest;

namespace
{

// The service manager's end: a datagram socket bound to a path or to an abstract name.
class NotifySocket
{
public:
    ~NotifySocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // `name` as it goes into NOTIFY_SOCKET: a path, or "@name" for an abstract one.
    bool bind(const QByteArray &name)
    {
        // Non-blocking, so recv returns at once when nothing is queued and next() can poll.
        // Close-on-exec keeps the started program from inheriting this end.
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        // A name that would fill all of sun_path is refused. On this failure the descriptor stays
        // in m_fd, where the destructor closes it.
        if (m_fd < 0 || size_t(name.size()) >= sizeof address.sun_path)
            return false;
        std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
        // A leading '@' becomes a NUL byte, which puts the name in the Linux abstract namespace
        // instead of the file system.
        if (name.startsWith('@'))
            address.sun_path[0] = '\0';
        // The length covers only the name's bytes, with no trailing NUL. For an abstract name the
        // length decides the name itself, so the bound name is exactly the NUL followed by the
        // rest of the given name.
        const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + size_t(name.size()));
        return ::bind(m_fd, reinterpret_cast<const sockaddr *>(&address), length) == 0;
    }

    // Waits up to `timeoutMs` for the next datagram; empty when none came.
    QByteArray next(int timeoutMs = 10000)
    {
        QByteArray datagram;
        waitFor(
            [&] {
                char buffer[256];
                // A datagram longer than the buffer is cut to 256 bytes. The messages checked here
                // are far shorter.
                const ssize_t size = ::recv(m_fd, buffer, sizeof buffer, 0);
                if (size > 0)
                    datagram = QByteArray(buffer, int(size));
                // recv gives -1 on an empty non-blocking socket, so polling goes on until a
                // datagram arrives or the timeout ends.
                return size > 0;
            },
            timeoutMs);
        return datagram;
    }

private:
    int m_fd = -1;
};

class ServiceNotifyTest : public ::testing::TestWithParam<bool>
{
};

// mirelo says READY=1 only once its flows run, STOPPING=1 when SIGTERM arrives, and then
// stops cleanly: what a notify-type service unit relies on.
TEST_P(ServiceNotifyTest, ReportsReadyAndStoppingToTheServiceManager)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const bool abstract = GetParam();
    const QByteArray socketName = abstract
        ? QByteArray("@mirelo-notify-test-") + QByteArray::number(::getpid())
        : QFile::encodeName(dir.filePath(QStringLiteral("notify")));
    NotifySocket socket;
    ASSERT_TRUE(socket.bind(socketName)) << std::strerror(errno);

    ASSERT_TRUE(writeFile(dir.filePath(QStringLiteral("settings.ini")),
                          "[ApplicationData]\nApplicationDataRoot=data\n"
                          "[Testing]\nScanFolderEveryMilliseconds=20\n"
                          "ProcessFileOnlyAfterMilliseconds=30\n"));
    // Two folder objects joined by one Move connection. This matches the expected "1 flow(s), 1
    // watched folder(s)" line.
    ASSERT_TRUE(writeFile(
        dir.filePath(QStringLiteral("flows.xml")),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<TarselFlows><Data Id=\"1\"><Header><Fields>"
        "<Name>Demo</Name><FlowFolder>Demo_1</FlowFolder></Fields></Header>"
        "<Object Id=\"1\" Class=\"object\"><Fields><Type>Folder</Type><Name>Input</Name>"
        "<Path>in</Path></Fields></Object>"
        "<Object Id=\"2\" Class=\"object\"><Fields><Type>Folder</Type><Name>Output</Name>"
        "<Path>out</Path></Fields></Object>"
        "<Object Id=\"3\" Class=\"connection\"><Fields><Type>Move</Type><Name>Move</Name>"
        "<Sourceobject>1</Sourceobject><Destobject>2</Destobject></Fields></Object>"
        "</Data></TarselFlows>\n"));

    QProcess server;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The name is passed as given, so an abstract one keeps its '@' form.
    environment.insert(QStringLiteral("NOTIFY_SOCKET"), QFile::decodeName(socketName));
    server.setProcessEnvironment(environment);
    server.setWorkingDirectory(dir.path());
    server.start(QStringLiteral(MIRELO_PATH),
                 {QStringLiteral("--settings"), dir.filePath(QStringLiteral("settings.ini")),
                  dir.filePath(QStringLiteral("flows.xml"))});
    ASSERT_TRUE(server.waitForStarted());

    EXPECT_EQ(socket.next(), QByteArray("READY=1"));
    // The "running" line is written before the datagram is sent.
    QString out;
    EXPECT_TRUE(waitFor([&] {
        // The short wait keeps the loop rechecking the output gathered so far instead of blocking.
        server.waitForReadyRead(5);
        out += QString::fromUtf8(server.readAllStandardOutput());
        return out.contains(QStringLiteral("mirelo: running 1 flow(s), 1 watched folder(s)"));
    })) << qPrintable(out);

    // On Unix this sends SIGTERM, which should make the program send STOPPING=1.
    server.terminate();
    EXPECT_EQ(socket.next(), QByteArray("STOPPING=1"));
    // kill() is only a fallback. After it the exit status would be CrashExit, and the expectation
    // below fails.
    if (!server.waitForFinished(20000))
        server.kill();
    server.waitForFinished();
    EXPECT_EQ(server.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(server.exitCode(), 0) << server.readAllStandardError().constData();
    // A zero timeout checks once for anything still queued.
    EXPECT_TRUE(socket.next(0).isEmpty()) << "nothing after STOPPING=1";
}

INSTANTIATE_TEST_SUITE_P(SocketKinds, ServiceNotifyTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "AbstractName" : "Path";
                         });

} // namespace
