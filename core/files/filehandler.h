#ifndef CVCORE_FILEHANDLER_H
#define CVCORE_FILEHANDLER_H

#include "corvanecore_global.h"

#include <QString>

class QDomDocument;

namespace CVCore {

// The one place through which the core writes files into folders that watch folders
// poll or other programs read. Nothing appears under its final name before it is
// complete: it is written under the hidden name (".~#~" + final name, same folder)
// and put in place in one step. Static members only; callable from any thread.
class CORVANECORE_EXPORT FileHandler
{
public:
    FileHandler() = delete;

    // The prefix of every name that is being written, copied or deleted. Watch
    // folders never report names that start with it.
    static QString hiddenPrefix();
    // The hidden name of `path`: same folder, hidden prefix + file name.
    static QString hiddenPath(const QString &path);

    // Writes the document (indentation 4, UTF-8) under the hidden name, flushes it to
    // the disk and renames it over `path`. A failed or interrupted save leaves the
    // previous file as it was.
    static bool saveDomElement(QDomDocument *document, const QString &path);

    // Plain rename of a file or folder; false when the destination exists or the two
    // are on different devices (no copy fallback). Reports nothing.
    static bool renameFE(const QString &source, const QString &destination);
};

} // namespace CVCore

#endif // CVCORE_FILEHANDLER_H
