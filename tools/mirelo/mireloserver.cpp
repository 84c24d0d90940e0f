#include "mireloserver.h"

#include "cleaner.h"
#include "elements/metadatahandler.h"
#include "elements/names.h"
#include "jobscheduler.h"
#include "road/diskspace.h"
#include "runningflow.h"
#include "script/scriptevaluator.h"
#include "serverfiles.h"

#include "communication/alertmanager.h"
#include "files/domreader.h"
#include "files/filehandler.h"
#include "flow/flow.h"
#include "flow/flowobject.h"
#include "flow/xmlkey.h"
#include "flow/xmlvalues.h"
#include "messages/iloginterface.h"
#include "messages/logmanager.h"
#include "messages/messagelog.h"
#include "tickets/filemanager.h"
#include "watch/timerthread.h"

#include <QDateTime>
#include <QDir>
#include <QDomDocument>
#include <QFileInfo>
#include <QTemporaryFile>

#include <algorithm>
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

// Each flow start writes entries to the job log; waited for one by one, with the log
// saved in full, every entry costs a flush of the disk, which made the start of
// thousands of flows take minutes. The start's own entries are committed together when
// the start is over; jobs that move meanwhile still wait for theirs.
class DeferredLogCommits
{
public:
    DeferredLogCommits() { LogManager::instance()->beginDeferredCommits(); }
    ~DeferredLogCommits() { LogManager::instance()->endDeferredCommits(); }
    DeferredLogCommits(const DeferredLogCommits &) = delete;
    DeferredLogCommits &operator=(const DeferredLogCommits &) = delete;
};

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
        if (parseDomDocument(document, LogManager::instance()->getProgressInfo(), false,
                             QStringLiteral("ProgressWriter::write")))
            FileHandler::saveDomElement(&document, m_path);
    }

protected:
    void onTimer() override { write(); }

private:
    const QString m_path;
};

// Offers the jobs that wait for space on the disk to the job threads again, every
// retry period, as if they had just arrived. A job whose element stopped (a reload
// scans the new flow's folders afresh) or that went away is forgotten.
class SpaceRetry : public TimerThread
{
public:
    SpaceRetry(MireloServer &server, JobBoard &board, int interval)
        : TimerThread(interval), m_server(server), m_board(board)
    {
    }

protected:
    void onTimer() override
    {
        for (const JobBoard::SpaceWait &wait : m_board.spaceWaits()) {
            const std::shared_ptr<ElementHandler> handler = wait.handler.lock();
            if (!handler || handler->isStopped() || !QFileInfo::exists(wait.path)) {
                m_board.forgetSpaceWait(wait.path);
                continue;
            }
            // Asked first, so that a disk that stays full costs a look, not a failed
            // copy with its reports at every period.
            if (!lacksSpace(wait.folder, wait.needed))
                m_server.jobArrived(handler, wait.path);
        }
    }

private:
    MireloServer &m_server;
    JobBoard &m_board;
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
    bool locked = m_lock.tryLock(0);
    qint64 pid = 0;
    QString host;
    QString app;
    if (!locked && m_lock.error() == QLockFile::LockFailedError
        && !m_lock.getLockInfo(&pid, &host, &app)) {
        // A server killed between creating the lock file and writing its process id into
        // it leaves a lock that names nobody, which would never count as stale. A live
        // maker holds a file lock on it from the moment after it is created; the age
        // rules out that moment.
        const QFileInfo lock(m_settings.lockFile());
        if (lock.lastModified().msecsTo(QDateTime::currentDateTime()) > 200
            && lockFileAbandoned(m_settings.lockFile()) && m_lock.removeStaleLockFile()) {
            locked = m_lock.tryLock(0);
        }
    } else if (!locked && m_lock.error() == QLockFile::LockFailedError
               && lockFileUnheld(m_settings.lockFile()) && m_lock.removeStaleLockFile()) {
        // The lock names a process that is alive, yet nobody holds the lock: the server
        // that wrote it was killed and its process id went to another program since.
        locked = m_lock.tryLock(0);
    }
    if (!locked) {
        m_lock.getLockInfo(&pid, &host, &app);
        error = m_lock.error() == QLockFile::LockFailedError
            ? QStringLiteral("Another mirelo (process %1) is using the application data root %2")
                  .arg(pid)
                  .arg(m_settings.appDataRoot)
            : QStringLiteral("Couldn't create the lock file %1").arg(m_settings.lockFile());
        return false;
    }
    for (const QString &folder :
         {m_settings.databasesFolder(), m_settings.ticketsFolder(), m_settings.datasetsFolder(),
          m_settings.flowsFolder(), m_settings.problemFilesFolder}) {
        if (!isWritableFolder(folder, error))
            return false;
    }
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
    if (!checkFlowsFile(m_flowsFile, error))
        return false;
    if (!prepareDataRoot(error))
        return false;
    m_serverFolders.dataRoot = fileChain(m_settings.appDataRoot);
    m_serverFolders.flowsFolder = fileChain(m_settings.flowsFolder());
    m_serverFolders.problemFiles = fileChain(m_settings.problemFilesFolder);
    CoreOptions core;
    core.databasesFolder = m_settings.databasesFolder();
    core.ticketsFolder = m_settings.ticketsFolder();
    core.countersFile = m_settings.countersFile();
    core.datasetsFolder = m_settings.datasetsFolder();
    core.serverName = m_settings.serverName;
    core.logMessaging = m_settings.logMessaging;
    core.scanSeconds = int(m_settings.scanSeconds);
    core.stableSeconds = int(m_settings.stableSeconds);
    core.stableMs = m_settings.stableMs;
    if (!m_core.open(core, error))
        return false;
    const DeferredLogCommits deferred;
    if (m_core.previousRunUnclean()) {
        logWarning(QStringLiteral("The previous run of the server did not stop cleanly"),
                   kOrigin + QStringLiteral("start"), QStringLiteral("Database"),
                   LogManager::instance()->getDatabaseFile());
    }
    m_controlLog.reset(LogManager::instance()->createLogInterface(kControl, nullptr, nullptr));
    m_moveLog.reset(LogManager::instance()->createLogInterface(XMLValues::MOVE, nullptr, nullptr));
    FileHandler::setLogInterface(m_moveLog.get());

