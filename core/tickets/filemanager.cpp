/*
 * Keeps the process-wide job-file registry: it parses and strips the "_XXXXX_" job prefix, hands
 * out new prefixed names through the counter manager, opens and saves job tickets, and tracks
 * one-shot ignored files, checkpoint-held jobs and blocked files. Two mutexes split the state.
 * m_mutex covers the counter manager, the job database pointer and two sets. m_blockedMutex covers
 * the blocked-file map. Work that can call back into the registry (ticket loading, file removal,
 * watch-folder notifications, log reports) runs after the relevant lock is released. A blocked
 * file's last held-back watch-folder event is replayed by unblock(), or the watch folder is made
 * to look at the file again.
 */
#include "tickets/filemanager.h"

#include "databases/jobdbmanager.h"
#include "files/filehandler.h"
#include "flow/flow.h"
#include "flow/flowobject.h"
#include "flow/xmlvalues.h"
#include "messages/messagelog.h"
#include "messages/singleton_p.h"
#include "tickets/countmanager.h"
#include "tickets/ijt.h"
#include "watch/subject.h"
#include "watch/watchfolder.h"
#include "watch/watchfoldermanager.h"

#include <QDir>
#include <QFileInfo>

#include <atomic>

namespace CVCore {

namespace {

// Both underscores are checked at positions 0 and kPrefixLength - 1, and stripping drops exactly
// these seven leading characters.
const int kPrefixLength = 7; // "_" + five digits + "_"

// Only ASCII letters and digits pass, in either case, so a name with any other character where a
// digit belongs has no prefix.
bool isBase36Digit(QChar c)
{
    const ushort u = c.unicode();
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
}

} // namespace

Singleton<FileManager> FileManager::m_pInstance;

FileManager::FileManager() = default;
FileManager::~FileManager() = default;

FileManager *FileManager::instance()
{
    // The first call builds the registry through the singleton's factory; finalize() later deletes
    // it through the same holder.
    return m_pInstance.instance([] { return new FileManager; });
}

void FileManager::finalize()
{
    m_pInstance.finalize([](FileManager *manager) { delete manager; });
}

QString FileManager::getPrefix(const QString &name)
{
    // The name must be longer than the prefix, so a bare "_0A1B2_" has no prefix, while
    // "_0A1B2_x.pdf" does.
    if (name.size() <= kPrefixLength || name.at(0) != QLatin1Char('_')
        || name.at(kPrefixLength - 1) != QLatin1Char('_')) {
        return QString();
    }
    // For "_0A1B2_x.pdf" this takes the five characters "0A1B2", which are returned as spelt,
    // lower case included.
    const QString digits = name.mid(1, kPrefixLength - 2);
    for (const QChar c : digits) {
        if (!isBase36Digit(c))
            return QString();
    }
    // "00000" is never issued: the counter starts at 1.
    if (digits.toULongLong(nullptr, 36) == 0)
        return QString();
    return digits;
}

bool FileManager::canStripPrefix(const QString &name)
{
    return !getPrefix(name).isEmpty();
}

QString FileManager::fixupUnallowedSymbols(const QString &name)
{
    QString result = name;
    for (QChar &c : result) {
        switch (c.unicode()) {
        case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
            c = QLatin1Char('_');
            break;
        default:
            break;
        }
    }
    return result;
}

// The prefix helpers and the ticket look-ups use nothing of the registry's state and so
// take none of its locks: they are called from the file operations, which call back
// into the registry (isIgnoredFile) and the watch folders.
QString FileManager::fileNameWithoutPrefix(const QString &name)
{
    // For example, "_0A1B2_report.pdf" gives "report.pdf", and "report.pdf" comes back unchanged
    // without any report.
    return canStripPrefix(name) ? name.mid(kPrefixLength) : name;
}

QString FileManager::filePathWithoutPrefix(const QString &path, bool quiet)
{
    const QFileInfo info(path);
    const QString absolute = info.absoluteFilePath();
    const QString name = info.fileName();
    // The stripped name is rejoined to the absolute folder, so a relative input yields an absolute
    // result either way.
    if (canStripPrefix(name))
        return QDir(info.absolutePath()).absoluteFilePath(name.mid(kPrefixLength));
    if (!quiet) {
        logError(QStringLiteral("Can't strip prefix"),
                 QStringLiteral("FileManager::filePathWithoutPrefix"), QStringLiteral("File name"),
                 path);
    }
    // Here the unchanged path is returned, made absolute.
    return absolute;
}

void FileManager::addIgnoredFile(const QString &path)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    QMutexLocker locker(&m_mutex);
    // Paths are stored absolute so that a later isIgnoredFile call with another spelling of the
    // same path still matches.
    m_sIgnoredFiles.insert(absolute);
}

