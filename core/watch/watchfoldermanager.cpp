#include "watch/watchfoldermanager.h"
#include "messages/singleton_p.h"
#include "watch/watchfolder.h"

#include <QDir>
#include <QFileInfo>

namespace CVCore {

Singleton<WatchFolderManager> WatchFolderManager::m_pInstance;

WatchFolderManager *WatchFolderManager::instance()
{
    return m_pInstance.instance([] { return new WatchFolderManager; });
}

void WatchFolderManager::finalize()
{
    m_pInstance.finalize([](WatchFolderManager *manager) { delete manager; });
}

void WatchFolderManager::registerWatchFolder(WatchFolder *folder)
{
    if (!folder)
        return;
    QMutexLocker locker(&m_mutex);
    m_mWatchFolders.insert(folder->getFolder(), folder);
}

void WatchFolderManager::uregisterWatchFolder(WatchFolder *folder)
{
    if (!folder)
        return;
    QMutexLocker locker(&m_mutex);
    // Only its own entry: another watch folder may have taken the path over since.
    auto it = m_mWatchFolders.find(folder->getFolder());
    if (it != m_mWatchFolders.end() && it.value() == folder)
        m_mWatchFolders.erase(it);
}

WatchFolder *WatchFolderManager::getWatchFolderForFile(const QString &path)
{
    const QString parent = QFileInfo(path).absolutePath();
    QMutexLocker locker(&m_mutex);
    return getWatchFolder(parent);
}

WatchFolder *WatchFolderManager::getWatchFolderForPath(const QString &path)
{
    // A folder contains the path when the path is the folder or lies below it: "/hot"
    // does not contain "/hotter/a.pdf" nor "/x/hot/a.pdf". In key order a folder comes
    // before its subfolders, so the outermost one wins.
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QMutexLocker locker(&m_mutex);
    for (auto it = m_mWatchFolders.cbegin(); it != m_mWatchFolders.cend(); ++it) {
        const QString &key = it.key();
        if (absolute == key
            || (absolute.startsWith(key)
                && (key.endsWith(QLatin1Char('/')) || absolute.at(key.size()) == QLatin1Char('/')))) {
            return it.value();
        }
    }
    return nullptr;
}

WatchFolder *WatchFolderManager::getWatchFolder(const QString &folder) const
{
    return m_mWatchFolders.value(folder, nullptr);
}

} // namespace CVCore
