#include "watch/watchfolder.h"
#include "watch/watchfoldermanager.h"
#include "files/filehandler.h"
#include "tickets/filemanager.h"

#include "common/testutil.h"
#include "watch/watchtestutil.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <iterator>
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
class WatchFolderFixture : public ::testing::Test
{
protected:
    virtual bool useNotifications() const { return true; }

    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        BasicWatchFolder::setCheckSizeThenMovePeriodForTesting(kStableMs);
        m_folder = std::make_unique<WatchFolder>(m_dir.path());
        m_folder->setRefreshTimeout(kScanMs);
        m_folder->setStartStopNotification(true);
        m_folder->setUseNotifications(useNotifications());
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

// The behaviour of a watch folder, polled only and with change notifications: both
// must report the same, notifications only sooner.
class WatchFolderTest : public WatchFolderFixture, public ::testing::WithParamInterface<bool>
{
protected:
    bool useNotifications() const override { return GetParam(); }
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

INSTANTIATE_TEST_SUITE_P(Modes, WatchFolderTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "Notified" : "Polled");
                         });

TEST_P(WatchFolderTest, FileWrittenSlowlyIsReportedOnceAndOnlyWhenComplete)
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

TEST_P(WatchFolderTest, FileHeldOpenForWritingIsReportedOnlyAfterTheWriterClosesIt)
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

TEST_P(WatchFolderTest, JobFolderIsReportedOnlyWhenItsWholeTreeIsStable)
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

TEST_P(WatchFolderTest, ChangedAndRemovedItemsGiveEventsFourAndThree)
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

TEST_P(WatchFolderTest, HiddenItemsOnlyWhenWatchedAndTheHiddenPrefixNever)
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
        folder.setUseNotifications(GetParam());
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

TEST_P(WatchFolderTest, BlockedFileHoldsBackItsEventsUntilUnblocked)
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

TEST_P(WatchFolderTest, UnblockWithoutHeldEventForcesTheFileThroughItsWatchFolder)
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

TEST_P(WatchFolderTest, KnownFilesAreNotReportedAndForcedFilesAreReportedAtOnce)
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

TEST_P(WatchFolderTest, ForceUpdateScansAtOnce)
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

TEST_P(WatchFolderTest, StartStopNotificationAndStopEvents)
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

TEST_P(WatchFolderTest, StopDuringACheckEndsTheThreadWithoutAnotherWait)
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

TEST_P(WatchFolderTest, AnEmptyFileWaitsWhileTheTreeKeepsGrowing)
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

TEST_P(WatchFolderTest, LinksAreNeitherReportedNorFollowed)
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

TEST_F(WatchFolderFixture, SnapshotFollowsEntriesThatComeGoAndAreDroppedBetweenScans)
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

TEST_F(WatchFolderFixture, FilesAScanFoundFirstAreStillTakenInAsKnownOrForced)
{
    // A scan finds both files while they wait for their stability period; then the
    // system vouches for them, as it does for files it moved in itself.
    const QString known = path("known.pdf");
    const QString forced = path("forced.pdf");
    ASSERT_TRUE(writeFile(known, "moved in by the system"));
    ASSERT_TRUE(writeFile(forced, "made by a configurator"));
    m_folder->checkFolder();
    ASSERT_EQ(m_observer.count(Subject::EventNewItem), 0);

    EXPECT_TRUE(m_folder->setKnownFile(known));
    EXPECT_FALSE(m_folder->setKnownFile(known));
    m_folder->forceUpdateForFile(forced);
    EXPECT_EQ(m_observer.count(Subject::EventNewItem, forced), 1);

    QElapsedTimer timer;
    timer.start();
    ASSERT_TRUE(waitFor([&] { return timer.elapsed() > 2 * kStableMs; }));
    m_folder->checkFolder();
    m_folder->checkFolder();
    EXPECT_EQ(m_observer.count(Subject::EventNewItem, known), 0);
    EXPECT_EQ(m_observer.count(Subject::EventNewItem, forced), 1);
    EXPECT_EQ(m_folder->getNumberOfItems(), 2);
}

