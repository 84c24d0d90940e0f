#ifndef MIRELO_ELEMENTREGISTRY_H
#define MIRELO_ELEMENTREGISTRY_H

#include "elements/elementhandler.h"

#include <QMap>
#include <QString>

#include <functional>
#include <memory>

// Which element types this server runs, and the handler family of each: the one place
// of the host that names element types. Configurator plug-ins will register their
// types here too. Filled on the main thread before any flow starts; read-only after.
class ElementRegistry
{
public:
    using Factory = std::function<std::shared_ptr<ElementHandler>(
        HandlerHost &, std::shared_ptr<const RunningFlow>, const ElementPlan &)>;

    // The built-in families.
    ElementRegistry();

    void add(const QString &type, bool needsFolder, Factory factory);

    bool runs(const QString &type) const { return m_families.contains(type); }
    // Elements of the type work on a folder of their own (Path, automanaged or not).
    bool needsFolder(const QString &type) const;
    // Null for a type that does not run.
    std::shared_ptr<ElementHandler> create(HandlerHost &host,
                                           const std::shared_ptr<const RunningFlow> &flow,
                                           const ElementPlan &element) const;

private:
    struct Family
    {
        bool needsFolder = false;
        Factory factory;
    };
    QMap<QString, Family> m_families;
};

#endif // MIRELO_ELEMENTREGISTRY_H
