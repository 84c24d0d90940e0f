#ifndef CVCORE_XMLPARSE_P_H
#define CVCORE_XMLPARSE_P_H

#include <QByteArray>
#include <QString>

#include <memory>

struct _xmlDoc;

namespace CVCore {

// The one way the metadata subsystem turns outside bytes into a libxml2 document.
//
// The file is read by us with a size cap (libxml2 never opens a path or a URL itself),
// parsed from memory with the network off, without loading a DTD, without substituting
// entities and without the "huge" limits lifted. A document that declares entities is
// refused: an entity declared in an internal subset is what entity bombs and external
// entities are built from, and no dataset, ticket or stylesheet of this system needs one.
// Parser messages go to a handler set on the calling thread only for the duration of the
// parse (libxml2 keeps its error handlers per thread), so a failure reaches the report of
// the thread that parsed, never stderr.
struct XmlDocFree
{
    void operator()(_xmlDoc *doc) const;
};
using XmlDocPtr = std::unique_ptr<_xmlDoc, XmlDocFree>;

// Collects libxml2's messages on this thread while it lives and restores the handlers
// that were set before. Not copyable; use on one thread, as a local.
class XmlErrorCapture
{
public:
    XmlErrorCapture();
    ~XmlErrorCapture();
    XmlErrorCapture(const XmlErrorCapture &) = delete;
    XmlErrorCapture &operator=(const XmlErrorCapture &) = delete;

    // The first error (line and text), or empty.
    QString firstError() const { return m_first; }
    int errorCount() const { return m_count; }

    void add(const QString &text); // for the handler

private:
    void *m_previousStructured;
    void *m_previousStructuredContext;
    void *m_previousGeneric;
    void *m_previousGenericContext;
    QString m_first;
    int m_count = 0;
};

namespace XmlParse {

// Largest dataset or stylesheet the parser accepts.
constexpr qint64 kMaxBytes = 64 * 1024 * 1024;

// Reads at most kMaxBytes of the file; false with a sentence in `error` otherwise.
bool readFile(const QString &path, QByteArray &bytes, QString &error);
// Parses bytes; null with the parser's first message (line and text) in `error`.
// `url` only names the document in messages and is the base for relative references.
XmlDocPtr parseMemory(const QByteArray &bytes, const QString &url, QString &error);
// readFile + parseMemory.
XmlDocPtr parseFile(const QString &path, QString &error);

// The libxml2 options every parse of outside input uses.
int parserOptions();

} // namespace XmlParse
} // namespace CVCore

#endif // CVCORE_XMLPARSE_P_H