namespace {

// Far longer than any wait below: what these tests see reported was found because the
// folder told of a change or because a stability period ended, never by the scan period.
const int kLongScanMs = 30000;

class WatchFolderNotifiedTest : public WatchFolderFixture
{
protected:
    void SetUp() override
    {
        WatchFolderFixture::SetUp();
        m_folder->setRefreshTimeout(kLongScanMs);
    }
    // Started, with its first scan done.
    bool startAndScan() { return afterScans([&] { m_folder->start(); }); }
    // The stability period is over for everything written so far, and one more scan
    // (forced: nothing else would come) has judged it.
    bool scanAfterStability()
    {
        QElapsedTimer timer;
        timer.start();
        return waitFor([&] { return timer.elapsed() > 2 * kStableMs; })
                && afterScans([&] { m_folder->forceUpdate(); });
    }
};

int openDescriptors()
{
    const QDir fds(QStringLiteral("/proc/self/fd"));
    return int(fds.entryList(QDir::NoDotAndDotDot | QDir::System).size());
}

} // namespace

TEST_F(WatchFolderNotifiedTest, EveryKindOfArrivalIsReportedLongBeforeTheScanPeriod)
{
    QTemporaryDir outside; // on the same file system: a move in is a rename
    ASSERT_TRUE(outside.isValid());
    ASSERT_TRUE(writeFile(outside.filePath("source.pdf"), "to be copied in"));
    struct Arrival
    {
        const char *name;
        std::function<bool(const QString &)> make;
    };
    const Arrival arrivals[] = {
        { "written.pdf", [](const QString &p) { return writeFile(p, "written in place"); } },
        { "moved-in.pdf",
          [&](const QString &p) {
              return writeFile(outside.filePath("m.pdf"), "moved")
                      && QFile::rename(outside.filePath("m.pdf"), p);
          } },
        // Through a hidden name and a rename, as the system's own copies arrive.
        { "copied.pdf",
          [&](const QString &p) {
              QString out;
              return FileHandler::copyFile(outside.filePath("source.pdf"), p, out);
          } },
        // Made first, filled afterwards, deep inside.
        { "job",
          [](const QString &p) {
              return QDir().mkpath(p + "/pages/low") && writeFile(p + "/pages/low/1.pdf", "one")
                      && writeFile(p + "/2.pdf", "two");
          } },
    };
    ASSERT_TRUE(startAndScan());
    // Without a stability period too: the check after the one that first saw the item
    // reports it.
    for (const int stableMs : { kStableMs, 0 }) {
        BasicWatchFolder::setCheckSizeThenMovePeriodForTesting(unsigned(stableMs));
        for (const Arrival &arrival : arrivals) {
            SCOPED_TRACE(QString("%1 after %2 ms").arg(arrival.name).arg(stableMs).toStdString());
            const QString target = path(QString("%1-%2").arg(stableMs).arg(arrival.name));
            ASSERT_TRUE(arrival.make(target));
            EXPECT_TRUE(waitFor(
                    [&] { return m_observer.count(Subject::EventNewItem, target) == 1; }));
        }
    }
    BasicWatchFolder::setCheckSizeThenMovePeriodForTesting(kStableMs);
    ASSERT_TRUE(scanAfterStability());
    EXPECT_EQ(m_observer.count(Subject::EventNewItem), 2 * int(std::size(arrivals)));
}

TEST_F(WatchFolderNotifiedTest, FilesStillBeingWrittenWaitThoughTheirChangesWakeScans)
{
    const QString growing = path("growing.pdf");
    const QString held = path("held.pdf");
    ASSERT_TRUE(startAndScan());
    Writer writer(held); // open for writing until finish()
    ASSERT_TRUE(writer.ok());
    // Each chunk is closed, so each wakes a scan; the pauses are shorter than the
    // stability period, so no scan may report the file.
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(afterScans([&] { ASSERT_TRUE(appendTo(growing, QByteArray(4096, 'g'))); }));
        ASSERT_EQ(m_observer.count(Subject::EventNewItem, growing), 0) << "after chunk " << i;
    }
    ASSERT_TRUE(waitFor([&] { return m_observer.count(Subject::EventNewItem, growing) == 1; }));
    ASSERT_TRUE(scanAfterStability());
    EXPECT_EQ(m_observer.count(Subject::EventNewItem, held), 0);

    // Its writer's close is a change: reported without waiting for the scan period.
    writer.finish();
    EXPECT_TRUE(waitFor([&] { return m_observer.count(Subject::EventNewItem, held) == 1; }));
    EXPECT_EQ(m_observer.count(Subject::EventNewItem), 2);
}

