#ifndef MIRELO_QUEUEHANDLER_H
#define MIRELO_QUEUEHANDLER_H

#include "elements/elementhandler.h"

#include <memory>

class QueueTimer;

// The common inbox of processing elements. Their jobs wait in the element's queue folder
// (ElementPlan::folder), where the road puts them and hands them over at once; no watch
// is needed, since only the server writes there. At start the queue is read, so jobs a
// stopped server left there go on; every scan period it is read again, which offers the
// jobs a failed hand-over missed and, for elements that retry, the jobs that wait (a
// balancer whose destinations are full). Entries with hidden names are the element's
// own (an assembly in progress) and never jobs.
class QueueHandler : public ElementHandler
{
public:
    QueueHandler(HandlerHost &host, std::shared_ptr<const RunningFlow> flow,
                 const ElementPlan &element);
    ~QueueHandler() override;

    Inbox inbox() const override { return Inbox::TicketQueue; }
    bool start(QString &error) override;
    void stop() override;

    // The jobs waiting in the queue, oldest name first (the unique prefixes are issued
    // in order).
    QStringList queuedJobs() const;

protected:
    // A folder of the job's own inside the queue for the files a step makes (a hidden name,
    // so it is never taken for a job); the road removes it once the job has left.
    QString workFolder(const QString &jobName) const;

    // Jobs that wait at the element are offered again every period (false: only when
    // the server starts or the flow is reloaded).
    virtual bool retriesWaitingJobs() const { return false; }
    // Called every period on the timer's thread, before the queue is read: for work
    // that is due by time. Holds stepLock() when the element has one.
    virtual void tick() { }

private:
    friend class QueueTimer;
    void offerQueue(bool all);

    std::unique_ptr<QueueTimer> m_timer;
};

#endif // MIRELO_QUEUEHANDLER_H
