/*
 * Sets up the core's parts in order from a host's options and tears them down in reverse. open()
 * opens the log database, then the job database, points tickets at their folder, creates the
 * counter manager and hands it to the file registry, then sets datasets, product name and watch
 * periods, each step only when its option is given. The m_ flags record what was opened, so
 * close() undoes just those parts. finalizeSingletons() then releases the process-wide objects in
 * a fixed order.
 */
#include "coresession.h"

#include "communication/alertmanager.h"
#include "databases/jobdbmanager.h"
#include "databases/sqlitefile_p.h"
#include "files/pcexchange.h"
#include "flow/flowobject.h"
#include "messages/messagehandler.h"
#include "metadata/metadatamanager.h"
#include "tickets/countmanager.h"
#include "tickets/filemanager.h"
#include "tickets/ijt.h"
#include "watch/basicwatchfolder.h"
#include "watch/watchfoldermanager.h"

namespace CVCore {

CoreSession::CoreSession() = default;

CoreSession::~CoreSession()
{
    // A session destroyed without an explicit close() still detaches and releases its counters and
    // closes its databases.
    close();
}

bool CoreSession::open(const CoreOptions &options, QString &error)
{
    if (!options.databasesFolder.isEmpty()) {
        LogManager *log = LogManager::instance();
        const DatabaseOpenRes opened = log->setDatabaseFiles(options.databasesFolder);
        if (opened == DatabaseOpenFailed) {
            error = QStringLiteral("Couldn't open the log database in %1")
                        .arg(options.databasesFolder);
            return false;
        }
        m_logOpen = true;
        // The log manager's open result is also where an unclean previous stop shows, kept for
        // previousRunUnclean().
        m_previousRunUnclean = opened == DatabaseNotClosed;
        log->setLogMessaging(options.logMessaging);
        // The user database (submit points, checkpoints, permissions) comes here once
        // the host runs elements that need users.
        JobDBManager *jobs = JobDBManager::instance();
        const JobDBOpenRes jobsOpened = jobs->setDatabaseFiles(options.databasesFolder);
        if (jobsOpened == JobDBOpenFailed) {
            error = QStringLiteral("Couldn't open the job database in %1")
                        .arg(options.databasesFolder);
            // Returning here leaves the log database open; m_logOpen is already set, so close()
            // still closes it.
            return false;
        }
        m_jobDbOpen = true;
        if (jobsOpened == JobDBRecreated) {
            // The job log is where a user looks; the technical report alone is easily missed.
            LogMessage entry;
            entry.operation = QStringLiteral("StartUp");
            entry.argument = sqliteRecreatedNotice(QStringLiteral("job"), jobs->getDatabaseFile());
            log->addLogItem(QStringLiteral("Control"), SevWarning, entry, nullptr);
        }
    }
    if (!options.ticketsFolder.isEmpty())
        IJT::setDir(options.ticketsFolder);
    if (!options.countersFile.isEmpty()) {
        m_counters = std::make_unique<CountManager>();
        // What a missing or damaged counters file is rebuilt from.
        m_counters->setTicketsFolder(options.ticketsFolder);
        if (m_jobDbOpen) {
            // Only set with an open job database: the counter manager gets a callback that scans
            // every job and returns the highest id as a number, skipping ids for which
            // FileManager::getPrefix finds no prefix in "_<id>_A".
            m_counters->setHighestKnownFilePrefix([] {
                QList<JobDBInfo> jobs;
                JobDBManager::instance()->getJobs(jobs);
                quint64 highest = 0;
                for (const JobDBInfo &job : std::as_const(jobs)) {
                    if (FileManager::getPrefix(QLatin1Char('_') + job.jobId + QStringLiteral("_A"))
                            .isEmpty()) {
                        continue;
                    }
                    // Job ids are read in base 36, e.g. "1Z" gives 1·36+35 = 71; an id that does
                    // not parse gives 0 and never raises the maximum.
                    highest = qMax(highest, job.jobId.toULongLong(nullptr, 36));
                }
                return highest;
            });
        }
        if (!m_counters->setFileName(options.countersFile)) {
            error = QStringLiteral("Couldn't write the counters file %1").arg(options.countersFile);
            // Reset before returning so that close(), which keys on m_counters, does not detach a
            // registry that never received these counters.
            m_counters.reset();
            return false;
        }
        FileManager *files = FileManager::instance();
        files->setCountManager(m_counters.get());
        if (m_jobDbOpen)
            files->setJobDBManager(JobDBManager::instance());
    }
    if (!options.datasetsFolder.isEmpty())
        MetadataManager::instance()->setDatasetsFolder(options.datasetsFolder);
    if (!options.serverName.isEmpty())
        FlowObject::setServerName(options.serverName);
    // The >= 0 checks keep the unsigned casts from turning the default -1 into a huge period.
    if (options.scanSeconds >= 0)
        BasicWatchFolder::setScanFoldersPeriod(unsigned(options.scanSeconds));
    if (options.stableSeconds >= 0)
        BasicWatchFolder::setCheckSizeThenMovePeriod(unsigned(options.stableSeconds));
    if (options.stableMs >= 0)
        BasicWatchFolder::setCheckSizeThenMovePeriodForTesting(unsigned(options.stableMs));
    return true;
}

void CoreSession::close()
{
    // The registry is detached before the counters are destroyed so it never holds a pointer to a
    // deleted manager; a second close() finds every flag cleared and does nothing.
    if (m_counters) {
        FileManager::instance()->setCountManager(nullptr);
        FileManager::instance()->setJobDBManager(nullptr);
        m_counters.reset();
    }
    if (m_logOpen) {
        // The server-stop entry is written while the log database is still open.
        LogManager::instance()->stopServerLog();
        LogManager::instance()->closeDatabase();
        m_logOpen = false;
    }
    if (m_jobDbOpen) {
        JobDBManager::instance()->closeDatabase();
        m_jobDbOpen = false;
    }
}

void CoreSession::finalizeSingletons()
{
    // The alert thread may still write job-log entries and mail through the core: it
    // goes first. The message chain goes last: every other finalize may report.
    AlertManager::finalize();
    PcExchange::release();
    LogManager::finalize();
    JobDBManager::finalize();
    MetadataManager::finalize();
    WatchFolderManager::finalize();
    FileManager::finalize();
    FlowObject::finalize();
    MessageHandlerManager::finalize();
}

} // namespace CVCore
