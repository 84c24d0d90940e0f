#include "elements/elementregistry.h"

#include "elements/folderhandler.h"

#include "flow/xmlvalues.h"

using namespace CVCore;

ElementRegistry::ElementRegistry()
{
    add(XMLValues::FOLDER, true,
        [](HandlerHost &host, std::shared_ptr<const RunningFlow> flow, const ElementPlan &element) {
            return std::make_shared<FolderHandler>(host, std::move(flow), element);
        });
}

void ElementRegistry::add(const QString &type, bool needsFolder, Factory factory)
{
    m_families.insert(type, Family {needsFolder, std::move(factory)});
}

bool ElementRegistry::needsFolder(const QString &type) const
{
    return m_families.value(type).needsFolder;
}

std::shared_ptr<ElementHandler> ElementRegistry::create(
    HandlerHost &host, const std::shared_ptr<const RunningFlow> &flow,
    const ElementPlan &element) const
{
    const auto it = m_families.constFind(element.type);
    return it == m_families.cend() ? nullptr : it->factory(host, flow, element);
}
