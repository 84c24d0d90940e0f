/*
 * Drives the mail component for senders of single mails. The constructor caps the header length.
 * connectToHost stores the server, the sender and the credentials without connecting. send fills
 * in the subject, recipients, body, date and either one attachment or plain-text headers, then
 * runs the component's send method. Every component call passes through keep(), which records the
 * result code and, on failure, the component's error text for getLastErrorId and getLastError.
 * abort() may come from another thread and interrupts a running send.
 */
#include "communication/filemailermanager.h"
#include "communication/component.h"
#include "messages/iloginterface.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QLocale>

namespace CVCore {

// m_pManager is the manager itself; a null one makes onTransfer drop the events.
MyFileMailer::MyFileMailer(FileMailerManager *manager) : m_pManager(manager) { }

MyFileMailer::~MyFileMailer() = default;

void MyFileMailer::onTransfer(qint64 bytes)
{
    if (m_pManager)
        m_pManager->onTransfer(bytes);
}

// Passes this to the base before the manager's members exist; the base only stores the pointer,
// and events reach the manager only once a send runs.
FileMailerManager::FileMailerManager(const QString &jobId) : MyFileMailer(this), m_sJobId(jobId)
{
    // The config result goes through keep, so a refused setting shows in getLastError before any
    // send.
    keep(call(FileMailer::MethConfig, QStringLiteral("MaxHeaderLength=1024")));
}

FileMailerManager::~FileMailerManager() = default;

// Every result is recorded, success included, so getLastErrorId is 0 after a successful call,
// while m_sLastError keeps the text of the last failure until another failure replaces it.
bool FileMailerManager::keep(int result)
{
    m_nLastErrorId = result;
    if (result != 0)
        m_sLastError = lastError();
    return result == 0;
}

bool FileMailerManager::connectToHost(const QString &server, const QString &user,
                                      const QString &password, const QString &senderAddress,
                                      const QString &senderName, bool authenticate)
{
    if (!keep(setText(FileMailer::PropMailServer, server)))
        return false;
    // With a name the sender reads "\"Name\" <address>"; an empty name leaves the bare address.
    const QString sender = senderName.isEmpty()
            ? senderAddress
            : QStringLiteral("\"%1\" <%2>").arg(senderName, senderAddress);
    if (!keep(setText(FileMailer::PropFrom, sender)))
        return false;
    // Credentials go to the component only when authentication is asked for and both user and
    // password are non-empty; otherwise values set earlier on this component stay as they were.
    if (authenticate && !user.isEmpty() && !password.isEmpty()) {
        if (!keep(setText(FileMailer::PropUser, user)))
            return false;
        if (!keep(setText(FileMailer::PropPassword, password)))
            return false;
    }
    return true;
}

bool FileMailerManager::send(const QString &subject, const QString &recipients,
                             const QString &body, const QString &cc, QString attachmentPath)
{
    // Every line end becomes CRLF; one that was CRLF already stays a single CRLF.
    QString text = body;
    text.replace(QLatin1String("\n"), QLatin1String("\r\n"));
    // Trace: "a\r\nb\nc" becomes "a\r\r\nb\r\nc" after the first replace and "a\r\nb\r\nc" after
    // the second.
    text.replace(QLatin1String("\r\r"), QLatin1String("\r"));

    // Attachments left from an earlier message are cleared before anything else is set.
    if (!keep(setText(FileMailer::PropAttachments, QString())))
        return false;
    if (!keep(setText(FileMailer::PropSubject, subject)))
        return false;
    if (!keep(setText(FileMailer::PropSendTo, recipients)))
        return false;
    if (!keep(setText(FileMailer::PropMessageText, text)))
        return false;
    if (!keep(setText(FileMailer::PropDate, getCurrentMessageDateTime())))
        return false;
    if (!cc.isEmpty() && !keep(setText(FileMailer::PropCc, cc)))
        return false;
    // Without an attachment, MIME and plain-text content headers go in as extra header lines
    // instead.
    if (!attachmentPath.isEmpty()) {
        if (!keep(call(FileMailer::MethAddAttachment, attachmentPath)))
            return false;
    } else if (!keep(setText(FileMailer::PropOtherHeaders,
                             QStringLiteral("MIME-Version: 1.0\r\nContent-Type: text/plain\r\n")))) {
        return false;
    }
    if (!keep(call(FileMailer::MethSend)))
        return false;
    // Once the message is out, a non-empty attachment list is cleared again for the next message.
    if (getNumber(FileMailer::PropAttachments) != 0
        && !keep(setText(FileMailer::PropAttachments, QString()))) {
        return false;
    }
    return true;
}

bool FileMailerManager::disconnectFromHost()
{
    return keep(call(FileMailer::MethDisconnect));
}

bool FileMailerManager::getConnected() const
{
    return getNumber(FileMailer::PropConnected) != 0;
}

// The flag is set before the interrupt, so a caller whose send then fails can tell by isAborted
// that it was ended on purpose.
void FileMailerManager::abort()
{
    m_bAborted = true;
    interrupt();
}

bool FileMailerManager::isAborted() const
{
    return m_bAborted;
}

QString FileMailerManager::getLastError() const
{
    return m_sLastError;
}

int FileMailerManager::getLastErrorId() const
{
    return m_nLastErrorId;
}

QString FileMailerManager::getJobId() const
{
    return m_sJobId;
}

void FileMailerManager::setLogInterface(ILogInterface *log)
{
    m_pLog = log;
}

void FileMailerManager::setSizeCurrentLoaded(long size)
{
    m_nSizeCurrentLoaded = size;
}

// Each transfer event becomes a translated progress label; with no log set the event is dropped.
void FileMailerManager::onTransfer(qint64 bytes)
{
    if (m_pLog) {
        m_pLog->setProgressLabel(QCoreApplication::translate("QObject", "Bytes Transferred ")
                                 + QString::number(bytes) + QStringLiteral("..."));
    }
}

// Dates the message as an RFC 5322 Date header in the C locale, so day and month names stay
// English. The UTC offset is turned into minutes: 7200 s gives 120 and "+0200"; -16200 s gives
// -270, then 270, and "-0430".
QString FileMailerManager::getCurrentMessageDateTime() const
{
    const QDateTime now = QDateTime::currentDateTime();
    int offset = now.offsetFromUtc() / 60;
    QChar sign = QLatin1Char('+');
    if (offset < 0) {
        sign = QLatin1Char('-');
        offset = -offset;
    }
    const QLocale c = QLocale::c();
    return c.toString(now, QStringLiteral("ddd, d MMM yyyy ")) + c.toString(now, QStringLiteral("hh:mm:ss "))
            + sign + QStringLiteral("%1%2").arg(offset / 60, 2, 10, QLatin1Char('0')).arg(offset % 60, 2, 10, QLatin1Char('0'));
}

} // namespace CVCore
