#ifndef MIRELO_FOLDERJOBS_H
#define MIRELO_FOLDERJOBS_H

#include "watch/subject.h"

#include <QList>
#include <QMutex>
#include <QSet>
#include <QString>

#include <atomic>
#include <memory>

namespace CVCore
{
class Flow;
class FlowObject;
class ILogInterface;
class IJT;
class WatchFolder;
} // namespace CVCore

// What the jobs of every watch folder share: the problem files folder, the counts of
// the summary, the jobs that stay where they are, and the printing of job steps (one
// line each on stdout). Any watch thread may call it.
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

    // A job that no connection takes stays in its folder until it changes.
    void setWaiting(const QString &path, bool waiting);
    bool isWaiting(const QString &path) const;
    int waiting() const;

private:
    const QString m_problemFilesFolder;
    std::atomic<int> m_done {0};
    std::atomic<int> m_failed {0};
    mutable QMutex m_mutex; // guards m_waiting and the output of printStep
    QSet<QString> m_waiting;
};

// One outgoing connection of a Folder element, checked when the flows were loaded.
struct Route
{
    QString connectionId;
    QString label; // the connection's name in quotes, or its id
    QString destinationId;
    QString destinationName;
    QString destinationFolder;
    bool allOtherFiles = false; // takes only what no sibling connection passes
    bool endPoint = false; // the destination has no outgoing connection
    bool strip = false; // the destination strips the unique prefix
};

// The observer of the watch folder behind one Folder element: the road of every job
// that arrives there. A job gets its unique name and ticket, the connections are asked
// whether they take it, and it is moved into the first destination that does (copied,
// with a name and ticket of its own, into every further one). Each step is written to
// the job log before the next; the ticket always names where the job is going before
// the file goes there, so a server killed at any moment finds every job again on the
// next start, once. Runs on the watch thread; owns its copy of the flow, which no
// other thread reads.
class FolderJobs : public CVCore::Observer
{
public:
    FolderJobs(JobBoard *board, CVCore::Flow *flow, const QString &elementId, const QString &folder,
               const QList<Route> &routes);
    ~FolderJobs() override;

    void setWatchFolder(CVCore::WatchFolder *watchFolder) { m_watchFolder = watchFolder; }
    CVCore::WatchFolder *watchFolder() const { return m_watchFolder; }
    QString folder() const { return m_folder; }

    void update(CVCore::Subject *subject, int event, void *data) override;

private:
    struct Job;

    void handleItem(const QString &path);
    // The job behind `path`: an existing job with its ticket, or a new one named and
    // ticketed here. Null, with `error`, when that fails.
    CVCore::IJT *takeJob(const QString &path, Job &job, QString &error);
    bool ticketExists(const QString &jobId) const;
    // Records in the ticket that the job has reached `elementId` at `path`: an action
    // for the element and the element's job state, e-mail and hierarchy fields.
    void arrive(CVCore::IJT *ticket, const QString &elementId, const QString &path) const;
    bool saveTicket(CVCore::IJT *ticket, const QString &path) const;
    void route(Job &job);
    bool copyTo(Job &job, const QList<const Route *> &routes);
    void moveTo(Job &job, const Route &route);
    void stay(Job &job, const QString &reason);
    void fail(Job &job, const QString &reason);
    void countFolderTime(CVCore::IJT *ticket) const;
    QString flowName() const;

    JobBoard *m_board;
    std::unique_ptr<CVCore::Flow> m_flow;
    const QString m_elementId;
    QString m_elementName;
    QString m_module;
    const QString m_folder;
    const QList<Route> m_routes;
    CVCore::WatchFolder *m_watchFolder = nullptr; // not owned
};

#endif // MIRELO_FOLDERJOBS_H
