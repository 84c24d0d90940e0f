/*
 * Fills the registry with the built-in element families and answers lookups by element type. The
 * constructor maps each type to a kind and a factory made by factory<Handler>(); create() looks up
 * the type of an ElementPlan and calls that factory, so the registry must be filled before any
 * handler is made. Several types share one handler class: the naming handler serves two types and
 * the metadata handler five, and such a handler tells them apart by element().type while it runs.
 */
#include "elements/elementregistry.h"

#include "elements/archivehandler.h"
#include "elements/assemblerhandler.h"
#include "elements/balancerhandler.h"
#include "elements/dismantlerhandler.h"
#include "elements/folderhandler.h"
#include "elements/metadatahandler.h"
#include "elements/naminghandler.h"
#include "elements/priorityqueuehandler.h"

#include "flow/xmlvalues.h"

using namespace CVCore;

namespace
{

// Wraps the handler's constructor in a Factory; each call makes a new handler object, and makes it
// shared so that shared_from_this() works inside it.
template<class Handler> ElementRegistry::Factory factory()
{
    return
        [](HandlerHost &host, std::shared_ptr<const RunningFlow> flow, const ElementPlan &element) {
            return std::make_shared<Handler>(host, std::move(flow), element);
        };
}

} // namespace

ElementRegistry::ElementRegistry()
{
    // Folder is the only family of kind Folder here; every other built-in type is a queue, whose
    // jobs wait in a folder the server keeps for it.
    add(XMLValues::FOLDER, Kind::Folder, factory<FolderHandler>());
    add(XMLValues::RENAME, Kind::Queue, factory<NamingHandler>());
    add(XMLValues::FILETYPE, Kind::Queue, factory<NamingHandler>());
    add(XMLValues::FILEBALANCER, Kind::Queue, factory<BalancerHandler>());
    add(XMLValues::PRIORITYQUEUE, Kind::Queue, factory<PriorityQueueHandler>());
    add(XMLValues::JOBASSEMBLER, Kind::Queue, factory<AssemblerHandler>());
    add(XMLValues::JOBDISMANTLER, Kind::Queue, factory<DismantlerHandler>());
    add(XMLValues::ARCHIVEHIERARCHY, Kind::Queue, factory<ArchiveHandler>());
    add(XMLValues::RECYCLEBIN, Kind::Queue, factory<RecycleBinHandler>());
    add(XMLValues::XMLPICKUP, Kind::Queue, factory<MetadataHandler>());
    add(XMLValues::JDFPICKUP, Kind::Queue, factory<MetadataHandler>());
    add(XMLValues::XMPPICKUP, Kind::Queue, factory<MetadataHandler>());
    add(XMLValues::XSLTTRANSFORM, Kind::Queue, factory<MetadataHandler>());
    add(XMLValues::EXPORTMETADATA, Kind::Queue, factory<MetadataHandler>());
}

void ElementRegistry::add(const QString &type, Kind kind, Factory factory)
{
    // QMap::insert replaces an entry of the same type, so a later add() for a type overrides the
    // built-in family.
    m_families.insert(type, Family {kind, std::move(factory)});
}

bool ElementRegistry::isQueue(const QString &type) const
{
    // An unregistered type counts as not a queue, the same answer a folder type gets.
    const auto it = m_families.constFind(type);
    return it != m_families.cend() && it->kind == Kind::Queue;
}

std::shared_ptr<ElementHandler> ElementRegistry::create(
    HandlerHost &host, const std::shared_ptr<const RunningFlow> &flow,
    const ElementPlan &element) const
{
    const auto it = m_families.constFind(element.type);
    // Null for a type no family registered; the caller decides what an element that does not run
    // means.
    return it == m_families.cend() ? nullptr : it->factory(host, flow, element);
}
