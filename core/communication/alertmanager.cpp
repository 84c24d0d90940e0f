/*
 * Mails administrator alerts from a background thread. Callers queue texts with addMessage, report
 * outages with setServerDown and setServerUp, and replace the settings; each pass of run() takes
 * the queued texts and the settings together, adds a text for every outage past its limit, mails
 * each text to every recipient group, then waits for the pass period, a wake() or a stop(). The
 * queue and settings are guarded by m_dataMutex, the outage map and clock by m_downMutex, and the
 * thread flags by the mutex the condition variable waits on. The destructor calls stop() before it
 * deletes the mailer, so the thread ends before the mailer is freed.
 */
#include "communication/alertmanager.h"
#include "communication/filemailermanager.h"
#include "messages/iloginterface.h"
#include "messages/logmessage.h"
#include "messages/messagelog.h"
#include "messages/singleton_p.h"

#include <QCoreApplication>

#include <chrono>

namespace CVCore {

namespace {

// Origin passed to every log call that sendMessages makes.
const QString kSendOrigin = QStringLiteral("AlertManager::sendMessages");

// Looks texts up under the context "QObject", so their translations have to be filed under that
// context.
QString translated(const char *text)
{
    return QCoreApplication::translate("QObject", text);
}

} // namespace

Singleton<AlertManager> AlertManager::m_pInstance;

// The manager owns the mailer, which is built with an empty string and deleted in the destructor.
AlertManager::AlertManager() : m_pMailer(new FileMailerManager(QString())) { }

AlertManager::~AlertManager()
{
    stop();
    delete m_pMailer;
}

// Built on the first call; finalize() deletes it, and the destructor then stops the thread.
AlertManager *AlertManager::instance()
{
    return m_pInstance.instance([] { return new AlertManager; });
}

void AlertManager::finalize()
{
    m_pInstance.finalize([](AlertManager *manager) { delete manager; });
}

void AlertManager::setAlertSettings(const AlertSettings &settings)
{
    QMutexLocker locker(&m_dataMutex);
    m_settings = settings;
}

void AlertManager::addMessage(const QString &text)
{
    QMutexLocker locker(&m_dataMutex);
    m_lMessages.append(text);
}

bool AlertManager::acceptMessage()
{
    QMutexLocker locker(&m_dataMutex);
    return m_settings.acceptMessages;
}

bool AlertManager::acceptNotFinalizedMessage()
{
    QMutexLocker locker(&m_dataMutex);
    return m_settings.acceptNotFinalizedMessages;
}

// setServerDown calls this with m_downMutex held, the same mutex setClockForTesting holds, so the
// clock is never replaced while it is being read.
QDateTime AlertManager::now() const
{
    return m_clock ? m_clock() : QDateTime::currentDateTime();
}

// Keyed by the server name followed by the type's number; for example "ftp1" with a type value of
// 0 gives "ftp10". The first report records the start time and zero seconds down; later reports
// keep that start and only update the duration.
void AlertManager::setServerDown(const QString &server, DownType type)
{
    QMutexLocker locker(&m_downMutex);
    const QString key = server + QString::number(int(type));
    const QDateTime current = now();
    auto it = m_mDownServers.find(key);
    if (it == m_mDownServers.end()) {
        m_mDownServers.insert(key, DownServer{ server, type, current, 0 });
        return;
    }
    // The duration changes only when a report arrives, so addDownMessages sees the outage as it
    // was at its last report, not as of now.
    it->secondsDown = it->start.secsTo(current);
}

// Dropping the entry forgets its start time, so the next outage of the same server and type is
// counted from zero.
void AlertManager::setServerUp(const QString &server, DownType type)
{
    QMutexLocker locker(&m_downMutex);
    m_mDownServers.remove(server + QString::number(int(type)));
}

void AlertManager::wake()
{
    {
        std::lock_guard<std::mutex> locker(m_waitMutex);
        // The flag is set under the wait mutex so that run()'s predicate sees it; a bare notify
        // that arrived before run() began waiting would be lost.
        m_bWoken = true;
    }
    m_waitCondition.notify_all();
}

void AlertManager::abort()
{
    m_pMailer->abort();
}

void AlertManager::setLogInterface(ILogInterface *log)
{
    m_pLog = log;
}

void AlertManager::stop()
{
    {
        std::lock_guard<std::mutex> locker(m_waitMutex);
        m_bRunning = false;
    }
    m_waitCondition.notify_all();
    // A send in progress would hold the thread up to the mail time-out.
    if (isRunning())
        m_pMailer->interrupt();
    // The end of run() is awaited here as well as by wait(): QThread joins through a
    // QWaitCondition, which ThreadSanitizer cannot see into, and without this it would
    // take the destruction of a joined manager for a race. A thread that has ended
    // already left m_bFinished set.
    {
        std::unique_lock<std::mutex> locker(m_waitMutex);
        if (m_bFinished || isRunning())
            m_waitCondition.wait(locker, [this] { return m_bFinished; });
        // Clearing the flag lets a later start() and stop() pair wait for the end of that run,
        // instead of returning at once.
        m_bFinished = false;
    }
    wait();
}

void AlertManager::setPassPeriodForTesting(int milliseconds)
{
    m_nPassPeriodMs = milliseconds;
}

void AlertManager::setClockForTesting(std::function<QDateTime()> clock)
{
    QMutexLocker locker(&m_downMutex);
    m_clock = std::move(clock);
}

void AlertManager::run()
{
    while (m_bRunning) {
        QStringList texts;
        AlertSettings settings;
        {
            QMutexLocker locker(&m_dataMutex);
            // Swapping empties the shared queue in one step; texts added while this pass is
            // sending wait for the next pass.
            texts.swap(m_lMessages);
            settings = m_settings;
        }
        addDownMessages(texts, settings.ftpHours, settings.mailHours);
        // False means the mailer was aborted or a stop arrived. The texts taken in this pass, and
        // any outage entries addDownMessages has already removed, are not sent again.
        if (!sendMessages(texts, settings))
            continue; // aborted: the next pass starts at once
        ++m_nPasses;

        std::unique_lock<std::mutex> locker(m_waitMutex);
        // The wait ends when the pass period runs out, on wake() or on stop; the predicate also
        // covers spurious wakeups and a wake() that came before the wait began.
        m_waitCondition.wait_for(locker, std::chrono::milliseconds(m_nPassPeriodMs.load()),
                                 [this] { return m_bWoken || !m_bRunning; });
        // Cleared so that one wake() cuts short only one wait.
        m_bWoken = false;
    }
    // Notified under the lock: once stop() sees the flag it may destroy the condition.
    std::lock_guard<std::mutex> locker(m_waitMutex);
    m_bFinished = true;
    m_waitCondition.notify_all();
}

// An ftpHours of 2 gives a limit of 7200 s: an FTP entry at 7200 s stays, while one at 7201 s
// becomes a text and is removed, so each outage is reported once unless setServerDown records it
// again. A limit of 0 never reports.
void AlertManager::addDownMessages(QStringList &texts, unsigned ftpHours, unsigned mailHours)
{
    QMutexLocker locker(&m_downMutex);
    for (auto it = m_mDownServers.begin(); it != m_mDownServers.end();) {
        const unsigned limit = it->type == DownFtp ? ftpHours : mailHours;
        if (limit == 0 || it->secondsDown <= qint64(limit) * 3600) {
            ++it;
            continue;
        }
        texts.append(translated("%1 server %2 is down for more than %3 hours. Connect attempts fail "
                        "beginning from %4")
                             .arg(it->type == DownFtp ? translated("FTP") : translated("Mail"), it->server,
                                  QString::number(limit),
                                  it->start.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"))));
        // erase returns the next entry, so the loop continues without skipping an element.
        it = m_mDownServers.erase(it);
    }
}

void AlertManager::logToJob(const QString &operation, const QString &argument)
{
    // Without a log interface this does nothing; entries are sent at error severity with no job
    // attached.
    if (!m_pLog)
        return;
    LogMessage message;
    message.operation = operation;
    message.argument = argument;
    m_pLog->sendLogMessage(message, SevError, nullptr);
}

bool AlertManager::sendMessages(const QStringList &texts, const AlertSettings &settings)
{
    // Having nothing to send, or no one to send it to, counts as a finished pass, so m_nPasses
    // still grows.
    if (texts.isEmpty() || settings.recipientGroups.isEmpty())
        return true;

    // Without a server the texts of this pass are logged as failed and dropped; returning true
    // means they are not retried.
    if (settings.server.isEmpty()) {
        logToJob(QStringLiteral("AlertConnect"), translated("Outgoing SMTP server is not specified"));
        logError(QStringLiteral("Failed to connect to host for sending alerts"), kSendOrigin,
                 QStringLiteral("Message"), m_pMailer->getLastError());
        return true;
    }
    const bool connected =
            m_pMailer->connectToHost(settings.server, settings.user, settings.password,
                                     settings.senderAddress, settings.senderName,
                                     settings.authenticate);
    // Checked before the connect result, so an aborted connect ends the pass as an abort and not
    // as a failure.
    if (m_pMailer->isAborted())
        return false;
    if (!connected) {
        logToJob(QStringLiteral("AlertConnect"), m_pMailer->getLastError());
        logError(QStringLiteral("Failed to connect to host for sending alerts"), kSendOrigin,
                 QStringLiteral("Message"), m_pMailer->getLastError());
        return true;
    }

    // Every text is mailed separately to each group. A group with addresses {"a@x", "b@x"} and
    // introduction "Hi" gives the recipients "a@x, b@x" and the body "Hi\n\n" followed by the
    // text.
    for (const QString &text : texts) {
        logInform(QStringLiteral("Started sending alert"), kSendOrigin);
        for (const auto &group : settings.recipientGroups) {
            // A stop between two mails must not wait for another whole send.
            if (!m_bRunning)
                return false;
            const QString to = group.first.join(QStringLiteral(", "));
            const QString body = group.second + QStringLiteral("\n\n") + text;
            const bool sent = m_pMailer->send(translated("Administrator alert"), to, body, QString(),
                                              QString());
            if (m_pMailer->isAborted())
                return false;
            // A failed send is logged, and the loop carries on with the next group.
            if (sent) {
                logInform(QStringLiteral("Alert was sent"), kSendOrigin, QStringLiteral("Addresses"),
                          to);
            } else {
                logToJob(QStringLiteral("AlertSend"), m_pMailer->getLastError());
                logError(QStringLiteral("Failed to send alert"), kSendOrigin,
                         QStringLiteral("Message"), m_pMailer->getLastError());
            }
        }
        logInform(QStringLiteral("Finished sending alert"), kSendOrigin);
    }

    // A failed disconnect is only logged; the pass still counts as done.
    if (!m_pMailer->disconnectFromHost()) {
        logToJob(QStringLiteral("AlertDisconnect"), m_pMailer->getLastError());
        logError(QStringLiteral("Failed to disconnect from host after sending alerts"),
                 kSendOrigin);
    }
    return true;
}

} // namespace CVCore
