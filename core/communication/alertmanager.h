#ifndef CVCORE_ALERTMANAGER_H
#define CVCORE_ALERTMANAGER_H

#include "corvanecore_global.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QPair>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace CVCore {

template<typename T> class Singleton;

class FileMailerManager;
class ILogInterface;

struct AlertSettings
{
    QString server;
    QString user;
    QString password;
    bool authenticate = false;
    QString senderName;
    QString senderAddress;
    // Each group gets its own mail per alert, its text in front of the alert text.
    QList<QPair<QStringList, QString>> recipientGroups;
    bool acceptMessages = false;
    bool acceptNotFinalizedMessages = false;
    unsigned ftpHours = 0;
    unsigned mailHours = 0;
};

enum DownType { DownFtp = 0, DownMail = 1 };

// Mails the administrator: queued alert texts, and FTP or mail servers that have been
// down longer than the configured hours. A process-wide singleton and a thread: the
// host sets the settings and the job log, then start()s it; every pass mails each
// pending text to each recipient group, then waits up to ten seconds or until wake().
// stop() ends the thread promptly (also during a send) and joins it; finalize() stops
// and destroys the manager.
class CORVANECORE_EXPORT AlertManager : public QThread
{
public:
    static AlertManager *instance();
    static void finalize();

    void setAlertSettings(const AlertSettings &settings);
    void addMessage(const QString &text);
    bool acceptMessage();
    bool acceptNotFinalizedMessage();
    void setServerDown(const QString &server, DownType type);
    void setServerUp(const QString &server, DownType type);

    void wake();
    void abort();
    // Must be given before the thread starts; not owned.
    void setLogInterface(ILogInterface *log);
    // Clears the running flag, wakes and interrupts the thread and waits for it.
    void stop();

    // Passes completed since the thread started: a test that expects a pass to send
    // nothing waits for the count to grow instead of sleeping.
    int passCount() const { return m_nPasses.load(); }

    // Test-only settings: the pause between passes and the clock of the down map.
    void setPassPeriodForTesting(int milliseconds);
    void setClockForTesting(std::function<QDateTime()> clock);

protected:
    void run() override;

private:
    AlertManager();
    ~AlertManager() override;

    struct DownServer
    {
        QString server;
        DownType type = DownFtp;
        QDateTime start;
        qint64 secondsDown = 0;
    };

    void addDownMessages(QStringList &texts, unsigned ftpHours, unsigned mailHours);
    bool sendMessages(const QStringList &texts, const AlertSettings &settings);
    void logToJob(const QString &operation, const QString &argument);
    QDateTime now() const;

    QStringList m_lMessages;                // guarded by m_dataMutex
    AlertSettings m_settings;               // guarded by m_dataMutex
    QMap<QString, DownServer> m_mDownServers; // guarded by m_downMutex
    FileMailerManager *m_pMailer;           // owned; used on the alert thread
    ILogInterface *m_pLog = nullptr;        // not owned
    std::atomic<bool> m_bRunning{ true };
    QMutex m_downMutex;
    QMutex m_dataMutex;
    std::mutex m_waitMutex;                 // pairs with m_waitCondition
    std::condition_variable m_waitCondition;
    bool m_bWoken = false;                  // guarded by m_waitMutex
    bool m_bFinished = false;               // guarded by m_waitMutex: run() has ended
    std::atomic<int> m_nPassPeriodMs{ 10000 };
    std::atomic<int> m_nPasses{ 0 };
    std::function<QDateTime()> m_clock;     // guarded by m_downMutex

    static Singleton<AlertManager> m_pInstance;
};

} // namespace CVCore

#endif // CVCORE_ALERTMANAGER_H
