/*
 * Keeps the job tickets of each flow, keyed by flow id, in per-flow queues guarded by one mutex.
 * New tickets go into waiting lists grouped by their active action type. getExecutableIJTs takes
 * the first ticket of each non-empty list, visiting flows round-robin, and moves it to the
 * executing set. An executing ticket leaves by finilize or discard, which delete it, or by
 * suspend, after which addSuspendedIJTs puts it back at the front of its list once any retry time
 * has passed. Held tickets stay until getHeldIJTs hands them out, and a flow deactivated by
 * clearFlowIJT deletes tickets that reach it.
 */
#include "tickets/ijtqueue.h"

#include "flow/xmlkey.h"
#include "flow/xmlvalues.h"
#include "messages/messagelog.h"
#include "tickets/ijt.h"

#include <QDateTime>
#include <QMutexLocker>

namespace CVCore {

namespace {

// Field name under which the log calls record the flow id.
const QString kFlowId = QStringLiteral("Flow Id");

// A retry time of a suspended transfer that has not come yet.
bool waitsForRetry(const IJT *ticket)
{
    // Only FTP send and file balancer actions carry a retry time; any other suspended ticket is
    // resumed at once.
    const QString type = ticket->getActiveActionType();
    if (type != XMLValues::FTPSEND && type != XMLValues::FILEBALANCER)
        return false;
    bool ok = false;
    // The property holds seconds since the epoch. A value that does not parse, or 0, means no
    // wait, so the ticket is resumed; retryAt = now + 30 keeps it suspended for about 30 more
    // seconds.
    const qulonglong retryAt =
            ticket->getActiveAction().getProperty(XMLKey::WAITTIMEFORRETRY).toULongLong(&ok);
    return ok && retryAt != 0
            && retryAt > qulonglong(QDateTime::currentSecsSinceEpoch());
}

} // namespace

IJTQueue::IJTQueue() = default;

IJTQueue::~IJTQueue()
{
    // Executing tickets belong to whoever runs them; the rest is the queue's.
    for (FlowQueue &queue : m_mFlows)
        deleteQueued(queue);
}

// Deletes the waiting, suspended and held tickets of one flow and empties those containers,
// including the type keys of waiting. Executing tickets and the active flag are left as they are.
void IJTQueue::deleteQueued(FlowQueue &queue)
{
    for (QList<IJT *> &list : queue.waiting) {
        qDeleteAll(list);
        list.clear();
    }
    queue.waiting.clear();
    qDeleteAll(queue.suspended);
    queue.suspended.clear();
    qDeleteAll(queue.held);
    queue.held.clear();
}

bool IJTQueue::addFlowIJT(const QString &flowId)
{
    const QString origin = QStringLiteral("IJTQueue::addFlowIJT");
    QMutexLocker locker(&m_mutex);
    if (flowId.isEmpty()) {
        logError(QStringLiteral("Flow Id is empty"), origin);
        return false;
    }
    if (m_mFlows.contains(flowId)) {
        logError(QStringLiteral("Flow already added"), origin, kFlowId, flowId);
        return false;
    }
    m_mFlows.insert(flowId, FlowQueue());
    // Adding a flow shifts flow positions in m_mFlows, so a kept rotation index could point at a
    // different flow.
    m_nStartFlow = 0;
    return true;
}

bool IJTQueue::removeFlowIJT(const QString &flowId)
{
    const QString origin = QStringLiteral("IJTQueue::removeFlowIJT");
    QMutexLocker locker(&m_mutex);
    if (flowId.isEmpty()) {
        logError(QStringLiteral("Flow Id is empty"), origin);
        return false;
    }
    auto it = m_mFlows.find(flowId);
    if (it == m_mFlows.end()) {
        logError(QStringLiteral("Flow is not added"), origin, kFlowId, flowId);
        return false;
    }
    // Executing tickets are still with the threads running them, and finilize, discard and suspend
    // look up this flow's queue when those tickets return.
    if (!it->executing.isEmpty()) {
        logError(QStringLiteral("Can't remove FlowIJT with jobs being executed"), origin, kFlowId,
                 flowId);
        return false;
    }
    // Nobody else holds the tickets still queued for the flow: they would be lost.
    deleteQueued(*it);
    m_mFlows.erase(it);
    m_nStartFlow = 0;
    return true;
}

void IJTQueue::clearFlowIJT(const QString &flowId)
{
    const QString origin = QStringLiteral("IJTQueue::clearFlowIJT");
    QMutexLocker locker(&m_mutex);
    if (flowId.isEmpty()) {
        logError(QStringLiteral("Flow Id is empty"), origin);
        return;
    }
    auto it = m_mFlows.find(flowId);
    if (it == m_mFlows.end()) {
        logError(QStringLiteral("Flow is not added"), origin, kFlowId, flowId);
        return;
    }
    // The flow stays in the map but inactive: from now on enqueue and addHeldIJT delete its
    // tickets, and addSuspendedIJTs deletes its suspended ones. Executing and suspended tickets
    // are not touched here.
    it->active = false;
    for (QList<IJT *> &list : it->waiting) {
        qDeleteAll(list);
        list.clear();
    }
    qDeleteAll(it->held);
    it->held.clear();
}

// Takes no lock: callers hold m_mutex, and addIJT with lock false leaves that to its own caller.
// For an unknown flow it returns false and the ticket stays with the caller; an inactive flow
// deletes the ticket and still returns true.
bool IJTQueue::enqueue(IJT *ticket)
{
    const QString flowId = ticket->getFlowId();
    auto it = m_mFlows.find(flowId);
    if (it == m_mFlows.end()) {
        logError(QStringLiteral("IJTQueue does not contain queue for the flow"),
                 QStringLiteral("IJTQueue::addIJT"), kFlowId, flowId);
        return false;
    }
    if (!it->active) {
        delete ticket;
        return true;
    }
    // Each action type of a flow gets its own first-in, first-out list.
    it->waiting[ticket->getActiveActionType()].append(ticket);
    return true;
}

void IJTQueue::addIJT(IJT *ticket, bool lock)
{
    if (!ticket)
        return;
    if (!lock) {
        enqueue(ticket);
        return;
    }
    QMutexLocker locker(&m_mutex);
    enqueue(ticket);
}

void IJTQueue::addIJTs(QList<IJT *> &tickets)
{
    QMutexLocker locker(&m_mutex);
    QList<IJT *> refused;
    for (IJT *ticket : std::as_const(tickets)) {
        if (ticket && !enqueue(ticket))
            refused.append(ticket);
    }
    // On return the list holds only the refused tickets, those of unknown flows, still owned by
    // the caller. Null entries and accepted or deleted tickets are dropped.
    tickets = refused;
}

QList<IJT *> IJTQueue::getExecutableIJTs()
{
    QMutexLocker locker(&m_mutex);
    QList<IJT *> result;
    const int count = int(m_mFlows.size());
    if (count == 0)
        return result;
    // Flows may have been removed since the last call, leaving the stored index past the end.
    if (m_nStartFlow >= count)
        m_nStartFlow = 0;
    const int start = m_nStartFlow;
    auto first = m_mFlows.begin();
    std::advance(first, start);
    auto it = first;
    // With 3 flows and m_nStartFlow 1, flows are visited at positions 1, 2, 0, and the next call
    // starts at 2. At most one ticket per action type per flow is taken each call.
    for (int visited = 0; visited < count; ++visited) {
        FlowQueue &queue = it.value();
        for (QList<IJT *> &list : queue.waiting) {
            if (list.isEmpty())
                continue;
            IJT *ticket = list.takeFirst();
            queue.executing.insert(ticket);
            result.append(ticket);
        }
        if (++it == m_mFlows.end())
            it = m_mFlows.begin();
    }
    // start + 1 can equal count; the check above wraps it to 0 on the next call.
    m_nStartFlow = start + 1;
    return result;
}

IJTQueue::FlowQueue *IJTQueue::queueOf(const IJT *ticket, const QString &origin)
{
    const QString flowId = ticket->getFlowId();
    auto it = m_mFlows.find(flowId);
    if (it == m_mFlows.end()) {
        logError(QStringLiteral("IJTQueue does not contain queue for the flow"), origin, kFlowId,
                 flowId);
        return nullptr;
    }
    return &it.value();
}

// The ticket is deleted in every case, even for an unknown flow or a ticket that was not
// executing. The result only tells whether it was in executing.
bool IJTQueue::finilizeExecutableIJT(IJT *ticket)
{
    if (!ticket)
        return false;
    QMutexLocker locker(&m_mutex);
    FlowQueue *queue = queueOf(ticket, QStringLiteral("IJTQueue::finilizeExecutableIJT"));
    const bool wasExecuting = queue && queue->executing.remove(ticket);
    delete ticket;
    return wasExecuting;
}

bool IJTQueue::discardExecutableIJT(IJT *ticket)
{
    if (!ticket)
        return false;
    const QString origin = QStringLiteral("IJTQueue::discardExecutableIJT");
    QMutexLocker locker(&m_mutex);
    FlowQueue *queue = queueOf(ticket, origin);
    bool wasExecuting = false;
    // The warning is logged only when the flow is found; the ticket is deleted either way.
    if (queue) {
        logWarning(QStringLiteral("IJT was discarded"), origin, QStringLiteral("Active file name"),
                   ticket->getActiveFileName());
        wasExecuting = queue->executing.remove(ticket);
    }
    delete ticket;
    return wasExecuting;
}

bool IJTQueue::suspendExecutableIJT(IJT *ticket)
{
    if (!ticket)
        return false;
    QMutexLocker locker(&m_mutex);
    FlowQueue *queue = queueOf(ticket, QStringLiteral("IJTQueue::suspendExecutableIJT"));
    // For an unknown flow the ticket is not deleted and stays with the caller. Otherwise it joins
    // suspended even if it was not executing, and the result says whether it was.
    if (!queue)
        return false;
    const bool wasExecuting = queue->executing.remove(ticket);
    queue->suspended.insert(ticket);
    return wasExecuting;
}

void IJTQueue::addSuspendedIJTs()
{
    QMutexLocker locker(&m_mutex);
    for (FlowQueue &queue : m_mFlows) {
        if (!queue.active) {
            qDeleteAll(queue.suspended);
            queue.suspended.clear();
            continue;
        }
        // Resumed tickets are prepended, so they run before tickets already waiting. QSet order is
        // unspecified, so the order of resumed tickets among themselves is not fixed.
        QSet<IJT *> staying;
        for (IJT *ticket : std::as_const(queue.suspended)) {
            if (waitsForRetry(ticket))
                staying.insert(ticket);
            else
                queue.waiting[ticket->getActiveActionType()].prepend(ticket);
        }
        queue.suspended = staying;
    }
}

void IJTQueue::addHeldIJT(IJT *ticket)
{
    if (!ticket)
        return;
    QMutexLocker locker(&m_mutex);
    FlowQueue *queue = queueOf(ticket, QStringLiteral("IJTQueue::addHeldIJT"));
    if (!queue)
        return;
    // An unknown flow leaves the ticket with the caller; an inactive one deletes it.
    if (!queue->active) {
        delete ticket;
        return;
    }
    queue->held.insert(ticket);
}

QList<IJT *> IJTQueue::getHeldIJTs(const QString &flowId)
{
    const QString origin = QStringLiteral("IJTQueue::getHeldIJTs");
    QMutexLocker locker(&m_mutex);
    if (flowId.isEmpty()) {
        logError(QStringLiteral("Flow Id is empty"), origin);
        return {};
    }
    auto it = m_mFlows.find(flowId);
    if (it == m_mFlows.end()) {
        logError(QStringLiteral("Flow is not added"), origin, kFlowId, flowId);
        return {};
    }
    // Ownership of the held tickets passes to the caller. Clearing the set means each held ticket
    // is handed out only once.
    const QList<IJT *> held = it->held.values();
    it->held.clear();
    return held;
}

bool IJTQueue::containsActiveIJTs(const QString &flowId)
{
    const QString origin = QStringLiteral("IJTQueue::containsActiveIJTs");
    QMutexLocker locker(&m_mutex);
    auto it = m_mFlows.find(flowId);
    if (it == m_mFlows.end()) {
        logError(QStringLiteral("IJTQueue does not contain a queue for this flow"), origin, kFlowId,
                 flowId);
        return false;
    }
    qsizetype waiting = 0;
    for (const QList<IJT *> &list : std::as_const(it->waiting))
        waiting += list.size();
    // Logs one informational message with its count for each non-empty category, and returns true
    // if any category is non-empty.
    const struct
    {
        const char *text;
        qsizetype count;
    } counts[] = { { "Flow contains queued IJTs", waiting },
                   { "Flow contains executing IJTs", it->executing.size() },
                   { "Flow contains suspended IJTs", it->suspended.size() },
                   { "Flow contains held IJTs", it->held.size() } };
    bool any = false;
    for (const auto &c : counts) {
        if (c.count == 0)
            continue;
        any = true;
        logInform(QString::fromLatin1(c.text), origin, QStringLiteral("Number"),
                  QString::number(c.count));
    }
    return any;
}

int IJTQueue::numberActiveIJTs()
{
    QMutexLocker locker(&m_mutex);
    qsizetype total = 0;
    for (const FlowQueue &queue : std::as_const(m_mFlows)) {
        for (const QList<IJT *> &list : queue.waiting)
            total += list.size();
        // Counts all four categories, executing and held included, over every flow.
        total += queue.executing.size() + queue.suspended.size() + queue.held.size();
    }
    return int(total);
}

} // namespace CVCore
