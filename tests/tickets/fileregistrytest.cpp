/*
 * Tests FileManager's registry side: new prefixed file names drawn from a CountManager, tickets
 * (IJT) found from a file's path or its prefix, whether a job can move on through a Flow, and
 * checkpoint holds on jobs. Each test gets a temporary folder whose "tickets" subfolder is IJT's
 * directory, plus a CountManager bound to Counters.xml there and installed into the shared
 * FileManager. TearDown removes the count manager, the job database manager and the ticket
 * directory from it again, because the fixture's CountManager is destroyed with the fixture while
 * the FileManager instance stays.
 */
#include "tickets/filemanager.h"

#include "common/testutil.h"
#include "databases/jobdbmanager.h"
#include "flow/flow.h"
#include "tickets/countmanager.h"
#include "tickets/ijt.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

using namespace CVCore;
using namespace CorvaneTest;

namespace {

// Builds a counters file whose last used prefix is the given number, so a CountManager bound to it
// hands out prefix + 1 next; flow id 0, no assemblers.
QByteArray countersWithPrefix(quint64 prefix)
{
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Counters>"
                          "<LastFilePrefix>%1</LastFilePrefix><LastFlowId>0</LastFlowId>"
                          "<JobAssemblers/></Counters>\n")
            .arg(prefix)
            .toUtf8();
}

class FileRegistryTest : public ::testing::Test
{
protected:
    // The tickets folder must exist before IJT is pointed at it, and the counters must be bound to
    // their file before FileManager starts drawing names from them.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(QDir(m_dir.path()).mkpath("tickets"));
        IJT::setDir(m_dir.filePath("tickets"));
        m_counters = std::make_unique<CountManager>();
        ASSERT_TRUE(m_counters->setFileName(m_dir.filePath("Counters.xml")));
        manager().setCountManager(m_counters.get());
    }
    void TearDown() override
    {
        manager().setCountManager(nullptr);
        manager().setJobDBManager(nullptr);
        IJT::setDir(QString());
    }
    static FileManager &manager() { return *FileManager::instance(); }
    // Creates the parent folders and writes a few bytes, so the returned path names a real file.
    // It uses EXPECT rather than ASSERT because a helper that returns a value cannot use ASSERT.
    QString file(const QString &name)
    {
        const QString path = m_dir.filePath(name);
        EXPECT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        EXPECT_TRUE(writeFile(path, "job"));
        return path;
    }

    QTemporaryDir m_dir;
    std::unique_ptr<CountManager> m_counters;
};

} // namespace

TEST_F(FileRegistryTest, NewNamesCountOnInBase36)
{
    struct Case
    {
        quint64 last;
        QStringList names; // successive names for "a.pdf"
    };
    // 46655 is 36^3 - 1, so the next prefix is 36^3, written "01000". 60466174 is one below the
    // largest prefix 36^5 - 1 = 60466175 ("ZZZZZ"), after which the sequence wraps to "00001".
    const Case cases[] = {
        { 0, { "_00001_a.pdf", "_00002_a.pdf" } },
        { 46655, { "_01000_a.pdf" } },
        { 60466174, { "_ZZZZZ_a.pdf", "_00001_a.pdf" } },
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(writeFile(m_dir.filePath("Counters.xml"), countersWithPrefix(c.last)));
        CountManager counters;
        ASSERT_TRUE(counters.setFileName(m_dir.filePath("Counters.xml")));
        manager().setCountManager(&counters);
        for (const QString &expected : c.names)
            EXPECT_EQ(manager().generateFileName("a.pdf", false), expected) << c.last;
        // The fixture's manager is put back before the local one goes out of scope, so FileManager
        // never holds a destroyed one.
        manager().setCountManager(m_counters.get());
    }

    MessageRecorder recorder;
    // With true an existing prefix is replaced by a new one rather than stacked, so the length
    // matches a single-prefix name.
    const QString stripped = manager().generateFileName("_00001_a.pdf", true);
    EXPECT_TRUE(stripped.endsWith("_a.pdf"));
    EXPECT_EQ(stripped.size(), QStringLiteral("_00001_a.pdf").size());
    EXPECT_FALSE(recorder.contains("Can't strip prefix"));
    // With the third argument true, a name that had no prefix to strip passes without a report;
    // without it (next call) the missing prefix is reported from generateFileName.
    EXPECT_TRUE(manager().generateFileName("a.pdf", true, true).endsWith("_a.pdf"));
    EXPECT_FALSE(recorder.contains("Can't strip prefix"));
    EXPECT_TRUE(manager().generateFileName("a.pdf", true).endsWith("_a.pdf"));
    ASSERT_TRUE(recorder.contains("Can't strip prefix"));
    EXPECT_EQ(recorder.find("Can't strip prefix").first().origin, "FileManager::generateFileName");

    // Without counters there is no name to give rather than a name given twice.
    manager().setCountManager(nullptr);
    EXPECT_TRUE(manager().generateFileName("a.pdf", false).isEmpty());
    EXPECT_TRUE(recorder.contains("No counter manager for new file names"));
}