    Cleaner::Settings cleanup;
    cleanup.ticketsFolder = m_settings.ticketsFolder();
    cleanup.removeUnreferencedDatasets = true;
    cleanup.keepLogHours = m_settings.keepLogHours;
    cleanup.keepTicketHours = m_settings.keepTicketHours;
    cleanup.startingAt = m_settings.cleanupAt;
    cleanup.periodMs = m_settings.cleanupPeriodMs();
    m_cleaner = std::make_unique<Cleaner>(cleanup);
    m_cleaner->runOnce();

    // Before any flow is read: element fields and filters evaluate their expressions.
    m_scripts = std::make_unique<ScriptEvaluator>(m_settings.scriptTimeLimitMs);
    m_scripts->install();
    m_scripts->setMetadataReader(&MetadataHandler::readValue);
    PluginHost::Settings plugins;
    plugins.objectsPerPlugin = m_settings.externalProcesses;
    plugins.applicationPaths = m_settings.applicationPaths;
    QList<PluginHost::Notice> notices;
    m_plugins.load(m_registry, plugins, notices);
    for (const PluginHost::Notice &notice : std::as_const(notices)) {
        std::fprintf(stdout, "%s\n", qPrintable(notice.text));
        if (notice.problem)
            controlEntry(QStringLiteral("Load plug-ins"), notice.text, QString(), SevWarning);
    }
    std::fflush(stdout);
    m_board = std::make_unique<JobBoard>(m_settings.problemFilesFolder);
    m_road = std::make_unique<JobRoad>(*m_board, m_claims);
    m_road->setHandOn([this](const std::shared_ptr<const RunningFlow> &flow,
                             const QString &elementId,
                             const QString &path) { handOn(flow, elementId, path); });
    m_scheduler = std::make_unique<JobScheduler>(*m_road, m_claims, m_settings.jobThreads,
                                                 m_settings.externalProcesses);
    startAlerts();

