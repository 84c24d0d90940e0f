/*
 * Tests the mail component and its manager against local test SMTP server processes, reading every
 * received message back from numbered files that the server writes into a temporary inbox. The
 * MailTest fixture creates that inbox, starts a server, waits for a given message to appear and
 * writes input files. CountingMailer drives the component through its property-and-call interface
 * (setText, setNumber, call, getNumber) and records its transfer callbacks. FileMailerManager is
 * driven through connectToHost followed by send. The tests check non-ASCII text and attachments,
 * authentication, dates and line ends, and failures that must end with a reason within a bounded
 * time.
 */
#include "communication/component.h"
#include "communication/filemailermanager.h"
#include "communication/mailcomponent.h"

#include "common/testservers.h"
#include "common/testutil.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace CVCore;
using namespace CorvaneTest;

namespace {

// A client of the component in the form the managers use it, counting transfer events.
class CountingMailer : public MailComponent
{
public:
    // Starts at -1 so a test can tell that no transfer was reported from a zero-byte one; both
    // counters are atomic so the test thread can read them without a data race even if transfers
    // are reported from another thread.
    std::atomic<qint64> lastTransfer{ -1 };
    std::atomic<int> transfers{ 0 };

protected:
    void onTransfer(qint64 bytes) override
    {
        lastTransfer = bytes;
        ++transfers;
    }
};

class MailTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Assertions in SetUp stop the test before any server is started in a missing directory.
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(QDir(m_dir.path()).mkpath("inbox"));
    }
    void startServer(const QString &user = QString(), const QString &password = QString())
    {
        // The server stores each mail it accepts as a file in inbox(); when user and password are
        // given, the test with credentials shows that it refuses mail sent without them.
        ASSERT_TRUE(startSmtpServer(m_server, inbox(), user, password))
                << m_server.error().toStdString();
    }
    // The host:port form that both PropMailServer and connectToHost take.
    QString server() const { return QStringLiteral("127.0.0.1:%1").arg(m_server.port()); }
    QString inbox() const { return m_dir.filePath("inbox"); }
    // The n-th message the server received (1-based), once it is there.
    ReceivedMail received(int n)
    {
        // Names are zero-padded to four digits, so n = 1 gives inbox/0001.eml.
        const QString path = inbox() + QStringLiteral("/%1.eml").arg(n, 4, 10, QLatin1Char('0'));
        // The server writes the file on its own schedule, so this polls until the file appears
        // instead of reading at once.
        EXPECT_TRUE(waitFor([&] { return QFile::exists(path); })) << path.toStdString();
        return readReceivedMail(path);
    }
    int receivedCount() const
    {
        // Counts only the .eml files, which lets a test prove that refused sends left nothing
        // behind.
        return QDir(inbox()).entryList({ "*.eml" }, QDir::Files).size();
    }
    QString file(const QString &name, const QByteArray &bytes)
    {
        const QString path = m_dir.filePath(name);
        EXPECT_TRUE(writeFile(path, bytes));
        return path;
    }

    QTemporaryDir m_dir;
    ServerProcess m_server;
};

// Mixed scripts, symbols and a dash test that subjects and bodies survive encoding in both
// directions.
const QString kGreek = QString::fromUtf8("Καλημέρα κόσμε");
const QString kMixed = QString::fromUtf8("Prüfdruck – 東京 Ø №5");

} // namespace

