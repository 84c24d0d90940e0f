#include "common/testutil.h"
#include "tickets/countmanager.h"

#include <QDir>
#include <QDomDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace CVCore;
using namespace CorvaneTest;

namespace {

QString countersText(quint64 prefix, quint64 flowId, const QString &assemblers = QString())
{
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Counters>"
                          "<LastFilePrefix>%1</LastFilePrefix><LastFlowId>%2</LastFlowId>"
                          "<JobAssemblers>%3</JobAssemblers></Counters>\n")
            .arg(prefix)
            .arg(flowId)
            .arg(assemblers);
}

QString fileCounter(const QString &path, const QString &name)
{
    QDomDocument document;
    document.setContent(readFile(path));
    return document.documentElement().firstChildElement(name).text();
}

class CountManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_path = m_dir.filePath("Counters.xml");
    }

    QTemporaryDir m_dir;
    QString m_path;
};

} // namespace

TEST_F(CountManagerTest, FreshInstallationCreatesTheFileAndStartsAtOne)
{
    MessageRecorder recorder;
    CountManager counters;
    ASSERT_TRUE(counters.setFileName(m_path));
    const auto warnings = recorder.find("Failed open file. File will be created anew");
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_EQ(warnings.first().origin, "CountManager::getCounterValue");
    EXPECT_EQ(warnings.first().value("File name"), m_path);
    EXPECT_EQ(fileCounter(m_path, "LastFilePrefix"), "0");
    EXPECT_EQ(fileCounter(m_path, "LastFlowId"), "0");

    // The file holds the end of the reserved block, a valid "last used" number for
    // any reader of the file.
    EXPECT_EQ(counters.getNextFilePrefix(), 1u);
    EXPECT_EQ(fileCounter(m_path, "LastFilePrefix"),
              QString::number(CountManager::PrefixBlockSize));
    EXPECT_FALSE(QFileInfo::exists(m_dir.filePath(".~#~Counters.xml")));
}

// A counters file that cannot be used is replaced by a new one and reported as an error
// that names the file, the damage and the value the job counter was rebuilt to; none of
// them stops the server. Without tickets the counter is rebuilt to what could still be
// read of it.
TEST_F(CountManagerTest, DamagedFilesAreRebuilt)
{
    const struct
    {
        const char *name;
        QByteArray content;
        const char *damage; // the start of the "Damage" value
        quint64 rebuiltTo;
    } cases[] = {
        {"empty", "", "The file is empty", 0},
        {"half written", countersText(5, 6).left(40).toUtf8(), "The file is not well-formed XML",
         0},
        {"garbage", QByteArray("\x00\xff\x13garbage", 10), "The file is not well-formed XML", 0},
        {"flow document", "<Data Id=\"1\"/>", "The root element is \"Data\"", 0},
        {"prefix missing", "<Counters><LastFlowId>3</LastFlowId></Counters>",
         "LastFilePrefix is missing", 0},
        {"prefix not a number",
         countersText(5, 6).replace("<LastFilePrefix>5", "<LastFilePrefix>-5").toUtf8(),
         "LastFilePrefix is not a number", 0},
        {"prefix out of range", countersText(CountManager::MaxFilePrefix + 1, 6).toUtf8(),
         "LastFilePrefix 60466176 is above the largest value", 0},
        {"flow id not a number",
         countersText(5, 6).replace("<LastFlowId>6", "<LastFlowId>six").toUtf8(),
         "LastFlowId is not a number", 5},
        {"nested too deeply",
         "<Counters>" + QByteArray("<a>").repeated(1000) + QByteArray("</a>").repeated(1000)
             + "</Counters>",
         "XML nested too deeply", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeFile(m_path, c.content));
        MessageRecorder recorder;
        CountManager counters;
        ASSERT_TRUE(counters.setFileName(m_path));
        const auto errors = recorder.find("The counters file is damaged: the job counter is "
                                          "rebuilt from the tickets and the job database");
        ASSERT_EQ(errors.size(), 1);
        EXPECT_EQ(errors.first().origin, "CountManager::setFileName");
        EXPECT_EQ(errors.first().value("File name"), m_path);
        EXPECT_TRUE(errors.first().value("Damage").startsWith(QLatin1String(c.damage)))
            << qPrintable(errors.first().value("Damage"));
        EXPECT_EQ(errors.first().value("Rebuilt to"), QString::number(c.rebuiltTo));
        // The damaged bytes are kept beside it for inspection.
        EXPECT_EQ(errors.first().value("Kept as"), m_path + ".damaged");
        EXPECT_EQ(readFile(m_path + ".damaged"), c.content);
        EXPECT_FALSE(recorder.contains("Failed open file. File will be created anew"));
        EXPECT_EQ(fileCounter(m_path, "LastFilePrefix"), QString::number(c.rebuiltTo));
        EXPECT_EQ(counters.getNextFilePrefix(), c.rebuiltTo + 1);
    }
}

