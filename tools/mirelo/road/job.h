#ifndef MIRELO_JOB_H
#define MIRELO_JOB_H

#include "runningflow.h"

#include "messages/iloginterface.h"
#include "tickets/ijt.h"

#include <QString>
#include <QStringList>

#include <memory>

struct ElementPlan;

// One job in flight on a job thread: where it is, its ticket and its job log. Lives for
// one step of the job at one element.
struct Job
{
    std::shared_ptr<const RunningFlow> flow;
    const ElementPlan *element = nullptr; // inside flow's plan
    CVCore::Flow *flowClone = nullptr; // the job thread's own clone of the flow
    QString path; // absolute, with the unique prefix once named
    QString original; // the name it arrived with, without prefix
    std::unique_ptr<CVCore::IJT> ticket;
    // The ticket was made or changed and not saved yet: the road saves it once, naming
    // the place the job goes to next.
    bool ticketUnsaved = false;
    std::unique_ptr<CVCore::ILogInterface> log;
    QString renamedClaim; // the new name the road claimed for the job while it works on it
    // Set when the step ended for lack of space in this folder: the job waits where it
    // is to be tried again.
    QString spaceFolder;
    qint64 spaceNeeded = 0;
    // The id of a job whose name cannot carry its unique prefix (too long): its ticket
    // is saved under the id, not found through the name.
    QString unnamedId;
    // Why the job waited here before this step, if it did: a job that stays again for
    // the same reason is not reported again.
    QString waitedFor;
    // The file is the source a step with outputs left behind after the job went on; a
    // stop came before it was removed. Nothing is left to do but remove it.
    bool leftBehind = false;
};

// A file a step made for one of the element's connections (a configurator's output or
// report).
struct StepOutput
{
    QString file; // where the step left it, inside the step's work folder
    QString name; // the name it goes on under
    QString connectionId;
    // The first output continues the job and its ticket; the others become child jobs
    // (their names carry unique prefixes of their own already).
    bool continuation = false;
};

// What one step of a job at an element came to.
struct StepOutcome
{
    enum Kind {
        Forward, // send the job on over the element's connections
        Consumed, // the element took the job out of the flow (sent, archived, deleted)
        Stay, // the job waits where it is
        Fail, // the job goes to the problem files folder
        // The step made files that go on over the connections it chose (`outputs`); the
        // job's own file leaves the flow once they are delivered
        Outputs
    };
    Kind kind = Forward;
    int level = 0; // ResultLevel: which traffic lights the job's files follow
    QStringList reports; // report files written about the job (carried by Log lights)
    QString reason; // for Stay and Fail: why, for the job log and the console
    // Forward: the job's new file name (a plain name with its unique prefix), which it
    // takes as it moves on; empty keeps the name. Renaming on the move keeps the step
    // repeatable: a server stopped before the move finds the job under its old name.
    QString newName;
    // Forward: only these connections (ids) may take the job; empty: any.
    QStringList onlyRoutes;
    // Consumed: the job leaves the flow by a move to this path (an archive, a recycle
    // bin); empty when the step disposed of it itself.
    QString deliverTo;
    // Files the step made for a delivery that must go again when the delivery fails.
    QStringList deliveryFiles;
    // Outputs: the files, in the order they are delivered in; the continuation last.
    QList<StepOutput> outputs;
    // Outputs: what the job's files followed, for the job line ("Error out").
    QString verdict;
    // A folder the step worked in, removed by the road once the job has left.
    QString workFolder;
};

#endif // MIRELO_JOB_H
