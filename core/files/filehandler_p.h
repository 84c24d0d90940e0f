#ifndef CVCORE_FILEHANDLER_P_H
#define CVCORE_FILEHANDLER_P_H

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
