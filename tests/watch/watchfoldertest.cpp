#include "watch/watchfolder.h"
#include "watch/watchfoldermanager.h"
#include "tickets/filemanager.h"

#include "common/testutil.h"
#include "watch/watchtestutil.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace CVCore;
using namespace CorvaneTest;

namespace {

const int kScanMs = 20;
const int kStableMs = 150;

bool appendTo(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Append) && file.write(data) == data.size();
}

// One watch folder on a fresh temporary folder, scanning every 20 ms with a stability
// period of 150 ms; every scan sends 5 and 6, so tests can count scans.
class WatchFolderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        BasicWatchFolder::setCheckSizeThenMovePeriodForTesting(kStableMs);
        m_folder = std::make_unique<WatchFolder>(m_dir.path());
        m_folder->setRefreshTimeout(kScanMs);
        m_folder->setStartStopNotification(true);
        m_folder->addObserver(m_observer);
    }
    void TearDown() override
    {
        m_folder->stop();
        WatchFolderManager::instance()->uregisterWatchFolder(m_folder.get());
        m_folder.reset();
        BasicWatchFolder::setCheckSizeThenMovePeriod(0);
    }

    QString path(const QString &name) const { return m_dir.filePath(name); }

    // Does `action` and waits until `n` scans have finished after it began. The count
    // is taken first: a scan that the action starts may finish before the wait does.
    bool afterScans(const std::function<void()> &action, int n = 1, int timeoutMs = 5000)
    {
        const int target = m_observer.count(Subject::EventScanFinished) + n;
        action();
        return waitFor([&] { return m_observer.count(Subject::EventScanFinished) >= target; },
                       timeoutMs);
    }
    // Waits until `n` more scans have finished.
    bool waitScans(int n, int timeoutMs = 5000)
    {
        const int target = m_observer.count(Subject::EventScanFinished) + n;
        return waitFor([&] { return m_observer.count(Subject::EventScanFinished) >= target; },
                       timeoutMs);
    }
    // Waits until the stability period has passed and a few scans after it.
    bool waitBeyondStability()
    {
        QElapsedTimer timer;
        timer.start();
        return waitFor([&] { return timer.elapsed() > 2 * kStableMs; }) && waitScans(3);
    }

    QTemporaryDir m_dir;
    RecordingObserver m_observer;
    std::unique_ptr<WatchFolder> m_folder;
};

// A child process that holds `path` open for writing until told to go, written to once.
class Writer
{
public:
    explicit Writer(const QString &path)
    {
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(m_go) != 0)
            return;
        const QByteArray native = QFile::encodeName(path);
        m_pid = ::fork();
        if (m_pid == 0) {
            const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const bool ok = fd >= 0 && ::write(fd, "held open", 9) == 9;
            (void)!::write(ready[1], ok ? "y" : "n", 1);
            char c;
            (void)!::read(m_go[0], &c, 1); // returns when the parent writes or closes
            ::_exit(0);
        }
        ::close(ready[1]);
        char c = 'n';
        m_ok = ::read(ready[0], &c, 1) == 1 && c == 'y';
        ::close(ready[0]);
    }
    ~Writer() { finish(); }
    bool ok() const { return m_pid > 0 && m_ok; }
    void finish()
    {
        if (m_pid <= 0)
            return;
        (void)!::write(m_go[1], "g", 1);
        ::close(m_go[1]);
        ::close(m_go[0]);
        while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) { }
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    int m_go[2] = { -1, -1 };
    bool m_ok = false;
};

} // namespace

TEST_F(WatchFolderTest, FileWrittenSlowlyIsReportedOnceAndOnlyWhenComplete)
{
    const QString file = path("brochure.pdf");
    m_folder->start();
    // Chunks with pauses shorter than the stability period, the file closed in between,
    // so that only the size and time test can hold it back.
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(appendTo(file, QByteArray(4096, char('a' + i))));
        ASSERT_TRUE(waitScans(2));
        ASSERT_EQ(m_observer.count(Subject::EventNewItem), 0) << "reported after chunk " << i;
    }
    ASSERT_TRUE(waitFor([&] { return m_observer.count(Subject::EventNewItem, file) == 1; }));
    ASSERT_TRUE(waitBeyondStability());
    EXPECT_EQ(m_observer.count(Subject::EventNewItem), 1);
    EXPECT_EQ(m_observer.count(Subject::EventItemChanged), 0);
    EXPECT_EQ(m_folder->getNumberOfItems(), 1);
}

