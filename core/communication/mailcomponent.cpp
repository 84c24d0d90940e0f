// The FileMailer component: builds an RFC 5322 / MIME message from its properties and
// sends it through an SMTP server with libcurl.
//
// The message is produced while libcurl reads it, so attachments are base64-encoded
// straight from their files and never held in memory. Every line leaves here with CRLF;
// libcurl adds the dot-stuffing and the final ".". A connection that ends a send in good
// order stays in the multi handle's cache for the next send, until disconnect.

#include "communication/component.h"
#include "communication/componentbase_p.h"
#include "communication/curlglobal_p.h"

#include <curl/curl.h>

#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QMimeDatabase>
#include <QRandomGenerator>
#include <QStringDecoder>
#include <QSysInfo>

#include <atomic>
#include <mutex>
#include <vector>

namespace CVCore {
namespace {

using namespace Component;
using namespace FileMailer;

constexpr int DefaultTimeout = 60;
// RFC 5322: lines SHOULD stay within 78 characters and MUST within 998.
constexpr int DefaultMaxHeaderLength = 78;
constexpr int MinMaxHeaderLength = 30;
constexpr int HardLineLimit = 998;
// Raw bytes base64-encoded per line of an attachment: 57 give the usual 76 characters.
constexpr int Base64LineBytes = 57;

// Texts are meant to be UTF-8; anything else can only be 8-bit Western text.
QByteArray charsetOf(const QByteArray &bytes)
{
    // Any text that isValidUtf8 rejects is labelled ISO-8859-1, so every byte still maps to some
    // character. The same test picks the charset for encoded words, RFC 2231 names and the body's
    // Content-Type.
    return isValidUtf8(bytes) ? QByteArrayLiteral("utf-8") : QByteArrayLiteral("iso-8859-1");
}

// A header value on one line: a CR or LF inside it would start a header of its own.
QByteArray oneLine(QByteArray value)
{
    // CRLF pairs go first so that each pair becomes a single blank rather than two.
    value.replace("\r\n", " ");
    // Lone CR, lone LF and NUL also become blanks, so no value can end the header early.
    for (char &c : value) {
        if (c == '\r' || c == '\n' || c == '\0')
            c = ' ';
    }
    // Trimming drops the blanks left where a line end stood at either end of the value.
    return value.trimmed();
}

// True when the text cannot appear raw in a header: any byte of 0x80 or above, a control character
// other than tab, DEL, or a literal "=?" that a reader would take for the start of an encoded
// word.
bool needsEncodedWords(const QByteArray &text)
{
    for (unsigned char c : text) {
        if (c >= 0x80 || (c < 0x20 && c != '\t') || c == 0x7f)
            return true;
    }
    return text.contains("=?");
}

// RFC 2047 "B" words for `text`, each short enough to share a line with the header
// name, split only between whole characters.
QList<QByteArray> encodedWords(const QByteArray &text, int maxLineLength)
{
    // The whole text picks one charset, so every word of the result carries the same label.
    const QByteArray charset = charsetOf(text);
    const bool utf8 = charset == "utf-8";
    // The 7 bytes are "=?", "?B?" and "?=". For "utf-8" the overhead is 5 + 7 = 12.
    const int overhead = int(charset.size()) + 7; // =? ?B? ?=
    // 10 characters are kept for the header name and the fold. The word itself is capped at 75
    // characters. With the default width of 78: qMin(75, 68) = 68, room = 68 - 12 = 56.
    const int room = qMin(75, maxLineLength - 10) - overhead;
    // Base64 turns 3 bytes into 4 characters, so 56 characters carry 42 bytes. At least 6 bytes go
    // into each word, even when the width leaves less room. At the minimum width of 30, room is 8,
    // which gives exactly 6.
    const int chunk = qMax(6, (room / 4) * 3);
    QList<QByteArray> words;
    qsizetype start = 0;
    // An empty text gives no words at all.
    while (start < text.size()) {
        qsizetype end = qMin(text.size(), start + chunk);
        // Never cut a UTF-8 sequence: back up over continuation bytes.
        while (utf8 && end < text.size() && end > start + 1
               && (static_cast<unsigned char>(text.at(end)) & 0xC0) == 0x80) {
            // The cut moves back to the lead byte of the sequence. The `end > start + 1` guard
            // keeps at least one byte per word, so the loop always advances.
            --end;
        }
        // Each word is a whole "=?charset?B?...?=" unit. Adjacent words are joined with blanks,
        // and readers drop those blanks between encoded words.
        words.append("=?" + charset + "?B?" + text.mid(start, end - start).toBase64() + "?=");
        start = end;
    }
    return words;
}

// Plain text passes through unchanged. Anything else becomes a run of encoded words separated by
// blanks, which foldHeader may later break between.
QByteArray encodeUnstructured(const QByteArray &text, int maxLineLength)
{
    if (!needsEncodedWords(text))
        return text;
    return encodedWords(text, maxLineLength).join(' ');
}

// Folds "Name: value" at blanks so that lines stay within maxLength where a blank allows;
// returns it with its CRLF.
QByteArray foldHeader(const QByteArray &line, int maxLength)
{
    // A line that already fits is returned as it is, with CRLF appended.
    if (line.size() <= maxLength)
        return line + "\r\n";
    QByteArray out;
    QByteArray current;
    qsizetype start = 0;
    // Folding only looks past the colon, so the header name is never split.
    const qsizetype colon = line.indexOf(':');
    // The loop runs one step past the end so that the last token is flushed at i == size.
    for (qsizetype i = colon + 1; i <= line.size(); ++i) {
        // A boundary is a blank followed by a non-blank. It never falls at the blank right after
        // the colon, so "Name: first" stays together. Runs of blanks fold only before their last
        // blank, and that blank is kept.
        const bool boundary = i == line.size()
                || ((line.at(i) == ' ' || line.at(i) == '\t') && i + 1 < line.size()
                    && line.at(i + 1) != ' ' && line.at(i + 1) != '\t' && i > colon + 1);
        if (!boundary)
            continue;
        const QByteArray token = line.mid(start, i - start);
        // A new line starts only when the current one already holds something and would overflow.
        // It also never starts while the current line is just "Name:". A single token longer than
        // maxLength stays whole on its own line.
        if (!current.isEmpty() && current.size() + token.size() > maxLength
            && !current.trimmed().endsWith(':')) {
            // The broken line gets its CRLF here. The token that follows begins with its blank, so
            // it reads as a continuation line.
            out += current + "\r\n";
            current = token; // starts with the blank that makes it a continuation
        } else {
            current += token;
        }
        start = i;
    }
    // The last line always gets its CRLF. The result is therefore one or more CRLF-ended lines.
    out += current + "\r\n";
    return out;
}

// RFC 2231 value: charset''percent-encoded, cut into continuations of bounded length.
QList<QByteArray> rfc2231Segments(const QByteArray &value)
{
    // Letters, digits and these marks stay as they are. Every other byte becomes "%XX" in
    // upper-case hex, so the UTF-8 bytes C3 A9 become "%C3%A9".
    static const QByteArray plain = "!#$&+-.^_`|~";
    QByteArray encoded;
    for (unsigned char c : value) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || plain.contains(char(c))) {
            encoded += char(c);
        } else {
            // rightJustified pads single-digit hex, so byte 0x0A becomes "%0A" rather than "%A".
            encoded += '%' + QByteArray::number(c, 16).toUpper().rightJustified(2, '0');
        }
    }
    QList<QByteArray> segments;
    // 48 encoded characters per segment, so each "name*N*=" parameter fits on one folded line.
    const int maxSegment = 48;
    qsizetype start = 0;
    while (start < encoded.size()) {
        qsizetype end = qMin(encoded.size(), start + maxSegment);
        // Keep "%XX" together.
        if (end < encoded.size()) {
            // If the cut would fall just after '%' or after "%X", it moves back to the '%', so the
            // escape goes whole into the next segment. At 48, when encoded[47] is '%', the segment
            // ends at 47.
            if (encoded.at(end - 1) == '%')
                end -= 1;
            else if (end >= 2 && encoded.at(end - 2) == '%')
                end -= 2;
        }
        segments.append(encoded.mid(start, end - start));
        start = end;
    }
    return segments;
}

