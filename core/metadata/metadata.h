#ifndef CVCORE_METADATA_H
#define CVCORE_METADATA_H

#include "corvanecore_global.h"

#include <QByteArray>
#include <QMap>
#include <QMutex>
#include <QString>

class QDomDocument;
struct _xmlNode;

namespace CVCore {

// The kinds of dataset a job can carry; the numbers are stored in tickets and flows.
enum MetadataType { MetadataXML = 0, MetadataJDF = 1, MetadataXMP = 2 };

// What an XPath evaluation is converted to.
enum EvalType { EvalString = 0, EvalNumber = 1, EvalBoolean = 2 };

// Namespace prefixes for path expressions: prefix → namespace URI, in prefix order. The
// empty prefix stands for a document's default namespace (which XPath 1.0 cannot name).
class CORVANECORE_EXPORT PrefixMap
{
public:
    using const_iterator = QMap<QString, QString>::const_iterator;

    PrefixMap() = default;
    explicit PrefixMap(const QMap<QString, QString> &map) : m_map(map) { }

    void put(const QString &prefix, const QString &uri) { m_map.insert(prefix, uri); }
    // Empty when the prefix is not in the map.
    QString get(const QString &prefix) const { return m_map.value(prefix); }
    bool contains(const QString &prefix) const { return m_map.contains(prefix); }
    int size() const { return int(m_map.size()); }

    const_iterator begin() const { return m_map.constBegin(); }
    const_iterator end() const { return m_map.constEnd(); }

private:
    QMap<QString, QString> m_map;
};

// One metadata dataset: a file in the datasets folder read with path expressions.
// Every public operation runs under the object's own lock (m_mutex, not recursive); the
// protected and private operations are called with it held and never take it. An object
// may be shared between threads; its file is parsed on first use.
class CORVANECORE_EXPORT Metadata
{
public:
    Metadata() = default;
    explicit Metadata(const QString &path) : m_path(path) { }
    virtual ~Metadata();

    Metadata(const Metadata &) = delete;
    Metadata &operator=(const Metadata &) = delete;

    virtual MetadataType getType() const = 0;
    virtual bool loadFromFile(const QString &path);
    // Saves the document as this dataset's file; false (reported) when that fails.
    virtual bool attachQDomDocument(QDomDocument *document);
    // The prefixes an expression may use without a map of its own; owned by the caller.
    virtual PrefixMap *createDefaultMap();

    QString getPath() const;
    QString getDatasetName() const;
    // "XML", "JDF", "XMP"; empty for any other type.
    QString getModel() const;
    static QString modelName(int type);
    bool hasValidData();
    PrefixMap *createEmptyMap();

protected:
    virtual PrefixMap *createDefaultMapPrivate();
    // The namespaces elements use, first use of a prefix in document order winning.
    static void collectNamespaces(_xmlNode *node, PrefixMap *map);
    // The same for the namespaces of attributes (after those of the elements). RDF writes
    // a simple property as an attribute as readily as as an element.
    static void collectAttributeNamespaces(_xmlNode *node, PrefixMap *map);
    // The parse of createDefaultMapPrivate(), `withAttributes` adding the attributes'
    // namespaces; from `bytes` when the caller has read the file already.
    PrefixMap *collectDefaultMap(bool withAttributes, const QByteArray *bytes = nullptr);

    mutable QMutex m_mutex;
    QString m_path; // guarded by m_mutex

private:
    virtual bool isValid() = 0;
};

} // namespace CVCore

#endif // CVCORE_METADATA_H
