#ifndef CVCORE_METADATAMANAGER_H
#define CVCORE_METADATAMANAGER_H

#include "corvanecore_global.h"
#include "metadata/metadata.h"

#include <QDateTime>
#include <QList>
#include <QMutex>
#include <QString>

class QDomDocument;

namespace CVCore
{

template<typename T> class Singleton;

// What a mail said about itself, for the e-mail dataset of a job that came by mail.
struct EmailData
{
    QString messageId;
    QString subject;
    QString date;
    QString from;
    QString sender;
    QString replyTo;
    QString to;
    QString cc;
    QString body;
};

// One field of the client application's data entry.
struct MetadataToFill
{
    QString tag;
    QString label; // not used here
    QString dataType;
    QString format;
    bool required = false;
    bool rememberLastValue = false; // not used here
    QString value;
};

// The process-wide owner of the datasets folder: dataset files get unique names here, are
// opened as Metadata objects of their type, and go when no ticket names them any more.
// Tickets store only the bare file names; the folder is set once by the host at start.
// createDataset, openDataset and removeDatasetsExcept run under m_mutex, so a free name
// chosen for one dataset is taken before another thread looks for one.
class CORVANECORE_EXPORT MetadataManager
{
public:
    static MetadataManager *instance();
    // Deletes the instance and ends the XMP toolkit.
    static void finalize();

    void setDatasetsFolder(const QString &folder);
    QString datasetsFolder() const;

    // A new dataset file (a copy of `sourceFile`, or empty when that is empty) as an object
    // of its type; null when the folder is missing, the copy fails or the source is larger
    // than a dataset may be. Owned by the caller.
    Metadata *createDataset(const QString &name, MetadataType type, const QString &sourceFile);
    // The dataset file of a ticket as an object of its type; null when the name is empty,
    // is not a plain file name of the folder, or the type is unknown. Owned by the caller.
    Metadata *openDataset(const QString &fileName, MetadataType type);

    // Deletes the files of the folder not named in `keep` and last changed before
    // `notAfter` (a dataset made while the keep list was being collected is not in it,
    // yet belongs to a job). An invalid `notAfter` means now.
    void removeDatasetsExcept(const QList<QString> &keep, const QDateTime &notAfter = QDateTime());

    static QDomDocument *createEmailMetadata(const EmailData &data);
    static QDomDocument *createWrenfoldMetadata(const QList<MetadataToFill> &list);

    static QString extensionOf(int type);

private:
    MetadataManager() = default;
    ~MetadataManager() = default;

    QString getDatasetFileName(const QString &name, MetadataType type, bool absolute);

    mutable QMutex m_mutex;
    QString m_datasetsFolder; // guarded by m_mutex

    static Singleton<MetadataManager> m_pInstance;
};

} // namespace CVCore

#endif // CVCORE_METADATAMANAGER_H