QByteArray quoted(const QByteArray &text)
{
    // Every '"' and '\' inside gets a backslash, so `a"b` becomes `"a\"b"`.
    QByteArray out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + '"';
}

// `param="name"` or, for names that are not plain ASCII, the RFC 2231 form (the one
// mail readers decode) next to an encoded word in `nameParam` for older readers.
QByteArray fileNameParameters(const QByteArray &param, const QByteArray &name, bool legacyWord,
                              int maxLineLength)
{
    // Plain ASCII here means at most 60 bytes of printable ASCII. A longer name takes the encoded
    // forms even when it is all ASCII.
    bool plainAscii = name.size() <= 60;
    for (unsigned char c : name) {
        if (c < 0x20 || c >= 0x7f)
            plainAscii = false;
    }
    if (plainAscii)
        return "; " + param + '=' + quoted(name);
    // The Content-Type "name" parameter takes this form: encoded words inside quotes.
    if (legacyWord)
        return "; " + param + '=' + quoted(encodedWords(name, maxLineLength).join(' '));
    // The Content-Disposition "filename" parameter takes the RFC 2231 form. The charset prefix is
    // written once, on the first segment only.
    const QList<QByteArray> segments = rfc2231Segments(name);
    const QByteArray prefix = charsetOf(name) + "''";
    // One segment gives `; filename*=utf-8''%C3%A9.txt`, with no index.
    if (segments.size() == 1)
        return "; " + param + "*=" + prefix + segments.first();
    // Several segments give `; filename*0*=utf-8''...; filename*1*=...`, numbered from 0.
    QByteArray out;
    for (int i = 0; i < segments.size(); ++i)
        out += "; " + param + '*' + QByteArray::number(i) + "*=" + (i == 0 ? prefix : "")
                + segments.at(i);
    return out;
}

// One parsed address. name is empty when the item had no display name.
struct Mailbox
{
    QByteArray name;    // display name, unquoted
    QByteArray address; // the addr-spec that goes into MAIL FROM / RCPT TO
};

// Splits "a@x, \"Doe, John\" <j@y>; c@z" at commas and semicolons outside quotes and
// angle brackets.
QList<QByteArray> splitAddressList(const QByteArray &text)
{
    // Empty items are dropped at the end, so ",,a@x;" yields one item and an empty text yields
    // none.
    QList<QByteArray> items;
    QByteArray current;
    bool inQuote = false;
    bool inAngle = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text.at(i);
        // Inside quotes a backslash and the byte after it are copied together. An escaped '"' or
        // ',' therefore neither closes the quote nor splits the item.
        if (inQuote && c == '\\' && i + 1 < text.size()) {
            current += c;
            current += text.at(++i);
            continue;
        }
        // Quotes count only outside angle brackets, and brackets count only outside quotes. A
        // quoted "Doe, John" and an address inside <...> both keep their commas.
        if (c == '"' && !inAngle)
            inQuote = !inQuote;
        else if (c == '<' && !inQuote)
            inAngle = true;
        else if (c == '>' && !inQuote)
            inAngle = false;
        // Both ',' and ';' split items, but only at top level. The separator itself is dropped.
        if ((c == ',' || c == ';') && !inQuote && !inAngle) {
            items.append(current.trimmed());
            current.clear();
            continue;
        }
        current += c;
    }
    // The text after the last separator forms the last item.
    items.append(current.trimmed());
    items.removeAll(QByteArray());
    return items;
}

// Accepts "addr", "Name <addr>" and "\"Quoted Name\" <addr>". On failure it fills error and leaves
// mailbox untouched.
bool parseMailbox(const QByteArray &item, Mailbox *mailbox, QString *error)
{
    QByteArray address = item.trimmed();
    QByteArray name;
    qsizetype lt = -1;
    bool inQuote = false;
    for (qsizetype i = 0; i < address.size(); ++i) {
        const char c = address.at(i);
        // An escaped byte inside quotes is skipped, so "\"a\\\"<b\"" does not count its '<'.
        if (inQuote && c == '\\') {
            ++i;
            continue;
        }
        if (c == '"')
            inQuote = !inQuote;
        else if (c == '<' && !inQuote)
            lt = i;
    }
    if (lt >= 0) {
        const qsizetype gt = address.indexOf('>', lt);
        // Only blanks may follow the '>'. "Name <a@x> junk" and a '<' with no '>' are both
        // refused.
        if (gt < 0 || !address.mid(gt + 1).trimmed().isEmpty()) {
            *error = QStringLiteral("Malformed address \"%1\"").arg(QString::fromUtf8(item));
            return false;
        }
        name = address.left(lt).trimmed();
        address = address.mid(lt + 1, gt - lt - 1).trimmed();
        // A display name wrapped in quotes is unquoted, with its backslash escapes undone. A name
        // without quotes is kept as written.
        if (name.size() >= 2 && name.startsWith('"') && name.endsWith('"')) {
            QByteArray unquoted;
            for (qsizetype i = 1; i + 1 < name.size(); ++i) {
                if (name.at(i) == '\\' && i + 2 < name.size())
                    ++i;
                unquoted += name.at(i);
            }
            name = unquoted;
        }
    }
    // The address, bare or taken from the brackets, must be non-empty and free of blanks, control
    // bytes and the list and quoting characters. Otherwise it could not go into RCPT TO or the
    // header as it stands.
    bool valid = !address.isEmpty();
    for (unsigned char c : address) {
        if (c <= ' ' || c == 0x7f || c == '<' || c == '>' || c == '"' || c == ',' || c == ';'
            || c == '(' || c == ')') {
            valid = false;
        }
    }
    if (!valid) {
        *error = QStringLiteral("Malformed address \"%1\"").arg(QString::fromUtf8(item));
        return false;
    }
    // The name is flattened onto one line, because formatMailbox writes it into a header.
    mailbox->name = oneLine(name);
    mailbox->address = address;
    return true;
}

// All-or-nothing: the first bad item returns false, and list is left unchanged. A null list only
// validates, which is how set() checks addresses.
bool parseAddressList(const QByteArray &text, QList<Mailbox> *list, QString *error)
{
    QList<Mailbox> result;
    // The text is flattened first, so a line break inside the list behaves like a blank.
    for (const QByteArray &item : splitAddressList(oneLine(text))) {
        Mailbox mailbox;
        if (!parseMailbox(item, &mailbox, error))
            return false;
        result.append(mailbox);
    }
    if (list)
        *list = result;
    return true;
}

