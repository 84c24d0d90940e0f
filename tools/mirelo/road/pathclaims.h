#ifndef MIRELO_PATHCLAIMS_H
#define MIRELO_PATHCLAIMS_H

#include <QMutex>
#include <QSet>
#include <QString>

// The paths of jobs that wait for a job thread or are in work. A watch folder may
// announce one job twice (a changed item, a renamed job seen by a scan before it was
// marked known, a reload offering waiting jobs again); a second claim of a path is
// refused, so no two job threads ever handle one job.
class PathClaims
{
public:
    bool claim(const QString &path)
    {
        QMutexLocker locker(&m_mutex);
        if (m_paths.contains(path))
            return false;
        m_paths.insert(path);
        return true;
    }
    void release(const QString &path)
    {
        QMutexLocker locker(&m_mutex);
        m_paths.remove(path);
    }
    bool isEmpty() const
    {
        QMutexLocker locker(&m_mutex);
        return m_paths.isEmpty();
    }

private:
    mutable QMutex m_mutex; // guards m_paths
    QSet<QString> m_paths;
};

#endif // MIRELO_PATHCLAIMS_H
