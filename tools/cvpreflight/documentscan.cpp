/*
 * Opens a PDF file with qpdf and gathers the plain facts the checks need: open state, version,
 * output intents with their ICC profiles, pages lacking a usable TrimBox, and the fonts and
 * DeviceRGB uses reachable from each page. `open` must come first, since `scan` returns at once
 * unless the file opened. In `scan`, ResourceWalk covers what resource dictionaries reach and
 * hands Type3 glyph procedures and tiling patterns to ContentWalker::rgbUsesOf, while
 * ContentWalker reads the page content itself. Both share one ScanContext, which records facts,
 * counts visits and raises LimitReached. A failure on one page becomes a damage note and the scan
 * goes on; a reached limit ends the whole scan and is kept in `facts.limit`.
 */
#include "documentscan.h"

#include "contentwalker.h"
#include "scancontext.h"

#include <qpdf/Constants.h>
#include <qpdf/QPDFExc.hh>

#include <QFile>
#include <QFileInfo>

#include <lcms2.h>

namespace
{

// 256 MiB (256 << 20 = 268435456 bytes): files up to this size are read into memory, larger ones
// from disk.
constexpr qint64 kInMemoryBytes = qint64(256) << 20;

// The fonts and uses of DeviceRGB reachable from one resource dictionary or form.
struct Summary
{
    // Ids handed out by the context for fonts and DeviceRGB uses; sets, so a font or use reached
    // by several paths is reported once per page.
    std::set<int> fonts;
    std::set<int> rgb;

    // Set union, so merging the same summary twice changes nothing.
    void merge(const Summary &other)
    {
        fonts.insert(other.fonts.begin(), other.fonts.end());
        rgb.insert(other.rgb.begin(), other.rgb.end());
    }
};

// Walks resource dictionaries: fonts (Type3 fonts and forms included), colour spaces,
// images, shadings, patterns and soft masks. What an indirect dictionary or form reaches
// is computed once and reused by every page sharing it; one on the current path is not
// entered again, so cyclic resources end.
class ResourceWalk
{
public:
    ResourceWalk(ScanContext &context, ContentWalker &walker) : m_context(context), m_walker(walker)
    { }

    // Gathers the page's resources (depth 0), the appearance streams of its annotations (depth 1)
    // and its own transparency group, then reports each font and DeviceRGB use once for this page
    // number.
    void page(QPDFObjectHandle page, QPDFObjectHandle resources, int number)
    {
        Summary summary;
        collect(resources, summary, 0, Place {PlaceKind::PageResources, QString(), QString()});
        // Every state an annotation can show carries its fonts and colours into the file.
        for (const Appearance &appearance : annotationAppearances(page, m_context, false))
            form(appearance.stream, summary, 1);
        // Asked only when colour is requested, because rgbUse registers a fact in the context.
        if (m_context.request.colour && groupUsesRgb(page))
            summary.rgb.insert(m_context.rgbUse(RgbWay::Group, Place {PlaceKind::Page, {}, {}}));
        for (const int font : summary.fonts)
            m_context.fontOnPage(font, number);
        for (const int use : summary.rgb)
            m_context.rgbOnPage(use, number);
    }

private:
    // `holder` is a page or a form dictionary; only a /Group dictionary whose /CS uses RGB counts.
    static bool groupUsesRgb(QPDFObjectHandle holder)
    {
        QPDFObjectHandle group = holder.getKey("/Group");
        return group.isDictionary() && colourSpaceUsesRgb(group.getKey("/CS"));
    }

    // Runs `fill` for an indirect object once and keeps what it found.
    template<typename Fill> void memoized(QPDFObjectHandle object, Summary &out, Fill fill)
    {
        // Direct objects have no object id, so they are filled each time they are met and never
        // cached.
        if (!object.isIndirect()) {
            fill(out);
            return;
        }
        const QPDFObjGen id = object.getObjGen();
        const auto known = m_memo.find(id);
        if (known != m_memo.end()) {
            out.merge(known->second);
            return;
        }
        // A failed insert means the object is already on the current path: a cycle, which then
        // adds nothing here instead of recursing without end.
        if (!m_onPath.insert(id).second)
            return;
        Summary found;
        // The id must leave m_onPath even when `fill` throws, since scan catches page errors and
        // goes on; a stale entry would make later pages treat the object as a cycle and skip it.
        try {
            fill(found);
        } catch (...) {
            m_onPath.erase(id);
            throw;
        }
        m_onPath.erase(id);
        out.merge(found);
        // Cached only after `fill` succeeded; an object whose fill threw has no entry and is tried
        // again by a later page.
        m_memo.emplace(id, std::move(found));
    }