QByteArray formatMailbox(const Mailbox &mailbox, int maxLineLength)
{
    // Without a display name the header holds the bare address.
    if (mailbox.name.isEmpty())
        return mailbox.address;
    // A name that needs encoding becomes encoded words, which must not be quoted. Any other name
    // is quoted, because it may contain ',' or other specials.
    const QByteArray phrase = needsEncodedWords(mailbox.name)
            ? encodedWords(mailbox.name, maxLineLength).join(' ')
            : quoted(mailbox.name);
    return phrase + " <" + mailbox.address + '>';
}

struct Header
{
    QByteArray name;
    QByteArray value;
};

// The caller's extra header lines, unfolded; false for a line that is no header.
bool parseHeaderLines(const QByteArray &text, QList<Header> *headers, QString *error)
{
    // CRLF, lone CR and LF all count as line ends. Lines with nothing but blanks are skipped.
    QByteArray normalized = text;
    normalized.replace("\r\n", "\n");
    normalized.replace('\r', '\n');
    QList<Header> result;
    for (const QByteArray &line : normalized.split('\n')) {
        if (line.trimmed().isEmpty())
            continue;
        // A line starting with a blank continues the previous header, joined with a single blank.
        // When no header precedes it, the blank fails the name check below.
        if ((line.startsWith(' ') || line.startsWith('\t')) && !result.isEmpty()) {
            result.last().value += ' ' + line.trimmed();
            continue;
        }
        const qsizetype colon = line.indexOf(':');
        // There must be a colon, and no byte before it may be a blank, a control byte, DEL or a
        // byte of 0x80 or above. "X-Tag: v" passes, while "X Tag: v" and ": v" fail.
        bool valid = colon > 0;
        for (qsizetype i = 0; valid && i < colon; ++i) {
            const unsigned char c = static_cast<unsigned char>(line.at(i));
            valid = c > ' ' && c < 0x7f;
        }
        if (!valid) {
            *error = QStringLiteral("Not a header line: \"%1\"").arg(QString::fromUtf8(line));
            return false;
        }
        // Name as written. The value is trimmed, may be empty, and may contain further colons.
        result.append({ line.left(colon), line.mid(colon + 1).trimmed() });
    }
    // As with addresses, a null headers pointer just validates the text.
    if (headers)
        *headers = result;
    return true;
}

QByteArray crlfLines(const QByteArray &text)
{
    QByteArray out = text;
    // CRLF and lone CR are reduced to LF before LF is expanded. In the other order, an existing
    // CRLF would turn into CR CR LF.
    out.replace("\r\n", "\n");
    out.replace('\r', '\n');
    out.replace("\n", "\r\n");
    return out;
}

// Quoted-printable for text whose lines end in LF or CRLF. Output lines end in CRLF, with no line
// end after the last input line.
QByteArray quotedPrintable(const QByteArray &text)
{
    static const char hex[] = "0123456789ABCDEF";
    QByteArray out;
    out.reserve(text.size() + text.size() / 2);
    const QList<QByteArray> lines = text.split('\n');
    for (int n = 0; n < lines.size(); ++n) {
        QByteArray line = lines.at(n);
        // A CR before the LF belongs to the line end, not the content, so it is dropped rather
        // than encoded as =0D.
        if (line.endsWith('\r'))
            line.chop(1);
        int column = 0;
        for (qsizetype i = 0; i < line.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(line.at(i));
            const bool last = i + 1 == line.size();
            QByteArray piece;
            // Printable ASCII other than '=' stays literal. Blanks stay literal unless they end
            // the line, where transport could strip them, so a trailing space becomes =20.
            if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last))
                piece = QByteArray(1, char(c));
            else
                {
                const char encoded[] = { '=', hex[c >> 4], hex[c & 15] };
                piece = QByteArray(encoded, 3);
            }
            // A soft break comes before any piece that would pass column 75, so lines, with their
            // '=', stay within 76. An 80-byte line gives 75 characters, "=", CRLF, then 5. Escapes
            // are never split.
            if (column + piece.size() > 75) {
                out += "=\r\n";
                column = 0;
            }
            out += piece;
            column += int(piece.size());
        }
        // Lines are joined with CRLF. Because the caller's text ends in CRLF, the last list entry
        // is empty and the output also ends in CRLF.
        if (n + 1 < lines.size())
            out += "\r\n";
    }
    return out;
}

// The body as it goes on the wire, with the transfer encoding it needs.
QByteArray encodeBody(const QByteArray &text, QByteArray *encoding)
{
    int high = 0;
    bool sevenBit = true;
    int lineLength = 0;
    // One pass counts high bytes and checks line lengths. Every byte except LF counts towards a
    // line, including CR.
    for (unsigned char c : text) {
        if (c == '\n') {
            lineLength = 0;
            continue;
        }
        // A line of more than 998 bytes, or a NUL anywhere, rules out 7bit even for pure ASCII.
        if (++lineLength > HardLineLimit || c == 0)
            sevenBit = false;
        if (c >= 0x80) {
            sevenBit = false;
            ++high;
        }
    }
    if (sevenBit) {
        *encoding = "7bit";
        return text;
    }
    // Base64 wins when more than a third of the bytes are high, the point where quoted-printable's
    // three-byte escapes cost more. With 10 bytes, 4 high give 12 > 10 and base64, while 3 high
    // give 9 and quoted-printable.
    if (high * 3 > text.size()) {
        *encoding = "base64";
        QByteArray out;
        const QByteArray all = text.toBase64();
        // Base64 lines of 76 characters, each ending in CRLF.
        for (qsizetype i = 0; i < all.size(); i += 76)
            out += all.mid(i, 76) + "\r\n";
        return out;
    }
    *encoding = "quoted-printable";
    return quotedPrintable(text);
}

// Returns twice as many hex digits as bytes: 12 bytes give 24 characters. Used for Message-ID and
// the MIME boundary.
QByteArray randomHex(int bytes)
{
    QByteArray raw(bytes, Qt::Uninitialized);
    for (char &c : raw)
        c = char(QRandomGenerator::global()->bounded(256));
    return raw.toHex();
}

QByteArray currentDateHeader()
{
    const QDateTime now = QDateTime::currentDateTime();
    // The offset in minutes, with its sign split off. For UTC-03:30: -210 gives '-', then 210 / 60
    // = 3 and 210 % 60 = 30, so "-0330".
    int offset = now.offsetFromUtc() / 60;
    const char sign = offset < 0 ? '-' : '+';
    offset = qAbs(offset);
    // The C locale keeps day and month names in English whatever the system locale, as the Date
    // header requires.
    return QLocale::c().toString(now, QStringLiteral("ddd, d MMM yyyy hh:mm:ss ")).toLatin1()
            + sign + QByteArray::number(offset / 60).rightJustified(2, '0')
            + QByteArray::number(offset % 60).rightJustified(2, '0');
}

// The message as libcurl reads it: fixed text, and files that are base64-encoded while
// they are read.
class MessageSource
{
public:
    // Segments are sent in the order they were added. A text segment has no path, and a file
    // segment has a path and, once opened, a file.
    void addText(const QByteArray &text) { m_segments.push_back({ text, QString(), nullptr }); }
    void addFile(const QString &path) { m_segments.push_back({ QByteArray(), path, nullptr }); }

    // Opens every file up front, so that an unreadable one fails before connecting.
    bool open(QString *error)
    {
        // Only file segments are opened. The first failure stops the loop and fills error.
        for (Segment &segment : m_segments) {
            if (segment.path.isEmpty())
                continue;
            segment.file = std::make_shared<QFile>(segment.path);
            if (!segment.file->open(QIODevice::ReadOnly)) {
                *error = QStringLiteral("Cannot read the attachment %1: %2")
                                 .arg(segment.path, segment.file->errorString());
                return false;
            }
        }
        return true;
    }

