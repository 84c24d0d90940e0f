#ifndef MIRELO_MIRELOSERVER_H
#define MIRELO_MIRELOSERVER_H

#include "folderjobs.h"
#include "mirelosettings.h"

#include <QList>
#include <QLockFile>
#include <QMap>
#include <QSet>
#include <QString>

#include <memory>

namespace CVCore
{
class CountManager;
class Flow;
class FlowObject;
class ILogInterface;
class WatchFolder;
} // namespace CVCore
class ProgressWriter;

// The server host: sets the core up in the order it needs (message handler first,
// databases, tickets, counters, file registry, product name, watch periods, flows),
// starts one watch folder per Folder element of every running flow that has somewhere
// to send its jobs, and takes everything down again in reverse. Lives on the main
// thread; the watch folders' observers run on their own threads.
class MireloServer
{
public:
    explicit MireloServer(const MireloSettings &settings);
    ~MireloServer();

    // Start-up. False, with a sentence for the user in `error`, when the server cannot
    // run at all; problems of single flows or elements are reported and skipped.
    bool start(const QString &flowsFile, QString &error);
    // Stops and unregisters the watch folders and closes the databases with the server
    // stop entry. Safe to call twice. The singletons are finalised by the caller.
    void stop();

    // True when every watched folder holds only jobs that stay where they are.
    bool isQuiet() const;

    const JobBoard &board() const { return *m_board; }
    int runningFlows() const { return m_runningFlows; }
    int watchFolderCount() const { return int(m_watches.size()); }
    int skippedItems() const { return m_skipped; }

private:
    struct Watch
    {
        std::unique_ptr<FolderJobs> jobs;
        std::unique_ptr<CVCore::WatchFolder> folder;
    };

    bool prepareDataRoot(QString &error);
    bool openDatabases(QString &error);
    bool setUpTickets(QString &error);
    // Steps of the start-up whose parts this host does not have yet. Each is a no-op
    // that names itself, so the order of the start-up stays visible.
    void openUserDatabase();
    void setDatasetsFolder();
    void installScriptEvaluator();
    void loadPlugins();
    void startAlerts();
    bool loadFlows(const QString &flowsFile, QString &error);
    void startFlow(CVCore::Flow *flow);
    QString resolveFolder(CVCore::Flow *flow, CVCore::FlowObject element, const QString &base,
                          QSet<QString> &names);
    void reportSkipped(CVCore::Flow *flow, const CVCore::FlowObject &object, const QString &why,
                       bool error);

    const MireloSettings m_settings;
    QString m_flowsFile;
    QLockFile m_lock;
    std::unique_ptr<JobBoard> m_board;
    std::unique_ptr<CVCore::CountManager> m_counters;
    std::unique_ptr<CVCore::ILogInterface> m_controlLog;
    std::unique_ptr<CVCore::ILogInterface> m_moveLog;
    std::unique_ptr<ProgressWriter> m_progress;
    QList<CVCore::Flow *> m_flows; // owned
    std::vector<Watch> m_watches;
    QMap<QString, QString> m_watchedFolders; // folder -> "flow / element"
    QSet<QString> m_startedFlows; // flow ids
    bool m_databasesOpen = false;
    bool m_alertsStarted = false;
    bool m_stopped = false;
    int m_runningFlows = 0;
    int m_skipped = 0;
};

#endif // MIRELO_MIRELOSERVER_H
