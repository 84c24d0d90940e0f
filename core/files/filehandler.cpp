/*
 * Copies, moves, renames and deletes files and folders so that a finished entry appears under its
 * final name in one rename. Each copy is written under a hidden name (the ".~#~" prefix, shortened
 * with a hash when too long) in the target folder, then renamed into place while the watch folders
 * involved are locked; a folder being deleted is first renamed out of view. Mac companions ("._"
 * files) follow their files on copy, move and delete. Strip folders, registered per flow, make
 * copies and moves drop the job prefix from names, and the same hidden-name scheme serves XML
 * saving and the cleanup of leftovers.
 */
#include "files/filehandler.h"
#include "files/filehandler_p.h"
#include "communication/alertmanager.h"
#include "messages/iloginterface.h"
#include "messages/logmessage.h"
#include "messages/messagelog.h"
#include "tickets/filemanager.h"
#include "watch/watchfolder.h"
#include "watch/watchfoldermanager.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QObject>
#include <QRandomGenerator>
#include <QSet>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace CVCore {

namespace {

// Origin reported with every error of saveDomElement.
const QString kSaveOrigin = QStringLiteral("FileHandler::saveDomElement");

} // namespace

// Every temporary name this class makes starts with it: saved XML, copies, folders being deleted.
// removeLeftovers finds leftovers by this prefix.
QString FileHandler::hiddenPrefix()
{
    return QStringLiteral(".~#~");
}

// The hidden name sits in the same folder as the entry, so the final rename never leaves that
// folder; e.g. "/out/a.xml" gives "/out/.~#~a.xml".
QString FileHandler::hiddenPath(const QString &path)
{
    const QFileInfo info(path);
    return QDir(info.path()).filePath(hiddenName(info.fileName()));
}

// Keeps the hidden name within kNameMax bytes in the file-system encoding. A name too long once
// prefixed is cut and given "~" and the first eight hex digits of its SHA-1, so two long names
// that share a head still get different hidden names.
QString FileHandler::hiddenName(const QString &name)
{
    const QString plain = hiddenPrefix() + name;
    const QByteArray bytes = QFile::encodeName(plain);
    if (bytes.size() <= kNameMax)
        return plain;
    const QByteArray whole = QFile::encodeName(name);
    const QString hash = QString::fromLatin1(
        QCryptographicHash::hash(whole, QCryptographicHash::Sha1).toHex().left(8));
    // prefix + head + "~" + hash
    qsizetype keep = kNameMax - QFile::encodeName(hiddenPrefix()).size() - 1 - hash.size();
    // keep is kNameMax minus 13: four bytes of prefix, one "~" and eight hash digits. It then
    // steps back over UTF-8 continuation bytes (10xxxxxx), so the cut falls just before the lead
    // byte of a character.
    while (keep > 0 && (uchar(whole.at(keep)) & 0xC0) == 0x80)
        --keep; // never in the middle of a character
    return hiddenPrefix() + QFile::decodeName(whole.left(keep)) + QLatin1Char('~') + hash;
}

// Writes a DOM document to path, serialised with an indent of 4, through the hidden file: written,
// flushed, synced, then swapped in. Until the swap, path keeps its old content. Returns false
// after logging on any failure; a hidden file that failed to write is removed.
bool FileHandler::saveDomElement(QDomDocument *document, const QString &path)
{
    // The error string names the missing document first, and the empty path only when a document
    // was given.
    if (!document || path.isEmpty()) {
        logError(QStringLiteral("Failed save xml file"), kSaveOrigin, QStringLiteral("File name"),
                 path, QStringLiteral("Error string"),
                 document ? QStringLiteral("Empty file name") : QStringLiteral("No document"));
        return false;
    }

    const QString hidden = hiddenPath(path);
    QFile file(hidden);
    // Truncate clears a hidden file left behind by an earlier failed save.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::Truncate)) {
        logError(QStringLiteral("Failed save xml file"), kSaveOrigin, QStringLiteral("File name"),
                 path, QStringLiteral("Error string"), file.errorString());
        return false;
    }

    // A full disk or a write error must not be renamed over the previous file: check
    // the stream, the device and the sync before the hidden file takes the final name.
    // Serialised in memory and written in one go: a text stream on the file costs four
    // times as much for the same bytes.
    QString error;
    const QByteArray bytes = document->toByteArray(4);
    if (file.write(bytes) != bytes.size())
        error = file.errorString();
    if (error.isEmpty() && !file.flush())
        error = file.errorString();
    if (error.isEmpty())
        FileSystem::syncFile(file.handle(), &error);
    file.close();
    // close() flushes again, so the device error is checked once more after it.
    if (error.isEmpty() && file.error() != QFileDevice::NoError)
        error = file.errorString();
    if (!error.isEmpty()) {
        QFile::remove(hidden);
        logError(QStringLiteral("Failed save xml file"), kSaveOrigin, QStringLiteral("File name"),
                 path, QStringLiteral("Error string"), error);
        return false;
    }

    // An existing file is swapped by FileSystem::replaceFile. When that fails, the old file is
    // deleted and the plain rename below is used, which leaves a moment with no file at path.
    if (QFileInfo::exists(path)) {
        if (FileSystem::replaceFile(path, hidden, &error))
            return true;
        logError(QStringLiteral("ReplaceFile failed. Try to remove and rename"), kSaveOrigin);
        if (!QFile::remove(path)) {
            logError(QStringLiteral("Failed remove xml file"), kSaveOrigin,
                     QStringLiteral("File name"), path);
            return false;
        }
    }
    // renameFE never replaces, so this fails if something appeared at path since the check above.
    if (!renameFE(hidden, path)) {
        logError(QStringLiteral("Failed rename of xml file"), kSaveOrigin,
                 QStringLiteral("Hidden file name"), hidden, QStringLiteral("Dest file name"), path);
        return false;
    }
    // Syncs the parent folder, where the rename is recorded; the result is ignored.
    FileSystem::syncFolder(QFileInfo(path).absolutePath(), nullptr);
    return true;
}

// Every rename of this class goes through here. It never replaces an existing entry, so callers
// remove the target first.
bool FileHandler::renameFE(const QString &source, const QString &destination)
{
    return FileSystem::renameNoReplace(source, destination, nullptr);
}

// ---------------------------------------------------------------------------------------
// Copying, moving, renaming and deleting

std::atomic<ILogInterface *> FileHandler::m_pLogInterface{ nullptr };
// Flow id to the strip folders of that flow; read and written only under stripFoldersLock.
QMap<QString, QStringList> FileHandler::m_mFlowFolders;

