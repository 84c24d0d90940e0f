#include "pluginhost.h"

#include "elements/elementregistry.h"

int PluginHost::load(ElementRegistry &registry)
{
    Q_UNUSED(registry);
    return 0;
}

void PluginHost::unload() { }
