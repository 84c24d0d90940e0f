#ifndef CORVANE_TESTSERVERS_H
#define CORVANE_TESTSERVERS_H

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <memory>

class QProcess;

namespace CorvaneTest {

// A server program started for the tests on 127.0.0.1. It is stopped by its process id
// when the object goes (or with stop()), and dies with the test program if that
// crashes.
class ServerProcess
{
public:
    ServerProcess();
    ~ServerProcess();
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    // Starts a program that prints "PORT <n>" on its standard output once it accepts
    // connections.
    bool startReportingPort(const QString &program, const QStringList &arguments,
                            int timeoutMs = 15000);
    // Starts a program told to listen on `port`, and waits until it accepts connections.
    bool startOnPort(const QString &program, const QStringList &arguments, int port,
                     int timeoutMs = 15000);
    void stop();

    bool isRunning() const;
    int port() const { return m_port; }
    qint64 pid() const;
    // Why the last start failed.
    QString error() const { return m_error; }

private:
    bool launch(const QString &program, const QStringList &arguments, bool readOutput);

    std::unique_ptr<QProcess> m_process;
    int m_port = 0;
    QString m_error;
};

// The FTP server of tests/servers/ftpserver.py (pyftpdlib): user `user` (and "slow", the
// same password, whose transfers are throttled to `slowRate` bytes a second) with write
// permission on `root`. A folder holding a file ".listing" is listed as that file's bytes.
bool startFtpServer(ServerProcess &server, const QString &root, const QString &user = "user",
                    const QString &password = "pass", int slowRate = 8 * 1024 * 1024);
// The SMTP server of tests/servers/smtpserver.py (aiosmtpd): each message it receives
// is stored as outDir/NNNN.eml (bytes as sent) with its envelope in NNNN.env. With a
// user, authentication is required.
bool startSmtpServer(ServerProcess &server, const QString &outDir,
                     const QString &user = QString(), const QString &password = QString());
// A message as the SMTP server of the tests stored it, taken apart with GMime:
// envelope, decoded headers and every leaf part with its decoded bytes.
struct ReceivedMail
{
    struct Leaf
    {
        QByteArray type;    // lower case
        QByteArray charset; // lower case
        QString fileName;
        QByteArray content; // transfer encoding undone
    };

    QByteArray raw;
    QByteArray envelopeFrom;
    QList<QByteArray> envelopeTo;
    QString subject;
    QString from;
    QByteArray date;
    QMap<QByteArray, QByteArray> headers; // raw values, lower-case names
    QList<Leaf> leaves;

    QByteArray header(const char *name) const { return headers.value(QByteArray(name).toLower()); }
};
ReceivedMail readReceivedMail(const QString &emlPath);

// A server that greets with 220 and then never answers (FTP and SMTP alike).
bool startSilentServer(ServerProcess &server);

// Proxies; each writes its configuration into `configDir`. They return false, with
// the reason in server.error(), when the program is not installed or does not start.
bool startHttpConnectProxy(ServerProcess &server, const QString &configDir); // tinyproxy
bool startSocks5Proxy(ServerProcess &server);                               // microsocks
bool startSocks4Proxy(ServerProcess &server, const QString &configDir);     // dante

// A port on 127.0.0.1 that nobody listens on at the moment.
int freeLocalPort();
bool acceptsConnections(int port);
// The path of an installed program, or empty.
QString findProgram(const QString &name);

} // namespace CorvaneTest

#endif // CORVANE_TESTSERVERS_H
