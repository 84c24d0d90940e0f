#include "flowplan.h"

#include "elements/elementregistry.h"
#include "elements/names.h"

#include "files/filefilter.h"
#include "flow/flow.h"
#include "flow/xmlkey.h"
#include "flow/xmlvalues.h"
#include "tickets/filemanager.h"

#include <QDir>
#include <QMap>
#include <QSet>

#include <algorithm>
#include <functional>
#include <memory>

using namespace CVCore;

namespace
{

bool isConnection(const FlowObject &object)
{
    return object.getProperty(XMLKey::CLASS) == XMLValues::CONNECTION;
}

// A light that the connection does not have counts as on: every template that has lights
// turns them on by default, and a connection without any would otherwise carry nothing.
bool lightIsOn(const FlowObject &connection, const QString &light, FileKind carries)
{
    const FlowObjectField field = connection.getField(light, true);
    if (field.isNull())
        return true;
    const QString availableFor = field.getProperty(XMLKey::AVAILABLEFOR);
    if (carries == FileKind::Data && availableFor == XMLValues::LOG)
        return false;
    if (carries == FileKind::Log && availableFor == XMLValues::DATA)
        return false;
    return connection.getFieldAsBool(light) != 0;
}

// Resolves the element's folder: automanaged folders live in the flow's base folder under
// the element's name (a name two elements share gets the element's id added); a relative
// Path is read from the flows file's folder.
QString resolveFolder(FlowObject element, const PlanContext &context, QSet<QString> &names)
{
    FlowObjectField path = element.getField(XMLKey::PATH);
    const QString value = path.getValue().trimmed();
    if (value.isEmpty() || value == XMLValues::AUTOMANAGED) {
        if (context.baseFolder.isEmpty())
            return QString();
        QString name = FileManager::fixupUnallowedSymbols(element.getName()).trimmed();
        if (name.isEmpty() || name.startsWith(QLatin1Char('.')))
            name = QStringLiteral("Folder %1").arg(element.getId());
        if (names.contains(name))
            name += QStringLiteral("_") + element.getId();
        names.insert(name);
        path.setValue(XMLValues::AUTOMANAGED, false);
        path.setProperty(XMLKey::AUTOMANAGEDPATH, QDir(context.baseFolder).filePath(name));
    } else if (QDir::isRelativePath(value)) {
        path.setValue(QDir::cleanPath(QDir(context.flowsFileFolder).absoluteFilePath(value)),
                      false);
    }
    const QString folder = element.getFolderPath();
    return folder.isEmpty() ? QString() : QDir::cleanPath(QDir(folder).absolutePath());
}

// Other fields that name a file (a configurator's profile) are read like Paths: a relative
// one from the flows file's folder, so a flows file and its profiles travel together and
// the server's working folder does not matter. Script expressions are left as they are.
void resolveFilePaths(FlowObject element, const PlanContext &context)
{
    const FlowObject *defaults = FlowObject::getStaticObject(element.getType());
    if (context.flowsFileFolder.isEmpty() || !defaults)
        return;
    for (FlowObjectField field : element.getFields()) {
        const QString name = field.getName();
        if (name == XMLKey::PATH
            || defaults->getField(name, false).getProperty(XMLKey::TYPE) != XMLValues::PATH)
            continue;
        const QString value = field.getValue().trimmed();
        if (value.isEmpty() || value.startsWith(QLatin1Char('<')) || !QDir::isRelativePath(value))
            continue;
        field.setValue(QDir::cleanPath(QDir(context.flowsFileFolder).absoluteFilePath(value)),
                       false);
    }
}

// The queue of a processing element: a folder of its own in the flow's base folder,
// named after the element, out of the way of the folders users see.
QString queueFolder(const FlowObject &element, const PlanContext &context, QSet<QString> &names)
{
    if (context.baseFolder.isEmpty())
        return QString();
    QString name = FileManager::fixupUnallowedSymbols(element.getName()).trimmed();
    // Room for the "_<id>" that tells two elements of one name apart.
    if (!nameRefusal(name, 1 + int(element.getId().toUtf8().size())).isEmpty())
        name = QStringLiteral("Element %1").arg(element.getId());
    if (names.contains(name))
        name += QStringLiteral("_") + element.getId();
    names.insert(name);
    return QDir::cleanPath(
        QDir(context.baseFolder)
            .filePath(PlanContext::queuesFolderName() + QLatin1Char('/') + name));
}

// A connection of the flow whose two ends run, before it becomes a route.
struct Edge
{
    FlowObject connection;
    QString type;
    QString source;
    QString destination;
    bool unconditional = false; // passes every job at once (see filtersPassEverything)
    bool allOtherFiles = false;
};

// Whether a Move or Filter connection lets every job through at once: not held, and each
// of its four filters absent or passing all. "All Other Files" is decided per element.
bool filtersPassEverything(const FlowObject &connection)
{
    if (!connection.acceptFile())
        return false;
    IFileFilter *include = nullptr;
    IFileFilter *exclude = nullptr;
    IFileFilter *includeFolder = nullptr;
    IFileFilter *excludeFolder = nullptr;
    FileFilter::getFromAction(connection, include, exclude, includeFolder, excludeFolder);
    const std::unique_ptr<IFileFilter> owners[] = {
        std::unique_ptr<IFileFilter>(include), std::unique_ptr<IFileFilter>(exclude),
        std::unique_ptr<IFileFilter>(includeFolder), std::unique_ptr<IFileFilter>(excludeFolder)};
    auto all = [](const IFileFilter *filter) {
        return !filter || dynamic_cast<const AllFilesFilter *>(filter);
    };
    auto none = [](const IFileFilter *filter) {
        return !filter || dynamic_cast<const NoFilesFilter *>(filter);
    };
    return all(include) && none(exclude) && all(includeFolder) && none(excludeFolder);
}

QString quotedName(const ElementPlan &element)
{
    return element.name.isEmpty() ? QStringLiteral("(id %1)").arg(element.id)
                                  : QStringLiteral("\"%1\"").arg(element.name);
}

// Depth-first search over `edges` (indices into `all`) in the flow's element order; calls
// `closes` for every edge that leads back onto the path being walked, with the path's
// elements from that edge's destination on. Dropping every such edge leaves no cycle.
void findCycles(const QList<ElementPlan> &elements, const QList<Edge> &all, const QList<int> &edges,
                const std::function<void(int edge, const QStringList &path)> &closes)
{
    QMap<QString, QList<int>> outgoing;
    for (int index : edges)
        outgoing[all.at(index).source].append(index);
    QMap<QString, int> state; // absent: not seen, 1: on the path, 2: done
    QStringList path;
    std::function<void(const QString &)> visit = [&](const QString &id) {
        state[id] = 1;
        path.append(id);
        for (int index : outgoing.value(id)) {
            const QString &next = all.at(index).destination;
            const int seen = state.value(next);
            if (seen == 1)
                closes(index, path.mid(path.indexOf(next)));
            else if (seen == 0)
                visit(next);
        }
        path.removeLast();
        state[id] = 2;
    };
    for (const ElementPlan &element : elements) {
        if (state.value(element.id) == 0)
            visit(element.id);
    }
}

} // namespace

