#ifndef CVPREFLIGHT_DOCUMENTSCAN_H
#define CVPREFLIGHT_DOCUMENTSCAN_H

#include "profile.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <set>
#include <vector>

class QPDF;

// What a scan of a PDF file found, as plain facts; the checks (checks.h) turn them into
// hits. Nothing here depends on the profile's severities or thresholds, so one scan
// serves every check of a profile, repeated checks included.

enum class OpenState {
    Opened,
    Empty, // 0 bytes
    Unreadable, // not a PDF, or damaged beyond opening
    PasswordLocked, // encrypted with a user password we do not have
};

// A place in the document that holds content or resources.
enum class PlaceKind {
    PageContent,
    PageResources, // the resource dictionary of pages
    Form, // a form XObject
    Annotation, // an annotation's appearance stream
    Type3Glyphs, // the glyph procedures of a Type3 font
    TilingPattern,
    Page, // the page object itself (its transparency group)
};

struct Place
{
    PlaceKind kind = PlaceKind::PageContent;
    QString ref; // "12 0 R", or empty for direct objects and page content
    QString name; // the font name for Type3Glyphs

    bool operator<(const Place &other) const
    {
        if (kind != other.kind)
            return kind < other.kind;
        return ref != other.ref ? ref < other.ref : name < other.name;
    }
};

// How DeviceRGB came to be used.
enum class RgbWay {
    Operator, // rg, RG, or cs/CS with /DeviceRGB in a content stream
    InlineImage, // an inline image in DeviceRGB (or Indexed on it)
    Image, // an image XObject
    ColourSpaceResource, // an entry of a /ColorSpace resource dictionary
    Shading, // a shading (resource or shading pattern)
    Group, // the colour space of a transparency group
};

struct RgbUse
{
    RgbWay way = RgbWay::Operator;
    Place place; // Operator, InlineImage, Group: where; others: the place holding it
    QString subject; // resource name or object of the image, colour space or shading
    std::set<int> pages;
};

struct FontFact
{
    QString name; // /BaseFont, as the file spells it
    QString subtype; // Type1, TrueType, Type0, Type3, ...
    QString ref; // "12 0 R", empty for direct font dictionaries
    bool embedded = false;
    std::set<int> pages;
};

// The worst (lowest resolution) placement of one image.
struct ImageFact
{
    QString ref; // image XObjects: "12 0 R"
    bool inlineImage = false;
    Place owner; // inline images: the content stream holding it ...
    int ordinal = 0; // ... and which one in that stream, from 1
    int page = 0; // for PageContent owners also the page the stream belongs to
    int width = 0; // pixels
    int height = 0;
    double ppiX = 0;
    double ppiY = 0;
    double box[4] = {0, 0, 0, 0}; // where it is drawn, in the page's default space
};

enum class IntentProfileState {
    None, // no /DestOutputProfile
    Ok,
    Unreadable, // not a stream, cannot be decoded, or refused by the colour engine
    NotOutput, // opened, but not an output profile for CMYK, Gray or RGB
};

struct OutputIntentFact
{
    QString subtype; // /S without the slash
    QString ref;
    IntentProfileState state = IntentProfileState::None;
    QString deviceClass; // the ICC device class, "prtr", "mntr", ...
    QString colourSpace; // the ICC data colour space, "CMYK", "RGB", ...
    QString detail; // why it is unreadable
};

struct DocumentFacts
{
    OpenState openState = OpenState::Unreadable;
    QString openError;
    qint64 fileSize = 0;
    int damageCount = 0; // problems met while reading the file
    QStringList damage; // the first of them, worded by the PDF library
    bool encrypted = false;
    int encryptionRevision = 0;
    PdfVersion version;
    int pageCount = 0;
    std::vector<FontFact> fonts;
    std::vector<RgbUse> rgb;
    std::vector<int> pagesWithoutTrimBox;
    std::vector<ImageFact> images;
    std::vector<OutputIntentFact> intents;
    QString limit; // the work limit that stopped the scan, or empty
};

// What to look for; each costs time, so only what the profile needs is gathered.
struct ScanRequest
{
    bool fonts = false;
    bool colour = false;
    bool images = false;
    bool trimBox = false;
    bool outputIntents = false;

    static ScanRequest forProfile(const Profile &profile);
};

// Opens one PDF file and gathers its facts. Never throws: every failure of the PDF
// library becomes a fact (damage, unreadable) and work is bounded, so hostile files end.
// One thread.
class DocumentScan
{
public:
    DocumentScan();
    ~DocumentScan();
    DocumentScan(const DocumentScan &) = delete;
    DocumentScan &operator=(const DocumentScan &) = delete;

    void open(const QString &path);
    // `progress(pagesDone, pageCount)` is called after each page.
    void scan(const ScanRequest &request, const std::function<void(int, int)> &progress);
    const DocumentFacts &facts() const;
    // The open document (for the annotated copy), or null when it could not be opened.
    QPDF *pdf();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

#endif // CVPREFLIGHT_DOCUMENTSCAN_H
