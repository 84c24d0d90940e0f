#ifndef CVCORE_LIBXMLMETADATA_H
#define CVCORE_LIBXMLMETADATA_H

#include "metadata/metadata.h"

#include <QVariant>

#include <memory>

struct _xmlDoc;
struct _xmlXPathContext;

namespace CVCore
{

// A dataset that is an XML document, read with XPath 1.0 expressions through libxml2.
// The document is parsed on the first evaluation and kept until unload(), the next
// load() or destruction; all under the object's lock.
class CORVANECORE_EXPORT LIBXMLMetadata : public Metadata
{
public:
    LIBXMLMetadata() = default;
    explicit LIBXMLMetadata(const QString &path) : Metadata(path) { }
    ~LIBXMLMetadata() override;

    bool loadFromFile(const QString &path) override;
    // Saves the document as the dataset's file; later evaluations read the new content.
    bool attachQDomDocument(QDomDocument *document) override;

    // The map may be null: the document's own prefixes are used then.
    QString evalToString(const QString &expression, PrefixMap *map);
    double evalToNumber(const QString &expression, PrefixMap *map);
    bool evalToBoolean(const QString &expression, PrefixMap *map);

protected:
    bool load();
    void unload();
    bool isLoaded() const;

    // As Metadata's, but takes the namespaces from the loaded document while the file is
    // still the one it was parsed from: a second parse of the same bytes would only
    // repeat the first.
    PrefixMap *createDefaultMapPrivate() override;

    struct XPathContextFree
    {
        void operator()(_xmlXPathContext *context) const;
    };
    using XPathContextPtr = std::unique_ptr<_xmlXPathContext, XPathContextFree>;

    // What every evaluation does before it runs its expression: the document loaded on
    // demand and an XPath context on it with the prefixes of `map` registered, or those of
    // the default map when `map` is null. Null after a report with `origin`; the reports
    // name `expression` too when `nameExpression` is set.
    XPathContextPtr openXPathContext(const QString &expression, PrefixMap *map,
                                     const QString &origin, bool nameExpression);

    _xmlDoc *m_document = nullptr; // guarded by m_mutex

private:
    // What stat() said about the file just before it was parsed.
    struct FileStamp
    {
        quint64 device = 0;
        quint64 inode = 0;
        qint64 size = -1;
        qint64 modifiedSeconds = 0;
        qint64 modifiedNanoseconds = 0;

        bool operator==(const FileStamp &other) const;
        static FileStamp of(const QString &path);
    };

    bool isValid() override;
    QVariant evalXPath(const QString &expression, EvalType type, PrefixMap *map);

    FileStamp m_loadedStamp; // guarded by m_mutex
    // The default map of the loaded document, made on the first evaluation without a map
    // of its own and dropped with the document.
    std::unique_ptr<PrefixMap> m_loadedDefaultMap; // guarded by m_mutex
};

} // namespace CVCore

#endif // CVCORE_LIBXMLMETADATA_H