namespace {

const QString kFileKey = QStringLiteral("File name");
const QString kEntryKey = QStringLiteral("File or folder name");

QMutex stripFoldersLock; // guards FileHandler::m_mFlowFolders
// Pause between attempts of removeFile. It is atomic so that a test can change it while other
// threads read it.
std::atomic<int> retryIntervalMs{ 500 };

// e.g. origin("copy") gives "FileHandler::copy".
QString origin(const char *operation)
{
    return QStringLiteral("FileHandler::") + QLatin1String(operation);
}

// Makes the path absolute and drops "." and ".." parts, so paths can be compared as strings:
// "in/../out/a" from "/w" gives "/w/out/a".
QString absoluteClean(const QString &path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

QString parentOf(const QString &path)
{
    return QFileInfo(absoluteClean(path)).absolutePath();
}

QString nameOf(const QString &path)
{
    return QFileInfo(path).fileName();
}

// The AppleDouble companion of a path: "/in/a.pdf" gives "/in/._a.pdf".
QString companionOf(const QString &path)
{
    const QString absolute = absoluteClean(path);
    return QFileInfo(absolute).absolutePath() + QStringLiteral("/._") + nameOf(absolute);
}

// Checked before a companion is followed, so a companion is never given one of its own
// ("._._a.pdf").
bool isCompanionName(const QString &name)
{
    return name.startsWith(QLatin1String("._"));
}

// Entries of a folder, hidden and system ones included, links as entries of their own.
QFileInfoList allEntries(const QString &folder)
{
    // Sorted by name, ignoring case, so deletions run in a fixed order.
    return QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System
                                              | QDir::NoDotAndDotDot,
                                      QDir::Name | QDir::IgnoreCase);
}

// A link to a folder does not count: removeFolder deletes it in its first pass, with the files.
bool isRealFolder(const QFileInfo &info)
{
    return info.isDir() && !info.isSymLink();
}

// Adds read (and write) permission for the user; links are left alone, since changing
// their permissions would change the file they point to.
bool ensureUserAccess(const QString &path, bool write)
{
    if (FileSystem::isLinkEntry(path))
        return true;
    const QFileDevice::Permissions wanted = write
            ? QFileDevice::ReadUser | QFileDevice::WriteUser
            : QFileDevice::Permissions(QFileDevice::ReadUser);
    const QFileDevice::Permissions current = QFile::permissions(path);
    if ((current & wanted) == wanted)
        return true;
    // Current bits are kept and only missing ones added: a file with ReadUser alone gains
    // WriteUser when write is asked.
    return QFile::setPermissions(path, current | wanted);
}

// Locks the watch folders covering the given paths for the life of the object: the folder
// lock of each (outermost) watch folder, in the order of their paths so that two threads
// never wait for each other.
class WatchFolderLocker
{
public:
    // Paths outside every watch folder add nothing. Two paths in the same watch folder lock it
    // only once, because folders are kept without duplicates.
    WatchFolderLocker(std::initializer_list<QString> paths)
    {
        for (const QString &path : paths) {
            WatchFolder *folder = WatchFolderManager::instance()->getWatchFolderForPath(path);
            if (folder && !m_folders.contains(folder))
                m_folders.append(folder);
        }
        // Ordered by the folder path of each watch folder, so every locker takes its locks in the
        // same order.
        std::sort(m_folders.begin(), m_folders.end(), [](WatchFolder *a, WatchFolder *b) {
            return a->getFolder() < b->getFolder();
        });
        for (WatchFolder *folder : std::as_const(m_folders))
            folder->lock();
    }
    ~WatchFolderLocker()
    {
        // Released in the reverse order of locking.
        for (auto it = m_folders.crbegin(); it != m_folders.crend(); ++it)
            (*it)->unlock();
    }
    WatchFolderLocker(const WatchFolderLocker &) = delete;
    WatchFolderLocker &operator=(const WatchFolderLocker &) = delete;

private:
    QList<WatchFolder *> m_folders;
};

// Two copies to one final name (two jobs whose names become equal in a strip folder) would
// share the hidden name: one would delete or rename the other's half-written file. Within
// the process, the second waits until the first is done with the name.
class HiddenNameReservation
{
public:
    // Blocks while another reservation in this process holds the same hidden name, then claims it.
    // The destructor releases the name and wakes the waiters. Hidden names used by other processes
    // are not seen.
    explicit HiddenNameReservation(const QString &hidden) : m_name(hidden)
    {
        std::unique_lock<std::mutex> locker(lock());
        condition().wait(locker, [this] { return !names().contains(m_name); });
        names().insert(m_name);
    }
    ~HiddenNameReservation()
    {
        {
            std::lock_guard<std::mutex> locker(lock());
            names().remove(m_name);
        }
        // notify_all wakes every waiter: they may wait for different names, and each rechecks its
        // own.
        condition().notify_all();
    }
    HiddenNameReservation(const HiddenNameReservation &) = delete;
    HiddenNameReservation &operator=(const HiddenNameReservation &) = delete;

private:
    static std::mutex &lock()
    {
        static std::mutex hiddenNamesLock; // guards names()
        return hiddenNamesLock;
    }
    static std::condition_variable &condition()
    {
        static std::condition_variable released;
        return released;
    }
    // One set for the whole process, read and changed only while lock() is held.
    static QSet<QString> &names()
    {
        static QSet<QString> inUse;
        return inUse;
    }

    QString m_name;
};

// Calls fileWasRemoved(path, true) on the watch folder holding path, when there is one. It then
// calls FileManager::isIgnoredFile with the path and discards the result.
void tellWatchFolderRemoved(const QString &path)
{
    if (WatchFolder *folder = WatchFolderManager::instance()->getWatchFolderForFile(path))
        folder->fileWasRemoved(path, true);
    FileManager::instance()->isIgnoredFile(path);
}

} // namespace

// Read only by sendOverwriteMessage; null turns those messages off. The field is atomic, so it can
// be set while copies run.
void FileHandler::setLogInterface(ILogInterface *log)
{
    m_pLogInterface = log;
}

void FileHandler::setRetryIntervalForTesting(int milliseconds)
{
    retryIntervalMs = milliseconds;
}

// Sends a warning of module "Move" saying that an entry at the destination is being replaced. The
// file is named without its job prefix. Nothing is sent while no log interface is set.
void FileHandler::sendOverwriteMessage(const QString &operation, const QString &argument,
                                       const QString &folder, const QString &name)
{
    ILogInterface *log = m_pLogInterface.load();
    if (!log)
        return;
    LogMessage message;
    message.module = QStringLiteral("Move");
    message.operation = operation;
    message.argument = argument;
    message.folder = folder;
    message.file = FileManager::instance()->fileNameWithoutPrefix(name);
    log->sendLogMessage(message, SevWarning, nullptr);
}

