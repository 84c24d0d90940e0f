#ifndef CVCORE_WATCHFOLDER_H
#define CVCORE_WATCHFOLDER_H

#include "corvanecore_global.h"
#include "watch/basicfoldermirror.h"
#include "watch/basicwatchfolder.h"

#include <QMutex>
#include <QSet>

namespace CVCore {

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

private:
    WatchFolder *m_pWatchFolder; // the owner
    QSet<QString> m_sKnownFiles; // guarded by m_knownFilesLock
    QMutex m_knownFilesLock;
    // The watch thread alone reads and writes these two.
    QDateTime m_dtTotalChangedAt;
    qint64 m_nTotalSize = -1;
};

// A watch folder on a local folder. Its scan period comes from getScanFoldersPeriod() at
// construction; setRefreshTimeout() changes it.
class CORVANECORE_EXPORT WatchFolder : public BasicWatchFolder
{
public:
    explicit WatchFolder(const QString &folder);
    ~WatchFolder() override;

    RunnableType getType() override { return RunnableWatchFolder; }

    // Takes a file directly in the folder into the snapshot as already reported, so that
    // no event 2 is sent for it. True when it was taken in as new.
    bool setKnownFile(const QString &path);
    // As setKnownFile, but sends event 2 for the file at once when it was taken in.
    void forceUpdateForFile(const QString &path);
    // Drops the item without event 3; with `checkExists`, not while the path exists.
    bool fileWasRemoved(const QString &path, bool checkExists);

private:
    friend class WatchFolderMirror;
    WatchFolderMirror *mirror() const;
};

} // namespace CVCore

#endif // CVCORE_WATCHFOLDER_H