    // Each entry counts as a visit against the context's budget; passing Limits::kNesting throws
    // LimitReached, which scan catches and records in facts.limit.
    void enter(int depth)
    {
        m_context.visit();
        if (depth > Limits::kNesting)
            throw LimitReached(
                QStringLiteral("resources nested deeper than %1").arg(Limits::kNesting));
    }

    void collect(QPDFObjectHandle resources, Summary &out, int depth, const Place &holder)
    {
        // Missing or non-dictionary resources add nothing and cost no visit.
        if (!resources.isDictionary())
            return;
        enter(depth);
        memoized(resources, out, [&](Summary &found) { fill(resources, found, depth, holder); });
    }

    void form(QPDFObjectHandle form, Summary &out, int depth)
    {
        if (!form.isStream())
            return;
        enter(depth);
        memoized(form, out, [&](Summary &found) {
            // Colour space and shading resources of the form are reported under the form's ref.
            const Place place {PlaceKind::Form, objectRef(form), QString()};
            QPDFObjectHandle dict = form.getDict();
            collect(dict.getKey("/Resources"), found, depth + 1, place);
            if (m_context.request.colour && groupUsesRgb(dict))
                found.rgb.insert(m_context.rgbUse(RgbWay::Group, place));
        });
    }

    static QString resourceName(const std::string &key, QPDFObjectHandle value)
    {
        // When objectRef gives an empty string, as for direct objects, only the name is used;
        // otherwise the name is followed by the object in parentheses.
        const QString ref = objectRef(value);
        const QString name = QLatin1Char('/') + nameText(key);
        return ref.isEmpty() ? name : QStringLiteral("%1 (%2)").arg(name, ref);
    }

    void fill(QPDFObjectHandle resources, Summary &found, int depth, const Place &holder)
    {
        // Fonts, XObjects and soft masks are walked even without colour, since forms and soft mask
        // groups can hold fonts; the colour-only parts come after the early return below.
        const bool colour = m_context.request.colour;
        QPDFObjectHandle fonts = resources.getKey("/Font");
        if (fonts.isDictionary()) {
            for (auto [key, font] : fonts.ditems()) {
                m_context.visit();
                if (font.isDictionary())
                    this->font(font, found, depth);
            }
        }
        QPDFObjectHandle xobjects = resources.getKey("/XObject");
        if (xobjects.isDictionary()) {
            for (auto [key, xobject] : xobjects.ditems()) {
                m_context.visit();
                if (!xobject.isStream())
                    continue;
                QPDFObjectHandle dict = xobject.getDict();
                QPDFObjectHandle subtype = dict.getKey("/Subtype");
                if (!subtype.isName())
                    continue;
                // Forms are followed for their resources; images only matter here for their colour
                // space.
                if (subtype.getName() == "/Form") {
                    form(xobject, found, depth + 1);
                } else if (colour && subtype.getName() == "/Image"
                           && colourSpaceUsesRgb(dict.getKey("/ColorSpace"))) {
                    // Reported with a default Place: an image is named by its own object in the
                    // subject.
                    found.rgb.insert(m_context.rgbUse(RgbWay::Image, Place(), objectRef(xobject)));
                }
            }
        }
        QPDFObjectHandle states = resources.getKey("/ExtGState");
        if (states.isDictionary()) {
            for (auto [key, state] : states.ditems()) {
                m_context.visit();
                if (!state.isDictionary())
                    continue;
                // A soft mask's group is a form like any other.
                QPDFObjectHandle mask = state.getKey("/SMask");
                // The group /G of a soft mask is walked one level deeper, like any form.
                if (mask.isDictionary())
                    form(mask.getKey("/G"), found, depth + 1);
            }
        }
        // Without colour nothing below can add a font.
        if (!colour)
            return;
        QPDFObjectHandle spaces = resources.getKey("/ColorSpace");
        if (spaces.isDictionary()) {
            for (auto [key, space] : spaces.ditems()) {
                m_context.visit();
                if (colourSpaceUsesRgb(space)) {
                    found.rgb.insert(m_context.rgbUse(RgbWay::ColourSpaceResource, holder,
                                                      resourceName(key, space)));
                }
            }
        }
        QPDFObjectHandle shadings = resources.getKey("/Shading");
        if (shadings.isDictionary()) {
            for (auto [key, shading] : shadings.ditems()) {
                m_context.visit();
                if (shading.isDictionary() && colourSpaceUsesRgb(shading.getKey("/ColorSpace"))) {
                    found.rgb.insert(
                        m_context.rgbUse(RgbWay::Shading, holder, resourceName(key, shading)));
                }
            }
        }
        QPDFObjectHandle patterns = resources.getKey("/Pattern");
        if (patterns.isDictionary()) {
            for (auto [key, pattern] : patterns.ditems()) {
                m_context.visit();
                QPDFObjectHandle p = pattern;
                // A stream is a tiling pattern: both its resources and the operators of its
                // content can use DeviceRGB, the latter found by the content walker with the
                // pattern's own resources.
                if (p.isStream()) {
                    // A tiling pattern: content with resources of its own.
                    const Place place {PlaceKind::TilingPattern, objectRef(p), QString()};
                    QPDFObjectHandle own = p.getDict().getKey("/Resources");
                    collect(own, found, depth + 1, place);
                    const std::set<int> uses = m_walker.rgbUsesOf(p, own, place);
                    found.rgb.insert(uses.begin(), uses.end());
                } else if (p.isDictionary()) {
                    QPDFObjectHandle shading = p.getKey("/Shading");
                    if (shading.isDictionary()
                        && colourSpaceUsesRgb(shading.getKey("/ColorSpace"))) {
                        found.rgb.insert(
                            m_context.rgbUse(RgbWay::Shading, holder, resourceName(key, p)));
                    }
                }
            }
        }
    }

