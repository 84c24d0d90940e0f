/*
 * Checks and builds plain file and folder names. nameRefusal says why a name may not be used.
 * folderNameFrom passes text through unchanged when nameRefusal accepts it, and otherwise rewrites
 * it and checks it again. splitName separates body from extension, and freeName uses it to number
 * a name until one is unused in a folder.
 */
#include "elements/names.h"

#include "files/filehandler.h"
#include "tickets/filemanager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

using namespace CVCore;

QString nameRefusal(const QString &name, int reserveBytes)
{
    if (name.isEmpty())
        return QStringLiteral("the name is empty");
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return QStringLiteral("the name \"%1\" leads out of the folder").arg(name);
    if (name.contains(QLatin1Char('/')))
        return QStringLiteral("the name \"%1\" contains a path separator").arg(name);
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return QStringLiteral("the name contains control characters");
    }
    if (name.startsWith(QLatin1Char('.')))
        return QStringLiteral("the name \"%1\" starts with a dot, which hides it").arg(name);
    // Length counts bytes in the file-system encoding, not characters, plus reserveBytes for the
    // prefix the caller will add; e.g. a 250-byte name with a 10-byte reserve counts as 260
    // against kNameMax.
    const qsizetype bytes = QFile::encodeName(name).size() + reserveBytes;
    if (bytes > FileHandler::kNameMax) {
        return QStringLiteral("the name is too long: %1 bytes, the limit is %2")
            .arg(bytes)
            .arg(FileHandler::kNameMax);
    }
    return QString();
}

QString folderNameFrom(const QString &text)
{
    if (nameRefusal(text).isEmpty())
        return text;
    QString name = FileManager::fixupUnallowedSymbols(text);
    for (QChar &c : name) {
        // Dots are replaced too, so the result can never be "." or "..", nor start with a dot.
        // Anything the final check still refuses, such as an overlong name, falls back to "_".
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c == QLatin1Char('.'))
            c = QLatin1Char('_');
    }
    return nameRefusal(name).isEmpty() ? name : QStringLiteral("_");
}

void splitName(const QString &name, bool isFolder, QString &body, QString &extension)
{
    const int dot = isFolder ? -1 : int(name.lastIndexOf(QLatin1Char('.')));
    // dot <= 0 covers both no dot (-1) and a leading dot (0), so ".profile" keeps the whole name
    // as its body, while "a.tar.gz" splits at the last dot into "a.tar" and "gz".
    if (dot <= 0) {
        body = name;
        extension.clear();
    } else {
        body = name.left(dot);
        extension = name.mid(dot + 1);
    }
}

QString freeName(const QString &folder, const QString &name)
{
    const QDir dir(folder);
    if (!QFileInfo::exists(dir.filePath(name)))
        return name;
    QString body;
    QString extension;
    // The existing entry decides whether to split as a folder, so a folder "v1.2" gets "v1.2 (2)"
    // rather than "v1 (2).2".
    splitName(name, QFileInfo(dir.filePath(name)).isDir(), body, extension);
    // Numbering starts at 2, so the first alternative to "report.pdf" is "report (2).pdf".
    for (int n = 2; n < 10000; ++n) {
        QString candidate = QStringLiteral("%1 (%2)").arg(body).arg(n);
        if (!extension.isEmpty())
            candidate += QLatin1Char('.') + extension;
        if (!QFileInfo::exists(dir.filePath(candidate)))
            return candidate;
    }
    return QString();
}
