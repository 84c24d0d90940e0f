/*
 * Decides which of an element's routes receive a file. Traffic-light routes of the file's kind are
 * taken when the light for the clamped result level is on. For data files, filter routes are then
 * asked through `passes`, with "All Other Files" routes asked only when no ordinary route passed.
 */
#include "road/connectionchooser.h"

#include "flow/xmlvalues.h"

using namespace CVCore;

RouteChoice chooseRoutes(const ElementPlan &element, int level, FileKind kind,
                         const std::function<bool(const RoutePlan &)> &passes)
{
    RouteChoice choice;
    // Levels outside the range use the nearest light, so a level above LevelError uses the error
    // light.
    const int light = qBound(int(LevelSuccess), level, int(LevelError));
    for (const RoutePlan &route : element.routes) {
        if (route.type == XMLValues::CONNECTION_TRAFFICLIGHT && route.carries == kind
            && route.lights[light]) {
            choice.routes.append(&route);
        }
    }
    // Non-data files, such as reports, never go through filters.
    if (kind != FileKind::Data)
        return choice;

    // Two passes over the filtering routes: "All Other Files" only when nothing passed.
    QList<const RoutePlan *> passing;
    // The second pass runs only when the first found nothing. Routes refused in the first pass
    // stay listed in `refused` even if an "All Other Files" route then takes the file.
    for (int pass = 0; pass < 2 && passing.isEmpty(); ++pass) {
        for (const RoutePlan &route : element.routes) {
            if (route.type == XMLValues::CONNECTION_TRAFFICLIGHT
                || route.allOtherFiles != (pass == 1)) {
                continue;
            }
            if (passes(route))
                passing.append(&route);
            else
                choice.refused.append(route.label);
        }
    }
    for (const RoutePlan *route : std::as_const(passing)) {
        if (route->held)
            choice.held.append(route->label);
    }
    // The traffic-light routes stay ahead of the passing filter routes in `routes`.
    choice.routes += passing;
    return choice;
}
