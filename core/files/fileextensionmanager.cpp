#include "files/fileextensionmanager.h"
#include "files/appledouble.h"
#include "files/fileextensionmanager_p.h"
#include "files/pcexchange.h"
#include "messages/messagelog.h"

namespace CVCore {

namespace {

// The Finder writes four zero bytes for a file it knows no type of; servers create
// such streams and companions for every file, so they must not hide a real type in
// the other source nor map to an extension.
bool isUnsetType(const QString &type)
{
    for (const QChar c : type) {
        if (c != QChar(0))
            return false;
    }
    return true;
}

} // namespace

bool FileExtensionManager::getFileInfo(const QString &path, QString &type, QString &creator)
{
    QByteArray stream;
    if (MacFileSystem::readAfpInfo(path, stream)) {
        const QString streamType = QString::fromLatin1(stream.constData(), 4);
        if (!isUnsetType(streamType)) {
            type = streamType;
            creator = QString::fromLatin1(stream.constData() + 4, 4);
            return true;
        }
    }
    const QString companion = AppleDouble::getDotUnderScore(path);
    if (companion.isEmpty())
        return false;
    FinderInfo info;
    if (!AppleDouble::getMacFileType(companion, &info) || isUnsetType(info.fileType))
        return false;
    type = info.fileType;
    creator = info.creator;
    return true;
}

bool FileExtensionManager::getExtension(const QString &path, QString &extension)
{
    QString type;
    QString creator;
    if (!getFileInfo(path, type, creator))
        return false;
    const QString origin = QStringLiteral("WatchFolderObserver::update");
    const PcExchange *table = PcExchange::instance();
    if (!table) {
        logWarning(QStringLiteral("Can't find mac file type/ pc extension correspondence table"),
                   origin);
        return false;
    }
    if (!table->findExtension(type, creator, extension)) {
        logWarning(QStringLiteral("Can't find corresponding extension"), origin,
                   QStringLiteral("File name"), path);
        return false;
    }
    return true;
}

} // namespace CVCore
