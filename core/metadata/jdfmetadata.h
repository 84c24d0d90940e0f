#ifndef CVCORE_JDFMETADATA_H
#define CVCORE_JDFMETADATA_H

#include "metadata/libxmlmetadata.h"

#include <QVariant>

namespace CVCore
{

// A JDF job ticket. Values are read with location paths: XPath expressions that must
// select exactly one node, whose string value is converted with JDF's conventions (INF and
// -INF for unbounded numbers and dates). Expressions may always use the prefix "jdf" for
// the JDF 1.1 namespace. Results are null variants of the requested type on any failure.
class CORVANECORE_EXPORT JDFMetadata : public LIBXMLMetadata
{
public:
    JDFMetadata() = default;
    explicit JDFMetadata(const QString &path) : LIBXMLMetadata(path) { }

    MetadataType getType() const override { return MetadataJDF; }

    static QString jdfNamespace();

    QVariant getString(const QString &expression, PrefixMap *map);
    QVariant getNumber(const QString &expression, PrefixMap *map);
    QVariant getBoolean(const QString &expression, PrefixMap *map);
    // Date-times carry an explicit time spec (UTC for the INF bounds and for the
    // values read, whose zone is ignored) so results do not depend on the machine's zone.
    QVariant getDate(const QString &expression, PrefixMap *map);

protected:
    PrefixMap *createDefaultMapPrivate() override;

private:
    QVariant evalXLocPath(const QString &expression, PrefixMap *map);
};

} // namespace CVCore

#endif // CVCORE_JDFMETADATA_H
