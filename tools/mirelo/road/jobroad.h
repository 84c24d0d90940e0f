#ifndef MIRELO_JOBROAD_H
#define MIRELO_JOBROAD_H

#include "road/job.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>

class ElementHandler;
class FlowClones;
class JobBoard;
class PathClaims;
struct RoutePlan;
struct StepOutcome;

// The one road of every job, whatever element it is at: its unique name and ticket, the
// step of the element, and then where it goes. The rule that makes a killed server lose
// and duplicate nothing lives here and nowhere else: the ticket names the job's next
// place before the job moves there, and the names of the copies a job is sent out as are
// written into its ticket before the first copy is made, so a restart finds every job
// again and makes the same copies, not new ones. A step that fails sends the job to the
// problem files folder with the reason.
//
// Runs on the job threads; holds no state of its own beyond the board, so any number of
// threads may use one road at once.
class JobRoad
{
public:
    JobRoad(JobBoard &board, PathClaims &claims);

    // Called after a job reached the queue of a processing element (`elementId` of the
    // flow) at `path`: the server hands it to that element's handler.
    using HandOn = std::function<void(const std::shared_ptr<const RunningFlow> &flow,
                                      const QString &elementId, const QString &path)>;
    // Set before the first job runs.
    void setHandOn(HandOn handOn) { m_handOn = std::move(handOn); }

    // The road of the job at `path`, which waits at `handler`'s element.
    void run(ElementHandler &handler, const QString &path, FlowClones &clones);

private:
    void walk(ElementHandler &handler, const QString &path, FlowClones &clones, Job &job);
    // The job behind `path`: an existing job with its ticket, or a new one named (and
    // renamed) here. False, with `error`, when that fails.
    bool take(ElementHandler &handler, const QString &path, Job &job, QString &error);
    bool ticketExists(const QString &jobId) const;
    // Records in the ticket that the job reaches `elementId` at `path`.
    void arrive(Job &job, CVCore::IJT *ticket, const QString &elementId, const QString &path) const;
    bool saveTicket(Job &job, CVCore::IJT *ticket, const QString &path) const;
    void deliver(Job &job, const StepOutcome &outcome);
    // The job leaves the flow by a move to `outcome.deliverTo`.
    void deliverOut(Job &job, const StepOutcome &outcome);
    // The files a step made go on over the connections it chose; then the source goes.
    void deliverOutputs(Job &job, const StepOutcome &outcome);
    // `jobName`: the name the job goes on under (with its unique prefix).
    bool copyTo(Job &job, const QList<const RoutePlan *> &routes, const QString &jobName);
    void moveTo(Job &job, const RoutePlan &route, const QString &jobName);
    void arrived(const Job &job, const RoutePlan &route, const QString &path) const;
    void stay(Job &job, const QString &reason);
    void fail(Job &job, const QString &reason);
    // A ticket (the job's, or a copy's) could not be saved: the job waits for space, or
    // fails.
    void ticketNotSaved(Job &job, const CVCore::IJT &ticket);
    // After a failed save or move: true when `folder` lacks the space for it, and the job
    // then waits where it is to be tried again instead of going to the problem files
    // (which a full disk would not reach either, or would fill up with good jobs).
    bool waitsForSpace(Job &job, const QString &folder, qint64 needed, const QString &reason);
    void countFolderTime(const Job &job) const;

    JobBoard &m_board;
    PathClaims &m_claims;
    HandOn m_handOn;
};

#endif // MIRELO_JOBROAD_H
