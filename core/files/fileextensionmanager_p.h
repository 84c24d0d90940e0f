#ifndef CVCORE_FILEEXTENSIONMANAGER_P_H
#define CVCORE_FILEEXTENSIONMANAGER_P_H

#include <QByteArray>
#include <QString>

class QFile;

namespace CVCore {
namespace MacFileSystem {

// Operating-system services behind the Mac file information
// (fileextensionmanager_linux.cpp).

// The Finder information of the ":AFP_AfpInfo" stream of `path`: the 8 bytes at
// offset 16 (type, then creator). False when the file cannot be opened for reading,
// has no such stream or the stream is too short. Reports nothing: most files have
// no stream.
bool readAfpInfo(const QString &path, QByteArray &typeAndCreator);

// Opens `path` read-only in `file` when it is a regular file. Never blocks on a FIFO
// or device that carries a companion's name. On failure fills `error`.
bool openRegularFile(const QString &path, QFile &file, QString *error);

} // namespace MacFileSystem
} // namespace CVCore

#endif // CVCORE_FILEEXTENSIONMANAGER_P_H
