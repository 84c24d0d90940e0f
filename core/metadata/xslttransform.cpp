#include "xslttransform.h"

#include "files/filehandler.h"
#include "files/filehandler_p.h"
#include "metadata/xmlparse_p.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <libexslt/exslt.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/uri.h>
#include <libxslt/documents.h>
#include <libxslt/extra.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/xslt.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>

#include <algorithm>
#include <cstdarg>
#include <memory>
#include <mutex>

namespace CVCore
{

namespace
{

// The largest result written; the result tree is in memory anyway, this keeps a runaway
// stylesheet from filling the disk of the flow as well.
constexpr qint64 kMaxOutputBytes = 256 * 1024 * 1024;
// Nested template calls (and variables) a transform may reach before it is stopped;
// libxslt's own default, set on each context so that no process-wide value is involved.
// An endless recursion ends here with an error before it needs 2 MB of stack, even in a
// sanitizer build; threads have 8 MB.
constexpr int kMaxTemplateDepth = 3000;

struct StylesheetFree
{
    void operator()(xsltStylesheet *style) const { xsltFreeStylesheet(style); }
};
struct TransformContextFree
{
    void operator()(xsltTransformContext *context) const { xsltFreeTransformContext(context); }
};
struct SecurityPrefsFree
{
    void operator()(xsltSecurityPrefs *prefs) const { xsltFreeSecurityPrefs(prefs); }
};
struct XmlFree
{
    void operator()(void *data) const { xmlFree(data); }
};
struct UriFree
{
    void operator()(xmlURI *uri) const { xmlFreeURI(uri); }
};

// What libxslt says during one transform, sorted into errors and the stylesheet's own
// xsl:message texts. libxslt writes an error as two calls: a context line ("runtime
// error: file F line N element E") and then the text; xsl:message writes its text
// through the transform's handler without a context line.
class Diagnostics
{
public:
    explicit Diagnostics(const XmlErrorCapture *capture) : m_capture(capture) { }

    void feed(const QString &fragment, bool fromTransform)
    {
        if (m_expectText) {
            m_expectText = false;
            addError(fragment, m_context);
            return;
        }
        if (isContextLine(fragment, m_context)) {
            m_expectText = true;
            return;
        }
        if (!fromTransform) {
            addError(fragment, QString());
            return;
        }
        // xsl:message: its text, then a line break of its own when the text had none.
        if (!m_messageOpen)
            m_message.clear();
        m_message += fragment;
        m_messageOpen = !fragment.endsWith(QLatin1Char('\n'));
        m_lastWasMessage = true;
        m_libxmlErrorsAtMessage = m_capture ? m_capture->errorCount() : 0;
    }

    void addError(const QString &text, const QString &context)
    {
        m_lastWasMessage = false;
        if (!m_firstError.isEmpty())
            return;
        // "xsltFunctionName: text\nhint for the command-line tool" -> "text"
        QString line = text.trimmed().section(QLatin1Char('\n'), 0, 0).trimmed();
        if (line.startsWith(QLatin1String("xslt"))) {
            const qsizetype colon = line.indexOf(QLatin1Char(':'));
            const QStringView name = QStringView(line).left(qMax<qsizetype>(colon, 0)).trimmed();
            if (colon > 0 && std::all_of(name.begin(), name.end(), [](QChar c) {
                    return c.isLetterOrNumber();
                }))
                line = line.mid(colon + 1).trimmed();
        }
        if (line.isEmpty())
            return;
        // A job log line, not a dump of a long XPath expression.
        constexpr int kMaxLength = 300;
        if (line.size() > kMaxLength)
            line = line.left(kMaxLength) + QChar(0x2026);
        m_firstError = context.isEmpty() ? line : QStringLiteral("%1 (%2)").arg(line, context);
    }

    QString firstError() const { return m_firstError; }