// Whatever happened to the counters file, an id whose ticket exists is never handed out
// again: a missing or damaged file is rebuilt from the highest ticket id and the job
// database's highest id, and a readable file older than the tickets skips their ids.
TEST_F(CountManagerTest, TicketsAndJobRecordsKeepIdsUnique)
{
    const QString tickets = m_dir.filePath("Tickets");
    auto addTicket = [&](const QString &id) {
        ASSERT_TRUE(QDir(tickets).mkpath(id.mid(2, 1)));
        ASSERT_TRUE(writeFile(QDir(tickets).filePath(id.mid(2, 1) + "/" + id + ".ijt"), "<IJT/>"));
    };
    addTicket("00005");
    addTicket("0000Z"); // 35
    addTicket("00036"); // 3 * 36 + 6 = 114
    const struct
    {
        const char *name;
        QByteArray content; // null: no file
        quint64 knownInDatabase;
        quint64 first; // the first id handed out
        bool damage;
    } cases[] = {
        {"missing", QByteArray(), 0, 115, true},
        {"empty", "", 0, 115, true},
        {"garbage", "\x13\x37", 0, 115, true},
        {"database ahead of the tickets", "", 200, 201, true},
        {"older than the tickets", countersText(4, 0).toUtf8(), 0, 6, false},
        {"just before a ticket", countersText(34, 0).toUtf8(), 0, 36, false},
        {"at the end of the sequence", countersText(CountManager::MaxFilePrefix, 0).toUtf8(), 0, 1,
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(m_path);
        if (!c.content.isNull()) {
            ASSERT_TRUE(writeFile(m_path, c.content));
        }
        MessageRecorder recorder;
        CountManager counters;
        counters.setTicketsFolder(tickets);
        counters.setHighestKnownFilePrefix([&c] { return c.knownInDatabase; });
        ASSERT_TRUE(counters.setFileName(m_path));
        const auto errors = recorder.find("The counters file is damaged: the job counter is "
                                          "rebuilt from the tickets and the job database");
        ASSERT_EQ(errors.size(), c.damage ? 1 : 0);
        if (c.damage) {
            EXPECT_EQ(errors.first().value("Rebuilt to"), QString::number(c.first - 1));
        }
        EXPECT_FALSE(recorder.contains("Failed open file. File will be created anew"));
        const quint64 first = counters.getNextFilePrefix();
        EXPECT_EQ(first, c.first);
        // The next ones never land on a ticket either.
        for (quint64 next = first, i = 0; i < 40; ++i) {
            next = counters.getNextFilePrefix();
            EXPECT_NE(next, 5u);
            EXPECT_NE(next, 35u);
            EXPECT_NE(next, 114u);
        }
        EXPECT_FALSE(counters.filePrefixWasIssued(first + 1000));
        EXPECT_TRUE(counters.filePrefixWasIssued(first));
    }
}

TEST_F(CountManagerTest, UnwritableFolderFailsTheBinding)
{
    MessageRecorder recorder;
    CountManager counters;
    EXPECT_FALSE(counters.setFileName(m_dir.filePath("missing/Counters.xml")));
    EXPECT_TRUE(recorder.contains("Can't save counters to the file"));
    // Numbers are still handed out, from memory, and the failure to keep them is said.
    EXPECT_EQ(counters.getNextFilePrefix(), 1u);
    EXPECT_EQ(counters.getNextFilePrefix(), 2u);
    EXPECT_TRUE(recorder.contains("Can't write counter to the file"));
}

TEST_F(CountManagerTest, SequencesWrapAroundAndSkipTakenFlowIds)
{
    ASSERT_TRUE(writeFile(m_path, countersText(60466175, 7).toUtf8()));
    CountManager counters;
    ASSERT_TRUE(counters.setFileName(m_path));
    EXPECT_EQ(counters.getNextFilePrefix(), 1u);

    QList<QString> existing{ "8", "9" };
    EXPECT_EQ(counters.getNextFlowId(existing), 10u);
    EXPECT_EQ(fileCounter(m_path, "LastFlowId"), "10");

    ASSERT_TRUE(writeFile(m_path, countersText(1, 100000).toUtf8()));
    CountManager wrapped;
    ASSERT_TRUE(wrapped.setFileName(m_path));
    QList<QString> none;
    EXPECT_EQ(wrapped.getNextFlowId(none), 1u);
}

TEST_F(CountManagerTest, FlowIdSearchEndsWhenEveryIdentifierIsTaken)
{
    CountManager counters;
    ASSERT_TRUE(counters.setFileName(m_path));
    QList<QString> all;
    all.reserve(int(CountManager::MaxFlowId));
    for (quint64 id = 1; id <= CountManager::MaxFlowId; ++id)
        all.append(QString::number(id));
    MessageRecorder recorder;
    all.removeLast(); // one free identifier: found
    EXPECT_EQ(counters.getNextFlowId(all), CountManager::MaxFlowId);
    all.append(QString::number(CountManager::MaxFlowId));
    EXPECT_EQ(counters.getNextFlowId(all), 0u);
    EXPECT_TRUE(recorder.contains("No free flow identifier"));
    EXPECT_EQ(fileCounter(m_path, "LastFlowId"), QString::number(CountManager::MaxFlowId));
}

TEST_F(CountManagerTest, AssemblerJobNumbersAndCurrentJob)
{
    CountManager counters;
    ASSERT_TRUE(counters.setFileName(m_path));
    EXPECT_EQ(counters.getNextJobID("12"), 0u);
    // The first number is written at once; the next one waits for the next write.
    EXPECT_TRUE(readFile(m_path).contains("<assembler12>"));
    EXPECT_EQ(counters.getNextJobID("12"), 1u);
    EXPECT_TRUE(readFile(m_path).contains("<Counter>0</Counter>"));
    counters.setCurrentJobFolder("12", "/hot/Job001");
    EXPECT_TRUE(readFile(m_path).contains("<Counter>1</Counter>"));
    EXPECT_EQ(counters.getCurrentJobFolder("12"), "/hot/Job001");
    EXPECT_TRUE(counters.getCurrentJobFolder("13").isEmpty());

    CountManager reopened;
    ASSERT_TRUE(reopened.setFileName(m_path));
    EXPECT_EQ(reopened.getNextJobID("12"), 2u);
    EXPECT_EQ(reopened.getCurrentJobFolder("12"), "/hot/Job001");
}

TEST_F(CountManagerTest, ThreadsNeverShareANumber)
{
    QList<quint64> numbers[4];
    {
        CountManager counters;
        ASSERT_TRUE(counters.setFileName(m_path));
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&counters, &numbers, t] {
                for (int i = 0; i < 50; ++i) {
                    numbers[t].append(counters.getNextFilePrefix());
                    counters.getNextJobID(QString::number(t));
                }
            });
        }
        for (auto &thread : threads)
            thread.join();
        // While running, the file covers every number handed out and the rest of the
        // block; at a clean stop it holds the last one used.
        EXPECT_EQ(fileCounter(m_path, "LastFilePrefix"),
                  QString::number((200 / CountManager::PrefixBlockSize + 1)
                                  * CountManager::PrefixBlockSize));
    }
    QSet<quint64> all;
    for (const auto &list : numbers) {
        for (quint64 n : list)
            all.insert(n);
    }
    EXPECT_EQ(all.size(), 200);
    EXPECT_EQ(fileCounter(m_path, "LastFilePrefix"), "200");
}