    QList<Flow *> flows;
    const bool complete = readFlows(flows, error);
    if (flows.isEmpty()) {
        controlEntry(QStringLiteral("Load flows"), m_flowsFile, QString(), SevError);
        return false;
    }
    if (!complete) {
        controlEntry(QStringLiteral("Load flows"),
                     QStringLiteral("some flows of %1 could not be read").arg(m_flowsFile),
                     QString(), SevWarning);
        ++m_skipped;
        error.clear();
    }
    // Each job thread sets its script engine up before the first job (and before the
    // main thread's event loop runs): the set-up touches state inside Qt that is shared
    // with the main thread.
    m_scheduler->start([this] { m_scripts->run(QStringLiteral("0"), nullptr); });
    for (Flow *flow : std::as_const(flows))
        startFlow(std::unique_ptr<Flow>(flow));

    warnIfNothingWatched();

    m_progress = std::make_unique<ProgressWriter>(m_settings.progressFile(), 1000);
    m_progress->write();
    m_progress->start();
    m_cleaner->start();
    m_spaceRetry = std::make_unique<SpaceRetry>(*this, *m_board, m_settings.noSpaceRetryPeriodMs());
    m_spaceRetry->start();
    controlEntry(QStringLiteral("StartUp"), QString(), QString(), SevInfo);
    return true;
}

bool MireloServer::readFlows(QList<Flow *> &flows, QString &error)
{
    if (!checkFlowsFile(m_flowsFile, error))
        return false;
    bool complete;
    if (xmlRootElementName(m_flowsFile) == XMLKey::DATA) {
        Flow *flow = Flow::open(m_flowsFile);
        complete = flow != nullptr;
        if (flow)
            flows.append(flow);
    } else {
        complete = Flow::openFlows(m_flowsFile, flows);
    }
    if (flows.isEmpty()) {
        error = complete ? QStringLiteral("The flows file %1 holds no flow").arg(m_flowsFile)
                         : QStringLiteral("Couldn't read the flows file %1 (see the report above)")
                               .arg(m_flowsFile);
        return false;
    }
    // The server knows a flow by its id (its folders, claims and reloads): of two flows
    // with one id, the later one in the file runs and the earlier one is skipped.
    QHash<QString, qsizetype> last;
    for (qsizetype i = 0; i < flows.size(); ++i)
        last.insert(flows.at(i)->getId(), i);
    for (qsizetype i = flows.size() - 1; i >= 0; --i) {
        Flow *flow = flows.at(i);
        if (last.value(flow->getId()) == i)
            continue;
        ++m_skipped;
        const QString what
            = QStringLiteral("Flow \"%1\" is skipped: a later flow of the flows file has its id %2")
                  .arg(flow->getFlowName(), flow->getId());
        logWarning(what, kOrigin + QStringLiteral("readFlows"), QStringLiteral("Flows file"),
                   m_flowsFile);
        controlEntry(QStringLiteral("Load flows"), what, flow->getFlowName(), SevWarning);
        delete flow;
        flows.removeAt(i);
    }
    if (!complete)
        error = QStringLiteral("Some flows of %1 could not be read (see the report above)")
                    .arg(m_flowsFile);
    return complete;
}

bool MireloServer::reload(QString &error)
{
    if (m_stopped || !m_scheduler)
        return false;
    QList<Flow *> flows;
    if (!readFlows(flows, error)) {
        // A half-read file would stop the flows it lost: keep everything as it runs.
        qDeleteAll(flows);
        error += QStringLiteral("; the running flows go on unchanged");
        controlEntry(QStringLiteral("Load flows"), error, QString(), SevError);
        return false;
    }
    const DeferredLogCommits deferred;
    QMap<QString, Flow *> fresh;
    for (Flow *flow : std::as_const(flows))
        fresh.insert(flow->getId(), flow);
    int stopped = 0;
    int started = 0;
    for (const QString &id : m_flows.keys()) {
        Flow *flow = fresh.value(id);
        if (!flow || flow->toXmlString() != m_flows.value(id).flow->fingerprint()) {
            stopFlow(id);
            ++stopped;
        }
    }
    for (auto it = fresh.begin(); it != fresh.end(); ++it) {
        std::unique_ptr<Flow> flow(it.value());
        if (m_flows.contains(it.key()))
            continue; // unchanged: runs on
        if (startFlow(std::move(flow)))
            ++started;
    }
    // The folders the stopped flows watched and the new ones do not are free again.
    m_retiredClaims.clear();
    std::fprintf(stdout, "mirelo: flows reloaded: %d stopped, %d started, %d running\n", stopped,
                 started, runningFlows());
    std::fflush(stdout);
    controlEntry(QStringLiteral("Load flows"),
                 QStringLiteral("%1 reloaded: %2 flow(s) stopped, %3 started")
                     .arg(m_flowsFile)
                     .arg(stopped)
                     .arg(started),
                 QString(), SevInfo);
    warnIfNothingWatched();
    return true;
}

