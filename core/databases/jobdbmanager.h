#ifndef CVCORE_JOBDBMANAGER_H
#define CVCORE_JOBDBMANAGER_H

#include "corvanecore_global.h"

#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>

namespace CVCore {

template<typename T> class Singleton;

class DatabaseThread;

struct JobDBInfo
{
    QString jobId;
    QString userName;
};

enum JobDBOpenRes { JobDBOpened = 0, JobDBOpenFailed = 1, JobDBRecreated = 2 };

// Which user submitted which job: the SQLite file "JobDatabase.db3", kept on a thread of
// its own with the same request protocol as the log database. A process-wide
// singleton; any thread may call, each call blocks until its work is done. Nothing is
// done while no database file has been set.
class CORVANECORE_EXPORT JobDBManager
{
public:
    static JobDBManager *instance();
    static void finalize();

    JobDBOpenRes setDatabaseFiles(const QString &folder);
    QString getDatabaseFile() const;
    void addJob(const QString &jobId, const QString &userName);
    void removeJobs(const QStringList &jobIds);
    void getJobs(QList<JobDBInfo> &jobs);
    void closeDatabase();

    virtual ~JobDBManager();

    JobDBManager(const JobDBManager &) = delete;
    JobDBManager &operator=(const JobDBManager &) = delete;

private:
    JobDBManager();

    QString m_sDatabaseFile; // guarded by m_mutex
    DatabaseThread *m_pThread;
    mutable QMutex m_mutex; // serialises every public operation

    static Singleton<JobDBManager> m_pInstance;
};

} // namespace CVCore

#endif // CVCORE_JOBDBMANAGER_H
