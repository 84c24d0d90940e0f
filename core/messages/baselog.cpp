/*
 * Routes the log calls of elements and modules to the LogManager. BaseLog carries either a job id
 * or a sender name. Entries of a job are passed on by id, so the manager fills in the job's
 * context; entries of a module go by sender name. Progress and parameter changes need a job id and
 * are refused with a logError when it is 0. SynchronizedLog owns one inner log and passes every
 * call through, so deleting it deletes the BaseLog, whose destructor in turn ends the job's record
 * in the manager.
 */
#include "messages/baselog.h"
#include "messages/logmanager.h"
#include "messages/messagelog.h"

#include <QVariant>

namespace CVCore {

BaseLog::BaseLog(LogManager *manager, unsigned jobId) : m_pManager(manager), m_nJobId(jobId) { }

BaseLog::BaseLog(LogManager *manager, const QString &senderName)
    : m_pManager(manager), m_sSenderName(senderName)
{
}

BaseLog::~BaseLog()
{
    // Only a job log ends its job record; a module log has no record to remove, and a null manager
    // skips the call.
    if (m_nJobId != 0 && m_pManager)
        m_pManager->finalizeJob(m_nJobId);
}

void BaseLog::setProgressValue(unsigned char value)
{
    if (m_nJobId == 0) {
        logError(QStringLiteral("Can't set progress value. JobId is 0"),
                 QStringLiteral("BaseLog::setProgressValue"));
        return;
    }
    // The value goes out as a uint; the manager clamps it to 100 and treats 0 specially.
    m_pManager->addProgressInfo(m_nJobId, ProgressTypeValue, QVariant(uint(value)));
}

void BaseLog::sendLogMessage(const LogMessage &message, Severity severity, QString *output)
{
    // The job id path fills empty fields from the job record; the sender path uses the sender name
    // as the module when the message gives none.
    if (m_nJobId != 0)
        m_pManager->addLogItem(m_nJobId, severity, message, output);
    else
        m_pManager->addLogItem(m_sSenderName, severity, message, output);
}

void BaseLog::setProgressLabel(const QString &label)
{
    if (m_nJobId == 0) {
        logError(QStringLiteral("Can't set progress label. JobId is 0"),
                 QStringLiteral("BaseLog::setProgressLabel"));
        return;
    }
    m_pManager->addProgressInfo(m_nJobId, ProgressTypeLabel, QVariant(label));
}

void BaseLog::changeJobParameters(const JobRecord &record)
{
    if (m_nJobId == 0) {
        logError(QStringLiteral("Can't change job parameters. JobId is 0"),
                 QStringLiteral("BaseLog::changeJobParameters"));
        return;
    }
    m_pManager->changeJobParameters(m_nJobId, record);
}

SynchronizedLog::SynchronizedLog(ILogInterface *log) : m_pLog(log) { }

SynchronizedLog::~SynchronizedLog()
{
    // Deleting the wrapped log is what finalises a job, as its BaseLog destructor removes the job
    // record.
    delete m_pLog;
}

void SynchronizedLog::setProgressValue(unsigned char value)
{
    // A wrapper built around null ignores every call.
    if (m_pLog)
        m_pLog->setProgressValue(value);
}

void SynchronizedLog::sendLogMessage(const LogMessage &message, Severity severity, QString *output)
{
    if (m_pLog)
        m_pLog->sendLogMessage(message, severity, output);
}

void SynchronizedLog::setProgressLabel(const QString &label)
{
    if (m_pLog)
        m_pLog->setProgressLabel(label);
}

void SynchronizedLog::changeJobParameters(const JobRecord &record)
{
    if (m_pLog)
        m_pLog->changeJobParameters(record);
}

} // namespace CVCore
