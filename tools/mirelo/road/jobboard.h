#ifndef MIRELO_JOBBOARD_H
#define MIRELO_JOBBOARD_H

#include <QMutex>
#include <QSet>
#include <QString>

#include <atomic>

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
    // offers it again, or it goes away.
    void setWaiting(const QString &path, bool waiting);
    bool isWaiting(const QString &path) const;
    int waiting() const;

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
    mutable QMutex m_mutex; // guards m_waiting and the output of printStep
    QSet<QString> m_waiting;
    QSet<QString> m_notTaken; // guarded by m_mutex
    std::atomic<int> m_notTakenReports {0};
};

#endif // MIRELO_JOBBOARD_H
