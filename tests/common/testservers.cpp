/*
 * Starts and stops helper server processes for tests, and reads back the mail the test SMTP server
 * stored. ServerProcess::launch starts a QProcess with standard error discarded and standard
 * output kept only when the port has to be read from it. startReportingPort then waits for a "PORT
 * <n>" line, while startOnPort polls a port the caller chose. On any failed start, m_error is set
 * and the process is stopped. The proxy starters pick a port with freeLocalPort, write a
 * configuration file and use startOnPort, and readReceivedMail pairs a .eml file with its .env
 * envelope and walks the MIME tree with GMime.
 */
#include "common/testservers.h"

#include "common/testutil.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <gmime/gmime.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace CorvaneTest {

namespace {

// Folder of the helper server scripts, fixed by a macro at build time.
const char *const serversDir = CORVANE_TEST_SERVERS_DIR;

// An IPv4 loopback address in network byte order. Port 0 lets bind pick a free port.
sockaddr_in loopback(int port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

} // namespace

// Binds port 0, reads back the port the kernel chose with getsockname, and closes the socket,
// releasing the port. If the socket, bind or getsockname fails, it returns 0.
int freeLocalPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof(address);
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// One blocking connect to 127.0.0.1. It is true only if something listening accepted, and the
// socket is closed straight away.
bool acceptsConnections(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in address = loopback(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
}

// Looks in PATH first, then in the sbin and bin folders where server programs are often installed.
// It returns an empty string if neither search finds the program.
QString findProgram(const QString &name)
{
    QString path = QStandardPaths::findExecutable(name);
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(name, { "/usr/sbin", "/sbin", "/usr/bin" });
    return path;
}

ServerProcess::ServerProcess() = default;

ServerProcess::~ServerProcess()
{
    stop();
}

bool ServerProcess::launch(const QString &program, const QStringList &arguments, bool readOutput)
{
    // Any earlier process of this object is stopped first, so one object never holds two servers.
    // The port and error of the last start are reset.
    stop();
    m_error.clear();
    m_port = 0;
    m_process = std::make_unique<QProcess>();
    // The server goes when the test program goes, even when it crashes.
    m_process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    if (!readOutput)
        m_process->setStandardOutputFile(QProcess::nullDevice());
    m_process->setStandardErrorFile(QProcess::nullDevice());
    m_process->start(program, arguments);
    // After 10 s without a start, the error holds the program and Qt's reason, and the object
    // holds no process.
    if (!m_process->waitForStarted(10000)) {
        m_error = program + ": " + m_process->errorString();
        m_process.reset();
        return false;
    }
    return true;
}

bool ServerProcess::startReportingPort(const QString &program, const QStringList &arguments,
                                       int timeoutMs)
{
    if (!launch(program, arguments, true))
        return false;
    QElapsedTimer timer;
    timer.start();
    QByteArray output;
    // Each round waits up to 100 ms for output and appends it, and the loop ends early if the
    // server exits. For "PORT 40123\n" at the start of output, at is 0 and end is 10, so mid(5, 5)
    // yields 40123.
    while (timer.elapsed() < timeoutMs && m_process->state() == QProcess::Running) {
        m_process->waitForReadyRead(100);
        output += m_process->readAllStandardOutput();
        const int at = output.indexOf("PORT ");
        const int end = output.indexOf('\n', at);
        if (at >= 0 && end > at) {
            m_port = output.mid(at + 5, end - at - 5).trimmed().toInt();
            // The port is then confirmed by a connection within 5 s.
            if (m_port > 0 && waitFor([this] { return acceptsConnections(m_port); }, 5000))
                return true;
            // A port that is not positive or never accepts ends the wait at once, without reading
            // further output.
            break;
        }
    }
    // The error carries all output read so far.
    m_error = program + " did not report its port: " + QString::fromLocal8Bit(output);
    stop();
    return false;
}

bool ServerProcess::startOnPort(const QString &program, const QStringList &arguments, int port,
                                int timeoutMs)
{
    if (!launch(program, arguments, false))
        return false;
    m_port = port;
    // The predicate is also true when the process has exited, so a dead server ends the wait
    // early. The state check after it tells that case apart from a real connection.
    if (waitFor([this] {
            return m_process->state() != QProcess::Running || acceptsConnections(m_port);
        }, timeoutMs)
        && m_process->state() == QProcess::Running)
        return true;
    m_error = program + " did not accept connections on port " + QString::number(port);
    stop();
    return false;
}

// SIGTERM first, with 3 s to exit, then SIGKILL and another 3 s. The QProcess is dropped in every
// case, and with no process the call does nothing.
void ServerProcess::stop()
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        ::kill(static_cast<pid_t>(m_process->processId()), SIGTERM);
        if (!m_process->waitForFinished(3000)) {
            ::kill(static_cast<pid_t>(m_process->processId()), SIGKILL);
            m_process->waitForFinished(3000);
        }
    }
    m_process.reset();
}

