/*
 * Picks one outgoing connection for each job. Every route is first checked against its
 * connection's time window and its job and size limits, measured in the counted folder. The routes
 * that pass are ranked by priority, then by the fewest jobs in that folder, then by the oldest
 * turn in m_lastUsed. The chosen route's turn is recorded, and the job is sent only there. If no
 * route passes, the job stays, and the outcome gives the reason each route was closed.
 */
#include "elements/balancerhandler.h"

#include "elements/names.h"
#include "flowplan.h"

#include "files/filehandler.h"
#include "flow/flow.h"
#include "flow/xmlkey.h"
#include "flow/xmlvalues.h"

#include <QDir>
#include <QFileInfo>
#include <QTime>

#include <limits>

using namespace CVCore;

namespace
{

// "hh:mm" or "h:mm" (seconds allowed); invalid text gives an invalid time.
QTime readTime(const QString &text)
{
    const QString t = text.trimmed();
    // The first format that parses wins, so text with seconds only matches the last two formats.
    for (const char *format : {"h:mm", "hh:mm", "h:mm:ss", "hh:mm:ss"}) {
        const QTime time = QTime::fromString(t, QLatin1String(format));
        if (time.isValid())
            return time;
    }
    return QTime();
}

struct FolderLoad
{
    qint64 jobs = 0;
    qint64 bytes = 0;
};

// The jobs (entries with names that are not hidden) and their bytes in `folder`.
FolderLoad loadOf(const QString &folder, bool withBytes)
{
    FolderLoad load;
    const QDir dir(folder);
    // Only the folder's top-level entries are counted, so a job folder counts as one job.
    const QStringList names = dir.entryList(kJobEntries);
    load.jobs = names.size();
    if (withBytes) {
        for (const QString &name : names)
            load.bytes += qMax<qint64>(0, FileHandler::getByteCount(dir.filePath(name)));
    }
    return load;
}

} // namespace

StepOutcome BalancerHandler::step(Job &job)
{
    const QTime now = QTime::currentTime();
    QStringList closed;
    const RoutePlan *best = nullptr;
    int bestPriority = std::numeric_limits<int>::max();
    qint64 bestJobs = 0;
    quint64 bestTurn = 0;
    for (const RoutePlan &route : element().routes) {
        const FlowObject connection = job.flowClone->getFlowObject(route.connectionId);
        const QString from = connection.getFieldAsString(XMLKey::ALLOWFROM).trimmed();
        const QString to = connection.getFieldAsString(XMLKey::ALLOWTO).trimmed();
        if (!from.isEmpty() || !to.isEmpty()) {
            // An empty start means the start of the day, and an empty end means its last
            // millisecond, so a window with only one end set still works.
            const QTime start = from.isEmpty() ? QTime(0, 0) : readTime(from);
            const QTime end = to.isEmpty() ? QTime(23, 59, 59, 999) : readTime(to);
            if (!start.isValid() || !end.isValid()) {
                closed.append(QStringLiteral("%1: no valid time window").arg(route.label));
                continue;
            }
            // A start after the end runs over midnight. With 22:00–06:00, 03:00 is open (at or
            // after 22:00 fails, at or before 06:00 holds), but 12:00 is closed.
            const bool open
                = start <= end ? now >= start && now <= end : now >= start || now <= end;
            if (!open) {
                closed.append(QStringLiteral("%1: closed until %2").arg(route.label, from));
                continue;
            }
        }
        QString counted = connection.getFieldAsString(XMLKey::ALTERNATEFOLDER).trimmed();
        if (counted.isEmpty())
            counted = route.destinationFolder;
        const qint64 maxJobs = connection.getFieldAsInt(XMLKey::MAXFILECOUNT);
        const double maxMegabytes = connection.getFieldAsDouble(XMLKey::MAXFOLDERSIZE);
        // The folder's bytes are summed only when a size limit is set.
        const FolderLoad load = loadOf(counted, maxMegabytes > 0);
        if (maxJobs > 0 && load.jobs >= maxJobs) {
            closed.append(
                QStringLiteral("%1: %2 holds %3 jobs").arg(route.label, counted).arg(load.jobs));
            continue;
        }
        // The limit is in megabytes: with 2, the folder closes at 2,097,152 bytes or more.
        if (maxMegabytes > 0 && double(load.bytes) >= maxMegabytes * 1024 * 1024) {
            closed.append(QStringLiteral("%1: %2 holds %3 MB")
                              .arg(route.label, counted)
                              .arg(double(load.bytes) / (1024 * 1024), 0, 'f', 1));
            continue;
        }
        bool ok = false;
        int priority = connection.getFieldAsInt(XMLKey::PRIORITY, &ok);
        // A missing or unreadable priority counts as 1.
        if (!ok)
            priority = 1;
        // A connection that never took a job has turn 0, so it wins ties against every used one.
        const quint64 turn = m_lastUsed.value(route.connectionId, 0);
        // With A and B both at priority 1 and both holding 3 jobs, where A's last turn is 5 and
        // B's is 2, B is chosen.
        const bool better = !best || priority < bestPriority
            || (priority == bestPriority
                && (load.jobs < bestJobs || (load.jobs == bestJobs && turn < bestTurn)));
        if (better) {
            best = &route;
            bestPriority = priority;
            bestJobs = load.jobs;
            bestTurn = turn;
        }
    }
    StepOutcome outcome;
    if (!best) {
        outcome.kind = StepOutcome::Stay;
        outcome.reason = element().routes.isEmpty()
            ? QStringLiteral("the balancer has no connection")
            : QStringLiteral("no connection of the balancer may take the job now (%1)")
                  .arg(closed.join(QStringLiteral("; ")));
        return outcome;
    }
    // m_turn only grows, so the highest turn is always the most recently used connection.
    m_lastUsed.insert(best->connectionId, ++m_turn);
    outcome.onlyRoutes = QStringList {best->connectionId};
    return outcome;
}
