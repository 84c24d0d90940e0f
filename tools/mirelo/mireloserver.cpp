#include "mireloserver.h"

#include "communication/alertmanager.h"
#include "databases/jobdbmanager.h"
#include "files/domreader.h"
#include "files/filehandler.h"
#include "flow/flow.h"
#include "flow/flowobject.h"
#include "flow/xmlkey.h"
#include "flow/xmlvalues.h"
#include "messages/iloginterface.h"
#include "messages/logmanager.h"
#include "messages/messagelog.h"
#include "tickets/countmanager.h"
#include "tickets/filemanager.h"
#include "tickets/ijt.h"
#include "watch/basicwatchfolder.h"
#include "watch/timerthread.h"
#include "watch/watchfolder.h"
#include "watch/watchfoldermanager.h"

#include <QDir>
#include <QDomDocument>
#include <QFileInfo>
#include <QTemporaryFile>
#include <QXmlStreamReader>

#include <cstdio>

using namespace CVCore;

namespace
{

const QString kOrigin = QStringLiteral("MireloServer::");
const QString kControl = QStringLiteral("Control");

bool isWritableFolder(const QString &folder, QString &error)
{
    if (!QDir().mkpath(folder)) {
        error = QStringLiteral("Couldn't create the folder %1").arg(folder);
        return false;
    }
    QTemporaryFile probe(QDir(folder).filePath(QStringLiteral(".~#~probe-XXXXXX")));
    if (!probe.open()) {
        error = QStringLiteral("Couldn't write into the folder %1: %2")
                    .arg(folder, probe.errorString());
        return false;
    }
    return true;
}

QString objectLabel(const FlowObject &object)
{
    const QString name = object.getName();
    return name.isEmpty() ? QStringLiteral("(id %1)").arg(object.getId())
                          : QStringLiteral("\"%1\" (id %2)").arg(name, object.getId());
}

} // namespace

// Keeps the progress document of the running jobs in a file, so that `mirelo status`
// in another process can print it.
class ProgressWriter : public TimerThread
{
public:
    ProgressWriter(const QString &path, int interval) : TimerThread(interval), m_path(path) { }
    void write()
    {
        QDomDocument document;
        if (document.setContent(LogManager::instance()->getProgressInfo()))
            FileHandler::saveDomElement(&document, m_path);
    }

protected:
    void onTimer() override { write(); }

private:
    const QString m_path;
};

MireloServer::MireloServer(const MireloSettings &settings)
    : m_settings(settings), m_lock(settings.lockFile())
{
    m_lock.setStaleLockTime(0);
}

MireloServer::~MireloServer()
{
    stop();
}

bool MireloServer::prepareDataRoot(QString &error)
{
    if (!isWritableFolder(m_settings.appDataRoot, error)) {
        error = QStringLiteral("The application data root is not usable. ") + error;
        return false;
    }
    if (!m_lock.tryLock(0)) {
        qint64 pid = 0;
        QString host;
        QString app;
        m_lock.getLockInfo(&pid, &host, &app);
        error = m_lock.error() == QLockFile::LockFailedError
            ? QStringLiteral("Another mirelo (process %1) is using the application data root %2")
                  .arg(pid)
                  .arg(m_settings.appDataRoot)
            : QStringLiteral("Couldn't create the lock file %1").arg(m_settings.lockFile());
        return false;
    }
    for (const QString &folder : {m_settings.databasesFolder(), m_settings.ticketsFolder(),
                                  m_settings.flowsFolder(), m_settings.problemFilesFolder}) {
        if (!isWritableFolder(folder, error))
            return false;
    }
    return true;
}

