#ifndef CVCORE_WATCHFOLDER_P_H
#define CVCORE_WATCHFOLDER_P_H

#include <QString>
#include <QVector>

#include <functional>

namespace CVCore {
namespace WatchFs {

// Listing and stability tests of local watch folders (watchfolder_linux.cpp). Symbolic
// links are never followed or counted: a link in a hot folder must not make the scan
// read, or later file operations act on, anything outside the watched tree. Links and
// other special entries directly in the folder are listed as such (neither file nor
// folder), so that the scan can tell the user it will not take them.

struct EntryStat
{
    QString name;
    bool isFile = false;
    bool isFolder = false;
    bool isHidden = false;
    // A link, pipe, socket or device: never a job.
    bool isSpecial = false;
    // A file's size and modification time; for a folder the sum of the sizes of the
    // files in its tree and the newest modification time in it (hidden entries left out).
    qint64 size = 0;
    qint64 modifiedMs = 0;
};

using StopCheck = std::function<bool()>;
// Called for each listed entry with its name as the file system holds it and its type,
// size and time (`entry.name` left empty: most entries of a steady folder need no
// QString of their own). Returning false ends the listing.
using EntryVisitor = std::function<bool(const char *name, const EntryStat &entry)>;

// The entries directly in `folder` (no "." and ".."; special entries with isSpecial set
// and no tree; hidden ones only when
// `includeHidden`), one fstatat each, and the walk of each subfolder's tree. False when the
// folder cannot be listed, the walk was stopped or `visit` ended it.
bool listFolder(const QString &folder, bool includeHidden, const EntryVisitor &visit,
                const StopCheck &stopRequested);
// One entry by path, folders with their tree. False for a missing path or a link.
bool statEntry(const QString &path, EntryStat &entry);
// True when the file, or every file of the folder's tree (hidden ones left out), can be
// opened for reading and no process has it open for writing.
bool isReadable(const QString &path, bool isFolder, const StopCheck &stopRequested);
// True when the file, the folder or a file or folder of its tree (hidden ones left out)
// cannot be opened because permissions forbid it: such an entry never becomes ready.
bool isAccessDenied(const QString &path, bool isFolder, const StopCheck &stopRequested);

} // namespace WatchFs
} // namespace CVCore

#endif // CVCORE_WATCHFOLDER_P_H