    // Fills `buffer`; 0 at the end, -1 on a read error (text in error()).
    qint64 read(char *buffer, qint64 size)
    {
        // Copies from m_pending and refills it from produce() until the buffer is full or the
        // message ends. A short count means the end was reached. libcurl treats 0 as end of
        // upload.
        qint64 written = 0;
        while (written < size) {
            if (m_pendingOffset >= m_pending.size()) {
                m_pending.clear();
                m_pendingOffset = 0;
                // On failure, -1 is returned even if some bytes were already copied in this call.
                // At the end, the count written so far is returned.
                if (!produce())
                    return m_failed ? -1 : written;
                continue;
            }
            // m_pendingOffset never passes m_pending.size(), so n is at least 1 here.
            const qint64 n = qMin(size - written, qint64(m_pending.size() - m_pendingOffset));
            memcpy(buffer + written, m_pending.constData() + m_pendingOffset, size_t(n));
            m_pendingOffset += n;
            written += n;
        }
        return written;
    }

    QString error() const { return m_error; }

private:
    // Either text or a path. The shared_ptr keeps Segment copyable inside the vector while the
    // open QFile lives on the heap.
    struct Segment
    {
        QByteArray text;
        QString path;
        std::shared_ptr<QFile> file;
    };

    // Puts the next piece of the message in m_pending; false at the end or on failure.
    bool produce()
    {
        while (m_current < m_segments.size()) {
            Segment &segment = m_segments[m_current];
            // Text segments and closed files both take this path. Empty text is skipped, so
            // produce() only returns true with something to send.
            if (!segment.file) {
                ++m_current;
                if (segment.text.isEmpty())
                    continue;
                m_pending = segment.text;
                return true;
            }
            // 57 × 256 = 14592 raw bytes per read. Each read becomes exactly 256 base64 lines of
            // 76 characters, except the last, shorter read of a file.
            const QByteArray raw = segment.file->read(Base64LineBytes * 256);
            // An empty read means either a read error or the end of the file. The error state
            // tells the two apart.
            if (raw.isEmpty()) {
                if (segment.file->error() != QFileDevice::NoError) {
                    m_error = QStringLiteral("Cannot read the attachment %1: %2")
                                      .arg(segment.path, segment.file->errorString());
                    m_failed = true;
                    return false;
                }
                // Closing the file at its end frees the handle before the next segment starts.
                segment.file.reset();
                ++m_current;
                continue;
            }
            for (qsizetype i = 0; i < raw.size(); i += Base64LineBytes)
                m_pending += raw.mid(i, Base64LineBytes).toBase64() + "\r\n";
            return true;
        }
        return false;
    }

    // m_current indexes the segment being sent. m_pending holds encoded bytes not yet handed to
    // libcurl, from m_pendingOffset on.
    std::vector<Segment> m_segments;
    size_t m_current = 0;
    QByteArray m_pending;
    qsizetype m_pendingOffset = 0;
    QString m_error;
    bool m_failed = false;
};

// Why a transfer was cut short from our side.
enum class Abort { None, Interrupted, Stalled, LocalFile };

class SmtpMailer : public ComponentBase
{
public:
    // The easy handle is created once and reused by every send. A null handle makes send() fail.
    SmtpMailer(CVComponentSink sink, void *owner) : m_sink(sink), m_owner(owner)
    {
        ensureCurlInitialized();
        m_curl = curl_easy_init();
    }
    ~SmtpMailer()
    {
        // The cached connection is closed through the multi handle before the easy handle is
        // freed.
        disconnect();
        if (m_curl)
            curl_easy_cleanup(m_curl);
    }

    int set(int property, const void *value, int length);
    void *get(int property, int *length);
    int invoke(int method, int paramCount, void *params[], int paramLengths[]);

private:

    int config(const QByteArray &setting);
    int addAttachment(const QByteArray &path);
    int send();
    int buildMessage(MessageSource *source, QString *error) const;
    int transfer(MessageSource *source, const QByteArray &sender,
                 const QList<QByteArray> &recipients);
    int disconnect();
    void interrupt();

    static size_t readCallback(char *buffer, size_t size, size_t count, void *userdata);
    static int progressCallback(void *userdata, curl_off_t, curl_off_t, curl_off_t,
                                curl_off_t ulnow);
    static int debugCallback(CURL *, curl_infotype type, char *data, size_t size, void *userdata);

    // The callback and the opaque pointer for EvTransfer events. The sink may be null, and every
    // call site checks for that.
    CVComponentSink m_sink;
    void *m_owner;

    // Stored trimmed. It is turned into a URL on each send, so a value accepted by set() is
    // checked again there.
    QByteArray m_server;
    QByteArray m_from;
    // Address lists are kept as the caller wrote them. They are parsed again when the message is
    // built and when the envelope is made.
    QByteArray m_sendTo;
    QByteArray m_cc;
    QByteArray m_subject;
    QByteArray m_date;
    QByteArray m_text;
    // Raw header text, validated on set and parsed again in buildMessage.
    QByteArray m_otherHeaders;
    QByteArray m_user;
    QByteArray m_password;
    // Paths as the caller gave them, in order. They are checked on add and opened again on each
    // send.
    QList<QByteArray> m_attachments;
    // In seconds, from 0 to 86400. 0 switches off the connect time-out, the response time-out and
    // the stall check.
    int m_timeout = DefaultTimeout;
    // Between 30 and 998 characters. It sets both the folding width and the encoded-word size.
    int m_maxHeaderLength = DefaultMaxHeaderLength;
    // True only after a send that ended with libcurl still holding an open socket. Cleared when a
    // send starts and by disconnect().
    bool m_connected = false;

    CURL *m_curl = nullptr;
    // Written by the sending thread only; interrupt() reads it from other threads under
    // m_multiMutex, so that the handle cannot be cleaned up while it is woken.
    std::atomic<CURLM *> m_multi{ nullptr };
    // Guards creating, swapping and waking m_multi against interrupt() running on another thread.
    std::mutex m_multiMutex;
    // Cleared at the start of each transfer. Set from any thread by interrupt(), and checked by
    // the loop and both data callbacks.
    std::atomic<bool> m_interrupted { false };

    // State of the running transfer, touched by libcurl's callbacks on the sending thread.
    MessageSource *m_source = nullptr;
    // Set by whichever check cuts the transfer short. transfer() uses it to choose the error code.
    Abort m_abort = Abort::None;
    // The last upload count sent to the sink, or -1 before any has been sent, so the same count is
    // never reported twice.
    curl_off_t m_reported = -1;
    // Upload count at the last progress. Together with m_sinceProgress it measures how long the
    // data phase has stood still.
    curl_off_t m_lastUploaded = 0;
    QElapsedTimer m_sinceProgress;
    // The newest server reply line, capped at 512 bytes, quoted in error texts.
    QByteArray m_lastReply;
    // libcurl's own error text for the last failure. It is cleared before each transfer, so an
    // empty buffer means libcurl left nothing.
    char m_errorBuffer[CURL_ERROR_SIZE] = {};

};

