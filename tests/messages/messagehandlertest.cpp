#include "messages/messagehandler.h"
#include "messages/cvmessage.h"
#include "messages/messagelog.h"

#include "common/testutil.h"

#include <QList>
#include <QMutex>
#include <QString>

#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace CVCore;
using CorvaneTest::MessageRecorder;
using CorvaneTest::Report;

namespace
{

using Pairs = QList<QPair<QString, QString>>;

// A link that records what it sees and, when asked, passes the message on through
// the base operation, the way a host's handler does.
class RecordingHandler : public IMessageHandler
{
public:
    explicit RecordingHandler(bool forward = true, QList<QString> *trail = nullptr,
                              QString name = QString())
        : m_forward(forward), m_trail(trail), m_name(std::move(name))
    { }

    void handleMessage(CVMessage &message) override
    {
        seen.append(&message);
        texts.append(message.getMessage());
        if (m_trail)
            m_trail->append(m_name);
        if (m_forward)
            IMessageHandler::handleMessage(message);
    }

    QList<CVMessage *> seen;
    QList<QString> texts;

private:
    bool m_forward;
    QList<QString> *m_trail;
    QString m_name;
};

// Counts its own destruction, to see who deletes which link.
class CountingHandler : public IMessageHandler
{
public:
    explicit CountingHandler(int *destroyed) : m_destroyed(destroyed) { }
    ~CountingHandler() override { ++*m_destroyed; }

private:
    int *m_destroyed;
};

// Makes `head` the manager's head for the scope and puts a plain default head back
// afterwards, so that no later report reaches handlers that live on a test's stack.
class ScopedHead
{
public:
    explicit ScopedHead(IMessageHandler *head)
    {
        MessageHandlerManager::instance().setMessageHandler(head);
    }
    ~ScopedHead()
    {
        MessageHandlerManager::instance().setMessageHandler(new DefaultMessageHandler);
    }
};

const QString kOrigin = QStringLiteral("FileHandler::removeFile");

} // namespace

// ---------------------------------------------------------------------------------------
// The reporting functions

struct PairCase
{
    const char *name;
    QString pairs[8];
    Pairs expected;
};

// Keeps test names readable in ctest's list instead of a byte dump of the case.
void PrintTo(const PairCase &pairCase, std::ostream *os)
{
    *os << pairCase.name;
}

class LogPairsTest : public ::testing::TestWithParam<PairCase>
{
};

