/*
 * Gives the report wording in English or German. The code always names a text by its English
 * string, and that string is looked up in a fixed table when German is chosen. Severity, check,
 * result and place names are mapped to their English text and go through the same lookup.
 * Placeholders such as %1 are part of both strings and are filled after translation, so both
 * languages take the same arguments. A text the table lacks is printed in English.
 */
#include "texts.h"

#include <cstring>

namespace
{

// The English string must match the string passed to t byte for byte, placeholders and punctuation
// included, or the lookup misses.
struct Translation
{
    const char *english;
    // UTF-8 text (ä, ü, ×), decoded with fromUtf8 when returned.
    const char *german;
};

// Every text of the reports; a text missing here is printed in English.
const Translation kGerman[] = {
    // Headings
    {"Preflight report", "Preflight-Bericht"},
    {"File", "Datei"},
    {"Profile", "Profil"},
    {"Document", "Dokument"},
    {"Checked", "Geprüft"},
    {"Result", "Ergebnis"},
    {"Page", "Seite"},
    {"Pages", "Seiten"},
    {"Object", "Objekt"},
    {"No hits.", "Keine Treffer."},
    {"PDF %1, %2 pages", "PDF %1, %2 Seiten"},
    {"not readable", "nicht lesbar"},
    {"%1 errors, %2 warnings, %3 infos", "%1 Fehler, %2 Warnungen, %3 Infos"},
    {"%1 hits", "%1 Treffer"},
    {"and %1 more", "und %1 weitere"},
    // Severities and results
    {"Error", "Fehler"},
    {"Warning", "Warnung"},
    {"Info", "Info"},
    {"no hits", "keine Treffer"},
    {"infos", "Infos"},
    {"warnings", "Warnungen"},
    {"errors", "Fehler"},
    // Check titles
    {"Damaged file", "Beschädigte Datei"},
    {"Encryption", "Verschlüsselung"},
    {"PDF version", "PDF-Version"},
    {"Fonts not embedded", "Nicht eingebettete Schriften"},
    {"DeviceRGB used", "DeviceRGB verwendet"},
    {"TrimBox missing", "TrimBox fehlt"},
    {"Image resolution too low", "Bildauflösung zu gering"},
    {"Output intent", "Output Intent"},
    {"Always a hit", "Immer ein Treffer"},
    {"Check incomplete", "Prüfung unvollständig"},
    // Places
    {"page content", "Seiteninhalt"},
    {"form XObject %1", "Form-XObject %1"},
    {"appearance of annotation %1", "Erscheinungsbild der Anmerkung %1"},
    {"appearance of an annotation", "Erscheinungsbild einer Anmerkung"},
    {"glyphs of Type3 font %1", "Glyphen der Type3-Schrift %1"},
    {"tiling pattern %1", "Kachelmuster %1"},
    {"page object", "Seitenobjekt"},
    {"page resources", "Seitenressourcen"},
    // Messages
    {"The file is empty (0 bytes).", "Die Datei ist leer (0 Byte)."},
    {"The file cannot be opened as a PDF document: %1",
     "Die Datei lässt sich nicht als PDF-Dokument öffnen: %1"},
    {"The file is damaged: a problem was found while reading it.",
     "Die Datei ist beschädigt: beim Lesen wurde ein Fehler gefunden."},
    {"The file is damaged: %1 problems were found while reading it.",
     "Die Datei ist beschädigt: beim Lesen wurden %1 Fehler gefunden."},
    {"The file is encrypted with a password; nothing else could be checked.",
     "Die Datei ist mit einem Kennwort verschlüsselt; sonst konnte nichts geprüft werden."},
    {"The file is encrypted (security handler revision %1).",
     "Die Datei ist verschlüsselt (Revision %1 des Sicherheits-Handlers)."},
    {"PDF version %1 is above %2.", "Die PDF-Version %1 liegt über %2."},
    {"Font %1 (%2) is not embedded.", "Die Schrift %1 (%2) ist nicht eingebettet."},
    {"DeviceRGB colour is set (%1).", "DeviceRGB-Farbe wird gesetzt (%1)."},
    {"An inline image uses DeviceRGB (%1).", "Ein Inline-Bild verwendet DeviceRGB (%1)."},
    {"Image %1 uses DeviceRGB.", "Das Bild %1 verwendet DeviceRGB."},
    {"Colour space %1 uses DeviceRGB (%2).", "Der Farbraum %1 verwendet DeviceRGB (%2)."},
    {"Shading %1 uses DeviceRGB (%2).", "Der Verlauf %1 verwendet DeviceRGB (%2)."},
    {"A transparency group uses DeviceRGB (%1).",
     "Eine Transparenzgruppe verwendet DeviceRGB (%1)."},
    {"The page has no TrimBox.", "Die Seite hat keine TrimBox."},
    {"%1 pages have no TrimBox.", "%1 Seiten haben keine TrimBox."},
    {"Image %1 (%2 × %3 pixels) is drawn at %4 × %5 ppi, below %6 ppi.",
     "Das Bild %1 (%2 × %3 Pixel) wird mit %4 × %5 ppi ausgegeben, unter %6 ppi."},
    {"Inline image %1 (%2, %3 × %4 pixels) is drawn at %5 × %6 ppi, below %7 ppi.",
     "Das Inline-Bild %1 (%2, %3 × %4 Pixel) wird mit %5 × %6 ppi ausgegeben, unter %7 ppi."},
    {"There is no output intent with /S /%1.", "Es gibt keinen Output Intent mit /S /%1."},
    {"The output intent profile (/S /%1) is damaged: %2.",
     "Das Profil des Output Intents (/S /%1) ist beschädigt: %2."},
    {"it is a %1 profile for %2, not an output profile for CMYK, Gray or RGB",
     "es ist ein %1-Profil für %2, kein Ausgabeprofil für CMYK, Gray oder RGB"},
    {"This check always reports a hit.", "Diese Prüfung meldet immer einen Treffer."},
    {"The checks stopped at a work limit (%1); the results are incomplete.",
     "Die Prüfung wurde an einer Arbeitsgrenze abgebrochen (%1); die Ergebnisse sind "
     "unvollständig."},
    {"%1 more hits of this check are not listed.",
     "%1 weitere Treffer dieser Prüfung sind nicht aufgeführt."},
};

} // namespace

