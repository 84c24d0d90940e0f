#ifndef CVCORE_APPLEDOUBLE_H
#define CVCORE_APPLEDOUBLE_H

#include "corvanecore_global.h"

#include <QByteArray>
#include <QString>

class QIODevice;

namespace CVCore {

// The Mac file type and creator of a file, as its Finder information records them.
struct FinderInfo
{
    QString creator;
    QString fileType;
    // The whole Finder information entry as stored (macOS appends its extended
    // attributes to it), at most AppleDouble::maxFinderInfoSize bytes of it.
    QByteArray finderInfo;
};

// Reads AppleDouble companion files ("._" + name, next to the file), in which Mac
// clients and archivers keep the type and creator of files that have no extension.
// Companion files come from outside: every offset and length in them is checked
// against the file before anything is read, so damaged or hostile input yields false
// and a report, never a crash or a huge allocation. Static members only; any thread.
class CORVANECORE_EXPORT AppleDouble
{
public:
    AppleDouble() = delete;

    // Finder information entries larger than this keep only their first bytes; the
    // type and creator are in the first eight.
    static constexpr qint64 maxFinderInfoSize = 1024 * 1024;

    // The absolute path of the companion of `path`, or empty when the file or its
    // companion (a regular file) does not exist.
    static QString getDotUnderScore(const QString &path);

    // Parses the companion file `path`; fills `info` (when given) from its Finder
    // information entry. True when the whole header and every entry descriptor could
    // be read and the Finder information lies inside the file. The third argument is
    // not read.
    static bool getMacFileType(const QString &path, FinderInfo *info, short = 0);

protected:
    // Big-endian reads and writes of whole values; false unless every byte could be
    // read or written.
    static bool read2Bytes(QIODevice *device, quint16 &value);
    static bool read4Bytes(QIODevice *device, quint32 &value);
    // Exactly `length` bytes as Latin-1 text.
    static bool readString(QIODevice *device, int length, QString &value);
    static bool write2Bytes(QIODevice *device, quint16 value);
    static bool write4Bytes(QIODevice *device, quint32 value);
};

} // namespace CVCore

#endif // CVCORE_APPLEDOUBLE_H