// Deletes a file or a whole folder. A path that is already gone counts as removed: the result is
// true, with a warning. A permission that cannot be granted is only logged, and the removal is
// still tried. With notify, the watch folder hears of a successful removal.
bool FileHandler::remove(const QString &path, bool notify)
{
    if (!FileSystem::entryExists(path)) {
        logWarning(QStringLiteral("File does not exists"), origin("remove"), kEntryKey, path);
        return true;
    }
    if (!ensureUserAccess(path, true)) {
        logError(QStringLiteral("Failed to set permissions for the file"), origin("remove"),
                 kEntryKey, path);
    }
    const bool removed = FileSystem::isFolderEntry(path) ? removeFolder(path) : removeFile(path);
    if (removed && notify)
        tellWatchFolderRemoved(path);
    return removed;
}

// Tries up to 20 times, waiting retryIntervalMs between tries: 19 waits of 500 ms by default,
// about 9.5 s. This covers a file that another process keeps open. A file that vanished meanwhile
// counts as removed. After success its companion goes too, through remove() with notify.
bool FileHandler::removeFile(const QString &path)
{
    static const int kAttempts = 20;
    bool removed = false;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (QFile::remove(path) || !FileSystem::entryExists(path)) {
            removed = true;
            break;
        }
        // The attempt number in the log starts at 0.
        logError(QStringLiteral("Failed to delete file. Will try again after an interval. "
                                "( Attempt number %1)")
                         .arg(attempt),
                 origin("removeFile"), kFileKey, path);
        if (attempt + 1 < kAttempts) {
            // A private wait: nothing wakes it early, but it is not a busy loop either.
            std::mutex waitLock;
            std::condition_variable never;
            std::unique_lock<std::mutex> locker(waitLock);
            never.wait_for(locker, std::chrono::milliseconds(retryIntervalMs.load()));
        }
    }
    if (!removed) {
        logError(QStringLiteral("Failed to remove file"), origin("removeFile"), kFileKey, path);
        // The companion stays with a file that stays: without it the file loses its Mac
        // information.
        return false;
    }
    const QString companion = companionOf(path);
    if (!isCompanionName(nameOf(path)) && FileSystem::entryExists(companion))
        remove(companion, true);
    return true;
}

// Renames the folder out of view, then empties it: files first, then real subfolders, each through
// remove() so that companions and notifications follow. Finally what is left is removed. Returns
// true only when everything went; a partly deleted folder stays under its hidden name.
bool FileHandler::removeFolder(const QString &path)
{
    if (!FileSystem::isFolderEntry(path))
        return true;
    const QString absolute = absoluteClean(path);
    const QString parent = QFileInfo(absolute).absolutePath();
    // The root is its own parent and cannot be renamed aside.
    if (parent == absolute) {
        logError(QStringLiteral("Can't create make cdUp"), origin("removeFolder"),
                 QStringLiteral("Directory name"), absolute);
        return false;
    }

    // Out of view first: a watcher must never see a folder that is half deleted.
    const QString stem
        = parent + QLatin1Char('/') + hiddenName(QStringLiteral("_del_") + nameOf(absolute));
    QString deletion;
    // Up to 200 tries. Each appends a random number from 0 to 99 before hiding, so "Job" becomes
    // e.g. ".~#~_del_Job42". A rename that fails while the candidate exists is a name clash, and
    // another number is tried.
    for (int attempt = 0; attempt < 200 && deletion.isEmpty(); ++attempt) {
        const QString candidate = parent + QLatin1Char('/')
            + hiddenName(QStringLiteral("_del_") + nameOf(absolute)
                         + QString::number(QRandomGenerator::global()->bounded(100)));
        if (FileSystem::entryExists(candidate)) {
            // Left by an interrupted deletion; unless another thread is deleting a
            // folder of the same name right now, in which case the rename below fails
            // and another number is tried.
            logWarning(QStringLiteral("Hidden dir already exists"), origin("removeFolder"),
                       QStringLiteral("Dir name"), parent);
            remove(candidate, true);
        }
        // The parent's watch folder is locked only around the rename, not around the removal of a
        // stale candidate above.
        WatchFolderLocker locker{ parent };
        if (renameFE(absolute, candidate))
            deletion = candidate;
        else if (!FileSystem::entryExists(candidate))
            break; // not a name clash: the folder itself cannot be renamed
    }
    // stem is the hidden name without the number and serves only for the log.
    if (deletion.isEmpty()) {
        logError(QStringLiteral("Can't rename dir"), origin("removeFolder"),
                 QStringLiteral("Dir name"), stem);
        return false;
    }

    // complete turns false at the first entry that stays, but the remaining entries are still
    // tried.
    bool complete = true;
    const QFileInfoList entries = allEntries(deletion);
    for (const QFileInfo &entry : entries) {
        if (isRealFolder(entry))
            continue;
        if (!remove(entry.absoluteFilePath(), true)) {
            logError(QStringLiteral("Can't remove file"), origin("removeFolder"),
                     QStringLiteral("File"), entry.fileName());
            complete = false;
        }
    }
    for (const QFileInfo &entry : entries) {
        if (!isRealFolder(entry))
            continue;
        if (!remove(entry.absoluteFilePath(), true)) {
            logError(QStringLiteral("Can't remove subfolder"), origin("removeFolder"),
                     QStringLiteral("Subfolder"), entry.absoluteFilePath());
            complete = false;
        }
    }
    {
        WatchFolderLocker locker{ parent };
        // What a listing by QString cannot name (a name that is not UTF-8) goes byte for
        // byte with the folder: it must not keep the deletion folder for good.
        QString error;
        // removeTree runs only when every listed entry went. After a failure only an rmdir is
        // tried, and it fails while entries remain, so the partial folder is kept.
        if (complete && !FileSystem::removeTree(deletion, &error)) {
            logError(QStringLiteral("Can't remove subfolder"), origin("removeFolder"),
                     QStringLiteral("Subfolder"), deletion, QStringLiteral("Error message"), error);
            complete = false;
        } else if (!complete && !QDir(parent).rmdir(nameOf(deletion))) {
            logError(QStringLiteral("Can't remove subfolder"), origin("removeFolder"),
                     QStringLiteral("Subfolder"), deletion);
        }
    }
    return complete;
}

