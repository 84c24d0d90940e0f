#ifndef CVCORE_CORESESSION_H
#define CVCORE_CORESESSION_H

#include "corvanecore_global.h"
#include "messages/logmanager.h"

#include <QString>

#include <memory>

namespace CVCore {

class CountManager;

// What a host hands to the core at start-up. Empty folders and files leave that part of
// the core unset (a benchmark may want only the log database, for example).
struct CoreOptions
{
    QString databasesFolder; // the log and job databases
    QString ticketsFolder;
    QString countersFile;
    QString datasetsFolder; // the metadata datasets of jobs
    QString serverName; // the product name that selects template variants
    LogMessaging logMessaging = LogMessagingFull;
    int scanSeconds = -1; // watch periods; negative leaves them as they are
    int stableSeconds = -1;
    int stableMs = -1; // test only: the stability period in milliseconds
};

// The ordered set-up of the core and its reverse tear-down, kept in one place because the
// order matters: the counter manager must exist before the first name is issued, the
// databases before the first log entry, the product name before the first template is
// read. The message handler is the host's and comes before all of this.
//
// close() leaves the singletons alive (a host may open another session);
// finalizeSingletons() releases them, once, at the very end of the process: it is the
// one list of the core's process-wide objects and the order in which they go.
// Lives on the host's main thread.
class CORVANECORE_EXPORT CoreSession
{
public:
    CoreSession();
    ~CoreSession();

    CoreSession(const CoreSession &) = delete;
    CoreSession &operator=(const CoreSession &) = delete;

    // False, with a sentence for the user in `error`, when a part cannot be set up; what
    // was set up before stays open until close().
    bool open(const CoreOptions &options, QString &error);
    // Reverse order: file registry detached, counters saved, databases closed with the
    // "Server stop" entry. Safe to call twice.
    void close();

    // True when the log database says the previous run did not stop cleanly.
    bool previousRunUnclean() const { return m_previousRunUnclean; }
    // The counters of the data root while the session is open; null otherwise.
    CountManager *countManager() const { return m_counters.get(); }

    static void finalizeSingletons();

private:
    std::unique_ptr<CountManager> m_counters;
    bool m_logOpen = false;
    bool m_jobDbOpen = false;
    bool m_previousRunUnclean = false;
};

} // namespace CVCore

#endif // CVCORE_CORESESSION_H
