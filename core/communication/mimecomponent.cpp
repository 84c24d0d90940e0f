// The MIME component: decodes a stored mail message with GMime into one file per leaf
// part, kept in a caller-chosen temporary folder.
//
// Every leaf part of the message is listed, however deeply it is nested: multiparts and
// attached messages (message/rfc822) are walked through, not reported themselves. The
// names written to disk come from the message, that is from whoever sent it, so they are
// reduced to a plain base name and created exclusively inside the temporary folder.

// GMime before Qt: GIO has a struct field named "signals".
#include <gmime/gmime.h>

#include "communication/component.h"
#include "communication/componentbase_p.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QMimeDatabase>
#include <QString>
#include <QStringDecoder>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace CVCore {
namespace {

using namespace Component;
using namespace Mime;

// Deeper nesting than this is no real mail; it only serves to exhaust the stack.
constexpr int MaxNestingDepth = 64;
// Bytes of a decoded file name before the " (n)" that makes it unique; well below the
// 255 bytes a Linux file name may have.
constexpr int MaxNameBytes = 200;
constexpr int MaxUniqueTries = 10000;

void ensureGMimeInitialized()
{
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

template<typename T>
struct GObjectDeleter
{
    void operator()(T *object) const
    {
        if (object)
            g_object_unref(object);
    }
};
template<typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

struct GFreeDeleter
{
    void operator()(char *text) const { g_free(text); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

// Converts text in `charset` to UTF-8. Bytes that are not valid in that charset become
// U+FFFD instead of ending the conversion, so one bad byte does not lose the rest.
QByteArray toUtf8(const QByteArray &bytes, const char *charset)
{
    const QByteArray name = charset ? QByteArray(charset).trimmed().toLower() : QByteArray();
    if (name.isEmpty() || name == "us-ascii" || name == "ascii") {
        // No charset or plain ASCII declared: 8-bit bytes are still common in such
        // text; keep them when they are UTF-8, otherwise read them as Latin-1.
        if (isValidUtf8(bytes))
            return bytes;
        return QString::fromLatin1(bytes).toUtf8();
    }
    iconv_t cd = g_mime_iconv_open("UTF-8", name.constData());
    if (cd == (iconv_t)-1)
        return isValidUtf8(bytes) ? bytes : QString::fromLatin1(bytes).toUtf8();

    QByteArray out;
    out.reserve(bytes.size() + bytes.size() / 2 + 16);
    char buffer[4096];
    char *in = const_cast<char *>(bytes.constData());
    size_t inLeft = size_t(bytes.size());
    bool flushing = false;
    while (true) {
        char *outPtr = buffer;
        size_t outLeft = sizeof buffer;
        size_t rc = flushing ? iconv(cd, nullptr, nullptr, &outPtr, &outLeft)
                             : iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        out.append(buffer, int(sizeof buffer - outLeft));
        if (rc != size_t(-1)) {
            if (flushing)
                break;
            flushing = true; // ends a stateful encoding (ISO-2022-JP) cleanly
            continue;
        }
        if (errno == E2BIG)
            continue;
        // EILSEQ or EINVAL (a sequence cut off at the end): replace one byte, go on.
        out.append("\xEF\xBF\xBD");
        if (inLeft == 0)
            break;
        ++in;
        --inLeft;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    g_mime_iconv_close(cd);
    return out;
}

// The part's file name reduced to something safe to create inside one folder: no folder
// parts, no separators or control characters, no leading dots (hidden files are the
// system's own temporary names), a bounded length. Empty when nothing usable is left.
QString safeBaseName(const QString &name)
{
    QString base = name;
    const qsizetype slash = qMax(base.lastIndexOf(QLatin1Char('/')),
                                 base.lastIndexOf(QLatin1Char('\\')));
    if (slash >= 0)
        base = base.mid(slash + 1);
    for (QChar &c : base) {
        const ushort u = c.unicode();
        if (u < 0x20 || (u >= 0x7f && u < 0xa0) || c.category() == QChar::Other_Format
            || c.category() == QChar::Other_Surrogate || c.category() == QChar::Other_NotAssigned
            || QStringLiteral(":*?\"<>|").contains(c)) {
            c = QLatin1Char('_');
        }
    }
    // A name made only of dots and blanks ("..", ". .") is no name.
    while (!base.isEmpty() && (base.front() == QLatin1Char('.') || base.front().isSpace()))
        base.remove(0, 1);
    while (!base.isEmpty() && (base.back() == QLatin1Char('.') || base.back().isSpace()))
        base.chop(1);
    if (base.toUtf8().size() <= MaxNameBytes)
        return base;

    // Too long: shorten the stem, keep a short suffix.
    QString suffix;
    const qsizetype dot = base.lastIndexOf(QLatin1Char('.'));
    if (dot > 0 && base.size() - dot <= 16)
        suffix = base.mid(dot);
    QString stem = base.left(base.size() - suffix.size());
    const int room = MaxNameBytes - int(suffix.toUtf8().size());
    while (!stem.isEmpty() && stem.toUtf8().size() > room) {
        stem.chop(1);
        if (!stem.isEmpty() && stem.back().isHighSurrogate())
            stem.chop(1);
    }
    return stem + suffix;
}

QString suffixForType(const QByteArray &contentType)
{
    if (contentType == "text/plain")
        return QStringLiteral(".txt");
    if (contentType == "message/rfc822")
        return QStringLiteral(".eml");
    const QMimeType type = QMimeDatabase().mimeTypeForName(QString::fromLatin1(contentType));
    if (type.isValid() && !type.preferredSuffix().isEmpty())
        return QLatin1Char('.') + type.preferredSuffix();
    return QString();
}

struct DecodedPart
{
    QByteArray contentType;  // "type/subtype", lower case
    QByteArray headers;      // as they stand in the message
    QByteArray fileName;     // UTF-8, decoded
    QByteArray decodedFile;  // local 8-bit path
    QByteArray text;         // UTF-8 content of a text part
    bool isText = false;
};

class MimeComponent : public ComponentBase
{
public:
    MimeComponent() { ensureGMimeInitialized(); }

    int set(int property, int index, const void *value, int length);
    void *get(int property, int index, int *length);
    int invoke(int method, int paramCount, void *params[], int paramLengths[]);

private:

    int decode();
    int walk(GMimeObject *object, int depth, int dirFd, std::vector<DecodedPart> &parts,
             QList<QByteArray> &created);
    int writeLeaf(GMimePart *part, int dirFd, std::vector<DecodedPart> &parts,
                  QList<QByteArray> &created);
    int createUnique(int dirFd, const QString &base, QByteArray *path);

    QString m_tempPath;
    QByteArray m_messagePath;
    QByteArray m_givenHeaders; // headers set by the caller, put in front of the message
    QByteArray m_messageHeaders;
    std::vector<DecodedPart> m_parts;
};

int MimeComponent::set(int property, int index, const void *value, int length)
{
    Q_UNUSED(index);
    switch (property) {
    case PropMessage:
        m_messagePath = componentText(value, length);
        return succeed();
    case PropMessageHeaders:
        m_givenHeaders = componentText(value, length);
        return succeed();
    case PropPartContentType:
    case PropPartCount:
    case PropPartDecodedFile:
    case PropPartDecodedText:
    case PropPartFileName:
    case PropPartHeaders:
        return fail(ErrInvalidValue, QStringLiteral("Property %1 is read-only").arg(property));
    default:
        return fail(ErrInvalidProperty, QStringLiteral("Unknown property %1").arg(property));
    }
}

void *MimeComponent::get(int property, int index, int *length)
{
    if (length)
        *length = 0;
    switch (property) {
    case PropMessage:
        return text(m_messagePath, length);
    case PropMessageHeaders:
        return text(m_messageHeaders.isEmpty() ? m_givenHeaders : m_messageHeaders, length);
    case PropPartCount:
        return numberValue(std::intptr_t(m_parts.size()));
    default:
        break;
    }

    if (index < 0 || size_t(index) >= m_parts.size())
        return nullptr;
    const DecodedPart &part = m_parts[size_t(index)];
    switch (property) {
    case PropPartContentType:
        return text(part.contentType, length);
    case PropPartDecodedFile:
        return text(part.decodedFile, length);
    case PropPartFileName:
        return text(part.fileName, length);
    case PropPartHeaders:
        return text(part.headers, length);
    case PropPartDecodedText: {
        if (part.isText)
            return text(part.text, length);
        // Other content is read back from its file when asked for: attachments may be
        // large and are rarely wanted in memory.
        QFile file(QFile::decodeName(part.decodedFile));
        if (!file.open(QIODevice::ReadOnly)) {
            m_lastError = QStringLiteral("Cannot read %1: %2")
                                  .arg(file.fileName(), file.errorString())
                                  .toUtf8();
            return nullptr;
        }
        return text(file.readAll(), length);
    }
    default:
        return nullptr;
    }
}

int MimeComponent::invoke(int method, int paramCount, void *params[], int paramLengths[])
{
    switch (method) {
    case MethConfig: {
        if (paramCount < 1 || !params)
            return fail(ErrInvalidValue, QStringLiteral("Config needs a \"Name=Value\" text"));
        const QByteArray setting =
                componentText(params[0], paramLengths ? paramLengths[0] : -1);
        const qsizetype eq = setting.indexOf('=');
        const QByteArray name = (eq < 0 ? setting : setting.left(eq)).trimmed();
        if (name.compare("TempFilePath", Qt::CaseInsensitive) == 0 && eq >= 0) {
            m_tempPath = QFile::decodeName(setting.mid(eq + 1));
            return succeed();
        }
        return fail(ErrInvalidProperty,
                    QStringLiteral("Unknown setting \"%1\"").arg(QString::fromUtf8(name)));
    }
    case MethDecode:
        return decode();
    default:
        return fail(ErrInvalidProperty, QStringLiteral("Unknown method %1").arg(method));
    }
}

int MimeComponent::decode()
{
    if (m_messagePath.isEmpty())
        return fail(ErrBadState, QStringLiteral("No message to decode"));

    const QString messagePath = QFile::decodeName(m_messagePath);
    QFile file(messagePath);
    if (!file.open(QIODevice::ReadOnly))
        return fail(ErrLocalFile, QStringLiteral("Cannot read the message %1: %2")
                                          .arg(messagePath, file.errorString()));
    QByteArray data = file.readAll();
    file.close();

    if (!m_givenHeaders.trimmed().isEmpty()) {
        QByteArray headers = m_givenHeaders;
        while (headers.endsWith('\n') || headers.endsWith('\r'))
            headers.chop(1);
        data = headers + "\r\n\r\n" + data;
    }
    // A stored mailbox message may start with its "From " separator line.
    if (data.startsWith("From ")) {
        const qsizetype eol = data.indexOf('\n');
        data = eol < 0 ? QByteArray() : data.mid(eol + 1);
    }
    if (data.trimmed().isEmpty())
        return fail(ErrDecode, QStringLiteral("The message %1 is empty").arg(messagePath));

    const QString tempPath =
            QDir::cleanPath(m_tempPath.isEmpty() ? QDir::tempPath() : m_tempPath);
    const int dirFd = ::open(QFile::encodeName(tempPath).constData(),
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return fail(ErrLocalFile, QStringLiteral("Cannot use the temporary folder %1: %2")
                                          .arg(tempPath, QString::fromLocal8Bit(strerror(errno))));
    m_tempPath = tempPath;

    GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(data.constData(),
                                                                      size_t(data.size())));
    GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
    GMimeParserOptions *options = g_mime_parser_options_new();
    g_mime_parser_options_set_rfc2047_compliance_mode(options, GMIME_RFC_COMPLIANCE_LOOSE);
    g_mime_parser_options_set_parameter_compliance_mode(options, GMIME_RFC_COMPLIANCE_LOOSE);
    // Raw 8-bit header text: UTF-8 when it is valid, else the usual Western charset.
    const char *fallback[] = { "UTF-8", "windows-1252", nullptr };
    g_mime_parser_options_set_fallback_charsets(options, fallback);
    GObjectPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), options));
    g_mime_parser_options_free(options);
    if (!message) {
        ::close(dirFd);
        return fail(ErrDecode, QStringLiteral("%1 is not a mail message").arg(messagePath));
    }

    std::vector<DecodedPart> parts;
    QList<QByteArray> created;
    int rc = ErrNone;
    if (GMimeObject *body = g_mime_message_get_mime_part(message.get()))
        rc = walk(body, 0, dirFd, parts, created);
    ::close(dirFd);
    if (rc != ErrNone) {
        // A failed decode leaves the previous result and no stray files behind.
        for (const QByteArray &path : std::as_const(created))
            ::unlink(path.constData());
        return rc;
    }

    GCharPtr headers(g_mime_object_get_headers(GMIME_OBJECT(message.get()), nullptr));
    m_messageHeaders = headers ? QByteArray(headers.get()) : QByteArray();
    m_parts = std::move(parts);
    return succeed();
}

int MimeComponent::walk(GMimeObject *object, int depth, int dirFd,
                        std::vector<DecodedPart> &parts, QList<QByteArray> &created)
{
    if (depth > MaxNestingDepth)
        return fail(ErrDecode, QStringLiteral("The message is nested more than %1 levels deep")
                                       .arg(MaxNestingDepth));
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart *multipart = GMIME_MULTIPART(object);
        const int count = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < count; ++i) {
            const int rc = walk(g_mime_multipart_get_part(multipart, i), depth + 1, dirFd,
                                parts, created);
            if (rc != ErrNone)
                return rc;
        }
        return ErrNone;
    }
    if (GMIME_IS_MESSAGE_PART(object)) {
        // An attached message: its own parts are what the caller wants, and
        // g_mime_message_foreach would not go in there.
        GMimeMessage *inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        GMimeObject *body = inner ? g_mime_message_get_mime_part(inner) : nullptr;
        return body ? walk(body, depth + 1, dirFd, parts, created) : ErrNone;
    }
    if (GMIME_IS_PART(object))
        return writeLeaf(GMIME_PART(object), dirFd, parts, created);
    return ErrNone; // message/partial and the like: nothing to decode
}

