#ifndef MIRELO_BALANCERHANDLER_H
#define MIRELO_BALANCERHANDLER_H

#include "elements/queuehandler.h"

#include <QHash>
#include <QMutex>

// File Balancer: spreads jobs over its outgoing connections. Each connection carries
// "Priority" (1 is offered jobs first), "MaxFileCount" and "MaxFolderSize" (megabytes;
// 0: no limit), counted in the folder behind the connection or in its "AlternateFolder"
// (the input folder of an application, say), and a time window "AllowFrom" - "AllowTo"
// (hh:mm; a window whose end lies before its start runs over midnight; both empty: any
// time). Of the connections that may take a job now, the one of the best priority takes
// it; among equals the one whose folder holds the fewest jobs, then the one that took a
// job longest ago. A job no connection may take waits in the queue and is offered again
// every scan period, in the order the jobs came.
//
// One job at a time: the folder counts are only true while no other job of the element
// is on its way.
class BalancerHandler : public QueueHandler
{
public:
    using QueueHandler::QueueHandler;

    StepOutcome step(Job &job) override;
    QMutex *stepLock() override { return &m_lock; }

protected:
    bool retriesWaitingJobs() const override { return true; }

private:
    QMutex m_lock;
    QHash<QString, quint64> m_lastUsed; // connection id -> turn it last took a job (m_lock)
    quint64 m_turn = 0; // guarded by m_lock
};

#endif // MIRELO_BALANCERHANDLER_H
