#include "watch/basicfoldermirror.h"

#include <algorithm>

namespace CVCore {

BasicFolderMirror::BasicFolderMirror(BasicWatchFolder *owner) : m_pOwner(owner) { }

BasicFolderMirror::~BasicFolderMirror()
{
    qDeleteAll(m_mItems);
}

void BasicFolderMirror::addDownloadAgain(const QString &path)
{
    QMutexLocker locker(&m_mirrorLock);
    m_vDownloadAgain.append(path);
}

void BasicFolderMirror::dropDownloadAgainItems()
{
    QMutexLocker locker(&m_mirrorLock);
    for (const QString &path : std::as_const(m_vDownloadAgain)) {
        if (FolderItem *item = m_mItems.take(path)) {
            forgetPlace(item);
            delete item;
        }
    }
    m_vDownloadAgain.clear();
}

void BasicFolderMirror::markAllUnseen()
{
    ++m_nScan;
    m_nNextDue = 0;
    m_vListedOrder.swap(m_vSeenOrder);
    m_vSeenOrder.clear();
    m_vSeenOrder.reserve(m_mItems.size());
    m_nListedCursor = 0;
}

void BasicFolderMirror::markSeen(FolderItem *item)
{
    if (item->m_nSeenInScan == m_nScan)
        return;
    item->m_nSeenInScan = m_nScan;
    item->m_nListedAt = m_vSeenOrder.size();
    m_vSeenOrder.append(item);
}

void BasicFolderMirror::forgetPlace(const FolderItem *item)
{
    // Items go between scans (under the snapshot lock, as scans run), when only the
    // order of the latest scan is kept; the order before is replaced when a scan begins.
    const qsizetype at = item->m_nListedAt;
    if (at >= 0 && at < m_vSeenOrder.size() && m_vSeenOrder.at(at) == item)
        m_vSeenOrder[at] = nullptr;
}

FolderItem *BasicFolderMirror::findListedItem(const QString &path)
{
    if (m_nListedCursor < m_vListedOrder.size()) {
        FolderItem *predicted = m_vListedOrder.at(m_nListedCursor);
        if (predicted && predicted->m_sPath == path) {
            ++m_nListedCursor;
            return predicted;
        }
    }
    // Out of step (an entry came or went): the hash finds the item, and its place in
    // the order before puts the cursor back in step.
    FolderItem *item = findItem(path);
    if (item && item->m_nListedAt >= 0 && item->m_nListedAt < m_vListedOrder.size()
        && m_vListedOrder.at(item->m_nListedAt) == item) {
        m_nListedCursor = item->m_nListedAt + 1;
    }
    return item;
}

void BasicFolderMirror::collectUnseen(QVector<FolderItem *> &removed)
{
    m_vListedOrder.clear(); // used up; it may name the items about to go
    if (m_vSeenOrder.size() >= m_mItems.size())
        return; // the usual scan: everything is still there
    const qsizetype first = removed.size();
    for (auto it = m_mItems.begin(); it != m_mItems.end();) {
        if (it.value()->m_nSeenInScan == m_nScan) {
            ++it;
            continue;
        }
        removed.append(it.value());
        it = m_mItems.erase(it);
    }
    // Events in a stable order, whatever the order of the hash.
    std::sort(removed.begin() + first, removed.end(),
              [](const FolderItem *a, const FolderItem *b) { return a->m_sPath < b->m_sPath; });
}

FolderItem *BasicFolderMirror::findItem(const QString &path) const
{
    return m_mItems.value(path, nullptr);
}

bool BasicFolderMirror::dropItem(const QString &path)
{
    FolderItem *item = m_mItems.take(path);
    if (!item)
        return false;
    forgetPlace(item);
    delete item;
    return true;
}

void BasicFolderMirror::setPreviousSize(FolderItem *item, qint64 size, const QDateTime &now)
{
    if (item->m_nPreviousSize != size)
        item->m_dtSizeChangedAt = now;
    item->m_nPreviousSize = size;
}

void BasicFolderMirror::noteDue(qint64 due)
{
    if (due > 0 && (m_nNextDue == 0 || due < m_nNextDue))
        m_nNextDue = due;
}

FolderItem *BasicFolderMirror::addItem(FolderItem &fresh, QVector<FolderItem *> &newItems)
{
    auto *item = new FolderItem(fresh);
    markSeen(item);
    // Only a known file can be ready here: a fresh item has no previous size.
    if ((fresh.m_bIsFile || fresh.m_bIsFolder) && isReady(&fresh)) {
        item->m_bReported = true;
        item->m_dtAccountedModified = fresh.m_dtCurrentModified;
        newItems.append(new FolderItem(fresh));
    } else {
        item->m_dtPendingSince = QDateTime::currentDateTimeUtc();
    }
    QMutexLocker locker(&m_mirrorLock);
    m_mItems.insert(item->m_sPath, item);
    return item;
}

void BasicFolderMirror::updateItem(FolderItem *item, FolderItem &fresh,
                                   QVector<FolderItem *> &newItems,
                                   QVector<FolderItem *> &changedItems)
{
    markSeen(item);
    item->m_dtCurrentModified = fresh.m_dtCurrentModified;
    item->m_bIsFile = fresh.m_bIsFile;
    item->m_bIsFolder = fresh.m_bIsFolder;
    item->m_nSize = fresh.m_nSize;
    // is-ready judges the fresh item against the history kept in the snapshot.
    fresh.m_nPreviousSize = item->m_nPreviousSize;
    fresh.m_dtSizeChangedAt = item->m_dtSizeChangedAt;

    const bool modified = item->m_dtAccountedModified < fresh.m_dtCurrentModified;
    if (!item->m_bReported) {
        if (modified) {
            // A new modification time restarts the stability wait even when the size
            // stayed the same.
            const QDateTime now = QDateTime::currentDateTimeUtc();
            item->m_dtPendingSince = now;
            item->m_dtAccountedModified = fresh.m_dtCurrentModified;
            item->m_dtSizeChangedAt = now;
            item->m_nPreviousSize = item->m_nSize;
        } else if (isReady(&fresh)) {
            item->m_bReported = true;
            item->m_dtPendingSince = QDateTime();
            newItems.append(new FolderItem(fresh));
        } else {
            setPreviousSize(item, item->m_nSize, QDateTime::currentDateTimeUtc());
        }
        return;
    }

    if (modified) {
        item->m_dtAccountedModified = fresh.m_dtCurrentModified;
        // Folders are treated like files: "changed" means complete again, and a folder
        // still being filled is not.
        if (isReady(item)) {
            item->m_dtPendingSince = QDateTime();
            changedItems.append(new FolderItem(fresh));
        } else {
            const QDateTime now = QDateTime::currentDateTimeUtc();
            item->m_dtPendingSince = now;
            item->m_dtSizeChangedAt = now;
            item->m_nPreviousSize = item->m_nSize;
        }
    } else if (item->m_dtPendingSince.isValid()) {
        if (isReady(item)) {
            changedItems.append(new FolderItem(fresh));
            item->m_dtPendingSince = QDateTime();
        } else {
            setPreviousSize(item, item->m_nSize, QDateTime::currentDateTimeUtc());
        }
    }
}

} // namespace CVCore
