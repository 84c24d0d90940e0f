#include "road/diskspace.h"

#include "files/filehandler.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <sys/statvfs.h>
#include <unistd.h>

using namespace CVCore;

namespace
{

// Room for the file system's own bookkeeping (a new folder entry, an indirect block)
// on top of the data itself.
constexpr qint64 kSlack = 64 * 1024;

QString existingFolder(QString folder)
{
    while (!folder.isEmpty() && !QFileInfo(folder).isDir()) {
        const QString parent = QFileInfo(folder).absolutePath();
        if (parent == folder)
            return QString();
        folder = parent;
    }
    return folder;
}

// A page of data written under the system's hidden prefix (never seen as a job), then
// removed. Refused with ENOSPC or EDQUOT when nothing more fits.
bool probeRefused(const QString &folder)
{
    QByteArray name = QFile::encodeName(
        QDir(folder).filePath(FileHandler::hiddenPrefix() + QStringLiteral("space-XXXXXX")));
    const int fd = ::mkstemp(name.data());
    if (fd < 0)
        return errno == ENOSPC || errno == EDQUOT;
    const QByteArray page(4096, '\0');
    bool refused = false;
    if (::write(fd, page.constData(), size_t(page.size())) != page.size())
        refused = errno == ENOSPC || errno == EDQUOT;
    else if (::fsync(fd) != 0)
        refused = errno == ENOSPC || errno == EDQUOT;
    ::close(fd);
    ::unlink(name.constData());
    return refused;
}

} // namespace

bool lacksSpace(const QString &folder, qint64 needed)
{
    const QString existing = existingFolder(QFileInfo(folder).absoluteFilePath());
    if (existing.isEmpty())
        return false;
    struct statvfs info;
    if (::statvfs(QFile::encodeName(existing).constData(), &info) == 0
        && qint64(info.f_bavail) * qint64(info.f_frsize) < needed + kSlack) {
        return true;
    }
    return probeRefused(existing);
}