void MireloServer::warnIfNothingWatched()
{
    if (!m_watchedFolders.isEmpty())
        return;
    const QString text = QStringLiteral("No watched folder was started: nothing will arrive");
    logWarning(text, kOrigin + QStringLiteral("start"), QStringLiteral("Flows file"), m_flowsFile);
    controlEntry(QStringLiteral("Start flow"), text, QString(), SevWarning);
}

void MireloServer::controlEntry(const QString &operation, const QString &argument,
                                const QString &flow, Severity severity)
{
    if (!m_controlLog)
        return;
    m_controlLog->sendLogMessage(LogMessage {kControl, operation, argument, QString(), flow,
                                             QString(), QString(), QString(), QString(), QString(),
                                             QString()},
                                 severity);
}

void MireloServer::reportSkipped(const QString &flowId, const QString &flowName,
                                 const SkippedObject &object)
{
    ++m_skipped;
    const QString what = QStringLiteral("%1 %2 of flow \"%3\" is skipped: %4")
                             .arg(object.connection ? QStringLiteral("Connection")
                                                    : QStringLiteral("Element"),
                                  object.label, flowName, object.reason);
    if (object.error)
        logError(what, kOrigin + QStringLiteral("startFlow"), QStringLiteral("Flow Id"), flowId);
    else
        logWarning(what, kOrigin + QStringLiteral("startFlow"), QStringLiteral("Flow Id"), flowId);
    m_controlLog->sendLogMessage(LogMessage {kControl, QStringLiteral("Validate"), what, QString(),
                                             flowName, object.label, QString(), QString(),
                                             QString(), QString(), QString()},
                                 object.error ? SevError : SevWarning);
}