TEST_F(WatchFolderTest, FileHeldOpenForWritingIsReportedOnlyAfterTheWriterClosesIt)
{
    const QString file = path("held.pdf");
    Writer writer(file);
    ASSERT_TRUE(writer.ok());
    m_folder->start();
    ASSERT_TRUE(waitBeyondStability());
    ASSERT_TRUE(waitBeyondStability());
    EXPECT_EQ(m_observer.count(Subject::EventNewItem), 0);

    writer.finish();
    EXPECT_TRUE(waitFor([&] { return m_observer.count(Subject::EventNewItem, file) == 1; }));
}

TEST_F(WatchFolderTest, JobFolderIsReportedOnlyWhenItsWholeTreeIsStable)
{
    const QString job = path("job");
    ASSERT_TRUE(QDir().mkpath(job + "/pages/low"));
    m_folder->start();
    // The tree grows deep inside: new files, growing files, new empty folders.
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(appendTo(job + "/pages/low/p.pdf", QByteArray(1000, 'p')));
        if (i % 2 == 0)
            ASSERT_TRUE(writeFile(job + QString("/pages/page%1.pdf").arg(i), "page"));
        else
            ASSERT_TRUE(QDir().mkpath(job + QString("/pages/empty%1").arg(i)));
        ASSERT_TRUE(waitScans(3));
        ASSERT_EQ(m_observer.count(Subject::EventNewItem), 0) << "reported after step " << i;
    }
    // A file still held open deep in the tree keeps the folder back too.
    {
        Writer writer(job + "/pages/low/open.pdf");
        ASSERT_TRUE(writer.ok());
        ASSERT_TRUE(waitBeyondStability());
        ASSERT_EQ(m_observer.count(Subject::EventNewItem), 0);
    }
    ASSERT_TRUE(waitFor([&] { return m_observer.count(Subject::EventNewItem, job) == 1; }));
    ASSERT_TRUE(waitBeyondStability());
    EXPECT_EQ(m_observer.count(Subject::EventNewItem), 1);
}

TEST_F(WatchFolderTest, ChangedAndRemovedItemsGiveEventsFourAndThree)
{
    const QString file = path("a.pdf");
    const QString job = path("job");
    ASSERT_TRUE(writeFile(file, "first"));
    ASSERT_TRUE(QDir().mkpath(job));
    ASSERT_TRUE(writeFile(job + "/1.pdf", "one"));
    m_folder->start();
    ASSERT_TRUE(waitFor([&] { return m_observer.count(Subject::EventNewItem) == 2; }));

    // Overwritten with other content: changed once, when stable again.
    ASSERT_TRUE(writeFile(file, "second version, longer"));
    ASSERT_TRUE(writeFile(job + "/2.pdf", "two"));
    ASSERT_TRUE(waitFor([&] {
        return m_observer.count(Subject::EventItemChanged, file) == 1
                && m_observer.count(Subject::EventItemChanged, job) == 1;
    }));
    ASSERT_TRUE(waitBeyondStability());
    EXPECT_EQ(m_observer.count(Subject::EventItemChanged), 2);
    EXPECT_EQ(m_observer.count(Subject::EventNewItem), 2);

    ASSERT_TRUE(QFile::remove(file));
    ASSERT_TRUE(QDir(job).removeRecursively());
    ASSERT_TRUE(waitFor([&] { return m_observer.count(Subject::EventItemRemoved) == 2; }));
    EXPECT_EQ(m_observer.count(Subject::EventItemRemoved, file), 1);
    EXPECT_EQ(m_observer.count(Subject::EventItemRemoved, job), 1);
    EXPECT_EQ(m_folder->getNumberOfItems(), 0);

    // The order within one scan: new, then removed, then changed.
    const auto events = m_observer.events();
    int lastItemEvent = 0;
    for (const auto &e : events) {
        if (e.first >= 2 && e.first <= 4)
            lastItemEvent = e.first;
    }
    EXPECT_EQ(lastItemEvent, Subject::EventItemRemoved);
}