bool FileManager::isIgnoredFile(const QString &path)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    QMutexLocker locker(&m_mutex);
    // QSet::remove reports whether the path was present, so a single call both answers and
    // forgets: a second call returns false.
    return m_sIgnoredFiles.remove(absolute);
}

void FileManager::setCountManager(CountManager *manager)
{
    QMutexLocker locker(&m_mutex);
    m_pCountManager = manager;
}

void FileManager::setJobDBManager(JobDBManager *manager)
{
    QMutexLocker locker(&m_mutex);
    m_pJobDBManager = manager;
}

QString FileManager::generateFileName(const QString &name, bool stripPrefix, bool quiet)
{
    const QString origin = QStringLiteral("FileManager::generateFileName");
    QString base = name;
    if (stripPrefix) {
        if (canStripPrefix(name))
            base = name.mid(kPrefixLength);
        else if (!quiet)
            logError(QStringLiteral("Can't strip prefix"), origin, QStringLiteral("File name"), name);
    }
    // counted separates "no counter manager" from "counter returned 0", because only the first is
    // reported here.
    quint64 number = 0;
    bool counted = false;
    {
        // The counter manager is a leaf (it never calls the registry, the file operations
        // or the watch folders), so it may be called under the lock that keeps it alive.
        QMutexLocker locker(&m_mutex);
        if (m_pCountManager) {
            counted = true;
            number = m_pCountManager->getNextFilePrefix();
        }
    }
    // Without counters every job would get the same name; nothing is better than that.
    if (!counted) {
        logError(QStringLiteral("No counter manager for new file names"), origin,
                 QStringLiteral("File name"), name);
        return QString();
    }
    if (number == 0)
        return QString(); // reported by the counter
    // For example, a counter value of 36 with base "job.pdf" gives "_00010_job.pdf", as
    // formatFilePrefix writes five upper-case base-36 digits.
    return QLatin1Char('_') + CountManager::formatFilePrefix(number) + QLatin1Char('_') + base;
}

IJT *FileManager::openTicket(const QString &fileName, const QString &origin)
{
    // The ticket name is the prefix digits plus ".ijt", taken from the file-name part alone. An
    // unprefixed name yields empty and a null return with no report.
    const QString ticketName = IJT::formatFileName(fileName, true);
    if (ticketName.isEmpty())
        return nullptr;
    // The name is resolved inside the tickets folder. A damaged ticket has already been set aside
    // by IJT::open when null comes back.
    IJT *ticket = IJT::open(ticketName, false);
    if (!ticket) {
        logError(QStringLiteral("IJT could not be opened"), origin, QStringLiteral("File name"),
                 fileName, QStringLiteral("IJT file name"), ticketName);
    }
    return ticket;
}

bool FileManager::jobIdWasIssued(const QString &jobId)
{
    // This server writes prefixes in upper case: another spelling of an issued id would
    // name another ticket file for the same number.
    if (jobId.size() != kPrefixLength - 2 || jobId != jobId.toUpper())
        return false;
    bool ok = false;
    // The size and case checks have passed, so only a character outside base 36 can still fail the
    // conversion here.
    const quint64 number = jobId.toULongLong(&ok, 36);
    if (!ok)
        return false;
    QMutexLocker locker(&m_mutex);
    // Without a counter manager no id counts as issued.
    return m_pCountManager && m_pCountManager->filePrefixWasIssued(number);
}

// Opening a damaged ticket sets its file aside; neither that nor the reports may run
// under the registry's lock (see above).
IJT *FileManager::getFileIJT(const QString &path)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    return openTicket(absolute, QStringLiteral("FileManager::getFileIJT"));
}