bool MireloServer::openDatabases(QString &error)
{
    LogManager *log = LogManager::instance();
    const DatabaseOpenRes opened = log->setDatabaseFiles(m_settings.databasesFolder());
    if (opened == DatabaseOpenFailed) {
        error = QStringLiteral("Couldn't open the log database in %1")
                    .arg(m_settings.databasesFolder());
        return false;
    }
    m_databasesOpen = true;
    if (opened == DatabaseNotClosed) {
        logWarning(QStringLiteral("The previous run of the server did not stop cleanly"),
                   kOrigin + QStringLiteral("openDatabases"), QStringLiteral("Database"),
                   log->getDatabaseFile());
    }
    log->setLogMessaging(m_settings.logMessaging);
    if (m_settings.keepLogHours > 0)
        log->deleteLogItems(m_settings.keepLogHours * 3600);
    m_controlLog.reset(log->createLogInterface(kControl, nullptr, nullptr));
    m_moveLog.reset(log->createLogInterface(XMLValues::MOVE, nullptr, nullptr));
    FileHandler::setLogInterface(m_moveLog.get());

    openUserDatabase();
    if (JobDBManager::instance()->setDatabaseFiles(m_settings.databasesFolder())
        == JobDBOpenFailed) {
        error = QStringLiteral("Couldn't open the job database in %1")
                    .arg(m_settings.databasesFolder());
        return false;
    }
    return true;
}

void MireloServer::openUserDatabase()
{
    // The user database (submit points, checkpoints, permissions) is not part of this
    // host yet; Folder elements need no users.
}

void MireloServer::setDatasetsFolder()
{
    // Metadata datasets are attached by metadata elements, which this host does not run yet.
}

void MireloServer::installScriptEvaluator()
{
    // No script engine yet: script-expression filters pass nothing, as without evaluator.
}

void MireloServer::loadPlugins()
{
    // Configurator plug-ins are not loaded yet; flows using them are reported and skipped.
}

bool MireloServer::setUpTickets(QString &error)
{
    IJT::setDir(m_settings.ticketsFolder());
    m_counters = std::make_unique<CountManager>();
    if (!m_counters->setFileName(m_settings.countersFile())) {
        error
            = QStringLiteral("Couldn't write the counters file %1").arg(m_settings.countersFile());
        return false;
    }
    FileManager *files = FileManager::instance();
    files->setCountManager(m_counters.get());
    files->setJobDBManager(JobDBManager::instance());
    return true;
}

void MireloServer::startAlerts()
{
    AlertManager *alerts = AlertManager::instance();
    alerts->setAlertSettings(m_settings.alerts);
    if (!m_settings.alerts.acceptMessages)
        return;
    alerts->setLogInterface(m_controlLog.get());
    alerts->start();
    m_alertsStarted = true;
}

bool MireloServer::start(const QString &flowsFile, QString &error)
{
    m_flowsFile = QFileInfo(flowsFile).absoluteFilePath();
    if (!QFileInfo(m_flowsFile).isFile()) {
        error = QStringLiteral("Couldn't read the flows file %1: it does not exist").arg(flowsFile);
        return false;
    }
    if (!prepareDataRoot(error) || !openDatabases(error) || !setUpTickets(error))
        return false;
    setDatasetsFolder();
    FlowObject::setServerName(m_settings.serverName);
    BasicWatchFolder::setScanFoldersPeriod(m_settings.scanSeconds);
    BasicWatchFolder::setCheckSizeThenMovePeriod(m_settings.stableSeconds);
    if (m_settings.stableMs >= 0)
        BasicWatchFolder::setCheckSizeThenMovePeriodForTesting(unsigned(m_settings.stableMs));
    installScriptEvaluator();
    loadPlugins();
    m_board = std::make_unique<JobBoard>(m_settings.problemFilesFolder);
    startAlerts();
    if (!loadFlows(m_flowsFile, error))
        return false;

    m_progress = std::make_unique<ProgressWriter>(m_settings.progressFile(), 1000);
    m_progress->write();
    m_progress->start();
    m_controlLog->sendLogMessageOpWithArg(QStringLiteral("StartUp"), QString(), SevInfo);
    for (Watch &watch : m_watches)
        watch.folder->start();
    return true;
}