// "host", "host:port", "[v6]", "[v6]:port" or a bare IPv6 address into an smtp:// URL.
bool serverUrl(const QByteArray &server, QByteArray *url, QString *error)
{
    QByteArray host = server.trimmed();
    QByteArray port = "25";
    if (host.startsWith('[')) {
        const qsizetype close = host.indexOf(']');
        if (close < 0) {
            *error = QStringLiteral("Malformed mail server \"%1\"").arg(QString::fromUtf8(server));
            return false;
        }
        const QByteArray rest = host.mid(close + 1);
        host = host.mid(1, close - 1);
        if (rest.startsWith(':'))
            port = rest.mid(1);
        else if (!rest.isEmpty())
            host.clear();
        host = '[' + host + ']';
    } else if (host.count(':') == 1) {
        port = host.mid(host.indexOf(':') + 1);
        host = host.left(host.indexOf(':'));
    } else if (host.count(':') > 1) {
        host = '[' + host + ']';
    }
    // The port must be a whole number from 1 to 65535.
    bool ok = false;
    const int number = port.toInt(&ok);
    bool valid = ok && number > 0 && number < 65536 && host.size() > 2 - (host.startsWith('[') ? 0 : 2);
    // Blanks, non-ASCII bytes and URL delimiters in the host would change the meaning of the URL,
    // so they make the value invalid.
    for (unsigned char c : host) {
        if (c <= ' ' || c >= 0x7f || c == '/' || c == '@' || c == '?' || c == '#' || c == '\\')
            valid = false;
    }
    if (!valid || host == "[]") {
        *error = QStringLiteral("Malformed mail server \"%1\"").arg(QString::fromUtf8(server));
        return false;
    }
    *url = "smtp://" + host + ':' + QByteArray::number(number);
    return true;
}

int SmtpMailer::set(int property, const void *value, int length)
{
    const QByteArray text = componentText(value, length);
    QString error;
    switch (property) {
    // Attachments are added only through MethAddAttachment. The property accepts nothing but "",
    // which clears the list.
    case PropAttachments:
        if (!text.isEmpty())
            return fail(ErrInvalidValue,
                        QStringLiteral("Attachments are added one by one; set \"\" to clear"));
        m_attachments.clear();
        return succeed();
    case PropCc:
        if (!parseAddressList(text, nullptr, &error))
            return fail(ErrInvalidValue, error);
        m_cc = text;
        return succeed();
    case PropConnected:
        // Only 0 is accepted, and it disconnects. A connection is only ever opened by send().
        if (valueNumber(value) != 0)
            return fail(ErrInvalidValue, QStringLiteral("A connection opens when a mail is sent"));
        return disconnect();
    // At most one mailbox may be given. An empty list is stored here and refused only when send()
    // runs.
    case PropFrom: {
        QList<Mailbox> list;
        if (!parseAddressList(text, &list, &error))
            return fail(ErrInvalidValue, error);
        if (list.size() > 1)
            return fail(ErrInvalidValue, QStringLiteral("One sender only: \"%1\"")
                                                 .arg(QString::fromUtf8(text)));
        m_from = text;
        return succeed();
    }
    case PropMailServer: {
        QByteArray url;
        // An empty server is accepted and clears the setting. Any other value must yield a valid
        // URL.
        if (!text.trimmed().isEmpty() && !serverUrl(text, &url, &error))
            return fail(ErrInvalidValue, error);
        m_server = text.trimmed();
        return succeed();
    }
    // Stored as given and used verbatim as the Date header, flattened onto one line. Empty means
    // the current time at send.
    case PropDate:
        m_date = text;
        return succeed();
    case PropMessageText:
        m_text = text;
        return succeed();
    case PropOtherHeaders:
        if (!parseHeaderLines(text, nullptr, &error))
            return fail(ErrInvalidValue, error);
        m_otherHeaders = text;
        return succeed();
    case PropPassword:
        m_password = text;
        return succeed();
    case PropSendTo:
        if (!parseAddressList(text, nullptr, &error))
            return fail(ErrInvalidValue, error);
        m_sendTo = text;
        return succeed();
    case PropSubject:
        m_subject = text;
        return succeed();
    case PropUser:
        m_user = text;
        return succeed();
    // 0 up to one day, in seconds.
    case PropTimeout: {
        const std::intptr_t seconds = valueNumber(value);
        if (seconds < 0 || seconds > 24 * 3600)
            return fail(ErrInvalidValue, QStringLiteral("Invalid time-out %1").arg(seconds));
        m_timeout = int(seconds);
        return succeed();
    }
    default:
        return fail(ErrInvalidProperty, QStringLiteral("Unknown property %1").arg(property));
    }
}

void *SmtpMailer::get(int property, int *length)
{
    // length is zeroed first, so number properties report length 0.
    if (length)
        *length = 0;
    switch (property) {
    case PropAttachments:
        // The number of attachments, not their paths.
        return numberValue(m_attachments.size());
    case PropCc:
        return text(m_cc, length);
    case PropConnected:
        return numberValue(m_connected ? 1 : 0);
    case PropFrom:
        return text(m_from, length);
    case PropMailServer:
        return text(m_server, length);
    case PropDate:
        return text(m_date, length);
    case PropMessageText:
        return text(m_text, length);
    case PropOtherHeaders:
        return text(m_otherHeaders, length);
    case PropPassword:
        return text(m_password, length);
    case PropSendTo:
        return text(m_sendTo, length);
    case PropSubject:
        return text(m_subject, length);
    case PropUser:
        return text(m_user, length);
    case PropTimeout:
        return numberValue(m_timeout);
    default:
        return nullptr;
    }
}

int SmtpMailer::invoke(int method, int paramCount, void *params[], int paramLengths[])
{
    // Only the first parameter is used. Without a length array, -1 is passed to componentText.
    auto parameter = [&]() {
        return paramCount >= 1 && params ? componentText(params[0], paramLengths ? paramLengths[0] : -1)
                                         : QByteArray();
    };
    switch (method) {
    case MethConfig:
        return config(parameter());
    case MethAddAttachment:
        return addAttachment(parameter());
    case MethDisconnect:
        return disconnect();
    case MethInterrupt:
        interrupt();
        // No failure is recorded here, so the error of the interrupted send stays the one
        // lastError reports.
        return ErrNone; // the interrupted call reports it, and lastError belongs to it
    case MethSend:
        return send();
    default:
        return fail(ErrInvalidProperty, QStringLiteral("Unknown method %1").arg(method));
    }
}

int SmtpMailer::config(const QByteArray &setting)
{
    // The setting is "name=value". The name is matched case-insensitively, and blanks around
    // either part are ignored.
    const qsizetype eq = setting.indexOf('=');
    const QByteArray name = (eq < 0 ? setting : setting.left(eq)).trimmed();
    const QByteArray value = eq < 0 ? QByteArray() : setting.mid(eq + 1).trimmed();
    // "MaxHeaderLength=100" sets 100 and "=2000" is capped to 998. "=20", a non-number or a bare
    // "MaxHeaderLength" with no '=' fails.
    if (name.compare("MaxHeaderLength", Qt::CaseInsensitive) == 0 && eq >= 0) {
        bool ok = false;
        const int length = value.toInt(&ok);
        if (!ok || length < MinMaxHeaderLength)
            return fail(ErrInvalidValue, QStringLiteral("Invalid MaxHeaderLength \"%1\"")
                                                 .arg(QString::fromUtf8(value)));
        // Past 998 a line breaks the message format itself.
        m_maxHeaderLength = qMin(length, HardLineLimit);
        return succeed();
    }
    return fail(ErrInvalidProperty,
                QStringLiteral("Unknown setting \"%1\"").arg(QString::fromUtf8(name)));
}

