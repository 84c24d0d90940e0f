#ifndef MIRELO_MIRELOSERVER_H
#define MIRELO_MIRELOSERVER_H

#include "coresession.h"
#include "elements/elementhandler.h"
#include "elements/elementregistry.h"
#include "folderclaim.h"
#include "mirelosettings.h"
#include "pluginhost.h"
#include "road/jobboard.h"
#include "road/jobroad.h"
#include "road/pathclaims.h"

#include <QHash>
#include <QList>
#include <QLockFile>
#include <QMap>
#include <QMutex>
#include <QSet>
#include <QString>

#include <map>
#include <memory>
#include <vector>

namespace CVCore
{
class Flow;
class ILogInterface;
} // namespace CVCore
class Cleaner;
class JobScheduler;
class ScriptEvaluator;
class ProgressWriter;
class SpaceRetry;

// The server host, as a composition: the core session, the element registry and the
// plug-in host, the job board, road and scheduler, and per running flow its plan and
// the handlers of its elements. start() sets it all up in order, reload() swaps the
// flows of a changed flows file, stop() takes everything down in reverse. Lives on the
// main thread; the handlers' inboxes and the job threads run on threads of their own.
class MireloServer : public HandlerHost
{
public:
    explicit MireloServer(const MireloSettings &settings);
    ~MireloServer() override;

    // Start-up. False, with a sentence for the user in `error`, when the server cannot
    // run at all; problems of single flows or elements are reported and skipped.
    bool start(const QString &flowsFile, QString &error);
    // Reads the flows file again: flows that are new or changed start, flows that are
    // gone, changed or no longer running stop; the others run on untouched. A file that
    // cannot be read changes nothing (false, with the reason in `error`).
    bool reload(QString &error);
    // Stops the inboxes, the job threads and the databases with the server stop entry.
    // Safe to call twice. The singletons are finalised by the caller.
    void stop();

    // True when no job is queued or in work and every watched folder holds only jobs
    // that stay where they are.
    bool isQuiet() const;

    const JobBoard &jobBoard() const { return *m_board; }
    int runningFlows() const { return int(m_flows.size()); }
    int watchFolderCount() const { return int(m_watchedFolders.size()); }
    int skippedItems() const { return m_skipped; }

    // HandlerHost
    void jobArrived(const std::shared_ptr<ElementHandler> &handler, const QString &path) override;
    JobBoard &board() override { return *m_board; }
    int scanPeriodMs() const override { return m_settings.scanPeriodMs(); }
    int stabilityPeriodMs() const override { return m_settings.stabilityPeriodMs(); }
    CVCore::CountManager *counters() override { return m_core.countManager(); }
    qint64 externalProgramTimeoutSecs() const override
    {
        return m_settings.abortProcessesAfterSecs();
    }

private:
    struct FlowRun
    {
        std::shared_ptr<const RunningFlow> flow;
        std::vector<std::shared_ptr<ElementHandler>> handlers;
    };

    bool prepareDataRoot(QString &error);
    void startAlerts();
    // Reads the flows file: false when it cannot be read whole (the flows read are
    // still returned), with the reason. Of two flows with one id the earlier is skipped,
    // with a report.
    bool readFlows(QList<CVCore::Flow *> &flows, QString &error);
    // False when the flow does not run (not running by its header, or no base folder).
    bool startFlow(std::unique_ptr<CVCore::Flow> flow);
    void stopFlow(const QString &flowId);
    // Claims a folder to watch, or keeps the claim a flow stopped by the running reload
    // let go of. False, with the reason, when another server holds it.
    bool claimFolder(const QString &folder, QString &error);
    // Removes old hidden leftovers from the folders the flow watches and delivers to.
    void removeLeftovers(const FlowPlan &plan);
    void reportSkipped(const QString &flowId, const QString &flowName,
                       const SkippedObject &object);
    // Why the element may not watch `folder`, judged on the resolved folders (symlinks,
    // `..` and bind mounts seen through): one of the server's own folders, a folder watched
    // already, inside one or holding the folder of another element. Empty when it may.
    QString watchRefusal(const QString &folder, const QString &flowId,
                         const QString &elementId) const;
    // Why `folder` (resolved as `chain`) may not be used: it lies inside a folder that
    // another element (not `elementId` of `flowId`) watches already. Empty when it may.
    QString insideWatchedRefusal(const QString &folder, const FolderChain &chain,
                                 const QString &flowId, const QString &elementId) const;
    void warnIfNothingWatched();
    // A job reached the queue of a processing element: its handler takes it.
    void handOn(const std::shared_ptr<const RunningFlow> &flow, const QString &elementId,
                const QString &path);
    static QString queueKey(const QString &flowId, const QString &elementId)
    {
        return flowId + QLatin1Char('\n') + elementId;
    }
    void controlEntry(const QString &operation, const QString &argument, const QString &flow,
                      CVCore::Severity severity);

    const MireloSettings m_settings;
    QString m_flowsFile;
    QLockFile m_lock;
    CVCore::CoreSession m_core;
    ElementRegistry m_registry;
    PluginHost m_plugins;
    std::unique_ptr<JobBoard> m_board;
    PathClaims m_claims;
    std::unique_ptr<JobRoad> m_road;
    std::unique_ptr<JobScheduler> m_scheduler;
    std::unique_ptr<ScriptEvaluator> m_scripts; // installed while the server runs
    std::unique_ptr<CVCore::ILogInterface> m_controlLog;
    std::unique_ptr<CVCore::ILogInterface> m_moveLog;
    std::unique_ptr<ProgressWriter> m_progress;
    std::unique_ptr<Cleaner> m_cleaner;
    std::unique_ptr<SpaceRetry> m_spaceRetry;
    QMap<QString, FlowRun> m_flows; // running flows by id
    QMap<QString, QString> m_watchedFolders; // folder -> "flow / element"
    // The queue folders of the processing elements that run (main thread only).
    QSet<QString> m_queueFolders;
    mutable QMutex m_queuesMutex; // guards m_queues, read by the job threads
    QHash<QString, std::weak_ptr<ElementHandler>> m_queues; // by queueKey()
    // The folder of every element of the running flows, resolved when its flow started.
    struct KnownFolder
    {
        QString flowId;
        QString elementId;
        QString owner; // "flow / element"
        FolderChain chain;
        bool watched = false;
    };
    QList<KnownFolder> m_knownFolders;
    ServerFolders m_serverFolders; // resolved once the data root is ready
    std::map<QString, std::unique_ptr<FolderClaim>> m_folderClaims; // of the watched folders
    // Claims of the flows a reload stopped, kept until the reload has started the new
    // flows, so that a changed flow never lets its own folders go.
    std::map<QString, std::unique_ptr<FolderClaim>> m_retiredClaims;
    bool m_alertsStarted = false;
    bool m_stopped = false;
    int m_skipped = 0;
};

#endif // MIRELO_MIRELOSERVER_H
