/*
 * Evaluates XPath 1.0 expressions against an XML dataset parsed with libxml2 and kept as
 * m_document. Each public evalTo* call takes m_mutex and calls evalXPath. evalXPath gets a context
 * from openXPathContext, which loads the document on demand and registers either a copy of the
 * caller's prefixes or a default map made once per loaded document. unload() drops the document,
 * that default map and the file stamp together, so after the path changes or attachQDomDocument
 * saves, the next evaluation parses afresh. The stamp taken at load lets createDefaultMapPrivate
 * reuse the parse only while the file on disk is unchanged.
 */
#include "libxmlmetadata.h"

#include "files/filehandler.h"
#include "messages/messagelog.h"
#include "xmlparse_p.h"

#include <QFileInfo>

#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <sys/stat.h>

namespace CVCore
{

namespace
{

struct XPathObjectFree
{
    void operator()(xmlXPathObject *object) const { xmlXPathFreeObject(object); }
};
using XPathObjectPtr = std::unique_ptr<xmlXPathObject, XPathObjectFree>;

// Converts a libxml2 string and frees it in one step, so no caller has to free it; a null string
// gives an empty QString.
QString takeXmlString(xmlChar *text)
{
    const QString result
        = QString::fromUtf8(reinterpret_cast<const char *>(text ? text : BAD_CAST ""));
    xmlFree(text);
    return result;
}

} // namespace

void LIBXMLMetadata::XPathContextFree::operator()(_xmlXPathContext *context) const
{
    xmlXPathFreeContext(context);
}

LIBXMLMetadata::FileStamp LIBXMLMetadata::FileStamp::of(const QString &path)
{
    FileStamp stamp;
    struct stat info;
    // When stat fails the stamp keeps size -1, which operator== never counts as equal, so the
    // loaded document is then not reused for namespaces.
    if (::stat(FileHandler::toUtf8Local(path).constData(), &info) != 0)
        return stamp;
    stamp.device = quint64(info.st_dev);
    // Device and inode make a file replaced by rename differ even when its size and time match.
    stamp.inode = quint64(info.st_ino);
    stamp.size = qint64(info.st_size);
    // Nanoseconds count too: two writes of the same size within the same second, say at 200 ns and
    // 900 ns past it, still give different stamps.
    stamp.modifiedSeconds = qint64(info.st_mtim.tv_sec);
    stamp.modifiedNanoseconds = qint64(info.st_mtim.tv_nsec);
    return stamp;
}

bool LIBXMLMetadata::FileStamp::operator==(const FileStamp &other) const
{
    // A file that could not be looked at is never the same as anything.
    return size >= 0 && other.size >= 0 && device == other.device && inode == other.inode
        && size == other.size && modifiedSeconds == other.modifiedSeconds
        && modifiedNanoseconds == other.modifiedNanoseconds;
}

LIBXMLMetadata::~LIBXMLMetadata()
{
    unload();
}

bool LIBXMLMetadata::loadFromFile(const QString &path)
{
    QMutexLocker locker(&m_mutex);
    m_path = path;
    // A document parsed from the previous path must not answer for the new one.
    unload();
    return true;
}

bool LIBXMLMetadata::attachQDomDocument(QDomDocument *document)
{
    // The base saves under its own lock and releases it before this one is taken; taking m_mutex
    // first would block on itself, since the lock is not recursive.
    const bool saved = Metadata::attachQDomDocument(document);
    QMutexLocker locker(&m_mutex);
    // The document parsed before the save no longer is the dataset.
    unload();
    return saved;
}

bool LIBXMLMetadata::load()
{
    // Called with m_mutex held. Unloading first means a failed load leaves no document from
    // before, so isLoaded() is false after any failure.
    unload();
    if (m_path.isEmpty())
        return false;
    const QString origin = QStringLiteral("LIBXMLMetadata::load");
    if (!QFileInfo::exists(m_path)) {
        logError(QStringLiteral("Dataset file does not exist"), origin, QStringLiteral("File name"),
                 m_path);
        return false;
    }
    // Taken before the bytes are read: a change while reading makes the stamps differ later.
    const FileStamp stamp = FileStamp::of(m_path);
    QString error;
    XmlDocPtr doc = XmlParse::parseFile(m_path, error);
    if (!doc) {
        logError(QStringLiteral("Failed open xml file"), origin, QStringLiteral("File name"),
                 m_path, QStringLiteral("Error"), error);
        return false;
    }
    // From here the object owns the parse; unload() frees it with xmlFreeDoc.
    m_document = doc.release();
    m_loadedStamp = stamp;
    return true;
}

void LIBXMLMetadata::unload()
{
    if (m_document) {
        xmlFreeDoc(m_document);
        m_document = nullptr;
    }
    m_loadedDefaultMap.reset();
    m_loadedStamp = FileStamp();
}

bool LIBXMLMetadata::isLoaded() const
{
    return m_document != nullptr;
}

bool LIBXMLMetadata::isValid()
{
    // Validity is a full parse that is thrown away, so a check also discards any document kept for
    // evaluations and the next evaluation parses again.
    const bool loaded = load();
    unload();
    return loaded;
}

PrefixMap *LIBXMLMetadata::createDefaultMapPrivate()
{
    // With no document, or a file changed since the parse, the base parses the file at m_path anew
    // for its namespaces.
    if (!m_document || !(m_loadedStamp == FileStamp::of(m_path)))
        return Metadata::createDefaultMapPrivate();
    auto *map = new PrefixMap;
    collectNamespaces(xmlDocGetRootElement(m_document), map);
    return map;
}

LIBXMLMetadata::XPathContextPtr LIBXMLMetadata::openXPathContext(const QString &expression,
                                                                 PrefixMap *map,
                                                                 const QString &origin,
                                                                 bool nameExpression)
{
    // logError leaves out a pair whose key is empty.
    const QString expressionKey = nameExpression ? QStringLiteral("XPath expression") : QString();
    if (!m_document && !load()) {
        logError(QStringLiteral("Failed to load XML document"), origin, QStringLiteral("File name"),
                 m_path, expressionKey, expression);
        return nullptr;
    }
    XPathContextPtr context(xmlXPathNewContext(m_document));
    if (!context) {
        logError(QStringLiteral("Failed to create XPath context"), origin,
                 QStringLiteral("File name"), m_path, expressionKey, expression);
        return nullptr;
    }

    // A copy: the caller's map is not ours to hold while registering. The default map
    // belongs to the loaded document and is made once for it.
    PrefixMap copy;
    const PrefixMap *prefixes = &copy;
    if (map) {
        copy = *map;
    } else {
        // createDefaultMapPrivate is virtual, so a subclass's additions, such as JDFMetadata's jdf
        // prefix, land in this cached map; the empty fallback covers an override that answers
        // null.
        if (!m_loadedDefaultMap) {
            m_loadedDefaultMap.reset(createDefaultMapPrivate());
            if (!m_loadedDefaultMap)
                m_loadedDefaultMap = std::make_unique<PrefixMap>();
        }
        prefixes = m_loadedDefaultMap.get();
    }
    for (auto it = prefixes->begin(); it != prefixes->end(); ++it) {
        // XPath 1.0 cannot name a default namespace, and an empty URI declares nothing.
        if (it.key().isEmpty() || it.value().isEmpty())
            continue;
        const QByteArray prefix = it.key().toUtf8();
        const QByteArray uri = it.value().toUtf8();
        // A failing registration drops the whole context, freed by its unique_ptr, rather than
        // evaluating with a prefix missing.
        if (xmlXPathRegisterNs(context.get(), BAD_CAST prefix.constData(), BAD_CAST uri.constData())
            != 0) {
            logError(QStringLiteral("Failed to register namespace"), origin,
                     QStringLiteral("Prefix"), it.key(), QStringLiteral("Href"), it.value(),
                     expressionKey, expression);
            return nullptr;
        }
    }
    return context;
}

QVariant LIBXMLMetadata::evalXPath(const QString &expression, EvalType type, PrefixMap *map)
{
    if (expression.isEmpty())
        return QVariant();
    const QString origin = QStringLiteral("Metadata::evalXPath");
    // XPath errors (syntax, unknown prefix, unknown function) are raised through this
    // thread's handlers; they belong in the report below, not on stderr.
    XmlErrorCapture capture;
    const XPathContextPtr context = openXPathContext(expression, map, origin, false);
    if (!context)
        return QVariant();
    const QByteArray utf8 = expression.toUtf8();
    const XPathObjectPtr result(xmlXPathEval(BAD_CAST utf8.constData(), context.get()));
    if (!result) {
        logError(QStringLiteral("Failed to evaluate XPath expression"), origin,
                 QStringLiteral("XPath expression"), expression, QStringLiteral("Error"),
                 capture.firstError());
        return QVariant();
    }
    switch (type) {
    case EvalString:
        return takeXmlString(xmlXPathCastToString(result.get()));
    case EvalNumber:
        // XPath number conversion of a value that is not numeric, such as "abc", gives NaN, not a
        // failure.
        return xmlXPathCastToNumber(result.get());
    case EvalBoolean:
        // A node set is true when it selects at least one node, so //missing gives false.
        return xmlXPathCastToBoolean(result.get()) != 0;
    }
    // Only reached for a type value outside EvalType.
    return QVariant();
}

QString LIBXMLMetadata::evalToString(const QString &expression, PrefixMap *map)
{
    QMutexLocker locker(&m_mutex);
    const QVariant value = evalXPath(expression, EvalString, map);
    // A failure and an empty string value answer alike.
    return value.isValid() ? value.toString() : QString();
}

double LIBXMLMetadata::evalToNumber(const QString &expression, PrefixMap *map)
{
    QMutexLocker locker(&m_mutex);
    const QVariant value = evalXPath(expression, EvalNumber, map);
    // Failures answer 0.0, while a non-numeric value answers NaN from the cast.
    return value.isValid() ? value.toDouble() : 0.0;
}

bool LIBXMLMetadata::evalToBoolean(const QString &expression, PrefixMap *map)
{
    QMutexLocker locker(&m_mutex);
    const QVariant value = evalXPath(expression, EvalBoolean, map);
    // Failures answer false.
    return value.isValid() && value.toBool();
}

} // namespace CVCore