// The path is checked now so that a bad one fails at once. MessageSource opens it again at send
// time.
int SmtpMailer::addAttachment(const QByteArray &path)
{
    const QString file = QFile::decodeName(path);
    const QFileInfo info(file);
    // Directories, missing paths and an empty path are all refused.
    if (path.isEmpty() || !info.isFile())
        return fail(ErrLocalFile, QStringLiteral("The attachment %1 is not a file").arg(file));
    QFile probe(file);
    if (!probe.open(QIODevice::ReadOnly))
        return fail(ErrLocalFile, QStringLiteral("Cannot read the attachment %1: %2")
                                          .arg(file, probe.errorString()));
    m_attachments.append(path);
    return succeed();
}

int SmtpMailer::buildMessage(MessageSource *source, QString *error) const
{
    const int width = m_maxHeaderLength;
    QList<Header> extra;
    if (!parseHeaderLines(m_otherHeaders, &extra, error))
        return ErrInvalidValue;
    // Removes every header of that name from the caller's list. It scans from the end, so the last
    // occurrence supplies the value. It returns a null array when there is none.
    auto takeExtra = [&](const QByteArray &name) {
        QByteArray value;
        for (qsizetype i = extra.size() - 1; i >= 0; --i) {
            if (extra.at(i).name.compare(name, Qt::CaseInsensitive) == 0) {
                if (value.isNull())
                    value = extra.at(i).value;
                extra.removeAt(i);
            }
        }
        return value;
    };
    // Case-insensitive lookup used by addHeader. Unlike takeExtra, it leaves the header in place
    // to be written later.
    auto hasExtra = [&](const QByteArray &name) {
        for (const Header &header : std::as_const(extra)) {
            if (header.name.compare(name, Qt::CaseInsensitive) == 0)
                return true;
        }
        return false;
    };

    QByteArray head;
    auto addHeader = [&](const QByteArray &name, const QByteArray &value) {
        // A header the caller gave among the other headers replaces the generated one.
        if (!hasExtra(name))
            head += foldHeader(name + ": " + value, width);
    };
    // Parse errors are ignored here because set() already refused bad lists. The result is the
    // formatted mailboxes joined by ", ".
    auto mailboxes = [&](const QByteArray &list) {
        QList<Mailbox> parsed;
        QString ignored;
        parseAddressList(list, &parsed, &ignored);
        QList<QByteArray> formatted;
        for (const Mailbox &mailbox : std::as_const(parsed))
            formatted.append(formatMailbox(mailbox, width));
        return formatted.join(", ");
    };

    const QByteArray date = oneLine(m_date);
    addHeader("Date", date.isEmpty() ? currentDateHeader() : date);
    addHeader("From", mailboxes(m_from));
    addHeader("Subject", encodeUnstructured(oneLine(m_subject), width));
    // To and Cc headers appear only when their lists hold at least one item.
    if (!splitAddressList(oneLine(m_sendTo)).isEmpty())
        addHeader("To", mailboxes(m_sendTo));
    if (!splitAddressList(oneLine(m_cc)).isEmpty())
        addHeader("Cc", mailboxes(m_cc));
    {
        // The Message-ID domain is the part of the first sender address after its last '@'. It
        // falls back to "localhost" when that part is empty.
        QList<Mailbox> sender;
        QString ignored;
        parseAddressList(m_from, &sender, &ignored);
        QByteArray domain = sender.isEmpty() ? QByteArray() : sender.first().address;
        domain = domain.mid(domain.lastIndexOf('@') + 1);
        if (domain.isEmpty() || domain.contains('@'))
            domain = "localhost";
        // Gives "<24 hex digits.milliseconds@domain>". The random part keeps two messages sent in
        // the same millisecond distinct.
        addHeader("Message-ID", '<' + randomHex(12) + '.'
                          + QByteArray::number(QDateTime::currentMSecsSinceEpoch()) + '@' + domain
                          + '>');
    }
    // MIME-Version is always written exactly once, with the caller's value if one was given,
    // otherwise "1.0".
    const QByteArray mimeVersion = takeExtra("MIME-Version");
    head += foldHeader("MIME-Version: " + (mimeVersion.isEmpty() ? "1.0" : mimeVersion), width);

    // The caller's Content-Type describes the text; the transfer encoding is ours to choose.
    QByteArray textType = takeExtra("Content-Type");
    const QByteArray callerEncoding = takeExtra("Content-Transfer-Encoding");
    // The caller's remaining headers follow the generated ones in their own order. Their values
    // are encoded if needed and folded.
    for (const Header &header : std::as_const(extra))
        head += foldHeader(header.name + ": " + encodeUnstructured(header.value, width), width);

    // The last line ends like every other, whatever the encoding chosen below.
    QByteArray text = crlfLines(m_text);
    // "Hi" becomes "Hi\r\n". An empty text stays empty.
    if (!text.isEmpty() && !text.endsWith("\r\n"))
        text += "\r\n";
    QByteArray textEncoding;
    QByteArray textBody;
    const QByteArray lowerType = textType.toLower();
    // multipart/ and message/ bodies are sent untouched under the caller's encoding, or "7bit" if
    // none was given. Every other type is re-encoded, and the caller's Content-Transfer-Encoding
    // is dropped.
    if (lowerType.startsWith("multipart/") || lowerType.startsWith("message/")) {
        // A body the caller structured itself goes out as it is.
        textBody = text;
        textEncoding = callerEncoding.isEmpty() ? QByteArray("7bit") : callerEncoding;
    } else {
        textBody = encodeBody(text, &textEncoding);
        if (textType.isEmpty())
            textType = "text/plain";
        if (lowerType.isEmpty() || (lowerType.startsWith("text/") && !lowerType.contains("charset=")))
            textType += "; charset=" + charsetOf(text);
    }
    if (!textBody.isEmpty() && !textBody.endsWith("\r\n"))
        textBody += "\r\n";
    const QByteArray textHead = foldHeader("Content-Type: " + textType, width)
            + foldHeader("Content-Transfer-Encoding: " + textEncoding, width);

    // Without attachments the message is a single part: headers, the text part's headers, a blank
    // line, then the body.
    if (m_attachments.isEmpty()) {
        source->addText(head + textHead + "\r\n" + textBody);
        return ErrNone;
    }

    // "=_" cannot occur in base64 or quoted-printable text, so the boundary never
    // collides with content we encoded.
    const QByteArray boundary = "=_cv_" + randomHex(12);
    // The top-level type goes last among the headers. The "\r\n" that follows ends the header
    // block, and a preamble line follows it.
    head += foldHeader("Content-Type: multipart/mixed; boundary=\"" + boundary + '"', width);
    head += "\r\nThis is a multi-part message in MIME format.\r\n";
    // The first part, the text, opens with "--boundary". The CRLF in front of each delimiter
    // belongs to the delimiter, not to the content before it.
    source->addText(head + "\r\n--" + boundary + "\r\n" + textHead + "\r\n" + textBody);

    QMimeDatabase mimeTypes;
    for (const QByteArray &path : m_attachments) {
        const QString file = QFile::decodeName(path);
        const QByteArray name = QFileInfo(file).fileName().toUtf8();
        // The type comes from the file's extension only. A type that cannot be named, or the
        // zero-size type, falls back to application/octet-stream.
        QByteArray type = mimeTypes.mimeTypeForFile(file, QMimeDatabase::MatchExtension).name().toLatin1();
        if (type.isEmpty() || type == "application/x-zerosize")
            type = "application/octet-stream";
        // Each attachment part is made of its delimiter, its headers and a blank line. The file
        // follows as base64 lines ending in CRLF.
        QByteArray part = "\r\n--" + boundary + "\r\n";
        part += foldHeader("Content-Type: " + type + fileNameParameters("name", name, true, width),
                           width);
        part += "Content-Transfer-Encoding: base64\r\n";
        part += foldHeader("Content-Disposition: attachment"
                                   + fileNameParameters("filename", name, false, width),
                           width);
        source->addText(part + "\r\n");
        source->addFile(file);
    }
    // The closing delimiter "--boundary--" ends the multipart body.
    source->addText("\r\n--" + boundary + "--\r\n");
    return ErrNone;
}

