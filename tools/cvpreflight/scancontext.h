#ifndef CVPREFLIGHT_SCANCONTEXT_H
#define CVPREFLIGHT_SCANCONTEXT_H

#include "documentscan.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <QtGlobal>

#include <map>
#include <optional>
#include <string>
#include <vector>

// The state one document scan shares between the resource walk (documentscan.cpp) and the
// content-stream walk (contentwalker.cpp): the facts being gathered, their indexes, and
// the work limits.

// A hostile file (decompression bombs, forms that draw each other in a wide tree, millions
// of objects or inline images) ends within these; real print jobs stay far below them.
namespace Limits
{
constexpr size_t kStreamBytes = size_t(256) << 20; // one decoded content stream or page
constexpr quint64 kContentBytes = quint64(2) << 30; // all content read, each form use counted
constexpr quint64 kObjectVisits = 20000000;
constexpr quint64 kFormUses = 1000000;
constexpr int kNesting = 48; // forms in forms, resources in resources, colour spaces
constexpr size_t kIccBytes = size_t(64) << 20;
constexpr size_t kImageFacts = 200000;
constexpr int kDamageMessages = 20;
} // namespace Limits

// Thrown when a work limit is reached: the scan stops and says so (DocumentFacts::limit).
class LimitReached : public std::exception
{
public:
    explicit LimitReached(QString what) : m_what(std::move(what)) { }
    const char *what() const noexcept override { return "work limit reached"; }
    const QString &limit() const { return m_what; }

private:
    QString m_what;
};

enum class DecodeResult { Ok, Failed, TooLarge };

class ScanContext
{
public:
    ScanContext(QPDF &pdf, DocumentFacts &facts, const ScanRequest &request);

    void visit()
    {
        if (++m_visits > Limits::kObjectVisits)
            throw LimitReached(QStringLiteral("more than %1 objects").arg(Limits::kObjectVisits));
    }
    void countContent(size_t bytes);
    void countFormUse();

    void noteDamage(const QString &message);
    // Takes the warnings the PDF library has collected (repaired cross-reference tables,
    // bad objects, bad stream lengths) as damage.
    void drainWarnings();

    // Appends the decoded data of `stream` to `out`, which may grow to `cap` bytes. Failed
    // (and damage noted, naming `what`) when the data cannot be decoded.
    DecodeResult decode(QPDFObjectHandle stream, std::string *out, size_t cap, const QString &what);

    // Index into facts.fonts of the font dictionary `font`, recorded on first sight.
    int font(QPDFObjectHandle font);
    // Index into facts.rgb of this use of DeviceRGB.
    int rgbUse(RgbWay way, const Place &place, const QString &subject = QString());
    void rgbOnPage(int index, int page) { m_facts.rgb[size_t(index)].pages.insert(page); }
    void fontOnPage(int index, int page) { m_facts.fonts[size_t(index)].pages.insert(page); }
    // Keeps the placement if it is the worst one yet of the image `key`.
    void placeImage(const QString &key, const ImageFact &placement);

    QPDF &pdf;
    const ScanRequest request;

private:
    DocumentFacts &m_facts;
    quint64 m_visits = 0;
    quint64 m_contentBytes = 0;
    quint64 m_formUses = 0;
    std::map<QString, int> m_fontIndex;
    std::map<std::tuple<RgbWay, Place, QString>, int> m_rgbIndex;
    std::map<QString, size_t> m_imageIndex;
};

// A number object's value, or nothing for any other object.
std::optional<double> number(QPDFObjectHandle object);
// A positive integer (pixel sizes), or 0.
int positiveInt(QPDFObjectHandle object);
// "12 0 R" for indirect objects, empty for direct ones.
QString objectRef(QPDFObjectHandle object);
// A page attribute that may be inherited from the page tree (/Resources, /MediaBox,
// /CropBox, /Rotate); null when no node has it. A cycle of /Parent links ends.
QPDFObjectHandle inheritedKey(QPDFObjectHandle page, const char *key);

// One normal appearance stream of an annotation of a page.
struct Appearance
{
    QPDFObjectHandle annotation;
    QPDFObjectHandle stream;
};
// The normal appearances of the page's annotations: with `shownOnly`, the one each
// annotation shows now (its /AS state, or its only stream); otherwise every state's. Each
// annotation counts as visited work.
std::vector<Appearance> annotationAppearances(QPDFObjectHandle page, ScanContext &context,
                                              bool shownOnly);
// A PDF name ("/Helvetica#20Bold") as text without the slash; bytes that are not
// printable UTF-8 are written as #xx, as in PDF syntax.
QString nameText(const std::string &name);
// Whether a colour space is DeviceRGB or rests on it: Indexed, Pattern, Separation and
// DeviceN with an RGB base or alternate. ICCBased spaces are not DeviceRGB.
bool colourSpaceUsesRgb(QPDFObjectHandle space, int depth = 0);

// A PDF transformation matrix [a b c d e f]: x' = a x + c y + e, y' = b x + d y + f.
struct Matrix
{
    double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;

    // This matrix applied first, then `next` (PDF's "cm" gives M * CTM).
    Matrix then(const Matrix &next) const
    {
        return {a * next.a + b * next.c,          a * next.b + b * next.d,
                c * next.a + d * next.c,          c * next.b + d * next.d,
                e * next.a + f * next.c + next.e, e * next.b + f * next.d + next.f};
    }
    void apply(double x, double y, double *outX, double *outY) const
    {
        *outX = a * x + c * y + e;
        *outY = b * x + d * y + f;
    }
    // A /Matrix array of six numbers; identity when absent or malformed.
    static Matrix fromArray(QPDFObjectHandle array);
};

#endif // CVPREFLIGHT_SCANCONTEXT_H
