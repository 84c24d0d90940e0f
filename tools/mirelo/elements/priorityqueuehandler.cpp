/*
 * Orders a queue by priority. chooseJob prunes the priority cache to the paths still queued. It
 * then picks the lowest priority number among the announced job and the queued jobs not waiting
 * for their connection, computing and caching each priority through priorityOf. step evaluates the
 * expression again for the job being processed, drops its cache entry and writes a given priority
 * into the ticket's active action.
 */
#include "elements/priorityqueuehandler.h"

#include "road/jobboard.h"

#include "flow/flow.h"
#include "flow/xmlkey.h"
#include "flow/xmlvalues.h"
#include "tickets/filemanager.h"
#include "tickets/ijt.h"

#include <QFileInfo>

#include <memory>

using namespace CVCore;

namespace
{

// Indexed by priority minus one, so readPriority's 1 to 6 select the name written into the ticket.
const QString kPriorityNames[] = {XMLValues::HIGHESTIJT, XMLValues::HIGHIJT,   XMLValues::NORMALIJT,
                                  XMLValues::LOWIJT,     XMLValues::LOWESTIJT, XMLValues::IDLEIJT};

// The expression's result as a priority, or 0 when it gives none.
int readPriority(const QString &text)
{
    bool ok = false;
    const double value = text.trimmed().toDouble(&ok);
    if (!ok)
        return 0;
    // A readable number is truncated and clamped, so "2.7" gives 2, "0" or "-3" gives 1 and "9"
    // gives 6; only unreadable or empty text gives 0.
    return qBound(1, int(value), 6);
}

} // namespace

int PriorityQueueHandler::priorityOf(const QString &path, Flow *flowClone)
{
    const auto known = m_priorities.constFind(path);
    if (known != m_priorities.cend())
        return *known;
    // Without a ticket the job counts as normal. With a ticket, the expression is evaluated
    // against it, and a missing result falls back to the priority its active action already
    // carries.
    const std::unique_ptr<IJT> ticket(FileManager::instance()->getFileIJT(path));
    int priority = NormalIJT;
    if (ticket) {
        const int given = readPriority(flowClone->getFlowObject(element().id)
                                           .getFieldAsString(XMLKey::PRIORITY, ticket.get()));
        priority = given ? given : int(ticket->getActiveActionIJTPriority());
    }
    m_priorities.insert(path, priority);
    return priority;
}

QString PriorityQueueHandler::chooseJob(const QString &announced, Flow *flowClone)
{
    const QStringList queued = queuedJobs();
    // Forget the jobs that left.
    for (auto it = m_priorities.begin(); it != m_priorities.end();) {
        if (!queued.contains(it.key()))
            it = m_priorities.erase(it);
        else
            ++it;
    }
    QString chosen = announced;
    // The announced job starts as the candidate. If its file has vanished it gets 7, worse than
    // any real priority, so any queued job beats it.
    int best = QFileInfo::exists(announced) ? priorityOf(announced, flowClone) : 7;
    // Oldest first among equals: the queue lists names in the order of their prefixes.
    for (const QString &path : queued) {
        if (m_host.board().isWaiting(path))
            continue; // waits for its connection, not for its turn
        const int priority = priorityOf(path, flowClone);
        // A queued job replaces the candidate when it is more urgent, or equally urgent and
        // sorting before it. Since prefixes sort by arrival, two priority-3 jobs leave in queue
        // order.
        if (priority < best || (priority == best && path < chosen && path != announced)) {
            best = priority;
            chosen = path;
        }
    }
    return chosen;
}

StepOutcome PriorityQueueHandler::step(Job &job)
{
    const int given = readPriority(job.flowClone->getFlowObject(element().id)
                                       .getFieldAsString(XMLKey::PRIORITY, job.ticket.get()));
    // The cache entry is dropped because the job is being processed now; from here on the ticket
    // carries the priority.
    m_priorities.remove(job.path);
    if (given) {
        IJTAction action = job.ticket->getActiveAction();
        // The ticket is marked unsaved only when the stored priority actually changes.
        if (!action.isNull()
            && action.getProperty(XMLKey::PRIORITYIJT) != kPriorityNames[given - 1]) {
            action.setProperty(XMLKey::PRIORITYIJT, kPriorityNames[given - 1]);
            job.ticketUnsaved = true;
        }
        job.log->sendLogMessageOpWithArg(QStringLiteral("Calculate"), QString::number(given),
                                         SevInfo);
    }
    return StepOutcome {};
}