// Removes every entry of folder but keeps the folder itself. Returns true only when all entries
// went. A missing folder is an error.
bool FileHandler::cleanupFolder(const QString &folder)
{
    const QString cleanupOrigin = QStringLiteral("MireloServer::cleanupFolder");
    if (!FileSystem::isFolderEntry(folder)) {
        logError(QStringLiteral("Can't find folder"), cleanupOrigin, QStringLiteral("Folder path"),
                 folder);
        return false;
    }
    bool result = true;
    // The listing is taken once, up front. A companion removed together with its file is still in
    // it, hence the existence check.
    for (const QFileInfo &entry : allEntries(folder)) {
        // A companion already went with its file.
        if (!FileSystem::entryExists(entry.absoluteFilePath()))
            continue;
        if (!remove(entry.absoluteFilePath(), true)) {
            logError(QStringLiteral("File can not be removed"), cleanupOrigin, kFileKey,
                     entry.absoluteFilePath());
            result = false;
        }
    }
    return result;
}

// Returns false for a companion itself and when no companion exists. Otherwise returns the result
// of removing the companion, with notify.
bool FileHandler::removeDotUnderscore(const QString &path)
{
    const QString companion = companionOf(path);
    if (isCompanionName(nameOf(path)) || !FileSystem::entryExists(companion))
        return false;
    return remove(companion, true);
}

// Hands path to FileSystem::moveToTrash under nameInBin; only failures are logged.
bool FileHandler::moveToRecycleBin(const QString &path, const QString &nameInBin)
{
    QString error;
    if (FileSystem::moveToTrash(path, &error, nameInBin))
        return true;
    logError(QStringLiteral("Can't move to recycle bin"), origin("moveToRecycleBin"), kEntryKey,
             path, QStringLiteral("Error message"), error);
    return false;
}

// Copies a file or a folder. out receives the final path, which differs from destination in a
// strip folder. error, when given, receives a reason for the user on failure. A permission that
// cannot be granted is only logged.
bool FileHandler::copy(const QString &source, const QString &destination, QString &out,
                       QString *error)
{
    if (!FileSystem::entryExists(source)) {
        logError(QStringLiteral("File does not exists"), origin("copy"), kEntryKey, source);
        if (error)
            *error = QObject::tr("it does not exist");
        return false;
    }
    if (!ensureUserAccess(source, false)) {
        logError(QStringLiteral("Failed to set permissions for the file"), origin("copy"),
                 kEntryKey, source);
    }
    return FileSystem::isFolderEntry(source) ? copyFolder(source, destination, out, error)
                                             : copyFile(source, destination, out, error);
}

// For callers that need neither the final path nor a reason.
bool FileHandler::copy(const QString &source, const QString &destination)
{
    QString out;
    return copy(source, destination, out);
}

// Copies under a hidden name and renames into place. out is set before any copying, so a caller
// sees the intended target even on failure; renameFile relies on this to clean up the hidden copy.
bool FileHandler::copyFile(const QString &source, const QString &destination, QString &out,
                           QString *error)
{
    const QString sourcePath = absoluteClean(source);
    const QString folder = parentOf(destination);
    QString name = nameOf(destination);
    // In a strip folder the job prefix is dropped from the name.
    if (isStripFolder(folder))
        name = FileManager::instance()->fileNameWithoutPrefix(name);
    // Without its prefix the target would be the source itself (a file turning back between
    // flows). The prefixed name is kept instead, so the file is never copied onto itself.
    if (folder + QLatin1Char('/') + name == sourcePath) {
        logWarning(QStringLiteral("Turnover between flows expected"), origin("copyFile"),
                   QStringLiteral("Source file name"), source);
        name = nameOf(destination);
    }
    out = folder + QLatin1Char('/') + name;
    const QString hidden = folder + QLatin1Char('/') + hiddenName(name);

    {
        // Held until the rename is done, so no other copy to this name in the process touches the
        // hidden file meanwhile.
        HiddenNameReservation reservation(hidden);
        if (FileSystem::entryExists(hidden)) {
            logWarning(QStringLiteral("Temporary 'hidden' file already exists"), origin("copyFile"),
                       QStringLiteral("Temporary file name"), hidden);
            remove(hidden, true);
        }
        QString reason;
        if (!FileSystem::copyEntry(sourcePath, hidden, &reason)) {
            logError(QStringLiteral("Can't copy file"), origin("copyFile"),
                     QStringLiteral("Temporary file name"), hidden, QStringLiteral("Error message"),
                     reason);
            if (error)
                *error = reason;
            // Whatever was written is of no use, and may be large.
            if (FileSystem::entryExists(hidden))
                QFile::remove(hidden);
            return false;
        }
        // The older file is removed before the rename, since renameFE never replaces. An out that
        // is the source itself (the same entry) is kept.
        if (FileSystem::entryExists(out)) {
            sendOverwriteMessage(QStringLiteral("Copy"),
                                 QObject::tr("An older file with the same name existed and has "
                                             "been overwritten by the new file"),
                                 folder, name);
            logWarning(QStringLiteral("Destination file already exists"), origin("copyFile"),
                       QStringLiteral("Destination file name"), out);
            if (!FileSystem::sameEntry(out, sourcePath))
                remove(out, true);
        }
        bool renamed;
        {
            // The destination's watch folder is locked only for the rename.
            WatchFolderLocker locker{ out };
            renamed = renameFE(hidden, out);
        }
        if (!renamed) {
            logError(QStringLiteral("Can't create destination file"), origin("copyFile"),
                     QStringLiteral("Destination file name"), out);
            QFile::remove(hidden);
            if (error)
                *error = QObject::tr("it could not be renamed to %1").arg(out);
            return false;
        }
    }
    // The companion is copied after its file, with its own hidden name and reservation. If that
    // copy fails, the copy of the file still succeeds.
    FileSystem::syncFolder(folder, nullptr);

    const QString companion = companionOf(sourcePath);
    if (!isCompanionName(nameOf(sourcePath)) && FileSystem::entryExists(companion)) {
        QString ignored;
        copy(companion, companionOf(out), ignored);
    }
    return true;
}

