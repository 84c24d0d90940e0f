#ifndef CVCORE_WATCHFOLDER_P_H
#define CVCORE_WATCHFOLDER_P_H

#include <QString>
#include <QVector>

#include <functional>

namespace CVCore {
namespace WatchFs {

// Listing and stability tests of local watch folders (watchfolder_linux.cpp). Symbolic
// links are never followed, listed or counted: a link in a hot folder must not make the
// scan read, or later file operations act on, anything outside the watched tree.

struct EntryStat
{
    QString name;
    bool isFile = false;
    bool isFolder = false;
    bool isHidden = false;
    // A file's size and modification time; for a folder the sum of the sizes of the
    // files in its tree and the newest modification time in it (hidden entries left out).
    qint64 size = 0;
    qint64 modifiedMs = 0;
};

using StopCheck = std::function<bool()>;

// The entries directly in `folder` (no "." and "..", no links; hidden ones only when
// `includeHidden`). False when the folder cannot be listed or the walk was stopped.
bool listFolder(const QString &folder, bool includeHidden, QVector<EntryStat> &entries,
                const StopCheck &stopRequested);
// One entry by path, folders with their tree. False for a missing path or a link.
bool statEntry(const QString &path, EntryStat &entry);
// True when the file, or every file of the folder's tree (hidden ones left out), can be
// opened for reading and no process has it open for writing.
bool isReadable(const QString &path, bool isFolder, const StopCheck &stopRequested);

} // namespace WatchFs
} // namespace CVCore

#endif // CVCORE_WATCHFOLDER_P_H
