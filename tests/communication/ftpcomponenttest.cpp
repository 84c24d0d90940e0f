/*
 * Tests the FTP component through its handle-based entry points against a real FTP server process,
 * and tests the listing-line parser on its own. FtpClient owns one handle whose events go to an
 * Events object, which collects listing entries and transfer byte counts under a mutex; list()
 * clears the entries, runs the listing call and returns what arrived. FtpComponentTest starts the
 * server once per suite and records a start failure that every SetUp turns into an assertion. It
 * gives each test a server folder named after the test and a local temporary folder. Interrupter
 * acts from a second thread once a condition holds, and BlackHole supplies a port whose connects
 * never complete. The parser tests read a sample corpus when it exists and skip otherwise.
 */
#include "communication/component.h"
#include "communication/ftpcomponent_p.h"

#include "common/testservers.h"
#include "common/testutil.h"

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace CVCore;
using CorvaneTest::readFile;
using CorvaneTest::ServerProcess;
using CorvaneTest::waitFor;
using CorvaneTest::writeFile;

namespace {

// One listing line as the directory-entry event delivers it: the line itself, then the name,
// folder flag, size and time text, in event parameter order.
struct DirEntry
{
    QByteArray raw;
    QByteArray name;
    bool folder;
    long long size;
    QByteArray time;
};

// Receives the component's events; the transfer count is read by other threads.
struct Events
{
    std::mutex mutex;
    std::vector<DirEntry> entries;
    std::vector<long long> transfers;
    std::atomic<long long> lastTransfer { -1 };

    // Only the two event kinds with the expected parameter counts are stored; anything else is
    // ignored and still answered with 0. Text parameters come with their byte lengths. Numbers are
    // decoded with Component::valueNumber.
    static int sink(void *owner, int eventId, int count, void *params[], int lengths[])
    {
        auto *self = static_cast<Events *>(owner);
        std::lock_guard<std::mutex> lock(self->mutex);
        if (eventId == Ftp::EvDirEntry && count == 5) {
            self->entries.push_back({ QByteArray(static_cast<const char *>(params[0]), lengths[0]),
                                      QByteArray(static_cast<const char *>(params[1]), lengths[1]),
                                      Component::valueNumber(params[2]) != 0,
                                      static_cast<long long>(Component::valueNumber(params[3])),
                                      QByteArray(static_cast<const char *>(params[4]), lengths[4]) });
        } else if (eventId == Ftp::EvTransfer && count == 1) {
            const long long bytes = Component::valueNumber(params[0]);
            self->transfers.push_back(bytes);
            // Also kept in an atomic so an Interrupter's condition can poll progress without
            // taking the mutex the sink is using.
            self->lastTransfer = bytes;
        }
        return 0;
    }
};

// A component with the calls the tests make, in the form callers use them.
class FtpClient
{
public:
    // events is declared before m_handle, so it is fully constructed before the handle can call
    // the sink. The destructor body frees the handle before events is destroyed.
    FtpClient() : m_handle(CVFtp_Create(&Events::sink, &events)) {}
    ~FtpClient() { CVFtp_Destroy(m_handle); }
    FtpClient(const FtpClient &) = delete;
    FtpClient &operator=(const FtpClient &) = delete;

    int setText(int property, const QByteArray &value)
    {
        // The length is passed explicitly, so the bytes are taken as they are; index 0 addresses
        // the single-valued properties used here.
        return CVFtp_Set(m_handle, property, 0, value.constData(), int(value.size()));
    }
    int setNumber(int property, long long value)
    {
        // Numbers travel in the value pointer encoded by Component::numberValue, with a length of
        // 0.
        return CVFtp_Set(m_handle, property, 0, Component::numberValue(value), 0);
    }
    QByteArray text(int property)
    {
        int length = 0;
        // An unknown property yields a null pointer, which becomes an empty array here.
        auto *value = static_cast<const char *>(CVFtp_Get(m_handle, property, 0, &length));
        return value ? QByteArray(value, length) : QByteArray();
    }
    long long number(int property)
    {
        return Component::valueNumber(CVFtp_Get(m_handle, property, 0, nullptr));
    }
    int call(int method, const QByteArray &param = QByteArray())
    {
        // A null QByteArray means "no parameter" and calls the method with a count of 0. An empty
        // but non-null array is still sent as one zero-length parameter.
        if (param.isNull())
            return CVFtp_Do(m_handle, method, 0, nullptr, nullptr);
        void *params[1] = { const_cast<char *>(param.constData()) };
        int lengths[1] = { int(param.size()) };
        return CVFtp_Do(m_handle, method, 1, params, lengths);
    }
    QString error() const { return QString::fromUtf8(CVFtp_GetLastError(m_handle)); }

    void setServer(int port, const QByteArray &user = "user", const QByteArray &password = "pass")
    {
        // The port goes in the host text after a colon; the default credentials are the account
        // the server is started with.
        setText(Ftp::PropRemoteHost, "127.0.0.1:" + QByteArray::number(port));
        setText(Ftp::PropUser, user);
        setText(Ftp::PropPassword, password);
    }
    int download(const QByteArray &remote, const QString &local)
    {
        setText(Ftp::PropRemoteFile, remote);
        // Local names are converted to file-system bytes, so non-ASCII local paths reach the
        // component the way the operating system needs them.
        setText(Ftp::PropLocalFile, QFile::encodeName(local));
        return call(Ftp::MethDownload);
    }
    int upload(const QString &local, const QByteArray &remote)
    {
        setText(Ftp::PropRemoteFile, remote);
        setText(Ftp::PropLocalFile, QFile::encodeName(local));
        return call(Ftp::MethUpload);
    }
    std::vector<DirEntry> list()
    {
        {
            std::lock_guard<std::mutex> lock(events.mutex);
            // Cleared first so the result holds only the lines of this listing, not those of an
            // earlier call.
            events.entries.clear();
        }
        const int rc = call(Ftp::MethListDirectoryLong);
        // EXPECT rather than ASSERT, because a fatal googletest assertion is only allowed in a
        // function returning void.
        EXPECT_EQ(rc, 0) << error().toStdString();
        std::lock_guard<std::mutex> lock(events.mutex);
        return events.entries;
    }

    void *handle() const { return m_handle; }

