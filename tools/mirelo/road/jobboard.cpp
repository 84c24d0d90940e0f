/*
 * Keeps the state that job threads share behind one mutex: why jobs wait, space waits with the
 * folders whose shortage was already reported, and entries never taken as jobs; it also serialises
 * the printed step lines. The road records a space wait with waitForSpace and clears it with
 * spaceWaitEnded when the job goes on, or with forgetSpaceWait when the job is dropped.
 */
#include "road/jobboard.h"

#include <QTime>

#include <cstdio>

JobBoard::JobBoard(const QString &problemFilesFolder) : m_problemFilesFolder(problemFilesFolder) { }

void JobBoard::printStep(const QString &flow, const QString &element, const QString &job,
                         const QString &where)
{
    // The line is formatted before the lock is taken, so only the write and the flush are
    // serialised; its fields are separated by two spaces.
    const QString line = QStringLiteral("%1  %2 / %3  %4  %5")
                             .arg(QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz")),
                                  flow, element, job, where);
    QMutexLocker locker(&m_mutex);
    std::fprintf(stdout, "%s\n", qPrintable(line));
    std::fflush(stdout);
}

void JobBoard::setWaiting(const QString &path, bool waiting, const QString &reason)
{
    QMutexLocker locker(&m_mutex);
    if (waiting)
        m_waiting.insert(path, reason);
    else
        m_waiting.remove(path);
}

bool JobBoard::isWaiting(const QString &path) const
{
    QMutexLocker locker(&m_mutex);
    return m_waiting.contains(path);
}

QString JobBoard::waitingReason(const QString &path) const
{
    QMutexLocker locker(&m_mutex);
    return m_waiting.value(path);
}

int JobBoard::waiting() const
{
    QMutexLocker locker(&m_mutex);
    return int(m_waiting.size());
}

bool JobBoard::waitForSpace(const SpaceWait &wait)
{
    QMutexLocker locker(&m_mutex);
    // A second wait for the same path replaces the first; the result is true only when the folder
    // had no reported shortage yet.
    m_spaceWaits.insert(wait.path, wait);
    if (m_shortFolders.contains(wait.folder))
        return false;
    m_shortFolders.insert(wait.folder);
    return true;
}

bool JobBoard::isWaitingForSpace(const QString &path) const
{
    QMutexLocker locker(&m_mutex);
    return m_spaceWaits.contains(path);
}

QString JobBoard::spaceWaitEnded(const QString &path)
{
    QMutexLocker locker(&m_mutex);
    const auto it = m_spaceWaits.constFind(path);
    if (it == m_spaceWaits.cend())
        return QString();
    const QString folder = it->folder;
    m_spaceWaits.erase(it);
    // The folder leaves the short set here even while other jobs still wait for it, so only the
    // first of them to go on gets it back; the rest get an empty string.
    return m_shortFolders.remove(folder) ? folder : QString();
}

QList<JobBoard::SpaceWait> JobBoard::spaceWaits() const
{
    QMutexLocker locker(&m_mutex);
    QList<SpaceWait> waits;
    for (const SpaceWait &wait : m_spaceWaits)
        waits.append(wait);
    return waits;
}

void JobBoard::forgetSpaceWait(const QString &path)
{
    QMutexLocker locker(&m_mutex);
    const auto it = m_spaceWaits.constFind(path);
    if (it == m_spaceWaits.cend())
        return;
    const QString folder = it->folder;
    m_spaceWaits.erase(it);
    // The shortage is forgotten only when no other job still waits for the same folder.
    for (const SpaceWait &wait : std::as_const(m_spaceWaits)) {
        if (wait.folder == folder)
            return;
    }
    // No job waits for this folder any more: a later shortage there is news again.
    m_shortFolders.remove(folder);
}

void JobBoard::setNotTaken(const QString &path, bool notTaken)
{
    QMutexLocker locker(&m_mutex);
    if (!notTaken) {
        m_notTaken.remove(path);
        return;
    }
    // Every call that sets the mark adds a report, even for a path already in the set.
    m_notTaken.insert(path);
    ++m_notTakenReports;
}

bool JobBoard::isNotTaken(const QString &path) const
{
    QMutexLocker locker(&m_mutex);
    return m_notTaken.contains(path);
}