int MimeComponent::writeLeaf(GMimePart *part, int dirFd, std::vector<DecodedPart> &parts,
                             QList<QByteArray> &created)
{
    GMimeObject *object = GMIME_OBJECT(part);
    DecodedPart decoded;
    GMimeContentType *type = g_mime_object_get_content_type(object);
    GCharPtr mimeType(type ? g_mime_content_type_get_mime_type(type) : nullptr);
    decoded.contentType = mimeType ? QByteArray(mimeType.get()).toLower() : "text/plain";
    GCharPtr headers(g_mime_object_get_headers(object, nullptr));
    decoded.headers = headers ? QByteArray(headers.get()) : QByteArray();
    if (const char *name = g_mime_part_get_filename(part)) {
        decoded.fileName = name;
        if (!isValidUtf8(decoded.fileName))
            decoded.fileName = QString::fromLatin1(decoded.fileName).toUtf8();
    }
    decoded.isText = decoded.contentType.startsWith("text/");

    QString base = safeBaseName(QString::fromUtf8(decoded.fileName));
    if (base.isEmpty())
        base = QStringLiteral("part%1").arg(parts.size() + 1) + suffixForType(decoded.contentType);
    const int fd = createUnique(dirFd, base, &decoded.decodedFile);
    if (fd < 0)
        return ErrLocalFile;
    created.append(decoded.decodedFile);

    // GMime decodes the transfer encoding while writing.
    GObjectPtr<GMimeStream> out(g_mime_stream_fs_new(fd)); // owns fd from here
    GMimeDataWrapper *content = g_mime_part_get_content(part);
    bool ok = true;
    if (decoded.isText) {
        GObjectPtr<GMimeStream> memory(g_mime_stream_mem_new());
        if (content && g_mime_data_wrapper_write_to_stream(content, memory.get()) < 0)
            ok = false;
        GByteArray *bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(memory.get()));
        // A copy: the text outlives the stream that holds these bytes.
        const QByteArray raw(reinterpret_cast<const char *>(bytes->data), qsizetype(bytes->len));
        if (ok && !raw.isEmpty() && g_mime_stream_write(out.get(), raw.constData(),
                                                        size_t(raw.size())) < 0)
            ok = false;
        decoded.text = toUtf8(raw, g_mime_object_get_content_type_parameter(object, "charset"));
    } else if (content) {
        ok = g_mime_data_wrapper_write_to_stream(content, out.get()) >= 0;
    }
    if (ok && g_mime_stream_flush(out.get()) < 0)
        ok = false;
    const int writeErrno = errno;
    out.reset();
    if (!ok)
        return fail(ErrLocalFile, QStringLiteral("Cannot write %1: %2")
                                          .arg(QFile::decodeName(decoded.decodedFile),
                                               QString::fromLocal8Bit(strerror(writeErrno))));
    parts.push_back(std::move(decoded));
    return ErrNone;
}

