#ifndef CVCORE_XMPMETADATA_H
#define CVCORE_XMPMETADATA_H

#include "metadata/metadata.h"

#include <QVariant>

namespace CVCore
{

enum XMPEvalType {
    XMPHasLeaf = 0,
    XMPHasStruct = 1,
    XMPHasArray = 2,
    XMPArrayItemCount = 3,
    XMPString = 4,
    XMPNumber = 5,
    XMPBoolean = 6,
    XMPDate = 7,
    XMPValidate = 8
};

// An XMP packet, read with XMP property paths ("dc:format", "dc:creator[1]") through the
// XMP toolkit. Every evaluation reads and parses the whole file again; nothing is cached.
class CORVANECORE_EXPORT XMPMetadata : public Metadata
{
public:
    XMPMetadata() = default;
    explicit XMPMetadata(const QString &path) : Metadata(path) { }

    MetadataType getType() const override { return MetadataXMP; }

    bool hasLeaf(const QString &path, PrefixMap *map);
    bool hasStruct(const QString &path, PrefixMap *map);
    bool hasArray(const QString &path, PrefixMap *map);
    int getArrayItemCount(const QString &path, PrefixMap *map);
    QVariant getString(const QString &path, PrefixMap *map);
    QVariant getNumber(const QString &path, PrefixMap *map);
    QVariant getBoolean(const QString &path, PrefixMap *map);
    // A UTC date-time.
    QVariant getDate(const QString &path, PrefixMap *map);

    // The toolkit is initialised once per process on first use; the metadata manager's
    // finalize() terminates it.
    static void terminateToolkit();

protected:
    PrefixMap *createDefaultMapPrivate() override;

private:
    bool isValid() override;
    QVariant evalXMPPath(const QString &path, XMPEvalType type, PrefixMap *map);
    // The default map, of `bytes` when the file was read already.
    PrefixMap *defaultMapOf(const QByteArray *bytes);
};

} // namespace CVCore

#endif // CVCORE_XMPMETADATA_H
