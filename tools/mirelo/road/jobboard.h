#ifndef MIRELO_JOBBOARD_H
#define MIRELO_JOBBOARD_H

#include <QList>
#include <QMap>
#include <QMutex>
#include <QSet>
#include <QString>

#include <atomic>
#include <memory>

class ElementHandler;

// What the jobs of every element share: the problem files folder, the counts of the
// summary, the jobs that stay where they are, the entries that are never jobs, and the
// printing of job steps (one line each on stdout). Any thread may call it.
class JobBoard
{
public:
    explicit JobBoard(const QString &problemFilesFolder);

    QString problemFilesFolder() const { return m_problemFilesFolder; }

    // One line: time, flow, element, job name and where it went.
    void printStep(const QString &flow, const QString &element, const QString &job,
                   const QString &where);
    void jobDone() { ++m_done; }
    void jobFailed() { ++m_failed; }
    int done() const { return m_done.load(); }
    int failed() const { return m_failed.load(); }

    // A job that no connection takes stays in its folder until it changes, a reload
    // offers it again, or it goes away. The reason it gave is kept, so that a job retried
    // for the same reason is not reported again at every retry.
    void setWaiting(const QString &path, bool waiting, const QString &reason = QString());
    bool isWaiting(const QString &path) const;
    QString waitingReason(const QString &path) const;
    int waiting() const;

    // Jobs that found no space where they had to go wait where they are and are tried
    // again on a period. The first job short of space at a folder makes the shortage
    // news (true), and the first job that goes on again ends it (the folder is
    // returned), so a full disk is reported twice, not once per job and retry.
    struct SpaceWait
    {
        std::weak_ptr<ElementHandler> handler;
        QString path;
        QString folder; // where the space lacked
        qint64 needed = 0; // bytes the job needs there
    };
    bool waitForSpace(const SpaceWait &wait);
    bool isWaitingForSpace(const QString &path) const;
    // The job once at `path` went on (or went away): the folder whose shortage ends, if any.
    QString spaceWaitEnded(const QString &path);
    QList<SpaceWait> spaceWaits() const;
    // The job at `path` is gone or its element stopped: no retry, and no report.
    void forgetSpaceWait(const QString &path);

    // An entry of a watched folder that is never a job (a link, a pipe, a name that is not
    // UTF-8, an entry that cannot be read): it is reported once and stays untouched. The
    // count is of reports, for the summary.
    void setNotTaken(const QString &path, bool notTaken);
    bool isNotTaken(const QString &path) const;
    int notTaken() const { return m_notTakenReports.load(); }

private:
    const QString m_problemFilesFolder;
    std::atomic<int> m_done {0};
    std::atomic<int> m_failed {0};
    mutable QMutex m_mutex; // guards the containers below and the output of printStep
    QMap<QString, QString> m_waiting; // path -> why it waits
    QMap<QString, SpaceWait> m_spaceWaits; // by path
    QSet<QString> m_shortFolders; // folders whose shortage was reported and not yet ended
    QSet<QString> m_notTaken;
    std::atomic<int> m_notTakenReports {0};
};

#endif // MIRELO_JOBBOARD_H
