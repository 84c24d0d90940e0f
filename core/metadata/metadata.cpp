/*
 * Provides the dataset base: the file path kept under m_mutex, the mapping of type numbers to
 * model names, saving a DOM document as the dataset file, and the default prefix map. That map is
 * built by parsing the file, or bytes already read, and walking its elements. Public calls lock
 * m_mutex; createDefaultMapPrivate and collectDefaultMap expect it held, so subclasses call them
 * from their own locked code. Namespace collection walks the tree without recursion and lets the
 * first URI seen for a prefix win.
 */
#include "metadata.h"

#include "files/filehandler.h"
#include "messages/messagelog.h"
#include "xmlparse_p.h"

#include <QFileInfo>

#include <libxml/tree.h>

namespace CVCore {

Metadata::~Metadata() = default;

QString Metadata::getPath() const
{
    QMutexLocker locker(&m_mutex);
    return m_path;
}

QString Metadata::getDatasetName() const
{
    QMutexLocker locker(&m_mutex);
    // Only the last path component: /data/sets/job.xml gives job.xml, and an empty path gives an
    // empty name.
    return QFileInfo(m_path).fileName();
}

QString Metadata::modelName(int type)
{
    // Takes an int so numbers read from tickets map directly; an unknown number such as 7 gives an
    // empty string.
    switch (type) {
    case MetadataXML:
        return QStringLiteral("XML");
    case MetadataJDF:
        return QStringLiteral("JDF");
    case MetadataXMP:
        return QStringLiteral("XMP");
    default:
        return QString();
    }
}

QString Metadata::getModel() const
{
    return modelName(getType());
}

bool Metadata::loadFromFile(const QString &path)
{
    // The base only records the path; whether the file exists shows at the first parse.
    QMutexLocker locker(&m_mutex);
    m_path = path;
    return true;
}

bool Metadata::attachQDomDocument(QDomDocument *document)
{
    QMutexLocker locker(&m_mutex);
    if (m_path.isEmpty()) {
        logError(QStringLiteral("Empty dataset file name"),
                 QStringLiteral("Metadata::attachQDomDocument"));
        return false;
    }
    // A null document counts as a failed save and is reported the same way.
    if (!document || !FileHandler::saveDomElement(document, m_path)) {
        logError(QStringLiteral("Failed save file"), QStringLiteral("Metadata::attachQDomDocument"),
                 QStringLiteral("File name"), m_path);
        return false;
    }
    return true;
}

bool Metadata::hasValidData()
{
    QMutexLocker locker(&m_mutex);
    return isValid();
}

PrefixMap *Metadata::createEmptyMap()
{
    QMutexLocker locker(&m_mutex);
    return new PrefixMap;
}

PrefixMap *Metadata::createDefaultMap()
{
    QMutexLocker locker(&m_mutex);
    return createDefaultMapPrivate();
}

PrefixMap *Metadata::createDefaultMapPrivate()
{
    return collectDefaultMap(false);
}

PrefixMap *Metadata::collectDefaultMap(bool withAttributes, const QByteArray *bytes)
{
    // The map is returned even on failure, then empty, so the caller always receives a non-null
    // object it owns.
    auto *map = new PrefixMap;
    const QString origin = QStringLiteral("Metadata::createDefaultMap");
    if (m_path.isEmpty()) {
        logError(QStringLiteral("Empty dataset file name"), origin);
        return map;
    }
    QString error;
    const XmlDocPtr doc
        = bytes ? XmlParse::parseMemory(*bytes, m_path, error) : XmlParse::parseFile(m_path, error);
    if (!doc) {
        logError(QStringLiteral("Failed open xml file"), origin, QStringLiteral("File name"),
                 m_path, QStringLiteral("Error"), error);
        return map;
    }
    collectNamespaces(xmlDocGetRootElement(doc.get()), map);
    if (withAttributes)
        collectAttributeNamespaces(xmlDocGetRootElement(doc.get()), map);
    return map;
}

namespace
{

void addNamespace(const xmlNs *ns, PrefixMap *map)
{
    if (!ns || !ns->href)
        return;
    const QString prefix
        = ns->prefix ? QString::fromUtf8(reinterpret_cast<const char *>(ns->prefix)) : QString();
    // First use wins: with xmlns:a="u1" on the root and xmlns:a="u2" below, a keeps u1. A null
    // prefix is stored under the empty key as the default namespace.
    if (map->get(prefix).isEmpty())
        map->put(prefix, QString::fromUtf8(reinterpret_cast<const char *>(ns->href)));
}

// Depth first in document order over the node, its following siblings and everything
// below them, without recursion: a deep document must not be able to exhaust the stack
// (libxml2 already caps the depth, but the walk should not care).
template<typename Visit> void walkElements(xmlNode *node, Visit visit)
{
    xmlNode *current = node;
    while (current) {
        if (current->type == XML_ELEMENT_NODE)
            visit(current);
        // Only element children are entered; attributes are not among the children and are reached
        // through properties.
        if (current->children && current->type == XML_ELEMENT_NODE) {
            current = current->children;
            continue;
        }
        // Next sibling, or the next sibling of the nearest ancestor below the start.
        while (current && !current->next) {
            current = current->parent;
            // Reaching the start node's parent means everything below the start and its siblings
            // is done; for the root element that parent is the document node.
            if (!current || current == node->parent)
                return;
        }
        if (current)
            current = current->next;
    }
}

} // namespace

void Metadata::collectNamespaces(_xmlNode *node, PrefixMap *map)
{
    if (!map)
        return;
    walkElements(node, [map](xmlNode *element) { addNamespace(element->ns, map); });
}

void Metadata::collectAttributeNamespaces(_xmlNode *node, PrefixMap *map)
{
    if (!map)
        return;
    walkElements(node, [map](xmlNode *element) {
        // An unprefixed attribute has no namespace in XML, so its ns is null and addNamespace
        // skips it.
        for (xmlAttr *attribute = element->properties; attribute; attribute = attribute->next)
            addNamespace(attribute->ns, map);
    });
}

} // namespace CVCore