// Like copyFile for a whole tree, with two extra refusals: a target inside the source, and a
// source that FileSystem::canCopyTree rejects. The reservation here lasts until the function
// returns. A source that is not a folder returns false without a log.
bool FileHandler::copyFolder(const QString &source, const QString &destination, QString &out,
                             QString *error)
{
    if (!FileSystem::isFolderEntry(source))
        return false;
    const QString sourcePath = absoluteClean(source);
    const QString target = absoluteClean(destination);
    const QString parent = QFileInfo(target).absolutePath();
    if (parent == target) {
        logError(QStringLiteral("Can't create make cdUp"), origin("copyFolder"),
                 QStringLiteral("Directory name"), destination);
        return false;
    }
    QString name = nameOf(target);
    // Unlike copyFile, the turnover check is made only in a strip folder.
    if (isStripFolder(parent)) {
        name = FileManager::instance()->fileNameWithoutPrefix(name);
        if (parent + QLatin1Char('/') + name == sourcePath) {
            logWarning(QStringLiteral("Turnover between flows expected"), origin("copyFolder"),
                       QStringLiteral("Source folder name"), source);
            name = nameOf(target);
        }
    }
    // out is compared with the source path plus "/": "/a/job2" is not inside "/a/job", but
    // "/a/job/sub" is.
    out = parent + QLatin1Char('/') + name;
    // Copying a folder into its own tree would copy its copy, without end.
    if (out == sourcePath || out.startsWith(sourcePath + QLatin1Char('/'))) {
        logError(QStringLiteral("Can't copy dir"), origin("copyFolder"), QStringLiteral("Source dir"),
                 sourcePath, QStringLiteral("Dest dir"), out);
        return false;
    }
    // Refused before anything is written: a job folder arrives whole or not at all.
    QString reason;
    if (!FileSystem::canCopyTree(sourcePath, &reason)) {
        logError(QStringLiteral("Can't copy dir"), origin("copyFolder"),
                 QStringLiteral("Source dir"), sourcePath, QStringLiteral("Error message"), reason);
        if (error)
            *error = reason;
        return false;
    }
    const QString hidden = parent + QLatin1Char('/') + hiddenName(name);

    HiddenNameReservation reservation(hidden);
    if (FileSystem::entryExists(hidden)) {
        logWarning(QStringLiteral("Destination 'hidden' directory already exists"),
                   origin("copyFolder"), QStringLiteral("Directory name"), hidden);
        remove(hidden, true);
    }
    // mkdir creates a single level, so the parent must already exist.
    if (!QDir().mkdir(hidden)) {
        logError(QStringLiteral("Can't create 'hidden' directory"), origin("copyFolder"),
                 QStringLiteral("Directory name"), hidden);
        if (error)
            *error = QObject::tr("the folder %1 could not be created").arg(hidden);
        return false;
    }
    // Names byte for byte: a name that is not UTF-8 would not survive a QString, and a
    // copy that leaves an entry out must not count as done.
    if (!FileSystem::copyTree(sourcePath, hidden, &reason)) {
        logError(QStringLiteral("Can't copy dir"), origin("copyFolder"),
                 QStringLiteral("Source dir"), sourcePath, QStringLiteral("Dest dir"), hidden,
                 QStringLiteral("Error message"), reason);
        if (error)
            *error = reason;
        QString ignored;
        // A partial tree is removed. If that fails, it stays under the hidden prefix that
        // removeLeftovers looks for.
        if (!FileSystem::removeTree(hidden, &ignored)) {
            logError(QStringLiteral("Can't remove 'hidden' directory"), origin("copyFolder"),
                     QStringLiteral("Directory name"), hidden, QStringLiteral("Error message"),
                     ignored);
        }
        return false;
    }

    // As in copyFile, the older folder goes before the rename.
    if (FileSystem::entryExists(out)) {
        sendOverwriteMessage(QStringLiteral("Copy"),
                             QObject::tr("Destination directory already exists"), out, name);
        logWarning(QStringLiteral("Destination directory already exists"), origin("copyFolder"),
                   QStringLiteral("Dir name"), out);
        if (!FileSystem::sameEntry(out, sourcePath))
            remove(out, true);
    }
    bool renamed;
    {
        WatchFolderLocker locker{ out };
        renamed = renameFE(hidden, out);
    }
    if (!renamed) {
        logError(QStringLiteral("Can't create destination dir"), origin("copyFolder"),
                 QStringLiteral("Dir name"), out);
        if (error)
            *error = QObject::tr("it could not be renamed to %1").arg(out);
        QString ignored;
        FileSystem::removeTree(hidden, &ignored);
        return false;
    }
    FileSystem::syncFolder(parent, nullptr);
    return true;
}

// Moves a file or a folder: by rename within one device, by copy and delete across devices. out
// receives the final path. With notify, the watch folder hears that source is gone.
bool FileHandler::rename(const QString &source, const QString &destination, QString &out,
                         bool notify, QString *error)
{
    if (!FileSystem::entryExists(source)) {
        logError(QStringLiteral("File does not exists"), origin("rename"), kEntryKey, source);
        if (error)
            *error = QObject::tr("it does not exist");
        return false;
    }
    if (!ensureUserAccess(source, true)) {
        logError(QStringLiteral("Failed to set permissions for the file"), origin("rename"),
                 kEntryKey, source);
    }
    bool result = FileSystem::isFolderEntry(source) ? renameFolder(source, destination, out, error)
                                                    : renameFile(source, destination, out, error);
    // Never delete the one entry that both names now lead to.
    if (result && FileSystem::entryExists(source) && !FileSystem::sameEntry(source, out)) {
        logError(QStringLiteral("File still exists after successful renaming"), origin("rename"),
                 kEntryKey, source);
        result = remove(source, true);
    }
    if (result && notify)
        tellWatchFolderRemoved(source);
    return result;
}

bool FileHandler::rename(const QString &source, const QString &destination, bool notify)
{
    QString out;
    return rename(source, destination, out, notify);
}

// The final path of a move. In a strip folder, destination loses its job prefix. When the result
// would be the source path itself, a turnover is logged and the absolute destination is returned
// unchanged.
QString FileHandler::moveTarget(const QString &source, const QString &sourcePath,
                               const QString &destination, const char *operation,
                               const QString &sourceKey)
{
    const QString target = absoluteClean(destination);
    const QString name = isStripFolder(parentOf(destination))
            ? FileManager::instance()->filePathWithoutPrefix(destination, true)
            : target;
    if (name != sourcePath)
        return name;
    logWarning(QStringLiteral("Turnover between flows expected"), origin(operation), sourceKey,
               source);
    return target;
}