    // The text of the xsl:message that came last, when nothing went wrong after it: the
    // reason of a stylesheet that stopped itself with terminate="yes".
    QString stoppingMessage() const
    {
        if (!m_lastWasMessage
            || (m_capture && m_capture->errorCount() != m_libxmlErrorsAtMessage)) {
            return QString();
        }
        return m_message.trimmed();
    }

private:
    // The line libxslt writes before an error: "runtime error: file F line N element E"
    // and shorter forms; `context` gets the place of it for people ("x.xsl line 5, element
    // value-of").
    static bool isContextLine(const QString &fragment, QString &context)
    {
        if (!fragment.endsWith(QLatin1Char('\n')) || fragment.count(QLatin1Char('\n')) != 1)
            return false;
        const QString line = fragment.chopped(1);
        for (const QLatin1String type :
             {QLatin1String("runtime error"), QLatin1String("compilation error"),
              QLatin1String("error")}) {
            if (line == type) {
                context.clear();
                return true;
            }
            if (line.startsWith(type) && QStringView(line).mid(type.size()).startsWith(u": ")) {
                context = describePlace(line.mid(type.size() + 2));
                return true;
            }
        }
        return false;
    }

    static QString describePlace(QString place)
    {
        QString element;
        if (place.startsWith(QLatin1String("element "))) {
            element = place.mid(8);
            place.clear();
        } else if (const qsizetype at = place.lastIndexOf(QLatin1String(" element ")); at >= 0) {
            element = place.mid(at + 9);
            place.truncate(at);
        }
        QString line;
        if (const qsizetype at = place.lastIndexOf(QLatin1String(" line ")); at >= 0) {
            line = place.mid(at + 6);
            place.truncate(at);
        }
        QString where;
        if (place.startsWith(QLatin1String("file "))) {
            where = place.mid(5);
            // Documents are named by file URLs (see parseDocument).
            if (where.startsWith(QLatin1String("file:")))
                where = QUrl(where).toLocalFile();
            where = QFileInfo(where).fileName();
        }
        if (!line.isEmpty())
            where = QStringLiteral("%1 line %2").arg(where, line).trimmed();
        if (!element.isEmpty())
            where += QStringLiteral("%1element %2")
                         .arg(where.isEmpty() ? QString() : QStringLiteral(", "), element);
        return where;
    }

    const XmlErrorCapture *m_capture;
    QString m_firstError;
    QString m_context;
    bool m_expectText = false;
    QString m_message;
    bool m_messageOpen = false;
    bool m_lastWasMessage = false;
    int m_libxmlErrorsAtMessage = 0;
};

// One transformFile call on this thread. libxslt's document loader and its out-of-context
// error handler are process-wide, and its loader gets no data of ours while a stylesheet
// compiles; they find the call they serve through this thread's session.
struct Session
{
    QString folder; // canonical folder of the stylesheet, with a trailing '/'
    Diagnostics *diagnostics = nullptr;

