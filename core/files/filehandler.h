#ifndef CVCORE_FILEHANDLER_H
#define CVCORE_FILEHANDLER_H

#include "corvanecore_global.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <atomic>

class QDomDocument;

namespace CVCore {

class ILogInterface;

// The one place through which the core creates, copies, moves, renames and deletes files
// and folders in the flow folders, which watch folders poll and other programs read.
// Nothing appears under its final name before it is complete: it is written under the
// hidden name (".~#~" + final name, same folder) and put in place in one step. A folder
// being deleted is first renamed out of view. The watch folders covering a rename are
// locked for the instant of the rename. AppleDouble companions ("._" + name) travel with
// their file. Symbolic links are handled as links: removed, copied and moved as links,
// never followed, so no operation reads or writes outside the tree it was given.
// Static members only; callable from any thread.
class CORVANECORE_EXPORT FileHandler
{
public:
    FileHandler() = delete;

    // The prefix of every name that is being written, copied or deleted. Watch
    // folders never report names that start with it.
    static QString hiddenPrefix();
    // The hidden name of `path`: same folder, hidden prefix + file name.
    static QString hiddenPath(const QString &path);
    // The hidden name for `name`: hidden prefix + name while that fits the file system's
    // limit of a name (255 bytes); a longer one keeps the head of the name, cut on a
    // character boundary, and a short hash of the whole name, so that it stays unique
    // and still tells people which entry it belongs to.
    static QString hiddenName(const QString &name);
    // The limit of one name in bytes, as the file systems of the server have it.
    static constexpr int kNameMax = 255;

    // Writes the document (indentation 4, UTF-8) under the hidden name, flushes it to
    // the disk and renames it over `path`. A failed or interrupted save leaves the
    // previous file as it was.
    static bool saveDomElement(QDomDocument *document, const QString &path);

    // Plain rename of a file or folder; false when the destination exists or the two
    // are on different devices (no copy fallback). Reports nothing.
    static bool renameFE(const QString &source, const QString &destination);

    // Receiver of the user-visible overwrite messages; not owned, may be null.
    static void setLogInterface(ILogInterface *log);

    // Deletes a file or a folder tree; a missing path is a warning and counts as done.
    // With `notify`, the watch folder of the path forgets it without event 3.
    static bool remove(const QString &path, bool notify);
    static bool removeFile(const QString &path);
    // Renames the folder out of view, then empties and removes it. False when anything
    // of it is left (under its deletion name).
    static bool removeFolder(const QString &path);
    // Deletes everything inside the folder and keeps the folder.
    static bool cleanupFolder(const QString &folder);
    static bool removeDotUnderscore(const QString &path);
    // `nameInBin`: the name it gets in the bin (empty: its own); a name taken there gets
    // a number.
    static bool moveToRecycleBin(const QString &path, const QString &nameInBin = QString());

    // A copy or a move across devices takes a job folder whole or not at all: every entry
    // of the tree arrives under its name byte for byte (links as links), and a tree with
    // a pipe, socket or device, or a path too long for the system, is refused before
    // anything is written. A failed copy leaves nothing behind; `error`, when given,
    // receives the reason.
    static bool copy(const QString &source, const QString &destination, QString &out,
                     QString *error = nullptr);
    static bool copy(const QString &source, const QString &destination);
    static bool copyFile(const QString &source, const QString &destination, QString &out,
                         QString *error = nullptr);
    static bool copyFolder(const QString &source, const QString &destination, QString &out,
                           QString *error = nullptr);

    static bool rename(const QString &source, const QString &destination, QString &out, bool notify,
                       QString *error = nullptr);
    static bool rename(const QString &source, const QString &destination, bool notify);
    static bool renameFile(const QString &source, const QString &destination, QString &out,
                           QString *error = nullptr);
    static bool renameFolder(const QString &source, const QString &destination, QString &out,
                             QString *error = nullptr);
    // Renames an entry inside its own folder; `newName` is a plain name, never a path.
    static bool renameAddPrefix(const QString &path, const QString &newName);

    // Removes the entries directly in `folder` that carry the hidden prefix (half-made
    // copies, half-deleted folders, unfinished saves) and were last changed at least
    // `minimumAgeMs` ago; never any other entry, nor the hidden names in `keep` (files of
    // the hidden pattern that live on purpose, such as a server's claim on the folder).
    // Returns how many went.
    static int removeLeftovers(const QString &folder, qint64 minimumAgeMs,
                               const QStringList &keep = {});

    // Moves a failed job into the problem files folder, tells the job log and queues an
    // administrator alert.
    static void moveProblemFile(const QString &path, const QString &problemFolder,
                                const QString &errorText, ILogInterface *log);

    static QString createTempFolderForFile(const QString &file, const QString &baseFolder);
    static QString getTempFilePath(const QString &name);
    // Max depth 0 means unlimited; callers start with depth 0.
    static QString findFileDepthFirst(const QString &folder, const QString &fileName,
                                      int maxDepth, int depth);
    static int getTopLevelFileCount(const QString &path);
    static int getFileCount(const QString &path);
    static qint64 getByteCount(const QString &path);
    // True when every file of the file or tree can be opened for reading and writing and
    // no other process is writing it.
    static bool checkAccess(const QString &path);

    static void addStripFolder(const QString &flowId, const QString &folder);
    static void removeStripFolders(const QString &flowId);

    // Whether a name as the file system holds it is valid UTF-8: only such names survive
    // the trip through QString that paths take in the rest of the system.
    static bool isUtf8Name(QByteArrayView name);
    // A name or path as the file system holds it, for people: bytes that are not UTF-8
    // written as \xNN.
    static QString displayName(const QByteArray &name);

    static QByteArray localEncode(const QString &text);
    static QString localDecode(const QByteArray &text);
    static QByteArray toUtf8Local(const QString &text);

    // The pause between two attempts of removeFile, for tests that cannot wait 10 s.
    static void setRetryIntervalForTesting(int milliseconds);

private:
    static bool isStripFolder(const QString &folder);
    // The final name of a move of `source` (absolute: `sourcePath`) to `destination`:
    // without the unique prefix in a strip folder, unless that is the source itself.
    static QString moveTarget(const QString &source, const QString &sourcePath,
                              const QString &destination, const char *operation,
                              const QString &sourceKey);
    static void sendOverwriteMessage(const QString &operation, const QString &argument,
                                     const QString &folder, const QString &name);

    static std::atomic<ILogInterface *> m_pLogInterface;
    static QMap<QString, QStringList> m_mFlowFolders; // guarded by the strip-folder lock
};

} // namespace CVCore

#endif // CVCORE_FILEHANDLER_H
