#ifndef CVCORE_FILEHANDLER_P_H
#define CVCORE_FILEHANDLER_P_H

#include <QByteArray>
#include <QList>
#include <QString>

#include <sys/types.h>

namespace CVCore {
namespace FileSystem {

// Operating-system services behind FileHandler (filehandler_linux.cpp). Each returns
// false and fills `error` (when given) with the system's reason on failure.

// Flushes the file's data and metadata to the disk.
bool syncFile(int fd, QString *error);
// Flushes the folder entry list, so that a rename in it survives a crash.
bool syncFolder(const QString &folder, QString *error);
// Puts `replacement` in place of `replaced` in one step (both in one folder).
bool replaceFile(const QString &replaced, const QString &replacement, QString *error);
// Renames, failing when `destination` exists; never replaces anything.
bool renameNoReplace(const QString &source, const QString &destination, QString *error);

// Whether an entry exists, without following a link (a dangling link exists).
bool entryExists(const QString &path);
// A real folder, not a link to one.
bool isFolderEntry(const QString &path);
bool isLinkEntry(const QString &path);
// Whether the two paths name the same entry (device and inode, links not followed).
bool sameEntry(const QString &a, const QString &b);
// Whether `path` and the existing folder `folder` are on one file system, so that a
// rename moves between them in one step.
bool sameDevice(const QString &path, const QString &folder);
// Copies one file to `destination`, which must not exist: the data of a regular file
// (flushed to the disk before returning), or a link as a link, never what it points to.
bool copyEntry(const QString &source, const QString &destination, QString *error);
// Whether the tree of the folder `source` can be copied entry by entry: no pipe, socket or
// device in it, and no path in it longer than the system takes. Names are taken as the
// file system holds them, whatever their encoding. Reads nothing but the entries' types
// (a folder the user may not read is given the permission first, as the copy would).
bool canCopyTree(const QString &source, QString *error);
// Copies the tree of the folder `source` into the existing, empty folder `destination`:
// folders, the data of regular files (flushed to the disk) and links as links, every name
// byte for byte. Stops at the first entry that cannot be copied, with the reason naming
// it; what was copied so far stays for the caller to remove.
bool copyTree(const QString &source, const QString &destination, QString *error);
// Removes the tree of the folder `path` and the folder itself, every name byte for byte;
// folders without permissions for the user get them first. Links are removed, never
// followed. False, with the first failure's reason, when anything is left.
bool removeTree(const QString &path, QString *error);

// The names (as the file system holds them) of the entries directly in `folder` that
// start with `prefix` and were last changed at or before `changedBeforeMs` (milliseconds
// since the epoch).
QList<QByteArray> oldEntries(const QString &folder, const QByteArray &prefix,
                             qint64 changedBeforeMs);

// True when the file can be opened for reading and writing and no process has it open
// for writing (a writer we cannot see does not count).
bool canOpenForReadWrite(const QString &path);
// Moves the entry into the freedesktop.org trash: the user's own when the entry is on its
// device, else the ".Trash-<uid>" folder at the top of the entry's file system.
bool moveToTrash(const QString &path, QString *error, const QString &nameInTrash = QString());

// Whether some process holds a file open for writing. Shared with the watch folders,
// whose stability test asks the same question.
enum class WriterState { NoWriter, Writer, Unknown };
// `fd` is a read-only descriptor of the file. A read lease is refused while any process
// (this one included) has the file open for writing; where leases cannot be taken (a file
// of another user, NFS) the open descriptors listed under /proc are searched instead, and
// Unknown means that neither could tell.
WriterState writerState(int fd);
// The /proc search on its own: true when a process whose descriptors this process may
// read has the file (device, inode) open for writing.
bool procHasWriter(dev_t device, ino_t inode);

} // namespace FileSystem
} // namespace CVCore

#endif // CVCORE_FILEHANDLER_P_H