    // Only files inside the stylesheet's own folder, after links and ".." are resolved.
    bool mayRead(const QString &path, QString &reason) const
    {
        const QFileInfo info(path);
        const QString canonical = info.canonicalFilePath();
        // A missing name is judged by where it would be: the answer must not tell which
        // names exist outside.
        const QString where
            = canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
        if (!where.startsWith(folder)) {
            reason = QStringLiteral("reading %1 is refused: a stylesheet may read files of its "
                                    "own folder %2 only")
                         .arg(path, QDir::cleanPath(folder));
            return false;
        }
        if (canonical.isEmpty()) {
            reason = QStringLiteral("%1 does not exist").arg(path);
            return false;
        }
        if (!QFileInfo(canonical).isFile()) {
            reason = QStringLiteral("%1 is not a file").arg(path);
            return false;
        }
        return true;
    }
};

thread_local Session *t_session = nullptr;

class SessionScope
{
public:
    explicit SessionScope(Session *session) { t_session = session; }
    ~SessionScope() { t_session = nullptr; }
    SessionScope(const SessionScope &) = delete;
    SessionScope &operator=(const SessionScope &) = delete;
};

// Routes the messages of one phase (compilation, transform) to its diagnostics.
class DiagnosticsScope
{
public:
    DiagnosticsScope(Session &session, Diagnostics *diagnostics) : m_session(session)
    {
        m_session.diagnostics = diagnostics;
    }
    ~DiagnosticsScope() { m_session.diagnostics = nullptr; }
    DiagnosticsScope(const DiagnosticsScope &) = delete;
    DiagnosticsScope &operator=(const DiagnosticsScope &) = delete;

private:
    Session &m_session;
};

// libxslt's out-of-context messages: compile errors and texts without a transform.
void genericError(void *, const char *format, ...)
{
    Session *session = t_session;
    if (!session || !session->diagnostics)
        return; // never stderr of a service
    va_list args;
    va_start(args, format);
    const QString text = QString::vasprintf(format, args);
    va_end(args);
    session->diagnostics->feed(text, false);
}

// The transform's own handler: its errors and its xsl:message texts.
void transformError(void *context, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const QString text = QString::vasprintf(format, args);
    va_end(args);
    static_cast<Diagnostics *>(context)->feed(text, true);
}

// The file a URI names, or empty with the reason when it names anything but a local file.
QString localFile(const xmlChar *uri, QString &reason)
{
    const QString shown = QString::fromUtf8(reinterpret_cast<const char *>(uri));
    const std::unique_ptr<xmlURI, UriFree> parsed(xmlParseURI(reinterpret_cast<const char *>(uri)));
    if (!parsed || !parsed->path || parsed->query) {
        reason = QStringLiteral("%1 is not a file name").arg(shown);
        return QString();
    }
    const bool fileScheme = !parsed->scheme || qstricmp(parsed->scheme, "file") == 0;
    const bool localHost
        = !parsed->server || !*parsed->server || qstricmp(parsed->server, "localhost") == 0;
    if (!fileScheme || !localHost) {
        reason = QStringLiteral("reading %1 is refused: a stylesheet may read files of its own "
                                "folder only")
                     .arg(shown);
        return QString();
    }
    return QFile::decodeName(parsed->path); // xmlParseURI has undone the %-escapes
}

// The read check of the transform's security preferences: document() and the like.
int checkRead(xsltSecurityPrefsPtr, xsltTransformContextPtr context, const char *path)
{
    const Session *session = t_session;
    QString reason = QStringLiteral("no transform is running on this thread");
    if (session && session->mayRead(QFile::decodeName(path), reason))
        return 1;
    xsltTransformError(context, nullptr, nullptr, "%s\n", reason.toUtf8().constData());
    return 0;
}

// Loads every document a stylesheet asks for, while it compiles (xsl:include, xsl:import)
// and while it runs (document()): checked against the stylesheet's folder and parsed by
// the system's safe parser. libxslt's own loader would let libxml2 open the name, URLs
// included, and would check includes only against the process-wide preferences.
xmlDocPtr loadDocument(const xmlChar *uri, xmlDictPtr, int, void *context, xsltLoadType type)
{
    const Session *session = t_session;
    QString reason = QStringLiteral("no transform is running on this thread");
    if (session) {
        const QString path = localFile(uri, reason);
        QByteArray bytes;
        if (!path.isEmpty() && session->mayRead(path, reason)
            && XmlParse::readFile(path, bytes, reason)) {
            // The URI names the document: libxslt finds documents it loaded before by it,
            // and relative references inside resolve against it.
            XmlDocPtr doc = XmlParse::parseMemory(
                bytes, QString::fromUtf8(reinterpret_cast<const char *>(uri)), reason);
            if (doc)
                return doc.release();
            reason = QStringLiteral("Couldn't parse %1: %2").arg(path, reason);
        }
    }
    // A document the stylesheet cannot have fails the transform: libxslt alone would go on
    // with an empty node-set.
    if (type == XSLT_LOAD_DOCUMENT) {
        xsltTransformError(static_cast<xsltTransformContextPtr>(context), nullptr, nullptr, "%s\n",
                           reason.toUtf8().constData());
    } else if (type == XSLT_LOAD_STYLESHEET) {
        auto *style = static_cast<xsltStylesheetPtr>(context);
        xsltTransformError(nullptr, style, nullptr, "%s\n", reason.toUtf8().constData());
        if (style)
            style->errors++;
    }
    return nullptr;
}

void initialise()
{
    static std::once_flag once;
    std::call_once(once, [] {
        xmlInitParser();
        xsltInit();
        // The extension functions and elements the usual command-line tool offers.
        xsltRegisterAllExtras();
        exsltRegisterAll();
        // Both are process-wide: set once, before the first transform of any thread, and
        // never changed while transforms run.
        xsltSetGenericErrorFunc(nullptr, genericError);
        xsltSetLoaderFunc(loadDocument);
    });
}

// Reads a stylesheet or input with the safe parser. The document is named by its file
// URL, not by the path: libxml2 resolves relative references only against a base it can
// parse as a URI, and a path with a space, '#', '%' or a non-ASCII letter is none.
XmlDocPtr parseDocument(const QString &path, QString &error)
{
    QByteArray bytes;
    if (!XmlParse::readFile(path, bytes, error))
        return nullptr;
    const QString url = QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded);
    QString reason;
    XmlDocPtr doc = XmlParse::parseMemory(bytes, url, reason);
    if (!doc)
        error = QStringLiteral("Couldn't parse %1: %2").arg(path, reason);
    return doc;
}

bool writeResult(const QString &output, const char *data, qint64 size, QString &error)
{
    const QString hidden = FileHandler::hiddenPath(output);
    QFile file(hidden);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        error = QStringLiteral("Couldn't write %1: %2").arg(output, file.errorString());
        return false;
    }
    // A short write, a full disk or a failed sync must not reach the final name.
    QString reason;
    if (file.write(data, size) != size || !file.flush())
        reason = file.errorString();
    if (reason.isEmpty())
        FileSystem::syncFile(file.handle(), &reason);
    file.close();
    if (reason.isEmpty() && file.error() != QFileDevice::NoError)
        reason = file.errorString();
    if (reason.isEmpty() && FileSystem::replaceFile(output, hidden, &reason))
        return true;
    QFile::remove(hidden);
    error = QStringLiteral("Couldn't write %1: %2").arg(output, reason);
    return false;
}