    void font(QPDFObjectHandle font, Summary &found, int depth)
    {
        // The font is registered only for the fonts check, but a Type3 font is entered either way
        // because its resources and glyphs can use DeviceRGB.
        if (m_context.request.fonts)
            found.fonts.insert(m_context.font(font));
        QPDFObjectHandle subtype = font.getKey("/Subtype");
        if (!subtype.isName() || subtype.getName() != "/Type3")
            return;
        enter(depth + 1);
        // Memoized per font object, so glyph procedures of a font shared by many pages are read
        // once.
        memoized(font, found, [&](Summary &inside) {
            QPDFObjectHandle resources = font.getKey("/Resources");
            const QString ref = objectRef(font);
            collect(resources, inside, depth + 2, Place {PlaceKind::Type3Glyphs, ref, QString()});
            QPDFObjectHandle procedures = font.getKey("/CharProcs");
            if (!m_context.request.colour || !procedures.isDictionary())
                return;
            QPDFObjectHandle baseFont = font.getKey("/BaseFont");
            // /BaseFont is preferred for the place's name, /Name used when it is absent.
            QPDFObjectHandle name = baseFont.isName() ? baseFont : font.getKey("/Name");
            const Place place {PlaceKind::Type3Glyphs, ref,
                               name.isName() ? nameText(name.getName()) : QString()};
            for (auto [key, glyph] : procedures.ditems()) {
                m_context.visit();
                // Each glyph procedure is read with the font's resources.
                const std::set<int> uses = m_walker.rgbUsesOf(glyph, resources, place);
                inside.rgb.insert(uses.begin(), uses.end());
            }
        });
    }

    ScanContext &m_context;
    ContentWalker &m_walker;
    std::map<QPDFObjGen, Summary> m_memo;
    std::set<QPDFObjGen> m_onPath;
};

QString signatureText(cmsUInt32Number signature)
{
    QString text;
    // Takes the four bytes from most to least significant; bytes outside printable ASCII become
    // '?', and trailing spaces are trimmed, so the RGB signature (bytes 'R','G','B',' ') gives
    // "RGB".
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = char((signature >> shift) & 0xff);
        text += c >= 0x20 && c < 0x7f ? QLatin1Char(c) : QLatin1Char('?');
    }
    return text.trimmed();
}