IJT *FileManager::getFileIJTByPrefix(const QString &jobId)
{
    // The trailing "_A" only satisfies getPrefix's rule that a name be longer than its prefix;
    // openTicket keeps just the digits.
    return openTicket(QLatin1Char('_') + jobId + QStringLiteral("_A"),
                      QStringLiteral("FileManager::getFileIJTByPrefix"));
}

bool FileManager::setFileIJT(const QString &path, IJT *ticket)
{
    if (!ticket)
        return false;
    const QString absolute = QFileInfo(path).absoluteFilePath();
    ticket->setActiveFileName(absolute);
    IJFSubmitInfo info;
    ticket->getSubmitInfo(info);
    const QString jobId = getPrefix(QFileInfo(absolute).fileName());
    JobDBManager *jobs;
    {
        QMutexLocker locker(&m_mutex);
        // The pointer is copied under the lock, and addJob runs after the lock is released.
        jobs = m_pJobDBManager;
    }
    // The job is recorded in the database before the ticket is written, and is recorded even when
    // the save later fails.
    if (!info.userName.isEmpty() && !jobId.isEmpty() && jobs)
        jobs->addJob(jobId, info.userName);
    // Every saved ticket is marked as not hidden, whatever mark it carried.
    ticket->setHiddenMark(XMLValues::NO);
    // The ticket is the caller's and its file has a lock of its own: the registry's
    // lock is not held across the flush to disk, which would make every other thread's
    // names and look-ups wait for it.
    if (!ticket->save()) {
        logError(QStringLiteral("Can't save file IJT"), QStringLiteral("FileManager::setFileIJT"),
                 QStringLiteral("File path"), path);
        return false;
    }
    return true;
}

bool FileManager::fileIsAccessible(const IJT *ticket)
{
    if (!ticket)
        return false;
    const QString active = ticket->getActiveFileName();
    // A job counts as accessible only while its recorded file exists and still carries a job
    // prefix.
    return !active.isEmpty() && QFileInfo::exists(active)
            && canStripPrefix(QFileInfo(active).fileName());
}

bool FileManager::fileIsMobile(const IJT *ticket, const Flow *flow)
{
    if (!ticket || !flow || !fileIsAccessible(ticket))
        return false;
    const QDir folder = QFileInfo(ticket->getActiveFileName()).absoluteDir();
    for (const QString &type : { XMLValues::FOLDER, XMLValues::SUBMITPOINT, XMLValues::CHECKPOINT,
                                 XMLValues::RECYCLEBIN, XMLValues::SUBMITHIERARCHY,
                                 XMLValues::ARCHIVEHIERARCHY }) {
        // The first flow object of the listed types whose folder equals the job's folder decides
        // the result. Folders are compared as QDir values.
        for (const FlowObject &element : flow->getFlowObjects(type)) {
            const QString path = element.getFolderPath();
            if (path.isEmpty() || QDir(path) != folder)
                continue;
            // Such an object lets the job move on when it has an outgoing connection. A recycle
            // bin or archive hierarchy lets it move on even without one.
            return !flow->getOutgoingConnections(element.getId()).isEmpty()
                    || type == XMLValues::RECYCLEBIN || type == XMLValues::ARCHIVEHIERARCHY;
        }
    }
    // A folder matching none of these objects keeps the job in place.
    return false;
}

void FileManager::acquireJobByCheckpoint(const QString &jobId)
{
    QMutexLocker locker(&m_mutex);
    // A plain set: acquiring a job twice and then releasing it once frees it.
    m_sCheckpointJobs.insert(jobId);
}

void FileManager::releaseJobByCheckpoint(const QString &jobId)
{
    QMutexLocker locker(&m_mutex);
    m_sCheckpointJobs.remove(jobId);
}

bool FileManager::jobIsAcquiredByCheckpoint(const QString &jobId)
{
    QMutexLocker locker(&m_mutex);
    return m_sCheckpointJobs.contains(jobId);
}

void FileManager::block(const QString &path)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    QMutexLocker locker(&m_blockedMutex);
    if (m_mBlockedFiles.contains(absolute)) {
        logWarning(QStringLiteral("File is already blocked"), QStringLiteral("FileManager::block"),
                   QStringLiteral("File name"), absolute);
    }
    // Re-blocking a blocked path is only warned of; insert then drops any event already held for
    // it.
    m_mBlockedFiles.insert(absolute, PendingEvent());
}

