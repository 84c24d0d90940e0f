#include "xmlparse_p.h"

#include "files/filehandler.h"

#include <QFile>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

namespace CVCore {

void XmlDocFree::operator()(_xmlDoc *doc) const
{
    xmlFreeDoc(doc);
}

namespace {

void structuredHandler(void *context, xmlErrorPtr error)
{
    if (!context || !error)
        return;
    // Warnings (a missing DTD, an unknown encoding name) do not make a document unusable.
    if (error->level < XML_ERR_ERROR)
        return;
    QString text = QString::fromUtf8(error->message ? error->message : "").trimmed();
    if (error->line > 0)
        text = QStringLiteral("line %1: %2").arg(error->line).arg(text);
    static_cast<XmlErrorCapture *>(context)->add(text);
}

// libxml2 writes what has no structured route (a few XPath and XSLT messages) through the
// generic handler; it must not reach stderr of a service.
void genericHandler(void *, const char *, ...) { }

} // namespace

XmlErrorCapture::XmlErrorCapture()
    : m_previousStructured(reinterpret_cast<void *>(xmlStructuredError)),
      m_previousStructuredContext(xmlStructuredErrorContext),
      m_previousGeneric(reinterpret_cast<void *>(xmlGenericError)),
      m_previousGenericContext(xmlGenericErrorContext)
{
    xmlSetStructuredErrorFunc(this, structuredHandler);
    xmlSetGenericErrorFunc(nullptr, genericHandler);
}

XmlErrorCapture::~XmlErrorCapture()
{
    xmlSetStructuredErrorFunc(m_previousStructuredContext,
                              reinterpret_cast<xmlStructuredErrorFunc>(m_previousStructured));
    xmlSetGenericErrorFunc(m_previousGenericContext,
                           reinterpret_cast<xmlGenericErrorFunc>(m_previousGeneric));
}

void XmlErrorCapture::add(const QString &text)
{
    if (m_count++ == 0)
        m_first = text;
}

namespace XmlParse {

int parserOptions()
{
    // No XML_PARSE_NOENT (entities stay references), no XML_PARSE_DTDLOAD, no
    // XML_PARSE_HUGE (libxml2 keeps its depth and text-size limits).
    return XML_PARSE_NONET | XML_PARSE_NOCDATA | XML_PARSE_COMPACT;
}

bool readFile(const QString &path, QByteArray &bytes, QString &error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("Couldn't open %1: %2").arg(path, file.errorString());
        return false;
    }
    if (file.size() > kMaxBytes) {
        error = QStringLiteral("%1 is larger than %2 MB").arg(path).arg(kMaxBytes >> 20);
        return false;
    }
    // Read with the cap even when the size looked fine: a file may grow, or be a device.
    // The buffer follows what arrives; a cap-sized one for every small dataset would cost
    // more than the parse.
    bytes.clear();
    const qint64 chunk = qBound<qint64>(4096, file.size() + 1, kMaxBytes + 1);
    while (bytes.size() <= kMaxBytes) {
        const QByteArray part = file.read(qMin<qint64>(chunk, kMaxBytes + 1 - bytes.size()));
        if (part.isEmpty())
            break;
        bytes.append(part);
    }
    if (bytes.size() > kMaxBytes) {
        bytes.clear();
        error = QStringLiteral("%1 is larger than %2 MB").arg(path).arg(kMaxBytes >> 20);
        return false;
    }
    if (file.error() != QFileDevice::NoError) {
        bytes.clear();
        error = QStringLiteral("Couldn't read %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

XmlDocPtr parseMemory(const QByteArray &bytes, const QString &url, QString &error)
{
    if (bytes.isEmpty()) {
        error = QStringLiteral("the document is empty");
        return nullptr;
    }
    XmlErrorCapture capture;
    const QByteArray urlBytes = FileHandler::toUtf8Local(url);
    XmlDocPtr doc(xmlReadMemory(bytes.constData(), int(bytes.size()),
                                urlBytes.isEmpty() ? nullptr : urlBytes.constData(), nullptr,
                                parserOptions()));
    if (!doc || capture.errorCount() > 0) {
        error = capture.firstError();
        if (error.isEmpty())
            error = QStringLiteral("the document is not well-formed XML");
        return nullptr;
    }
    if (doc->intSubset && doc->intSubset->entities) {
        error = QStringLiteral("the document declares entities");
        return nullptr;
    }
    if (!xmlDocGetRootElement(doc.get())) {
        error = QStringLiteral("the document has no root element");
        return nullptr;
    }
    return doc;
}

XmlDocPtr parseFile(const QString &path, QString &error)
{
    QByteArray bytes;
    if (!readFile(path, bytes, error))
        return nullptr;
    return parseMemory(bytes, path, error);
}

} // namespace XmlParse
} // namespace CVCore