    Events events;

private:
    void *m_handle;
};

// The FTP server and its folder, shared by the tests of one program run.
class FtpComponentTest : public ::testing::Test
{
protected:
    // A failure here cannot stop the tests by itself, so the error text is kept in s_failure and
    // every SetUp asserts on it.
    static void SetUpTestSuite()
    {
        s_root = new QTemporaryDir;
        ASSERT_TRUE(s_root->isValid());
        s_server = new ServerProcess;
        if (!CorvaneTest::startFtpServer(*s_server, s_root->path(), "user", "pass",
                                         10 * 1024 * 1024))
            s_failure = s_server->error();
    }
    static void TearDownTestSuite()
    {
        // The server is stopped before its root folder is deleted.
        delete s_server; // stops the server by its pid
        s_server = nullptr;
        delete s_root;
        s_root = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(s_failure.isEmpty()) << s_failure.toStdString();
        ASSERT_TRUE(m_local.isValid());
        // Each test works in a folder of its own on the server.
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Parameterized test names contain '/', for example "TransfersAndListsExactly/Passive",
        // which becomes the single folder "TransfersAndListsExactly_Passive".
        m_remoteName = QString::fromLatin1(info->name()).replace('/', '_');
        ASSERT_TRUE(QDir(s_root->path()).mkpath(m_remoteName));
    }

    static int port() { return s_server->port(); }
    QString serverPath(const QString &name = QString()) const
    {
        // With no name this gives the test's folder itself; otherwise it gives a file inside it.
        return s_root->path() + '/' + m_remoteName + (name.isEmpty() ? QString() : '/' + name);
    }
    QString localPath(const QString &name) const { return m_local.path() + '/' + name; }
    // Logs on and moves into the test's folder.
    void logOn(FtpClient &ftp, bool passive = true)
    {
        ftp.setServer(port());
        ftp.setNumber(Ftp::PropPassive, passive ? 1 : 0);
        // A fatal assertion here only returns from this helper, so the calling test keeps running
        // after a failed log on.
        ASSERT_EQ(ftp.call(Ftp::MethLogon), 0) << ftp.error().toStdString();
        ASSERT_EQ(ftp.setText(Ftp::PropRemotePath, m_remoteName.toUtf8()), 0)
                << ftp.error().toStdString();
    }
    // The names in the local folder, to see that no partial file is left.
    QStringList localNames() const
    {
        // Hidden names are included so that a leftover dot-file from a partial transfer would show
        // up.
        return QDir(m_local.path()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    }

    static QTemporaryDir *s_root;
    static ServerProcess *s_server;
    static QString s_failure;
    QTemporaryDir m_local;
    QString m_remoteName;
};

QTemporaryDir *FtpComponentTest::s_root = nullptr;
ServerProcess *FtpComponentTest::s_server = nullptr;
QString FtpComponentTest::s_failure;

// The data is deterministic for a seed: whole 32-bit words are filled first, then the 0 to 3
// remaining bytes one at a time.
QByteArray randomBytes(int size, quint32 seed)
{
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    generator.fillRange(reinterpret_cast<quint32 *>(data.data()), size / 4);
    for (int i = size / 4 * 4; i < size; ++i)
        data[i] = char(generator.generate());
    return data;
}

// --- Transfers, listings and folders against the real server --------------------

class FtpModeTest : public FtpComponentTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(FtpModeTest, TransfersAndListsExactly)
{
    // True runs the test in passive mode, false in active mode.
    const bool passive = GetParam();
    FtpClient ftp;
    logOn(ftp, passive);
    EXPECT_EQ(ftp.number(Ftp::PropConnected), 1);

    // Upload: the bytes on the server's disk are the local bytes, names with blanks and
    // non-ASCII letters included.
    const QByteArray data = randomBytes(3 * 1024 * 1024 + 17, 7);
    // 3 × 1048576 + 17 = 3145745 bytes: 786436 whole words plus one trailing byte, so the odd tail
    // is exercised too.
    ASSERT_TRUE(writeFile(localPath("up.bin"), data));
    const QByteArray remoteName = QString::fromUtf8("größe datei ☃.bin").toUtf8();
    ASSERT_EQ(ftp.upload(localPath("up.bin"), remoteName), 0) << ftp.error().toStdString();
    EXPECT_EQ(readFile(serverPath(QString::fromUtf8(remoteName))), data);
    ASSERT_FALSE(ftp.events.transfers.empty());
    // The last transfer event carries the full byte count of the file.
    EXPECT_EQ(ftp.events.transfers.back(), data.size());

    // Download into a new name: same bytes, no hidden file left behind.
    ftp.events.transfers.clear();
    ASSERT_EQ(ftp.download(remoteName, localPath("down.bin")), 0) << ftp.error().toStdString();
    EXPECT_EQ(readFile(localPath("down.bin")), data);
    EXPECT_EQ(ftp.events.transfers.back(), data.size());
    // Exactly the two names, sorted by name, so no temporary download file is left behind.
    EXPECT_EQ(localNames(), QStringList({ "down.bin", "up.bin" }));

    // An empty file travels too.
    ASSERT_TRUE(writeFile(serverPath("empty"), QByteArray()));
    ASSERT_EQ(ftp.download("empty", localPath("empty")), 0) << ftp.error().toStdString();
    EXPECT_TRUE(QFileInfo::exists(localPath("empty")));
    EXPECT_EQ(QFileInfo(localPath("empty")).size(), 0);

    // The listing names every entry with its size and folder flag.
    ASSERT_TRUE(QDir().mkpath(serverPath("sub folder")));
    const std::vector<DirEntry> entries = ftp.list();
    QMap<QByteArray, const DirEntry *> byName;
    for (const DirEntry &entry : entries)
        byName.insert(entry.name, &entry);
    // Three entries: the uploaded file, "empty" and "sub folder". Because the map is keyed by
    // name, a repeated entry would collapse into one.
    ASSERT_EQ(byName.size(), 3) << entries.size();
    ASSERT_TRUE(byName.contains(remoteName));
    EXPECT_FALSE(byName[remoteName]->folder);
    EXPECT_EQ(byName[remoteName]->size, data.size());
    EXPECT_FALSE(byName[remoteName]->time.isEmpty());
    EXPECT_TRUE(byName[remoteName]->raw.endsWith(remoteName));
    EXPECT_EQ(byName["empty"]->size, 0);
    ASSERT_TRUE(byName.contains("sub folder"));
    EXPECT_TRUE(byName["sub folder"]->folder);

