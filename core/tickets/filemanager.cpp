#include "tickets/filemanager.h"
#include "messages/messagelog.h"
#include "watch/subject.h"
#include "watch/watchfolder.h"
#include "watch/watchfoldermanager.h"

#include <QDir>
#include <QFileInfo>

#include <atomic>

namespace CVCore {

namespace {

const int kPrefixLength = 7; // "_" + five digits + "_"

bool isBase36Digit(QChar c)
{
    const ushort u = c.unicode();
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
}

} // namespace

std::atomic<FileManager *> FileManager::m_pInstance{ nullptr };

FileManager::FileManager() = default;
FileManager::~FileManager() = default;

FileManager *FileManager::instance()
{
    FileManager *manager = m_pInstance.load(std::memory_order_acquire);
    if (manager)
        return manager;
    // Watch-folder threads may ask for the registry for the first time at once.
    auto *created = new FileManager;
    if (m_pInstance.compare_exchange_strong(manager, created, std::memory_order_acq_rel))
        return created;
    delete created;
    return manager;
}

void FileManager::finalize()
{
    delete m_pInstance.exchange(nullptr, std::memory_order_acq_rel);
}

QString FileManager::getPrefix(const QString &name)
{
    if (name.size() <= kPrefixLength || name.at(0) != QLatin1Char('_')
        || name.at(kPrefixLength - 1) != QLatin1Char('_')) {
        return QString();
    }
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

QString FileManager::fileNameWithoutPrefix(const QString &name)
{
    QMutexLocker locker(&m_mutex);
    return canStripPrefix(name) ? name.mid(kPrefixLength) : name;
}

QString FileManager::filePathWithoutPrefix(const QString &path, bool quiet)
{
    QMutexLocker locker(&m_mutex);
    const QFileInfo info(path);
    const QString absolute = info.absoluteFilePath();
    const QString name = info.fileName();
    if (canStripPrefix(name))
        return QDir(info.absolutePath()).absoluteFilePath(name.mid(kPrefixLength));
    if (!quiet) {
        logError(QStringLiteral("Can't strip prefix"),
                 QStringLiteral("FileManager::filePathWithoutPrefix"), QStringLiteral("File name"),
                 path);
    }
    return absolute;
}

void FileManager::addIgnoredFile(const QString &path)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    QMutexLocker locker(&m_mutex);
    m_sIgnoredFiles.insert(absolute);
}

bool FileManager::isIgnoredFile(const QString &path)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    QMutexLocker locker(&m_mutex);
    return m_sIgnoredFiles.remove(absolute);
}

void FileManager::block(const QString &path)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    QMutexLocker locker(&m_blockedMutex);
    if (m_mBlockedFiles.contains(absolute)) {
        logWarning(QStringLiteral("File is already blocked"), QStringLiteral("FileManager::block"),
                   QStringLiteral("File name"), absolute);
    }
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
            locker.unlock();
            logWarning(QStringLiteral("Trying to unblock non-blocked file"),
                       QStringLiteral("FileManager::unblock"), QStringLiteral("File name"), absolute);
            return;
        }
        pending = it.value();
        m_mBlockedFiles.erase(it);
    }
    // Outside the mutex: the watch folder that gets the event may block or ask again.
    if (!QFileInfo::exists(absolute))
        return;
    if (pending.subject && pending.event >= 0) {
        logInform(QStringLiteral("File is unblocked. File event is resend again"),
                  QStringLiteral("FileManager::unblock"), QStringLiteral("File name"), absolute);
        QString data = absolute;
        pending.subject->notifyObservers(pending.event, &data);
        return;
    }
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
    FileManager *manager = m_pInstance.load(std::memory_order_acquire);
    if (!manager)
        return;
    QMutexLocker locker(&manager->m_blockedMutex);
    for (PendingEvent &pending : manager->m_mBlockedFiles) {
        if (pending.subject == subject)
            pending = PendingEvent();
    }
}

} // namespace CVCore
