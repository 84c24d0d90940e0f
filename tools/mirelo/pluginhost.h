#ifndef MIRELO_PLUGINHOST_H
#define MIRELO_PLUGINHOST_H

class ElementRegistry;

// Loads the configurator plug-ins that lie beside the server, initialises them and
// registers their element types (with their templates) in the element registry. No
// plug-in is loaded yet: until then this is the place where they will come in, so
// that the start-up order stays visible.
class PluginHost
{
public:
    // The number of plug-ins loaded.
    int load(ElementRegistry &registry);
    // Terminates and unloads the plug-ins; after the job threads have ended.
    void unload();
};

#endif // MIRELO_PLUGINHOST_H