// Everything a job mail carries arrives at a real server, and non-ASCII text decodes
// back to the characters that were sent.
TEST_F(MailTest, SendsEveryFieldAndAttachmentsIntact)
{
    startServer();
    QByteArray binary;
    // 300000 bytes of a mixing pattern that produces CR, LF and NUL bytes, so the attachment must
    // arrive byte for byte to pass the check further down.
    for (int i = 0; i < 300000; ++i)
        binary.append(char((i * 131) ^ (i >> 7)));
    const QString pdf = file(QString::fromUtf8("Übersicht 東京.pdf"), binary);
    const QString notes = file("notes.txt", "plain\r\nlines\r\n");

    CountingMailer mailer;
    // Each setText and call returns 0 on success; a non-zero result leaves its reason in
    // lastError().
    ASSERT_EQ(mailer.setText(FileMailer::PropMailServer, server()), 0);
    ASSERT_EQ(mailer.setText(FileMailer::PropFrom,
                             QString::fromUtf8("\"Jörg Müller\" <joerg@example.org>")), 0);
    ASSERT_EQ(mailer.setText(FileMailer::PropSendTo, "a@example.org, b@example.org"), 0);
    ASSERT_EQ(mailer.setText(FileMailer::PropCc, "c@example.org"), 0);
    ASSERT_EQ(mailer.setText(FileMailer::PropSubject, kMixed + " " + kGreek), 0);
    ASSERT_EQ(mailer.setText(FileMailer::PropDate, "Fri, 11 Dec 2026 10:20:30 +0100"), 0);
    ASSERT_EQ(mailer.setText(FileMailer::PropOtherHeaders, "X-Job: 42\r\nX-Flow: Proof\r\n"), 0);
    // A line holding only "." would end the SMTP data early unless it is escaped on the wire; the
    // body must still come back exactly as sent.
    ASSERT_EQ(mailer.setText(FileMailer::PropMessageText,
                             kGreek + "\r\n" + kMixed + "\r\n.\r\n.leading dot\r\n"), 0);
    ASSERT_EQ(mailer.call(FileMailer::MethAddAttachment, pdf), 0) << mailer.lastError().toStdString();
    ASSERT_EQ(mailer.call(FileMailer::MethAddAttachment, notes), 0);
    EXPECT_EQ(mailer.getNumber(FileMailer::PropAttachments), 2);
    ASSERT_EQ(mailer.call(FileMailer::MethSend), 0) << mailer.lastError().toStdString();
    EXPECT_TRUE(mailer.lastError().isEmpty());

    const ReceivedMail mail = received(1);
    EXPECT_EQ(mail.envelopeFrom, "joerg@example.org");
    // Envelope recipients are the To addresses followed by the Cc address, in that order.
    EXPECT_EQ(mail.envelopeTo,
              (QList<QByteArray>{ "a@example.org", "b@example.org", "c@example.org" }));
    EXPECT_EQ(mail.subject, kMixed + " " + kGreek);
    EXPECT_TRUE(mail.from.contains(QString::fromUtf8("Jörg Müller"))) << mail.from.toStdString();
    EXPECT_EQ(mail.date, "Fri, 11 Dec 2026 10:20:30 +0100");
    EXPECT_EQ(mail.header("X-Job"), "42");
    EXPECT_EQ(mail.header("X-Flow"), "Proof");
    EXPECT_TRUE(mail.header("Cc").contains("c@example.org"));
    // Headers travel as 7-bit text (encoded words), lines within the limits of SMTP.
    const QByteArray head = mail.raw.left(mail.raw.indexOf("\r\n\r\n"));
    for (char c : head)
        ASSERT_LT(static_cast<unsigned char>(c), 0x80) << "raw 8-bit byte in a header";
    // Splitting on LF leaves each CR in place, so the limit covers a 998-character line plus CR
    // LF; even the large attachment must be wrapped into short lines.
    for (const QByteArray &line : mail.raw.split('\n'))
        EXPECT_LE(line.size(), 1000);

    // The body comes first, then the attachments in the order they were added.
    ASSERT_EQ(mail.leaves.size(), 3);
    EXPECT_EQ(mail.leaves[0].type, "text/plain");
    EXPECT_EQ(mail.leaves[0].charset, "utf-8");
    EXPECT_EQ(QString::fromUtf8(mail.leaves[0].content),
              kGreek + "\r\n" + kMixed + "\r\n.\r\n.leading dot\r\n");
    EXPECT_EQ(mail.leaves[1].fileName, QString::fromUtf8("Übersicht 東京.pdf"));
    EXPECT_EQ(mail.leaves[1].content, binary);
    EXPECT_EQ(mail.leaves[2].fileName, "notes.txt");
    EXPECT_EQ(mail.leaves[2].content, "plain\r\nlines\r\n");

    EXPECT_GT(mailer.transfers.load(), 0);
    // The last reported byte count must cover at least the raw attachment, since the whole message
    // includes it.
    EXPECT_GE(mailer.lastTransfer.load(), binary.size());

    // Clearing the attachments sends a plain message next time.
    ASSERT_EQ(mailer.setText(FileMailer::PropAttachments, QString()), 0);
    EXPECT_EQ(mailer.getNumber(FileMailer::PropAttachments), 0);
    ASSERT_EQ(mailer.call(FileMailer::MethSend), 0) << mailer.lastError().toStdString();
    EXPECT_EQ(received(2).leaves.size(), 1);
}

