#include "databases/databasethread.h"

#include <QCoreApplication>
#include <QSqlDatabase>

namespace CVCore {

DatabaseRequestEvent::DatabaseRequestEvent(int type, std::function<void()> work,
                                           DatabaseReply *reply)
    : QEvent(static_cast<QEvent::Type>(QEvent::User + type)), m_work(std::move(work)),
      m_pReply(reply)
{
}

DatabaseRequestEvent::~DatabaseRequestEvent()
{
    // An event destroyed unprocessed (the loop ended first) must still release its
    // caller.
    if (m_pReply) {
        // Notified under the lock: the caller may destroy the reply once it sees done.
        std::lock_guard<std::mutex> locker(m_pReply->mutex);
        m_pReply->done = true;
        m_pReply->condition.notify_all();
    }
}

void DatabaseRequestEvent::execute()
{
    // The caller holds the reply's lock from before posting until it waits: taking it
    // here orders everything the caller did first before the work, also for
    // ThreadSanitizer, which cannot see into Qt's event queue.
    {
        std::lock_guard<std::mutex> handoff(m_pReply->mutex);
    }
    if (m_work)
        m_work();
    DatabaseReply *reply = m_pReply;
    m_pReply = nullptr;
    // Notified under the lock: the caller may destroy the reply once it sees done.
    std::lock_guard<std::mutex> locker(reply->mutex);
    reply->done = true;
    reply->condition.notify_all();
}

DatabaseListener::DatabaseListener() = default;

bool DatabaseListener::event(QEvent *event)
{
    if (event->type() > QEvent::User && event->type() < QEvent::MaxUser) {
        if (auto *request = dynamic_cast<DatabaseRequestEvent *>(event)) {
            request->execute();
            return true;
        }
    }
    return QObject::event(event);
}

DatabaseThread::DatabaseThread(const QString &connectionName) : m_sConnectionName(connectionName)
{
}

DatabaseThread::~DatabaseThread()
{
    shutdown();
}

void DatabaseThread::startAndWait()
{
    start(QThread::InheritPriority);
    std::unique_lock<std::mutex> locker(m_readyMutex);
    m_readyCondition.wait(locker, [this] { return m_bReady; });
}

void DatabaseThread::run()
{
    m_pListener = new DatabaseListener;
    QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_sConnectionName);
    m_bAccepting = true;
    {
        std::lock_guard<std::mutex> locker(m_readyMutex);
        m_bReady = true;
    }
    m_readyCondition.notify_all();

    exec();

    m_bAccepting = false;
    // Requests still queued are destroyed with the listener's events, which releases
    // their callers.
    QCoreApplication::removePostedEvents(m_pListener);
    delete m_pListener;
    m_pListener = nullptr;
    if (QSqlDatabase::contains(m_sConnectionName)) {
        {
            QSqlDatabase db = QSqlDatabase::database(m_sConnectionName, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(m_sConnectionName);
    }
    // Said under the lock, so that shutdown() knows (and ThreadSanitizer sees) that
    // run() is over: QThread joins through a QWaitCondition it cannot see into.
    std::lock_guard<std::mutex> locker(m_readyMutex);
    m_bFinished = true;
    m_readyCondition.notify_all();
}

bool DatabaseThread::request(int type, const std::function<void()> &work)
{
    if (!m_bAccepting)
        return false;
    DatabaseReply reply;
    std::unique_lock<std::mutex> locker(reply.mutex);
    QCoreApplication::postEvent(m_pListener, new DatabaseRequestEvent(type, work, &reply));
    reply.condition.wait(locker, [&reply] { return reply.done; });
    return true;
}

void DatabaseThread::close(int type)
{
    request(type, [this] {
        {
            QSqlDatabase db = QSqlDatabase::database(m_sConnectionName, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(m_sConnectionName);
        m_bAccepting = false;
        quit();
    });
}

void DatabaseThread::shutdown()
{
    m_bAccepting = false;
    if (isRunning())
        quit();
    {
        std::unique_lock<std::mutex> locker(m_readyMutex);
        if (m_bReady)
            m_readyCondition.wait(locker, [this] { return m_bFinished; });
    }
    wait();
}

} // namespace CVCore
