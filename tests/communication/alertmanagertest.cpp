#include "common/testutil.h"
#include "communication/alertmanager.h"
#include "messages/iloginterface.h"

#include <QElapsedTimer>
#include <QMutex>

#include <gtest/gtest.h>

using namespace CVCore;
using namespace CorvaneTest;

namespace {

// A job log that keeps what it is sent; the alert thread writes from its own thread.
class RecordingLog : public ILogInterface
{
public:
    void setProgressValue(unsigned char) override { }
    void setProgressLabel(const QString &) override { }
    void changeJobParameters(const JobRecord &) override { }
    void sendLogMessage(const LogMessage &message, Severity severity, QString *) override
    {
        QMutexLocker locker(&mutex);
        entries.append(qMakePair(message, severity));
    }

    QList<QPair<LogMessage, Severity>> taken()
    {
        QMutexLocker locker(&mutex);
        return entries;
    }

    QMutex mutex; // guards entries
    QList<QPair<LogMessage, Severity>> entries;
};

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

    // The text was taken from the queue: later passes have nothing to say.
    manager->wake();
    QThread::msleep(100);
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
    QThread::msleep(100);
    EXPECT_TRUE(log.taken().isEmpty());
}

TEST_F(AlertManagerTest, StopEndsTheThreadPromptlyDuringItsPause)
{
    AlertManager *manager = AlertManager::instance();
    manager->start(); // pauses ten seconds between passes
    ASSERT_TRUE(waitFor([&] { return manager->isRunning(); }));
    QThread::msleep(50);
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
