#include "files/fileextensionmanager_p.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace CVCore {
namespace MacFileSystem {

namespace {

// Samba keeps the alternate data streams of files in extended attributes under this
// name, with the stream's bytes as the value (sometimes followed by a NUL).
const char kAfpInfoAttribute[] = "user.DosStream.AFP_AfpInfo:$DATA";

// Type and creator of the Finder information inside the AFP info block.
const qsizetype kTypeOffset = 16;
const qsizetype kTypeAndCreatorSize = 8;

// An AFP info block is 60 bytes; anything far larger is not one and is not read.
const ssize_t kMaxAfpInfoSize = 4096;

// O_NONBLOCK so that a FIFO or device in a hot folder cannot stall the caller.
int openReadOnly(const QString &path)
{
    return ::open(QFile::encodeName(path).constData(),
                  O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

} // namespace

bool readAfpInfo(const QString &path, QByteArray &typeAndCreator)
{
    const int fd = openReadOnly(path);
    if (fd < 0)
        return false;
    // The value is read in one call into a buffer of fixed size: asking for the size
    // first would race with a writer growing it.
    char buffer[kMaxAfpInfoSize];
    const ssize_t size = ::fgetxattr(fd, kAfpInfoAttribute, buffer, sizeof buffer);
    ::close(fd);
    if (size < kTypeOffset + kTypeAndCreatorSize)
        return false;
    typeAndCreator = QByteArray(buffer + kTypeOffset, kTypeAndCreatorSize);
    return true;
}

bool openRegularFile(const QString &path, QFile &file, QString *error)
{
    const int fd = openReadOnly(path);
    if (fd < 0) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (error)
            *error = QStringLiteral("Not a regular file");
        ::close(fd);
        return false;
    }
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        if (error)
            *error = file.errorString();
        ::close(fd);
        return false;
    }
    return true;
}

} // namespace MacFileSystem
} // namespace CVCore