// Several threads ask for names at once, and the server restarts in between: no
// prefix is handed out twice.
TEST_F(FileRegistryTest, NamesNeverRepeatAcrossThreadsAndRestarts)
{
    QMutex mutex; // guards names
    QSet<QString> names;
    int duplicates = 0;
    // Two starts × 4 threads × 50 names should give 400 distinct prefixes; an empty prefix is
    // counted as a duplicate too, since it would mean a name was not given.
    for (int start = 0; start < 2; ++start) {
        // A restart: a new counter manager reads what the previous one left.
        auto counters = std::make_unique<CountManager>();
        ASSERT_TRUE(counters->setFileName(m_dir.filePath("Counters.xml")));
        manager().setCountManager(counters.get());
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 50; ++i) {
                    const QString prefix = FileManager::getPrefix(manager().generateFileName("x", false));
                    QMutexLocker locker(&mutex);
                    if (prefix.isEmpty() || names.contains(prefix))
                        ++duplicates;
                    names.insert(prefix);
                }
            });
        }
        for (std::thread &thread : threads)
            thread.join();
        // Reinstalled before this start's CountManager is destroyed at the end of the iteration.
        manager().setCountManager(m_counters.get());
    }
    EXPECT_EQ(duplicates, 0);
    EXPECT_EQ(names.size(), 2 * 4 * 50);
}

TEST_F(FileRegistryTest, TicketsAreFoundFromTheNameAlone)
{
    ASSERT_TRUE(QDir(m_dir.path()).mkpath("db"));
    // With the job database registered, setFileIJT also records the job, which the getJobs check
    // below relies on.
    ASSERT_EQ(JobDBManager::instance()->setDatabaseFiles(m_dir.filePath("db")), JobDBOpened);
    manager().setJobDBManager(JobDBManager::instance());
    const QString name = manager().generateFileName("brochure.pdf", false);
    const QString jobId = FileManager::getPrefix(name);
    const QString path = file("In/" + name);

    std::unique_ptr<IJT> ticket(IJT::createEmptyIJT());
    IJFSubmitInfo info;
    info.userName = "anna";
    ticket->setSubmitInfo(info);
    ticket->setOriginalFileName("brochure.pdf");
    // The path is given with "In/../In/" to show that setFileIJT stores the cleaned absolute path
    // as the active file name.
    manager().setFileIJT(m_dir.filePath("In/../In/" + name), ticket.get());
    EXPECT_EQ(ticket->getActiveFileName(), path);
    EXPECT_EQ(ticket->getHiddenMark(), "No");

    // Both lookups return new tickets that the caller owns and deletes, hence the unique_ptr.
    std::unique_ptr<IJT> byPath(manager().getFileIJT(path));
    ASSERT_TRUE(byPath);
    EXPECT_EQ(byPath->getOriginalFileName(), "brochure.pdf");
    std::unique_ptr<IJT> byId(manager().getFileIJTByPrefix(jobId));
    ASSERT_TRUE(byId);
    EXPECT_EQ(byId->getActiveFileName(), path);
    EXPECT_TRUE(FileManager::fileIsAccessible(byId.get()));

    QList<JobDBInfo> jobs;
    JobDBManager::instance()->getJobs(jobs);
    ASSERT_EQ(jobs.size(), 1);
    EXPECT_EQ(jobs.first().jobId, jobId);
    EXPECT_EQ(jobs.first().userName, "anna");

    MessageRecorder recorder;
    // A name without a prefix gives nullptr with no report.
    EXPECT_EQ(manager().getFileIJT(file("plain.pdf")), nullptr);
    EXPECT_TRUE(recorder.reports().isEmpty()) << "a file without prefix has no ticket to miss";
    // A well-formed prefix with no ticket on disk is reported, naming the ticket file built from
    // the prefix.
    EXPECT_EQ(manager().getFileIJT(m_dir.filePath("_0ZZZZ_gone.pdf")), nullptr);
    ASSERT_TRUE(recorder.contains("IJT could not be opened"));
    EXPECT_EQ(recorder.find("IJT could not be opened").first().value("IJT file name"), "0ZZZZ.ijt");
    EXPECT_EQ(manager().getFileIJTByPrefix("0ZZZZ"), nullptr);
    EXPECT_EQ(recorder.find("IJT could not be opened").last().origin,
              "FileManager::getFileIJTByPrefix");

    // Gone from disk: no longer accessible.
    QFile::remove(path);
    EXPECT_FALSE(FileManager::fileIsAccessible(byId.get()));
    JobDBManager::instance()->closeDatabase();
}

