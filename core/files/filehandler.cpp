#include "files/filehandler.h"
#include "files/filehandler_p.h"
#include "messages/messagelog.h"

#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>

namespace CVCore {

namespace {

const QString kSaveOrigin = QStringLiteral("FileHandler::saveDomElement");

} // namespace

QString FileHandler::hiddenPrefix()
{
    return QStringLiteral(".~#~");
}

QString FileHandler::hiddenPath(const QString &path)
{
    const QFileInfo info(path);
    return QDir(info.path()).filePath(hiddenPrefix() + info.fileName());
}

bool FileHandler::saveDomElement(QDomDocument *document, const QString &path)
{
    if (!document || path.isEmpty()) {
        logError(QStringLiteral("Failed save xml file"), kSaveOrigin, QStringLiteral("File name"),
                 path, QStringLiteral("Error string"),
                 document ? QStringLiteral("Empty file name") : QStringLiteral("No document"));
        return false;
    }

    const QString hidden = hiddenPath(path);
    QFile file(hidden);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::Truncate)) {
        logError(QStringLiteral("Failed save xml file"), kSaveOrigin, QStringLiteral("File name"),
                 path, QStringLiteral("Error string"), file.errorString());
        return false;
    }

    // A full disk or a write error must not be renamed over the previous file: check
    // the stream, the device and the sync before the hidden file takes the final name.
    // Serialised in memory and written in one go: a text stream on the file costs four
    // times as much for the same bytes.
    QString error;
    const QByteArray bytes = document->toByteArray(4);
    if (file.write(bytes) != bytes.size())
        error = file.errorString();
    if (error.isEmpty() && !file.flush())
        error = file.errorString();
    if (error.isEmpty())
        FileSystem::syncFile(file.handle(), &error);
    file.close();
    if (error.isEmpty() && file.error() != QFileDevice::NoError)
        error = file.errorString();
    if (!error.isEmpty()) {
        QFile::remove(hidden);
        logError(QStringLiteral("Failed save xml file"), kSaveOrigin, QStringLiteral("File name"),
                 path, QStringLiteral("Error string"), error);
        return false;
    }

    if (QFileInfo::exists(path)) {
        if (FileSystem::replaceFile(path, hidden, &error))
            return true;
        logError(QStringLiteral("ReplaceFile failed. Try to remove and rename"), kSaveOrigin);
        if (!QFile::remove(path)) {
            logError(QStringLiteral("Failed remove xml file"), kSaveOrigin,
                     QStringLiteral("File name"), path);
            return false;
        }
    }
    if (!renameFE(hidden, path)) {
        logError(QStringLiteral("Failed rename of xml file"), kSaveOrigin,
                 QStringLiteral("Hidden file name"), hidden, QStringLiteral("Dest file name"), path);
        return false;
    }
    FileSystem::syncFolder(QFileInfo(path).absolutePath(), nullptr);
    return true;
}

bool FileHandler::renameFE(const QString &source, const QString &destination)
{
    return FileSystem::renameNoReplace(source, destination, nullptr);
}

} // namespace CVCore
