#ifndef CVCORE_DATABASETHREAD_H
#define CVCORE_DATABASETHREAD_H

#include "corvanecore_global.h"

#include <QEvent>
#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace CVCore {

// The reply record of one request; lives on the caller's stack. The database thread
// sets `done` under `mutex` and signals `condition`, which wakes the caller at once.
struct DatabaseReply
{
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false; // guarded by mutex
};

// A request event: its type names the operation (QEvent::User + n), its work runs on
// the database thread, and its reply is signalled when the work is done.
class CORVANECORE_EXPORT DatabaseRequestEvent : public QEvent
{
public:
    DatabaseRequestEvent(int type, std::function<void()> work, DatabaseReply *reply);
    ~DatabaseRequestEvent() override;

    void execute();

private:
    std::function<void()> m_work;
    DatabaseReply *m_pReply;
};

// Lives on the database thread and carries out the request events posted to it.
class CORVANECORE_EXPORT DatabaseListener : public QObject
{
public:
    DatabaseListener();
    bool event(QEvent *event) override;
};

// The thread that owns one named SQLite connection ("QSQLITE") and runs every
// statement of its database, in the order of the requests. The log database and the
// job database each have one. Requests block their caller until done; the manager
// above serialises its callers with its own mutex. close() closes and unregisters the
// connection and ends the event loop; a request after that returns at once, doing
// nothing, instead of waiting for a thread that is gone.
class CORVANECORE_EXPORT DatabaseThread : public QThread
{
public:
    explicit DatabaseThread(const QString &connectionName);
    ~DatabaseThread() override;

    // Starts the thread and returns when its listener and connection exist.
    void startAndWait();
    // Runs `work` on the database thread as an event of type QEvent::User + `type` and
    // returns when it has been carried out. False when the thread no longer runs.
    bool request(int type, const std::function<void()> &work);
    // The last request: closes the connection and ends the event loop.
    void close(int type);
    // Ends the event loop (if still running) and joins the thread.
    void shutdown();

    QString connectionName() const { return m_sConnectionName; }

protected:
    void run() override;

private:
    const QString m_sConnectionName;
    DatabaseListener *m_pListener = nullptr; // lives on the thread; created and deleted by run()
    std::mutex m_readyMutex;                 // guards m_bReady and m_bFinished
    std::condition_variable m_readyCondition;
    bool m_bReady = false;
    bool m_bFinished = false; // run() has ended
    std::atomic<bool> m_bAccepting{ false };
};

} // namespace CVCore

#endif // CVCORE_DATABASETHREAD_H