// Only "de", in any letter case, selects German. Any other value, including "de-DE" or an empty
// string, gives English.
Texts::Texts(const QString &language)
    : m_german(language.compare(QLatin1String("de"), Qt::CaseInsensitive) == 0)
{ }

// A linear search with strcmp, so it compares content, not pointers: any literal with the same
// text matches, and the first entry wins if a text appears twice.
QString Texts::t(const char *english) const
{
    if (m_german) {
        for (const Translation &entry : kGerman) {
            if (std::strcmp(entry.english, english) == 0)
                return QString::fromUtf8(entry.german);
        }
    }
    // Reached both for English and for a German lookup that found nothing.
    return QString::fromUtf8(english);
}

QString Texts::severity(Severity severity) const
{
    switch (severity) {
    case Severity::Info:
        return t("Info");
    case Severity::Warning:
        return t("Warning");
    case Severity::Error:
        // Error falls out of the switch, so the return after it also covers values outside the
        // enum and every path returns.
        break;
    }
    return t("Error");
}

QString Texts::checkTitle(CheckType type) const
{
    switch (type) {
    case CheckType::PdfDamaged:
        return t("Damaged file");
    case CheckType::Encrypted:
        return t("Encryption");
    case CheckType::PdfVersionAbove:
        return t("PDF version");
    case CheckType::FontNotEmbedded:
        return t("Fonts not embedded");
    case CheckType::DeviceRGB:
        return t("DeviceRGB used");
    case CheckType::TrimBoxMissing:
        return t("TrimBox missing");
    case CheckType::ImageResolutionBelow:
        return t("Image resolution too low");
    case CheckType::OutputIntentMissing:
        return t("Output intent");
    case CheckType::AlwaysHit:
        return t("Always a hit");
    case CheckType::CheckIncomplete:
        // CheckIncomplete shares the closing return, which also catches unlisted values.
        break;
    }
    return t("Check incomplete");
}

// Exit codes rise with severity: 0 no hits, 1 infos, 2 warnings. Any other value, such as 3 or -1,
// reads "errors".
QString Texts::result(int exitCode) const
{
    switch (exitCode) {
    case 0:
        return t("no hits");
    case 1:
        return t("infos");
    case 2:
        return t("warnings");
    default:
        return t("errors");
    }
}

QString Texts::place(const Place &place) const
{
    switch (place.kind) {
    case PlaceKind::PageContent:
        return t("page content");
    case PlaceKind::PageResources:
        return t("page resources");
    case PlaceKind::Form:
        // arg is applied to the translated text, so both languages keep the reference in the same
        // spot.
        return t("form XObject %1").arg(place.ref);
    case PlaceKind::Annotation:
        // An annotation without a reference gets the sentence with no placeholder, not one with an
        // empty gap.
        return place.ref.isEmpty() ? t("appearance of an annotation")
                                   : t("appearance of annotation %1").arg(place.ref);
    case PlaceKind::Type3Glyphs:
        // The font's name is preferred; the reference is used only when the name is empty.
        return t("glyphs of Type3 font %1").arg(place.name.isEmpty() ? place.ref : place.name);
    case PlaceKind::TilingPattern:
        return t("tiling pattern %1").arg(place.ref);
    case PlaceKind::Page:
        // Page shares the closing return with any unlisted kind.
        break;
    }
    return t("page object");
}
