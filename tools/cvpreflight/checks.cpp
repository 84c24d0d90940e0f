/*
 * Turns the facts a document scan gathered into worded hits, one profile check at a time. evaluate
 * first deals with files that never opened, answering with a single error hit. Otherwise it calls
 * run for each check in profile order, appends the hits, and adds a CheckIncomplete error when the
 * scan stopped at a work limit. run builds each hit through makeHit, then sorts the check's hits
 * by first page and caps how many it lists. worstSeverity and pageRanges summarise hits for the
 * report.
 */
#include "checks.h"

#include <algorithm>
#include <cmath>

namespace
{

// A longer list is cut to this many hits plus one hit that counts the rest, so a check returns at
// most 1001 hits.
constexpr size_t kHitsPerCheck = 1000;

// Rounds to one decimal for messages. 149.96 becomes 1499.6, rounds to 1500 and prints as 150;
// 72.34 prints as 72.3.
QString ppiText(double ppi)
{
    return QString::number(std::round(ppi * 10) / 10);
}

// A std::set is already ordered and free of duplicates, so the list comes out ascending, as
// Hit::pages requires.
std::vector<int> pageList(const std::set<int> &pages)
{
    return std::vector<int>(pages.begin(), pages.end());
}

// Hits without pages sort as page 0, ahead of every page hit. With stable_sort, hits on the same
// first page keep the order the check found them in.
bool byFirstPage(const Hit &a, const Hit &b)
{
    const int pa = a.pages.empty() ? 0 : a.pages.front();
    const int pb = b.pages.empty() ? 0 : b.pages.front();
    return pa < pb;
}

// Hits from run take their type and severity from the check, so the severity a profile chose
// carries through unchanged.
Hit makeHit(const Check &check, const QString &message)
{
    Hit hit;
    hit.check = check.type;
    hit.severity = check.severity;
    hit.message = message;
    return hit;
}

// Picks the wording by how DeviceRGB was used; Image hits name the image rather than the place it
// was used. The Group case, and any value the switch does not name, reach the transparency-group
// text after the switch.
QString rgbMessage(const RgbUse &use, const Texts &texts)
{
    const QString place = texts.place(use.place);
    switch (use.way) {
    case RgbWay::Operator:
        return texts.t("DeviceRGB colour is set (%1).").arg(place);
    case RgbWay::InlineImage:
        return texts.t("An inline image uses DeviceRGB (%1).").arg(place);
    case RgbWay::Image:
        return texts.t("Image %1 uses DeviceRGB.").arg(use.subject);
    case RgbWay::ColourSpaceResource:
        return texts.t("Colour space %1 uses DeviceRGB (%2).").arg(use.subject, place);
    case RgbWay::Shading:
        return texts.t("Shading %1 uses DeviceRGB (%2).").arg(use.subject, place);
    case RgbWay::Group:
        break;
    }
    return texts.t("A transparency group uses DeviceRGB (%1).").arg(place);
}

// Produces the hits of one check from the scan's facts. A check whose condition is not met gives
// an empty list.
std::vector<Hit> run(const Check &check, const DocumentFacts &facts, const Texts &texts)
{
    std::vector<Hit> hits;
    switch (check.type) {
    case CheckType::PdfDamaged:
        if (facts.damageCount > 0) {
            Hit hit = makeHit(check,
                              facts.damageCount == 1
                                  ? texts.t("The file is damaged: a problem was found while "
                                            "reading it.")
                                  : texts
                                        .t("The file is damaged: %1 problems were found while "
                                           "reading it.")
                                        .arg(facts.damageCount));
            // Details hold the recorded damage lines. When more problems were counted than lines
            // were kept, one more line gives the remainder: 12 counted with 10 kept adds "and 2
            // more".
            hit.details = facts.damage;
            if (facts.damageCount > facts.damage.size())
                hit.details.append(
                    texts.t("and %1 more").arg(facts.damageCount - facts.damage.size()));
            hits.push_back(hit);
        }
        break;
    case CheckType::Encrypted:
        if (facts.encrypted) {
            hits.push_back(makeHit(check,
                                   texts
                                       .t("The file is encrypted (security handler "
                                          "revision %1).")
                                       .arg(facts.encryptionRevision)));
        }
        break;
    case CheckType::PdfVersionAbove:
        // Fires only when the file's version is strictly above the profile's limit; an equal
        // version passes.
        if (check.version < facts.version) {
            hits.push_back(makeHit(check,
                                   texts.t("PDF version %1 is above %2.")
                                       .arg(facts.version.toString(), check.version.toString())));
        }
        break;
    case CheckType::FontNotEmbedded:
        for (const FontFact &font : facts.fonts) {
            if (font.embedded)
                continue;
            Hit hit = makeHit(
                check, texts.t("Font %1 (%2) is not embedded.").arg(font.name, font.subtype));
            hit.pages = pageList(font.pages);
            hit.object = font.ref;
            hits.push_back(hit);
        }
        break;
    case CheckType::DeviceRGB:
        for (const RgbUse &use : facts.rgb) {
            if (use.pages.empty())
                continue; // found in resources no page reaches
            Hit hit = makeHit(check, rgbMessage(use, texts));
            hit.pages = pageList(use.pages);
            // Image uses point at the image object itself, while other uses point at the content
            // stream, form or annotation where they happened.
            hit.object = use.way == RgbWay::Image ? use.subject : use.place.ref;
            hits.push_back(hit);
        }
        break;
    case CheckType::TrimBoxMissing:
        // Gives one hit for the whole check, listing every page without a TrimBox, rather than one
        // hit per page.
        if (!facts.pagesWithoutTrimBox.empty()) {
            const size_t count = facts.pagesWithoutTrimBox.size();
            Hit hit = makeHit(check,
                              count == 1 ? texts.t("The page has no TrimBox.")
                                         : texts.t("%1 pages have no TrimBox.").arg(count));
            hit.pages = facts.pagesWithoutTrimBox;
            hits.push_back(hit);
        }
        break;
    case CheckType::ImageResolutionBelow:
        for (const ImageFact &image : facts.images) {
            // The lower of the two directions decides. At 300 × 200 ppi against a limit of 250,
            // 200 is below, so the image is reported; an image at exactly the limit passes.
            if (std::min(image.ppiX, image.ppiY) >= check.ppi)
                continue;
            QString message;
            if (image.inlineImage) {
                message = texts
                              .t("Inline image %1 (%2, %3 × %4 pixels) is drawn at %5 × %6 ppi, "
                                 "below %7 ppi.")
                              .arg(image.ordinal)
                              .arg(texts.place(image.owner))
                              .arg(image.width)
                              .arg(image.height)
                              .arg(ppiText(image.ppiX), ppiText(image.ppiY), ppiText(check.ppi));
            } else {
                message
                    = texts.t("Image %1 (%2 × %3 pixels) is drawn at %4 × %5 ppi, below %6 ppi.")
                          .arg(image.ref)
                          .arg(image.width)
                          .arg(image.height)
                          .arg(ppiText(image.ppiX), ppiText(image.ppiY), ppiText(check.ppi));
            }
            Hit hit = makeHit(check, message);
            // Each image fact is one placement on one page, so the hit carries that single page
            // and the drawn box that annotations use.
            hit.pages = {image.page};
            // Inline images have no object of their own, so the hit points at the content stream
            // or form that holds them.
            hit.object = image.inlineImage ? image.owner.ref : image.ref;
            hit.hasBox = true;
            std::copy(image.box, image.box + 4, hit.box);
            hits.push_back(hit);
        }
        break;
    case CheckType::OutputIntentMissing: {
        // found is set by any intent with the wanted subtype, damaged or not, so the "no output
        // intent" hit appears only when none has that subtype. Each matching intent with a bad
        // profile gives its own hit.
        bool found = false;
        for (const OutputIntentFact &intent : facts.intents) {
            if (intent.subtype != check.subtype)
                continue;
            found = true;
            QString problem;
            if (intent.state == IntentProfileState::Unreadable) {
                problem = intent.detail;
            } else if (intent.state == IntentProfileState::NotOutput) {
                problem = texts
                              .t("it is a %1 profile for %2, not an output profile for CMYK, Gray "
                                 "or RGB")
                              .arg(intent.deviceClass, intent.colourSpace);
            }
            // A profile whose state is neither Unreadable nor NotOutput leaves problem empty and
            // gives no hit.
            if (!problem.isEmpty()) {
                Hit hit = makeHit(check,
                                  texts.t("The output intent profile (/S /%1) is damaged: %2.")
                                      .arg(check.subtype, problem));
                hit.object = intent.ref;
                hits.push_back(hit);
            }
        }
        if (!found)
            hits.push_back(makeHit(
                check, texts.t("There is no output intent with /S /%1.").arg(check.subtype)));
        break;
    }
    case CheckType::AlwaysHit:
        hits.push_back(makeHit(check, texts.t("This check always reports a hit.")));
        break;
    // Gives no hit here; evaluate adds the CheckIncomplete hit itself when facts.limit is set.
    case CheckType::CheckIncomplete:
        break;
    }
    // Sorting comes before the cap, so the hits kept are those on the earliest pages. The count
    // hit is appended after sorting and so stays last.
    std::stable_sort(hits.begin(), hits.end(), byFirstPage);
    if (hits.size() > kHitsPerCheck) {
        const size_t more = hits.size() - kHitsPerCheck;
        hits.resize(kHitsPerCheck);
        hits.push_back(
            makeHit(check, texts.t("%1 more hits of this check are not listed.").arg(more)));
    }
    return hits;
}

} // namespace

