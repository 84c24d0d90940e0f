#include "files/domreader.h"
#include "messages/messagelog.h"

#include <QDomDocument>
#include <QIODevice>

namespace CVCore {

namespace {

template<typename Input>
bool parse(QDomDocument &document, const Input &input, bool namespaceProcessing,
           const QString &origin, const QString &fileName)
{
    QString error;
    int line = 0;
    int column = 0;
    if (document.setContent(input, namespaceProcessing, &error, &line, &column))
        return true;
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

bool parseDomDocument(QDomDocument &document, const QString &text, bool namespaceProcessing,
                      const QString &origin, const QString &fileName)
{
    return parse(document, text, namespaceProcessing, origin, fileName);
}

bool parseDomDocument(QDomDocument &document, const QByteArray &data, bool namespaceProcessing,
                      const QString &origin, const QString &fileName)
{
    return parse(document, data, namespaceProcessing, origin, fileName);
}

bool parseDomDocument(QDomDocument &document, QIODevice *device, bool namespaceProcessing,
                      const QString &origin, const QString &fileName)
{
    return parse(document, device, namespaceProcessing, origin, fileName);
}

} // namespace CVCore
