#ifndef CVCORE_BASELOG_H
#define CVCORE_BASELOG_H

#include "corvanecore_global.h"
#include "messages/iloginterface.h"

#include <QString>

namespace CVCore {

class LogManager;

// A log object that writes through the LogManager: for a job (job id other than 0) its
// entries carry the job's context and it reports progress; a module log (job id 0)
// writes entries under its sender name. Destroying a job log finalises its job.
class CORVANECORE_EXPORT BaseLog : public ILogInterface
{
public:
    BaseLog(LogManager *manager, unsigned jobId);
    BaseLog(LogManager *manager, const QString &senderName);
    BaseLog(const BaseLog &other) = default;
    ~BaseLog() override;

    void setProgressValue(unsigned char value) override;
    void sendLogMessage(const LogMessage &message, Severity severity,
                        QString *output = nullptr) override;
    void setProgressLabel(const QString &label) override;
    void changeJobParameters(const JobRecord &record) override;

    unsigned jobId() const { return m_nJobId; }

private:
    LogManager *m_pManager; // not owned
    unsigned m_nJobId = 0;
    QString m_sSenderName;
};

// Forwards to the log it wraps, which it owns. The log objects handed out by the
// LogManager are of this kind.
class CORVANECORE_EXPORT SynchronizedLog : public ILogInterface
{
public:
    explicit SynchronizedLog(ILogInterface *log);
    ~SynchronizedLog() override;

    SynchronizedLog(const SynchronizedLog &) = delete;
    SynchronizedLog &operator=(const SynchronizedLog &) = delete;

    void setProgressValue(unsigned char value) override;
    void sendLogMessage(const LogMessage &message, Severity severity,
                        QString *output = nullptr) override;
    void setProgressLabel(const QString &label) override;
    void changeJobParameters(const JobRecord &record) override;

private:
    ILogInterface *m_pLog; // owned
};

} // namespace CVCore

#endif // CVCORE_BASELOG_H