bool FileHandler::renameFile(const QString &source, const QString &destination, QString &out,
                             QString *error)
{
    const QString sourcePath = absoluteClean(source);
    const QString folder = parentOf(destination);
    // rename cannot cross devices, so the file is copied and then the source removed. copy()
    // applies the strip and turnover rules itself and fills out.
    if (!FileSystem::sameDevice(sourcePath, folder)) {
        const bool copied = copy(sourcePath, destination, out, error);
        if (copied) {
            if (remove(sourcePath, true))
                return true;
            logError(QStringLiteral("Failed to remove file"), origin("renameFile"),
                     QStringLiteral("Source file"), source, QStringLiteral("Destination file"),
                     destination);
            // The source is still whole: the copy is a duplicate.
            remove(out, true);
        } else {
            logError(QStringLiteral("Failed to copy file"), origin("renameFile"),
                     QStringLiteral("Source file"), source, QStringLiteral("Destination file"),
                     destination);
            // Only what this move wrote: the final name may hold an older file that the
            // failed copy never replaced.
            if (!out.isEmpty() && FileSystem::entryExists(hiddenPath(out)))
                remove(hiddenPath(out), true);
        }
        return false;
    }

    const QString target = moveTarget(source, sourcePath, destination, "renameFile",
                                      QStringLiteral("Source file name"));
    // An existing target is removed first, since renameFE never replaces. A target that is the
    // source under another name is left alone.
    if (FileSystem::entryExists(target)) {
        sendOverwriteMessage(QStringLiteral("Move"),
                             QObject::tr("An older file with the same name existed and has been "
                                         "overwritten by the new file"),
                             QFileInfo(target).absolutePath(), nameOf(target));
        logWarning(QStringLiteral("Destination file already exists"), origin("renameFile"),
                   QStringLiteral("Destination file name"), target);
        if (!FileSystem::sameEntry(target, sourcePath))
            remove(target, true);
    }
    out = target;
    bool renamed;
    {
        // Both the source's and the target's watch folders are locked, in a fixed order, for the
        // rename.
        WatchFolderLocker locker{ sourcePath, target };
        renamed = renameFE(sourcePath, target);
    }
    if (!renamed) {
        logError(QStringLiteral("Can't create destination file"), origin("renameFile"),
                 QStringLiteral("Destination file name"), target);
        if (error)
            *error = QObject::tr("it could not be renamed to %1").arg(target);
        return false;
    }
    const QString companion = companionOf(sourcePath);
    // The companion follows through rename() with notify, so its watch folder hears that the old
    // companion left.
    if (!isCompanionName(nameOf(sourcePath)) && FileSystem::entryExists(companion))
        rename(companion, companionOf(target), true);
    return true;
}

bool FileHandler::renameFolder(const QString &source, const QString &destination, QString &out,
                               QString *error)
{
    const QString sourcePath = absoluteClean(source);
    const QString folder = parentOf(destination);
    // As in renameFile: across devices the folder is copied whole, then the source deleted.
    if (!FileSystem::sameDevice(sourcePath, folder)) {
        const bool copied = copy(sourcePath, destination, out, error);
        if (copied) {
            if (remove(sourcePath, true))
                return true;
            logError(QStringLiteral("Failed to rename folder"), origin("renameFolder"),
                     QStringLiteral("Source folder"), source, QStringLiteral("Dest folder"),
                     destination);
            // A source still under its own name is whole and the copy a duplicate. One
            // that was renamed out of view and partly deleted is not: the copy is then
            // the only complete version and stays.
            if (FileSystem::isFolderEntry(sourcePath))
                remove(out, true);
        } else {
            logError(QStringLiteral("Failed to copy folder"), origin("renameFolder"),
                     QStringLiteral("Source folder"), source, QStringLiteral("Dest folder"),
                     destination);
            if (!out.isEmpty() && FileSystem::entryExists(hiddenPath(out)))
                remove(hiddenPath(out), true);
        }
        return false;
    }

    const QString target = moveTarget(source, sourcePath, destination, "renameFolder",
                                      QStringLiteral("Source folder name"));
    // A folder cannot move into itself or into its own tree; e.g. "/a/job" to "/a/job/sub" is
    // refused.
    if (target == sourcePath || target.startsWith(sourcePath + QLatin1Char('/'))) {
        logError(QStringLiteral("Can't create destination folder"), origin("renameFolder"),
                 QStringLiteral("Destination folder name"), target);
        return false;
    }
    if (FileSystem::entryExists(target)) {
        sendOverwriteMessage(QStringLiteral("Move"),
                             QObject::tr("An older folder with the same name existed and has "
                                         "been overwritten by the new folder"),
                             QFileInfo(target).absolutePath(), nameOf(target));
        logWarning(QStringLiteral("Destination folder already exists"), origin("renameFolder"),
                   QStringLiteral("Destination folder name"), target);
        if (!FileSystem::sameEntry(target, sourcePath))
            remove(target, true);
    }
    // No companion is moved with a folder.
    out = target;
    bool renamed;
    {
        WatchFolderLocker locker{ sourcePath, target };
        renamed = renameFE(sourcePath, target);
    }
    if (!renamed) {
        logError(QStringLiteral("Can't create destination folder"), origin("renameFolder"),
                 QStringLiteral("Destination folder name"), target);
        if (error)
            *error = QObject::tr("it could not be renamed to %1").arg(target);
        return false;
    }
    return true;
}

// Renames an entry to newName inside the same folder. On success the watch folder always hears
// that the old path is gone; there is no notify flag.
bool FileHandler::renameAddPrefix(const QString &path, const QString &newName)
{
    const QString renameOrigin = origin("renameAddPrefix");
    if (!FileSystem::entryExists(path)) {
        logError(QStringLiteral("File or folder does not exists"), renameOrigin, kEntryKey, path);
        return false;
    }
    // A name with a separator, or "." or "..", would move the entry out of its folder.
    if (newName.isEmpty() || newName.contains(QLatin1Char('/')) || newName == QLatin1String(".")
        || newName == QLatin1String("..")) {
        logError(QStringLiteral("Can't create destination dir"), renameOrigin,
                 QStringLiteral("Dir name"), newName);
        return false;
    }
    if (!ensureUserAccess(path, true)) {
        logError(QStringLiteral("Failed to set permissions for the file or folder"), renameOrigin,
                 kEntryKey, path);
    }
    const QString absolute = absoluteClean(path);
    const QString parent = QFileInfo(absolute).absolutePath();
    const QString target = parent + QLatin1Char('/') + newName;
    // A folder is renamed directly, without strip-folder handling. A file goes through renameFile,
    // which applies strip handling and moves the file's companion.
    if (FileSystem::isFolderEntry(absolute)) {
        if (parent == absolute) {
            logError(QStringLiteral("Can't create make cdUp"), renameOrigin,
                     QStringLiteral("Directory name"), absolute);
            return false;
        }
        if (FileSystem::entryExists(target)) {
            logWarning(QStringLiteral("Destination directory already exists"), renameOrigin,
                       QStringLiteral("Directory name"), target);
            if (!FileSystem::sameEntry(target, absolute))
                remove(target, true);
        }
        if (!renameFE(absolute, target)) {
            logError(QStringLiteral("Can't create destination dir"), renameOrigin,
                     QStringLiteral("Dir name"), newName);
            return false;
        }
    } else {
        QString ignored;
        if (!renameFile(absolute, target, ignored))
            return false;
    }
    bool result = true;
    // As in rename(): an old entry still present that is not the renamed one is deleted.
    if (FileSystem::entryExists(absolute) && !FileSystem::sameEntry(absolute, target)) {
        logError(QStringLiteral("File still exists after successful renaming"), renameOrigin,
                 kEntryKey, path);
        result = remove(absolute, true);
    }
    if (result)
        tellWatchFolderRemoved(absolute);
    return result;
}

