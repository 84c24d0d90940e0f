/*
 * Reads AppleDouble companion files. getDotUnderScore() finds the "._" file next to a file.
 * getMacFileType() reads the big-endian header through the read helpers, then walks the entry
 * descriptors in order. For the Finder information entry it seeks to the data, copies type,
 * creator and at most maxFinderInfoSize bytes, and then seeks back so that the next descriptor is
 * read from where the last one ended. Every helper fails on a short read, so a truncated header
 * ends the parse with a logged error.
 */
#include "files/appledouble.h"
#include "files/fileextensionmanager_p.h"
#include "messages/messagelog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

namespace CVCore {

namespace {

// AppleDouble header (big-endian): magic (4), version (4), filler (16), number of
// entries (2), then one descriptor per entry: id (4), offset (4), length (4).
const quint32 kMagic = 0x00051607;
// Only this exact version is accepted; any other is rejected.
const quint32 kVersion = 0x00020000;
const int kFillerSize = 16;
const quint32 kFinderInfoId = 9;
// File type (4 bytes) then creator (4 bytes) open the Finder information.
const int kTypeCreatorSize = 8;

// Every report of this file carries this same origin.
QString origin()
{
    return QStringLiteral("DotUnderscoreParser::getMacFileType");
}

// Returns false, so a caller can log and fail in one statement.
bool fail(const QString &message)
{
    logError(message, origin());
    return false;
}

} // namespace

// For "/in/report" this gives "/in/._report"; it is empty when the file is missing or the
// companion is not a regular file.
QString AppleDouble::getDotUnderScore(const QString &path)
{
    const QFileInfo file(path);
    if (!file.exists())
        return QString();
    const QFileInfo companion(file.absoluteDir(), QStringLiteral("._") + file.fileName());
    if (!companion.isFile())
        return QString();
    return companion.absoluteFilePath();
}

bool AppleDouble::getMacFileType(const QString &path, FinderInfo *info, short)
{
    QFile file;
    QString error;
    if (!MacFileSystem::openRegularFile(path, file, &error)) {
        logError(QStringLiteral("Can't open file for reading"), origin(),
                 QStringLiteral("File name"), path, QStringLiteral("Error message"), error);
        return false;
    }
    // Taken once and used to bound every Finder information entry.
    const qint64 fileSize = file.size();

    quint32 magic = 0;
    if (!read4Bytes(&file, magic) || magic != kMagic)
        return fail(QStringLiteral("Can't read magic number from appledouble file"));
    quint32 version = 0;
    if (!read4Bytes(&file, version) || version != kVersion)
        return fail(QStringLiteral("Invalid version of appledouble file"));
    // The filler is read and discarded; only its length matters.
    QString filler;
    if (!readString(&file, kFillerSize, filler))
        return fail(QStringLiteral("Invalid filler in the appledouble file"));
    quint16 entries = 0;
    if (!read2Bytes(&file, entries))
        return fail(QStringLiteral("Can't read entries number in the appledouble file"));

    // Each descriptor is 12 bytes, so a count larger than the file holds fails on a short read
    // rather than looping over nothing.
    for (quint16 i = 0; i < entries; ++i) {
        quint32 id = 0;
        quint32 offset = 0;
        quint32 length = 0;
        if (!read4Bytes(&file, id))
            return fail(QStringLiteral("Can't read version number of the entry"));
        if (!read4Bytes(&file, offset))
            return fail(QStringLiteral("Can't read offset of the entry"));
        if (!read4Bytes(&file, length))
            return fail(QStringLiteral("Can't read version number of the entry"));
        // Other entries are skipped. Without `info` only the descriptors are checked, and when
        // several Finder entries appear the last one wins.
        if (id != kFinderInfoId || !info)
            continue;

        // Both values are 32-bit, so their sum cannot overflow 64 bits. An entry that
        // reaches past the end of the file is damage, not a short entry: reading it
        // would give a partial or empty type reported as a good parse.
        if (quint64(offset) + quint64(length) > quint64(fileSize)) {
            logError(QStringLiteral("Invalid finder information entry in the appledouble file"),
                     origin(), QStringLiteral("File name"), path);
            return false;
        }
        if (length < kTypeCreatorSize)
            continue; // too short to hold a type: left empty, the parse still succeeds

        // Saved so the loop can return to the descriptor table after reading the entry data.
        const qint64 descriptorEnd = file.pos();
        // For example a 32-byte entry is read whole, while a 5 MiB entry keeps its first 1 MiB.
        const qint64 keep = qMin<qint64>(length, maxFinderInfoSize);
        QByteArray bytes;
        if (file.seek(offset))
            bytes = file.read(keep);
        if (bytes.size() != keep || !file.seek(descriptorEnd)) {
            // The file shrank under us.
            logError(QStringLiteral("Invalid finder information entry in the appledouble file"),
                     origin(), QStringLiteral("File name"), path);
            return false;
        }
        // Bytes 0 to 3 are the type and bytes 4 to 7 the creator, as Latin-1; length was checked
        // to be at least eight.
        info->fileType = QString::fromLatin1(bytes.constData(), 4);
        info->creator = QString::fromLatin1(bytes.constData() + 4, 4);
        info->finderInfo = bytes;
    }
    return true;
}

bool AppleDouble::read2Bytes(QIODevice *device, quint16 &value)
{
    uchar bytes[2];
    if (device->read(reinterpret_cast<char *>(bytes), sizeof bytes) != qint64(sizeof bytes))
        return false;
    value = qFromBigEndian<quint16>(bytes);
    return true;
}

bool AppleDouble::read4Bytes(QIODevice *device, quint32 &value)
{
    uchar bytes[4];
    if (device->read(reinterpret_cast<char *>(bytes), sizeof bytes) != qint64(sizeof bytes))
        return false;
    value = qFromBigEndian<quint32>(bytes);
    return true;
}

bool AppleDouble::readString(QIODevice *device, int length, QString &value)
{
    // A negative length fails here instead of being passed to read().
    if (length < 0)
        return false;
    const QByteArray bytes = device->read(length);
    if (bytes.size() != length)
        return false;
    value = QString::fromLatin1(bytes);
    return true;
}

bool AppleDouble::write2Bytes(QIODevice *device, quint16 value)
{
    uchar bytes[2];
    qToBigEndian(value, bytes);
    return device->write(reinterpret_cast<const char *>(bytes), sizeof bytes)
        == qint64(sizeof bytes);
}

bool AppleDouble::write4Bytes(QIODevice *device, quint32 value)
{
    uchar bytes[4];
    qToBigEndian(value, bytes);
    return device->write(reinterpret_cast<const char *>(bytes), sizeof bytes)
        == qint64(sizeof bytes);
}

} // namespace CVCore
