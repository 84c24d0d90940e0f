#ifndef MIRELO_ELEMENTREGISTRY_H
#define MIRELO_ELEMENTREGISTRY_H

#include "elements/elementhandler.h"

#include <QMap>
#include <QString>

#include <functional>
#include <memory>

// Which element types this server runs, and the handler family of each: the one place
// of the host that names element types. The plug-in host registers the types of the
// configurator plug-ins it loads (their names come from the plug-ins). Filled on the main
// thread before any flow starts; read-only after.
class ElementRegistry
{
public:
    using Factory = std::function<std::shared_ptr<ElementHandler>(
        HandlerHost &, std::shared_ptr<const RunningFlow>, const ElementPlan &)>;

    // How jobs reach the elements of a family.
    enum class Kind {
        // A folder (its Path): jobs are noticed by watching it; an element without
        // outgoing connections is an end point where jobs rest.
        Folder,
        // A processing element: jobs wait in a folder the server keeps for it in the
        // flow's base folder and are handed to it by the road (or found there at start);
        // its step runs for every job, also when nothing leaves it.
        Queue
    };

    // The built-in families.
    ElementRegistry();

    void add(const QString &type, Kind kind, Factory factory);

    bool runs(const QString &type) const { return m_families.contains(type); }
    // Elements of the type work on a folder of their own: their Path, or their queue.
    bool needsFolder(const QString &type) const { return runs(type); }
    // The step of the type's elements runs for every job that reaches them.
    bool isQueue(const QString &type) const;
    // Null for a type that does not run.
    std::shared_ptr<ElementHandler> create(HandlerHost &host,
                                           const std::shared_ptr<const RunningFlow> &flow,
                                           const ElementPlan &element) const;

private:
    struct Family
    {
        Kind kind = Kind::Folder;
        Factory factory;
    };
    QMap<QString, Family> m_families;
};

#endif // MIRELO_ELEMENTREGISTRY_H