bool MireloServer::startFlow(std::unique_ptr<Flow> flow)
{
    const QString running = flow->getHeader().getField(XMLKey::RUNNING, false).getValue();
    if (running.compare(XMLValues::NO, Qt::CaseInsensitive) == 0) {
        controlEntry(QStringLiteral("Start flow"), QStringLiteral("the flow is not running"),
                     flow->getFlowName(), SevWarning);
        return false;
    }
    // Taken before anything is resolved in the document: a reload compares it with the
    // flow as read again.
    const QString fingerprint = flow->toXmlString();
    if (flow->getFolderName().trimmed().isEmpty())
        flow->setFolderName(FileManager::fixupUnallowedSymbols(
            QStringLiteral("%1_%2").arg(flow->getFlowName(), flow->getId())));
    // Created here first: the core warns of a base folder it has to create again.
    QDir(m_settings.flowsFolder()).mkpath(flow->getFolderName());
    PlanContext context;
    context.baseFolder = flow->getFlowBaseFolder(m_settings.flowsFolder());
    if (context.baseFolder.isEmpty()) {
        ++m_skipped;
        controlEntry(QStringLiteral("Start flow"), QStringLiteral("its base folder can't be created"),
                     flow->getFlowName(), SevError);
        return false;
    }
    context.flowsFileFolder = QFileInfo(m_flowsFile).absolutePath();
    context.dataRoot = m_settings.appDataRoot;
    context.flowsFolder = m_settings.flowsFolder();
    context.problemFilesFolder = m_settings.problemFilesFolder;
    QStringList created; // folders made for this flow's elements
    context.prepareFolder = [&created](const QString &folder, QString &error) {
        const bool existed = QFileInfo::exists(folder);
        if (!isWritableFolder(folder, error))
            return false;
        if (!existed)
            created.append(folder);
        return true;
    };
    const QString flowId = flow->getId();
    context.receivingFolderRefusal = [this, &flowId](const QString &folder) {
        return insideWatchedRefusal(folder, fileChain(folder), flowId, QString());
    };
    FlowPlan plan = buildFlowPlan(flow.get(), m_registry, context);
    // A folder made for an element the plan then refused would stay behind, empty, where
    // a watch around it could take it for a job.
    for (const QString &folder : std::as_const(created)) {
        if (std::none_of(plan.elements.cbegin(), plan.elements.cend(),
                         [&folder](const ElementPlan &element) {
                             return element.folder == folder || element.store == folder;
                         }))
            QDir().rmdir(folder);
    }
    for (const SkippedObject &object : std::as_const(plan.skipped))
        reportSkipped(plan.flowId, plan.flowName, object);
    for (const QString &warning : std::as_const(plan.warnings)) {
        logWarning(warning, kOrigin + QStringLiteral("startFlow"), QStringLiteral("Flow Id"),
                   plan.flowId);
        m_controlLog->sendLogMessage(LogMessage {kControl, QStringLiteral("Validate"), warning,
                                                 QString(), plan.flowName, QString(), QString(),
                                                 QString(), QString(), QString(), QString()},
                                     SevWarning);
    }

    removeLeftovers(plan);

    FlowRun run;
    run.flow = std::make_shared<const RunningFlow>(std::move(plan), std::move(flow), fingerprint);
    const FlowPlan &planned = run.flow->plan();
    // Every folder of the flow is known before the first watch starts: a watch that holds
    // one of them is refused whatever the order of the elements.
    for (const ElementPlan &element : planned.elements) {
        if (!element.folder.isEmpty()) {
            m_knownFolders.append(
                KnownFolder {planned.flowId, element.id,
                             QStringLiteral("%1 / %2").arg(planned.flowName, element.name),
                             fileChain(element.folder)});
        }
    }
    int watched = 0;
    for (const ElementPlan &element : planned.elements) {
        std::shared_ptr<ElementHandler> handler = m_registry.create(*this, run.flow, element);
        const QString folder = handler->watchedFolder();
        const QString owner = QStringLiteral("%1 / %2").arg(planned.flowName, element.name);
        const QString refusal
            = folder.isEmpty() ? QString() : watchRefusal(folder, planned.flowId, element.id);
        if (!refusal.isEmpty()) {
            reportSkipped(planned.flowId, planned.flowName,
                          SkippedObject {element.id, objectLabel(element.name, element.id), false,
                                         true, refusal});
            continue;
        }
        QString error;
        if (!folder.isEmpty() && !claimFolder(folder, error)) {
            reportSkipped(planned.flowId, planned.flowName,
                          SkippedObject {element.id, objectLabel(element.name, element.id), false,
                                         true, error});
            continue;
        }
        if (!handler->start(error)) {
            m_folderClaims.erase(folder);
            reportSkipped(planned.flowId, planned.flowName,
                          SkippedObject {element.id, objectLabel(element.name, element.id), false,
                                         true, error});
            continue;
        }
        if (handler->inbox() == ElementHandler::Inbox::TicketQueue) {
            m_queueFolders.insert(element.folder);
            QMutexLocker locker(&m_queuesMutex);
            m_queues.insert(queueKey(planned.flowId, element.id), handler);
        }
        if (!folder.isEmpty()) {
            m_watchedFolders.insert(folder, owner);
            for (KnownFolder &known : m_knownFolders) {
                if (known.flowId == planned.flowId && known.elementId == element.id)
                    known.watched = true;
            }
            ++watched;
        }
        run.handlers.push_back(std::move(handler));
    }
    controlEntry(QStringLiteral("Start flow"), QString(), planned.flowName, SevInfo);
    std::fprintf(stdout, "flow \"%s\": %d watched folder(s) under %s\n",
                 qPrintable(planned.flowName), watched, qPrintable(planned.baseFolder));
    std::fflush(stdout);
    m_flows.insert(planned.flowId, std::move(run));
    return true;
}

