#include "xmpmetadata.h"

#include "messages/messagelog.h"
#include "xmlparse_p.h"
#include "xmptoolkit_p.h"

#include <QDateTime>
#include <QFile>
#include <QHash>

#include <memory>

namespace CVCore
{

namespace
{

// The schemas every XMP dataset can be read with, by the prefixes in use when the common
// schemas were defined; the toolkit knows all of them, some under a newer prefix ("xap"
// is "xmp" to it), which the path rewriting takes care of.
struct StandardNamespace
{
    const char *prefix;
    const char *uri;
};
constexpr StandardNamespace kStandardNamespaces[] = {
    {"Iptc4xmpCore", "http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/"},
    {"album", "http://ns.adobe.com/album/1.0/"},
    {"aux", "http://ns.adobe.com/exif/1.0/aux/"},
    {"bmsp", "http://ns.adobe.com/StockPhoto/1.0/"},
    {"crs", "http://ns.adobe.com/camera-raw-settings/1.0/"},
    {"dc", "http://purl.org/dc/elements/1.1/"},
    {"exif", "http://ns.adobe.com/exif/1.0/"},
    {"iX", "http://ns.adobe.com/iX/1.0/"},
    {"jp2k", "http://ns.adobe.com/jp2k/1.0/"},
    {"jpeg", "http://ns.adobe.com/jpeg/1.0/"},
    {"pdf", "http://ns.adobe.com/pdf/1.3/"},
    {"photoshop", "http://ns.adobe.com/photoshop/1.0/"},
    {"png", "http://ns.adobe.com/png/1.0/"},
    {"rdf", "http://www.w3.org/1999/02/22-rdf-syntax-ns#"},
    {"stDim", "http://ns.adobe.com/xap/1.0/sType/Dimensions#"},
    {"stEvt", "http://ns.adobe.com/xap/1.0/sType/ResourceEvent#"},
    {"stFNT", "http://ns.adobe.com/xap/1.0/sType/Font#"},
    {"stJob", "http://ns.adobe.com/xap/1.0/sType/Job#"},
    {"stMfs", "http://ns.adobe.com/xap/1.0/sType/ManifestItem#"},
    {"stRef", "http://ns.adobe.com/xap/1.0/sType/ResourceRef#"},
    {"stVer", "http://ns.adobe.com/xap/1.0/sType/Version#"},
    {"tiff", "http://ns.adobe.com/tiff/1.0/"},
    {"x", "adobe:ns:meta/"},
    {"xap", "http://ns.adobe.com/xap/1.0/"},
    {"xapBJ", "http://ns.adobe.com/xap/1.0/bj/"},
    {"xapG", "http://ns.adobe.com/xap/1.0/g/"},
    {"xapGImg", "http://ns.adobe.com/xap/1.0/g/img/"},
    {"xapMM", "http://ns.adobe.com/xap/1.0/mm/"},
    {"xapRights", "http://ns.adobe.com/xap/1.0/rights/"},
    {"xapT", "http://ns.adobe.com/xap/1.0/t/"},
    {"xapTPg", "http://ns.adobe.com/xap/1.0/t/pg/"},
    {"xml", "http://www.w3.org/XML/1998/namespace"},
    {"xmpidq", "http://ns.adobe.com/xmp/Identifier/qual/1.0/"},
};

// Option bits of a property as the toolkit gives them.
constexpr quint32 kStructFlag = 0x100;
constexpr quint32 kArrayFlag = 0x200;
constexpr quint32 kCompositeMask = 0x1F00; // struct, array, ordered, alternate, alt-text

bool isStandardNamespace(const QString &uri)
{
    for (const StandardNamespace &known : kStandardNamespaces) {
        if (uri == QLatin1String(known.uri))
            return true;
    }
    return false;
}

// Maps often give a standard namespace without its final "/" ("http://purl.org/dc/elements/
// 1.1"); that is mended so the schema is still found. Any other URI is taken as written:
// a custom namespace may well end in a letter, and a "/" added to it would name another
// namespace than the packet's.
QString mendedUri(const QString &uri)
{
    if (uri.endsWith(QLatin1Char('/')) || uri.endsWith(QLatin1Char('#')))
        return uri;
    const QString withSlash = uri + QLatin1Char('/');
    return isStandardNamespace(withSlash) ? withSlash : uri;
}

bool isNameCharacter(QChar c)
{
    return c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('-')
        || c == QLatin1Char('.');
}

// Calls `rename` for every prefix of a qualified name in an XMP path and puts its answer in
// the prefix's place: where a name starts (the path's start, after "/", "[", "?" or "@"),
// never inside a quoted selector value. One pass, so a replacement is never replaced again
// ("dd" → "dc" while "dc" → "dc_1_").
template<typename Rename> QString renamePrefixes(const QString &path, Rename rename)
{
    QString renamed;
    renamed.reserve(path.size() + 8);
    QChar quote;
    bool nameStart = true;
    qsizetype i = 0;
    while (i < path.size()) {
        const QChar c = path.at(i);
        if (!quote.isNull()) {
            renamed += c;
            if (c == quote)
                quote = QChar();
            ++i;
            continue;
        }
        if (nameStart) {
            nameStart = false;
            qsizetype end = i;
            while (end < path.size() && isNameCharacter(path.at(end)))
                ++end;
            if (end > i && end < path.size() && path.at(end) == QLatin1Char(':')) {
                renamed += rename(path.mid(i, end - i));
                renamed += QLatin1Char(':');
                i = end + 1;
                continue;
            }
        }
        if (c == QLatin1Char('"') || c == QLatin1Char('\''))
            quote = c;
        nameStart = c == QLatin1Char('/') || c == QLatin1Char('[') || c == QLatin1Char('?')
            || c == QLatin1Char('@');
        renamed += c;
        ++i;
    }
    return renamed;
}

const char *standardUri(const QString &prefix)
{
    for (const StandardNamespace &known : kStandardNamespaces) {
        if (prefix == QLatin1String(known.prefix))
            return known.uri;
    }
    return nullptr;
}

bool isXmlSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Whether the bytes may bind the prefix to another namespace than `uri`. A plain text
// search, so it may say yes where a parser would not (a declaration in a comment, one
// with a character reference); never the other way round.
bool mayBindElsewhere(const QByteArray &bytes, const QString &prefix, const char *uri)
{
    const QByteArray declaration = "xmlns:" + prefix.toUtf8();
    const qsizetype uriSize = qsizetype(qstrlen(uri));
    for (qsizetype at = bytes.indexOf(declaration); at >= 0;
         at = bytes.indexOf(declaration, at + 1)) {
        qsizetype i = at + declaration.size();
        if (i < bytes.size() && isNameCharacter(QLatin1Char(bytes.at(i))))
            continue; // a longer prefix
        while (i < bytes.size() && isXmlSpace(bytes.at(i)))
            ++i;
        if (i >= bytes.size() || bytes.at(i++) != '=')
            return true;
        while (i < bytes.size() && isXmlSpace(bytes.at(i)))
            ++i;
        if (i >= bytes.size() || (bytes.at(i) != '"' && bytes.at(i) != '\''))
            return true;
        const char quote = bytes.at(i++);
        if (bytes.mid(i, uriSize) != QByteArray::fromRawData(uri, uriSize)
            || i + uriSize >= bytes.size() || bytes.at(i + uriSize) != quote)
            return true;
    }
    return false;
}

// The namespace the bytes bind the prefix to, when they bind it exactly once, plainly
// (a quoted URI without references); empty otherwise. A plain text search like the one
// above: where it answers, every use of the prefix in the packet is in that namespace.
QByteArray soleBinding(const QByteArray &bytes, const QString &prefix)
{
    const QByteArray declaration = "xmlns:" + prefix.toUtf8();
    QByteArray found;
    for (qsizetype at = bytes.indexOf(declaration); at >= 0;
         at = bytes.indexOf(declaration, at + 1)) {
        qsizetype i = at + declaration.size();
        if (i < bytes.size() && isNameCharacter(QLatin1Char(bytes.at(i))))
            continue; // a longer prefix
        if (!found.isEmpty())
            return QByteArray(); // bound twice
        while (i < bytes.size() && isXmlSpace(bytes.at(i)))
            ++i;
        if (i >= bytes.size() || bytes.at(i++) != '=')
            return QByteArray();
        while (i < bytes.size() && isXmlSpace(bytes.at(i)))
            ++i;
        if (i >= bytes.size() || (bytes.at(i) != '"' && bytes.at(i) != '\''))
            return QByteArray();
        const char quote = bytes.at(i++);
        const qsizetype end = bytes.indexOf(quote, i);
        if (end <= i)
            return QByteArray();
        found = bytes.mid(i, end - i);
        if (found.contains('&') || found.contains('<'))
            return QByteArray();
    }
    return found;
}

// The part of the default map a path can reach, when the bytes alone tell it: every
// prefix of the path is a standard one that the packet binds, if at all, to the same
// standard namespace (so the packet's own namespaces, which come first in the default map,
// cannot change it), or one the packet binds exactly once; and the path names its schema
// by one of them. Null when the whole default map is needed.
//
// The answer is the one the whole default map gives: only the path's prefixes take part
// in the renaming and in finding the schema, and registering the other entries changes
// nothing the path can see (the toolkit knows every standard namespace from its start, and
// the packet's namespaces were registered when it was parsed). It saves parsing the file a
// second time as plain XML on every evaluation of the common paths ("dc:format",
// "avm:Publisher").
PrefixMap *knownPrefixesOf(const QString &path, const QByteArray &bytes)
{
    // The text search reads bytes as UTF-8; a wide packet gets the whole default map.
    if (XmpToolkit::isWideEncoded(bytes))
        return nullptr;
    auto map = std::make_unique<PrefixMap>();
    bool suffices = true;
    renamePrefixes(path, [&](const QString &prefix) {
        const char *uri = standardUri(prefix);
        if (uri && !mayBindElsewhere(bytes, prefix, uri)) {
            map->put(prefix, QLatin1String(uri));
        } else if (!uri) {
            // A namespace of the packet's own, bound once: the default map could give the
            // prefix no other namespace (it would lack a prefix that no element or
            // attribute uses, where the path then finds nothing all the same).
            const QByteArray own = soleBinding(bytes, prefix);
            if (own.isEmpty())
                suffices = false;
            else
                map->put(prefix, QString::fromUtf8(own));
        } else {
            suffices = false;
        }
        return prefix;
    });
    const qsizetype colon = path.indexOf(QLatin1Char(':'));
    if (!suffices || colon <= 0 || !map->contains(path.left(colon)))
        return nullptr;
    return map.release();
}

bool isTrue(const QByteArray &value)
{
    return value.compare("true", Qt::CaseInsensitive) == 0
        || value.compare("t", Qt::CaseInsensitive) == 0;
}

bool isFalse(const QByteArray &value)
{
    return value.compare("false", Qt::CaseInsensitive) == 0
        || value.compare("f", Qt::CaseInsensitive) == 0;
}

QDateTime utcDateTime(const XmpToolkit::Packet::DateTime &date)
{
    // A date of reduced precision ("2005", "2005-04") comes with month or day 0: it means
    // the start of that year or month.
    const QDate day(date.year, qMax(date.month, 1), qMax(date.day, 1));
    const QTime time(date.hour, date.minute, date.second);
    if (!day.isValid() || !time.isValid())
        return QDateTime();
    const QDateTime written(day, time, Qt::UTC);
    const int offsetSeconds = date.tzSign * (date.tzHour * 3600 + date.tzMinute * 60);
    return written.addSecs(-offsetSeconds);
}

} // namespace

bool XMPMetadata::hasLeaf(const QString &path, PrefixMap *map)
{
    QMutexLocker locker(&m_mutex);
    return evalXMPPath(path, XMPHasLeaf, map).toBool();
}

bool XMPMetadata::hasStruct(const QString &path, PrefixMap *map)
{
    QMutexLocker locker(&m_mutex);
    return evalXMPPath(path, XMPHasStruct, map).toBool();
}

bool XMPMetadata::hasArray(const QString &path, PrefixMap *map)
{
    QMutexLocker locker(&m_mutex);
    return evalXMPPath(path, XMPHasArray, map).toBool();
}

int XMPMetadata::getArrayItemCount(const QString &path, PrefixMap *map)
{
    QMutexLocker locker(&m_mutex);
    const QVariant count = evalXMPPath(path, XMPArrayItemCount, map);
    return count.isValid() ? count.toInt() : 0;
}

QVariant XMPMetadata::getString(const QString &path, PrefixMap *map)
{
    QMutexLocker locker(&m_mutex);
    const QVariant value = evalXMPPath(path, XMPString, map);
    return value.isValid() ? value : QVariant(QMetaType::fromType<QString>());
}

QVariant XMPMetadata::getNumber(const QString &path, PrefixMap *map)
{
    QMutexLocker locker(&m_mutex);
    const QVariant value = evalXMPPath(path, XMPNumber, map);
    return value.isValid() ? value : QVariant(QMetaType::fromType<double>());
}

QVariant XMPMetadata::getBoolean(const QString &path, PrefixMap *map)
{
    QMutexLocker locker(&m_mutex);
    const QVariant value = evalXMPPath(path, XMPBoolean, map);
    return value.isValid() ? value : QVariant(QMetaType::fromType<bool>());
}

QVariant XMPMetadata::getDate(const QString &path, PrefixMap *map)
{
    QMutexLocker locker(&m_mutex);
    const QVariant value = evalXMPPath(path, XMPDate, map);
    return value.isValid() && value.toDateTime().isValid()
        ? value
        : QVariant(QMetaType::fromType<QDateTime>());
}

void XMPMetadata::terminateToolkit()
{
    XmpToolkit::terminate();
}

bool XMPMetadata::isValid()
{
    return evalXMPPath(QStringLiteral("Validate"), XMPValidate, nullptr).toBool();
}

PrefixMap *XMPMetadata::createDefaultMapPrivate()
{
    return defaultMapOf(nullptr);
}

PrefixMap *XMPMetadata::defaultMapOf(const QByteArray *bytes)
{
    PrefixMap *map = collectDefaultMap(true, bytes);
    for (const StandardNamespace &known : kStandardNamespaces) {
        const QString prefix = QLatin1String(known.prefix);
        if (!map->contains(prefix))
            map->put(prefix, QLatin1String(known.uri));
    }
    return map;
}

QVariant XMPMetadata::evalXMPPath(const QString &path, XMPEvalType type, PrefixMap *map)
{
    const QString origin = QStringLiteral("XMPMetadata::hasLeaf");
    QVariant result;
    if (path.isEmpty())
        return result;
    try {
        // The toolkit stays initialised for the life of the process (it is process-wide
        // state and its start is not thread-safe); see XmpToolkit::Use.
        const XmpToolkit::Use toolkit;

        QByteArray bytes;
        QString readError;
        if (!XmlParse::readFile(m_path, bytes, readError)) {
            QFile probe(m_path);
            logError(probe.open(QIODevice::ReadOnly)
                         ? QStringLiteral("Failed to read data from file")
                         : QStringLiteral("Failed to open file"),
                     origin, QStringLiteral("File name"), m_path);
            return result;
        }
        const QString refused = XmpToolkit::screenPacket(bytes);
        if (!refused.isEmpty())
            throw XmpToolkit::Error {refused};
        const XmpToolkit::Packet packet(bytes);

        if (type == XMPValidate) {
            result = true;
            return result;
        }

        std::unique_ptr<PrefixMap> defaultMap;
        if (!map) {
            defaultMap.reset(knownPrefixesOf(path, bytes));
            if (!defaultMap)
                defaultMap.reset(defaultMapOf(&bytes)); // the bytes read above, not a second read
            map = defaultMap.get();
        }
        // The toolkit keeps one prefix per namespace for the whole process; where it uses
        // another prefix than the map, the path is rewritten to the toolkit's.
        QHash<QString, QString> renamed; // map prefix → toolkit prefix
        QHash<QString, QString> registered; // toolkit prefix → namespace
        for (auto it = map->begin(); it != map->end(); ++it) {
            // An empty prefix (a default namespace) cannot be named in a path nor registered.
            if (it.value().isEmpty() || it.key().isEmpty())
                continue;
            const QString uri = mendedUri(it.value());
            QString used = XmpToolkit::registerNamespace(uri, it.key());
            if (used.endsWith(QLatin1Char(':')))
                used.chop(1);
            registered.insert(used, uri);
            if (used != it.key())
                renamed.insert(it.key(), used);
        }
        const QString xmpPath
            = renamed.isEmpty() ? path : renamePrefixes(path, [&renamed](const QString &prefix) {
                  return renamed.value(prefix, prefix);
              });
        const qsizetype colon = xmpPath.indexOf(QLatin1Char(':'));
        const QString prefix = colon < 0 ? QString() : xmpPath.left(colon);
        const QByteArray schema = registered.value(prefix, map->get(prefix)).toUtf8();
        const QByteArray pathBytes = xmpPath.toUtf8();

        QByteArray value;
        quint32 flags = 0;
        const bool found = packet.property(schema, pathBytes, &value, &flags);
        const bool simple = found && (flags & kCompositeMask) == 0;
        switch (type) {
        case XMPHasLeaf:
            result = simple;
            break;
        case XMPHasStruct:
            result = found && (flags & kStructFlag);
            break;
        case XMPHasArray:
            result = found && (flags & kArrayFlag);
            break;
        case XMPArrayItemCount:
            if (found && (flags & kArrayFlag))
                result = packet.arrayItemCount(schema, pathBytes);
            break;
        case XMPString:
            if (simple)
                result = QString::fromUtf8(value);
            break;
        case XMPNumber:
            if (simple && !value.isEmpty()) {
                bool ok = false;
                const double number = QString::fromUtf8(value).toDouble(&ok);
                if (ok)
                    result = number;
            }
            break;
        case XMPBoolean:
            if (simple && isTrue(value))
                result = true;
            else if (simple && isFalse(value))
                result = false;
            break;
        case XMPDate:
            if (simple) {
                XmpToolkit::Packet::DateTime date {};
                if (packet.date(schema, pathBytes, &date))
                    result = utcDateTime(date);
            }
            break;
        case XMPValidate:
            break;
        }
    } catch (const XmpToolkit::Error &error) {
        logError(QStringLiteral("XMP SDK error"), origin, QStringLiteral("Error"), error.text);
    } catch (...) {
        logError(QStringLiteral("Unknown error"), origin);
    }
    return result;
}

} // namespace CVCore
