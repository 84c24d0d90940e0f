#ifndef CVCORE_IJTQUEUE_H
#define CVCORE_IJTQUEUE_H

#include "corvanecore_global.h"

#include <QList>
#include <QMap>
#include <QMutex>
#include <QSet>
#include <QString>

namespace CVCore {

class IJT;

// The process-wide queue of job tickets waiting for their next step, per flow: the
// waiting tickets by the type of their active action, the tickets being executed, the
// suspended ones (to be retried) and the held ones. The server takes batches with
// getExecutableIJTs() (at most one ticket per flow and action type, the oldest, the
// first flow moving on by one each call) and hands every ticket back as finished,
// discarded or suspended; the queue never runs anything itself.
//
// Ownership: the queue owns the tickets it holds as waiting, suspended or held, and
// releases them when their flow is cleared or removed and when it is destroyed. A
// ticket given out by getExecutableIJTs() belongs to the caller until it is handed
// back. Every public operation holds m_mutex for its whole run.
class CORVANECORE_EXPORT IJTQueue
{
public:
    IJTQueue();
    ~IJTQueue();

    IJTQueue(const IJTQueue &) = delete;
    IJTQueue &operator=(const IJTQueue &) = delete;

    bool addFlowIJT(const QString &flowId);
    bool removeFlowIJT(const QString &flowId);
    void clearFlowIJT(const QString &flowId);

    // `lock` is false only when the caller holds m_mutex already. A ticket whose flow
    // is not in the queue is reported and stays the caller's.
    void addIJT(IJT *ticket, bool lock = true);
    // Queues the tickets under one lock; the list keeps only the tickets that were not
    // taken over.
    void addIJTs(QList<IJT *> &tickets);

    QList<IJT *> getExecutableIJTs();
    bool finilizeExecutableIJT(IJT *ticket);
    bool discardExecutableIJT(IJT *ticket);
    bool suspendExecutableIJT(IJT *ticket);
    void addSuspendedIJTs();

    void addHeldIJT(IJT *ticket);
    QList<IJT *> getHeldIJTs(const QString &flowId);

    bool containsActiveIJTs(const QString &flowId);
    int numberActiveIJTs();

private:
    struct FlowQueue
    {
        bool active = true;
        QMap<QString, QList<IJT *>> waiting; // by active action type
        QSet<IJT *> executing;
        QSet<IJT *> suspended;
        QSet<IJT *> held;
    };

    // Takes over `ticket` (true) or reports why it cannot (false, ticket untouched).
    bool enqueue(IJT *ticket);
    FlowQueue *queueOf(const IJT *ticket, const QString &origin);
    static void deleteQueued(FlowQueue &queue);

    QMutex m_mutex;
    QMap<QString, FlowQueue> m_mFlows; // guarded by m_mutex
    int m_nStartFlow = 0;              // guarded by m_mutex: index into m_mFlows
};

} // namespace CVCore

#endif // CVCORE_IJTQUEUE_H
