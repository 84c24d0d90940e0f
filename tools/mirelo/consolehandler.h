#ifndef MIRELO_CONSOLEHANDLER_H
#define MIRELO_CONSOLEHANDLER_H

#include "messages/messagehandler.h"

#include <QFile>

#include <atomic>

// The server's head of the message chain: every technical report goes to the log file
// with its time; warnings and errors (and informations with `verbose`) also go to
// stderr, as "mirelo: LEVEL: text (origin); key: value ...". Runs under the chain's
// lock on whichever thread reports, so it touches nothing but its own file.
class ConsoleHandler : public CVCore::IMessageHandler
{
public:
    explicit ConsoleHandler(bool verbose);

    // Opens (appends to) the log file; false, with `error`, when it cannot be written.
    bool openLogFile(const QString &path, QString &error);
    void handleMessage(CVCore::CVMessage &message) override;

    int errorCount() const { return m_errors.load(); }

    static QString format(CVCore::CVMessage &message);

private:
    bool m_verbose;
    QFile m_file; // guarded by the message chain's lock
    std::atomic<int> m_errors {0};
};

#endif // MIRELO_CONSOLEHANDLER_H
