#ifndef CVCORE_WATCHFOLDER_H
#define CVCORE_WATCHFOLDER_H

#include "corvanecore_global.h"
#include "watch/basicfoldermirror.h"
#include "watch/basicwatchfolder.h"
#include "watch/subject.h"

#include <QHash>
#include <QMutex>
#include <QSet>
#include <QStringList>

#include <atomic>

namespace CVCore {

class FolderWatcher;
class WatchFolder;
namespace WatchFs { struct EntryStat; }

// A FolderItem filled from a local path; links and other special files yield an item
// that is neither file nor folder.
class CORVANECORE_EXPORT WatchFolderItem : public FolderItem
{
public:
    explicit WatchFolderItem(const QString &path);
    WatchFolderItem(const QString &path, const WatchFs::EntryStat &entry);
};

// The snapshot logic of a local folder: an item is ready when its size has been the same
// for the stability period, and no process has it (or a file of its tree) open for
// writing. Files the system itself put into the folder can be announced as known: they
// pass the next readiness test at once.
class CORVANECORE_EXPORT WatchFolderMirror : public BasicFolderMirror
{
public:
    explicit WatchFolderMirror(WatchFolder *owner);

    // One readdir and one fstatat per entry; an entry seen again as it was, with its item
    // reported, costs a look-up and nothing more.
    bool scan(QVector<FolderItem *> &newItems, QVector<FolderItem *> &changedItems) override;
    bool isReady(FolderItem *item) override;
    // Asked for entries that are new or changed: an item once taken in stays until its
    // entry goes.
    virtual bool accept(FolderItem *item);

    void addKnownFile(const QString &path);
    // Takes `path` into the snapshot as setKnownFile describes; true when it went into
    // `newItems`. Called under the owner's snapshot lock.
    bool takeIn(const QString &path, QVector<FolderItem *> &newItems);
    // The folders among the items the latest scan left waiting. Under the snapshot lock.
    QStringList waitingFolders() const { return m_waitingFolders; }
    // Hands over the entries refused since the last call, and the paths whose refusal
    // ended (gone, or takeable now). Under the snapshot lock.
    void takeRefusals(QVector<RefusedEntry> &refused, QStringList &ended);

private:
    // After the judgement of a waiting item: when it can be ready, and whether its tree
    // is worth watching.
    void noteWaiting(const FolderItem *item, qint64 scanBegan, qint64 period);

    WatchFolder *m_pWatchFolder; // the owner
    QSet<QString> m_sKnownFiles; // guarded by m_knownFilesLock
    QMutex m_knownFilesLock;
    // The watch thread alone reads and writes these two.
    QDateTime m_dtTotalChangedAt;
    qint64 m_nTotalSize = -1;
    QStringList m_waitingFolders; // guarded by the owner's snapshot lock
    // Entries that are never jobs, by name as the file system holds it; each is told
    // once while it stays. Guarded by the owner's snapshot lock, like the two below.
    QHash<QByteArray, RefusedEntry> m_refused;
    QVector<RefusedEntry> m_newRefusals;
    QStringList m_endedRefusals;
    // Items whose last read check failed: only these (and entries refused already) are
    // asked whether permissions keep them out, so a readable job costs no extra open.
    // The watch thread alone reads and writes it.
    QSet<QString> m_readFailed;
};

// A watch folder on a local folder. Its scan period comes from getScanFoldersPeriod() at
// construction; setRefreshTimeout() changes it. Unless told otherwise, the system tells it
// when the folder (or the tree of a job folder that waits) changes, and it scans at once:
// an item is then reported about its stability period after its last change, not up to
// two scan periods later. Polling every scan period stays, for changes the system cannot
// see (network file systems) or lost; a folder whose notifications cannot be set up is
// polled, after one warning, and they are tried again at every scan.
class CORVANECORE_EXPORT WatchFolder : public BasicWatchFolder
{
public:
    explicit WatchFolder(const QString &folder);
    ~WatchFolder() override;

    RunnableType getType() override { return RunnableWatchFolder; }
    // The check of the base class, then events 7 and 8 for entries that are never jobs.
    void checkFolder() override;

    // Change notifications on (the default) or off (polling only, e.g. for a network
    // folder); takes effect after the current check.
    void setUseNotifications(bool on) { m_bUseNotifications = on; }
    bool getUseNotifications() const { return m_bUseNotifications.load(); }

    // Takes a file directly in the folder into the snapshot as already reported, so that
    // no event 2 is sent for it, also when a scan has found it first and it waits for its
    // stability period. True when it was taken in as new.
    bool setKnownFile(const QString &path);
    // As setKnownFile, but sends event 2 for the file at once when it was taken in.
    void forceUpdateForFile(const QString &path);
    // Drops the item without event 3; with `checkExists`, not while the path exists.
    bool fileWasRemoved(const QString &path, bool checkExists);

protected:
    void updateNotifications(BasicWatchThread *thread) override;
    void endNotifications() override;

private:
    friend class WatchFolderMirror;
    WatchFolderMirror *mirror() const;

    std::atomic<bool> m_bUseNotifications{ true };
    // The watch thread alone uses these two.
    FolderWatcher *m_pWatcher = nullptr; // owned
    bool m_bNotificationsWarned = false; // the failure to set them up is told once
};

} // namespace CVCore

#endif // CVCORE_WATCHFOLDER_H