using StylesheetPtr = std::unique_ptr<xsltStylesheet, StylesheetFree>;

// Parses and compiles the stylesheet; null with the sentence for the job log in `error`.
StylesheetPtr compileStylesheet(Session &session, const QString &stylesheet,
                                const QString &stylesheetFile, QString &error)
{
    XmlErrorCapture capture;
    Diagnostics diagnostics(&capture);
    const DiagnosticsScope attach(session, &diagnostics);
    QString reason;
    XmlDocPtr doc = parseDocument(stylesheetFile, reason);
    if (!doc) {
        error = QStringLiteral("Couldn't read the stylesheet: %1").arg(reason);
        return nullptr;
    }
    StylesheetPtr style(xsltParseStylesheetDoc(doc.get()));
    if (style)
        doc.release(); // the stylesheet owns it now; after a failure it is still ours
    // Warnings (an unknown xsl:version, say) leave a usable stylesheet; errors do not.
    if (style && style->errors == 0)
        return style;
    reason = diagnostics.firstError();
    if (reason.isEmpty())
        reason = capture.firstError();
    if (reason.isEmpty())
        reason = QStringLiteral("it does not compile");
    error = QStringLiteral("%1 is not a usable XSLT stylesheet: %2").arg(stylesheet, reason);
    return nullptr;
}

} // namespace

