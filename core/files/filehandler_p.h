#ifndef CVCORE_FILEHANDLER_P_H
#define CVCORE_FILEHANDLER_P_H

#include <QString>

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

} // namespace FileSystem
} // namespace CVCore

#endif // CVCORE_FILEHANDLER_P_H