int SmtpMailer::send()
{
    // The checks run in a fixed order: handle, server, sender, recipients. Each one names the
    // first thing missing.
    if (!m_curl)
        return fail(ErrBadState, QStringLiteral("libcurl could not be initialised"));
    if (m_server.isEmpty())
        return fail(ErrBadState, QStringLiteral("No mail server is set"));
    QString error;
    QList<Mailbox> sender;
    if (!parseAddressList(m_from, &sender, &error) || sender.isEmpty())
        return fail(ErrBadState, QStringLiteral("No sender is set"));
    QList<Mailbox> recipients;
    QList<Mailbox> copies;
    // To and Cc together form the envelope. Their parse results are not checked because set()
    // refused bad lists.
    parseAddressList(m_sendTo, &recipients, &error);
    parseAddressList(m_cc, &copies, &error);
    recipients += copies;
    if (recipients.isEmpty())
        return fail(ErrBadState, QStringLiteral("No recipient is set"));
    QList<QByteArray> envelope;
    // Addresses that repeat exactly, for example in both To and Cc, get a single RCPT TO.
    for (const Mailbox &mailbox : std::as_const(recipients)) {
        if (!envelope.contains(mailbox.address))
            envelope.append(mailbox.address);
    }

    MessageSource source;
    const int built = buildMessage(&source, &error);
    if (built != ErrNone)
        return fail(built, error);
    // Files are opened before any connection, so a vanished attachment fails as ErrLocalFile
    // without contacting the server.
    if (!source.open(&error))
        return fail(ErrLocalFile, error);
    return transfer(&source, sender.first().address, envelope);
}

int SmtpMailer::transfer(MessageSource *source, const QByteArray &sender,
                         const QList<QByteArray> &recipients)
{
    QByteArray url;
    QString error;
    if (!serverUrl(m_server, &url, &error))
        return fail(ErrBadState, error);
    // The URL's path is the name given in EHLO.
    QByteArray helo = QSysInfo::machineHostName().toUtf8();
    if (helo.isEmpty())
        helo = "localhost";
    // The host name is escaped for use as a URL path. libcurl hands it out unescaped in EHLO.
    char *escaped = curl_easy_escape(m_curl, helo.constData(), int(helo.size()));
    if (!escaped)
        return fail(ErrBadState, QStringLiteral("Out of memory"));
    url += '/' + QByteArray(escaped);
    curl_free(escaped);

    {
        std::lock_guard<std::mutex> lock(m_multiMutex);
        // The multi handle is created on first use and reused until disconnect(). Its connection
        // cache is what keeps the session open between sends.
        if (!m_multi) {
            m_multi = curl_multi_init();
            if (!m_multi)
                return fail(ErrBadState, QStringLiteral("libcurl could not be initialised"));
            // One kept connection is all a mailer needs.
            curl_multi_setopt(m_multi, CURLMOPT_MAXCONNECTS, 1L);
        }
    }
    m_connected = false;

    curl_slist *rcpt = nullptr;
    for (const QByteArray &address : recipients)
        rcpt = curl_slist_append(rcpt, ('<' + address + '>').constData());
    const QByteArray mailFrom = '<' + sender + '>';
    const long timeoutMs = long(m_timeout) * 1000;

    CURL *curl = m_curl;
    // The reset clears the options of the previous send, such as credentials. Every option needed
    // is set again below.
    curl_easy_reset(curl);
    // No signals, so timeouts work with the handle used from any thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, mailFrom.constData());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, &SmtpMailer::readCallback);
    curl_easy_setopt(curl, CURLOPT_READDATA, this);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &SmtpMailer::progressCallback);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L); // feeds debugCallback, prints nothing
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, &SmtpMailer::debugCallback);
    curl_easy_setopt(curl, CURLOPT_DEBUGDATA, this);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, m_errorBuffer);
    // TLS when the server offers it; plain SMTP (and AUTH over it) otherwise, which is
    // what servers on the local machine or network usually speak.
    curl_easy_setopt(curl, CURLOPT_USE_SSL, long(CURLUSESSL_TRY));
    if (timeoutMs > 0) {
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
        // CURLOPT_SERVER_RESPONSE_TIMEOUT takes seconds, while the connect time-out takes
        // milliseconds.
        curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, long(m_timeout));
    }
    // Credentials are passed only when both user and password are set.
    if (!m_user.isEmpty() && !m_password.isEmpty()) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, m_user.constData());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, m_password.constData());
    }

    // The per-transfer state is reset before the handle runs, because the callbacks read and write
    // it.
    m_source = source;
    m_abort = Abort::None;
    m_reported = -1;
    m_lastUploaded = 0;
    m_sinceProgress.start();
    m_lastReply.clear();
    m_errorBuffer[0] = '\0';
    m_interrupted = false;

    CURLcode result = CURLE_OK;
    bool done = false;
    // The transfer runs through the multi handle in this loop on the calling thread. The loop ends
    // on completion, on interrupt or on a stall.
    curl_multi_add_handle(m_multi, curl);
    while (true) {
        int running = 0;
        curl_multi_perform(m_multi, &running);
        int queued = 0;
        // Only the DONE message for this handle ends the loop, and its result becomes the transfer
        // result.
        while (CURLMsg *message = curl_multi_info_read(m_multi, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == curl) {
                result = message->data.result;
                done = true;
            }
        }
        if (done)
            break;
        // The loop notices interrupt() within one poll, even when no callback runs.
        if (m_interrupted) {
            m_abort = Abort::Interrupted;
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        // The stall check starts only once data has been uploaded. Before that, the connect and
        // response time-outs apply.
        if (timeoutMs > 0 && m_lastUploaded > 0 && m_sinceProgress.hasExpired(timeoutMs)) {
            m_abort = Abort::Stalled;
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        // Waits at most 200 ms for socket activity. curl_multi_wakeup from interrupt() ends the
        // wait early.
        curl_multi_poll(m_multi, nullptr, 0, 200, nullptr);
    }

    if (done && result == CURLE_OK) {
        curl_socket_t socket = CURL_SOCKET_BAD;
        // A socket still active after success means libcurl kept the connection, so connected
        // reports 1.
        if (curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK)
            m_connected = socket != CURL_SOCKET_BAD;
        curl_off_t uploaded = 0;
        curl_easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &uploaded);
        // The final byte count is reported unless the progress callback already sent that same
        // count.
        if (uploaded != m_reported && m_sink) {
            void *params[] = { numberValue(std::intptr_t(uploaded)) };
            int lengths[] = { 0 };
            m_sink(m_owner, EvTransfer, 1, params, lengths);
        }
    }
    long responseCode = 0;
    // The response code is read before the handle leaves the multi handle.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &responseCode);
    // Removing an unfinished transfer closes its connection without waiting for QUIT.
    curl_multi_remove_handle(m_multi, curl);
    // The handle forgets the recipient list before the list is freed.
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, nullptr);
    curl_slist_free_all(rcpt);
    m_source = nullptr;

    if (result == CURLE_OK)
        return succeed();

    const QString where = QString::fromUtf8(m_server);
    // libcurl's own error text is preferred, and its generic text for the code is used otherwise.
    // The server's last reply is appended when there is one.
    QString detail = QString::fromUtf8(m_errorBuffer[0] ? m_errorBuffer : curl_easy_strerror(result));
    if (!m_lastReply.isEmpty())
        detail += QStringLiteral(" (the server answered \"%1\")").arg(QString::fromUtf8(m_lastReply));

    switch (result) {
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_READ_ERROR:
        // These results come from the data callbacks, from this function's own loop, or from
        // libcurl. m_abort tells them apart, and Abort::None falls through to the reply-code
        // checks.
        switch (m_abort) {
        case Abort::Interrupted:
            return fail(ErrInterrupted, QStringLiteral("Sending through %1 was interrupted").arg(where));
        case Abort::Stalled:
            return fail(ErrTimeout, QStringLiteral("Sending through %1 made no progress for %2 s")
                                            .arg(where).arg(m_timeout));
        case Abort::LocalFile:
            // The file error text comes from MessageSource, which recorded it when the read
            // failed.
            return fail(ErrLocalFile, source->error());
        case Abort::None:
            break;
        }
        break;
    case CURLE_OPERATION_TIMEDOUT:
        return fail(ErrTimeout, QStringLiteral("The mail server %1 did not answer in time: %2")
                                        .arg(where, detail));
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
        return fail(ErrConnect, QStringLiteral("Cannot connect to the mail server %1: %2")
                                        .arg(where, detail));
    case CURLE_LOGIN_DENIED:
    case CURLE_AUTH_ERROR:
        return fail(ErrLogin, QStringLiteral("The mail server %1 refused the log-on: %2")
                                      .arg(where, detail));
    default:
        break;
    }
    // 530 "authentication required", 534/535/538: refusals of the log-on, whatever
    // command they answered.
    if (responseCode == 530 || responseCode == 534 || responseCode == 535 || responseCode == 538)
        return fail(ErrLogin, QStringLiteral("The mail server %1 refused the log-on: %2")
                                      .arg(where, detail));
    // Any other failure is reported as a protocol error that names the server.
    return fail(ErrProtocol, QStringLiteral("Sending through %1 failed: %2").arg(where, detail));
}

