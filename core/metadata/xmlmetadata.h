#ifndef CVCORE_XMLMETADATA_H
#define CVCORE_XMLMETADATA_H

#include "metadata/libxmlmetadata.h"

namespace CVCore
{

// A plain XML dataset (an order file, a customer's XML).
class CORVANECORE_EXPORT XMLMetadata : public LIBXMLMetadata
{
public:
    XMLMetadata() = default;
    explicit XMLMetadata(const QString &path) : LIBXMLMetadata(path) { }

    MetadataType getType() const override { return MetadataXML; }
};

} // namespace CVCore

#endif // CVCORE_XMLMETADATA_H
