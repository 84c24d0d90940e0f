#ifndef MIRELO_PLUGINHOST_H
#define MIRELO_PLUGINHOST_H

#include <QMap>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

class ElementRegistry;
class QObject;
class QPluginLoader;
namespace CVCore
{
class ICorvanePlugin;
}

// The objects of one configurator plug-in. A plug-in object runs one job at a time, so
// the pool holds one object per job that may run at once (the first is the plug-in file's
// own, the others are made from its class). Job threads take an object for a job and give
// it back; every object of a pool shares the plug-in's settings.
class PluginPool
{
public:
    PluginPool(QString name, std::vector<CVCore::ICorvanePlugin *> objects);

    const QString &name() const { return m_name; }
    // The program the plug-in runs was found (every object of a pool agrees).
    bool isReady() const;
    QString applicationPath() const;

    // A free object, acquired for one job; null when every object is in use.
    CVCore::ICorvanePlugin *acquire();
    void release(CVCore::ICorvanePlugin *plugin);
    // Asks every object to end the outside program of its job now (the server stops).
    void abortAll();

    const std::vector<CVCore::ICorvanePlugin *> &objects() const { return m_objects; }

private:
    const QString m_name;
    const std::vector<CVCore::ICorvanePlugin *> m_objects;
    QMutex m_mutex; // serialises the search for a free object
};

// Loads the configurator plug-ins from the folder "plugins" beside the server program,
// initialises them, gives them their program paths, registers their templates and their
// element types in the element registry, and unloads them at the end.
class PluginHost
{
public:
    struct Settings
    {
        QString folder; // where the plug-in files are; empty: "plugins" beside the program
        int objectsPerPlugin = 1; // jobs of one plug-in that may run at once
        QMap<QString, QString> applicationPaths; // plug-in name -> program
    };

    PluginHost();
    ~PluginHost();

    // One line for the console about a plug-in: loaded with its program, or a problem
    // (not loadable, its program missing) that the job log hears of too.
    struct Notice
    {
        QString text;
        bool problem = false;
    };

    // The number of plug-ins loaded. Each plug-in's state (loaded, its program, whether
    // it can run) is reported through the message chain and in `notices` (lines for the
    // console).
    int load(ElementRegistry &registry, const Settings &settings, QList<Notice> &notices);
    // Ends the outside programs in work, so that the job threads end promptly.
    void abortAll();
    // Terminates and unloads the plug-ins; after the job threads have ended.
    void unload();

private:
    struct Loaded
    {
        std::unique_ptr<QPluginLoader> loader;
        std::shared_ptr<PluginPool> pool;
        std::vector<QObject *> made; // the objects made beyond the file's own
    };
    std::vector<Loaded> m_loaded;
};

#endif // MIRELO_PLUGINHOST_H