void FileManager::unblock(const QString &path)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    PendingEvent pending;
    {
        QMutexLocker locker(&m_blockedMutex);
        auto it = m_mBlockedFiles.find(absolute);
        if (it == m_mBlockedFiles.end()) {
            // The lock is released before the warning so that logging never runs under it.
            locker.unlock();
            logWarning(QStringLiteral("Trying to unblock non-blocked file"),
                       QStringLiteral("FileManager::unblock"), QStringLiteral("File name"), absolute);
            return;
        }
        // The entry is erased before delivery, so a watch folder that asks isBlocked during the
        // replay sees the file as free.
        pending = it.value();
        m_mBlockedFiles.erase(it);
    }
    // Outside the mutex: the watch folder that gets the event may block or ask again.
    if (!QFileInfo::exists(absolute))
        return;
    // A held event is sent again to the subject that raised it, with the absolute path as its
    // data.
    if (pending.subject && pending.event >= 0) {
        logInform(QStringLiteral("File is unblocked. File event is resend again"),
                  QStringLiteral("FileManager::unblock"), QStringLiteral("File name"), absolute);
        QString data = absolute;
        pending.subject->notifyObservers(pending.event, &data);
        return;
    }
    // With no held event, the watch folder owning the path, if any, is made to look at the file
    // again.
    if (WatchFolder *folder = WatchFolderManager::instance()->getWatchFolderForFile(absolute))
        folder->forceUpdateForFile(absolute);
}

bool FileManager::isBlocked(const QString &path, Subject *subject, int event)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    QMutexLocker locker(&m_blockedMutex);
    auto it = m_mBlockedFiles.find(absolute);
    if (it == m_mBlockedFiles.end())
        return false;
    PendingEvent &pending = it.value();
    // The first event is always kept. A later one replaces it, with a warning, unless its number
    // is 4, in which case the held event stays and no warning is given.
    if (pending.event < 0) {
        pending = PendingEvent{ subject, event };
    } else if (event != 4) {
        logWarning(QStringLiteral("Blocked file already has an event"),
                   QStringLiteral("FileManager::isBlocked"), QStringLiteral("File name"), absolute);
        pending = PendingEvent{ subject, event };
    }
    return true;
}

void FileManager::forgetSubject(Subject *subject)
{
    // The registry is looked up without being created, so this can run during shutdown after
    // finalize().
    FileManager *manager = m_pInstance.get();
    if (!manager)
        return;
    QMutexLocker locker(&manager->m_blockedMutex);
    for (PendingEvent &pending : manager->m_mBlockedFiles) {
        if (pending.subject == subject)
            pending = PendingEvent();
    }
}

void FileManager::removeBlocked(const QString &path)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    const QString origin = QStringLiteral("FileManager::removeBlocked");
    const QString key = QStringLiteral("File name");
    {
        QMutexLocker locker(&m_blockedMutex);
        if (!m_mBlockedFiles.contains(absolute)) {
            locker.unlock();
            logWarning(QStringLiteral("Trying to remove non-blocked file"), origin, key, absolute);
            return;
        }
        // A missing file is forgotten at once. A dangling symbolic link fails exists() but is
        // still a directory entry, so it goes on to removal.
        if (!QFileInfo::exists(absolute) && !QFileInfo(absolute).isSymLink()) {
            m_mBlockedFiles.remove(absolute);
            return;
        }
    }
    // The deletion tells the watch folders, which may ask about blocked files: not
    // under the mutex.
    if (FileHandler::remove(absolute, true)) {
        {
            // The entry is dropped only after a successful removal, so a file that cannot be
            // deleted stays blocked.
            QMutexLocker locker(&m_blockedMutex);
            m_mBlockedFiles.remove(absolute);
        }
        logInform(QStringLiteral("Blocked file is deleted"), origin, key, absolute);
    } else {
        logWarning(QStringLiteral("Blocked file can not be deleted"), origin, key, absolute);
    }
}

} // namespace CVCore
