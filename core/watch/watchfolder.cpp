#include "watch/watchfolder.h"
#include "files/filehandler.h"
#include "messages/messagelog.h"
#include "watch/folderwatcher_p.h"
#include "watch/watchfolder_p.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstring>

namespace CVCore {

namespace {

QDateTime fromMs(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

bool isAscii(const char *name)
{
    for (; *name; ++name) {
        if (uchar(*name) >= 0x80)
            return false;
    }
    return true;
}

} // namespace

WatchFolderItem::WatchFolderItem(const QString &path)
{
    m_sPath = path;
    WatchFs::EntryStat entry;
    if (WatchFs::statEntry(path, entry)) {
        *this = WatchFolderItem(path, entry);
    } else {
        m_sName = QFileInfo(path).fileName();
        m_bIsHidden = m_sName.startsWith(QLatin1Char('.'));
    }
}

WatchFolderItem::WatchFolderItem(const QString &path, const WatchFs::EntryStat &entry)
{
    m_sPath = path;
    m_sName = entry.name;
    m_bIsFile = entry.isFile;
    m_bIsFolder = entry.isFolder;
    m_bIsHidden = entry.isHidden;
    m_nSize = entry.size;
    m_dtCurrentModified = fromMs(entry.modifiedMs);
    m_dtAccountedModified = m_dtCurrentModified;
}

WatchFolderMirror::WatchFolderMirror(WatchFolder *owner)
    : BasicFolderMirror(owner), m_pWatchFolder(owner)
{
}

bool WatchFolderMirror::scan(QVector<FolderItem *> &newItems, QVector<FolderItem *> &changedItems)
{
    const bool watchHidden = m_pWatchFolder->getWatchHidden();
    const WatchFs::StopCheck stop = [this] { return m_pWatchFolder->isStopRequested(); };
    const QByteArray hiddenPrefix = QFile::encodeName(FileHandler::hiddenPrefix());
    // One path buffer for the whole listing: the name of each entry replaces the last one.
    QString path = m_pWatchFolder->getFolder() + QLatin1Char('/');
    const qsizetype baseLength = path.size();
    // The total of the watched tree lets an empty file wait until the whole tree is
    // quiet: a copier often creates all its files before it fills them.
    qint64 total = 0;
    // Entries that are new, changed or still waiting; judged once the total is known.
    QVector<WatchFs::EntryStat> toJudge;
    const qint64 began = QDateTime::currentMSecsSinceEpoch();
    const qint64 period = BasicWatchFolder::getCheckSizeThenMovePeriodMs();
    m_waitingFolders.clear();

    // Entries that can never be jobs are told once, so that the user can act on them,
    // and are then left alone: they neither wait nor count as items.
    QHash<QByteArray, RefusedEntry> refused;
    const auto refuse = [&](const QByteArray &name, const QString &reason) {
        // Seen again as it was: only looked up, as a job seen again is.
        const auto known = m_refused.constFind(name);
        if (known != m_refused.cend() && known->reason == reason) {
            refused.insert(name, known.value());
            return;
        }
        RefusedEntry entry;
        entry.path = m_pWatchFolder->getFolder() + QLatin1Char('/') + QFile::decodeName(name);
        entry.displayPath
            = m_pWatchFolder->getFolder() + QLatin1Char('/') + FileHandler::displayName(name);
        entry.reason = reason;
        refused.insert(name, entry);
    };

    const auto visit = [&](const char *name, const WatchFs::EntryStat &entry) {
        if (!entry.isHidden)
            total += entry.size;
        if (std::strncmp(name, hiddenPrefix.constData(), size_t(hiddenPrefix.size())) == 0)
            return true; // being written, copied or deleted by this system
        if (entry.isSpecial) {
            refuse(QByteArray(name), QStringLiteral("not a regular file or folder"));
            return true;
        }
        path.truncate(baseLength);
        // Most names are ASCII, the same in every encoding and cheap to append; the rest
        // are decoded as the file system's names are.
        if (isAscii(name)) {
            path.append(QLatin1String(name));
        } else {
            // Decoded, such a name no longer leads back to the entry.
            if (!FileHandler::isUtf8Name(name)) {
                refuse(QByteArray(name), QStringLiteral("name is not valid UTF-8: rename it"));
                return true;
            }
            path.append(QFile::decodeName(name));
        }
        FolderItem *item = findListedItem(path);
        // The steady state: an item reported and seen again as it was needs no judgement.
        // Only what is new or changed is asked to accept() and isReady().
        if (item && item->m_bReported && !item->m_dtPendingSince.isValid()
            && item->m_nSize == entry.size && item->m_bIsFile == entry.isFile
            && item->m_bIsFolder == entry.isFolder
            && item->m_dtCurrentModified.toMSecsSinceEpoch() == entry.modifiedMs) {
            markSeen(item);
            return true;
        }
        toJudge.append(entry);
        toJudge.last().name = path.mid(baseLength);
        return true;
    };
    // An unreadable folder lists as empty, so its items are reported as removed.
    if (!WatchFs::listFolder(m_pWatchFolder->getFolder(), watchHidden, visit, stop)
        && m_pWatchFolder->isStopRequested()) {
        return false;
    }

    if (total != m_nTotalSize) {
        m_nTotalSize = total;
        m_dtTotalChangedAt = QDateTime::currentDateTimeUtc();
    }

    for (const WatchFs::EntryStat &entry : std::as_const(toJudge)) {
        if (m_pWatchFolder->isStopRequested())
            return false;
        path.truncate(baseLength);
        path += entry.name;
        WatchFolderItem fresh(path, entry);
        if (!accept(&fresh))
            continue;
        FolderItem *item = findItem(fresh.m_sPath);
        // An entry that cannot be read would otherwise wait for ever, unseen. Asked of an
        // item whose read check failed while it waits (permissions may change meanwhile),
        // and of an entry refused for it, until it can be read.
        const QByteArray rawName = QFile::encodeName(entry.name);
        const bool doubtful = item ? !item->m_bReported && m_readFailed.contains(path)
                                   : m_refused.contains(rawName);
        if (doubtful && WatchFs::isAccessDenied(path, entry.isFolder, stop)) {
            refuse(rawName, QStringLiteral("cannot read: permission denied"));
            continue; // a waiting item left unseen goes as removed
        }
        if (!item)
            item = addItem(fresh, newItems);
        updateItem(item, fresh, newItems, changedItems);
        if (!item->m_bReported || item->m_dtPendingSince.isValid())
            noteWaiting(item, began, period);
    }

    // Items that went away while they could not be read are forgotten.
    for (auto it = m_readFailed.begin(); it != m_readFailed.end();)
        it = findItem(*it) ? std::next(it) : m_readFailed.erase(it);

    for (auto it = refused.cbegin(); it != refused.cend(); ++it) {
        const auto known = m_refused.constFind(it.key());
        if (known == m_refused.cend() || known->reason != it->reason)
            m_newRefusals.append(it.value());
    }
    for (auto it = m_refused.cbegin(); it != m_refused.cend(); ++it) {
        if (!refused.contains(it.key()))
            m_endedRefusals.append(it->path);
    }
    m_refused.swap(refused);
    return true;
}

void WatchFolderMirror::takeRefusals(QVector<RefusedEntry> &refused, QStringList &ended)
{
    refused.swap(m_newRefusals);
    m_newRefusals.clear();
    ended.swap(m_endedRefusals);
    m_endedRefusals.clear();
}

void WatchFolderMirror::noteWaiting(const FolderItem *item, qint64 scanBegan, qint64 period)
{
    // The time part of isReady(): the size stable for the period, and for an empty file
    // the whole tree as well.
    qint64 readyAt = item->m_dtSizeChangedAt.isValid()
            ? item->m_dtSizeChangedAt.toMSecsSinceEpoch() + period
            : 0;
    if (item->m_nSize == 0 && m_dtTotalChangedAt.isValid())
        readyAt = qMax(readyAt, m_dtTotalChangedAt.toMSecsSinceEpoch() + period);
    // An item whose time had come before this scan began, and that is still not ready,
    // waits for something else (a writer, its permissions): for a change or the scan
    // period, not for a check at once. One whose size changed in this scan is due even
    // with no stability period (readyAt is then the time of this scan, to the
    // millisecond): the next check, not the one after the scan period, reports it.
    if (readyAt >= scanBegan)
        noteDue(readyAt);
    if (item->m_bIsFolder)
        m_waitingFolders.append(item->m_sPath);
}

bool WatchFolderMirror::accept(FolderItem *item)
{
    if (m_pWatchFolder->getWatchHidden())
        return true;
    if (item->m_bIsHidden)
        return false;
    return !(item->m_bIsFile && item->m_sName.startsWith(QLatin1String("._")));
}

bool WatchFolderMirror::isReady(FolderItem *item)
{
    {
        QMutexLocker locker(&m_knownFilesLock);
        if (m_sKnownFiles.remove(item->m_sPath))
            return true;
    }
    if (item->m_nSize != item->m_nPreviousSize)
        return false;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const qint64 period = BasicWatchFolder::getCheckSizeThenMovePeriodMs();
    if (now < item->m_dtSizeChangedAt.addMSecs(period))
        return false;
    if (item->m_nSize == 0 && m_dtTotalChangedAt.isValid()
        && now < m_dtTotalChangedAt.addMSecs(period)) {
        return false;
    }
    const bool readable = WatchFs::isReadable(item->m_sPath, item->m_bIsFolder,
                                              [this] { return m_pWatchFolder->isStopRequested(); });
    if (readable)
        m_readFailed.remove(item->m_sPath);
    else
        m_readFailed.insert(item->m_sPath);
    return readable;
}

void WatchFolderMirror::addKnownFile(const QString &path)
{
    QMutexLocker locker(&m_knownFilesLock);
    m_sKnownFiles.insert(path);
}

bool WatchFolderMirror::takeIn(const QString &path, QVector<FolderItem *> &newItems)
{
    WatchFolderItem fresh(path);
    if ((!fresh.m_bIsFile && !fresh.m_bIsFolder) || !accept(&fresh)
        || fresh.m_sName.startsWith(FileHandler::hiddenPrefix())) {
        return false; // a mark for a path the scan never takes would wait forever
    }
    if (FolderItem *item = findItem(path)) {
        if (item->m_bReported) {
            addKnownFile(path);
            return false; // the known mark waits for the item's next readiness test
        }
        // Found by a scan first (a change notification makes that the rule, not the
        // exception) and still waiting for its stability period: the system vouches for
        // it, so it is taken in now, as a file the scan had not seen would be.
        item->m_bIsFile = fresh.m_bIsFile;
        item->m_bIsFolder = fresh.m_bIsFolder;
        item->m_nSize = fresh.m_nSize;
        item->m_nPreviousSize = fresh.m_nSize;
        item->m_dtCurrentModified = fresh.m_dtCurrentModified;
        item->m_dtAccountedModified = fresh.m_dtCurrentModified;
        item->m_dtPendingSince = QDateTime();
        item->m_bReported = true;
        newItems.append(new FolderItem(*item));
        return true;
    }
    addKnownFile(path);
    QVector<FolderItem *> changedItems;
    const int before = int(newItems.size());
    FolderItem *item = addItem(fresh, newItems);
    updateItem(item, fresh, newItems, changedItems);
    qDeleteAll(changedItems);
    return newItems.size() > before;
}

WatchFolder::WatchFolder(const QString &folder) : BasicWatchFolder(folder)
{
    setRefreshTimeout(int(getScanFoldersPeriod() * 1000));
    m_pMirror = new WatchFolderMirror(this);
}

WatchFolder::~WatchFolder()
{
    // The check uses this class's mirror: the thread must be gone before it is.
    stopThread();
    delete m_pWatcher; // the thread ends its notifications itself; this is the last resort
}

void WatchFolder::updateNotifications(BasicWatchThread *thread)
{
    if (!m_bUseNotifications) {
        endNotifications();
        return;
    }
    if (!m_pWatcher)
        m_pWatcher = new FolderWatcher([thread] { thread->notifyChanged(); });
    if (!m_pWatcher->isWatching()) {
        // Also after the folder went away and came back, or after limits were reached.
        QString error;
        if (!m_pWatcher->watchFolder(getFolder(), getWatchHidden(), &error)) {
            if (!m_bNotificationsWarned) {
                m_bNotificationsWarned = true;
                logWarning(QStringLiteral("Changes in the folder cannot be followed for now; it "
                                          "is scanned every scan period"),
                           QStringLiteral("WatchFolder::updateNotifications"),
                           QStringLiteral("Folder"), getFolder(), QStringLiteral("Reason"), error);
            }
            return;
        }
    }
    QStringList waiting;
    {
        QMutexLocker locker(&m_snapshotLock);
        waiting = mirror()->waitingFolders();
    }
    m_pWatcher->watchTrees(waiting);
}

void WatchFolder::endNotifications()
{
    delete m_pWatcher;
    m_pWatcher = nullptr;
}

void WatchFolder::checkFolder()
{
    BasicWatchFolder::checkFolder();
    QVector<RefusedEntry> refused;
    QStringList ended;
    {
        QMutexLocker locker(&m_snapshotLock);
        mirror()->takeRefusals(refused, ended);
    }
    for (RefusedEntry &entry : refused)
        notifyObservers(EventEntryRefused, &entry);
    for (QString &path : ended)
        notifyObservers(EventRefusalEnded, &path);
}

WatchFolderMirror *WatchFolder::mirror() const
{
    return static_cast<WatchFolderMirror *>(m_pMirror);
}

bool WatchFolder::setKnownFile(const QString &path)
{
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    // Only entries directly in the folder have items; anything else would show up as
    // "removed" at the next scan.
    if (QFileInfo(absolute).absolutePath() != getFolder())
        return false;
    QVector<FolderItem *> newItems;
    bool takenIn;
    {
        QMutexLocker locker(&m_snapshotLock);
        takenIn = mirror()->takeIn(absolute, newItems);
    }
    cleanupList(newItems);
    return takenIn;
}

void WatchFolder::forceUpdateForFile(const QString &path)
{
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    if (QFileInfo(absolute).absolutePath() != getFolder())
        return;
    QVector<FolderItem *> newItems;
    {
        QMutexLocker locker(&m_snapshotLock);
        mirror()->takeIn(absolute, newItems);
    }
    QVector<FolderItem *> none;
    QVector<FolderItem *> noneChanged;
    notify(newItems, none, noneChanged);
    cleanupList(newItems);
}

bool WatchFolder::fileWasRemoved(const QString &path, bool checkExists)
{
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    if (checkExists) {
        const QFileInfo info(absolute);
        if (info.exists() || info.isSymLink())
            return false;
    }
    QMutexLocker locker(&m_snapshotLock);
    return mirror()->dropItem(absolute);
}

} // namespace CVCore
