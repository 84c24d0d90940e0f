#ifndef CVCORE_WATCHFOLDERMANAGER_H
#define CVCORE_WATCHFOLDERMANAGER_H

#include "corvanecore_global.h"

#include <QMap>
#include <QMutex>
#include <QString>

namespace CVCore {

template<typename T> class Singleton;

class WatchFolder;

// The process-wide registry of local watch folders by folder path, used to find the watch
// folder that covers a path. It does not own the watch folders; the host unregisters one
// only after its last use by other threads (stop it first). Any thread may call it.
class CORVANECORE_EXPORT WatchFolderManager
{
public:
    static WatchFolderManager *instance();
    static void finalize();

    void registerWatchFolder(WatchFolder *folder);
    void uregisterWatchFolder(WatchFolder *folder);
    // The watch folder of exactly the file's parent folder, or null.
    WatchFolder *getWatchFolderForFile(const QString &path);
    // The outermost watch folder whose folder is the path itself or one of its ancestors,
    // or null.
    WatchFolder *getWatchFolderForPath(const QString &path);

    WatchFolderManager(const WatchFolderManager &) = delete;
    WatchFolderManager &operator=(const WatchFolderManager &) = delete;

protected:
    // Without taking the lock.
    WatchFolder *getWatchFolder(const QString &folder) const;

private:
    WatchFolderManager() = default;
    ~WatchFolderManager() = default;

    QMutex m_mutex;                          // guards m_mWatchFolders
    QMap<QString, WatchFolder *> m_mWatchFolders; // folder path -> watch folder, not owned

    static Singleton<WatchFolderManager> m_pInstance;
};

} // namespace CVCore

#endif // CVCORE_WATCHFOLDERMANAGER_H
