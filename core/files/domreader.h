#ifndef CVCORE_DOMREADER_H
#define CVCORE_DOMREADER_H

#include "corvanecore_global.h"

#include <QString>

class QByteArray;
class QDomDocument;
class QDomNode;
class QIODevice;

namespace CVCore {

// Parses an XML document into `document`, replacing what it held. On failure reports
// the error "Parse error" with `origin` and the labelled values "Line", "Column" and
// "Str" (the parser's message), preceded by "File name" when `fileName` is given, and
// returns false. External entities are never loaded and entity bombs are refused by
// the parser, so any input is safe to hand over.
CORVANECORE_EXPORT bool parseDomDocument(QDomDocument &document, const QString &text,
                                         bool namespaceProcessing, const QString &origin,
                                         const QString &fileName = QString());
CORVANECORE_EXPORT bool parseDomDocument(QDomDocument &document, const QByteArray &data,
                                         bool namespaceProcessing, const QString &origin,
                                         const QString &fileName = QString());
CORVANECORE_EXPORT bool parseDomDocument(QDomDocument &document, QIODevice *device,
                                         bool namespaceProcessing, const QString &origin,
                                         const QString &fileName = QString());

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