bool ServerProcess::isRunning() const
{
    return m_process && m_process->state() == QProcess::Running;
}

// 0 when no process is held.
qint64 ServerProcess::pid() const
{
    return m_process ? m_process->processId() : 0;
}

bool startFtpServer(ServerProcess &server, const QString &root, const QString &user,
                    const QString &password, int slowRate)
{
    return server.startReportingPort("/usr/bin/python3",
                                     { QString(serversDir) + "/ftpserver.py", "--root", root,
                                       "--user", user, "--password", password, "--slow-rate",
                                       QString::number(slowRate) });
}

bool startSmtpServer(ServerProcess &server, const QString &outDir, const QString &user,
                     const QString &password)
{
    QStringList arguments = { QString(serversDir) + "/smtpserver.py", "--out", outDir };
    // Authentication options are passed only with a user. Without one, the password is ignored.
    if (!user.isEmpty())
        arguments << "--user" << user << "--password" << password;
    return server.startReportingPort("/usr/bin/python3", arguments);
}

bool startSilentServer(ServerProcess &server)
{
    return server.startReportingPort("/usr/bin/python3",
                                     { QString(serversDir) + "/ftpserver.py", "--silent" });
}

namespace {

bool writeConfig(const QString &path, const QString &text)
{
    return writeFile(path, text.toUtf8());
}

} // namespace

bool startHttpConnectProxy(ServerProcess &server, const QString &configDir)
{
    const QString program = findProgram("tinyproxy");
    if (program.isEmpty())
        return false;
    const int port = freeLocalPort();
    // No ConnectPort line: CONNECT may reach any port (the FTP data ports included).
    const QString config = configDir + "/tinyproxy.conf";
    // The proxy listens on and accepts clients only from 127.0.0.1. Critical log level keeps its
    // output minimal.
    if (!writeConfig(config, QString("Port %1\nListen 127.0.0.1\nTimeout 600\nAllow 127.0.0.1\n"
                                     "MaxClients 50\nLogLevel Critical\n")
                                     .arg(port)))
        return false;
    return server.startOnPort(program, { "-d", "-c", config }, port);
}

bool startSocks5Proxy(ServerProcess &server)
{
    const QString program = findProgram("microsocks");
    if (program.isEmpty())
        return false;
    const int port = freeLocalPort();
    return server.startOnPort(program, { "-i", "127.0.0.1", "-p", QString::number(port) }, port);
}

bool startSocks4Proxy(ServerProcess &server, const QString &configDir)
{
    const QString program = findProgram("danted");
    if (program.isEmpty())
        return false;
    const int port = freeLocalPort();
    const QString config = configDir + "/danted.conf";
    QString text = QString("logoutput: stderr\n"
                           "internal: 127.0.0.1 port = %1\n"
                           "external: 127.0.0.1\n"
                           "clientmethod: none\n"
                           "socksmethod: none\n")
                           .arg(port);
    // User switching is configured only when running as root. Without root the lines are left out.
    if (::geteuid() == 0)
        text += "user.privileged: root\nuser.unprivileged: nobody\n";
    // Any loopback client may connect and be relayed to any address.
    text += "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
            "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
    if (!writeConfig(config, text))
        return false;
    return server.startOnPort(program, { "-f", config }, port);
}

