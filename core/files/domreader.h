#ifndef CVCORE_DOMREADER_H
#define CVCORE_DOMREADER_H

#include "corvanecore_global.h"

#include <QString>

class QByteArray;
class QDomDocument;
class QDomNode;
class QIODevice;

namespace CVCore {

// The deepest nesting of elements a document may have. The DOM parser and the code that
// copies, writes and frees a DOM tree recurse once per level: a ticket nested 30 000
// deep overflows a thread's stack, and parsing grows quadratically with the depth. The
// deepest document the system writes itself (a flow with its fields and value lists) is
// about ten levels; 256 leaves room for any honest document and keeps the recursion a
// small part of even a job thread's stack under the sanitizers.
constexpr int MaxXmlDepth = 256;

// Whether no element of the document lies deeper than MaxXmlDepth. Reads it as a
// stream, builds nothing and stops at the first element too deep; a document that is
// not well-formed passes (its parser reports that better).
CORVANECORE_EXPORT bool xmlDepthWithinLimit(const QByteArray &data);
CORVANECORE_EXPORT bool xmlDepthWithinLimit(const QString &text);

// Parses an XML document into `document`, replacing what it held. On failure reports
// the error "Parse error" with `origin` and the labelled values "Line", "Column" and
// "Str" (the parser's message), preceded by "File name" when `fileName` is given, and
// returns false. A document nested deeper than MaxXmlDepth is refused before the DOM is
// built, reported as "XML nested too deeply" with "File name" (when given) and "Limit".
// External entities are never loaded and entity bombs are refused by the parser, so any
// input is safe to hand over. Every DOM the system builds from a file or a text goes
// through here.
CORVANECORE_EXPORT bool parseDomDocument(QDomDocument &document, const QString &text,
                                         bool namespaceProcessing, const QString &origin,
                                         const QString &fileName = QString());
CORVANECORE_EXPORT bool parseDomDocument(QDomDocument &document, const QByteArray &data,
                                         bool namespaceProcessing, const QString &origin,
                                         const QString &fileName = QString());
CORVANECORE_EXPORT bool parseDomDocument(QDomDocument &document, QIODevice *device,
                                         bool namespaceProcessing, const QString &origin,
                                         const QString &fileName = QString());

// As parseDomDocument(), for a text that need not be a document (a field that holds a
// value list or plain text): false, reporting nothing, when it is none or is nested too
// deeply.
CORVANECORE_EXPORT bool tryParseDomDocument(QDomDocument &document, const QString &text,
                                            bool namespaceProcessing);

// The name of the root element of the XML file at `path`, read without building the
// document; empty when the file cannot be read or holds no element.
CORVANECORE_EXPORT QString xmlRootElementName(const QString &path);

// Replaces `oldPath` by `newPath`, ignoring case, in every text, CDATA section and
// attribute value from `start` on (its descendants, its following siblings and theirs).
// Paths stored in flows and tickets are updated this way when a folder moves.
CORVANECORE_EXPORT void replaceTextInTree(QDomNode start, const QString &oldPath,
                                          const QString &newPath);

} // namespace CVCore

#endif // CVCORE_DOMREADER_H