// Blocks stop at the largest prefix, so the sequence wraps to 1 exactly where it did
// when every number was written alone; a clean stop in any block, also right after a
// wrap, leaves the next start nothing to skip.
TEST_F(CountManagerTest, BlocksEndAtTheLargestPrefixAndACleanStopSkipsNothing)
{
    const quint64 max = CountManager::MaxFilePrefix;
    const struct
    {
        quint64 stored;
        int used;
        QList<quint64> expected; // the first and the last number used
        quint64 blockEnd;        // in the file while running
    } cases[] = {
        { 0, 3, { 1, 3 }, CountManager::PrefixBlockSize },
        { 0, 64, { 1, 64 }, 64 },
        { 0, 65, { 1, 65 }, 128 },
        { max - 10, 10, { max - 9, max }, max },
        { max - 10, 12, { max - 9, 2 }, CountManager::PrefixBlockSize },
        { max, 1, { 1, 1 }, CountManager::PrefixBlockSize },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored);
        SCOPED_TRACE(c.used);
        ASSERT_TRUE(writeFile(m_path, countersText(c.stored, 0).toUtf8()));
        quint64 last = 0;
        {
            CountManager counters;
            ASSERT_TRUE(counters.setFileName(m_path));
            const quint64 first = counters.getNextFilePrefix();
            last = first;
            for (int i = 1; i < c.used; ++i)
                last = counters.getNextFilePrefix();
            EXPECT_EQ(first, c.expected.first());
            EXPECT_EQ(last, c.expected.last());
            EXPECT_EQ(fileCounter(m_path, "LastFilePrefix"), QString::number(c.blockEnd));
        }
        EXPECT_EQ(fileCounter(m_path, "LastFilePrefix"), QString::number(last));
        CountManager restarted;
        ASSERT_TRUE(restarted.setFileName(m_path));
        EXPECT_EQ(restarted.getNextFilePrefix(), last == max ? 1u : last + 1);
    }
}

