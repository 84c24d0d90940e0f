#include "flowplan.h"

#include "elements/elementregistry.h"

#include "flow/flow.h"
#include "flow/xmlkey.h"
#include "flow/xmlvalues.h"
#include "tickets/filemanager.h"

#include <QDir>
#include <QMap>
#include <QSet>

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

} // namespace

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
    QMap<QString, int> running; // element id -> index in plan.elements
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
        if (registry.needsFolder(type)) {
            element.folder = resolveFolder(object, context, names);
            QString error;
            if (element.folder.isEmpty()) {
                skip(object, QStringLiteral("it has no folder"), true);
                continue;
            }
            if (context.prepareFolder && !context.prepareFolder(element.folder, error)) {
                skip(object, error, true);
                continue;
            }
        }
        element.strip = object.getFieldAsBool(XMLKey::STRIPUNIKNAME) != 0;
        element.jobState = object.getFieldAsString(XMLKey::JOBSTATE);
        element.miniStat = object.getFieldAsBool(XMLKey::MINISTAT) != 0;
        element.attachHierarchy = object.getFieldAsBool(XMLKey::ATTACHHIERARCHYINFO) != 0;
        element.includeFolderName = object.getFieldAsBool(XMLKey::INCLUDEFOLDERNAME) != 0;
        element.emails = object.getEmailInfo();
        running.insert(element.id, int(plan.elements.size()));
        plan.elements.append(element);
    }

    // Connections whose two ends run become routes of their source. Whether an
    // element is an end point depends on the connections that really run.
    QMap<QString, QList<std::pair<FlowObject, QString>>> accepted; // source -> (connection, type)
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
        if (!running.contains(source) || !running.contains(destination)) {
            skip(connection, QStringLiteral("one of its elements does not run"), false);
            continue;
        }
        const ElementPlan &from = plan.elements.at(running.value(source));
        const ElementPlan &to = plan.elements.at(running.value(destination));
        if (!from.folder.isEmpty() && from.folder == to.folder) {
            // Moving a job onto itself would end in deleting it.
            skip(connection, QStringLiteral("it leads back into the folder it starts from"), true);
            continue;
        }
        accepted[source].append({connection, type});
    }

    for (auto it = accepted.cbegin(); it != accepted.cend(); ++it) {
        ElementPlan &from = plan.elements[running.value(it.key())];
        for (const auto &[connection, type] : it.value()) {
            const QString destination = connection.getField(XMLKey::DESTOBJECT, false).getValue();
            const ElementPlan &to = plan.elements.at(running.value(destination));
            RoutePlan route;
            route.connectionId = connection.getId();
            route.label = connection.getName().isEmpty()
                ? QStringLiteral("connection %1").arg(connection.getId())
                : QStringLiteral("\"%1\"").arg(connection.getName());
            route.type = type;
            route.destinationId = to.id;
            route.destinationName = to.name;
            route.destinationFolder = to.folder;
            route.endPoint = !accepted.contains(destination);
            route.strip = route.endPoint && to.strip;
            if (type == XMLValues::CONNECTION_TRAFFICLIGHT) {
                // The Hold field of a traffic light is not read: its lights decide.
                route.carries = connection.getFieldAsString(XMLKey::TRAFFICTYPE) == XMLValues::LOG
                    ? FileKind::Log
                    : FileKind::Data;
                route.lights[LevelSuccess] = lightIsOn(connection, XMLKey::SUCCESS, route.carries);
                route.lights[LevelWarning] = lightIsOn(connection, XMLKey::WARNING, route.carries);
                route.lights[LevelError] = lightIsOn(connection, XMLKey::ERROR_, route.carries);
            } else {
                route.held = !connection.acceptFile();
                route.allOtherFiles = type == XMLValues::CONNECTION_FILTER
                    && connection.getFieldAsString(XMLKey::INCLUDEMASK) == XMLValues::ALLOTHERFILES;
            }
            from.routes.append(route);
        }
    }
    return plan;
}