bool XsltTransform::transformFile(const QString &stylesheet, const QString &input,
                                  const QString &output, QString &error)
{
    initialise();
    error.clear();

    // The folder the stylesheet may read from is where the file really is: a stylesheet
    // reached through a link reads beside its target, as its relative references do.
    const QString stylesheetFile = QFileInfo(stylesheet).canonicalFilePath();
    if (stylesheetFile.isEmpty()) {
        error = QStringLiteral("The stylesheet %1 does not exist").arg(stylesheet);
        return false;
    }
    Session session;
    session.folder = QFileInfo(stylesheetFile).path();
    if (!session.folder.endsWith(QLatin1Char('/')))
        session.folder += QLatin1Char('/');
    const SessionScope scope(&session);

    const StylesheetPtr style = compileStylesheet(session, stylesheet, stylesheetFile, error);
    if (!style)
        return false;

    QString reason;
    const XmlDocPtr inputDoc = parseDocument(input, reason);
    if (!inputDoc) {
        error = reason;
        return false;
    }

    XmlErrorCapture capture;
    Diagnostics diagnostics(&capture);
    const DiagnosticsScope attach(session, &diagnostics);

    const std::unique_ptr<xsltSecurityPrefs, SecurityPrefsFree> prefs(xsltNewSecurityPrefs());
    const std::unique_ptr<xsltTransformContext, TransformContextFree> context(
        prefs ? xsltNewTransformContext(style.get(), inputDoc.get()) : nullptr);
    if (!context) {
        error = QStringLiteral("Couldn't start the transform of %1: out of memory").arg(input);
        return false;
    }
    xsltSetSecurityPrefs(prefs.get(), XSLT_SECPREF_WRITE_FILE, xsltSecurityForbid);
    xsltSetSecurityPrefs(prefs.get(), XSLT_SECPREF_CREATE_DIRECTORY, xsltSecurityForbid);
    xsltSetSecurityPrefs(prefs.get(), XSLT_SECPREF_WRITE_NETWORK, xsltSecurityForbid);
    xsltSetSecurityPrefs(prefs.get(), XSLT_SECPREF_READ_NETWORK, xsltSecurityForbid);
    xsltSetSecurityPrefs(prefs.get(), XSLT_SECPREF_READ_FILE, checkRead);
    xsltSetCtxtSecurityPrefs(prefs.get(), context.get());
    xsltSetTransformErrorFunc(context.get(), &diagnostics, transformError);
    context->maxTemplateDepth = kMaxTemplateDepth;
    context->xinclude = 0;

    const XmlDocPtr result(xsltApplyStylesheetUser(style.get(), inputDoc.get(), nullptr, nullptr,
                                                   nullptr, context.get()));
    if (!result || context->state != XSLT_STATE_OK) {
        const QString message = diagnostics.stoppingMessage();
        if (context->state == XSLT_STATE_STOPPED && !message.isEmpty()) {
            error = QStringLiteral("The stylesheet %1 stopped the transform of %2: %3")
                        .arg(stylesheet, input, message);
            return false;
        }
        reason = diagnostics.firstError();
        if (reason.isEmpty())
            reason = capture.firstError();
        if (reason.isEmpty())
            reason = QStringLiteral("the transform stopped without a message");
        error = QStringLiteral("The stylesheet %1 failed on %2: %3").arg(stylesheet, input, reason);
        return false;
    }

    // Honours xsl:output: method, encoding, indentation, declaration, doctype.
    xmlChar *bytes = nullptr;
    int size = 0;
    const int saved = xsltSaveResultToString(&bytes, &size, result.get(), style.get());
    const std::unique_ptr<xmlChar, XmlFree> text(bytes);
    if (saved != 0) {
        error = QStringLiteral("Couldn't serialise the result of %1 on %2").arg(stylesheet, input);
        return false;
    }
    if (size > kMaxOutputBytes) {
        error = QStringLiteral("The result of %1 on %2 is larger than %3 MB")
                    .arg(stylesheet, input)
                    .arg(kMaxOutputBytes >> 20);
        return false;
    }
    return writeResult(output, reinterpret_cast<const char *>(text.get()), size, error);
}

} // namespace CVCore
