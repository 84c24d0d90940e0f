#ifndef MIRELO_FOLDERCLAIM_H
#define MIRELO_FOLDERCLAIM_H

#include <QString>

#include <memory>

// A watched folder's claim by one server. Two servers with different data roots
// watching one folder would both name its jobs, from two counters, and issue colliding
// ids; the claim makes the second one refuse the folder. The claim is a file of the
// system's hidden pattern in the folder (never seen as a job, not even by a folder that
// watches hidden files) holding the claiming server's data root, host name and process
// id, with an exclusive lock (flock) held for as long as the claim lives. A server
// killed outright leaves the file but no lock: the next claim takes it over. The lock
// is taken and released with the file, so it is local to the machine on file systems
// where flock does not reach the server (some NFS set-ups).
// Owned and used by the server's main thread.
class FolderClaim
{
public:
    ~FolderClaim(); // releases: removes the file, then lets the lock go

    FolderClaim(const FolderClaim &) = delete;
    FolderClaim &operator=(const FolderClaim &) = delete;

    static QString fileName();

    // Claims `folder` for the server of `dataRoot`. Null when another live claim holds
    // it (its holder in `error`, as a sentence) or the claim file cannot be written.
    // `takenOver` tells of a stale claim (its holder, as a sentence) that was replaced.
    static std::unique_ptr<FolderClaim> take(const QString &folder, const QString &dataRoot,
                                             QString &error, QString &takenOver);

private:
    FolderClaim(const QString &path, int fd) : m_path(path), m_fd(fd) { }

    const QString m_path;
    const int m_fd;
};

#endif // MIRELO_FOLDERCLAIM_H