FolderChain pathChain(const QString &folder)
{
    FolderChain chain;
    chain.path = folder;
    if (folder.isEmpty() || QDir::isRelativePath(folder))
        return chain;
    QString path = QDir::cleanPath(folder);
    for (;;) {
        chain.ids.append(path);
        if (path == QLatin1String("/"))
            break;
        const int slash = path.lastIndexOf(QLatin1Char('/'));
        path = slash <= 0 ? QStringLiteral("/") : path.left(slash);
    }
    return chain;
}

QString serverFolderRefusal(const FolderChain &folder, const ServerFolders &server)
{
    if (!folder.isValid())
        return QString();
    if (folder.ids.size() == 1)
        return QStringLiteral("its folder %1 is the root of the file system").arg(folder.path);
    if (server.dataRoot.isInside(folder)) {
        return folder.isSame(server.dataRoot)
            ? QStringLiteral("its folder %1 is the application data root").arg(folder.path)
            : QStringLiteral("its folder %1 contains the application data root %2")
                  .arg(folder.path, server.dataRoot.path);
    }
    if (folder.isInside(server.problemFiles)) {
        return QStringLiteral("its folder %1 %2 the problem files folder %3")
            .arg(folder.path,
                 folder.isSame(server.problemFiles) ? QStringLiteral("is")
                                                    : QStringLiteral("lies inside"),
                 server.problemFiles.path);
    }
    if (server.problemFiles.isInside(folder)) {
        return QStringLiteral("its folder %1 contains the problem files folder %2")
            .arg(folder.path, server.problemFiles.path);
    }
    // The data root is the server's: tickets, databases, counters and whatever later
    // versions keep there. Only the flows' own folders below its Flows folder are free.
    if (folder.isInside(server.dataRoot)
        && (!folder.isInside(server.flowsFolder) || folder.isSame(server.flowsFolder))) {
        return QStringLiteral("its folder %1 lies inside the application data root %2, where "
                              "only folders below %3 may be watched")
            .arg(folder.path, server.dataRoot.path, server.flowsFolder.path);
    }
    return QString();
}

