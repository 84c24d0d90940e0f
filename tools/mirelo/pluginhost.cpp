/*
 * Loads configurator plug-in libraries from a folder and turns each into a PluginPool of
 * interchangeable objects, registered in the element registry as a queue element type. load()
 * keeps the loader, the pool and any extra objects it made in m_loaded, where they stay until
 * unload(). Job threads take objects from a pool with acquire() and return them with release().
 * abortAll() asks every object to end its outside program, and unload() then terminates and
 * finalizes each object and deletes the extra ones.
 */
#include "pluginhost.h"

#include "elements/configuratorhandler.h"
#include "elements/elementregistry.h"

#include "configurators/icorvaneplugin.h"
#include "flow/flowobject.h"
#include "messages/messagelog.h"
#include "tickets/filemanager.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonObject>
#include <QMetaObject>
#include <QPluginLoader>

using namespace CVCore;

namespace
{
const QString kOrigin = QStringLiteral("PluginHost::load");
} // namespace

PluginPool::PluginPool(QString name, std::vector<ICorvanePlugin *> objects)
    : m_name(std::move(name)), m_objects(std::move(objects))
{ }

// The first object answers for the whole pool. load() always builds a pool with at least the
// file's own object.
bool PluginPool::isReady() const
{
    return m_objects.front()->isReadyForUse();
}

QString PluginPool::applicationPath() const
{
    return m_objects.front()->getApplicationPath();
}

// The lock keeps two threads from searching at the same time. The first object whose
// acquirePlugin() returns true is handed out, and null means none accepted.
ICorvanePlugin *PluginPool::acquire()
{
    QMutexLocker locker(&m_mutex);
    for (ICorvanePlugin *plugin : m_objects) {
        if (plugin->acquirePlugin())
            return plugin;
    }
    return nullptr;
}

void PluginPool::release(ICorvanePlugin *plugin)
{
    plugin->releasePlugin();
}

void PluginPool::abortAll()
{
    for (ICorvanePlugin *plugin : m_objects)
        plugin->abortWork(QStringLiteral("The server stops"));
}

PluginHost::PluginHost() = default;

PluginHost::~PluginHost()
{
    unload();
}

int PluginHost::load(ElementRegistry &registry, const Settings &settings, QList<Notice> &notices)
{
    const QDir folder(
        settings.folder.isEmpty()
            ? QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("plugins"))
            : settings.folder);
    // Only "*.so" files are considered, in name order, which decides which file wins when two
    // declare the same plug-in name.
    const QStringList files = folder.entryList({QStringLiteral("*.so")}, QDir::Files, QDir::Name);
    for (const QString &fileName : files) {
        const QString path = folder.filePath(fileName);
        // The loader is moved into m_loaded on success, so the library and its root object stay
        // alive as long as the pool does.
        auto loader = std::make_unique<QPluginLoader>(path);
        // Only files that declare the configurator interface are loaded at all.
        if (loader->metaData().value(QStringLiteral("IID")).toString()
            != QLatin1String(ICorvanePlugin_iid)) {
            logWarning(QStringLiteral("Not a configurator plug-in"), kOrigin,
                       QStringLiteral("File"), path);
            continue;
        }
        QObject *root = loader->instance();
        ICorvanePlugin *plugin = qobject_cast<ICorvanePlugin *>(root);
        if (!plugin) {
            logError(QStringLiteral("Plug-in could not be loaded"), kOrigin, QStringLiteral("File"),
                     path, QStringLiteral("Reason"), loader->errorString());
            notices.append(Notice {QStringLiteral("plug-in %1 could not be loaded: %2")
                                       .arg(fileName, loader->errorString()),
                                   true});
            continue;
        }
        const QString name = plugin->getName();
        // A name the registry already runs is refused, and this file's library is unloaded again.
        if (registry.runs(name)) {
            logError(QStringLiteral("A plug-in of this type is loaded already"), kOrigin,
                     QStringLiteral("Plugin"), name, QStringLiteral("File"), path);
            loader->unload();
            continue;
        }
        QString templateText;
        QString injectedText;
        // The element template must be read and registered before the type goes into the registry.
        // Failure drops the plug-in.
        if (!plugin->getPluginXml(templateText, injectedText)
            || !FlowObject::setStaticPlugin(templateText, injectedText)) {
            logError(QStringLiteral("The element template of the plug-in could not be read"),
                     kOrigin, QStringLiteral("Plugin"), name, QStringLiteral("File"), path);
            loader->unload();
            continue;
        }

        Loaded loaded;
        std::vector<ICorvanePlugin *> objects {plugin};
        // More objects of the same class, one per job that may run at once.
        for (int i = 1; i < settings.objectsPerPlugin; ++i) {
            QObject *made = root->metaObject()->newInstance();
            ICorvanePlugin *extra = qobject_cast<ICorvanePlugin *>(made);
            if (!extra) {
                delete made;
                break;
            }
            loaded.made.push_back(made);
            objects.push_back(extra);
        }
        const QString program = settings.applicationPaths.value(name);
        for (ICorvanePlugin *object : objects) {
            object->initPlugin(FileManager::instance());
            // The configured program is applied only to objects that allow their path to be set.
            if (!program.isEmpty() && object->isSettableAppPath())
                object->setApplicationPath(program);
        }
        loaded.pool = std::make_shared<PluginPool>(name, std::move(objects));
        loaded.loader = std::move(loader);
        // The registry's factory shares the pool, so the pool can outlive this host's reference to
        // it.
        registry.add(name, ElementRegistry::Kind::Queue, ConfiguratorHandler::factory(loaded.pool));
        if (loaded.pool->isReady()) {
            logInform(QStringLiteral("Plug-in loaded"), kOrigin, QStringLiteral("Plugin"), name,
                      QStringLiteral("Application"), loaded.pool->applicationPath());
            notices.append(Notice {
                QStringLiteral("plug-in %1: %2").arg(name, loaded.pool->applicationPath())});
        } else {
            // Its elements still run: their jobs go to the problem files with the reason.
            // Each element that uses it warns when its flow starts.
            logInform(QStringLiteral("Plug-in is not available: its application was not found"),
                      kOrigin, QStringLiteral("Plugin"), name, QStringLiteral("Application"),
                      loaded.pool->applicationPath());
            notices.append(Notice {QStringLiteral("plug-in %1 is not available (Available: No): "
                                                  "application not found: %2")
                                       .arg(name, loaded.pool->applicationPath()),
                                   true});
        }
        m_loaded.push_back(std::move(loaded));
    }
    // m_loaded accumulates across calls, so this counts every plug-in loaded so far.
    return int(m_loaded.size());
}

void PluginHost::abortAll()
{
    for (const Loaded &loaded : m_loaded)
        loaded.pool->abortAll();
}

void PluginHost::unload()
{
    // Only the objects made here are deleted. The file's own object belongs to its loader.
    for (Loaded &loaded : m_loaded) {
        for (ICorvanePlugin *plugin : loaded.pool->objects()) {
            plugin->terminatePlugin();
            plugin->finalize();
        }
        qDeleteAll(loaded.made);
        loaded.made.clear();
        loaded.pool.reset();
        // Not unloaded from memory: flow templates and Qt's plug-in cache may still refer
        // to code of the library until the process ends.
    }
    m_loaded.clear();
}
