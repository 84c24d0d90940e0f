/*
 * Keeps the shared state of one PDF scan and the helpers that read PDF objects for it. Counters
 * throw LimitReached once a Limits value is passed, which ends the scan. Damage is counted in
 * full, but only a few messages are kept. Streams are decoded into a capped buffer. Fonts, RGB
 * uses and images are each recorded once in DocumentFacts through the maps, whose values are
 * indexes into the fact vectors. The free helpers turn malformed objects into null, zero, empty
 * text or the identity matrix instead of failing.
 */
#include "scancontext.h"

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDFExc.hh>

#include <cmath>
#include <stdexcept>

namespace
{

// Collects decoded stream data up to a cap. Going past it throws, which ends the decoding
// at once (the PDF library stops its filters), so a small compressed stream cannot fill
// the memory.
class CappedSink : public Pipeline
{
public:
    // `out` is not owned and must outlive the sink; data is appended after whatever `out` already
    // holds, so those bytes count against `cap` too.
    CappedSink(std::string *out, size_t cap)
        : Pipeline("cvpreflight", nullptr), m_out(out), m_cap(cap)
    { }

    void write(unsigned char const *data, size_t len) override
    {
        // Room is cap minus the current size; min keeps the unsigned subtraction from wrapping
        // when `out` is already past the cap. Example: cap 100 and size 90 leave room 10, so a
        // write of 11 throws; with size 120 the room is 0.
        if (len > m_cap - std::min(m_cap, m_out->size())) {
            // The flag, not the exception or the return value, is what decode checks to report
            // TooLarge.
            m_overflow = true;
            throw std::length_error("decoded stream data exceeds the limit");
        }
        m_out->append(reinterpret_cast<const char *>(data), len);
    }
    // Nothing is buffered, so there is nothing to flush.
    void finish() override { }

    bool overflow() const { return m_overflow; }

private:
    std::string *m_out;
    size_t m_cap;
    bool m_overflow = false;
};

// Appends the object and the file offset in parentheses when the warning has them. Detail "x",
// object "o" and offset 1234 give "x (o, offset 1234)"; offset 0 is treated as unknown.
QString warningText(const QPDFExc &warning)
{
    QString text = QString::fromStdString(warning.getMessageDetail());
    QStringList where;
    if (!warning.getObject().empty())
        where.append(QString::fromStdString(warning.getObject()));
    if (warning.getFilePosition() > 0)
        where.append(QStringLiteral("offset %1").arg(warning.getFilePosition()));
    if (!where.isEmpty())
        text += QStringLiteral(" (%1)").arg(where.join(QStringLiteral(", ")));
    return text;
}

// U+FFFD is what fromUtf8 puts in place of invalid bytes, so rejecting it makes nameText fall back
// to #xx escapes.
bool isPrintable(const QString &text)
{
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control || c == QChar::ReplacementCharacter)
            return false;
    }
    return true;
}

} // namespace

ScanContext::ScanContext(QPDF &pdf, DocumentFacts &facts, const ScanRequest &request)
    : pdf(pdf), request(request), m_facts(facts)
{ }

// The total runs over the whole scan and never resets. The message gives the limit in MiB: 2 GiB
// >> 20 is 2048.
void ScanContext::countContent(size_t bytes)
{
    m_contentBytes += bytes;
    if (m_contentBytes > Limits::kContentBytes)
        throw LimitReached(
            QStringLiteral("more than %1 MiB of content").arg(Limits::kContentBytes >> 20));
}

// The count is incremented before the test, so exactly kFormUses uses pass and the next one
// throws.
void ScanContext::countFormUse()
{
    if (++m_formUses > Limits::kFormUses)
        throw LimitReached(QStringLiteral("more than %1 uses of forms").arg(Limits::kFormUses));
}

// damageCount counts every problem, while only the first kDamageMessages texts are kept, so a
// report can give the full total.
void ScanContext::noteDamage(const QString &message)
{
    ++m_facts.damageCount;
    if (m_facts.damage.size() < Limits::kDamageMessages)
        m_facts.damage.append(message);
}

