#include "common/testservers.h"
#include "common/testutil.h"
#include "communication/alertmanager.h"
#include "messages/iloginterface.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QMutex>

#include <gtest/gtest.h>

using namespace CVCore;
using namespace CorvaneTest;

namespace {

// Each test gets a fresh manager and leaves none behind.
class AlertManagerTest : public ::testing::Test
{
protected:
    void TearDown() override { AlertManager::finalize(); }
};

} // namespace

TEST_F(AlertManagerTest, WithoutServerTheAlertsAreDroppedAndTheJobLogSaysWhy)
{
    MessageRecorder recorder;
    RecordingLog log;
    AlertManager *manager = AlertManager::instance();
    AlertSettings settings;
    settings.recipientGroups.append({ { QStringLiteral("admin@example.org") }, QStringLiteral("Hi") });
    settings.acceptMessages = true;
    manager->setAlertSettings(settings);
    manager->setLogInterface(&log);
    manager->setPassPeriodForTesting(20);
    EXPECT_TRUE(manager->acceptMessage());
    EXPECT_FALSE(manager->acceptNotFinalizedMessage());

    manager->addMessage(QStringLiteral("Disk full"));
    manager->start();
    ASSERT_TRUE(waitFor([&] { return !log.taken().isEmpty(); }));
    const auto entries = log.taken();
    EXPECT_EQ(entries.first().first.operation, "AlertConnect");
    EXPECT_EQ(entries.first().first.argument, "Outgoing SMTP server is not specified");
    EXPECT_TRUE(entries.first().first.module.isEmpty());
    EXPECT_EQ(entries.first().second, SevError);
    ASSERT_TRUE(waitFor([&] { return recorder.contains("Failed to connect to host for sending alerts"); }));
    EXPECT_EQ(recorder.find("Failed to connect to host for sending alerts").first().origin,
              "AlertManager::sendMessages");

    // The text was taken from the queue: later passes have nothing to say. Two more
    // passes: the first may have begun before the wake.
    const int passes = manager->passCount();
    manager->wake();
    ASSERT_TRUE(waitFor([&] { return manager->passCount() >= passes + 2; }));
    EXPECT_EQ(log.taken().size(), 1);
}

TEST_F(AlertManagerTest, NothingQueuedOrNobodyToTellSendsNothing)
{
    RecordingLog log;
    AlertManager *manager = AlertManager::instance();
    manager->setLogInterface(&log);
    manager->setPassPeriodForTesting(10);
    manager->addMessage(QStringLiteral("Nobody listens")); // no recipient groups
    manager->start();
    ASSERT_TRUE(waitFor([&] { return manager->passCount() >= 2; }));
    EXPECT_TRUE(log.taken().isEmpty());
}

TEST_F(AlertManagerTest, StopEndsTheThreadPromptlyDuringItsPause)
{
    AlertManager *manager = AlertManager::instance();
    manager->start(); // pauses ten seconds between passes
    // The first pass is over: the thread is in its pause.
    ASSERT_TRUE(waitFor([&] { return manager->passCount() >= 1; }));
    QElapsedTimer timer;
    timer.start();
    manager->stop();
    EXPECT_FALSE(manager->isRunning());
    EXPECT_LT(timer.elapsed(), 1000);
}

TEST_F(AlertManagerTest, FinalizeStopsARunningThread)
{
    AlertManager *manager = AlertManager::instance();
    manager->start();
    ASSERT_TRUE(waitFor([&] { return manager->isRunning(); }));
    QElapsedTimer timer;
    timer.start();
    AlertManager::finalize();
    EXPECT_LT(timer.elapsed(), 1000);
    // A new manager comes up after the old one is gone.
    EXPECT_NE(AlertManager::instance(), nullptr);
}

