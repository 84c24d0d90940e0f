/*
 * Wraps the exempi C interface of the XMP toolkit in a small C++ layer that throws Error with a
 * readable sentence instead of leaving a code in the per-thread error slot. Use and terminate()
 * coordinate the process-wide start and end of the toolkit through g_life, g_start and g_started.
 * screenPacket checks raw bytes before a Packet parses them. A Packet owns one parsed document and
 * one scratch string that property() and arrayItemCount() reuse for every answer, so that string's
 * text is valid only until the next query.
 */
#include "xmptoolkit_p.h"

#include <QStringDecoder>

#include <exempi/xmp.h>
#include <exempi/xmperrors.h>

#include <atomic>
#include <climits>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

namespace CVCore
{
namespace XmpToolkit
{

namespace
{

std::shared_mutex g_life; // shared by every Use, exclusive for terminate()
std::mutex g_start; // serialises the start itself
std::atomic<bool> g_started {false}; // changes only under g_start, to false only under g_life

struct StringFree
{
    void operator()(_XmpString *string) const { xmp_string_free(string); }
};
using StringPtr = std::unique_ptr<_XmpString, StringFree>;

struct XmpFree
{
    void operator()(_Xmp *xmp) const { xmp_free(xmp); }
};

// After a call that resets the error slot on entry: a non-zero code is a failure, whatever
// the call returned (some calls return false for an answer that is not a failure).
void throwOnError()
{
    const int code = xmp_get_error();
    if (code != 0)
        throw Error {errorText(code)};
}

StringPtr newString()
{
    // xmp_string_new answering null is treated as an allocation failure, so callers never hold a
    // null StringPtr.
    StringPtr string(xmp_string_new());
    if (!string)
        throw std::bad_alloc();
    return string;
}

bool isForbiddenControl(uint c)
{
    // Tab, line feed and carriage return are the only characters below 0x20 that XML allows; 0x0B,
    // for example, is refused.
    return c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D;
}

QString controlCharacterText(uint c, qsizetype position)
{
    // The code is padded to two upper-case hex digits, so c = 0x7 at position 12 reads "0x07 at
    // character 12". Position is a UTF-16 index in the decoded text for wide packets and a byte
    // offset for UTF-8 ones.
    return QStringLiteral("the packet holds the control character 0x%1 at character %2, "
                          "which XML does not allow")
        .arg(QString::number(c, 16).toUpper().rightJustified(2, QLatin1Char('0')))
        .arg(position);
}

const QString kDoctypeText = QStringLiteral(
    "the packet declares a document type (<!DOCTYPE>), which an XMP packet must not");

// The encoding a packet announces by its first bytes, the way XML parsers guess it: a
// byte-order mark, or the pattern "<" leaves in UTF-16 and UTF-32. Everything else is read
// as UTF-8.
std::optional<QStringConverter::Encoding> wideEncoding(const QByteArray &bytes)
{
    // A buffer shorter than the prefix never matches, so bytes.at() stays in range.
    auto startsWith = [&bytes](std::initializer_list<uchar> prefix) {
        if (bytes.size() < qsizetype(prefix.size()))
            return false;
        qsizetype i = 0;
        for (uchar b : prefix) {
            if (uchar(bytes.at(i++)) != b)
                return false;
        }
        return true;
    };
    // The UTF-32 tests must come before the UTF-16 ones: FF FE 00 00 also starts with FF FE, and
    // 3C 00 00 00 also starts with 3C 00, so the reverse order would read a UTF-32LE packet as
    // UTF-16LE.
    if (startsWith({0x00, 0x00, 0xFE, 0xFF}) || startsWith({0x00, 0x00, 0x00, 0x3C}))
        return QStringConverter::Utf32BE;
    if (startsWith({0xFF, 0xFE, 0x00, 0x00}) || startsWith({0x3C, 0x00, 0x00, 0x00}))
        return QStringConverter::Utf32LE;
    if (startsWith({0xFE, 0xFF}) || startsWith({0x00, 0x3C}))
        return QStringConverter::Utf16BE;
    if (startsWith({0xFF, 0xFE}) || startsWith({0x3C, 0x00}))
        return QStringConverter::Utf16LE;
    return std::nullopt;
}

} // namespace

QString errorText(int code)
{
    switch (code) {
    case XMPErr_Unknown:
        return QStringLiteral("unknown error");
    case XMPErr_TBD:
        return QStringLiteral("not yet implemented in the toolkit");
    case XMPErr_Unavailable:
        return QStringLiteral("not available");
    case XMPErr_BadObject:
        return QStringLiteral("bad object");
    case XMPErr_BadParam:
        return QStringLiteral("bad parameter");
    case XMPErr_BadValue:
        return QStringLiteral("bad value");
    case XMPErr_AssertFailure:
        return QStringLiteral("assertion failure");
    case XMPErr_EnforceFailure:
        return QStringLiteral("enforcement failure");
    case XMPErr_Unimplemented:
        return QStringLiteral("unimplemented");
    case XMPErr_InternalFailure:
        return QStringLiteral("internal failure");
    case XMPErr_Deprecated:
        return QStringLiteral("deprecated operation");
    case XMPErr_ExternalFailure:
        return QStringLiteral("external failure");
    case XMPErr_UserAbort:
        return QStringLiteral("user abort");
    case XMPErr_StdException:
        return QStringLiteral("standard C++ exception");
    case XMPErr_UnknownException:
        return QStringLiteral("unknown exception");
    case XMPErr_NoMemory:
        return QStringLiteral("out of memory");
    case XMPErr_BadSchema:
        return QStringLiteral("bad schema (the namespace of the path is empty, unknown or "
                              "bound to another prefix)");
    case XMPErr_BadXPath:
        return QStringLiteral("bad XMP path");
    case XMPErr_BadOptions:
        return QStringLiteral("bad options");
    case XMPErr_BadIndex:
        return QStringLiteral("bad index");
    case XMPErr_BadIterPosition:
        return QStringLiteral("bad iterator position");
    case XMPErr_BadParse:
        return QStringLiteral("bad parse");
    case XMPErr_BadSerialize:
        return QStringLiteral("bad serialization");
    case XMPErr_BadFileFormat:
        return QStringLiteral("bad file format");
    case XMPErr_NoFileHandler:
        return QStringLiteral("no file handler");
    case XMPErr_TooLargeForJPEG:
        return QStringLiteral("too large for JPEG");
    case -111:
        return QStringLiteral("no such file");
    case -112:
        return QStringLiteral("file permission denied");
    case -113:
        return QStringLiteral("no disk space");
    case -114:
        return QStringLiteral("read error");
    case -115:
        return QStringLiteral("write error");
    case -116:
        return QStringLiteral("bad block format");
    case -117:
        return QStringLiteral("the path is not a file");
    case -118:
        return QStringLiteral("rejected file extension");
    case XMPErr_BadXML:
        return QStringLiteral("bad XML (the packet is not well-formed XML)");
    case XMPErr_BadRDF:
        return QStringLiteral("bad RDF (the packet's RDF is malformed)");
    case XMPErr_BadXMP:
        return QStringLiteral("bad XMP (the packet's data model is invalid)");
    case XMPErr_EmptyIterator:
        return QStringLiteral("empty iterator");
    case XMPErr_BadUnicode:
        return QStringLiteral("bad Unicode");
    case XMPErr_BadTIFF:
        return QStringLiteral("bad TIFF");
    case XMPErr_BadJPEG:
        return QStringLiteral("bad JPEG");
    case XMPErr_BadPSD:
        return QStringLiteral("bad PSD");
    case XMPErr_BadPSIR:
        return QStringLiteral("bad PSIR");
    case XMPErr_BadIPTC:
        return QStringLiteral("bad IPTC");
    case XMPErr_BadMPEG:
        return QStringLiteral("bad MPEG");
    default:
        // The C interface negates the codes, so an unlisted code of -500 reads "toolkit error
        // 500".
        return QStringLiteral("toolkit error %1").arg(-code);
    }
}

// The shared lock is taken before anything else, so terminate() cannot run between the check below
// and the first use. If xmp_init fails and the constructor throws, m_lock is destroyed as a
// constructed member, releasing g_life.
Use::Use() : m_lock(g_life)
{
    // Fast path once started; the acquire pairs with the release store below, so a thread that
    // sees true also sees the toolkit's initialised state.
    if (g_started.load(std::memory_order_acquire))
        return;
    std::lock_guard<std::mutex> guard(g_start);
    // Checked again under g_start: two threads can both pass the first check, and only the first
    // may call xmp_init.
    if (g_started.load(std::memory_order_relaxed))
        return;
    if (!xmp_init())
        throw Error {
            QStringLiteral("the toolkit did not start: %1").arg(errorText(xmp_get_error()))};
    g_started.store(true, std::memory_order_release);
}

void terminate()
{
    // Exclusive g_life waits until every Use has ended. Locks are taken in the same order as Use
    // takes them (g_life, then g_start), so the two cannot deadlock.
    std::unique_lock<std::shared_mutex> life(g_life);
    std::lock_guard<std::mutex> guard(g_start);
    // A second terminate(), or one with no start before it, does nothing.
    if (!g_started.load(std::memory_order_relaxed))
        return;
    xmp_terminate();
    g_started.store(false, std::memory_order_release);
}

QString screenPacket(const QByteArray &bytes)
{
    // A wide packet is decoded before it is scanned, because in UTF-16 and UTF-32 every ASCII
    // character carries zero bytes that a byte scan would report as control characters.
    if (const auto encoding = wideEncoding(bytes)) {
        QStringDecoder decode(*encoding);
        const QString text = decode(bytes);
        for (qsizetype i = 0; i < text.size(); ++i) {
            if (isForbiddenControl(text.at(i).unicode()))
                return controlCharacterText(text.at(i).unicode(), i);
        }
        return text.contains(QLatin1String("<!DOCTYPE")) ? kDoctypeText : QString();
    }
    // UTF-8: no byte of a multi-byte sequence is below 0x80, so a control character is
    // always a byte of its own.
    const auto *data = reinterpret_cast<const uchar *>(bytes.constData());
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (isForbiddenControl(data[i]))
            return controlCharacterText(data[i], i);
    }
    return bytes.contains("<!DOCTYPE") ? kDoctypeText : QString();
}

bool isWideEncoded(const QByteArray &bytes)
{
    return wideEncoding(bytes).has_value();
}

QString registerNamespace(const QString &uri, const QString &prefix)
{
    const StringPtr answer = newString();
    xmp_register_namespace(uri.toUtf8().constData(), prefix.toUtf8().constData(), answer.get());
    // Answers false when the prefix differs from the suggested one; only the code tells.
    throwOnError();
    return QString::fromUtf8(xmp_string_cstr(answer.get()),
                             qsizetype(xmp_string_len(answer.get())));
}

Packet::Packet(const QByteArray &bytes)
{
    // Both resources are held by smart pointers until the parse succeeds, so a bad_alloc or a
    // parse failure frees whichever was created.
    std::unique_ptr<_Xmp, XmpFree> xmp(xmp_new_empty());
    StringPtr scratch = newString();
    if (!xmp)
        throw std::bad_alloc();
    // The parse leaves the error slot as it was when it succeeds: only false means failure.
    if (!xmp_parse(xmp.get(), bytes.constData(), size_t(bytes.size())))
        throw Error {errorText(xmp_get_error())};
    // Ownership passes to the members only after every check; from here the destructor frees both.
    m_xmp = xmp.release();
    m_scratch = scratch.release();
}

Packet::~Packet()
{
    xmp_string_free(m_scratch);
    xmp_free(m_xmp);
}

bool Packet::property(const QByteArray &schema, const QByteArray &path, QByteArray *value,
                      quint32 *flags) const
{
    uint32_t bits = 0;
    const bool found
        = xmp_get_property(m_xmp, schema.constData(), path.constData(), m_scratch, &bits);
    // The error is checked before `found`, so a bad schema or path throws rather than reading as a
    // missing property.
    throwOnError();
    if (!found)
        return false;
    if (value)
        *value = QByteArray(xmp_string_cstr(m_scratch), qsizetype(xmp_string_len(m_scratch)));
    if (flags)
        *flags = bits;
    return true;
}

int Packet::arrayItemCount(const QByteArray &schema, const QByteArray &path) const
{
    // The C interface has no item count; items are numbered 1..n without gaps, so the
    // last one is found by doubling and then halving, a few lookups even for huge arrays.
    auto exists = [&](qint64 index) {
        uint32_t bits = 0;
        const bool found = xmp_get_array_item(m_xmp, schema.constData(), path.constData(),
                                              int32_t(index), m_scratch, &bits);
        throwOnError();
        return found;
    };
    if (!exists(1))
        return 0;
    qint64 present = 1;
    qint64 absent = 2;
    // The index is passed as int32_t, so probing stops past INT_MAX; qint64 keeps the doubling
    // itself from overflowing. Trace for five items: 1, 2 and 4 exist and 8 does not, leaving
    // present 4 and absent 8.
    while (absent <= INT_MAX && exists(absent)) {
        present = absent;
        absent *= 2;
    }
    // Continuing the trace: middle 6 is absent, then middle 5 is present, the gap is 1, and 5 is
    // returned.
    while (absent - present > 1) {
        const qint64 middle = present + (absent - present) / 2;
        if (exists(middle))
            present = middle;
        else
            absent = middle;
    }
    return int(present);
}

bool Packet::date(const QByteArray &schema, const QByteArray &path, DateTime *value) const
{
    // Zero-initialised so that fields the toolkit leaves unset read as 0.
    XmpDateTime raw {};
    uint32_t bits = 0;
    const bool found
        = xmp_get_property_date(m_xmp, schema.constData(), path.constData(), &raw, &bits);
    // A value that exists but does not parse as a date sets the error slot and throws here.
    throwOnError();
    if (!found)
        return false;
    *value = {raw.year,   raw.month,  raw.day,    raw.hour,    raw.minute,
              raw.second, raw.tzSign, raw.tzHour, raw.tzMinute};
    return true;
}

} // namespace XmpToolkit
} // namespace CVCore