// Creates `base`, or "stem (n).suffix", inside the folder without ever replacing a file:
// O_EXCL refuses existing names and dangling links, and openat with a name free of
// separators cannot leave the folder.
int MimeComponent::createUnique(int dirFd, const QString &base, QByteArray *path)
{
    QString stem = base;
    QString suffix;
    const qsizetype dot = base.lastIndexOf(QLatin1Char('.'));
    if (dot > 0) {
        stem = base.left(dot);
        suffix = base.mid(dot);
    }
    int lastErrno = 0;
    for (int n = 0; n < MaxUniqueTries; ++n) {
        const QString name = n == 0 ? base : QStringLiteral("%1 (%2)%3").arg(stem).arg(n).arg(suffix);
        const QByteArray encoded = QFile::encodeName(name);
        const int fd = ::openat(dirFd, encoded.constData(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            *path = QFile::encodeName(m_tempPath) + '/' + encoded;
            return fd;
        }
        lastErrno = errno;
        if (lastErrno != EEXIST)
            break;
    }
    fail(ErrLocalFile, QStringLiteral("Cannot create a file for \"%1\" in %2: %3")
                               .arg(base, m_tempPath,
                                    QString::fromLocal8Bit(strerror(lastErrno))));
    return -1;
}

MimeComponent *component(void *handle)
{
    return static_cast<MimeComponent *>(handle);
}

} // namespace
} // namespace CVCore

extern "C" {

void *CVMime_Create(CVComponentSink sink, void *owner)
{
    // Decoding fires no events.
    Q_UNUSED(sink);
    Q_UNUSED(owner);
    return new CVCore::MimeComponent;
}

int CVMime_Destroy(void *component)
{
    delete CVCore::component(component);
    return 0;
}

int CVMime_Set(void *component, int property, int index, const void *value, int length)
{
    if (!component)
        return CVCore::Component::ErrBadState;
    return CVCore::component(component)->set(property, index, value, length);
}

void *CVMime_Get(void *component, int property, int index, int *length)
{
    if (length)
        *length = 0;
    if (!component)
        return nullptr;
    return CVCore::component(component)->get(property, index, length);
}

int CVMime_Do(void *component, int method, int paramCount, void *params[], int paramLengths[])
{
    if (!component)
        return CVCore::Component::ErrBadState;
    return CVCore::component(component)->invoke(method, paramCount, params, paramLengths);
}

const char *CVMime_GetLastError(void *component)
{
    return component ? CVCore::component(component)->lastError() : "";
}

} // extern "C"