TEST_F(MailTest, AuthenticatesWhenAskedAndTellsARefusal)
{
    startServer("mailer", "s3cret");
    FileMailerManager good;
    // connectToHost succeeds without checking the credentials; a wrong password only surfaces when
    // send runs.
    ASSERT_TRUE(good.connectToHost(server(), "mailer", "s3cret", "robot@example.org", "Robot", true));
    ASSERT_TRUE(good.send("with auth", "admin@example.org", "hello", QString(), QString()))
            << good.getLastError().toStdString();
    EXPECT_EQ(received(1).subject, "with auth");

    FileMailerManager wrong;
    ASSERT_TRUE(wrong.connectToHost(server(), "mailer", "nope", "robot@example.org", "Robot", true));
    EXPECT_FALSE(wrong.send("refused", "admin@example.org", "hello", QString(), QString()));
    // A refusal sets both a non-zero error id and a message.
    EXPECT_NE(wrong.getLastErrorId(), 0);
    EXPECT_FALSE(wrong.getLastError().isEmpty());

    // Without credentials the server, which requires them, refuses the mail.
    FileMailerManager none;
    ASSERT_TRUE(none.connectToHost(server(), QString(), QString(), "robot@example.org", "", false));
    EXPECT_FALSE(none.send("anonymous", "admin@example.org", "hello", QString(), QString()));
    EXPECT_FALSE(none.getLastError().isEmpty());
    // Only the mail with valid credentials reached the inbox.
    EXPECT_EQ(receivedCount(), 1);
}

// The manager's own work: sender line, local date, line ends, one attachment, and
// texts in any language.
TEST_F(MailTest, ManagerSendsJobMailsInAnyLanguage)
{
    startServer();
    const QString attachment = file(QString::fromUtf8("Отчёт.txt"), "report bytes");
    // The job id given here is only stored and read back.
    FileMailerManager mailer("job-7");
    EXPECT_EQ(mailer.getJobId(), "job-7");
    ASSERT_TRUE(mailer.connectToHost(server(), QString(), QString(), "flows@example.org",
                                     QString::fromUtf8("Ofis Sunucusu – Ünye"), false));
    // The body mixes LF and CR LF line ends with none on the last line, the Cc address is also an
    // envelope recipient, and one attachment goes along.
    ASSERT_TRUE(mailer.send(kGreek, "ops@example.org", "line one\nline two\r\nline three",
                            "boss@example.org", attachment))
            << mailer.getLastError().toStdString();
    ASSERT_TRUE(mailer.send(kMixed, "ops@example.org", kMixed + "\n", QString(), QString()))
            << mailer.getLastError().toStdString();

    const ReceivedMail first = received(1);
    EXPECT_EQ(first.subject, kGreek);
    EXPECT_TRUE(first.from.contains(QString::fromUtf8("Ofis Sunucusu – Ünye")))
            << first.from.toStdString();
    EXPECT_EQ(first.envelopeTo, (QList<QByteArray>{ "ops@example.org", "boss@example.org" }));
    // The date is now, in the local zone with its offset.
    const QDateTime date = QDateTime::fromString(QString::fromLatin1(first.date), Qt::RFC2822Date);
    ASSERT_TRUE(date.isValid()) << first.date.toStdString();
    // A two-minute tolerance covers slow runs and the gap between sending and reading.
    EXPECT_LE(qAbs(date.secsTo(QDateTime::currentDateTime())), 120);
    // The date must end in a numeric zone offset such as +0100, not a zone name.
    EXPECT_TRUE(QRegularExpression("[+-]\\d{4}$").match(QString::fromLatin1(first.date)).hasMatch());
    ASSERT_EQ(first.leaves.size(), 2);
    // Every line end is CR LF, the last line's too.
    EXPECT_EQ(first.leaves[0].content, "line one\r\nline two\r\nline three\r\n");
    EXPECT_EQ(first.leaves[1].fileName, QString::fromUtf8("Отчёт.txt"));
    EXPECT_EQ(first.leaves[1].content, "report bytes");

    const ReceivedMail second = received(2);
    EXPECT_EQ(second.subject, kMixed);
    // Each send builds its attachments afresh, so a second send without a file must carry only the
    // text.
    ASSERT_EQ(second.leaves.size(), 1) << "the attachment of the first mail went along again";
    EXPECT_EQ(second.leaves[0].type, "text/plain");
    EXPECT_EQ(QString::fromUtf8(second.leaves[0].content), kMixed + "\r\n");
}