TEST_F(WatchFolderNotifiedTest, BurstOfFilesIsReportedOnceEachByFewScans)
{
    const int count = 2000;
    ASSERT_TRUE(startAndScan());
    const int scansBefore = m_observer.count(Subject::EventScanFinished);
    for (int i = 0; i < count; ++i)
        ASSERT_TRUE(writeFile(path(QString("burst%1.pdf").arg(i, 4, 10, QChar('0'))), "x"));
    ASSERT_TRUE(waitFor([&] { return m_observer.count(Subject::EventNewItem) >= count; }, 30000));
    const int scans = m_observer.count(Subject::EventScanFinished) - scansBefore;
    ASSERT_TRUE(scanAfterStability());

    QHash<QString, int> reports;
    for (const auto &event : m_observer.events()) {
        if (event.first == Subject::EventNewItem)
            ++reports[event.second];
    }
    EXPECT_EQ(reports.size(), count);
    for (auto it = reports.cbegin(); it != reports.cend(); ++it)
        ASSERT_EQ(it.value(), 1) << qPrintable(it.key());
    // Several events per file (create, close): one scan each would be thousands.
    EXPECT_LT(scans, count / 20);
}

TEST_F(WatchFolderNotifiedTest, TheSystemsHiddenNamesWakeNoScan)
{
    ASSERT_TRUE(startAndScan());
    const int scansBefore = m_observer.count(Subject::EventScanFinished);
    // Copies, renames and deletions under the hidden prefix for a while: nothing the scan
    // would report, so nothing to scan for.
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; timer.elapsed() < 300 || i < 200; ++i) {
        const QString hidden = path(QString(".~#~copy%1.pdf").arg(i % 10));
        ASSERT_TRUE(writeFile(hidden, "in progress"));
        ASSERT_TRUE(QFile::rename(hidden, path(".~#~_del_") + QString::number(i % 10)));
        ASSERT_TRUE(QFile::remove(path(".~#~_del_") + QString::number(i % 10)));
    }
    const QString visible = path("visible.pdf");
    ASSERT_TRUE(writeFile(visible, "done"));
    ASSERT_TRUE(waitFor([&] { return m_observer.count(Subject::EventNewItem, visible) == 1; }));
    // The visible file needs its own few (its creation, its close, its stability period).
    EXPECT_LE(m_observer.count(Subject::EventScanFinished) - scansBefore, 5);
}

TEST_F(WatchFolderNotifiedTest, StopIsPromptAndLeavesNoDescriptorOpen)
{
    const int before = openDescriptors();
    ASSERT_TRUE(startAndScan());
    ASSERT_TRUE(QDir().mkpath(path("job/pages")));
    ASSERT_TRUE(writeFile(path("job/pages/1.pdf"), "waiting")); // a tree watched too
    ASSERT_TRUE(waitFor([&] { return openDescriptors() > before; }));

    std::atomic<bool> stopped{ false };
    std::thread stopper([&] {
        m_folder->stop();
        stopped = true;
    });
    const bool ended = waitFor([&] { return stopped.load(); }, 5000);
    stopper.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(m_observer.count(Subject::EventStopped), 1);
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(WatchFolderNotifiedTest, FolderMissingAtTheStartIsPolledAfterOneWarning)
{
    // Notifications cannot be set up for a folder that is not there (yet): the same path
    // as a refusal for lack of permission or over the system's limits.
    MessageRecorder recorder;
    const QString warning("Changes in the folder cannot be followed for now; it is scanned "
                          "every scan period");
    const QString missing = path("mounted-later");
    WatchFolder folder(missing);
    RecordingObserver observer;
    folder.addObserver(observer);
    folder.setStartStopNotification(true);
    folder.setRefreshTimeout(kScanMs);
    folder.start();
    ASSERT_TRUE(waitFor([&] { return observer.count(Subject::EventScanFinished) >= 5; }));
    EXPECT_EQ(recorder.find(warning).size(), 1) << "tried again at every scan, told once";
    const QList<Report> reports = recorder.find(warning);
    ASSERT_FALSE(reports.isEmpty());
    EXPECT_EQ(reports.first().value("Folder"), missing);
    EXPECT_FALSE(reports.first().value("Reason").isEmpty());

    ASSERT_TRUE(QDir().mkpath(missing));
    const QString file = missing + "/arrived.pdf";
    ASSERT_TRUE(writeFile(file, "found"));
    EXPECT_TRUE(waitFor([&] { return observer.count(Subject::EventNewItem, file) == 1; }));
    // Followed once it is there: with the scan period long, a change is still seen.
    folder.setRefreshTimeout(kLongScanMs);
    const QString later = missing + "/later.pdf";
    ASSERT_TRUE(waitFor([&] { return observer.count(Subject::EventScanFinished) >= 8; }));
    ASSERT_TRUE(writeFile(later, "found through a notification"));
    EXPECT_TRUE(waitFor([&] { return observer.count(Subject::EventNewItem, later) == 1; }));
    folder.stop();
    EXPECT_EQ(recorder.find(warning).size(), 1);
}