// Opens the output intent's ICC profile with the colour engine: it must open, be an
// output profile (PDF/X insists on one; other intents may also carry a display
// profile) for CMYK, Gray or RGB, have the channels the stream's /N says, and its colour
// tables must make a transform, which reads them.
void examineOutputProfile(const std::string &data, int channels, OutputIntentFact *fact)
{
    // A context per call keeps the silenced error handler below local to this examination.
    cmsContext context = cmsCreateContext(nullptr, nullptr);
    if (!context) {
        fact->state = IntentProfileState::Unreadable;
        fact->detail = QStringLiteral("the colour engine did not start");
        return;
    }
    // Library messages are dropped; failures are reported through fact->state and fact->detail
    // instead.
    cmsSetLogErrorHandlerTHR(context, [](cmsContext, cmsUInt32Number, const char *) {});
    cmsHPROFILE profile
        = cmsOpenProfileFromMemTHR(context, data.data(), cmsUInt32Number(data.size()));
    if (!profile) {
        fact->state = IntentProfileState::Unreadable;
        fact->detail = QStringLiteral("it is not an ICC profile the colour engine can open");
        cmsDeleteContext(context);
        return;
    }
    const cmsProfileClassSignature deviceClass = cmsGetDeviceClass(profile);
    const cmsColorSpaceSignature space = cmsGetColorSpace(profile);
    fact->deviceClass = signatureText(deviceClass);
    fact->colourSpace = signatureText(space);
    cmsUInt32Number format = 0;
    int profileChannels = 0;
    // The 16-bit input format for the test transform; any other colour space leaves
    // profileChannels at 0 and the profile counts as not an output profile.
    if (space == cmsSigCmykData) {
        format = TYPE_CMYK_16;
        profileChannels = 4;
    } else if (space == cmsSigRgbData) {
        format = TYPE_RGB_16;
        profileChannels = 3;
    } else if (space == cmsSigGrayData) {
        format = TYPE_GRAY_16;
        profileChannels = 1;
    }
    // Reads fact->subtype, so the caller must set it first: a display profile is accepted for any
    // intent except GTS_PDFX.
    const bool classFits = deviceClass == cmsSigOutputClass
        || (deviceClass == cmsSigDisplayClass && fact->subtype != QLatin1String("GTS_PDFX"));
    if (!classFits || profileChannels == 0) {
        fact->state = IntentProfileState::NotOutput;
    } else if (channels > 0 && channels != profileChannels) {
        fact->state = IntentProfileState::Unreadable;
        fact->detail = QStringLiteral("the stream says /N %1 but the profile has %2 channels")
                           .arg(channels)
                           .arg(profileChannels);
    } else {
        cmsHPROFILE lab = cmsCreateLab4ProfileTHR(context, nullptr);
        // Building a transform to Lab is the test itself; no colour is converted with it, so it is
        // deleted as soon as it exists.
        cmsHTRANSFORM transform = lab
            ? cmsCreateTransformTHR(context, profile, format, lab, TYPE_Lab_DBL,
                                    INTENT_RELATIVE_COLORIMETRIC,
                                    cmsFLAGS_NOCACHE | cmsFLAGS_NOOPTIMIZE)
            : nullptr;
        if (transform) {
            fact->state = IntentProfileState::Ok;
            cmsDeleteTransform(transform);
        } else {
            fact->state = IntentProfileState::Unreadable;
            fact->detail = QStringLiteral("its colour tables cannot be used");
        }
        // Profiles are closed only after the transform is gone, and the context last.
        if (lab)
            cmsCloseProfile(lab);
    }
    cmsCloseProfile(profile);
    cmsDeleteContext(context);
}

} // namespace

ScanRequest ScanRequest::forProfile(const Profile &profile)
{
    // Each fact is gathered only when the profile holds the check that reads it; all others stay
    // false.
    ScanRequest request;
    request.fonts = profile.has(CheckType::FontNotEmbedded);
    request.colour = profile.has(CheckType::DeviceRGB);
    request.images = profile.has(CheckType::ImageResolutionBelow);
    request.trimBox = profile.has(CheckType::TrimBoxMissing);
    request.outputIntents = profile.has(CheckType::OutputIntentMissing);
    return request;
}