// Deletes the entries of folder that start with the hidden prefix and that FileSystem::oldEntries
// returns for the cutoff "now minus minimumAgeMs" (e.g. 3 600 000 for an hour). Names in keep are
// spared; they are bare names, not paths. Returns how many were removed; failures are logged as
// warnings.
int FileHandler::removeLeftovers(const QString &folder, qint64 minimumAgeMs,
                                 const QStringList &keep)
{
    const QByteArray prefix = QFile::encodeName(hiddenPrefix());
    const qint64 before = QDateTime::currentMSecsSinceEpoch() - minimumAgeMs;
    // Names come back as bytes and each path is built as bytes. displayName keeps the log readable
    // even for bytes that are not UTF-8.
    const QByteArray base = QFile::encodeName(absoluteClean(folder)) + '/';
    int removed = 0;
    for (const QByteArray &name : FileSystem::oldEntries(folder, prefix, before)) {
        if (keep.contains(QFile::decodeName(name)))
            continue;
        // Hidden names are made from names of this system, valid UTF-8: decoding keeps them.
        QString error;
        if (FileSystem::removeTree(QFile::decodeName(base + name), &error)) {
            ++removed;
            logInform(QStringLiteral("Leftover removed"), origin("removeLeftovers"), kEntryKey,
                      displayName(base + name));
        } else {
            logWarning(QStringLiteral("Can't remove leftover"), origin("removeLeftovers"),
                       kEntryKey, displayName(base + name), QStringLiteral("Error message"), error);
        }
    }
    return removed;
}

// Moves a failed entry into problemFolder under its name, without the job prefix if problemFolder
// is a strip folder, replacing an older entry there. Reports to log, and to the alerts when the
// alert manager accepts messages. A missing entry is only logged; a missing problem folder is sent
// to log as an error.
void FileHandler::moveProblemFile(const QString &path, const QString &problemFolder,
                                  const QString &errorText, ILogInterface *log)
{
    if (path.isEmpty() || !FileSystem::entryExists(path)) {
        logWarning(QStringLiteral("Problem file does not exist"), origin("moveProblemFile"),
                   kFileKey, path);
        return;
    }
    const QFileInfo info(absoluteClean(path));
    LogMessage message;
    message.operation = QStringLiteral("MoveProblemFile");
    message.file = FileManager::instance()->fileNameWithoutPrefix(info.fileName());
    message.folder = info.absolutePath();
    if (problemFolder.isEmpty() || !FileSystem::isFolderEntry(problemFolder)) {
        message.argument = QObject::tr("Folder for problem files does not exist");
        if (log)
            log->sendLogMessage(message, SevError, nullptr);
        return;
    }
    const QString target = QDir(problemFolder).filePath(info.fileName());
    // With notify false, the watch folder is not told that the source left.
    if (!rename(info.absoluteFilePath(), target, false)) {
        message.argument = QObject::tr("File or folder is in use by external process");
        if (log)
            log->sendLogMessage(message, SevError, nullptr);
        return;
    }
    if (log)
        log->sendLogMessage(message, SevInfo, nullptr);
    AlertManager *alerts = AlertManager::instance();
    if (!alerts->acceptMessage())
        return;
    QString text = QObject::tr("File or folder was moved to problem files folder")
            + QStringLiteral("\n\n") + QObject::tr("Problem file : %1").arg(info.absoluteFilePath())
            + QStringLiteral("\n\n") + QObject::tr("Problem files folder : %1").arg(problemFolder)
            + QStringLiteral("\n\n");
    if (!errorText.isEmpty())
        text += QObject::tr("Following error occured : ") + QStringLiteral("\n\n") + errorText;
    alerts->addMessage(text);
}

// Creates a new folder named after the file, inside baseFolder or the system temp folder when
// baseFolder is empty. Names tried: "a.pdf", then "a.pdf0", "a.pdf1" and so on up to "a.pdf99999".
// Returns empty when mkdir fails for a reason other than an existing name, or when every name is
// taken.
QString FileHandler::createTempFolderForFile(const QString &file, const QString &baseFolder)
{
    const QDir base(baseFolder.isEmpty() ? QDir::tempPath() : baseFolder);
    const QString name = QFileInfo(file).fileName();
    // mkdir itself decides which name is free: two threads never get the same folder.
    for (int n = -1; n < 100000; ++n) {
        const QString candidate = base.absoluteFilePath(n < 0 ? name : name + QString::number(n));
        if (QDir().mkdir(candidate))
            return candidate;
        if (!FileSystem::entryExists(candidate)) {
            logError(QStringLiteral("Can't create temporary folder"),
                     origin("createTempFolderForFile"), QStringLiteral("Folder path"), candidate);
            return QString();
        }
    }
    return QString();
}

// Returns a temp-folder path that does not exist yet: name, "_" and 8 hex digits of a random value
// below 2^31, e.g. "job_0001a2b3". Loops until such a name is free; nothing is created.
QString FileHandler::getTempFilePath(const QString &name)
{
    const QDir temp(QDir::tempPath());
    for (;;) {
        const quint32 value = QRandomGenerator::global()->generate() & 0x7fffffffu;
        const QString candidate = temp.absoluteFilePath(
                name + QLatin1Char('_') + QStringLiteral("%1").arg(value, 8, 16, QLatin1Char('0')));
        if (!FileSystem::entryExists(candidate))
            return candidate;
    }
}