TEST_F(WatchFolderTest, HiddenItemsOnlyWhenWatchedAndTheHiddenPrefixNever)
{
    struct Case
    {
        const char *name;
        bool reportedPlain;
        bool reportedWatchingHidden;
    };
    const Case cases[] = {
        { "visible.pdf", true, true },
        { ".hidden.pdf", false, true },
        { "._visible.pdf", false, true },
        { ".~#~visible.pdf", false, false },
    };
    for (const Case &c : cases)
        ASSERT_TRUE(writeFile(path(c.name), "content"));
    ASSERT_TRUE(QDir().mkpath(path(".~#~_del_job7")));

    for (bool watchHidden : { false, true }) {
        SCOPED_TRACE(watchHidden);
        m_folder->stop();
        WatchFolder folder(m_dir.path());
        RecordingObserver observer;
        folder.addObserver(observer);
        folder.setRefreshTimeout(kScanMs);
        folder.setWatchHidden(watchHidden);
        folder.start();
        ASSERT_TRUE(waitFor([&] { return observer.count(Subject::EventNewItem, path(cases[0].name)) == 1; }));
        QElapsedTimer timer;
        timer.start();
        ASSERT_TRUE(waitFor([&] { return timer.elapsed() > 3 * kStableMs; }));
        folder.stop();
        for (const Case &c : cases) {
            const bool expected = watchHidden ? c.reportedWatchingHidden : c.reportedPlain;
            EXPECT_EQ(observer.count(Subject::EventNewItem, path(c.name)), expected ? 1 : 0) << c.name;
        }
        EXPECT_EQ(observer.count(Subject::EventNewItem, path(".~#~_del_job7")), 0);
    }
}

TEST_F(WatchFolderTest, BlockedFileHoldsBackItsEventsUntilUnblocked)
{
    MessageRecorder recorder;
    const QString file = path("output.pdf");
    FileManager *files = FileManager::instance();
    files->block(file);
    ASSERT_TRUE(writeFile(file, "being produced"));
    m_folder->start();
    ASSERT_TRUE(waitFor([&] { return recorder.contains("File is blocked. Suspend its handling"); }));
    ASSERT_TRUE(waitBeyondStability());
    EXPECT_EQ(m_observer.count(Subject::EventNewItem), 0);
    // Changed while blocked: event 4 never replaces the held-back event 2.
    ASSERT_TRUE(writeFile(file, "being produced, more"));
    ASSERT_TRUE(waitFor([&] { return recorder.find("File is blocked. Suspend its handling").size() >= 2; }));
    EXPECT_EQ(recorder.find("Blocked file already has an event").size(), 0);

    files->unblock(file);
    EXPECT_EQ(m_observer.count(Subject::EventNewItem, file), 1);
    EXPECT_EQ(m_observer.count(Subject::EventItemChanged), 0);
    EXPECT_TRUE(recorder.contains("File is unblocked. File event is resend again"));

    // Misuse is reported and harmless.
    files->unblock(file);
    EXPECT_EQ(recorder.find("Trying to unblock non-blocked file").size(), 1);
    files->block(file);
    files->block(file);
    EXPECT_EQ(recorder.find("File is already blocked").size(), 1);
    files->unblock(file);
}

TEST_F(WatchFolderTest, UnblockWithoutHeldEventForcesTheFileThroughItsWatchFolder)
{
    m_folder->setRefreshTimeout(60000);
    WatchFolderManager::instance()->registerWatchFolder(m_folder.get());
    ASSERT_TRUE(afterScans([&] { m_folder->start(); }));
    const QString file = path("fresh.pdf");
    FileManager::instance()->block(file);
    ASSERT_TRUE(writeFile(file, "made by a configurator"));
    FileManager::instance()->unblock(file);
    // At once, without waiting for a scan or the stability period.
    EXPECT_EQ(m_observer.count(Subject::EventNewItem, file), 1);
}