struct DocumentScan::Impl
{
    // Declared before `pdf`, so members are destroyed in reverse order and the buffer given to
    // processMemoryFile outlives the QPDF object.
    QByteArray data; // the whole file, when it is read from memory; outlives pdf
    std::unique_ptr<QPDF> pdf;
    std::vector<QPDFObjectHandle> pages;
    DocumentFacts facts;

    void outputIntents(ScanContext &context);
};

DocumentScan::DocumentScan() : d(new Impl) { }

DocumentScan::~DocumentScan() = default;

const DocumentFacts &DocumentScan::facts() const
{
    return d->facts;
}

QPDF *DocumentScan::pdf()
{
    // A QPDF object from a failed open stays private.
    return d->facts.openState == OpenState::Opened ? d->pdf.get() : nullptr;
}

void DocumentScan::open(const QString &path)
{
    DocumentFacts &facts = d->facts;
    // A missing file also reports size 0 here, so it ends as Empty too.
    facts.fileSize = QFileInfo(path).size();
    if (facts.fileSize == 0) {
        facts.openState = OpenState::Empty;
        return;
    }
    d->pdf = std::make_unique<QPDF>();
    // A default request: this context serves only to collect warnings and damage during opening.
    ScanContext context(*d->pdf, facts, ScanRequest());
    try {
        // Warnings are collected, not printed: they are the evidence of damage.
        d->pdf->setSuppressWarnings(true);
        // The library reads a file object by object, each a seek and a read; from memory
        // the same work takes a fraction of the time. Very large files are read from disk.
        QFile file(path);
        if (facts.fileSize <= kInMemoryBytes && file.open(QIODevice::ReadOnly))
            d->data = file.readAll();
        // Memory is used only when the whole file was read; a failed open, a short read or a file
        // above the threshold falls back to disk, and the clear drops any partial buffer.
        if (!d->data.isEmpty() && d->data.size() == facts.fileSize) {
            const QByteArray description = QFile::encodeName(path);
            d->pdf->processMemoryFile(description.constData(), d->data.constData(),
                                      size_t(d->data.size()));
        } else {
            d->data.clear();
            d->pdf->processFile(QFile::encodeName(path).constData());
        }
        // Reading the catalog here makes a file without a usable root fail inside this try, as
        // Unreadable, rather than later during scan.
        d->pdf->getRoot();
        d->pages = d->pdf->getAllPages();
        facts.openState = OpenState::Opened;
        facts.pageCount = int(d->pages.size());
        int revision = 0;
        int permissions = 0;
        facts.encrypted = d->pdf->isEncrypted(revision, permissions);
        facts.encryptionRevision = revision;
    } catch (const QPDFExc &e) {
        // A password error means the user password is missing; any other library error means
        // unreadable.
        facts.openState = e.getErrorCode() == qpdf_e_password ? OpenState::PasswordLocked
                                                              : OpenState::Unreadable;
        facts.openError = QString::fromStdString(e.getMessageDetail());
    } catch (const std::exception &e) {
        facts.openState = OpenState::Unreadable;
        facts.openError = QString::fromStdString(e.what());
    }
    // Drained even after a failure, so the warnings met before it are kept as damage.
    context.drainWarnings();
    // isEncrypted was never reached on a password failure, yet the file is surely encrypted.
    if (facts.openState == OpenState::PasswordLocked)
        facts.encrypted = true;
}