// Searches for fileName, ignoring case: first the files of folder, then each subfolder in name
// order, depth first. Links and hidden files are not seen, and maxDepth 0 or less means no limit.
// Example: from depth 0 with maxDepth 1, the files of folder and of its direct subfolders are
// searched, nothing deeper.
QString FileHandler::findFileDepthFirst(const QString &folder, const QString &fileName,
                                        int maxDepth, int depth)
{
    const QDir dir(folder);
    if (!FileSystem::isFolderEntry(folder))
        return QString();
    const QString wanted = fileName.toLower();
    const QFileInfoList files =
            dir.entryInfoList(QDir::Files | QDir::NoSymLinks, QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo &file : files) {
        if (file.fileName().toLower() == wanted)
            return file.absoluteFilePath();
    }
    if (maxDepth > 0 && depth >= maxDepth)
        return QString();
    const QFileInfoList folders = dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks,
                                                    QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo &sub : folders) {
        const QString found = findFileDepthFirst(sub.absoluteFilePath(), fileName, maxDepth, depth + 1);
        if (!found.isEmpty())
            return found;
    }
    return QString();
}

namespace {

// The tree walk of the counting operations; links are not followed (a link to a parent
// would never end) and not counted.
template <typename Visit>
void walkTree(const QString &path, QDir::Filters extra, Visit &&visit)
{
    QFileInfoList work = QDir(path).entryInfoList(
            QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks | extra, QDir::Name);
    // Breadth first, without recursion: each folder found appends its entries to work, so the list
    // grows while it is walked. visit sees files only; returning false stops the walk.
    for (qsizetype i = 0; i < work.size(); ++i) {
        const QFileInfo item = work.at(i);
        if (item.isDir()) {
            work += QDir(item.absoluteFilePath())
                            .entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot
                                                   | QDir::NoSymLinks | extra,
                                           QDir::Name);
        } else if (!visit(item)) {
            return;
        }
    }
}

} // namespace

// Counts entries directly in path, files and folders, without links or hidden ones. A path that is
// not a folder counts as one.
int FileHandler::getTopLevelFileCount(const QString &path)
{
    if (!FileSystem::isFolderEntry(path))
        return 1;
    return int(QDir(path).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks)
                       .size());
}

// Counts files anywhere under path, leaving out hidden files and links. A lone file counts as one;
// an empty folder counts as 0.
int FileHandler::getFileCount(const QString &path)
{
    if (!FileSystem::isFolderEntry(path))
        return 1;
    int count = 0;
    walkTree(path, QDir::Filters(), [&count](const QFileInfo &) {
        ++count;
        return true;
    });
    return count;
}

// Adds up the sizes of all files under path, hidden and system ones included. A lone link counts 0
// bytes, and links inside the tree are skipped.
qint64 FileHandler::getByteCount(const QString &path)
{
    if (!FileSystem::isFolderEntry(path))
        return FileSystem::isLinkEntry(path) ? 0 : QFileInfo(path).size();
    qint64 bytes = 0;
    walkTree(path, QDir::Hidden | QDir::System, [&bytes](const QFileInfo &file) {
        bytes += file.size();
        return true;
    });
    return bytes;
}

// Whether every visible file under path can be opened for reading and writing. Stops at the first
// file that cannot. An empty folder passes.
bool FileHandler::checkAccess(const QString &path)
{
    if (!FileSystem::isFolderEntry(path))
        return FileSystem::canOpenForReadWrite(path);
    bool accessible = true;
    walkTree(path, QDir::Filters(), [&accessible](const QFileInfo &file) {
        accessible = FileSystem::canOpenForReadWrite(file.absoluteFilePath());
        return accessible;
    });
    return accessible;
}

// Each folder is listed once per flow. An empty flow id is refused with an error.
void FileHandler::addStripFolder(const QString &flowId, const QString &folder)
{
    if (flowId.isEmpty()) {
        logError(QStringLiteral("Flow Id is empty"), origin("addStripFolder"));
        return;
    }
    QMutexLocker locker(&stripFoldersLock);
    QStringList &folders = m_mFlowFolders[flowId];
    if (!folders.contains(folder))
        folders.append(folder);
}

void FileHandler::removeStripFolders(const QString &flowId)
{
    if (flowId.isEmpty()) {
        logError(QStringLiteral("Flow Id is empty"), origin("removeStripFolders"));
        return;
    }
    QMutexLocker locker(&stripFoldersLock);
    m_mFlowFolders.remove(flowId);
}

// Compared as exact strings, case included, against every flow's list. Copies and moves ask with
// an absolute, cleaned parent path, so only folders registered in that form are found.
bool FileHandler::isStripFolder(const QString &folder)
{
    if (folder.isEmpty()) {
        logError(QStringLiteral("Folder path is empty"), origin("isStripFolder"));
        return false;
    }
    QMutexLocker locker(&stripFoldersLock);
    for (const QStringList &folders : std::as_const(m_mFlowFolders)) {
        if (folders.contains(folder))
            return true;
    }
    return false;
}

bool FileHandler::isUtf8Name(QByteArrayView name)
{
    return name.isValidUtf8();
}

// A readable form of a byte name for logs: each valid UTF-8 sequence becomes its character, every
// other byte becomes "\x" and two uppercase hex digits. E.g. 'a', 0xFF, 'b' gives "a\xFFb"; 0xC3
// 0xA9 gives "é"; the overlong 0xC0 0x80 gives "\xC0\x80", since its decoding does not encode back
// to the same bytes.
QString FileHandler::displayName(const QByteArray &name)
{
    QString text;
    qsizetype i = 0;
    while (i < name.size()) {
        const uchar c = uchar(name.at(i));
        // The sequence length comes from the lead byte: 0xxxxxxx 1, 110xxxxx 2, 1110xxxx 3,
        // 11110xxx 4. A continuation byte, or 0xF8 and up, gives 0.
        const int length = c < 0x80 ? 1
            : (c >> 5) == 0x6       ? 2
            : (c >> 4) == 0xE       ? 3
            : (c >> 3) == 0x1E      ? 4
                                    : 0;
        if (length > 0 && i + length <= name.size()) {
            // One sequence decodes and encodes back to itself only when it is valid
            // (not overlong, no surrogate).
            const QByteArray piece = name.mid(i, length);
            const QString decoded = QString::fromUtf8(piece);
            if (decoded.toUtf8() == piece) {
                text += decoded;
                i += length;
                continue;
            }
        }
        text += QStringLiteral("\\x")
            + QString::number(c, 16).toUpper().rightJustified(2, QLatin1Char('0'));
        ++i;
    }
    return text;
}

QByteArray FileHandler::localEncode(const QString &text)
{
    return text.toLocal8Bit();
}

QString FileHandler::localDecode(const QByteArray &text)
{
    return QString::fromLocal8Bit(text);
}

// UTF-8, whatever the locale.
QByteArray FileHandler::toUtf8Local(const QString &text)
{
    return text.toUtf8();
}

} // namespace CVCore
