#include "watch/basicfoldermirror.h"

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
    for (const QString &path : std::as_const(m_vDownloadAgain))
        delete m_mItems.take(path);
    m_vDownloadAgain.clear();
}

void BasicFolderMirror::markAllUnseen()
{
    for (FolderItem *item : std::as_const(m_mItems))
        item->m_bSeen = false;
}

void BasicFolderMirror::collectUnseen(QVector<FolderItem *> &removed)
{
    for (auto it = m_mItems.begin(); it != m_mItems.end();) {
        if (it.value()->m_bSeen) {
            ++it;
            continue;
        }
        removed.append(it.value());
        it = m_mItems.erase(it);
    }
}

FolderItem *BasicFolderMirror::findItem(const QString &path) const
{
    return m_mItems.value(path, nullptr);
}

bool BasicFolderMirror::dropItem(const QString &path)
{
    FolderItem *item = m_mItems.take(path);
    delete item;
    return item != nullptr;
}

void BasicFolderMirror::setPreviousSize(FolderItem *item, qint64 size, const QDateTime &now)
{
    if (item->m_nPreviousSize != size)
        item->m_dtSizeChangedAt = now;
    item->m_nPreviousSize = size;
}

FolderItem *BasicFolderMirror::addItem(FolderItem &fresh, QVector<FolderItem *> &newItems)
{
    auto *item = new FolderItem(fresh);
    item->m_bSeen = true;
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
    item->m_bSeen = true;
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
