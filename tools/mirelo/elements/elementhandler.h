#ifndef MIRELO_ELEMENTHANDLER_H
#define MIRELO_ELEMENTHANDLER_H

#include "road/job.h"
#include "runningflow.h"

#include <QMutex>
#include <QString>

#include <atomic>
#include <memory>

namespace CVCore
{
class CountManager;
}
class ElementHandler;
class JobBoard;

// What a handler may ask of the host: handing an arrival over to the job threads, and
// the board that counts and prints job steps. Called from the handlers' own threads.
class HandlerHost
{
public:
    virtual ~HandlerHost() = default;
    // `path` waits at the handler's element; a job thread will take it. Repeated
    // notices of a path already waiting or in work are dropped.
    virtual void jobArrived(const std::shared_ptr<ElementHandler> &handler, const QString &path) = 0;
    virtual JobBoard &board() = 0;
    // The periods of the watch folders.
    virtual int scanPeriodMs() const = 0;
    virtual int stabilityPeriodMs() const = 0;
    // The counters of the data root (job numbers of assemblers).
    virtual CVCore::CountManager *counters() = 0;
    // How long an outside program may run for one job, in seconds.
    virtual qint64 externalProgramTimeoutSecs() const = 0;
};

// The runtime of one element of a running flow: where its jobs come from (its inbox)
// and what one step of a job at the element does. One handler class per element family;
// the element registry creates one object per running element. start() and stop() are
// called on the server's main thread; step() on a job thread, possibly on several at once
// for different jobs, so a handler keeps no per-job state in members.
class ElementHandler : public std::enable_shared_from_this<ElementHandler>
{
public:
    enum class Inbox {
        None, // the element takes in nothing by itself (an end point)
        WatchedFolder, // a folder the handler watches
        RemoteSource, // a server the handler polls (FTP, mail)
        TicketQueue // tickets queued for the element by the jobs that reached it
    };

    ElementHandler(HandlerHost &host, std::shared_ptr<const RunningFlow> flow,
                   const ElementPlan &element)
        : m_host(host), m_flow(std::move(flow)), m_element(element)
    {
    }
    virtual ~ElementHandler() = default;

    ElementHandler(const ElementHandler &) = delete;
    ElementHandler &operator=(const ElementHandler &) = delete;

    virtual Inbox inbox() const = 0;
    // Starts taking in jobs. False, with a reason, when the element cannot run.
    virtual bool start(QString &error) = 0;
    // Stops taking in jobs, promptly; jobs already handed over finish their step.
    virtual void stop() { m_stopped = true; }
    // One step of `job` at this element, on a job thread.
    virtual StepOutcome step(Job &job) = 0;
    // The road renamed a job in the inbox (its unique name): the inbox must not take
    // the new name for a new arrival.
    virtual void jobRenamed(const QString &path) { Q_UNUSED(path); }
    // The folder the inbox watches, if any: no two handlers may watch one folder.
    virtual QString watchedFolder() const { return QString(); }
    // Elements whose steps decide by what the others do (how full a destination is, which
    // job is the most urgent, what is assembled so far) take one job at a time: the road
    // holds this lock from taking the job until it has left. Null: any number at once.
    virtual QMutex *stepLock() { return nullptr; }
    // Called under stepLock(): the job to take now when `announced` reached the inbox;
    // an element that orders its jobs may take a more urgent one first. `flowClone` is
    // the job thread's own clone of the flow, for reading fields.
    virtual QString chooseJob(const QString &announced, CVCore::Flow *flowClone)
    {
        Q_UNUSED(flowClone);
        return announced;
    }

    // Steps run outside programs: at most "Processing/ConcurrentExternalProcesses" of them
    // hold job threads at once, so the other elements' jobs never wait behind them.
    virtual bool runsOutsidePrograms() const { return false; }

    bool isStopped() const { return m_stopped.load(); }
    const ElementPlan &element() const { return m_element; }
    const std::shared_ptr<const RunningFlow> &flow() const { return m_flow; }

protected:
    HandlerHost &m_host;
    std::atomic<bool> m_stopped {false};

private:
    const std::shared_ptr<const RunningFlow> m_flow;
    const ElementPlan &m_element; // inside m_flow's plan, which lives as long
};

#endif // MIRELO_ELEMENTHANDLER_H
