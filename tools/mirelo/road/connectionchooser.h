#ifndef MIRELO_CONNECTIONCHOOSER_H
#define MIRELO_CONNECTIONCHOOSER_H

#include "flowplan.h"

#include <QList>
#include <QStringList>

#include <functional>

// Which of an element's routes take a file, by connection type:
// - Move and Filter carry the job itself when their filters pass it (a Move connection
//   has no filter and passes everything). "All Other Files" takes only what no sibling
//   passes, held siblings included. When a passing route is held, the job waits for it.
// - TrafficLight carries the files of its kind (the job: Data; reports: Log) when its
//   light for the job's result level is on.
// - NoOp connections carry nothing and never reach a plan.
struct RouteChoice
{
    QList<const RoutePlan *> routes; // the first one takes the job itself, the rest copies
    QStringList held; // labels of passing routes that hold jobs: nothing may go then
    QStringList refused; // labels of routes whose filters refused the file

    bool waits() const { return !held.isEmpty(); }
};

// `passes` answers the file and folder filters of one Move or Filter route for the file
// (the road asks the connection of its own flow clone); it is never asked for traffic
// lights.
RouteChoice chooseRoutes(const ElementPlan &element, int level, FileKind kind,
                         const std::function<bool(const RoutePlan &)> &passes);

#endif // MIRELO_CONNECTIONCHOOSER_H