// A number handed out has reached the disk (as part of its block): a process killed at
// any moment after using a number never sees that number again after a restart. A
// running child spends nearly all its time saving the next block, so every other child
// stops after its ids and is killed there, in the middle of a block, whose rest the
// restart skips.
TEST_F(CountManagerTest, KilledProcessNeverGetsANumberTwice)
{
    CountManager initial;
    ASSERT_TRUE(initial.setFileName(m_path));
    quint64 highestUsed = 0;
    int skips = 0;
    for (int round = 0; round < 20; ++round) {
        // Let the child use a varied number of ids before the kill.
        const int wanted = 1 + round * 3;
        const bool pauseMidBlock = round % 2 == 1;
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            CountManager counters;
            counters.setFileName(m_path);
            for (int used = 1;; ++used) {
                const quint64 n = counters.getNextFilePrefix();
                if (::write(fds[1], &n, sizeof n) != sizeof n)
                    ::_exit(1);
                if (pauseMidBlock && used == wanted)
                    ::pause(); // until the kill
            }
        }
        ::close(fds[1]);
        quint64 n = 0;
        int got = 0;
        while (got < wanted && ::read(fds[0], &n, sizeof n) == sizeof n) {
            highestUsed = qMax(highestUsed, n);
            ++got;
        }
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        while (::read(fds[0], &n, sizeof n) == sizeof n)
            highestUsed = qMax(highestUsed, n);
        ::close(fds[0]);

        CountManager restarted;
        ASSERT_TRUE(restarted.setFileName(m_path));
        const quint64 next = restarted.getNextFilePrefix();
        ASSERT_GT(next, highestUsed) << "round " << round;
        if (next > highestUsed + 1)
            ++skips;
        highestUsed = next;
    }
    EXPECT_GE(skips, 10); // at least every paused child
}
