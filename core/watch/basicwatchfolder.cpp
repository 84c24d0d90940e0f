#include "watch/basicwatchfolder.h"
#include "watch/basicfoldermirror.h"

#include <QDir>
#include <QFileInfo>

#include <QDateTime>

#include <algorithm>
#include <chrono>

namespace CVCore {

QMutex BasicWatchFolder::mSettingsAccess;
unsigned BasicWatchFolder::mCheckSizeThenMovePeriod = 0;
unsigned BasicWatchFolder::mScanFoldersPeriod = 0;

BasicWatchThread::BasicWatchThread(BasicWatchFolder *folder) : QThread(folder), m_pFolder(folder) { }

void BasicWatchThread::requestStop()
{
    {
        std::lock_guard<std::mutex> locker(m_waitLock);
        m_bRunning.store(false, std::memory_order_release);
    }
    m_wakeUp.notify_all();
}

void BasicWatchThread::wake()
{
    {
        std::lock_guard<std::mutex> locker(m_waitLock);
        m_bWoken = true;
    }
    m_wakeUp.notify_all();
}

void BasicWatchThread::notifyChanged()
{
    {
        std::lock_guard<std::mutex> locker(m_waitLock);
        if (m_bChanged)
            return; // one wake-up per burst is enough
        m_bChanged = true;
    }
    m_wakeUp.notify_all();
}

void BasicWatchThread::waitFinished()
{
    std::unique_lock<std::mutex> locker(m_waitLock);
    m_wakeUp.wait(locker, [this] { return m_bFinished; });
}

void BasicWatchThread::run()
{
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    // Notifications start before the first check, so that nothing changes unseen between
    // the check and the start.
    m_pFolder->updateNotifications(this);
    while (!isStopRequested()) {
        const Clock::time_point began = Clock::now();
        m_pFolder->checkFolder();
        m_pFolder->updateNotifications(this);
        const Clock::time_point ended = Clock::now();

        const Clock::time_point earliest
                = began + std::max<Clock::duration>(milliseconds(kSettleMs), 4 * (ended - began));
        const Clock::time_point refreshAt
                = ended + milliseconds(qMax(0, m_pFolder->getRefreshTimeout()));
        Clock::time_point dueAt = Clock::time_point::max();
        if (const qint64 due = m_pFolder->getNextCheckDue()) {
            // Wall-clock time from the stability test, turned into a wait; a millisecond
            // more, so that the check does not come a hair too early.
            const qint64 wait = qMax<qint64>(0, due - QDateTime::currentMSecsSinceEpoch()) + 1;
            dueAt = std::max(ended + milliseconds(wait), earliest);
        }

        // The flags are tested under the lock before each wait, so a stop or a change that
        // came during the check is not missed and costs no timeout.
        std::unique_lock<std::mutex> locker(m_waitLock);
        for (;;) {
            if (isStopRequested() || m_bWoken)
                break;
            Clock::time_point next = std::min(refreshAt, dueAt);
            if (m_bChanged)
                next = std::min(next, earliest);
            if (Clock::now() >= next)
                break;
            m_wakeUp.wait_until(locker, next);
        }
        // Changes from here on are news for the next check.
        m_bWoken = false;
        m_bChanged = false;
    }
    // Outside m_waitLock: ending the notifications waits for their reader, which may be
    // in notifyChanged() of this thread.
    m_pFolder->endNotifications();
    // Said under the lock, so that the joining thread knows (and ThreadSanitizer sees)
    // that run() is over: QThread joins through a QWaitCondition it cannot see into.
    std::lock_guard<std::mutex> locker(m_waitLock);
    m_bFinished = true;
    m_wakeUp.notify_all();
}

BasicWatchFolder::BasicWatchFolder(const QString &folder)
    : m_sFolder(QDir::cleanPath(QFileInfo(folder).absoluteFilePath()))
{
}

BasicWatchFolder::~BasicWatchFolder()
{
    stopThread();
    delete m_pMirror;
}

void BasicWatchFolder::start()
{
    QMutexLocker locker(&m_threadLock);
    if (m_pThread && m_pThread->isFinished()) {
        // Stopped from inside an observer, where the thread could not join itself.
        delete m_pThread;
        m_pThread = nullptr;
    }
    if (!m_pThread) {
        m_bStopRequested = false;
        m_pThread = new BasicWatchThread(this);
        m_pThread->start(QThread::InheritPriority);
    }
}

bool BasicWatchFolder::stopThread()
{
    BasicWatchThread *thread = nullptr;
    {
        QMutexLocker locker(&m_threadLock);
        if (!m_pThread)
            return false;
        m_bStopRequested = true;
        m_pThread->requestStop();
        if (QThread::currentThread() == m_pThread)
            return true; // an observer stopping its own folder: the loop ends after this check
        thread = m_pThread;
        m_pThread = nullptr;
    }
    // Joined outside m_threadLock: an observer still running on the thread may call
    // forceUpdate() or start() without deadlocking.
    thread->waitFinished();
    thread->wait();
    delete thread;
    return true;
}

void BasicWatchFolder::stop()
{
    if (stopThread())
        notifyObservers(EventStopped, nullptr);
}

void BasicWatchFolder::forceUpdate()
{
    QMutexLocker locker(&m_threadLock);
    if (m_pThread)
        m_pThread->wake();
}

bool BasicWatchFolder::isStopRequested() const
{
    return m_bStopRequested.load(std::memory_order_acquire);
}

void BasicWatchFolder::checkFolder()
{
    QVector<FolderItem *> newItems;
    QVector<FolderItem *> removedItems;
    QVector<FolderItem *> changedItems;
    {
        QMutexLocker snapshotLocker(&m_snapshotLock);
        if (!m_pMirror)
            return;
        m_pMirror->dropDownloadAgainItems();
        std::lock_guard<std::recursive_mutex> folderLocker(m_folderLock);
        m_pMirror->markAllUnseen();
        if (m_pMirror->scan(newItems, changedItems))
            m_pMirror->collectUnseen(removedItems);
        m_nNextCheckDue = m_pMirror->nextDue();
    }
    notify(newItems, removedItems, changedItems);
    cleanupList(newItems);
    cleanupList(removedItems);
    cleanupList(changedItems);
}

void BasicWatchFolder::cleanupList(QVector<FolderItem *> &items)
{
    qDeleteAll(items);
    items.clear();
}

void BasicWatchFolder::notify(QVector<FolderItem *> &newItems, QVector<FolderItem *> &removedItems,
                              QVector<FolderItem *> &changedItems)
{
    const bool startStop = getStartStopNotification();
    if (startStop)
        notifyObservers(EventScanStarted, nullptr);
    const bool any = !newItems.isEmpty() || !removedItems.isEmpty() || !changedItems.isEmpty();
    if (any && countObservers() > 0) {
        const auto send = [this](int event, const QVector<FolderItem *> &items) {
            for (const FolderItem *item : items) {
                QString path = item->m_sPath;
                notifyObservers(event, &path);
            }
        };
        send(EventNewItem, newItems);
        send(EventItemRemoved, removedItems);
        send(EventItemChanged, changedItems);
    }
    if (startStop)
        notifyObservers(EventScanFinished, nullptr);
}

int BasicWatchFolder::getNumberOfItems()
{
    QMutexLocker locker(&m_snapshotLock);
    return m_pMirror ? m_pMirror->itemCount() : 0;
}

void BasicWatchFolder::setFlowInfo(Flow *flow, const QString &flowObjectId)
{
    m_pFlow = flow;
    m_sFlowObjectId = flowObjectId;
}

void BasicWatchFolder::setCheckSizeThenMovePeriod(unsigned seconds)
{
    QMutexLocker locker(&mSettingsAccess);
    mCheckSizeThenMovePeriod = seconds * 1000u;
}

unsigned BasicWatchFolder::getCheckSizeThenMovePeriod()
{
    QMutexLocker locker(&mSettingsAccess);
    return mCheckSizeThenMovePeriod / 1000u;
}

void BasicWatchFolder::setCheckSizeThenMovePeriodForTesting(unsigned milliseconds)
{
    QMutexLocker locker(&mSettingsAccess);
    mCheckSizeThenMovePeriod = milliseconds;
}

unsigned BasicWatchFolder::getCheckSizeThenMovePeriodMs()
{
    QMutexLocker locker(&mSettingsAccess);
    return mCheckSizeThenMovePeriod;
}

void BasicWatchFolder::setScanFoldersPeriod(unsigned seconds)
{
    QMutexLocker locker(&mSettingsAccess);
    mScanFoldersPeriod = seconds;
}

unsigned BasicWatchFolder::getScanFoldersPeriod()
{
    QMutexLocker locker(&mSettingsAccess);
    return mScanFoldersPeriod;
}

} // namespace CVCore