QString MireloServer::insideWatchedRefusal(const QString &folder, const FolderChain &chain,
                                           const QString &flowId, const QString &elementId) const
{
    // The outer watch would take the inner folder, with its jobs, for a job.
    for (const KnownFolder &known : m_knownFolders) {
        if (known.watched && !(known.flowId == flowId && known.elementId == elementId)
            && chain.isInside(known.chain)) {
            return QStringLiteral("its folder %1 lies inside the folder %2 watched for %3")
                .arg(folder, known.chain.path, known.owner);
        }
    }
    return QString();
}

QString MireloServer::watchRefusal(const QString &folder, const QString &flowId,
                                   const QString &elementId) const
{
    const FolderChain chain = fileChain(folder);
    QString reason = serverFolderRefusal(chain, m_serverFolders);
    if (!reason.isEmpty())
        return reason;
    auto self = [&](const KnownFolder &known) {
        return known.flowId == flowId && known.elementId == elementId;
    };
    // Two watchers would race over the same files.
    for (const KnownFolder &known : m_knownFolders) {
        if (known.watched && !self(known) && chain.isSame(known.chain)) {
            return known.chain.path == folder
                ? QStringLiteral("its folder %1 is already watched for %2").arg(folder, known.owner)
                : QStringLiteral("its folder %1 is already watched, as %2, for %3")
                      .arg(folder, known.chain.path, known.owner);
        }
    }
    reason = insideWatchedRefusal(folder, chain, flowId, elementId);
    if (!reason.isEmpty())
        return reason;
    for (const KnownFolder &known : m_knownFolders) {
        if (!self(known) && !known.chain.isSame(chain) && known.chain.isInside(chain)) {
            return QStringLiteral("its folder %1 contains the folder %2 of %3")
                .arg(folder, known.chain.path, known.owner);
        }
    }
    return QString();
}

void MireloServer::removeLeftovers(const FlowPlan &plan)
{
    // Half-made copies and half-deleted folders of a step that failed or of a server that
    // was killed would stay for good: nothing else ever looks at hidden names. Only
    // those older than the leftover age go: another server (on another data root) may
    // share a destination folder and be at work in it right now, and at a reload so may
    // the other flows of this one. At start no job of this server is in flight: one
    // server runs per data root, and the flow's inboxes start after this.
    QSet<QString> folders;
    for (const ElementPlan &element : plan.elements) {
        if (!element.folder.isEmpty())
            folders.insert(element.folder);
        for (const RoutePlan &route : element.routes) {
            if (!route.destinationFolder.isEmpty())
                folders.insert(route.destinationFolder);
        }
    }
    for (const QString &folder : std::as_const(folders)) {
        // The claim file of a server that has watched the folder for long is old too.
        const int removed = FileHandler::removeLeftovers(folder, m_settings.leftoverAge(),
                                                         {FolderClaim::fileName()});
        if (removed > 0) {
            controlEntry(QStringLiteral("Clean up"),
                         QStringLiteral("%1 leftover(s) of failed steps removed from %2")
                             .arg(removed)
                             .arg(folder),
                         plan.flowName, SevInfo);
        }
    }
}

void MireloServer::stopFlow(const QString &flowId)
{
    auto it = m_flows.find(flowId);
    if (it == m_flows.end())
        return;
    FlowRun run = std::move(it.value());
    m_flows.erase(it);
    // Inboxes first, so nothing new comes; then the steps in work end; only then may
    // a new version of the flow watch the same folders.
    QSet<const ElementHandler *> handlers;
    for (const std::shared_ptr<ElementHandler> &handler : run.handlers) {
        handler->stop();
        handlers.insert(handler.get());
        if (handler->inbox() == ElementHandler::Inbox::TicketQueue) {
            m_queueFolders.remove(handler->element().folder);
            QMutexLocker locker(&m_queuesMutex);
            m_queues.remove(queueKey(flowId, handler->element().id));
        }
        const QString folder = handler->watchedFolder();
        m_watchedFolders.remove(folder);
        auto claim = m_folderClaims.find(folder);
        if (claim != m_folderClaims.end()) {
            m_retiredClaims[folder] = std::move(claim->second);
            m_folderClaims.erase(claim);
        }
    }
    m_knownFolders.erase(
        std::remove_if(m_knownFolders.begin(), m_knownFolders.end(),
                       [&flowId](const KnownFolder &known) { return known.flowId == flowId; }),
        m_knownFolders.end());
    if (m_scheduler)
        m_scheduler->drain(handlers);
    FileHandler::removeStripFolders(flowId);
    controlEntry(QStringLiteral("Stop flow"), QString(), run.flow->plan().flowName, SevInfo);
}