// Each alert goes to every recipient group in a mail of its own, the group's text in
// front; servers down longer than their limit are told once, with the time they
// went down.
TEST_F(AlertManagerTest, MailsEveryAlertToEachRecipientGroup)
{
    QTemporaryDir dir;
    ServerProcess smtp;
    ASSERT_TRUE(startSmtpServer(smtp, dir.path())) << smtp.error().toStdString();
    AlertManager *manager = AlertManager::instance();
    AlertSettings settings;
    settings.server = QStringLiteral("127.0.0.1:%1").arg(smtp.port());
    settings.senderAddress = QStringLiteral("server@example.org");
    settings.senderName = QString::fromUtf8("Produktionsserver Köln");
    settings.recipientGroups.append(
            { { QStringLiteral("a@example.org"), QStringLiteral("b@example.org") },
              QStringLiteral("Dear operators,") });
    settings.recipientGroups.append({ { QStringLiteral("c@example.org") }, QString::fromUtf8("Привет") });
    settings.ftpHours = 1;
    manager->setAlertSettings(settings);
    QDateTime clock = QDateTime(QDate(2026, 12, 12), QTime(8, 0, 0));
    QMutex clockMutex; // guards clock: the alert thread reads it
    manager->setClockForTesting([&] {
        QMutexLocker locker(&clockMutex);
        return clock;
    });
    manager->setPassPeriodForTesting(20);
    manager->setServerDown(QStringLiteral("ftp.example.org"), DownFtp);
    manager->addMessage(QString::fromUtf8("Der Ordner »Eingang« ist voll"));
    manager->start();

    auto mails = [&] { return QDir(dir.path()).entryList({ "*.eml" }, QDir::Files, QDir::Name); };
    ASSERT_TRUE(waitFor([&] { return mails().size() == 2; })) << mails().size();
    const ReceivedMail first = readReceivedMail(dir.filePath("0001.eml"));
    const ReceivedMail second = readReceivedMail(dir.filePath("0002.eml"));
    EXPECT_EQ(first.envelopeFrom, "server@example.org");
    EXPECT_EQ(first.envelopeTo, (QList<QByteArray>{ "a@example.org", "b@example.org" }));
    EXPECT_EQ(second.envelopeTo, (QList<QByteArray>{ "c@example.org" }));
    EXPECT_EQ(first.subject, "Administrator alert");
    EXPECT_TRUE(first.from.contains(QString::fromUtf8("Produktionsserver Köln")));
    ASSERT_EQ(first.leaves.size(), 1);
    ASSERT_EQ(second.leaves.size(), 1);
    // The group's words, a blank line, the alert.
    EXPECT_EQ(QString::fromUtf8(first.leaves[0].content),
              QString::fromUtf8("Dear operators,\r\n\r\nDer Ordner »Eingang« ist voll\r\n"));
    EXPECT_EQ(second.leaves[0].content.toStdString(),
              std::string("Привет\r\n\r\nDer Ordner »Eingang« ist voll\r\n"));

    // One hour and a bit later the FTP server is still down: one mail per group says so.
    {
        QMutexLocker locker(&clockMutex);
        clock = clock.addSecs(3600 + 60);
    }
    manager->setServerDown(QStringLiteral("ftp.example.org"), DownFtp);
    manager->wake();
    ASSERT_TRUE(waitFor([&] { return mails().size() == 4; })) << mails().size();
    const ReceivedMail down = readReceivedMail(dir.filePath("0003.eml"));
    ASSERT_EQ(down.leaves.size(), 1);
    EXPECT_TRUE(down.leaves[0].content.contains(
            "FTP server ftp.example.org is down for more than 1 hours. "
            "Connect attempts fail beginning from 2026-12-12 08:00:00"))
            << down.leaves[0].content.toStdString();
    // Told once: further passes send nothing new.
    const int passes = manager->passCount();
    manager->wake();
    ASSERT_TRUE(waitFor([&] { return manager->passCount() >= passes + 2; }));
    EXPECT_EQ(mails().size(), 4);
}

// A stop that arrives while an alert waits on a server that never answers ends the
// send at once instead of waiting for the mail time-out.
TEST_F(AlertManagerTest, StopInterruptsASendInProgress)
{
    ServerProcess silent;
    ASSERT_TRUE(startSilentServer(silent)) << silent.error().toStdString();
    MessageRecorder recorder;
    AlertManager *manager = AlertManager::instance();
    AlertSettings settings;
    settings.server = QStringLiteral("127.0.0.1:%1").arg(silent.port());
    settings.senderAddress = QStringLiteral("server@example.org");
    settings.recipientGroups.append({ { QStringLiteral("a@example.org") }, QString() });
    manager->setAlertSettings(settings);
    manager->addMessage(QStringLiteral("Anything"));
    manager->start();
    ASSERT_TRUE(waitFor([&] { return recorder.contains("Started sending alert"); }));
    QThread::msleep(100);
    QElapsedTimer timer;
    timer.start();
    manager->stop();
    EXPECT_FALSE(manager->isRunning());
    EXPECT_LT(timer.elapsed(), 2000);
}