int SmtpMailer::disconnect()
{
    // The handle is taken out under the lock, so interrupt() can never wake a handle that is being
    // cleaned up. The cleanup itself runs outside the lock.
    CURLM *multi = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_multiMutex);
        multi = m_multi.exchange(nullptr);
    }
    // Closing the cached connection says QUIT and waits for the answer, within the
    // response time-out of the last send.
    if (multi)
        curl_multi_cleanup(multi);
    // Succeeds even when nothing was connected, so it may be called any number of times.
    m_connected = false;
    return succeed();
}

void SmtpMailer::interrupt()
{
    // The flag is set before the wake-up, so the woken loop always sees it.
    m_interrupted = true;
    std::lock_guard<std::mutex> lock(m_multiMutex);
    if (CURLM *multi = m_multi.load())
        curl_multi_wakeup(multi);
}

size_t SmtpMailer::readCallback(char *buffer, size_t size, size_t count, void *userdata)
{
    auto *self = static_cast<SmtpMailer *>(userdata);
    // An interrupt during the data phase aborts the upload from inside libcurl.
    if (self->m_interrupted) {
        self->m_abort = Abort::Interrupted;
        return CURL_READFUNC_ABORT;
    }
    // With no source the read returns 0, which ends the upload. A file read error aborts the
    // transfer and is recorded as LocalFile.
    const qint64 n = self->m_source ? self->m_source->read(buffer, qint64(size * count)) : 0;
    if (n < 0) {
        self->m_abort = Abort::LocalFile;
        return CURL_READFUNC_ABORT;
    }
    return size_t(n);
}

int SmtpMailer::progressCallback(void *userdata, curl_off_t, curl_off_t, curl_off_t,
                                 curl_off_t ulnow)
{
    auto *self = static_cast<SmtpMailer *>(userdata);
    if (self->m_interrupted) {
        self->m_abort = Abort::Interrupted;
        return 1;
    }
    // Any change in the upload count counts as progress and restarts the stall timer.
    if (ulnow != self->m_lastUploaded) {
        self->m_lastUploaded = ulnow;
        self->m_sinceProgress.restart();
    } else if (self->m_timeout > 0 && ulnow > 0
               && self->m_sinceProgress.hasExpired(qint64(self->m_timeout) * 1000)) {
        // The data phase has stalled; the response time-out covers only the dialogue.
        self->m_abort = Abort::Stalled;
        return 1;
    }
    // Only positive, changed counts reach the sink, as EvTransfer with a single number parameter.
    if (ulnow > 0 && ulnow != self->m_reported && self->m_sink) {
        self->m_reported = ulnow;
        void *params[] = { numberValue(std::intptr_t(ulnow)) };
        int lengths[] = { 0 };
        self->m_sink(self->m_owner, EvTransfer, 1, params, lengths);
    }
    return 0;
}

int SmtpMailer::debugCallback(CURL *, curl_infotype type, char *data, size_t size,
                              void *userdata)
{
    // Keeps the server's last reply for error texts.
    if (type == CURLINFO_HEADER_IN) {
        auto *self = static_cast<SmtpMailer *>(userdata);
        // At most 512 bytes of a reply are kept, with blanks and the line end trimmed.
        self->m_lastReply = QByteArray(data, qsizetype(qMin<size_t>(size, 512))).trimmed();
    }
    return 0;
}

SmtpMailer *mailer(void *handle)
{
    return static_cast<SmtpMailer *>(handle);
}

} // namespace
} // namespace CVCore

extern "C" {

void *CVFileMailer_Create(CVComponentSink sink, void *owner)
{
    // The handle returned to C callers is the mailer itself. It must be freed with
    // CVFileMailer_Destroy.
    return new CVCore::SmtpMailer(sink, owner);
}

int CVFileMailer_Destroy(void *component)
{
    // Deleting a null handle does nothing. Any open connection is closed first by the destructor.
    delete CVCore::mailer(component);
    return 0;
}

int CVFileMailer_Set(void *component, int property, int index, const void *value, int length)
{
    // These properties are single values, so index is ignored.
    Q_UNUSED(index);
    if (!component)
        return CVCore::Component::ErrBadState;
    return CVCore::mailer(component)->set(property, value, length);
}

void *CVFileMailer_Get(void *component, int property, int index, int *length)
{
    Q_UNUSED(index);
    // length is zeroed even for a null component, so callers never read an old value.
    if (length)
        *length = 0;
    if (!component)
        return nullptr;
    return CVCore::mailer(component)->get(property, length);
}

int CVFileMailer_Do(void *component, int method, int paramCount, void *params[],
                    int paramLengths[])
{
    if (!component)
        return CVCore::Component::ErrBadState;
    return CVCore::mailer(component)->invoke(method, paramCount, params, paramLengths);
}

const char *CVFileMailer_GetLastError(void *component)
{
    // A null component yields an empty string rather than a null pointer.
    return component ? CVCore::mailer(component)->lastError() : "";
}

} // extern "C"
