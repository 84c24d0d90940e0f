#ifndef CVCORE_LOGMANAGER_H
#define CVCORE_LOGMANAGER_H

#include "corvanecore_global.h"
#include "messages/jobrecord.h"
#include "messages/logmessage.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QString>
#include <QVariant>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

class QSqlQuery;

namespace CVCore {

template<typename T> class Singleton;

class DatabaseThread;
class Flow;
class IJT;
class ILogInterface;

enum LogMessaging { LogMessagingOff = 0, LogMessagingFull = 1 };
enum DatabaseOpenRes { DatabaseOpened = 0, DatabaseOpenFailed = 1, DatabaseNotClosed = 2 };
enum ProgressType { ProgressTypeValue = 0, ProgressTypeLabel = 1 };

// The job log: entries in the SQLite file "ServerLogs.db3" with the statistics of job
// states and folders, and the records of the jobs that are running. All SQL runs on
// one thread of its own in call order; every public operation waits for its work to
// be done. The file is kept in write-ahead-log mode: with LogMessagingFull an entry is
// on the disk when its call returns, and readers in other processes (read-only
// connections) see every entry written so far, while the server runs and after it. A
// process-wide singleton; any thread may call. A message handler must not call it
// (the log thread reports its failures through the message chain while the caller
// waits).
class CORVANECORE_EXPORT LogManager
{
public:
    static LogManager *instance();
    static void finalize();

    DatabaseOpenRes setDatabaseFiles(const QString &folder);
    QString getDatabaseFile() const;
    void setLogMessaging(LogMessaging mode);
    void stopServerLog();
    void closeDatabase();
    // -1 deletes every entry; otherwise the entries older than that many seconds.
    void deleteLogItems(int seconds);
    void deleteStatisticsItems();
    void addJobStateItem(const QString &state, const QDateTime &since);
    void addFolderStatItem(const QString &folder, const QDateTime &since);
    void getLogRecords(const QDateTime &after, QList<LogRecord> &records);

    // While a thread defers its commits, its entries are queued and its calls return
    // without waiting for the disk; endDeferredCommits() commits everything queued in
    // one transaction and returns when it is durable. Entries of other threads are
    // durable when their calls return, as always, and take the queued ones along.
    // For a burst of entries from one thread (the start of many flows), which would
    // otherwise cost one flush each. One deferring thread at a time; not nested.
    void beginDeferredCommits();
    void endDeferredCommits();

    void addLogItem(unsigned jobId, Severity severity, const LogMessage &message, QString *output);
    void addLogItem(const QString &sender, Severity severity, const LogMessage &message,
                    QString *output);

    // Job logs: the caller owns the returned log object. With a ticket and a flow, a
    // job log whose context comes from the ticket's active action; without, a module
    // log named after the module.
    ILogInterface *createLogInterface(const QString &module, const IJT *ticket, const Flow *flow);
    ILogInterface *createLogInterface(const QString &module, const QString &flow,
                                      const QString &element, bool shown);
    void changeJobParameters(unsigned jobId, const JobRecord &record);
    void addProgressInfo(unsigned jobId, ProgressType type, const QVariant &value);
    void finalizeJob(unsigned jobId);
    QString getProgressInfo();

    virtual ~LogManager();

    LogManager(const LogManager &) = delete;
    LogManager &operator=(const LogManager &) = delete;

private:
    LogManager();

    unsigned issueJobId(const JobRecord &record);
    QString composeEntryText(Severity severity, const LogMessage &message) const;
    struct PendingEntry
    {
        Severity severity;
        LogMessage message;
        QDateTime time; // when it was logged, not when it reached the disk
    };

    void insertEntry(const PendingEntry &entry);
    // Stores one entry and returns when it is committed (at once, without waiting, on
    // a thread that defers its commits). Entries that arrive while a commit is under
    // way are committed together in the next transaction.
    void commitEntry(int eventType, Severity severity, const LogMessage &message);
    // Returns when every entry queued up to `upTo` is committed, committing the queue
    // itself when no other thread is doing so. `lock` holds m_commitMutex.
    void waitCommitted(std::unique_lock<std::mutex> &lock, quint64 upTo, int eventType);
    void flushEntries();
    void dropInsertQuery();
    static void updateStatistics(const QString &connection, const QString &table,
                                 const QString &column, const QString &key,
                                 const QDateTime &since, const QString &origin);

    QMap<unsigned, JobRecord *> m_mJobRecords; // guarded by m_mutex
    unsigned m_nLastJobId = 0;                 // guarded by m_mutex
    QString m_sDatabaseFile;                   // guarded by m_mutex
    LogMessaging m_eLogMessaging = LogMessagingFull; // guarded by m_mutex
    DatabaseThread *m_pThread;
    // The prepared insert of entries, reused for every entry; created, used and deleted
    // on the log thread only.
    QSqlQuery *m_pInsertQuery = nullptr;
    mutable QMutex m_mutex; // serialises every public operation but the entries' commits

    // Group commit of entries. Several job threads log at once; each waits for its entry
    // to be durable, but one transaction (one flush in "Full") serves all the entries
    // that queued up while the previous one was committed. The caller that finds no
    // commit under way commits the queue on the log thread; the others wait for it.
    std::mutex m_commitMutex; // guards the five members below
    std::condition_variable m_commitDone;
    std::vector<PendingEntry> m_pendingEntries;
    std::thread::id m_deferringThread; // none when no thread defers
    quint64 m_nQueuedEntries = 0;
    quint64 m_nCommittedEntries = 0;
    bool m_bCommitting = false;

    static Singleton<LogManager> m_pInstance;
};

} // namespace CVCore

#endif // CVCORE_LOGMANAGER_H