void ScanContext::drainWarnings()
{
    if (!pdf.anyWarnings())
        return;
    // Each warning goes through noteDamage, so the message cap and the count apply to them as
    // well.
    for (const QPDFExc &warning : pdf.getWarnings())
        noteDamage(warningText(warning));
}

DecodeResult ScanContext::decode(QPDFObjectHandle stream, std::string *out, size_t cap,
                                 const QString &what)
{
    if (!stream.isStream()) {
        noteDamage(QStringLiteral("%1 is not a stream").arg(what));
        return DecodeResult::Failed;
    }
    CappedSink sink(out, cap);
    // Every failure path resizes back to this length, so bytes appended by earlier calls survive
    // and only this call's partial output is dropped.
    const size_t before = out->size();
    bool attempted = false;
    bool ok = false;
    try {
        // Warnings are suppressed here because a failure is reported once, below, with
        // the place it belongs to.
        ok = stream.pipeStreamData(&sink, &attempted, 0, qpdf_dl_generalized, true, false);
    } catch (const std::length_error &) {
        // Only CappedSink throws length_error here; the overflow test below turns it into TooLarge
        // without noting damage.
        ok = false;
    } catch (const std::exception &e) {
        // Any other exception is damage: the partial output is dropped and the exception text is
        // kept with `what`.
        out->resize(before);
        noteDamage(
            QStringLiteral("%1 cannot be read: %2").arg(what, QString::fromStdString(e.what())));
        return DecodeResult::Failed;
    }
    if (sink.overflow()) {
        out->resize(before);
        return DecodeResult::TooLarge;
    }
    // Filters the library does not decode (or a failed filter) leave raw bytes, which
    // are no use as content.
    QPDFObjectHandle filter = stream.getDict().getKey("/Filter");
    // A /Filter that is a name or a non-empty array means encoded data; an absent key or an empty
    // array means the raw bytes are the content.
    const bool filtered = filter.isName() || (filter.isArray() && filter.getArrayNItems() > 0);
    // With a filter present and no decoding attempted, the sink received undecoded bytes, so those
    // are discarded like a failure.
    if (!ok || (filtered && !attempted)) {
        out->resize(before);
        noteDamage(QStringLiteral("%1 cannot be decoded").arg(what));
        return DecodeResult::Failed;
    }
    return DecodeResult::Ok;
}

// Decides whether the font is embedded. A Type0 font is judged by the descriptor of its first
// descendant. Any other font is judged by its own descriptor, and a stream under any of the three
// FontFile keys counts. A Type0 font without descendants ends with a null descriptor, so it counts
// as not embedded.
int ScanContext::font(QPDFObjectHandle font)
{
    FontFact fact;
    QPDFObjectHandle baseFont = font.getKey("/BaseFont");
    fact.name = baseFont.isName() ? nameText(baseFont.getName()) : QStringLiteral("(unnamed)");
    QPDFObjectHandle subtype = font.getKey("/Subtype");
    fact.subtype = subtype.isName() ? nameText(subtype.getName()) : QStringLiteral("(unknown)");
    fact.ref = objectRef(font);
    if (fact.subtype == QLatin1String("Type3")) {
        // Its glyphs are content streams in the file itself.
        fact.embedded = true;
    } else {
        QPDFObjectHandle described = font;
        if (fact.subtype == QLatin1String("Type0")) {
            QPDFObjectHandle descendants = font.getKey("/DescendantFonts");
            described = descendants.isArray() && descendants.getArrayNItems() > 0
                ? descendants.getArrayItem(0)
                : QPDFObjectHandle::newNull();
        }
        QPDFObjectHandle descriptor
            = described.isDictionary() ? described.getKey("/FontDescriptor") : described;
        if (descriptor.isDictionary()) {
            for (const char *key : {"/FontFile", "/FontFile2", "/FontFile3"}) {
                if (descriptor.getKey(key).isStream())
                    fact.embedded = true;
            }
        }
    }
    // Direct font dictionaries have no identity of their own; equal-looking ones are one
    // font, so a font repeated on every page is reported once.
    const QString key = fact.ref.isEmpty()
        ? QStringLiteral("direct\n%1\n%2\n%3").arg(fact.name, fact.subtype).arg(fact.embedded)
        : fact.ref;
    // Keys never clash. nameText escapes control bytes, so a name or subtype cannot contain the
    // newline separators. An object reference never begins with "direct".
    const auto found = m_fontIndex.find(key);
    if (found != m_fontIndex.end())
        return found->second;
    m_facts.fonts.push_back(fact);
    // Indexes stay valid because facts.fonts is only ever appended to here.
    const int index = int(m_facts.fonts.size() - 1);
    m_fontIndex.emplace(key, index);
    return index;
}