QString objectLabel(const QString &name, const QString &id)
{
    return name.isEmpty() ? QStringLiteral("(id %1)").arg(id)
                          : QStringLiteral("\"%1\" (id %2)").arg(name, id);
}

QString objectLabel(const FlowObject &object)
{
    return objectLabel(object.getName(), object.getId());
}

const ElementPlan *FlowPlan::element(const QString &id) const
{
    for (const ElementPlan &plan : elements) {
        if (plan.id == id)
            return &plan;
    }
    return nullptr;
}

FlowPlan buildFlowPlan(Flow *flow, const ElementRegistry &registry, const PlanContext &context)
{
    FlowPlan plan;
    plan.flowId = flow->getId();
    plan.flowName = flow->getFlowName();
    plan.baseFolder = context.baseFolder;
    auto skip = [&plan](const FlowObject &object, const QString &reason, bool error) {
        plan.skipped.append(
            SkippedObject {object.getId(), objectLabel(object), isConnection(object), error, reason});
    };

    const QList<FlowObject> objects = flow->getFlowObjects();
    QSet<QString> names;
    QSet<QString> queueNames;
    QList<ElementPlan> candidates; // elements that could run, before the flow's shape is judged
    for (const FlowObject &object : objects) {
        if (isConnection(object))
            continue;
        const QString type = object.getType();
        if (!FlowObject::getStaticObject(type)) {
            skip(object, QStringLiteral("unknown element type \"%1\"").arg(type), true);
            continue;
        }
        if (!registry.runs(type)) {
            skip(object,
                 QStringLiteral("this server does not run elements of type \"%1\" yet").arg(type),
                 false);
            continue;
        }
        ElementPlan element;
        element.id = object.getId();
        element.type = type;
        element.name = object.getName();
        element.category = object.getFieldAsString(XMLKey::CATEGORY);
        element.logModule = object.getFieldAsString(XMLKey::LOGMODULENAME);
        if (element.logModule.isEmpty())
            element.logModule = XMLValues::MOVE;
        element.queue = registry.isQueue(type);
        if (registry.needsFolder(type)) {
            element.folder = element.queue ? queueFolder(object, context, queueNames)
                                           : resolveFolder(object, context, names);
            QString error;
            if (element.folder.isEmpty()) {
                skip(object, QStringLiteral("it has no folder"), true);
                continue;
            }
            if (context.prepareFolder && !context.prepareFolder(element.folder, error)) {
                skip(object, error, true);
                continue;
            }
            if (element.queue && !object.getField(XMLKey::PATH).isNull()) {
                element.store = resolveFolder(object, context, names);
                const QString refusal = element.store.isEmpty() || !context.receivingFolderRefusal
                    ? QString()
                    : context.receivingFolderRefusal(element.store);
                if (element.store.isEmpty()) {
                    skip(object, QStringLiteral("it has no folder"), true);
                    continue;
                }
                if (!refusal.isEmpty()) {
                    skip(object, refusal, true);
                    continue;
                }
                if (context.prepareFolder && !context.prepareFolder(element.store, error)) {
                    skip(object, error, true);
                    continue;
                }
            }
        }
        element.strip = object.getFieldAsBool(XMLKey::STRIPUNIKNAME) != 0;
        element.jobState = object.getFieldAsString(XMLKey::JOBSTATE);
        element.miniStat = object.getFieldAsBool(XMLKey::MINISTAT) != 0;
        element.attachHierarchy = object.getFieldAsBool(XMLKey::ATTACHHIERARCHYINFO) != 0;
        element.includeFolderName = object.getFieldAsBool(XMLKey::INCLUDEFOLDERNAME) != 0;
        element.emails = object.getEmailInfo();
        resolveFilePaths(object, context);
        candidates.append(element);
    }
    auto candidate = [&candidates](const QString &id) -> const ElementPlan * {
        for (const ElementPlan &element : candidates) {
            if (element.id == id)
                return &element;
        }
        return nullptr;
    };

    // Connections whose two ends can run. Whether an element is an end point depends on
    // the connections that really run.
    QList<Edge> edges;
    for (const FlowObject &connection : objects) {
        if (!isConnection(connection))
            continue;
        const QString source = connection.getField(XMLKey::SOURCEOBJECT, false).getValue();
        const QString destination = connection.getField(XMLKey::DESTOBJECT, false).getValue();
        const QString type = connection.getField(XMLKey::TYPE, false).getValue();
        if (!flow->hasFlowObject(source) || !flow->hasFlowObject(destination)) {
            skip(connection,
                 QStringLiteral("it connects to a missing element (%1 -> %2)")
                     .arg(source.isEmpty() ? QStringLiteral("none") : source,
                          destination.isEmpty() ? QStringLiteral("none") : destination),
                 true);
            continue;
        }
        if (type == XMLValues::CONNECTION_NOOP)
            continue; // drawn to show a relation; it carries nothing
        if (type != XMLValues::CONNECTION_MOVE && type != XMLValues::CONNECTION_FILTER
            && type != XMLValues::CONNECTION_TRAFFICLIGHT) {
            skip(connection,
                 QStringLiteral("this server does not run \"%1\" connections").arg(type), false);
            continue;
        }
        const ElementPlan *from = candidate(source);
        const ElementPlan *to = candidate(destination);
        if (!from || !to) {
            skip(connection, QStringLiteral("one of its elements does not run"), false);
            continue;
        }
        if (!from->folder.isEmpty() && from->folder == to->folder) {
            // Moving a job onto itself would end in deleting it.
            skip(connection, QStringLiteral("it leads back into the folder it starts from"), true);
            continue;
        }
        Edge edge {connection, type, source, destination};
        if (type == XMLValues::CONNECTION_TRAFFICLIGHT) {
            // A Folder's jobs always end in success: its success light decides alone.
            edge.unconditional = connection.getFieldAsString(XMLKey::TRAFFICTYPE) != XMLValues::LOG
                && lightIsOn(connection, XMLKey::SUCCESS, FileKind::Data);
        } else {
            edge.allOtherFiles = type == XMLValues::CONNECTION_FILTER
                && connection.getFieldAsString(XMLKey::INCLUDEMASK) == XMLValues::ALLOTHERFILES;
            edge.unconditional = filtersPassEverything(connection);
        }
        edges.append(edge);
    }

    // Watched folders that would take what is not theirs. An element watches its folder
    // when a connection leaves it; refusing one may turn another into an end point, so
    // this is judged again until nothing changes.
    ServerFolders server;
    server.dataRoot = pathChain(context.dataRoot);
    server.flowsFolder = pathChain(context.flowsFolder);
    server.problemFiles = pathChain(context.problemFilesFolder);
    QSet<QString> refused;
    auto runs = [&refused](const Edge &edge) {
        return !refused.contains(edge.source) && !refused.contains(edge.destination);
    };
    for (bool changed = true; changed;) {
        changed = false;
        QSet<QString> watching;
        for (const Edge &edge : std::as_const(edges)) {
            if (runs(edge))
                watching.insert(edge.source);
        }
        for (const ElementPlan &element : std::as_const(candidates)) {
            if (element.folder.isEmpty() || refused.contains(element.id))
                continue;
            if (!watching.contains(element.id)) {
                const QString reason = context.receivingFolderRefusal
                    ? context.receivingFolderRefusal(element.folder)
                    : QString();
                if (!reason.isEmpty()) {
                    skip(flow->getFlowObject(element.id), reason, true);
                    refused.insert(element.id);
                    changed = true;
                }
                continue;
            }
            const FolderChain folder = pathChain(element.folder);
            QString reason = serverFolderRefusal(folder, server);
            // The watch would carry the inner folder, and the jobs in it, away as a job.
            for (const ElementPlan &other : std::as_const(candidates)) {
                if (!reason.isEmpty())
                    break;
                if (other.id != element.id && !other.folder.isEmpty()
                    && other.folder != element.folder && pathChain(other.folder).isInside(folder)) {
                    reason = QStringLiteral("its folder %1 contains the folder %2 of %3")
                                 .arg(element.folder, other.folder, quotedName(other));
                }
            }
            if (!reason.isEmpty()) {
                skip(flow->getFlowObject(element.id), reason, true);
                refused.insert(element.id);
                changed = true;
            }
        }
    }
    for (const Edge &edge : std::as_const(edges)) {
        if (!runs(edge))
            skip(edge.connection, QStringLiteral("one of its elements does not run"), false);
    }
    QList<int> live;
    for (int i = 0; i < edges.size(); ++i) {
        if (runs(edges.at(i)))
            live.append(i);
    }
    QMap<QString, ElementPlan> byId;
    for (const ElementPlan &element : std::as_const(candidates)) {
        if (!refused.contains(element.id)) {
            plan.elements.append(element);
            byId.insert(element.id, element);
        }
    }
    auto cycleText = [&byId](const QStringList &path) {
        QStringList names;
        for (const QString &id : path)
            names.append(quotedName(byId.value(id)));
        names.append(names.first());
        return names.join(QStringLiteral(" \u2192 "));
    };

    // "All Other Files" passes everything when it is its element's only filtering route.
    QMap<QString, int> filtering;
    for (int index : std::as_const(live)) {
        if (edges.at(index).type != XMLValues::CONNECTION_TRAFFICLIGHT)
            ++filtering[edges.at(index).source];
    }
    for (int index : std::as_const(live)) {
        Edge &edge = edges[index];
        if (edge.allOtherFiles)
            edge.unconditional = edge.unconditional && filtering.value(edge.source) == 1;
    }

    // A cycle whose every connection passes every job moves each job round for ever (and
    // copies it at every fork): the connection that closes it is refused. A cycle with a
    // filter or a hold on the way may be meant (a loop that waits), so it runs, with a
    // warning: a Folder does not change a job, so a job that passes every filter once
    // passes them every time.
    QList<int> unconditional;
    for (int index : std::as_const(live)) {
        if (edges.at(index).unconditional)
            unconditional.append(index);
    }
    QSet<int> closing;
    findCycles(plan.elements, edges, unconditional, [&](int index, const QStringList &path) {
        closing.insert(index);
        skip(edges.at(index).connection,
             QStringLiteral("it closes the endless loop %1: every connection in it passes every "
                            "job")
                 .arg(cycleText(path)),
             true);
    });
    live.erase(std::remove_if(live.begin(), live.end(),
                              [&closing](int index) { return closing.contains(index); }),
               live.end());
    findCycles(plan.elements, edges, live, [&](int, const QStringList &path) {
        plan.warnings.append(
            QStringLiteral("A job can go round %1 for ever: jobs that pass every filter in this "
                           "loop never leave it")
                .arg(cycleText(path)));
    });

    QMap<QString, int> running; // element id -> index in plan.elements
    for (int i = 0; i < plan.elements.size(); ++i)
        running.insert(plan.elements.at(i).id, i);
    QSet<QString> sources;
    for (int index : std::as_const(live))
        sources.insert(edges.at(index).source);
    QMap<QString, QList<int>> bySource; // in the order of the source's id, as before
    for (int index : std::as_const(live))
        bySource[edges.at(index).source].append(index);
    for (auto it = bySource.cbegin(); it != bySource.cend(); ++it) {
        ElementPlan &from = plan.elements[running.value(it.key())];
        for (int index : it.value()) {
            const Edge &edge = edges.at(index);
            const FlowObject &connection = edge.connection;
            const ElementPlan &to = plan.elements.at(running.value(edge.destination));
            RoutePlan route;
            route.connectionId = connection.getId();
            route.label = connection.getName().isEmpty()
                ? QStringLiteral("connection %1").arg(connection.getId())
                : QStringLiteral("\"%1\"").arg(connection.getName());
            route.type = edge.type;
            route.destinationId = to.id;
            route.destinationName = to.name;
            route.destinationFolder = to.folder;
            // A processing element's step runs for every job, also at the end of a flow.
            route.endPoint = !to.queue && !sources.contains(edge.destination);
            route.strip = route.endPoint && to.strip;
            route.toQueue = to.queue;
            for (const QString &mask : {XMLKey::INCLUDEMASK, XMLKey::EXCLUDEMASK,
                                        XMLKey::INCLUDEFOLDERMASK, XMLKey::EXCLUDEFOLDERMASK}) {
                if (connection.getField(mask, true).element().attribute(XMLKey::SUBTYPE)
                    == XMLValues::EDITOR_SCRIPTEXP)
                    route.scripted = true;
            }
            if (edge.type == XMLValues::CONNECTION_TRAFFICLIGHT) {
                // The Hold field of a traffic light is not read: its lights decide.
                route.carries = connection.getFieldAsString(XMLKey::TRAFFICTYPE) == XMLValues::LOG
                    ? FileKind::Log
                    : FileKind::Data;
                route.lights[LevelSuccess] = lightIsOn(connection, XMLKey::SUCCESS, route.carries);
                route.lights[LevelWarning] = lightIsOn(connection, XMLKey::WARNING, route.carries);
                route.lights[LevelError] = lightIsOn(connection, XMLKey::ERROR_, route.carries);
            } else {
                route.held = !connection.acceptFile();
                route.allOtherFiles = edge.allOtherFiles;
            }
            from.routes.append(route);
        }
    }
    return plan;
}
