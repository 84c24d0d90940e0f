/*
 * Keeps the job database behind a DatabaseThread. Each public method takes m_mutex, then hands a
 * lambda to request(), which runs it on the thread that owns the connection named kConnection and
 * blocks until it is done. The lambdas capture the caller's locals by reference, and results come
 * back through those locals; this only works because request() waits. setDatabaseFiles() has to
 * come first: the other methods return at once while the file path is empty.
 */
#include "databases/jobdbmanager.h"
#include "databases/databasethread.h"
#include "databases/sqlitefile_p.h"
#include "messages/messagelog.h"
#include "messages/singleton_p.h"

#include <QDir>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

namespace CVCore {

namespace {

// The connection name the thread registers and every lambda looks up; QSqlDatabase::database()
// finds the connection only under this exact name.
const QString kConnection = QStringLiteral("JobDBConnection");

// Request event types (QEvent::User + n).
enum JobDBRequest {
    // Added to QEvent::User by the thread; the values only tell the requests apart.
    SetJobDBEvent = 1001,
    CloseJobDBEvent = 1002,
    AddJobDBEvent = 1003,
    RemoveJobsDBEvent = 1005,
    GetJobsDBEvent = 1006
};

void reportQueryError(const char *text, const QString &origin, const QSqlQuery &query)
{
    logError(QString::fromLatin1(text), origin, QStringLiteral("Error message"),
             query.lastError().text());
}

// Runs on the database thread. An empty path fails before the connection is touched;
// database(kConnection, false) fetches the registered connection without opening it, and
// openSqliteFile() opens or recreates the file.
JobDBOpenRes openJobDatabase(const QString &path)
{
    const QString origin = QStringLiteral("JobDBManagerThread::setDatabaseFiles");
    if (path.isEmpty())
        return JobDBOpenFailed;
    QSqlDatabase db = QSqlDatabase::database(kConnection, false);
    JobDBOpenRes result = JobDBOpened;
    switch (openSqliteFile(db, path, origin)) {
    case SqliteOpened:
        break;
    case SqliteRecreated:
        result = JobDBRecreated;
        break;
    case SqliteFailed:
        return JobDBOpenFailed;
    }
    // The table is created only when missing; an existing "jobs" table is used as found. jobid is
    // unique, so one row per job.
    if (!db.tables().contains(QStringLiteral("jobs"))) {
        QSqlQuery query(db);
        if (!query.exec(QStringLiteral("create table jobs (id integer primary key autoincrement, "
                                       "username text, jobid text not null unique)"))) {
            reportQueryError("Failed to create table in database", origin, query);
            return JobDBOpenFailed;
        }
    }
    QSqlQuery pragma(db);
    if (!pragma.exec(QStringLiteral("PRAGMA synchronous = OFF")))
        reportQueryError("Failed to set log jobs type", origin, pragma);
    return result;
}

} // namespace

Singleton<JobDBManager> JobDBManager::m_pInstance;

// Waits for the thread, so its connection exists before the first request.
JobDBManager::JobDBManager() : m_pThread(new DatabaseThread(kConnection))
{
    m_pThread->startAndWait();
}

JobDBManager::~JobDBManager()
{
    delete m_pThread;
}

JobDBManager *JobDBManager::instance()
{
    return m_pInstance.instance([] { return new JobDBManager; });
}

void JobDBManager::finalize()
{
    m_pInstance.finalize([](JobDBManager *manager) { delete manager; });
}

JobDBOpenRes JobDBManager::setDatabaseFiles(const QString &folder)
{
    QMutexLocker locker(&m_mutex);
    // For example "/data" becomes "/data/JobDatabase.db3"; an empty folder clears the path, which
    // makes every later method a no-op until a folder is set again.
    m_sDatabaseFile = folder.isEmpty()
            ? QString()
            : QDir(folder).absoluteFilePath(QStringLiteral("JobDatabase.db3"));
    // The lambda reads this local copy, so the database thread never reads m_sDatabaseFile.
    const QString path = m_sDatabaseFile;
    // Stays JobDBOpenFailed when request() returns without running the work.
    JobDBOpenRes result = JobDBOpenFailed;
    m_pThread->request(SetJobDBEvent, [&] { result = openJobDatabase(path); });
    return result;
}

QString JobDBManager::getDatabaseFile() const
{
    QMutexLocker locker(&m_mutex);
    return m_sDatabaseFile;
}

void JobDBManager::addJob(const QString &jobId, const QString &userName)
{
    QMutexLocker locker(&m_mutex);
    if (m_sDatabaseFile.isEmpty())
        return;
    // Update, then select, then insert. A job already stored under another user is updated, found
    // by the select, and not inserted again. A new job updates no row, is not found, and is
    // inserted. Errors are logged and the next step still runs.
    m_pThread->request(AddJobDBEvent, [&] {
        const QString origin = QStringLiteral("JobDBManagerThread::addJob");
        QSqlDatabase db = QSqlDatabase::database(kConnection, false);
        QSqlQuery update(db);
        update.prepare(QStringLiteral("update jobs set username = :username where jobid = :jobid"));
        update.bindValue(QStringLiteral(":username"), userName);
        update.bindValue(QStringLiteral(":jobid"), jobId);
        if (!update.exec())
            reportQueryError("Failed to update job in database", origin, update);
        QSqlQuery select(db);
        select.prepare(QStringLiteral(
                "select username, jobid from jobs where username = :username and jobid = :jobid"));
        select.bindValue(QStringLiteral(":username"), userName);
        select.bindValue(QStringLiteral(":jobid"), jobId);
        if (!select.exec())
            reportQueryError("Failed to select jobs from database", origin, select);
        if (select.next())
            return;
        QSqlQuery insert(db);
        insert.prepare(QStringLiteral("insert into jobs (username, jobid) values (:username, :jobid)"));
        insert.bindValue(QStringLiteral(":username"), userName);
        insert.bindValue(QStringLiteral(":jobid"), jobId);
        if (!insert.exec())
            reportQueryError("Failed to add job into database", origin, insert);
    });
}

void JobDBManager::removeJobs(const QStringList &jobIds)
{
    QMutexLocker locker(&m_mutex);
    if (m_sDatabaseFile.isEmpty())
        return;
    // One delete per id; an id with no row deletes nothing without error, and a failed delete does
    // not stop the rest.
    m_pThread->request(RemoveJobsDBEvent, [&] {
        QSqlDatabase db = QSqlDatabase::database(kConnection, false);
        for (const QString &jobId : jobIds) {
            QSqlQuery query(db);
            query.prepare(QStringLiteral("delete from jobs where jobid = :jobid"));
            query.bindValue(QStringLiteral(":jobid"), jobId);
            if (!query.exec()) {
                reportQueryError("Failed to remove job from database",
                                 QStringLiteral("JobDBManagerThread::removeJobs"), query);
            }
        }
    });
}

void JobDBManager::getJobs(QList<JobDBInfo> &jobs)
{
    QMutexLocker locker(&m_mutex);
    if (m_sDatabaseFile.isEmpty())
        return;
    QList<JobDBInfo> rows;
    m_pThread->request(GetJobsDBEvent, [&] {
        QSqlQuery query(QSqlDatabase::database(kConnection, false));
        query.setForwardOnly(true);
        if (!query.exec(QStringLiteral("select username, jobid from jobs"))) {
            reportQueryError("Failed to select jobs from database",
                             QStringLiteral("JobDBManagerThread::getJobs"), query);
            return;
        }
        while (query.next())
            rows.append(JobDBInfo{ query.value(1).toString(), query.value(0).toString() });
    });
    // Replaces `jobs` even when the query failed, leaving it empty; it is left untouched only when
    // no file is set.
    jobs = rows;
}

void JobDBManager::closeDatabase()
{
    QMutexLocker locker(&m_mutex);
    if (m_sDatabaseFile.isEmpty())
        return;
    // m_sDatabaseFile stays set after this, so later calls still reach request().
    m_pThread->close(CloseJobDBEvent);
}

} // namespace CVCore