bool MireloServer::claimFolder(const QString &folder, QString &error)
{
    auto retired = m_retiredClaims.find(folder);
    if (retired != m_retiredClaims.end()) {
        m_folderClaims[folder] = std::move(retired->second);
        m_retiredClaims.erase(retired);
        return true;
    }
    QString takenOver;
    std::unique_ptr<FolderClaim> claim
        = FolderClaim::take(folder, m_settings.appDataRoot, error, takenOver);
    if (!claim)
        return false;
    if (!takenOver.isEmpty()) {
        logWarning(QStringLiteral("The claim of a server that no longer runs was taken over"),
                   kOrigin + QStringLiteral("startFlow"), QStringLiteral("Folder"), folder,
                   QStringLiteral("Previous holder"), takenOver);
    }
    m_folderClaims[folder] = std::move(claim);
    return true;
}

void MireloServer::jobArrived(const std::shared_ptr<ElementHandler> &handler, const QString &path)
{
    if (m_scheduler)
        m_scheduler->submit(handler, path);
}

void MireloServer::handOn(const std::shared_ptr<const RunningFlow> &flow, const QString &elementId,
                          const QString &path)
{
    std::shared_ptr<ElementHandler> handler;
    {
        QMutexLocker locker(&m_queuesMutex);
        handler = m_queues.value(queueKey(flow->plan().flowId, elementId)).lock();
    }
    // A stopped element finds the job in its queue when it starts again.
    if (handler && !handler->isStopped())
        jobArrived(handler, path);
}

bool MireloServer::isQuiet() const
{
    if (m_scheduler && !m_scheduler->isIdle())
        return false;
    QStringList folders = m_watchedFolders.keys();
    folders += QStringList(m_queueFolders.cbegin(), m_queueFolders.cend());
    for (const QString &watched : std::as_const(folders)) {
        const QDir folder(watched);
        const QStringList entries = folder.entryList(kJobEntries);
        for (const QString &name : entries) {
            const QString path = QDir::cleanPath(folder.filePath(name));
            if (!m_board->isWaiting(path) && !m_board->isNotTaken(path))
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
    if (m_cleaner)
        m_cleaner->stop();
    if (m_spaceRetry)
        m_spaceRetry->stop();
    for (auto it = m_flows.begin(); it != m_flows.end(); ++it) {
        for (const std::shared_ptr<ElementHandler> &handler : it.value().handlers)
            handler->stop();
    }
    // A step in work finishes (an outside program in work is ended: its job runs again at
    // the next start); arrivals not taken stay where they are for the next start.
    m_plugins.abortAll();
    if (m_scheduler)
        m_scheduler->stop();
    for (const QString &id : m_flows.keys())
        stopFlow(id);
    // No job thread and no element thread evaluates any more.
    if (m_scripts) {
        m_scripts->uninstall();
        m_scripts.reset();
    }
    m_watchedFolders.clear();
    m_queueFolders.clear();
    m_knownFolders.clear();
    m_folderClaims.clear();
    m_retiredClaims.clear();
    m_plugins.unload();
    if (m_progress) {
        m_progress->stop();
        m_progress.reset();
        QFile::remove(m_settings.progressFile());
    }
    if (m_alertsStarted) {
        AlertManager::instance()->stop();
        m_alertsStarted = false;
    }
    FileHandler::setLogInterface(nullptr);
    m_controlLog.reset();
    m_moveLog.reset();
    m_core.close();
    if (m_lock.isLocked())
        m_lock.unlock();
}
