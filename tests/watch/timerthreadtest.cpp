/*
 * Tests TimerThread through CountingTimer, which counts onTimer calls and can be held inside one.
 * Together they show repeated calls, a restart after stop, a prompt stop during the first wait,
 * and a stop during onTimer that ends with no further interval. WatchFolderManager is tested
 * through its lookups of the outermost and innermost registered folder for a path, and through
 * replacing an entry for the same path.
 */
#include "watch/timerthread.h"
#include "watch/watchfolder.h"
#include "watch/watchfoldermanager.h"

#include "common/testutil.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

using namespace CVCore;
using namespace CorvaneTest;

namespace {

// `inside` lets a test see that the thread is in onTimer. `holdInside` keeps it there for up to 10
// s.
class CountingTimer : public TimerThread
{
public:
    explicit CountingTimer(int interval) : TimerThread(interval) { }
    // Stopping here ends the thread before the atomics it touches are destroyed, since they go
    // before the base destructor runs.
    ~CountingTimer() override { stop(); }

    std::atomic<int> calls{ 0 };
    std::atomic<bool> inside{ false };
    std::atomic<bool> holdInside{ false };

protected:
    void onTimer() override
    {
        ++calls;
        inside = true;
        waitFor([this] { return !holdInside.load(); }, 10000);
        inside = false;
    }
};

} // namespace

TEST(TimerThreadTest, CallsOnTimerEveryIntervalAfterWaitingFirst)
{
    CountingTimer timer(10);
    timer.start();
    EXPECT_TRUE(waitFor([&] { return timer.calls >= 5; }));
    timer.stop();
    EXPECT_FALSE(timer.isRunning());
    const int calls = timer.calls;
    timer.setInterval(10);
    EXPECT_EQ(timer.getInterval(), 10);
    // Started again after a stop.
    timer.start();
    EXPECT_TRUE(waitFor([&] { return timer.calls >= calls + 3; }));
}

TEST(TimerThreadTest, StopDuringTheFirstWaitNeverCallsOnTimer)
{
    // The first call would come a minute later, so an elapsed time under 5000 ms shows that stop
    // cut the first wait short.
    CountingTimer timer(60000);
    timer.start();
    QElapsedTimer elapsed;
    elapsed.start();
    timer.stop();
    EXPECT_LT(elapsed.elapsed(), 5000);
    EXPECT_EQ(timer.calls, 0);
}

TEST(TimerThreadTest, StopDuringOnTimerEndsWithoutAnotherInterval)
{
    CountingTimer timer(20);
    timer.holdInside = true;
    timer.start();
    ASSERT_TRUE(waitFor([&] { return timer.inside.load(); }));
    // Raising the interval while inside means a further wait after onTimer would hold up stop for
    // a minute, so `ended` would be false after 5 s.
    timer.setInterval(60000);
    std::atomic<bool> stopped{ false };
    // stop runs on its own thread, so the test can release holdInside while stop is pending.
    std::thread stopper([&] {
        timer.stop();
        stopped = true;
    });
    timer.holdInside = false;
    const bool ended = waitFor([&] { return stopped.load(); }, 5000);
    stopper.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(timer.calls, 1);
}

TEST(WatchFolderManagerTest, FindsTheFolderOfAFileAndTheOutermostFolderOfAPath)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString root = dir.path();
    WatchFolder hot(root + "/Hot");
    WatchFolder sub(root + "/Hot/Sub");
    WatchFolder hotter(root + "/Hotter");
    // The manager is shared by every test, so all three folders are unregistered again at the end.
    WatchFolderManager *manager = WatchFolderManager::instance();
    for (WatchFolder *folder : { &hot, &sub, &hotter })
        manager->registerWatchFolder(folder);

    struct Case
    {
        QString path;
        WatchFolder *forPath;
        WatchFolder *forFile;
    };
    // forPath is the outermost folder containing the path. forFile is the innermost folder
    // strictly containing it. For example, .../Hot/Sub/a.pdf gives Hot and Sub, and .../Hot itself
    // gives Hot and null.
    const Case cases[] = {
        { root + "/Hot/Sub/a.pdf", &hot, &sub },
        { root + "/Hot/a.pdf", &hot, &hot },
        { root + "/Hot", &hot, nullptr },
        // Sharing a beginning is not containing.
        { root + "/Hotter/a.pdf", &hotter, &hotter },
        { root + "/Other/Hot/a.pdf", nullptr, nullptr },
        { root + "/Cold/a.pdf", nullptr, nullptr },
        { root + "/hot/a.pdf", nullptr, nullptr }, // case-sensitive
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(qPrintable(c.path));
        EXPECT_EQ(manager->getWatchFolderForPath(c.path), c.forPath);
        EXPECT_EQ(manager->getWatchFolderForFile(c.path), c.forFile);
    }

    // A later watch folder on the same path replaces the entry; the earlier one's
    // unregistering leaves the new entry alone.
    WatchFolder again(root + "/Hot/Sub");
    manager->registerWatchFolder(&again);
    manager->uregisterWatchFolder(&sub);
    EXPECT_EQ(manager->getWatchFolderForFile(root + "/Hot/Sub/a.pdf"), &again);
    for (WatchFolder *folder : { &hot, &again, &hotter })
        manager->uregisterWatchFolder(folder);
    // With every folder unregistered, no lookup finds a folder.
    EXPECT_EQ(manager->getWatchFolderForPath(root + "/Hot/a.pdf"), nullptr);
}