TEST_F(WatchFolderTest, KnownFilesAreNotReportedAndForcedFilesAreReportedAtOnce)
{
    m_folder->setRefreshTimeout(60000);
    ASSERT_TRUE(afterScans([&] { m_folder->start(); }));

    const QString known = path("moved-in.pdf");
    ASSERT_TRUE(writeFile(known, "moved in by the system"));
    EXPECT_TRUE(m_folder->setKnownFile(known));
    EXPECT_FALSE(m_folder->setKnownFile(known));
    EXPECT_FALSE(m_folder->setKnownFile(path("missing.pdf")));
    EXPECT_FALSE(m_folder->setKnownFile(path(".~#~half.pdf")));

    const QString forced = path("forced.pdf");
    ASSERT_TRUE(writeFile(forced, "forced"));
    m_folder->forceUpdateForFile(forced);
    EXPECT_EQ(m_observer.count(Subject::EventNewItem, forced), 1);

    m_folder->setRefreshTimeout(kScanMs);
    m_folder->forceUpdate();
    ASSERT_TRUE(waitBeyondStability());
    EXPECT_EQ(m_observer.count(Subject::EventNewItem, known), 0);
    EXPECT_EQ(m_observer.count(Subject::EventNewItem, forced), 1);

    // Dropped without event 3, but only once it is really gone.
    EXPECT_FALSE(m_folder->fileWasRemoved(known, true));
    ASSERT_TRUE(QFile::remove(known));
    EXPECT_TRUE(m_folder->fileWasRemoved(known, true));
    ASSERT_TRUE(waitScans(3));
    EXPECT_EQ(m_observer.count(Subject::EventItemRemoved), 0);
}

TEST_F(WatchFolderTest, ForceUpdateScansAtOnce)
{
    m_folder->setRefreshTimeout(60000);
    BasicWatchFolder::setCheckSizeThenMovePeriodForTesting(0);
    ASSERT_TRUE(afterScans([&] { m_folder->start(); }));
    const QString file = path("now.pdf");
    ASSERT_TRUE(writeFile(file, "now"));
    // Two scans are needed to report: both forced.
    ASSERT_TRUE(afterScans([&] { m_folder->forceUpdate(); }, 1, 3000));
    ASSERT_TRUE(afterScans([&] { m_folder->forceUpdate(); }, 1, 3000));
    EXPECT_EQ(m_observer.count(Subject::EventNewItem, file), 1);
}

TEST_F(WatchFolderTest, StartStopNotificationAndStopEvents)
{
    // Never started: no event.
    m_folder->stop();
    EXPECT_TRUE(m_observer.events().isEmpty());

    m_folder->start();
    ASSERT_TRUE(waitScans(3)); // 5 and 6 even though nothing changed
    m_folder->stop();
    const auto events = m_observer.events();
    ASSERT_FALSE(events.isEmpty());
    EXPECT_EQ(events.last().first, Subject::EventStopped);
    EXPECT_EQ(m_observer.count(Subject::EventScanStarted), m_observer.count(Subject::EventScanFinished));

    // Started again: the snapshot stays, nothing is reported twice.
    ASSERT_TRUE(writeFile(path("a.pdf"), "a"));
    m_folder->start();
    ASSERT_TRUE(waitFor([&] { return m_observer.count(Subject::EventNewItem) == 1; }));
    m_folder->stop();
    m_folder->start();
    ASSERT_TRUE(waitBeyondStability());
    EXPECT_EQ(m_observer.count(Subject::EventNewItem), 1);
}

namespace {

// Holds the watch thread inside its check until released.
class StallingObserver : public Observer
{
public:
    void update(Subject *, int event, void *) override
    {
        if (event != Subject::EventScanStarted || stalled.exchange(true))
            return;
        waitFor([this] { return released.load(); }, 10000);
    }
    std::atomic<bool> stalled{ false };
    std::atomic<bool> released{ false };
};

} // namespace

TEST_F(WatchFolderTest, StopDuringACheckEndsTheThreadWithoutAnotherWait)
{
    StallingObserver staller;
    m_folder->addObserver(staller);
    m_folder->setRefreshTimeout(60000);
    m_folder->start();
    ASSERT_TRUE(waitFor([&] { return staller.stalled.load(); }));

    std::atomic<bool> stopped{ false };
    std::thread stopper([&] {
        m_folder->stop();
        stopped = true;
    });
    ASSERT_TRUE(waitFor([&] { return m_folder->isStopRequested(); }));
    QElapsedTimer timer;
    timer.start();
    staller.released = true;
    const bool ended = waitFor([&] { return stopped.load(); }, 5000);
    stopper.join();
    EXPECT_TRUE(ended);
    EXPECT_LT(timer.elapsed(), 5000);
    EXPECT_EQ(m_observer.count(Subject::EventStopped), 1);
}

