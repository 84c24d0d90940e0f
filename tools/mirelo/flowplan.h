#ifndef MIRELO_FLOWPLAN_H
#define MIRELO_FLOWPLAN_H

#include "flow/flowobject.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

namespace CVCore
{
class Flow;
}
class ElementRegistry;

// The traffic-light levels a step can end with, and the two kinds of files a step hands
// on: the job itself (data) and the reports written about it (log).
enum ResultLevel { LevelSuccess = 0, LevelWarning = 1, LevelError = 2 };
enum class FileKind { Data, Log };

// One outgoing connection of a running element, as plain values.
struct RoutePlan
{
    QString connectionId;
    QString label; // the connection's name in quotes, or "connection <id>"
    QString type; // Move, Filter or TrafficLight
    QString destinationId;
    QString destinationName;
    QString destinationFolder;
    bool allOtherFiles = false; // takes only what no sibling connection passes
    bool held = false; // Move and Filter: jobs wait in front of it
    bool endPoint = false; // the destination sends jobs nowhere
    bool strip = false; // the destination strips the unique prefix
    bool toQueue = false; // the destination is a processing element, handed the job at once
    // A filter of the connection is a script expression, which reads the job's ticket
    // file: the ticket must be saved before the filter is asked.
    bool scripted = false;
    // TrafficLight: which kind of file it carries and, per level, whether its light is on.
    FileKind carries = FileKind::Data;
    bool lights[3] = {true, true, true};
};

// One element that runs, with the fields its jobs need at run time.
struct ElementPlan
{
    QString id;
    QString type;
    QString name;
    QString category;
    QString logModule;
    QString folder; // absolute and clean; empty for elements without a folder
    // A processing element (its jobs wait in `folder`, a queue the server keeps in the
    // flow's base folder, and its step runs for every job).
    bool queue = false;
    // The folder behind the Path of a processing element that has one (where an archive
    // or a recycle bin keeps its jobs); absolute and clean.
    QString store;
    bool strip = false; // StripUnikName, for end points
    QString jobState;
    bool miniStat = false;
    bool attachHierarchy = false;
    bool includeFolderName = false;
    QList<CVCore::EmailInfo> emails;
    QList<RoutePlan> routes;

    // Jobs rest here: a folder that sends them nowhere.
    bool isEndPoint() const { return !queue && routes.isEmpty(); }
};

// An element or connection of the flow that does not run, and why.
struct SkippedObject
{
    QString objectId;
    QString label; // "Beam me" (id 4), or (id 4)
    bool connection = false;
    bool error = false; // a fault in the flow (as opposed to "not supported yet")
    QString reason;
};

// What the server runs of one flow: plain data built once from the flow's document and
// read by any thread afterwards. Nothing in it refers back to the document.
struct FlowPlan
{
    QString flowId;
    QString flowName;
    QString baseFolder;
    QList<ElementPlan> elements; // running elements, in the flow's order
    QList<SkippedObject> skipped;
    QStringList warnings; // shapes that run but deserve a look, e.g. a filtered cycle

    const ElementPlan *element(const QString &id) const;
};

// A folder and the identities of the folder and each of its parents, the folder first.
// The plan compares cleaned path strings; the server at start compares the device and
// inode numbers of the resolved folders, which also sees through symlinks, `..` and bind
// mounts. One set of rules serves both.
struct FolderChain
{
    QString path;
    QStringList ids;

    bool isValid() const { return !ids.isEmpty(); }
    // True when this folder is `outer` or lies somewhere below it.
    bool isInside(const FolderChain &outer) const
    {
        return outer.isValid() && ids.contains(outer.ids.first());
    }
    bool isSame(const FolderChain &other) const
    {
        return isValid() && other.isValid() && ids.first() == other.ids.first();
    }
};

// The chain of a clean absolute path by its text alone.
FolderChain pathChain(const QString &folder);

// The folders the server writes itself. Jobs must never be taken from them: watching the
// data root moves the server's own tickets and counters about, watching the problem files
// folder sends failed jobs round again, and watching `/` takes the whole system.
struct ServerFolders
{
    FolderChain dataRoot;
    FolderChain flowsFolder; // inside the data root; the one part of it a flow may watch
    FolderChain problemFiles;
};

// Why `folder` must not be watched by this server, empty when it may be.
QString serverFolderRefusal(const FolderChain &folder, const ServerFolders &server);

// What building a plan may ask of the world. `prepareFolder` makes sure an element's
// folder exists and is writable (false, with a reason, when not); left empty, every
// folder is taken as it is, which keeps table tests free of I/O.
struct PlanContext
{
    // The queues of processing elements live in this folder of the flow's base folder.
    static QString queuesFolderName() { return QStringLiteral(".jobs"); }

    QString baseFolder; // the flow's folder under the data root, for automanaged folders
    QString flowsFileFolder; // relative Paths are read from here
    // Empty paths: no watched folder is checked against the server's own folders.
    QString dataRoot;
    QString flowsFolder;
    QString problemFilesFolder;
    std::function<bool(const QString &folder, QString &error)> prepareFolder;
    // Why a folder that only receives jobs may not be used, judged against the flows that
    // run already (it lies in a folder one of them watches, which would take what it
    // receives for a job); empty when it may. Unset: not judged.
    std::function<QString(const QString &folder)> receivingFolderRefusal;
};

// Builds the plan of `flow`. Resolves automanaged folders in the flow itself (the path
// is written into the field's AutomanagedPath), so the caller passes the flow that
// later serves as the master of the filter clones. Refuses, with the reason, the shapes
// that cannot run safely: a watched folder that is one of the server's own folders (or
// `/`), a watched folder containing the folder of another element of the flow (the watch
// would carry that folder and its jobs away as a job; the outer element is refused), and
// a cycle of connections that pass every job unconditionally (its closing connection is
// refused). A cycle with a condition on the way runs, with a warning.
FlowPlan buildFlowPlan(CVCore::Flow *flow, const ElementRegistry &registry,
                       const PlanContext &context);

// "Beam me" (id 4), or (id 4) for an object without name.
QString objectLabel(const QString &name, const QString &id);
QString objectLabel(const CVCore::FlowObject &object);

#endif // MIRELO_FLOWPLAN_H