void DocumentScan::scan(const ScanRequest &request, const std::function<void(int, int)> &progress)
{
    DocumentFacts &facts = d->facts;
    if (facts.openState != OpenState::Opened)
        return;
    QPDF &pdf = *d->pdf;
    ScanContext context(pdf, facts, request);
    ContentWalker walker(context);
    ResourceWalk resources(context, walker);
    try {
        // The header version first; the catalog may raise it below.
        PdfVersion::parse(QString::fromStdString(pdf.getPDFVersion()), &facts.version);
        // A catalog /Version overrides the header when it is later (PDF 1.4 and up).
        QPDFObjectHandle catalogVersion = pdf.getRoot().getKey("/Version");
        PdfVersion later;
        // Header 1.4 with catalog /1.7 gives 1.7; catalog /1.3 with header 1.6 leaves 1.6.
        if (catalogVersion.isName() && PdfVersion::parse(nameText(catalogVersion.getName()), &later)
            && facts.version < later)
            facts.version = later;
        if (request.outputIntents)
            d->outputIntents(context);

        const int count = int(d->pages.size());
        for (int i = 0; i < count; ++i) {
            const int pageNumber = i + 1;
            QPDFObjectHandle page = d->pages[size_t(i)];
            try {
                context.visit();
                if (request.trimBox) {
                    // TrimBox is not inherited: each page must have its own.
                    QPDFObjectHandle box = page.getKey("/TrimBox");
                    // All four entries must be numbers; a missing or malformed box counts as
                    // missing.
                    bool valid = box.isArray() && box.getArrayNItems() == 4;
                    for (int k = 0; valid && k < 4; ++k)
                        valid = number(box.getArrayItem(k)).has_value();
                    if (!valid)
                        facts.pagesWithoutTrimBox.push_back(pageNumber);
                }
                // Unlike TrimBox, /Resources is inherited from the page tree, so the page's
                // ancestors are consulted.
                QPDFObjectHandle pageResources = inheritedKey(page, "/Resources");
                if (request.fonts || request.colour)
                    resources.page(page, pageResources, pageNumber);
                if (request.colour || request.images)
                    walker.walkPage(page, pageResources, pageNumber);
            } catch (const LimitReached &) {
                throw;
            } catch (const std::exception &e) {
                context.noteDamage(QStringLiteral("page %1 cannot be read: %2")
                                       .arg(pageNumber)
                                       .arg(QString::fromStdString(e.what())));
            }
            // Drained after every page, failed ones included, before progress is reported.
            context.drainWarnings();
            if (progress)
                progress(pageNumber, count);
        }
    } catch (const LimitReached &e) {
        facts.limit = e.limit();
    } catch (const std::exception &e) {
        context.noteDamage(QString::fromStdString(e.what()));
    }
    context.drainWarnings();
}

void DocumentScan::Impl::outputIntents(ScanContext &context)
{
    QPDFObjectHandle intents = pdf->getRoot().getKey("/OutputIntents");
    if (!intents.isArray())
        return;
    // One fact per dictionary entry; other array items are skipped.
    for (int i = 0, n = intents.getArrayNItems(); i < n; ++i) {
        context.visit();
        QPDFObjectHandle intent = intents.getArrayItem(i);
        if (!intent.isDictionary())
            continue;
        OutputIntentFact fact;
        fact.ref = objectRef(intent);
        QPDFObjectHandle subtype = intent.getKey("/S");
        fact.subtype = subtype.isName() ? nameText(subtype.getName()) : QString();
        QPDFObjectHandle profile = intent.getKey("/DestOutputProfile");
        // A missing profile is a state of its own, not an error.
        if (profile.isNull()) {
            fact.state = IntentProfileState::None;
        } else if (!profile.isStream()) {
            fact.state = IntentProfileState::Unreadable;
            fact.detail = QStringLiteral("it is not a stream");
        } else {
            std::string data;
            const QString what
                = QStringLiteral("the output intent profile %1").arg(objectRef(profile));
            // Decoding is capped at Limits::kIccBytes, so a huge profile stream is refused rather
            // than expanded.
            switch (context.decode(profile, &data, Limits::kIccBytes, what)) {
            case DecodeResult::TooLarge:
                fact.state = IntentProfileState::Unreadable;
                // Shifting by 20 turns bytes into MiB, rounding down.
                fact.detail
                    = QStringLiteral("it is larger than %1 MiB").arg(Limits::kIccBytes >> 20);
                break;
            case DecodeResult::Failed:
                fact.state = IntentProfileState::Unreadable;
                fact.detail = QStringLiteral("its data cannot be decoded");
                break;
            case DecodeResult::Ok:
                // /N is passed so the profile's channel count can be compared with what the stream
                // declares.
                examineOutputProfile(data, positiveInt(profile.getDict().getKey("/N")), &fact);
                break;
            }
        }
        facts.intents.push_back(fact);
    }
}
