/*
 * Tests the JobDBManager singleton against a database in a temporary folder: opening it with
 * setDatabaseFiles, adding, listing and removing jobs, setting a foreign file aside, and ending
 * the manager with finalize. A job added before a database is opened, or after it is closed,
 * leaves nothing behind. A MessageRecorder confirms that normal use reports nothing.
 */
#include "common/testutil.h"
#include "databases/jobdbmanager.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace CVCore;
using namespace CorvaneTest;

namespace {

class JobDBManagerTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    // Ends the singleton after every test, so no test inherits another test's manager or open
    // database.
    void TearDown() override { JobDBManager::finalize(); }
    // setDatabaseFiles takes the folder, and getDatabaseFile is expected to name this file inside
    // it.
    QString dbPath() const { return m_dir.filePath("JobDatabase.db3"); }

    QTemporaryDir m_dir;
};

} // namespace

TEST_F(JobDBManagerTest, AJobIsStoredOnceWithItsLatestUser)
{
    MessageRecorder recorder;
    JobDBManager *manager = JobDBManager::instance();
    manager->addJob("0A1B3", "anna"); // no database yet: nothing happens
    EXPECT_EQ(manager->setDatabaseFiles(m_dir.path()), JobDBOpened);
    EXPECT_EQ(manager->getDatabaseFile(), dbPath());
    QList<JobDBInfo> jobs;
    manager->getJobs(jobs);
    EXPECT_TRUE(jobs.isEmpty());

    manager->addJob("0A1B3", "anna");
    // A second addJob for the same id replaces its user instead of adding a row. These three calls
    // therefore leave two jobs, and 0A1B3 stays first.
    manager->addJob("0A1B3", "bert");
    manager->addJob("0A1B4", "anna");
    manager->getJobs(jobs);
    ASSERT_EQ(jobs.size(), 2);
    EXPECT_EQ(jobs[0].jobId, "0A1B3");
    EXPECT_EQ(jobs[0].userName, "bert");
    EXPECT_EQ(jobs[1].userName, "anna");

    // The unknown id ZZZZZ is passed over without a report, as the recorder check below confirms.
    manager->removeJobs({ "0A1B3", "ZZZZZ" });
    manager->getJobs(jobs);
    ASSERT_EQ(jobs.size(), 1);
    EXPECT_EQ(jobs[0].jobId, "0A1B4");
    EXPECT_TRUE(recorder.reports().isEmpty());
    manager->closeDatabase();
}

TEST_F(JobDBManagerTest, ForeignFileIsSetAsideAndRecreated)
{
    // Text under the database's name makes setDatabaseFiles return JobDBRecreated. The file is
    // renamed with a .backup suffix, and a working empty database takes its place.
    ASSERT_TRUE(writeFile(dbPath(), "this is not a database, just some text"));
    // The log companions of the file go aside with it.
    ASSERT_TRUE(writeFile(dbPath() + "-wal", "log of the foreign file"));
    ASSERT_TRUE(writeFile(dbPath() + "-shm", "index of the foreign file"));
    EXPECT_EQ(JobDBManager::instance()->setDatabaseFiles(m_dir.path()), JobDBRecreated);
    EXPECT_EQ(readFile(dbPath() + ".backup"), "this is not a database, just some text");
    EXPECT_EQ(readFile(dbPath() + ".backup-wal"), "log of the foreign file");
    EXPECT_EQ(readFile(dbPath() + ".backup-shm"), "index of the foreign file");
    JobDBManager::instance()->addJob("00001", "anna");
    QList<JobDBInfo> jobs;
    JobDBManager::instance()->getJobs(jobs);
    EXPECT_EQ(jobs.size(), 1);
}

TEST_F(JobDBManagerTest, DestroyingWithoutOrAfterClosingDoesNotHang)
{
    // The test passes as long as neither finalize call blocks, whether the manager never opened a
    // database or closed it first.
    JobDBManager::instance();
    JobDBManager::finalize();
    JobDBManager *manager = JobDBManager::instance();
    ASSERT_EQ(manager->setDatabaseFiles(m_dir.path()), JobDBOpened);
    manager->closeDatabase();
    manager->addJob("00002", "anna"); // returns at once
    JobDBManager::finalize();
}

// See LogManagerTest.ThreadsRacingForTheFirstInstanceShareOneWorkingManager: the job
// database has its own connection name to lose.
TEST_F(JobDBManagerTest, ThreadsRacingForTheFirstInstanceShareOneWorkingManager)
{
    // finalize at the bottom of each round ends the manager, so every round races for a fresh
    // instance. Each round also opens a new database in its own numbered subfolder.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        MessageRecorder recorder;
        const std::vector<JobDBManager *> seen
            = raceOnThreads([] { return JobDBManager::instance(); });
        JobDBManager *manager = JobDBManager::instance();
        for (JobDBManager *other : seen)
            EXPECT_EQ(other, manager);
        const QString folder = m_dir.filePath(QString::number(round));
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_EQ(manager->setDatabaseFiles(folder), JobDBOpened);
        manager->addJob("0A1B3", "anna");
        QList<JobDBInfo> jobs;
        manager->getJobs(jobs);
        ASSERT_EQ(jobs.size(), 1);
        EXPECT_EQ(jobs[0].userName, "anna");
        EXPECT_TRUE(recorder.reports().isEmpty());
        manager->closeDatabase();
        JobDBManager::finalize();
    }
}
