#ifndef CVCORE_FILEEXTENSIONMANAGER_H
#define CVCORE_FILEEXTENSIONMANAGER_H

#include "corvanecore_global.h"

#include <QString>

namespace CVCore {

// The Mac file type and creator of a file, from its ":AFP_AfpInfo" stream (kept by
// the file server) or else from its AppleDouble companion file, and the PC extension
// that the correspondence table (PcExchange) gives for them. File-type filters use it
// so that files without an extension are matched like files with one. Static members
// only; any thread.
class CORVANECORE_EXPORT FileExtensionManager
{
public:
    FileExtensionManager() = delete;

    // False when neither source names a type. A type of four zero bytes is the
    // Finder's "no type" and counts as none.
    static bool getFileInfo(const QString &path, QString &type, QString &creator);
    // The extension (with its leading dot, as the table stores it) for the file's
    // type and creator.
    static bool getExtension(const QString &path, QString &extension);
};

} // namespace CVCore

#endif // CVCORE_FILEEXTENSIONMANAGER_H