// No server, a refused connection, a server gone silent, an interrupt: each ends with
// a reason, within the time-out, and sends nothing half.
TEST_F(MailTest, FailuresEndPromptlyWithAReason)
{
    // An existing file, used as the attachment of the interrupted send below.
    const QString missing = file("present.txt", "x");
    {
        FileMailerManager mailer;
        // Nothing listens on a free port, so the connection is refused at once; connectToHost
        // still returns true because it does not contact the server.
        ASSERT_TRUE(mailer.connectToHost(QStringLiteral("127.0.0.1:%1").arg(freeLocalPort()),
                                         QString(), QString(), "a@example.org", "", false));
        QElapsedTimer timer;
        timer.start();
        // The send must give up within ten seconds.
        EXPECT_FALSE(mailer.send("s", "b@example.org", "body", QString(), QString()));
        EXPECT_LT(timer.elapsed(), 10000);
        EXPECT_FALSE(mailer.getLastError().isEmpty());
        // After a failed send the manager reports itself as not connected.
        EXPECT_FALSE(mailer.getConnected());
    }
    {
        FileMailerManager mailer;
        ASSERT_TRUE(mailer.connectToHost("127.0.0.1:1", QString(), QString(), "a@example.org", "",
                                         false));
        // Port 1 and a missing attachment file both prevent sending; the test only requires that
        // some reason is reported.
        EXPECT_FALSE(mailer.send("s", "b@example.org", "body", QString(),
                                 m_dir.filePath("no-such-file.pdf")));
        EXPECT_FALSE(mailer.getLastError().isEmpty());
    }
    {
        // Nobody to send to.
        CountingMailer mailer;
        mailer.setText(FileMailer::PropMailServer, "127.0.0.1:1");
        mailer.setText(FileMailer::PropFrom, "a@example.org");
        // No recipient is set, so the send fails without sending anything.
        EXPECT_NE(mailer.call(FileMailer::MethSend), 0);
        EXPECT_FALSE(mailer.lastError().isEmpty());
    }

    ServerProcess silent;
    // This server accepts connections but never answers, so only the time-out or an abort can end
    // a send.
    ASSERT_TRUE(startSilentServer(silent)) << silent.error().toStdString();
    const QString silentServer = QStringLiteral("127.0.0.1:%1").arg(silent.port());
    {
        CountingMailer mailer;
        mailer.setText(FileMailer::PropMailServer, silentServer);
        mailer.setText(FileMailer::PropFrom, "a@example.org");
        mailer.setText(FileMailer::PropSendTo, "b@example.org");
        // A short time-out keeps the expected failure well inside the five-second bound.
        mailer.setNumber(FileMailer::PropTimeout, 1);
        QElapsedTimer timer;
        timer.start();
        // The result must be the time-out code specifically, not a general error.
        EXPECT_EQ(mailer.call(FileMailer::MethSend), int(Component::ErrTimeout))
                << mailer.lastError().toStdString();
        EXPECT_LT(timer.elapsed(), 5000);
    }
    {
        FileMailerManager mailer;
        ASSERT_TRUE(mailer.connectToHost(silentServer, QString(), QString(), "a@example.org", "",
                                         false));
        std::atomic<bool> done{ false };
        // send blocks on the silent server, so it runs on its own thread while this thread calls
        // abort.
        std::thread sender([&] {
            mailer.send("s", "b@example.org", "body", QString(), missing);
            done = true;
        });
        QElapsedTimer timer;
        timer.start();
        // The wait is expected to expire after 300 ms, which gives the sender time to connect and
        // start waiting for a reply.
        waitFor([&] { return done.load(); }, 300); // let it reach the silent server
        mailer.abort();
        // After abort the blocked send must return within five seconds.
        EXPECT_TRUE(waitFor([&] { return done.load(); }, 5000));
        sender.join();
        EXPECT_LT(timer.elapsed(), 6000);
        EXPECT_TRUE(mailer.isAborted());
        // The error id is the interrupt code, which sets an abort apart from an ordinary time-out.
        EXPECT_EQ(mailer.getLastErrorId(), int(Component::ErrInterrupted))
                << mailer.getLastError().toStdString();
    }
}
