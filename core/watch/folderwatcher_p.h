#ifndef CVCORE_FOLDERWATCHER_P_H
#define CVCORE_FOLDERWATCHER_P_H

#include <QString>
#include <QStringList>

#include <functional>

namespace CVCore {

// Tells a watch thread that its folder has changed, so that it scans now rather than at
// the end of its scan period (folderwatcher_linux.cpp). A wake-up only: the scan and its
// stability test decide what is reported. Every method is called on the watch thread;
// `wake` is called on the process's notification reader and must only set a flag.
class FolderWatcher
{
public:
    explicit FolderWatcher(std::function<void()> wake);
    ~FolderWatcher(); // drops every watch; `wake` is not called once this returns

    FolderWatcher(const FolderWatcher &) = delete;
    FolderWatcher &operator=(const FolderWatcher &) = delete;

    // Starts watching the folder itself (links to it followed). Entries with hidden names
    // wake the thread only with `watchHidden`, and the system's own hidden-prefix names
    // never. False, with the system's reason in `error`, when notifications cannot be
    // had for it (limits reached, no permission, no such folder).
    bool watchFolder(const QString &folder, bool watchHidden, QString *error);
    // False until watchFolder() succeeds, and again once the watch is gone (the folder
    // deleted, moved away or unmounted): the caller watches it again by path.
    bool isWatching() const;
    // Watches the trees of these folders (items waiting for their stability period) as
    // well, up to a limit of folders, and stops watching the trees watched before that
    // are not among them.
    void watchTrees(const QStringList &folders);

    struct Client; // what the process's notification reader keeps of a watcher

private:
    Client *m_pClient; // registered with the reader
};

} // namespace CVCore

#endif // CVCORE_FOLDERWATCHER_P_H