// One entry per (way, place, subject); the pages of the entry are added later through rgbOnPage,
// so repeated uses on many pages share one entry.
int ScanContext::rgbUse(RgbWay way, const Place &place, const QString &subject)
{
    const auto key = std::make_tuple(way, place, subject);
    const auto found = m_rgbIndex.find(key);
    if (found != m_rgbIndex.end())
        return found->second;
    RgbUse use;
    use.way = way;
    use.place = place;
    use.subject = subject;
    m_facts.rgb.push_back(use);
    const int index = int(m_facts.rgb.size() - 1);
    m_rgbIndex.emplace(key, index);
    return index;
}

// The image limit is checked only when a new key is added; further placements of a known image
// never throw.
void ScanContext::placeImage(const QString &key, const ImageFact &placement)
{
    const auto found = m_imageIndex.find(key);
    if (found == m_imageIndex.end()) {
        if (m_facts.images.size() >= Limits::kImageFacts)
            throw LimitReached(QStringLiteral("more than %1 images").arg(Limits::kImageFacts));
        m_facts.images.push_back(placement);
        m_imageIndex.emplace(key, m_facts.images.size() - 1);
        return;
    }
    ImageFact &worst = m_facts.images[found->second];
    // Compares the lower of the two resolutions, and a tie keeps the stored placement. With
    // 300×150 stored (150), a new 200×200 (200) is ignored, while a new 100×400 (100) replaces it.
    if (std::min(placement.ppiX, placement.ppiY) < std::min(worst.ppiX, worst.ppiY))
        worst = placement;
}

std::optional<double> number(QPDFObjectHandle object)
{
    if (!object.isNumber())
        return std::nullopt;
    const double value = object.getNumericValue();
    // Non-finite values are rejected too, so the matrix and resolution arithmetic that uses them
    // stays finite.
    if (!std::isfinite(value))
        return std::nullopt;
    return value;
}

int positiveInt(QPDFObjectHandle object)
{
    if (!object.isInteger())
        return 0;
    const long long value = object.getIntValue();
    // Only 1..2147483647 pass; zero, negative, too large and non-integer values all give 0, which
    // callers read as absent.
    return value > 0 && value <= 0x7fffffff ? int(value) : 0;
}

QString objectRef(QPDFObjectHandle object)
{
    if (!object.isIndirect())
        return QString();
    return QStringLiteral("%1 %2 R").arg(object.getObjectID()).arg(object.getGeneration());
}

QPDFObjectHandle inheritedKey(QPDFObjectHandle page, const char *key)
{
    QPDFObjectHandle node = page;
    // The loop stops at kNesting levels or at the first node that is not a dictionary. A null
    // value counts as absent and moves up to /Parent, while a value of the wrong type is still
    // returned.
    for (int level = 0; level < Limits::kNesting && node.isDictionary(); ++level) {
        QPDFObjectHandle value = node.getKey(key);
        if (!value.isNull())
            return value;
        node = node.getKey("/Parent");
    }
    return QPDFObjectHandle::newNull();
}