// The three states that stop early return before any profile check runs, so their single hit is an
// error whatever the profile says. An opened file gets each check's hits in profile order, with
// the work-limit hit last.
std::vector<Hit> evaluate(const Profile &profile, const DocumentFacts &facts, const Texts &texts)
{
    std::vector<Hit> hits;
    // A check built on the spot, used only for hits that do not come from the profile.
    Check unopened;
    unopened.severity = Severity::Error;
    switch (facts.openState) {
    case OpenState::Empty:
        unopened.type = CheckType::PdfDamaged;
        hits.push_back(makeHit(unopened, texts.t("The file is empty (0 bytes).")));
        return hits;
    case OpenState::Unreadable: {
        unopened.type = CheckType::PdfDamaged;
        Hit hit = makeHit(
            unopened,
            texts.t("The file cannot be opened as a PDF document: %1").arg(facts.openError));
        hit.details = facts.damage;
        hits.push_back(hit);
        return hits;
    }
    case OpenState::PasswordLocked:
        unopened.type = CheckType::Encrypted;
        hits.push_back(makeHit(unopened,
                               texts.t("The file is encrypted with a password; nothing "
                                       "else could be checked.")));
        return hits;
    case OpenState::Opened:
        break;
    }
    for (const Check &check : profile.checks) {
        std::vector<Hit> found = run(check, facts, texts);
        hits.insert(hits.end(), found.begin(), found.end());
    }
    // A non-empty limit names the work limit that stopped the scan. The facts may then be partial,
    // so this error goes after all the check hits.
    if (!facts.limit.isEmpty()) {
        unopened.type = CheckType::CheckIncomplete;
        hits.push_back(makeHit(unopened,
                               texts
                                   .t("The checks stopped at a work limit (%1); the "
                                      "results are incomplete.")
                                   .arg(facts.limit)));
    }
    return hits;
}

// Relies on the Severity values rising with gravity. With no hits the result is 0, below any
// severity.
int worstSeverity(const std::vector<Hit> &hits)
{
    int worst = 0;
    for (const Hit &hit : hits)
        worst = std::max(worst, int(hit.severity));
    return worst;
}

// Groups runs of pages that rise by one. For 1, 2, 3, 5: i=0 extends j to 2, giving "1-3", then
// i=3 gives "5". An empty list gives an empty string, and a repeated page breaks the run and is
// listed again.
QString pageRanges(const std::vector<int> &pages)
{
    QStringList parts;
    // i only moves forward, to the page after each run, so every page is visited once.
    for (size_t i = 0; i < pages.size();) {
        size_t j = i;
        while (j + 1 < pages.size() && pages[j + 1] == pages[j] + 1)
            ++j;
        parts.append(j == i ? QString::number(pages[i])
                            : QStringLiteral("%1-%2").arg(pages[i]).arg(pages[j]));
        i = j + 1;
    }
    return parts.join(QStringLiteral(", "));
}