bool MireloServer::loadFlows(const QString &flowsFile, QString &error)
{
    QList<Flow *> flows;
    bool complete;
    const QString root = xmlRootElementName(flowsFile);
    if (root == XMLKey::DATA) {
        Flow *flow = Flow::open(flowsFile);
        complete = flow != nullptr;
        if (flow)
            flows.append(flow);
    } else {
        complete = Flow::openFlows(flowsFile, flows);
    }
    m_flows = flows;
    if (flows.isEmpty()) {
        m_controlLog->sendLogMessageOpWithArg(QStringLiteral("Load flows"), flowsFile, SevError);
        error = complete ? QStringLiteral("The flows file %1 holds no flow").arg(flowsFile)
                         : QStringLiteral("Couldn't read the flows file %1 (see the report above)")
                               .arg(flowsFile);
        return false;
    }
    if (!complete) {
        m_controlLog->sendLogMessageOpWithArg(
            QStringLiteral("Load flows"),
            QStringLiteral("some flows of %1 could not be read").arg(flowsFile), SevWarning);
        ++m_skipped;
    }
    for (Flow *flow : std::as_const(m_flows))
        startFlow(flow);
    return true;
}

void MireloServer::reportSkipped(Flow *flow, const FlowObject &object, const QString &why,
                                 bool error)
{
    ++m_skipped;
    const QString what = QStringLiteral("%1 %2 of flow \"%3\" is skipped: %4")
                             .arg(object.getProperty(XMLKey::CLASS) == XMLValues::CONNECTION
                                      ? QStringLiteral("Connection")
                                      : QStringLiteral("Element"),
                                  objectLabel(object), flow->getFlowName(), why);
    if (error)
        logError(what, kOrigin + QStringLiteral("startFlow"), QStringLiteral("Flow Id"),
                 flow->getId());
    else
        logWarning(what, kOrigin + QStringLiteral("startFlow"), QStringLiteral("Flow Id"),
                   flow->getId());
    m_controlLog->sendLogMessage(LogMessage {kControl, QStringLiteral("Validate"), what, QString(),
                                             flow->getFlowName(), object.getName(), QString(),
                                             QString(), QString(), QString(), QString()},
                                 error ? SevError : SevWarning);
}

QString MireloServer::resolveFolder(Flow *flow, FlowObject element, const QString &base,
                                    QSet<QString> &names)
{
    FlowObjectField path = element.getField(XMLKey::PATH);
    const QString value = path.getValue().trimmed();
    if (value.isEmpty() || value == XMLValues::AUTOMANAGED) {
        // Automanaged folders live in the flow's base folder under the element's name;
        // a name two elements share gets the element's id added.
        QString name = FileManager::fixupUnallowedSymbols(element.getName()).trimmed();
        if (name.isEmpty() || name.startsWith(QLatin1Char('.')))
            name = QStringLiteral("Folder %1").arg(element.getId());
        if (names.contains(name))
            name += QStringLiteral("_") + element.getId();
        names.insert(name);
        path.setValue(XMLValues::AUTOMANAGED, false);
        path.setProperty(XMLKey::AUTOMANAGEDPATH, QDir(base).filePath(name));
    } else if (QDir::isRelativePath(value)) {
        // A relative folder is read from where the flows file lies.
        path.setValue(QDir::cleanPath(QFileInfo(m_flowsFile).dir().absoluteFilePath(value)), false);
    }
    Q_UNUSED(flow);
    return QDir::cleanPath(element.getFolderPath());
}