TEST_F(FileRegistryTest, OnlyJobsThatCanMoveOnAreMobile)
{
    const QString folder = m_dir.filePath("Folder");
    const QString bin = m_dir.filePath("Bin");
    const QString passing = m_dir.filePath("Passing");
    auto element = [](const QString &id, const QString &type, const QString &path) {
        return QStringLiteral("<Object Id=\"%1\" Class=\"object\"><Fields><Type>%2</Type>"
                              "<Path>%3</Path></Fields></Object>")
                .arg(id, type, path);
    };
    // Object 1 is a Folder with no connection out, object 2 a RecycleBin, and object 3 a Folder
    // that is the source of a Move connection to object 1.
    std::unique_ptr<Flow> flow(Flow::openFromString(
            "<Data Id=\"1\"><Header><Fields><Name>Mobility</Name></Fields></Header>"
            + element("1", "Folder", folder) + element("2", "RecycleBin", bin)
            + element("3", "Folder", passing)
            + "<Object Id=\"4\" Class=\"connection\"><Fields><Type>Move</Type>"
              "<Sourceobject>3</Sourceobject><Destobject>1</Destobject></Fields></Object>"
            + "</Data>"));
    ASSERT_TRUE(flow);

    auto ticketFor = [&](const QString &path) {
        std::unique_ptr<IJT> ticket(IJT::createEmptyIJT());
        ticket->setActiveFileName(path);
        return ticket;
    };
    struct Case
    {
        QString path;
        bool mobile;
    };
    // The last path is never created, so its job is not accessible and therefore not mobile.
    const Case cases[] = {
        { file("Folder/_00001_a.pdf"), false },  // a folder without a way out
        { file("Bin/_00002_a.pdf"), true },      // the recycle bin takes it
        { file("Passing/_00003_a.pdf"), true },  // a folder with an outgoing connection
        { file("Elsewhere/_00004_a.pdf"), false }, // no element has this folder
        { file("Passing/a.pdf"), false },        // no prefix: not accessible
        { m_dir.filePath("Passing/_00005_gone.pdf"), false },
    };
    for (const Case &c : cases) {
        std::unique_ptr<IJT> ticket = ticketFor(c.path);
        EXPECT_EQ(FileManager::fileIsMobile(ticket.get(), flow.get()), c.mobile) << c.path.toStdString();
    }
    // A missing ticket or a missing flow answers false, not a crash.
    EXPECT_FALSE(FileManager::fileIsMobile(nullptr, flow.get()));
    EXPECT_FALSE(FileManager::fileIsMobile(ticketFor(cases[1].path).get(), nullptr));
}

TEST_F(FileRegistryTest, CheckpointsHoldAndReleaseJobs)
{
    EXPECT_FALSE(manager().jobIsAcquiredByCheckpoint("0A1B3"));
    manager().acquireJobByCheckpoint("0A1B3");
    EXPECT_TRUE(manager().jobIsAcquiredByCheckpoint("0A1B3"));
    // Holds are kept by the exact string, so the lower-case spelling of the same id is not held,
    // even though getPrefix accepts both cases.
    EXPECT_FALSE(manager().jobIsAcquiredByCheckpoint("0a1b3"));
    manager().releaseJobByCheckpoint("0A1B3");
    EXPECT_FALSE(manager().jobIsAcquiredByCheckpoint("0A1B3"));
}