TEST_P(LogPairsTest, AttachesOnlyCompletePairsInParameterOrder)
{
    const PairCase &c = GetParam();
    const QString *p = c.pairs;
    MessageRecorder recorder;
    logError(QStringLiteral("e"), kOrigin, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]);
    logWarning(QStringLiteral("w"), kOrigin, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]);
    logInform(QStringLiteral("i"), kOrigin, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]);

    const QList<Report> reports = recorder.reports();
    ASSERT_EQ(reports.size(), 3);
    const MessSeverity levels[] = {MessError, MessWarning, MessInform};
    const char *texts[] = {"e", "w", "i"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(texts[i]);
        EXPECT_EQ(reports[i].message, QLatin1String(texts[i]));
        EXPECT_EQ(reports[i].level, levels[i]);
        EXPECT_EQ(reports[i].origin, kOrigin);
        EXPECT_EQ(reports[i].extra, c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Messages, LogPairsTest,
    ::testing::Values(PairCase {"NoPairs", {}, {}},
                      PairCase {"KeyWithEmptyValue", {"File name", ""}, {}},
                      PairCase {"ValueWithEmptyKey", {"", "/in/a.pdf"}, {}},
                      PairCase {"FirstAndThirdOfFour",
                                {"File name", "/in/a.pdf", "Error string", "", "Dest file name",
                                 "/out/a.pdf", "", "lost"},
                                {{"File name", "/in/a.pdf"}, {"Dest file name", "/out/a.pdf"}}},
                      PairCase {
                          "OnlyTheLast", {"", "", "", "", "", "", "k4", "v4"}, {{"k4", "v4"}}},
                      PairCase {"AllFourWithDuplicates",
                                {"k", "1", "k", "1", "k3", "3", "k4", "4"},
                                {{"k", "1"}, {"k", "1"}, {"k3", "3"}, {"k4", "4"}}}),
    [](const ::testing::TestParamInfo<PairCase> &info) { return info.param.name; });

TEST(MessageLogTest, WithOnlyTheDefaultHeadReportsReturnNormally)
{
    // A fresh default head with no successor: levels 0 to 2 are dropped, even while an
    // exception is being handled (only fatal messages are thrown on there).
    ScopedHead head(new DefaultMessageHandler);
    EXPECT_NO_THROW(logError(QStringLiteral("Failed remove xml file"), kOrigin,
                             QStringLiteral("File name"), QStringLiteral("/a")));
    EXPECT_NO_THROW(logWarning(QStringLiteral("w"), kOrigin));
    EXPECT_NO_THROW(logInform(QStringLiteral("i"), kOrigin));
    try {
        throw std::runtime_error("being handled");
    } catch (const std::runtime_error &) {
        EXPECT_NO_THROW(logError(QStringLiteral("inside catch"), kOrigin));
    }
}

TEST(MessageLogTest, ConcurrentReportsAllArriveCompleteAndOneAtATime)
{
    // Serialisation is checked by the handler itself: two threads inside the chain at
    // once would make `inside` exceed 1.
    class SerialHandler : public IMessageHandler
    {
    public:
        void handleMessage(CVMessage &message) override
        {
            if (inside.fetch_add(1) != 0)
                overlapped = true;
            Report report {
                message.getMessage(), message.getMessageLevel(), message.getMessageOrigin(), {}};
            QString key;
            QString value;
            message.beginExtraInfo();
            while (message.getNextExtraInfo(key, value))
                report.extra.append(qMakePair(key, value));
            std::this_thread::yield();
            reports.append(report); // safe only because the chain is serialised
            inside.fetch_sub(1);
        }

        std::atomic<int> inside {0};
        std::atomic<bool> overlapped {false};
        QList<Report> reports;
    };

    auto *handler = new SerialHandler;
    ScopedHead head(handler);

    constexpr int kThreads = 6;
    constexpr int kPerThread = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kPerThread; ++i) {
                const QString id = QStringLiteral("%1-%2").arg(t).arg(i);
                logWarning(QStringLiteral("report ") + id, QStringLiteral("Thread::run"),
                           QStringLiteral("thread"), QString::number(t), QStringLiteral("index"),
                           QString::number(i), QStringLiteral("id"), id, QStringLiteral("tail"),
                           id + QStringLiteral("!"));
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();

    EXPECT_FALSE(handler->overlapped);
    ASSERT_EQ(handler->reports.size(), kThreads * kPerThread);
    QList<int> nextIndex(kThreads, 0);
    for (const Report &report : handler->reports) {
        ASSERT_EQ(report.extra.size(), 4) << qPrintable(report.message);
        const int t = report.value(QStringLiteral("thread")).toInt();
        const int i = report.value(QStringLiteral("index")).toInt();
        const QString id = QStringLiteral("%1-%2").arg(t).arg(i);
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(report.message, QStringLiteral("report ") + id);
        EXPECT_EQ(report.level, MessWarning);
        EXPECT_EQ(report.origin, QStringLiteral("Thread::run"));
        EXPECT_EQ(report.value(QStringLiteral("id")), id);
        EXPECT_EQ(report.value(QStringLiteral("tail")), id + QStringLiteral("!"));
        // Each thread's reports arrive once each, in the order it made them.
        EXPECT_EQ(i, nextIndex[t]);
        nextIndex[t] = i + 1;
    }
}

// ---------------------------------------------------------------------------------------
// The manager

TEST(MessageHandlerManagerTest, ReplacingTheHeadDeletesTheOldHeadButNotItsSuccessor)
{
    int headsDestroyed = 0;
    int successorsDestroyed = 0;
    {
        CountingHandler successor(&successorsDestroyed);
        auto *first = new CountingHandler(&headsDestroyed);
        first->setNextHandler(&successor);
        ScopedHead head(first);
        EXPECT_EQ(headsDestroyed, 0);

        // Installing twice in a row deletes the first one at once.
        MessageHandlerManager::instance().setMessageHandler(new CountingHandler(&headsDestroyed));
        EXPECT_EQ(headsDestroyed, 1);
        EXPECT_EQ(successorsDestroyed, 0);
    } // ScopedHead puts a default head back: the second head goes, then the successor.
    EXPECT_EQ(headsDestroyed, 2);
    EXPECT_EQ(successorsDestroyed, 1);
}

TEST(MessageHandlerManagerTest, FinalizeDeletesTheHeadAndANewManagerStartsWithADefaultHead)
{
    int destroyed = 0;
    MessageHandlerManager::instance().setMessageHandler(new CountingHandler(&destroyed));
    MessageHandlerManager::finalize();
    EXPECT_EQ(destroyed, 1);

    // The next use builds a new manager whose default head drops errors quietly.
    EXPECT_NO_THROW(logError(QStringLiteral("after finalize"), kOrigin));
    MessageRecorder recorder;
    logError(QStringLiteral("recorded"), kOrigin);
    EXPECT_EQ(recorder.reports().size(), 1);
}

TEST(MessageHandlerManagerTest, MessagesTravelTheChainInOrderAsTheSameObject)
{
    QList<QString> trail;
    RecordingHandler last(false, &trail, QStringLiteral("last"));
    RecordingHandler middle(true, &trail, QStringLiteral("middle"));
    DefaultMessageHandler passOn;
    // A copied handler keeps the successor of its original.
    passOn.setNextHandler(&last);
    DefaultMessageHandler passOnCopy(passOn);
    middle.setNextHandler(&passOnCopy);
    auto *first = new RecordingHandler(true, &trail, QStringLiteral("first"));
    first->setNextHandler(&middle);
    ScopedHead head(first);

    CVMessage message(QStringLiteral("direct"), MessInform, kOrigin);
    MessageHandlerManager::instance().handleMessage(message);
    logError(QStringLiteral("logged"), kOrigin, QStringLiteral("k"), QStringLiteral("v"));

    const QList<QString> expectedTrail = {"first", "middle", "last", "first", "middle", "last"};
    EXPECT_EQ(trail, expectedTrail);
    ASSERT_EQ(last.texts, (QList<QString> {"direct", "logged"}));
    EXPECT_EQ(last.seen.first(), &message);
    EXPECT_EQ(first->seen.at(1), middle.seen.at(1));
    EXPECT_EQ(middle.seen.at(1), last.seen.at(1));

    // A handler that does not call the base operation ends the trip.
    trail.clear();
    RecordingHandler stopper(false, &trail, QStringLiteral("stopper"));
    stopper.setNextHandler(&last);
    middle.setNextHandler(&stopper);
    logInform(QStringLiteral("stopped"), kOrigin);
    EXPECT_EQ(trail, (QList<QString> {"first", "middle", "stopper"}));
}

// ---------------------------------------------------------------------------------------
// The end of the chain

TEST(MessageHandlerChainEndTest, BaseOperationWithoutSuccessorRethrowsTheHandledException)
{
    RecordingHandler alone(true);
    CVMessage message(QStringLiteral("x"), MessError, kOrigin);
    EXPECT_NO_THROW(alone.handleMessage(message)); // nothing being handled: dropped

    bool rethrown = false;
    try {
        try {
            throw std::runtime_error("escaped from a configurator");
        } catch (const std::runtime_error &) {
            alone.handleMessage(message);
        }
    } catch (const std::runtime_error &e) {
        rethrown = std::string(e.what()) == "escaped from a configurator";
    }
    EXPECT_TRUE(rethrown);
    EXPECT_EQ(alone.seen.size(), 2);
}

TEST(MessageHandlerChainEndTest, FatalAtTheEndOfTheDefaultHandlerRethrowsOnlyInsideACatch)
{
    // The way the plug-in frame uses it: a caught CVMessage is handed to the chain.
    DefaultMessageHandler end;
    CVMessage fatal(QStringLiteral("Cannot continue"), MessFatal, QStringLiteral("Job::run"));
    fatal.addExtraInfo(QStringLiteral("Job"), QStringLiteral("42"));

    bool rethrown = false;
    try {
        try {
            fatal.handleMessage(nullptr);
        } catch (CVMessage &caught) {
            end.handleMessage(caught);
        }
    } catch (CVMessage &again) {
        QString key;
        QString value;
        again.beginExtraInfo();
        rethrown = again.getMessage() == QStringLiteral("Cannot continue")
            && again.getNextExtraInfo(key, value) && value == QStringLiteral("42");
    }
    EXPECT_TRUE(rethrown);

    // Lower levels are dropped even inside a catch block.
    for (MessSeverity level : {MessInform, MessWarning, MessError}) {
        CVMessage message(QStringLiteral("dropped"), level, kOrigin);
        try {
            throw std::runtime_error("busy");
        } catch (const std::runtime_error &) {
            EXPECT_NO_THROW(end.handleMessage(message)) << level;
        }
    }

    // Outside a catch block a fatal message must not end the process, nor be silent.
    ::testing::internal::CaptureStderr();
    EXPECT_NO_THROW(end.handleMessage(fatal));
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("Cannot continue"), std::string::npos) << printed;

    // With a successor, the default handler passes even a fatal message on.
    RecordingHandler next(false);
    end.setNextHandler(&next);
    try {
        throw std::runtime_error("busy");
    } catch (const std::runtime_error &) {
        EXPECT_NO_THROW(end.handleMessage(fatal));
    }
    EXPECT_EQ(next.seen.size(), 1);
}
