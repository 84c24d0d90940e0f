#ifndef MIRELO_NAMES_H
#define MIRELO_NAMES_H

#include <QDir>
#include <QString>

// The checks every element that makes a name applies, so that no name it makes can leave
// the folder it is meant for, hide from the watches, or fail on the file system.

// The entries of a folder that may be jobs: files and folders of every kind, but not the
// hidden names, which are the server's own (half-made copies, open assemblies).
inline constexpr QDir::Filters kJobEntries
    = QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::System;

// Why `name` (a plain file or folder name, without the unique prefix) may not be used:
// empty, "." or "..", a path separator, a control character, a leading dot (hidden from
// every watch), or longer than the file system allows with `reserveBytes` more (the
// unique prefix). Empty when it may.
QString nameRefusal(const QString &name, int reserveBytes = 0);

// A folder name made from text a job carries (a level of its hierarchy location): the
// text itself when it may be used; otherwise with separators, control characters and
// dots made "_", so that it never leads out of the folder it is made in; "_" when even
// that is refused (too long).
QString folderNameFrom(const QString &text);

// A name in `folder` not taken yet: `name` itself, or "body (2).ext", "body (3).ext"...
// Empty when none of the first ten thousand is free.
QString freeName(const QString &folder, const QString &name);

// The body and the extension (without its dot) of a file name; a folder, or a name whose
// only dot leads it, has no extension.
void splitName(const QString &name, bool isFolder, QString &body, QString &extension);

#endif // MIRELO_NAMES_H
