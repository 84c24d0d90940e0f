#ifndef CVPREFLIGHT_ATOMICFILE_H
#define CVPREFLIGHT_ATOMICFILE_H

#include <QByteArray>
#include <QString>

// A file that reaches its final name in one step: written under a hidden name in the
// same folder, flushed to disk, then renamed over the target. Until commit() nothing is
// at the target; a failed or abandoned file leaves nothing behind. One thread.
class AtomicFile
{
public:
    explicit AtomicFile(const QString &target);
    ~AtomicFile();
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;

    bool open(QString *error);
    // The open descriptor, for writers that take one.
    int handle() const { return m_fd; }
    bool write(const QByteArray &data, QString *error);
    // Copies the whole of the file at `path` in.
    bool copyFrom(const QString &path, QString *error);
    bool commit(QString *error);

private:
    QString m_target;
    QString m_temp;
    int m_fd = -1;
};

#endif // CVPREFLIGHT_ATOMICFILE_H