namespace {

// A null header gives an empty string. Encoded words are decoded to UTF-8, and the GMime buffer is
// freed after the copy into a QString.
QString decodeHeader(const char *value)
{
    if (!value)
        return QString();
    char *decoded = g_mime_utils_header_decode_text(nullptr, value);
    const QString text = QString::fromUtf8(decoded);
    g_free(decoded);
    return text;
}

// Depth-first: multipart children are visited in order, and each single part becomes one Leaf.
// Objects that are neither multipart nor part are skipped.
void collectLeaves(GMimeObject *object, QList<ReceivedMail::Leaf> &leaves)
{
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart *multipart = GMIME_MULTIPART(object);
        for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i)
            collectLeaves(g_mime_multipart_get_part(multipart, i), leaves);
        return;
    }
    if (!GMIME_IS_PART(object))
        return;
    ReceivedMail::Leaf leaf;
    GMimeContentType *type = g_mime_object_get_content_type(object);
    char *mimeType = g_mime_content_type_get_mime_type(type);
    leaf.type = QByteArray(mimeType).toLower();
    g_free(mimeType);
    // A missing charset parameter gives an empty value.
    leaf.charset = QByteArray(g_mime_content_type_get_parameter(type, "charset")).toLower();
    leaf.fileName = QString::fromUtf8(g_mime_part_get_filename(GMIME_PART(object)));
    GMimeStream *memory = g_mime_stream_mem_new();
    // Writing through the data wrapper undoes the transfer encoding. The bytes are copied before
    // the memory stream is released.
    if (GMimeDataWrapper *content = g_mime_part_get_content(GMIME_PART(object)))
        g_mime_data_wrapper_write_to_stream(content, memory);
    GByteArray *bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(memory));
    leaf.content = QByteArray(reinterpret_cast<const char *>(bytes->data), int(bytes->len));
    g_object_unref(memory);
    leaves.append(leaf);
}

} // namespace

ReceivedMail readReceivedMail(const QString &emlPath)
{
    ReceivedMail r;
    r.raw = readFile(emlPath);
    QString envPath = emlPath;
    // Every ".eml" in the path is replaced, for example "/out/0001.eml" becomes "/out/0001.env".
    // The envelope's first line is the sender, and each later non-empty line is a recipient.
    envPath.replace(".eml", ".env");
    const QList<QByteArray> envelope = readFile(envPath).split('\n');
    if (!envelope.isEmpty())
        r.envelopeFrom = envelope.first();
    for (int i = 1; i < envelope.size(); ++i)
        if (!envelope[i].isEmpty())
            r.envelopeTo.append(envelope[i]);

    // GMime is initialised on every call, before any parser is made.
    g_mime_init();
    GMimeStream *stream = g_mime_stream_mem_new_with_buffer(r.raw.constData(), size_t(r.raw.size()));
    GMimeParser *parser = g_mime_parser_new_with_stream(stream);
    // If parsing fails, headers, subject, from, date and leaves stay empty, while raw and the
    // envelope are still filled.
    GMimeMessage *message = g_mime_parser_construct_message(parser, nullptr);
    if (message) {
        GMimeHeaderList *list = g_mime_object_get_header_list(GMIME_OBJECT(message));
        for (int i = 0; i < g_mime_header_list_get_count(list); ++i) {
            GMimeHeader *h = g_mime_header_list_get_header_at(list, i);
            // Names are lower-cased to match header(). QMap::insert replaces, so for a repeated
            // header the last one wins.
            r.headers.insert(QByteArray(g_mime_header_get_name(h)).toLower(),
                             QByteArray(g_mime_header_get_raw_value(h)).trimmed());
        }
        r.subject = decodeHeader(r.headers.value("subject").constData());
        r.from = decodeHeader(r.headers.value("from").constData());
        // The date is kept as the raw header value, not decoded.
        r.date = r.headers.value("date");
        if (GMimeObject *body = g_mime_message_get_mime_part(message))
            collectLeaves(body, r.leaves);
        g_object_unref(message);
    }
    g_object_unref(parser);
    g_object_unref(stream);
    return r;
}

} // namespace CorvaneTest