    ASSERT_EQ(ftp.call(Ftp::MethLogoff), 0);
    EXPECT_EQ(ftp.number(Ftp::PropConnected), 0);
}

// The name generator turns the bool into a "Passive" or "Active" suffix.
INSTANTIATE_TEST_SUITE_P(PassiveAndActive, FtpModeTest, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "Passive" : "Active"; });

TEST_F(FtpComponentTest, TextModeSendsCrLfAndStoresLocalLineEnds)
{
    const QByteArray local = "one\ntwo\r\nthree\rfour\n";
    ASSERT_TRUE(writeFile(localPath("text.txt"), local));

    // The "raw" account keeps what came over the wire: every line ends in CR LF, a lone
    // CR stays as it is.
    {
        // A separate client on the "raw" account, in its own scope so it is gone before the second
        // round trip.
        FtpClient raw;
        raw.setServer(port(), "raw");
        ASSERT_EQ(raw.call(Ftp::MethLogon), 0) << raw.error().toStdString();
        ASSERT_EQ(raw.setText(Ftp::PropRemotePath, m_remoteName.toUtf8()), 0);
        raw.setNumber(Ftp::PropTransferMode, Ftp::ModeText);
        ASSERT_EQ(raw.upload(localPath("text.txt"), "wire.txt"), 0) << raw.error().toStdString();
        // The local "\n" and "\r\n" both go out as "\r\n"; the lone "\r" in "three\rfour" is sent
        // unchanged.
        EXPECT_EQ(readFile(serverPath("wire.txt")), QByteArray("one\r\ntwo\r\nthree\rfour\r\n"));
    }

    // Round trip through a server that stores text with its own line ends. Coming back,
    // a lone CR is a line end too (the old Mac convention), so it arrives as LF.
    FtpClient ftp;
    logOn(ftp);
    ftp.setNumber(Ftp::PropTransferMode, Ftp::ModeText);
    ASSERT_EQ(ftp.upload(localPath("text.txt"), "stored.txt"), 0) << ftp.error().toStdString();
    // Text stored by this account has bare LF endings, yet the lone CR between "three" and "four"
    // survives the upload.
    EXPECT_EQ(readFile(serverPath("stored.txt")), QByteArray("one\ntwo\nthree\rfour\n"));
    ASSERT_EQ(ftp.download("stored.txt", localPath("back.txt")), 0) << ftp.error().toStdString();
    // Downloading the stored text turns the lone CR into LF, so the round trip gives
    // "three\nfour".
    EXPECT_EQ(readFile(localPath("back.txt")), QByteArray("one\ntwo\nthree\nfour\n"));

    // A server file with CR LF: text mode gives local line ends, binary the bytes.
    ASSERT_TRUE(writeFile(serverPath("dos.txt"), "a\r\nb\nc\r\n"));
    ASSERT_EQ(ftp.download("dos.txt", localPath("dos-text.txt")), 0);
    EXPECT_EQ(readFile(localPath("dos-text.txt")), QByteArray("a\nb\nc\n"));
    // The mode can be switched on the same connection; binary gives the stored bytes with their CR
    // LF pairs.
    ftp.setNumber(Ftp::PropTransferMode, Ftp::ModeBinary);
    ASSERT_EQ(ftp.download("dos.txt", localPath("dos-bin.txt")), 0);
    EXPECT_EQ(readFile(localPath("dos-bin.txt")), QByteArray("a\r\nb\nc\r\n"));
}

TEST_F(FtpComponentTest, FoldersFilesAndRemotePaths)
{
    FtpClient ftp;
    logOn(ftp);
    const QByteArray folder = QString::fromUtf8("neuer Ordner ü").toUtf8();

    ASSERT_EQ(ftp.call(Ftp::MethMakeDirectory, folder), 0) << ftp.error().toStdString();
    EXPECT_TRUE(QFileInfo(serverPath(QString::fromUtf8(folder))).isDir());

    // Relative remote paths start at the log-on folder, whatever the current one is:
    // a caller can always come back to a path it read.
    const QByteArray inside = m_remoteName.toUtf8() + '/' + folder;
    // Relative to the log-on folder: the test's folder name followed by the new folder, not
    // relative to the current remote path.
    ASSERT_EQ(ftp.setText(Ftp::PropRemotePath, inside), 0) << ftp.error().toStdString();
    EXPECT_EQ(ftp.text(Ftp::PropRemotePath), inside);
    ASSERT_TRUE(writeFile(localPath("f.txt"), "payload"));
    ASSERT_EQ(ftp.upload(localPath("f.txt"), "f.txt"), 0) << ftp.error().toStdString();
    EXPECT_EQ(readFile(serverPath(QString::fromUtf8(folder) + "/f.txt")), QByteArray("payload"));

    // A folder that does not exist: refused, the remote path stays.
    EXPECT_EQ(ftp.setText(Ftp::PropRemotePath, inside + "/missing"), Component::ErrProtocol);
    EXPECT_TRUE(ftp.error().contains("missing")) << ftp.error().toStdString();
    // After a refused change the remote path still reads the last accepted value.
    EXPECT_EQ(ftp.text(Ftp::PropRemotePath), inside);

    // Absolute paths and names work from anywhere.
    const QByteArray absolute = '/' + inside;
    // "/" followed by inside reaches the same file as the relative path, so the log-on folder is
    // the server root.
    ASSERT_EQ(ftp.setText(Ftp::PropRemotePath, "/"), 0) << ftp.error().toStdString();
    ASSERT_EQ(ftp.download(absolute + "/f.txt", localPath("abs.txt")), 0)
            << ftp.error().toStdString();
    EXPECT_EQ(readFile(localPath("abs.txt")), QByteArray("payload"));
    ASSERT_EQ(ftp.call(Ftp::MethDeleteFile, absolute + "/f.txt"), 0) << ftp.error().toStdString();
    EXPECT_FALSE(QFileInfo::exists(serverPath(QString::fromUtf8(folder) + "/f.txt")));

    // Deleting what is not there names it and gives the server's reason.
    ASSERT_EQ(ftp.setText(Ftp::PropRemotePath, m_remoteName.toUtf8()), 0);
    // Refused by the server: the error names the file and carries the server's 550 reply, and the
    // connection stays up.
    EXPECT_EQ(ftp.call(Ftp::MethDeleteFile, "nothing.txt"), Component::ErrProtocol);
    EXPECT_TRUE(ftp.error().contains("nothing.txt")) << ftp.error().toStdString();
    EXPECT_TRUE(ftp.error().contains("550")) << ftp.error().toStdString();
    EXPECT_EQ(ftp.number(Ftp::PropConnected), 1); // the connection survives a refusal

    ASSERT_EQ(ftp.call(Ftp::MethRemoveDirectory, folder), 0) << ftp.error().toStdString();
    EXPECT_FALSE(QFileInfo::exists(serverPath(QString::fromUtf8(folder))));
    // A second removal fails because the folder is already gone.
    EXPECT_EQ(ftp.call(Ftp::MethRemoveDirectory, folder), Component::ErrProtocol);
    // A name that would smuggle a second command in.
    EXPECT_EQ(ftp.call(Ftp::MethDeleteFile, "x\r\nRMD y"), Component::ErrInvalidValue);
    // A method that needs a name, called without a parameter, is refused before anything is sent.
    EXPECT_EQ(ftp.call(Ftp::MethMakeDirectory), Component::ErrInvalidValue);
}

TEST_F(FtpComponentTest, FailedTransfersLeaveLocalFilesAlone)
{
    FtpClient ftp;
    logOn(ftp);

    // The old file under the final name stays as it was; no hidden file remains.
    ASSERT_TRUE(writeFile(localPath("keep.txt"), "old content"));
    // The download fails on the server side and leaves the existing local file under that name
    // untouched.
    EXPECT_EQ(ftp.download("missing.bin", localPath("keep.txt")), Component::ErrProtocol);
    EXPECT_TRUE(ftp.error().contains("missing.bin")) << ftp.error().toStdString();
    EXPECT_EQ(readFile(localPath("keep.txt")), QByteArray("old content"));
    EXPECT_EQ(localNames(), QStringList({ "keep.txt" }));

    ASSERT_TRUE(writeFile(serverPath("there.txt"), "x"));
    // A local folder that does not exist is a local-file error, not a protocol error.
    EXPECT_EQ(ftp.download("there.txt", localPath("no/such/folder/x.txt")), Component::ErrLocalFile);
    // A missing local source is refused, the error names it, and nothing is created on the server.
    EXPECT_EQ(ftp.upload(localPath("absent.txt"), "up.txt"), Component::ErrLocalFile);
    EXPECT_TRUE(ftp.error().contains("absent.txt")) << ftp.error().toStdString();
    EXPECT_FALSE(QFileInfo::exists(serverPath("up.txt")));

    // Nothing above broke the connection.
    EXPECT_EQ(ftp.number(Ftp::PropConnected), 1);
    ASSERT_EQ(ftp.download("there.txt", localPath("there.txt")), 0) << ftp.error().toStdString();
    // A successful call clears the error text left by the earlier failures.
    EXPECT_TRUE(ftp.error().isEmpty());
}

TEST_F(FtpComponentTest, PropertiesAndStateChecks)
{
    FtpClient ftp;
    // Defaults of a fresh handle: 60 s time-out, port 21, passive mode, binary transfers, not
    // connected.
    EXPECT_EQ(ftp.number(Ftp::PropTimeout), 60);
    EXPECT_EQ(ftp.number(Ftp::PropRemotePort), 21);
    EXPECT_EQ(ftp.number(Ftp::PropPassive), 1);
    EXPECT_EQ(ftp.number(Ftp::PropTransferMode), Ftp::ModeBinary);
    EXPECT_EQ(ftp.number(Ftp::PropConnected), 0);

    struct Case
    {
        int property;
        int index;
        long long number;
        const char *text;
        int expected;
    };
    // Each case sets either text (when text is non-null) or a number, and gives the expected
    // return code. Index 1 on a single-valued property and the unknown property 99 are both
    // invalid-property errors.
    const Case cases[] = {
        { Ftp::PropTransferMode, 0, 3, nullptr, Component::ErrInvalidValue },
        { Ftp::PropProxyType, 0, 4, nullptr, Component::ErrInvalidValue },
        { Ftp::PropRemotePort, 0, 70000, nullptr, Component::ErrInvalidValue },
        { Ftp::PropTimeout, 0, -1, nullptr, Component::ErrInvalidValue },
        { Ftp::PropRemoteHost, 0, 0, "host:99999", Component::ErrInvalidValue },
        { Ftp::PropRemoteHost, 0, 0, "[::1", Component::ErrInvalidValue },
        { Ftp::PropRemoteFile, 0, 0, "a\nb", Component::ErrInvalidValue },
        { Ftp::PropUser, 1, 0, "x", Component::ErrInvalidProperty },
        { 99, 0, 0, "x", Component::ErrInvalidProperty },
        { Ftp::PropRemoteHost, 0, 0, "[::1]:2121", 0 },
        { Ftp::PropRemoteHost, 0, 0, "ftp.example.com", 0 },
    };
    for (const Case &c : cases) {
        const int rc = c.text ? CVFtp_Set(ftp.handle(), c.property, c.index, c.text, -1)
                              : CVFtp_Set(ftp.handle(), c.property, c.index,
                                          Component::numberValue(c.number), 0);
        EXPECT_EQ(rc, c.expected) << c.property << " " << (c.text ? c.text : "");
        // The error text is empty exactly after a success. Since the cases run in order, the two
        // successes at the end prove that a success clears the earlier errors.
        EXPECT_EQ(ftp.error().isEmpty(), c.expected == 0) << ftp.error().toStdString();
    }
    // The last accepted host wins; refused host texts in between changed nothing.
    EXPECT_EQ(ftp.text(Ftp::PropRemoteHost), QByteArray("ftp.example.com"));
    EXPECT_EQ(ftp.number(Ftp::PropTransferMode), Ftp::ModeBinary); // the refused value left it
    EXPECT_EQ(CVFtp_Get(ftp.handle(), 99, 0, nullptr), nullptr);
    // An unknown method number is reported with the same code as an unknown property.
    EXPECT_EQ(ftp.call(99), Component::ErrInvalidProperty);

    // Nothing but log on works before log on.
    EXPECT_EQ(ftp.call(Ftp::MethListDirectoryLong), Component::ErrBadState);
    // Refused before any transfer starts, so no local file is created.
    EXPECT_EQ(ftp.download("x", localPath("x")), Component::ErrBadState);
    EXPECT_FALSE(ftp.error().isEmpty());
    EXPECT_TRUE(localNames().isEmpty());
}

// --- Failures of the connection -------------------------------------------------

TEST_F(FtpComponentTest, LogOnFailuresAreTold)
{
    {
        FtpClient ftp; // nobody listens on that port
        // The port is free, so the connect is refused at once, well inside the 3 s bound and far
        // below the 60 s default time-out.
        ftp.setServer(CorvaneTest::freeLocalPort());
        QElapsedTimer timer;
        timer.start();
        EXPECT_EQ(ftp.call(Ftp::MethLogon), Component::ErrConnect);
        EXPECT_LT(timer.elapsed(), 3000);
        EXPECT_EQ(ftp.number(Ftp::PropConnected), 0);
        EXPECT_FALSE(ftp.error().isEmpty());
    }
    {
        FtpClient ftp;
        ftp.setServer(port(), "user", "wrong");
        EXPECT_EQ(ftp.call(Ftp::MethLogon), Component::ErrLogin);
        // The server's 530 reply shows up in the error text.
        EXPECT_TRUE(ftp.error().contains("530")) << ftp.error().toStdString();
        EXPECT_EQ(ftp.number(Ftp::PropConnected), 0);
    }
    {
        FtpClient ftp; // the port as a property instead of in the host text
        // A host without a port takes the port from the separate port property.
        ftp.setText(Ftp::PropRemoteHost, "127.0.0.1");
        ftp.setNumber(Ftp::PropRemotePort, port());
        ftp.setText(Ftp::PropUser, "user");
        ftp.setText(Ftp::PropPassword, "pass");
        EXPECT_EQ(ftp.call(Ftp::MethLogon), 0) << ftp.error().toStdString();
        // Setting connected to 0 drops the connection; log on again works.
        EXPECT_EQ(ftp.setNumber(Ftp::PropConnected, 0), 0);
        // Dropping the connection makes the next listing a bad-state error until the next log on.
        EXPECT_EQ(ftp.number(Ftp::PropConnected), 0);
        EXPECT_EQ(ftp.call(Ftp::MethListDirectoryLong), Component::ErrBadState);
        EXPECT_EQ(ftp.call(Ftp::MethLogon), 0) << ftp.error().toStdString();
        EXPECT_EQ(ftp.number(Ftp::PropConnected), 1);
    }
}

TEST_F(FtpComponentTest, SilentServerTimesOut)
{
    ServerProcess silent;
    ASSERT_TRUE(CorvaneTest::startSilentServer(silent)) << silent.error().toStdString();
    FtpClient ftp;
    ftp.setServer(silent.port());
    // A 2 s time-out; the bounds of 1500 and 4500 ms below leave room for timer granularity and
    // load.
    ftp.setNumber(Ftp::PropTimeout, 2);
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(ftp.call(Ftp::MethLogon), Component::ErrTimeout) << ftp.error().toStdString();
    EXPECT_GE(timer.elapsed(), 1500);
    EXPECT_LT(timer.elapsed(), 4500);
    EXPECT_EQ(ftp.number(Ftp::PropConnected), 0);
}

// Runs `action` on another thread once `ready` holds; gives the time it acted.
class Interrupter
{
public:
    // The condition and the action are copied into the thread, which waits up to 20 s for the
    // condition and gives up silently if it never holds. The thread starts in the constructor
    // body, after m_timer and m_acted exist.
    Interrupter(std::function<bool()> ready, std::function<void()> action)
    {
        m_thread = std::thread([this, ready, action] {
            if (!waitFor(ready, 20000))
                return;
            // The timer starts just before the action, so sinceAction measures from the start of
            // the action.
            m_timer.start();
            action();
            m_acted = true;
        });
    }
    ~Interrupter()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    // Milliseconds since the action, or -1 when it never happened.
    qint64 sinceAction()
    {
        // Joining first means m_timer and m_acted are read only after the thread has finished with
        // them.
        if (m_thread.joinable())
            m_thread.join();
        return m_acted ? m_timer.elapsed() : -1;
    }

private:
    std::thread m_thread;
    QElapsedTimer m_timer;
    std::atomic<bool> m_acted { false };
};

TEST_F(FtpComponentTest, InterruptEndsALargeDownloadPromptly)
{
    // 50 MB at 10 MB/s through the throttled account: the download is still running
    // when the caller gives up on it the way callers do (shorter time-out, interrupt,
    // connection marked dropped), from another thread.
    {
        // A 50 MB file created by resizing an empty file.
        QFile big(serverPath("big.bin"));
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        ASSERT_TRUE(big.resize(50 * 1024 * 1024));
    }
    FtpClient ftp;
    // The throttled "slow" account keeps the download running long enough to be interrupted.
    ftp.setServer(port(), "slow");
    ASSERT_EQ(ftp.call(Ftp::MethLogon), 0) << ftp.error().toStdString();
    ASSERT_EQ(ftp.setText(Ftp::PropRemotePath, m_remoteName.toUtf8()), 0);

    // Acts once more than 1 MiB has arrived, read through the atomic from the interrupter's
    // thread.
    Interrupter interrupter([&] { return ftp.events.lastTransfer > 1024 * 1024; },
                            [&] {
                                ftp.setNumber(Ftp::PropTimeout, 1);
                                ftp.call(Ftp::MethInterrupt);
                                ftp.setNumber(Ftp::PropConnected, 0);
                            });
    EXPECT_EQ(ftp.download("big.bin", localPath("big.bin")), Component::ErrInterrupted)
            << ftp.error().toStdString();
    // Measured after the download returned, so this is the time from the start of the action to
    // the end of the download, and it must stay below 1 s.
    const qint64 late = interrupter.sinceAction();
    EXPECT_GE(late, 0);
    EXPECT_LT(late, 1000);
    // Fewer bytes than the whole file arrived, so the download did end early.
    EXPECT_LT(ftp.events.lastTransfer, 50 * 1024 * 1024);
    // No partial or hidden file is left in the local folder.
    EXPECT_TRUE(localNames().isEmpty()) << localNames().join(',').toStdString();
    EXPECT_EQ(ftp.number(Ftp::PropConnected), 0);

    // The component is usable again after a new log on.
    ftp.setNumber(Ftp::PropTimeout, 60);
    // Switches to the unthrottled account for the following transfers.
    ftp.setText(Ftp::PropUser, "user");
    ASSERT_EQ(ftp.call(Ftp::MethLogon), 0) << ftp.error().toStdString();
    ASSERT_TRUE(writeFile(serverPath("small.txt"), "small"));
    ASSERT_EQ(ftp.setText(Ftp::PropRemotePath, m_remoteName.toUtf8()), 0);
    EXPECT_EQ(ftp.download("small.txt", localPath("small.txt")), 0) << ftp.error().toStdString();

    // An upload interrupted half-way leaves nothing under the final name on the
    // server, and an earlier file of that name as it was.
    ASSERT_TRUE(writeFile(serverPath("target.bin"), "the earlier version"));
    {
        QFile big(localPath("up.bin"));
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        ASSERT_TRUE(big.resize(50 * 1024 * 1024));
    }
    // A second client on the slow account runs the upload while ftp stays logged on as the normal
    // user.
    FtpClient slow;
    slow.setServer(port(), "slow");
    ASSERT_EQ(slow.call(Ftp::MethLogon), 0) << slow.error().toStdString();
    ASSERT_EQ(slow.setText(Ftp::PropRemotePath, m_remoteName.toUtf8()), 0);
    Interrupter upInterrupter([&] { return slow.events.lastTransfer > 1024 * 1024; },
                              [&] { slow.call(Ftp::MethInterrupt); });
    EXPECT_EQ(slow.upload(localPath("up.bin"), "target.bin"), Component::ErrInterrupted)
            << slow.error().toStdString();
    EXPECT_LT(upInterrupter.sinceAction(), 1000);
    // The interrupted upload left the earlier file under the target name as it was.
    EXPECT_EQ(readFile(serverPath("target.bin")), "the earlier version");

    // A complete upload replaces the earlier file.
    ASSERT_TRUE(writeFile(localPath("new.txt"), "the new version"));
    EXPECT_EQ(ftp.upload(localPath("new.txt"), "target.bin"), 0) << ftp.error().toStdString();
    EXPECT_EQ(readFile(serverPath("target.bin")), "the new version");
}

// A listener whose backlog is full: connecting to it hangs in the handshake.
class BlackHole
{
public:
    // Binding to port 0 lets the system pick a port, which getsockname then reads. On any setup
    // failure m_port stays 0, and the test asserts on that.
    BlackHole()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        // A backlog of 0 keeps the accept queue as small as the system allows, so the filler
        // connects below can fill it.
        if (::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0
            || ::listen(m_listener, 0) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        // Three non-blocking connects are never accepted; their results are ignored, since all
        // that matters is that they occupy the queue.
        for (int i = 0; i < 3; ++i) { // fill the queue; these are never accepted
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
            m_fillers.push_back(fd);
        }
    }
    ~BlackHole()
    {
        for (int fd : m_fillers)
            ::close(fd);
        ::close(m_listener);
    }
    int port() const { return m_port; }

private:
    int m_listener = -1;
    int m_port = 0;
    std::vector<int> m_fillers;
};

TEST_F(FtpComponentTest, InterruptEndsWaitsForSilentServers)
{
    ServerProcess silent;
    ASSERT_TRUE(CorvaneTest::startSilentServer(silent)) << silent.error().toStdString();
    BlackHole hole;
    ASSERT_GT(hole.port(), 0);

    struct Case
    {
        const char *what;
        int port;
    };
    // One case is a server that goes silent after connecting; the other is a connect that never
    // completes.
    for (const Case &c : { Case { "greeting, then silence", silent.port() },
                           Case { "connecting", hole.port() } }) {
        SCOPED_TRACE(c.what);
        FtpClient ftp;
        ftp.setServer(c.port);
        // started is set only after sinceStart has begun, so the interrupter's condition never
        // reads a timer that has not started.
        std::atomic<bool> started { false };
        QElapsedTimer sinceStart;
        // Interrupts about 300 ms into the log on, which neither case can finish by then.
        Interrupter interrupter(
                [&] { return started && sinceStart.elapsed() > 300; },
                [&] { ftp.call(Ftp::MethInterrupt); });
        sinceStart.start();
        started = true;
        // Both waits end as interrupted rather than timed out, and the handle is left
        // disconnected.
        EXPECT_EQ(ftp.call(Ftp::MethLogon), Component::ErrInterrupted) << ftp.error().toStdString();
        const qint64 late = interrupter.sinceAction();
        EXPECT_GE(late, 0);
        EXPECT_LT(late, 1000);
        EXPECT_EQ(ftp.number(Ftp::PropConnected), 0);
    }
}

// --- Proxies --------------------------------------------------------------------

struct ProxyCase
{
    // The name becomes the test-name suffix; the type selects the proxy kind and the proxy program
    // to start.
    const char *name;
    int type;
};

class FtpProxyTest : public FtpComponentTest, public ::testing::WithParamInterface<ProxyCase>
{
};

TEST_P(FtpProxyTest, ListsAndTransfersThroughTheProxy)
{
    QTemporaryDir configDir;
    ASSERT_TRUE(configDir.isValid());
    ServerProcess proxy;
    bool started = false;
    QString program;
    // The default branch covers the SOCKS5 case.
    switch (GetParam().type) {
    case Ftp::ProxyTunnel:
        program = "tinyproxy";
        started = CorvaneTest::startHttpConnectProxy(proxy, configDir.path());
        break;
    case Ftp::ProxySocks4:
        program = "danted";
        started = CorvaneTest::startSocks4Proxy(proxy, configDir.path());
        break;
    default:
        program = "microsocks";
        started = CorvaneTest::startSocks5Proxy(proxy);
        break;
    }
    // Checked after the start attempt, so a missing proxy program skips the test instead of
    // failing the assertion below.
    if (CorvaneTest::findProgram(program).isEmpty())
        GTEST_SKIP() << program.toStdString() << " is not installed";
    ASSERT_TRUE(started) << proxy.error().toStdString();

    ASSERT_TRUE(writeFile(serverPath("via proxy.txt"), "through the proxy"));
    FtpClient ftp;
    ftp.setNumber(Ftp::PropProxyType, GetParam().type);
    ftp.setText(Ftp::PropProxyHost, "127.0.0.1");
    ftp.setNumber(Ftp::PropProxyPort, proxy.port());
    logOn(ftp);
    const std::vector<DirEntry> entries = ftp.list();
    // The test's folder holds only this one file, so exactly one entry comes back.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, QByteArray("via proxy.txt"));
    // 17 is the length of "through the proxy".
    EXPECT_EQ(entries[0].size, 17);
    ASSERT_EQ(ftp.download("via proxy.txt", localPath("got.txt")), 0) << ftp.error().toStdString();
    EXPECT_EQ(readFile(localPath("got.txt")), QByteArray("through the proxy"));
    const QByteArray data = randomBytes(300000, 3);
    ASSERT_TRUE(writeFile(localPath("up.bin"), data));
    ASSERT_EQ(ftp.upload(localPath("up.bin"), "up.bin"), 0) << ftp.error().toStdString();
    EXPECT_EQ(readFile(serverPath("up.bin")), data);

    // With the proxy gone, log on fails as unreachable.
    proxy.stop();
    // Log off still succeeds with the proxy stopped; the new log on then fails as a connect error.
    ASSERT_EQ(ftp.call(Ftp::MethLogoff), 0);
    EXPECT_EQ(ftp.call(Ftp::MethLogon), Component::ErrConnect) << ftp.error().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Proxies, FtpProxyTest,
                         ::testing::Values(ProxyCase { "HttpConnect", Ftp::ProxyTunnel },
                                           ProxyCase { "Socks4", Ftp::ProxySocks4 },
                                           ProxyCase { "Socks5", Ftp::ProxySocks5 }),
                         [](const auto &info) { return std::string(info.param.name); });

// --- Listings -------------------------------------------------------------------

TEST_F(FtpComponentTest, ListingReportsEveryLineAsItCame)
{
    // A listing as a hostile or odd server might send it: the component reports each
    // line and the names in it unchanged (it writes none of them anywhere).
    const QByteArray listing =
            "total 3\r\n"
            "-rw-r--r--   1 u  g        5 Jan  1  2020 ../x\r\n"
            "-rw-r--r--   1 u  g        6 Jan  1 12:00 /etc/passwd\r\n"
            "-rw-r--r--   1 u  g        7 Feb 29  2020 bell\x07 and\x01 del\x7f\r\n"
            "drwxr-xr-x   2 u  g     4096 Mar  3 10:11 folder with  two blanks\r\n"
            "lrwxrwxrwx   1 u  g       11 Mar  3 10:11 link -> target\r\n"
            "\r\n"
            "12-03-96  06:38AM       <DIR>          dos folder\r\n"
            "05-26-95  10:57AM               143712 dos file.txt\r\n"
            "this is not a listing line\r\n"
            "-rw-r--r--   1 u  g        8 Apr  4  2021 no line end";
    // The test server is expected to send this file's content as the folder's listing, line by
    // line.
    ASSERT_TRUE(writeFile(serverPath(".listing"), listing));

    FtpClient ftp;
    logOn(ftp);
    const std::vector<DirEntry> entries = ftp.list();
    // Splitting on '\n' gives 11 pieces, including the last line, which has no end. Each piece
    // keeps its CR until the loop below removes it.
    const QList<QByteArray> lines = listing.split('\n');
    ASSERT_EQ(entries.size(), size_t(lines.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        QByteArray line = lines[int(i)];
        if (line.endsWith('\r'))
            line.chop(1);
        // The raw text of each entry is the line without its line end, even for the blank line and
        // the non-listing lines.
        EXPECT_EQ(entries[i].raw, line);
    }
    struct Expected
    {
        QByteArray name;
        bool folder;
        long long size;
        QByteArray time;
    };
    // Lines that are not entries ("total 3", the blank line, the prose line) give an empty name
    // and size -1. A DOS-style folder also has size -1. The symlink is named without its "->
    // target" part. Runs of blanks in the date collapse: "Jan  1  2020" becomes "Jan  1 2020".
    const Expected expected[] = {
        { "", false, -1, "" },
        { "../x", false, 5, "Jan  1 2020" },
        { "/etc/passwd", false, 6, "Jan  1 12:00" },
        { "bell\x07 and\x01 del\x7f", false, 7, "Feb 29 2020" },
        { "folder with  two blanks", true, 4096, "Mar  3 10:11" },
        { "link", false, 11, "Mar  3 10:11" },
        { "", false, -1, "" },
        { "dos folder", true, -1, "12-03-96 06:38AM" },
        { "dos file.txt", false, 143712, "05-26-95 10:57AM" },
        { "", false, -1, "" },
        { "no line end", false, 8, "Apr  4 2021" },
    };
    ASSERT_EQ(entries.size(), std::size(expected));
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(entries[i].raw.toStdString());
        EXPECT_EQ(entries[i].name, expected[i].name);
        EXPECT_EQ(entries[i].folder, expected[i].folder);
        EXPECT_EQ(entries[i].size, expected[i].size);
        EXPECT_EQ(entries[i].time, expected[i].time);
    }
}

// Lines of a corpus file (CR LF or LF ends), or an empty list when the corpus is absent.
QList<QByteArray> corpusLines(const QString &name)
{
    // corpusPath gives empty when the corpus folder is absent; a missing single file is also
    // treated as absent.
    const QString path = CorvaneTest::corpusPath("ftp-listings/" + name);
    if (path.isEmpty() || !QFileInfo::exists(path))
        return {};
    QList<QByteArray> lines = readFile(path).split('\n');
    // Drops the empty piece that a final line end leaves after the split.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    for (QByteArray &line : lines)
        if (line.endsWith('\r'))
            line.chop(1);
    return lines;
}

FtpListEntry parse(const QByteArray &line)
{
    return parseFtpListLine(line.constData(), size_t(line.size()));
}

TEST(FtpListingParser, UnderstandsEveryLineOfTheCommonFormats)
{
    const char *files[] = { "unix.txt",    "unix-edge.txt", "unix-numeric-date.txt",
                            "windows-dos.txt", "windows-unixstyle.txt", "netware.txt",
                            "os2.txt",     "macos-peter.txt", "mlsd.txt",
                            "os400-unixstyle.txt", "mvs-unix.txt" };
    int seen = 0;
    for (const char *file : files) {
        for (const QByteArray &line : corpusLines(file)) {
            // Blank lines and "total" lines are not entries, so they are skipped before counting.
            if (line.trimmed().isEmpty() || line.startsWith("total"))
                continue;
            ++seen;
            const FtpListEntry entry = parse(line);
            EXPECT_FALSE(entry.name.empty()) << file << ": " << line.toStdString();
            // Every entry except the MLSD ones must carry time text.
            EXPECT_FALSE(entry.timeText.empty() && !QByteArray(file).startsWith("mlsd"))
                    << file << ": " << line.toStdString();
        }
    }
    // Nothing was seen, so the corpus is absent and the test is skipped rather than passed.
    if (seen == 0)
        GTEST_SKIP() << "the listing corpus is not here";

    // Details that matter to callers.
    struct Case
    {
        QByteArray line;
        QByteArray name;
        bool folder;
        long long size;
    };
    // Cases include names with blanks, a group name with a blank, a size above the 32-bit range
    // (5000000000), a device line whose "0, 27" yields size 27, a date written in non-ASCII bytes,
    // a numeric date, and the DOS and fact-list forms.
    const Case cases[] = {
        { "-rw-r--r--   1 ftpuser  ftpusers 12414535 Mar 17 11:07 test 1999 abc.pdf",
          "test 1999 abc.pdf", false, 12414535 },
        { "-rwxr-xr-x   2 user     my group 500        5000000000 Mar  2 15:13 zxbox", "zxbox",
          false, 5000000000LL },
        { "drwx------ 4 maxm Domain Users 512 Oct 2 10:59 .metadata", ".metadata", true, 512 },
        { "crw-r----- 1 root kmem 0, 27 Jan 30 11:42 kmem", "kmem", false, 27 },
        { "-rwxr-xr-x 2 user group 4096 3\xE6\x9C\x88 2\xE6\x97\xA5 15:13 zxbox", "zxbox", false,
          4096 },
        { "lrwxrwxrwx   1 neeme neeme    23 2005-03-02 18:06 macros -> ./../../global/macros/.",
          "macros", false, 23 },
        { "drwxr-xr-x               folder        0 Jan  4 14:51 Alias_to_Steak",
          "Alias_to_Steak", true, 0 },
        { "d [RWCEAFMS] rwinston                          512 Nov 24  2005 Favorites",
          "Favorites", true, 512 },
        { "05-22-97  12:08AM                  5000000000 10 years and under",
          "10 years and under", false, 5000000000LL },
        { "                 0           DIR   08-08-11   01:47  Archive", "Archive", true, -1 },
        { "Type=file;Size=1024;Modify=20090101120000; a file", "a file", false, 1024 },
    };
    for (const Case &c : cases) {
        const FtpListEntry entry = parse(c.line);
        EXPECT_EQ(QByteArray::fromStdString(entry.name), c.name) << c.line.toStdString();
        EXPECT_EQ(entry.folder, c.folder) << c.line.toStdString();
        EXPECT_EQ(entry.size, c.size) << c.line.toStdString();
    }
}

// Chromium's expected results: type, name and (for files) size of each entry, in order.
TEST(FtpListingParser, AgreesWithRecordedResultsOfRealServers)
{
    const char *samples[] = { "ls-1", "ls-2", "ls-10", "ls-14", "ls-32", "windows-2",
                              "netware-1" };
    int compared = 0;
    for (const char *sample : samples) {
        SCOPED_TRACE(sample);
        const QList<QByteArray> lines =
                corpusLines(QString("chromium/dir-listing-%1.txt").arg(sample));
        const QList<QByteArray> expected =
                corpusLines(QString("chromium/dir-listing-%1.expected").arg(sample));
        if (lines.isEmpty() || expected.isEmpty())
            continue;
        std::vector<FtpListEntry> parsed;
        for (const QByteArray &line : lines) {
            FtpListEntry entry = parse(line);
            // Empty names and the "." and ".." entries are dropped, so the parsed entries line up
            // with the expected blocks.
            if (!entry.name.empty() && entry.name != "." && entry.name != "..")
                parsed.push_back(entry);
        }
        std::vector<std::pair<QByteArray, QList<QByteArray>>> blocks;
        // The expected file comes in blocks of 9 lines: type at i, name at i+1 and size at i+2.
        // The bound i + 2 < size guarantees all three exist, so blocks start at 0, 9, 18 and so
        // on. Dot entries are skipped here too, which keeps both lists aligned.
        for (int i = 0; i + 2 < expected.size(); i += 9) {
            if (expected[i + 1] == "." || expected[i + 1] == "..")
                continue;
            blocks.push_back({ expected[i].trimmed(),
                               { expected[i + 1], expected[i + 2].trimmed() } });
        }
        ASSERT_EQ(parsed.size(), blocks.size());
        for (size_t i = 0; i < parsed.size(); ++i) {
            const QByteArray type = blocks[i].first;
            EXPECT_EQ(QByteArray::fromStdString(parsed[i].name), blocks[i].second[0]);
            // An entry is a folder exactly when its recorded type is "d"; sizes are compared only
            // for plain files ("-").
            EXPECT_EQ(parsed[i].folder, type == "d") << parsed[i].name;
            if (type == "-") {
                EXPECT_EQ(parsed[i].size, blocks[i].second[1].toLongLong()) << parsed[i].name;
            }
            ++compared;
        }
    }
    // No sample had both files, so the test is skipped.
    if (compared == 0)
        GTEST_SKIP() << "the listing corpus is not here";
}

// Nothing a server sends may break the parser: every corpus line, cut and mutated, and
// random bytes. A name found is always a piece of the line.
TEST(FtpListingParser, SurvivesAnyInput)
{
    QList<QByteArray> seeds;
    const QString dir = CorvaneTest::corpusPath("ftp-listings");
    // The corpus is optional; the two built-in seeds below are always tested.
    if (!dir.isEmpty()) {
        QDir corpus(dir);
        for (const QString &sub : { QString("."), QString("chromium") })
            for (const QString &name : QDir(corpus.filePath(sub)).entryList(QDir::Files))
                seeds += corpusLines(sub + '/' + name);
    }
    seeds += QByteArray("-rw-r--r-- 1 u g 5 Jan  1 2020 x");
    seeds += QByteArray("05-26-95  10:57AM   143712 x");

    // A fixed seed makes every run feed the parser the same inputs.
    QRandomGenerator random(42);
    // Any name found must be a substring of the line; a line without a name must report size -1.
    auto check = [](const QByteArray &line) {
        const FtpListEntry entry = parse(line);
        if (!entry.name.empty())
            EXPECT_TRUE(line.contains(QByteArray::fromStdString(entry.name)))
                    << line.toStdString();
        else
            EXPECT_EQ(entry.size, -1);
    };
    for (const QByteArray &seed : seeds) {
        // Every prefix, from the empty line to the whole seed.
        for (int cut = 0; cut <= seed.size(); ++cut)
            check(seed.left(cut));
        for (int round = 0; round < 20; ++round) {
            QByteArray mutated = seed;
            // Up to 3 random byte replacements per round. The emptiness check keeps bounded() from
            // being called with 0.
            for (int k = 0; k < 3 && !mutated.isEmpty(); ++k)
                mutated[int(random.bounded(mutated.size()))] = char(random.bounded(256));
            check(mutated);
        }
    }
    // 5000 random lines of 0 to 119 bytes: even rounds draw from the alphabet of listing-like
    // characters, odd rounds use any byte.
    for (int round = 0; round < 5000; ++round) {
        QByteArray bytes(int(random.bounded(120)), Qt::Uninitialized);
        const char alphabet[] = " \t\r0123456789:-drwx<>DIRJanFebAMPM\xE6\x9C\x88;=";
        for (char &c : bytes)
            c = round % 2 ? char(random.bounded(256))
                          : alphabet[random.bounded(int(sizeof(alphabet) - 1))];
        check(bytes);
    }
    // A null pointer with length 0 must give an empty name.
    EXPECT_TRUE(parseFtpListLine(nullptr, 0).name.empty());
}

} // namespace