void MireloServer::startFlow(Flow *flow)
{
    const QString running = flow->getHeader().getField(XMLKey::RUNNING, false).getValue();
    if (running.compare(XMLValues::NO, Qt::CaseInsensitive) == 0) {
        m_controlLog->sendLogMessage(
            LogMessage {kControl, QStringLiteral("Start flow"),
                        QStringLiteral("the flow is not running"), QString(), flow->getFlowName(),
                        QString(), QString(), QString(), QString(), QString(), QString()},
            SevWarning);
        return;
    }
    if (flow->getFolderName().trimmed().isEmpty())
        flow->setFolderName(FileManager::fixupUnallowedSymbols(
            QStringLiteral("%1_%2").arg(flow->getFlowName(), flow->getId())));
    // Created here first: the core warns of a base folder it has to create again.
    QDir(m_settings.flowsFolder()).mkpath(flow->getFolderName());
    const QString base = flow->getFlowBaseFolder(m_settings.flowsFolder());
    if (base.isEmpty()) {
        ++m_skipped;
        m_controlLog->sendLogMessage(LogMessage {kControl, QStringLiteral("Start flow"),
                                                 QStringLiteral("its base folder can't be created"),
                                                 QString(), flow->getFlowName(), QString(),
                                                 QString(), QString(), QString(), QString(),
                                                 QString()},
                                     SevError);
        return;
    }

    // Elements this host can run, by id, with their folders.
    QMap<QString, QString> folders;
    QSet<QString> names;
    for (const FlowObject &object : flow->getFlowObjects()) {
        if (object.getProperty(XMLKey::CLASS) == XMLValues::CONNECTION)
            continue;
        const QString type = object.getType();
        if (!FlowObject::getStaticObject(type)) {
            reportSkipped(flow, object, QStringLiteral("unknown element type \"%1\"").arg(type),
                          true);
            continue;
        }
        if (type != XMLValues::FOLDER) {
            reportSkipped(
                flow, object,
                QStringLiteral("this server does not run elements of type \"%1\" yet").arg(type),
                false);
            continue;
        }
        const QString folder = resolveFolder(flow, object, base, names);
        QString error;
        if (folder.isEmpty()) {
            reportSkipped(flow, object, QStringLiteral("it has no folder"), true);
            continue;
        }
        if (!isWritableFolder(folder, error)) {
            reportSkipped(flow, object, error, true);
            continue;
        }
        folders.insert(object.getId(), folder);
    }

    QMap<QString, QList<Route>> routes;
    for (const FlowObject &connection : flow->getFlowObjects()) {
        if (connection.getProperty(XMLKey::CLASS) != XMLValues::CONNECTION)
            continue;
        const QString source = connection.getField(XMLKey::SOURCEOBJECT, false).getValue();
        const QString destination = connection.getField(XMLKey::DESTOBJECT, false).getValue();
        const QString type = connection.getField(XMLKey::TYPE, false).getValue();
        if (!flow->hasFlowObject(source) || !flow->hasFlowObject(destination)) {
            reportSkipped(flow, connection,
                          QStringLiteral("it connects to a missing element (%1 -> %2)")
                              .arg(source.isEmpty() ? QStringLiteral("none") : source,
                                   destination.isEmpty() ? QStringLiteral("none") : destination),
                          true);
            continue;
        }
        if (type != XMLValues::CONNECTION_MOVE && type != XMLValues::CONNECTION_FILTER) {
            reportSkipped(
                flow, connection,
                QStringLiteral("this server does not run \"%1\" connections yet").arg(type), false);
            continue;
        }
        if (!folders.contains(source) || !folders.contains(destination)) {
            reportSkipped(flow, connection, QStringLiteral("one of its elements does not run"),
                          false);
            continue;
        }
        if (folders.value(source) == folders.value(destination)) {
            // Moving a job onto itself would end in deleting it.
            reportSkipped(flow, connection,
                          QStringLiteral("it leads back into the folder it starts from"), true);
            continue;
        }
        const FlowObject target = flow->getFlowObject(destination);
        Route route;
        route.connectionId = connection.getId();
        route.label = connection.getName().isEmpty()
            ? QStringLiteral("connection %1").arg(connection.getId())
            : QStringLiteral("\"%1\"").arg(connection.getName());
        route.destinationId = destination;
        route.destinationName = target.getName();
        route.destinationFolder = folders.value(destination);
        route.allOtherFiles = connection.hasField(XMLKey::INCLUDEMASK)
            ? connection.getFieldAsString(XMLKey::INCLUDEMASK) == XMLValues::ALLOTHERFILES
            : false;
        route.endPoint = flow->getOutgoingConnections(destination).isEmpty();
        route.strip = route.endPoint && target.getFieldAsBool(XMLKey::STRIPUNIKNAME);
        routes[source].append(route);
    }

    for (auto it = folders.cbegin(); it != folders.cend(); ++it) {
        const FlowObject element = flow->getFlowObject(it.key());
        if (flow->getOutgoingConnections(it.key()).isEmpty()
            && element.getFieldAsBool(XMLKey::STRIPUNIKNAME))
            FileHandler::addStripFolder(flow->getId(), it.value());
    }

    int watched = 0;
    for (auto it = routes.cbegin(); it != routes.cend(); ++it) {
        const FlowObject element = flow->getFlowObject(it.key());
        const QString folder = folders.value(it.key());
        const QString owner = QStringLiteral("%1 / %2").arg(flow->getFlowName(), element.getName());
        if (m_watchedFolders.contains(folder)) {
            reportSkipped(flow, element,
                          QStringLiteral("its folder %1 is already watched for %2")
                              .arg(folder, m_watchedFolders.value(folder)),
                          true);
            continue;
        }
        m_watchedFolders.insert(folder, owner);
        // Each watch thread reads its own copy of the flow: reading fields with the
        // template fall-back writes into the document.
        Watch watch;
        watch.jobs = std::make_unique<FolderJobs>(m_board.get(), flow->clone(), it.key(), folder,
                                                  it.value());
        watch.folder = std::make_unique<WatchFolder>(folder);
        watch.folder->setRefreshTimeout(m_settings.scanPeriodMs());
        watch.folder->setStabilityTimeout(m_settings.stabilityPeriodMs());
        watch.folder->setFlowInfo(flow, it.key());
        watch.jobs->setWatchFolder(watch.folder.get());
        WatchFolderManager::instance()->registerWatchFolder(watch.folder.get());
        watch.folder->addObserver(*watch.jobs);
        m_watches.push_back(std::move(watch));
        ++watched;
    }
    ++m_runningFlows;
    m_startedFlows.insert(flow->getId());
    m_controlLog->sendLogMessage(LogMessage {kControl, QStringLiteral("Start flow"), QString(),
                                             QString(), flow->getFlowName(), QString(), QString(),
                                             QString(), QString(), QString(), QString()},
                                 SevInfo);
    std::fprintf(stdout, "flow \"%s\": %d watched folder(s) under %s\n",
                 qPrintable(flow->getFlowName()), watched, qPrintable(base));
    std::fflush(stdout);
}

