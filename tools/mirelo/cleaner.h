#ifndef MIRELO_CLEANER_H
#define MIRELO_CLEANER_H

#include "watch/timerthread.h"

#include <QDateTime>
#include <QString>
#include <QTime>

// The server's periodic clean-up: job-log entries older than KeepLogMessagesForHours and
// tickets of jobs that left the server (their file is no longer where the ticket says)
// older than KeepInternalJobTicketsForHours. It runs once at start, then every
// RunCleanupEveryHours, the first time at RunCleanupStartingAt when that is set. A ticket
// whose job is still in a folder is kept however old it is: it is that job's ticket. Then
// the metadata datasets that no remaining ticket names, made more than an hour before.
class Cleaner : public CVCore::TimerThread
{
public:
    struct Settings
    {
        QString ticketsFolder;
        int keepLogHours = 0; // 0 keeps for ever
        int keepTicketHours = 0; // 0 keeps for ever
        // Datasets no ticket names any more go (after the tickets that went above).
        bool removeUnreferencedDatasets = false;
        QTime startingAt; // invalid: counted from the start of the server
        qint64 periodMs = 24 * 3600 * 1000;
    };

    explicit Cleaner(const Settings &settings);

    // One clean-up now, on the caller's thread.
    void runOnce();

protected:
    void onTimer() override;

private:
    void removeOldTickets();
    void removeUnreferencedDatasets();

    const Settings m_settings;
    QDateTime m_next; // touched by the timer thread only
};

#endif // MIRELO_CLEANER_H
