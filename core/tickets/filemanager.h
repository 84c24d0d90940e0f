#ifndef CVCORE_FILEMANAGER_H
#define CVCORE_FILEMANAGER_H

#include "corvanecore_global.h"

#include <QMap>
#include <QMutex>
#include <QSet>
#include <QString>

namespace CVCore {

template<typename T> class Singleton;

class CountManager;
class Flow;
class IJT;
class JobDBManager;
class Subject;

// The process-wide registry of files in process. It owns the unique job prefix that
// every job name carries ("_" + five base-36 digits + "_"; the digits are the job id
// and name the job's ticket), the files to be ignored once, the jobs held by
// checkpoints and the blocked files. Lives from the first instance() call until
// finalize(); any thread may call it.
class CORVANECORE_EXPORT FileManager
{
public:
    static FileManager *instance();
    static void finalize();

    // The five digits of a valid prefix at the start of `name` (either case), or empty.
    static QString getPrefix(const QString &name);
    // `name` with \ / : * ? " < > | replaced by "_".
    static QString fixupUnallowedSymbols(const QString &name);

    QString fileNameWithoutPrefix(const QString &name);
    // The absolute path with the prefix removed from its file name; a name without
    // prefix is returned unchanged (made absolute) and reported unless `quiet`.
    QString filePathWithoutPrefix(const QString &path, bool quiet = false);

    void addIgnoredFile(const QString &path);
    // True once for a path added with addIgnoredFile; the path is then forgotten.
    bool isIgnoredFile(const QString &path);

    // Set up by the host before the first name is generated; not owned.
    void setCountManager(CountManager *manager);
    void setJobDBManager(JobDBManager *manager);

    // A new unique prefix followed by `name` (without its old prefix when
    // `stripPrefix`); empty, after a report, while no counter manager is set or no id
    // is free.
    QString generateFileName(const QString &name, bool stripPrefix, bool quiet = false);
    // Whether the prefix digits `jobId` may have been given by this data root's counter
    // (in its spelling, not above its last issued id). A prefixed name that was not is
    // no job of this server, whatever it looks like.
    bool jobIdWasIssued(const QString &jobId);

    // Tickets of files; returned tickets are owned by the caller, null when there is none
    // or it is damaged (its file is then set aside, see IJT::open).
    IJT *getFileIJT(const QString &path);
    IJT *getFileIJTByPrefix(const QString &jobId);
    // Records `path` as the ticket's active file and saves the ticket; false, reported,
    // when the ticket file could not be written.
    bool setFileIJT(const QString &path, IJT *ticket);
    static bool fileIsAccessible(const IJT *ticket);
    // Whether the job may be moved on from the folder it lies in.
    static bool fileIsMobile(const IJT *ticket, const Flow *flow);

    // Jobs held by checkpoints.
    void acquireJobByCheckpoint(const QString &jobId);
    void releaseJobByCheckpoint(const QString &jobId);
    bool jobIsAcquiredByCheckpoint(const QString &jobId);

    // Blocked files: a configurator blocks a file while it produces it; the watch folders
    // hold back its events until it is unblocked, and unblock() delivers the last one.
    void block(const QString &path);
    void unblock(const QString &path);
    // True when the path is blocked; the event is then kept to be sent by unblock().
    bool isBlocked(const QString &path, Subject *subject, int event);
    // Drops the held-back events of a subject that is going away; does nothing when the
    // registry does not exist (it is not created for this).
    static void forgetSubject(Subject *subject);
    // Deletes a blocked file and forgets it; a path that is not blocked is only warned of.
    void removeBlocked(const QString &path);

    FileManager(const FileManager &) = delete;
    FileManager &operator=(const FileManager &) = delete;

private:
    FileManager();
    ~FileManager();

    static bool canStripPrefix(const QString &name);
    IJT *openTicket(const QString &fileName, const QString &origin);

    // A watch folder's event held back while its file is blocked.
    struct PendingEvent
    {
        Subject *subject = nullptr;
        int event = -1; // -1: none
    };

    // The first mutex: counter manager, ignored files, checkpoint jobs. Nothing that may
    // call back into the registry (file operations, watch folders) runs under it.
    QMutex m_mutex;
    QMap<QString, PendingEvent> m_mBlockedFiles; // guarded by m_blockedMutex
    QMutex m_blockedMutex; // the second mutex: blocked files only
    QSet<QString> m_sIgnoredFiles; // guarded by m_mutex
    QSet<QString> m_sCheckpointJobs; // guarded by m_mutex
    JobDBManager *m_pJobDBManager = nullptr; // not owned
    CountManager *m_pCountManager = nullptr; // not owned

    static Singleton<FileManager> m_pInstance;
};

} // namespace CVCore

#endif // CVCORE_FILEMANAGER_H
