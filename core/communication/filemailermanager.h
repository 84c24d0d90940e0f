#ifndef CVCORE_FILEMAILERMANAGER_H
#define CVCORE_FILEMAILERMANAGER_H

#include "communication/mailcomponent.h"
#include "corvanecore_global.h"

#include <QString>

#include <atomic>

namespace CVCore {

class FileMailerManager;
class ILogInterface;

// The mail component as the manager sees it: forwards transfer events to its manager.
class CORVANECORE_EXPORT MyFileMailer : public MailComponent
{
public:
    explicit MyFileMailer(FileMailerManager *manager);
    ~MyFileMailer() override;

protected:
    void onTransfer(qint64 bytes) override;

private:
    FileMailerManager *m_pManager; // not owned: the manager is this object itself
};

// Sends mails, with at most one file attached, through an SMTP server: builds the
// sender line, authenticates when asked, normalises line ends, dates the message in
// the local time zone and reports progress labels to a job log. Texts reach the
// server in UTF-8 (encoded words in headers, a declared charset in the body), so no
// language loses its characters. One thread uses a manager; abort() may come from
// any thread. Failures are returned; the manager logs nothing itself.
class CORVANECORE_EXPORT FileMailerManager : public MyFileMailer
{
public:
    explicit FileMailerManager(const QString &jobId = QString());
    ~FileMailerManager() override;

    // Configures server, sender and authentication; the connection is made by send.
    bool connectToHost(const QString &server, const QString &user, const QString &password,
                       const QString &senderAddress, const QString &senderName,
                       bool authenticate);
    bool send(const QString &subject, const QString &recipients, const QString &body,
              const QString &cc, QString attachmentPath);
    bool disconnectFromHost();
    bool getConnected() const;

    void abort();
    bool isAborted() const;
    QString getLastError() const;
    int getLastErrorId() const;
    QString getJobId() const;
    void setLogInterface(ILogInterface *log);
    void setSizeCurrentLoaded(long size);

private:
    friend class MyFileMailer;

    // Progress of a send: a label for the job log.
    void onTransfer(qint64 bytes) override;
    // Keeps the result of a component call; true on success.
    bool keep(int result);
    QString getCurrentMessageDateTime() const;

    int m_nLastErrorId = 0;
    QString m_sLastError;
    std::atomic<bool> m_bAborted{ false };
    long m_nSizeCurrentLoaded = 0;
    ILogInterface *m_pLog = nullptr; // not owned
    QString m_sJobId;
};

} // namespace CVCore

#endif // CVCORE_FILEMAILERMANAGER_H
