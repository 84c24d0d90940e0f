#ifndef MIRELO_PRIORITYQUEUEHANDLER_H
#define MIRELO_PRIORITYQUEUEHANDLER_H

#include "elements/queuehandler.h"

#include <QHash>
#include <QMutex>

// Priority Queue: the jobs waiting in the queue leave most urgent first. "Priority" (a
// script expression, evaluated once per job) gives 1 (highest) to 6 (idle); an empty or
// unreadable result keeps the priority the job had (normal, 3, unless an earlier element
// set it). The job's ticket carries the priority on, where later elements and script
// expressions (job.priority) see it. Jobs of equal priority leave in the order they came.
class PriorityQueueHandler : public QueueHandler
{
public:
    using QueueHandler::QueueHandler;

    StepOutcome step(Job &job) override;
    QMutex *stepLock() override { return &m_lock; }
    QString chooseJob(const QString &announced, CVCore::Flow *flowClone) override;

protected:
    bool retriesWaitingJobs() const override { return true; }

private:
    // The job's priority by the element's expression, 1 to 6 (m_lock held).
    int priorityOf(const QString &path, CVCore::Flow *flowClone);

    QMutex m_lock;
    QHash<QString, int> m_priorities; // queued path -> priority (m_lock)
};

#endif // MIRELO_PRIORITYQUEUEHANDLER_H