bool MireloServer::isQuiet() const
{
    for (const Watch &watch : m_watches) {
        const QDir folder(watch.jobs->folder());
        const QStringList entries
            = folder.entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::System);
        for (const QString &name : entries) {
            if (!m_board->isWaiting(QDir::cleanPath(folder.filePath(name))))
                return false;
        }
    }
    return true;
}

void MireloServer::stop()
{
    if (m_stopped)
        return;
    m_stopped = true;
    // Observers may still be moving a job: stop() waits for the watch thread, and
    // the observer leaves the rest of the batch for the next start.
    for (Watch &watch : m_watches) {
        watch.folder->stop();
        watch.folder->removeObserver(*watch.jobs);
        WatchFolderManager::instance()->uregisterWatchFolder(watch.folder.get());
    }
    m_watches.clear();
    if (m_progress) {
        m_progress->stop();
        m_progress.reset();
        QFile::remove(m_settings.progressFile());
    }
    for (Flow *flow : std::as_const(m_flows)) {
        FileHandler::removeStripFolders(flow->getId());
        if (m_controlLog && m_startedFlows.contains(flow->getId())) {
            m_controlLog->sendLogMessage(LogMessage {kControl, QStringLiteral("Stop flow"),
                                                     QString(), QString(), flow->getFlowName(),
                                                     QString(), QString(), QString(), QString(),
                                                     QString(), QString()},
                                         SevInfo);
        }
    }
    qDeleteAll(m_flows);
    m_flows.clear();
    if (m_alertsStarted) {
        AlertManager::instance()->stop();
        m_alertsStarted = false;
    }
    FileHandler::setLogInterface(nullptr);
    if (m_databasesOpen) {
        m_controlLog.reset();
        m_moveLog.reset();
        LogManager::instance()->stopServerLog();
        LogManager::instance()->closeDatabase();
        JobDBManager::instance()->closeDatabase();
        m_databasesOpen = false;
    }
    if (m_counters) {
        FileManager::instance()->setCountManager(nullptr);
        FileManager::instance()->setJobDBManager(nullptr);
        m_counters.reset();
    }
    if (m_lock.isLocked())
        m_lock.unlock();
}