TEST_F(WatchFolderTest, AnEmptyFileWaitsWhileTheTreeKeepsGrowing)
{
    const QString empty = path("empty.txt");
    const QString growing = path("growing.pdf");
    ASSERT_TRUE(writeFile(empty, QByteArray()));
    m_folder->start();
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(appendTo(growing, QByteArray(2048, 'g')));
        ASSERT_TRUE(waitScans(3));
        ASSERT_EQ(m_observer.count(Subject::EventNewItem, empty), 0) << "step " << i;
    }
    EXPECT_TRUE(waitFor([&] { return m_observer.count(Subject::EventNewItem, empty) == 1; }));
}

TEST_F(WatchFolderTest, LinksAreNeitherReportedNorFollowed)
{
    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());
    ASSERT_TRUE(writeFile(outside.filePath("secret.pdf"), "outside"));
    ASSERT_TRUE(QFile::link(outside.filePath("secret.pdf"), path("link.pdf")));
    ASSERT_TRUE(QDir().mkpath(path("job")));
    ASSERT_TRUE(writeFile(path("job/in.pdf"), "in"));
    ASSERT_TRUE(QFile::link(outside.path(), path("job/outside")));
    ASSERT_TRUE(QFile::link(path("job"), path("job/loop")));
    // A writer on the file outside must not hold the job back: the link is not followed.
    Writer writer(outside.filePath("secret.pdf"));
    ASSERT_TRUE(writer.ok());
    m_folder->start();
    ASSERT_TRUE(waitFor([&] { return m_observer.count(Subject::EventNewItem, path("job")) == 1; }));
    ASSERT_TRUE(waitBeyondStability());
    EXPECT_EQ(m_observer.count(Subject::EventNewItem), 1);
    EXPECT_EQ(m_folder->getNumberOfItems(), 1);
}

TEST_F(WatchFolderTest, SnapshotFollowsEntriesThatComeGoAndAreDroppedBetweenScans)
{
    // Scans called directly, without the thread: each one is a step of the listing order
    // the snapshot predicts from, so gaps, renames and drops land between known scans.
    BasicWatchFolder::setCheckSizeThenMovePeriodForTesting(0);
    const int count = 300;
    for (int i = 0; i < count; ++i)
        ASSERT_TRUE(writeFile(path(QString("job%1.pdf").arg(i, 3, 10, QChar('0'))), "x"));
    for (int i = 0; i < 3; ++i)
        m_folder->checkFolder();
    ASSERT_EQ(m_observer.count(Subject::EventNewItem), count);
    m_observer.clear();

    int removed = 0;
    int renamed = 0;
    for (int i = 0; i < count; ++i) {
        const QString name = path(QString("job%1.pdf").arg(i, 3, 10, QChar('0')));
        if (i % 7 == 0) {
            ASSERT_TRUE(QFile::remove(name));
            ++removed;
        } else if (i % 11 == 0) {
            ASSERT_TRUE(QFile::rename(name, name + ".renamed.pdf"));
            ++renamed;
        }
    }
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(writeFile(path(QString("late%1.pdf").arg(i)), "late"));
    // Dropped without event 3 between scans, as a file operation of the system does.
    EXPECT_TRUE(m_folder->fileWasRemoved(path("job000.pdf"), true));
    for (int i = 0; i < 3; ++i)
        m_folder->checkFolder();

    EXPECT_EQ(m_observer.count(Subject::EventItemRemoved), removed + renamed - 1);
    EXPECT_EQ(m_observer.count(Subject::EventItemRemoved, path("job000.pdf")), 0);
    EXPECT_EQ(m_observer.count(Subject::EventNewItem), renamed + 5);
    EXPECT_EQ(m_observer.count(Subject::EventItemChanged), 0);
    const int onDisk = int(QDir(m_dir.path()).entryList(QDir::Files).size());
    EXPECT_EQ(m_folder->getNumberOfItems(), onDisk);
    EXPECT_EQ(onDisk, count - removed + 5);

    // Steady again: nothing more to report.
    m_observer.clear();
    for (int i = 0; i < 2; ++i)
        m_folder->checkFolder();
    EXPECT_EQ(m_observer.count(Subject::EventNewItem), 0);
    EXPECT_EQ(m_observer.count(Subject::EventItemRemoved), 0);
}