QString nameText(const std::string &name)
{
    // The bytes are kept as they are if they decode as UTF-8, contain no control or invalid
    // character and encode back to exactly the same bytes.
    const std::string bare = !name.empty() && name[0] == '/' ? name.substr(1) : name;
    const QString text = QString::fromUtf8(bare.data(), qsizetype(bare.size()));
    if (isPrintable(text) && text.toUtf8() == QByteArray(bare.data(), qsizetype(bare.size())))
        return text;
    QString escaped;
    for (const unsigned char c : bare) {
        // Otherwise every byte outside 0x21..0x7E, and '#' itself, becomes # with two lowercase
        // hex digits. Example: the bytes A, newline, B give "A#0aB".
        if (c > 0x20 && c < 0x7f && c != '#')
            escaped += QLatin1Char(char(c));
        else
            escaped += QStringLiteral("#%1").arg(c, 2, 16, QLatin1Char('0'));
    }
    return escaped;
}

bool colourSpaceUsesRgb(QPDFObjectHandle space, int depth)
{
    // Nesting deeper than 8 counts as not RGB, which ends self-referring arrays.
    if (depth > 8)
        return false;
    if (space.isName()) {
        const std::string &name = space.getName();
        return name == "/DeviceRGB" || name == "/RGB";
    }
    if (!space.isArray() || space.getArrayNItems() < 1)
        return false;
    QPDFObjectHandle family = space.getArrayItem(0);
    if (!family.isName())
        return false;
    const std::string &name = family.getName();
    const int items = space.getArrayNItems();
    if (name == "/DeviceRGB" || name == "/RGB")
        return true;
    // Indexed keeps its base, and Pattern its underlying space, at item 1. For example, [/Indexed
    // /DeviceRGB 255 …] finds DeviceRGB there. A bare /Pattern name reaches none of these branches
    // and gives false.
    if ((name == "/Indexed" || name == "/I" || name == "/Pattern") && items > 1)
        return colourSpaceUsesRgb(space.getArrayItem(1), depth + 1);
    // Separation and DeviceN keep their alternate space at item 2, after the colourant names.
    if ((name == "/Separation" || name == "/DeviceN") && items > 2)
        return colourSpaceUsesRgb(space.getArrayItem(2), depth + 1);
    return false;
}

Matrix Matrix::fromArray(QPDFObjectHandle array)
{
    // One non-numeric or non-finite element discards the whole array, not just that element.
    if (!array.isArray() || array.getArrayNItems() != 6)
        return Matrix();
    double v[6];
    for (int i = 0; i < 6; ++i) {
        const std::optional<double> item = number(array.getArrayItem(i));
        if (!item)
            return Matrix();
        v[i] = *item;
    }
    return {v[0], v[1], v[2], v[3], v[4], v[5]};
}

std::vector<Appearance> annotationAppearances(QPDFObjectHandle page, ScanContext &context,
                                              bool shownOnly)
{
    std::vector<Appearance> found;
    QPDFObjectHandle annotations = page.getKey("/Annots");
    if (!annotations.isArray())
        return found;
    for (int i = 0, n = annotations.getArrayNItems(); i < n; ++i) {
        // Every entry of /Annots is counted before its type is checked, so a huge array of junk
        // still reaches the object limit.
        context.visit();
        QPDFObjectHandle annotation = annotations.getArrayItem(i);
        if (!annotation.isDictionary())
            continue;
        QPDFObjectHandle appearances = annotation.getKey("/AP");
        if (!appearances.isDictionary())
            continue;
        QPDFObjectHandle normal = appearances.getKey("/N");
        // A single /N stream is taken whether or not `shownOnly` is set.
        if (normal.isStream()) {
            found.push_back(Appearance {annotation, normal});
        } else if (normal.isDictionary() && shownOnly) {
            QPDFObjectHandle state = annotation.getKey("/AS");
            // When /AS is missing or names no stream, this annotation contributes nothing.
            QPDFObjectHandle shown
                = state.isName() ? normal.getKey(state.getName()) : QPDFObjectHandle::newNull();
            if (shown.isStream())
                found.push_back(Appearance {annotation, shown});
        } else if (normal.isDictionary()) {
            for (auto state : normal.ditems()) {
                if (state.second.isStream())
                    found.push_back(Appearance {annotation, state.second});
            }
        }
    }
    return found;
}
