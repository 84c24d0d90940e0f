/*
 * Parses XML into QDomDocument only after a QXmlStreamReader pass has checked the nesting depth,
 * so input deeper than MaxXmlDepth is rejected before the DOM parser builds it. Each input is read
 * twice, once to count and once to parse. Failures are logged with the origin, plus the file name
 * when one is given. The file also rewrites path text across a DOM tree and streams a file to its
 * first element name.
 */
#include "files/domreader.h"
#include "messages/messagelog.h"

#include <QDomCharacterData>
#include <QDomDocument>
#include <QDomNamedNodeMap>
#include <QDomNode>
#include <QFile>
#include <QXmlStreamReader>
#include <QIODevice>

namespace CVCore {

namespace {

// Counts open elements. For example, with a limit of 2, <a><b><c/></b></a> fails at <c> when the
// depth reaches 3. A stream error also sets atEnd(), so malformed XML passes here and is left to
// setContent() to report.
bool depthWithinLimit(QXmlStreamReader &reader)
{
    int depth = 0;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement:
            if (++depth > MaxXmlDepth)
                return false;
            break;
        case QXmlStreamReader::EndElement:
            --depth;
            break;
        default:
            break;
        }
    }
    return true;
}

// Reports failures with `origin` unless it is empty.
template<typename Input>
bool parse(QDomDocument &document, const Input &input, bool namespaceProcessing,
           const QString &origin, const QString &fileName)
{
    if (!xmlDepthWithinLimit(input)) {
        // An empty origin means silent failure, as in tryParseDomDocument().
        if (origin.isEmpty())
            return false;
        const QString limit = QString::number(MaxXmlDepth);
        if (fileName.isEmpty()) {
            logError(QStringLiteral("XML nested too deeply"), origin, QStringLiteral("Limit"),
                     limit);
        } else {
            logError(QStringLiteral("XML nested too deeply"), origin, QStringLiteral("File name"),
                     fileName, QStringLiteral("Limit"), limit);
        }
        return false;
    }
    QString error;
    int line = 0;
    int column = 0;
    // setContent() fills in the error text and its line and column for the report below.
    if (document.setContent(input, namespaceProcessing, &error, &line, &column))
        return true;
    if (origin.isEmpty())
        return false;
    const QString lineText = QString::number(line);
    const QString columnText = QString::number(column);
    if (fileName.isEmpty()) {
        logError(QStringLiteral("Parse error"), origin, QStringLiteral("Line"), lineText,
                 QStringLiteral("Column"), columnText, QStringLiteral("Str"), error);
    } else {
        logError(QStringLiteral("Parse error"), origin, QStringLiteral("File name"), fileName,
                 QStringLiteral("Line"), lineText, QStringLiteral("Column"), columnText,
                 QStringLiteral("Str"), error);
    }
    return false;
}

} // namespace

bool xmlDepthWithinLimit(const QByteArray &data)
{
    QXmlStreamReader reader(data);
    return depthWithinLimit(reader);
}

bool xmlDepthWithinLimit(const QString &text)
{
    QXmlStreamReader reader(text);
    return depthWithinLimit(reader);
}

bool parseDomDocument(QDomDocument &document, const QString &text, bool namespaceProcessing,
                      const QString &origin, const QString &fileName)
{
    return parse(document, text, namespaceProcessing, origin, fileName);
}

// Same checks with nothing logged.
bool tryParseDomDocument(QDomDocument &document, const QString &text, bool namespaceProcessing)
{
    return parse(document, text, namespaceProcessing, QString(), QString());
}

bool parseDomDocument(QDomDocument &document, const QByteArray &data, bool namespaceProcessing,
                      const QString &origin, const QString &fileName)
{
    return parse(document, data, namespaceProcessing, origin, fileName);
}

bool parseDomDocument(QDomDocument &document, QIODevice *device, bool namespaceProcessing,
                      const QString &origin, const QString &fileName)
{
    // Read once into memory: the depth check and the parser each need the whole input,
    // and a device need not be able to seek back.
    const QByteArray data = device ? device->readAll() : QByteArray();
    // A null device is parsed as empty input.
    return parse(document, data, namespaceProcessing, origin, fileName);
}

// Walks the tree without recursion: a flow from outside may nest deeper than a
// thread's stack would allow.
void replaceTextInTree(QDomNode start, const QString &oldPath, const QString &newPath)
{
    // Not bounded to the subtree of `start`: after its last descendant the walk goes on to the
    // following siblings of `start` and of its ancestors, and ends when it climbs past the root.
    QDomNode node = start;
    while (!node.isNull()) {
        if (node.isText() || node.isCDATASection()) {
            // toCharacterData() gives a null handle for a CDATA section.
            QDomCharacterData data = node.isCDATASection()
                    ? QDomCharacterData(node.toCDATASection())
                    : node.toCharacterData();
            const QString text = data.data();
            // Matching and replacing both ignore case, and every occurrence is replaced; oldPath
            // "C:/In" turns "c:/in/a.txt" into newPath followed by "/a.txt".
            if (text.contains(oldPath, Qt::CaseInsensitive))
                data.setData(QString(text).replace(oldPath, newPath, Qt::CaseInsensitive));
        } else if (node.isElement()) {
            // Attribute values are rewritten too; element and attribute names are not.
            const QDomNamedNodeMap attributes = node.attributes();
            for (int i = 0; i < attributes.count(); ++i) {
                QDomAttr attribute = attributes.item(i).toAttr();
                const QString value = attribute.value();
                if (value.contains(oldPath, Qt::CaseInsensitive))
                    attribute.setValue(QString(value).replace(oldPath, newPath, Qt::CaseInsensitive));
            }
        }
        // Depth first: children, then siblings, then the siblings of the ancestors.
        if (!node.firstChild().isNull()) {
            node = node.firstChild();
            continue;
        }
        // Climbs until some ancestor has a next sibling, or until it reaches the null above the
        // root.
        while (!node.isNull() && node.nextSibling().isNull())
            node = node.parentNode();
        if (!node.isNull())
            node = node.nextSibling();
    }
}

// The local name of the first start element, or empty when the file can't be opened or has no
// element before the end or a stream error.
QString xmlRootElementName(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QXmlStreamReader reader(&file);
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::StartElement)
            return reader.name().toString();
    }
    return QString();
}

} // namespace CVCore
