#ifndef CVCORE_BASICFOLDERMIRROR_H
#define CVCORE_BASICFOLDERMIRROR_H

#include "corvanecore_global.h"

#include <QDateTime>
#include <QHash>
#include <QMutex>
#include <QString>
#include <QVector>

namespace CVCore {

class BasicWatchFolder;

// One file or subfolder of a watched folder as last seen. For a folder, size is the sum
// of the sizes of the files in its tree and the modification times are the newest of the
// tree, so that a job folder counts as stable only when its whole tree is.
class CORVANECORE_EXPORT FolderItem
{
public:
    FolderItem() = default;
    virtual ~FolderItem() = default;
    FolderItem(const FolderItem &) = default;
    FolderItem &operator=(const FolderItem &) = default;

    bool m_bIsFile = false;
    bool m_bIsFolder = false;
    bool m_bReported = false;
    bool m_bIsHidden = false;
    QDateTime m_dtPendingSince;      // a change waits to be reported; invalid = none
    QDateTime m_dtAccountedModified; // modification time last taken into account
    QDateTime m_dtCurrentModified;   // modification time seen by the latest scan
    qint64 m_nSize = 0;
    qint64 m_nPreviousSize = -1;     // size at the previous scan; -1 when none
    QDateTime m_dtSizeChangedAt;     // when the previous size last changed
    QString m_sName;
    QString m_sPath;                 // absolute; the key in the snapshot
    quint64 m_nSeenInScan = 0;       // the number of the latest scan that saw the item
    qsizetype m_nListedAt = -1;      // its place in the order in which that scan saw it
};

// The snapshot of a watched folder: absolute path -> item. The mirror owns its items.
// Used by the watch thread under the owner's snapshot lock; the download-again list may be
// filled from any thread. A scan costs the same per item however large the folder: the
// snapshot is a hash, and marking every item unseen is a new scan number, not a walk.
class CORVANECORE_EXPORT BasicFolderMirror
{
public:
    explicit BasicFolderMirror(BasicWatchFolder *owner);
    virtual ~BasicFolderMirror();

    BasicFolderMirror(const BasicFolderMirror &) = delete;
    BasicFolderMirror &operator=(const BasicFolderMirror &) = delete;

    // Compares the folder with the snapshot; new and changed items are appended as copies.
    // False when a stop request cut the scan short: what was not looked at is then
    // unknown, not removed.
    virtual bool scan(QVector<FolderItem *> &newItems, QVector<FolderItem *> &changedItems) = 0;
    virtual bool isReady(FolderItem *item) = 0;

    // Paths whose items are forgotten at the start of the next check, so that they are
    // found again as new.
    void addDownloadAgain(const QString &path);
    void dropDownloadAgainItems();

    // Begins a scan: every item counts as unseen until the scan marks it seen.
    void markAllUnseen();
    void markSeen(FolderItem *item);
    // Moves the items the scan did not see out of the snapshot into `removed`, in the
    // order of their paths. Walks the snapshot only when some item was not seen.
    void collectUnseen(QVector<FolderItem *> &removed);
    FolderItem *findItem(const QString &path) const;
    // findItem() for a scan that walks the folder in its listing order: an unchanged
    // folder lists in the same order as the scan before, so the item is usually the one
    // after the last found, and no hash look-up (with its cache misses in a large
    // snapshot) is needed.
    FolderItem *findListedItem(const QString &path);
    // Deletes the item of `path`; true when there was one.
    bool dropItem(const QString &path);
    int itemCount() const { return int(m_mItems.size()); }
    // When (milliseconds since the epoch) the earliest item the latest scan left waiting
    // can pass its stability test; 0 when no item waits for time alone.
    qint64 nextDue() const { return m_nNextDue; }

protected:
    // Takes a copy of `fresh` into the snapshot, see the watch folder's rules.
    FolderItem *addItem(FolderItem &fresh, QVector<FolderItem *> &newItems);
    void updateItem(FolderItem *item, FolderItem &fresh, QVector<FolderItem *> &newItems,
                    QVector<FolderItem *> &changedItems);
    static void setPreviousSize(FolderItem *item, qint64 size, const QDateTime &now);
    // A waiting item can be ready at `due`: the watch thread checks again then.
    void noteDue(qint64 due);

    BasicWatchFolder *m_pOwner; // not owned; the watch folder owns this mirror
    // The snapshot and the scan state below it: guarded by the owner's snapshot lock
    // (BasicWatchFolder::m_snapshotLock), additions to the snapshot also by m_mirrorLock.
    QHash<QString, FolderItem *> m_mItems;
    quint64 m_nScan = 1; // the number of the current (or latest) scan
    // The items in the order the current scan saw them (so far: their number is how many
    // it has seen), and the order of the scan before, which predicts the next item. An
    // item dropped between scans leaves a null in its place: no pointer to an item that
    // is gone, and the prediction holds for the others.
    QVector<FolderItem *> m_vSeenOrder;
    QVector<FolderItem *> m_vListedOrder;
    qsizetype m_nListedCursor = 0;
    qint64 m_nNextDue = 0; // see nextDue(); reset when a scan begins
    QVector<QString> m_vDownloadAgain; // guarded by m_mirrorLock
    QMutex m_mirrorLock;

private:
    // Takes `item`, about to be deleted, out of the scan order.
    void forgetPlace(const FolderItem *item);
};

} // namespace CVCore

#endif // CVCORE_BASICFOLDERMIRROR_H
