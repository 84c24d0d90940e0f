#ifndef CVCORE_BASICWATCHFOLDER_H
#define CVCORE_BASICWATCHFOLDER_H

#include "corvanecore_global.h"
#include "watch/runnable.h"
#include "watch/subject.h"

#include <QMutex>
#include <QObject>
#include <QString>
#include <QThread>
#include <QVector>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace CVCore {

class BasicFolderMirror;
class BasicWatchFolder;
class Flow;
class FolderItem;

// The thread of one watch folder: one check at once, then one per refresh timeout until
// stopped, and in between one as soon as something asks for it: a forced update at once; a
// change in the folder (see WatchFolder) at once, or, while changes keep coming, one settle
// window after the previous check began; an item that waits for its stability period when
// that period ends. A stop wakes it at any time; a stop that arrives during a check ends
// the thread as soon as the check returns, which the check itself hastens by giving up
// between items.
class CORVANECORE_EXPORT BasicWatchThread : public QThread
{
public:
    explicit BasicWatchThread(BasicWatchFolder *folder);

    void requestStop();
    // A check at once.
    void wake();
    // The folder has changed: a check soon, bursts coalesced. Any thread may call it.
    void notifyChanged();
    bool isStopRequested() const { return !m_bRunning.load(std::memory_order_acquire); }
    // After requestStop(): returns once run() is over.
    void waitFinished();

    // While changes keep coming, checks begin at least this far apart, or four times as
    // far apart as the last check took if that is longer: a burst of a thousand events
    // costs a few checks, and changes never keep a large folder's thread scanning more
    // than a quarter of the time.
    static constexpr int kSettleMs = 25;

protected:
    void run() override;

private:
    BasicWatchFolder *m_pFolder; // owns this thread
    std::atomic<bool> m_bRunning{ true };
    bool m_bWoken = false;    // guarded by m_waitLock
    bool m_bChanged = false;  // guarded by m_waitLock
    bool m_bFinished = false; // guarded by m_waitLock: run() has ended
    std::mutex m_waitLock; // pairs with m_wakeUp; guards the flags and the wait itself
    std::condition_variable m_wakeUp;
};

// A hot folder: lists its folder every refresh timeout (and sooner when a subclass is told
// of changes, or an item's stability period ends), keeps a snapshot and tells its
// observers (on the watch thread) about items that are complete (2), gone (3) or complete
// again after a change (4). The host owns it; it stops and unregisters it before deleting
// it. Setters are meant for the host before start(); lock()/unlock() may be called from
// any thread (file operations hold the lock around renames in the folder).
class CORVANECORE_EXPORT BasicWatchFolder : public QObject, public Subject, public Runnable
{
public:
    explicit BasicWatchFolder(const QString &folder);
    ~BasicWatchFolder() override;

    void start() override;
    // Ends and joins the thread at once (also during a check), then sends event 1.
    void stop() override;
    RunnableType getType() override { return RunnableBasicWatchFolder; }

    void forceUpdate();
    virtual void checkFolder();

    int getNumberOfItems();

    // The folder lock, recursive: held by the scan while it lists and compares, and by
    // file operations around a rename in the folder.
    void lock() { m_folderLock.lock(); }
    void unlock() { m_folderLock.unlock(); }

    QString getFolder() const { return m_sFolder; }
    int getRefreshTimeout() const { return m_nRefreshTimeout.load(); }
    void setRefreshTimeout(int milliseconds) { m_nRefreshTimeout = milliseconds; }
    int getStabilityTimeout() const { return m_nStabilityTimeout.load(); }
    void setStabilityTimeout(int timeout) { m_nStabilityTimeout = timeout; }
    bool getRecursive() const { return m_bRecursive.load(); }
    void setRecursive(bool recursive) { m_bRecursive = recursive; }
    bool getWatchHidden() const { return m_bWatchHidden.load(); }
    void setWatchHidden(bool watchHidden) { m_bWatchHidden = watchHidden; }
    bool getStartStopNotification() const { return m_bStartStopNotification.load(); }
    void setStartStopNotification(bool on) { m_bStartStopNotification = on; }
    void setFlowInfo(Flow *flow, const QString &flowObjectId);
    Flow *getFlow() const { return m_pFlow; }
    QString getFlowObjectId() const { return m_sFlowObjectId; }

    // True while a stop() waits for the thread: long walks give up early.
    bool isStopRequested() const;
    // When (milliseconds since the epoch) an item the latest check left waiting can pass
    // its stability test; 0 when none waits for time alone (a writer holds it, or nothing
    // waits).
    qint64 getNextCheckDue() const { return m_nNextCheckDue.load(); }

    // The stability period and the scan period of new local watch folders, in seconds;
    // process-wide, 0 until the host sets them.
    static void setCheckSizeThenMovePeriod(unsigned seconds);
    static unsigned getCheckSizeThenMovePeriod();
    static void setScanFoldersPeriod(unsigned seconds);
    static unsigned getScanFoldersPeriod();
    // The stability period in milliseconds, for tests that cannot wait seconds.
    static void setCheckSizeThenMovePeriodForTesting(unsigned milliseconds);
    static unsigned getCheckSizeThenMovePeriodMs();

protected:
    friend class BasicWatchThread;
    // Called on the watch thread: before its first check and after each check, so that a
    // subclass can keep change notifications that call thread->notifyChanged(); and
    // once after its last check, to end them. No notifications here: polling only.
    virtual void updateNotifications(BasicWatchThread *thread) { Q_UNUSED(thread); }
    virtual void endNotifications() { }

    virtual void cleanupList(QVector<FolderItem *> &items);
    void notify(QVector<FolderItem *> &newItems, QVector<FolderItem *> &removedItems,
                QVector<FolderItem *> &changedItems);
    // Ends and joins the thread without events; subclasses call it from their destructor,
    // before the parts that a running check uses are gone.
    // True when there was a thread.
    bool stopThread();

    std::recursive_mutex m_folderLock;
    const QString m_sFolder; // absolute and clean, so that it matches paths built from it
    std::atomic<int> m_nRefreshTimeout{ 1000 };
    std::atomic<int> m_nStabilityTimeout{ 0 };
    std::atomic<bool> m_bRecursive{ true };
    std::atomic<bool> m_bWatchHidden{ false };
    std::atomic<bool> m_bStartStopNotification{ false };
    std::atomic<bool> m_bStopRequested{ false };
    std::atomic<qint64> m_nNextCheckDue{ 0 };
    BasicWatchThread *m_pThread = nullptr; // guarded by m_threadLock
    QMutex m_threadLock;                   // start() and stop() from different threads
    // Held for a whole check, and by the operations that read or change the snapshot
    // from other threads. Taken before the mirror lock and the folder lock.
    QMutex m_snapshotLock;
    Flow *m_pFlow = nullptr; // not owned
    QString m_sFlowObjectId;
    BasicFolderMirror *m_pMirror = nullptr; // created by the subclass, owned

private:
    static QMutex mSettingsAccess; // guards the two periods below
    static unsigned mCheckSizeThenMovePeriod; // milliseconds here, seconds at the interface
    static unsigned mScanFoldersPeriod;       // seconds
};

} // namespace CVCore

#endif // CVCORE_BASICWATCHFOLDER_H
