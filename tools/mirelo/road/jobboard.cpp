#include "road/jobboard.h"

#include <QTime>

#include <cstdio>

JobBoard::JobBoard(const QString &problemFilesFolder) : m_problemFilesFolder(problemFilesFolder) { }

void JobBoard::printStep(const QString &flow, const QString &element, const QString &job,
                         const QString &where)
{
    const QString line = QStringLiteral("%1  %2 / %3  %4  %5")
                             .arg(QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz")),
                                  flow, element, job, where);
    QMutexLocker locker(&m_mutex);
    std::fprintf(stdout, "%s\n", qPrintable(line));
    std::fflush(stdout);
}

void JobBoard::setWaiting(const QString &path, bool waiting)
{
    QMutexLocker locker(&m_mutex);
    if (waiting)
        m_waiting.insert(path);
    else
        m_waiting.remove(path);
}

bool JobBoard::isWaiting(const QString &path) const
{
    QMutexLocker locker(&m_mutex);
    return m_waiting.contains(path);
}

int JobBoard::waiting() const
{
    QMutexLocker locker(&m_mutex);
    return int(m_waiting.size());
}

void JobBoard::setNotTaken(const QString &path, bool notTaken)
{
    QMutexLocker locker(&m_mutex);
    if (!notTaken) {
        m_notTaken.remove(path);
        return;
    }
    m_notTaken.insert(path);
    ++m_notTakenReports;
}

bool JobBoard::isNotTaken(const QString &path) const
{
    QMutexLocker locker(&m_mutex);
    return m_notTaken.contains(path);
}
