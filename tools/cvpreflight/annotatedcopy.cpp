/*
 * Builds the PDF comments report with qpdf. annotate adds one annotation per hit to the page
 * concerned: a bordered square clamped to the page's visible box, or a small closed note placed in
 * columns down the left edge. writePdf serializes a document through an AtomicFile's descriptor.
 * writeAnnotatedCopy first annotates and writes the input document itself. If that document has no
 * pages or qpdf throws, it writes a fresh one-page document where every hit is a note on page one.
 * Only a committed copy of the input is duplicated to the second path.
 */
#include "annotatedcopy.h"

#include "atomicfile.h"
#include "scancontext.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include <QDateTime>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <unistd.h>

namespace
{

struct Box
{
    // The default box is 612 × 792 points.
    double x0 = 0, y0 = 0, x1 = 612, y1 = 792;
};

// The visible area of a page: its crop box, else its media box, else US Letter.
Box pageBox(QPDFObjectHandle page)
{
    Box box;
    // The crop box is tried before the media box, each found through inheritedKey. An entry that
    // is not four numbers, or that has zero width or height, is skipped. Corners are normalized
    // through min/max, so [612 792 0 0] gives 0 0 612 792.
    for (const char *key : {"/CropBox", "/MediaBox"}) {
        QPDFObjectHandle array = inheritedKey(page, key);
        if (!array.isArray() || array.getArrayNItems() != 4)
            continue;
        double v[4];
        bool ok = true;
        for (int i = 0; ok && i < 4; ++i) {
            const std::optional<double> n = number(array.getArrayItem(i));
            ok = n.has_value();
            v[i] = n.value_or(0);
        }
        if (!ok || v[0] == v[2] || v[1] == v[3])
            continue;
        box.x0 = std::min(v[0], v[2]);
        box.y0 = std::min(v[1], v[3]);
        box.x1 = std::max(v[0], v[2]);
        box.y1 = std::max(v[1], v[3]);
        return box;
    }
    return box;
}

// An array of four reals, each written with two decimals.
QPDFObjectHandle rect(double x0, double y0, double x1, double y1)
{
    return QPDFObjectHandle::newArray(std::vector<QPDFObjectHandle> {
        QPDFObjectHandle::newReal(x0, 2), QPDFObjectHandle::newReal(y0, 2),
        QPDFObjectHandle::newReal(x1, 2), QPDFObjectHandle::newReal(y1, 2)});
}

// Red for errors and any severity other than Warning or Info. Orange (1, 0.6, 0) for warnings, and
// blue (0, 0.4, 1) for info.
QPDFObjectHandle colour(Severity severity)
{
    double rgb[3] = {1, 0, 0};
    if (severity == Severity::Warning) {
        rgb[1] = 0.6;
    } else if (severity == Severity::Info) {
        rgb[0] = 0;
        rgb[1] = 0.4;
        rgb[2] = 1;
    }
    return QPDFObjectHandle::newArray(std::vector<QPDFObjectHandle> {
        QPDFObjectHandle::newReal(rgb[0], 2), QPDFObjectHandle::newReal(rgb[1], 2),
        QPDFObjectHandle::newReal(rgb[2], 2)});
}

std::string utf8(const QString &text)
{
    return text.toStdString();
}

// `notesOnly`: every hit becomes a note on the first page (a document of notes).
void annotate(QPDF &pdf, const std::vector<Hit> &hits, const Texts &texts, bool notesOnly)
{
    std::vector<QPDFObjectHandle> pages = pdf.getAllPages();
    // One UTC date in PDF date form, "D:yyyyMMddHHmmssZ", shared by every annotation of this run.
    const std::string now
        = utf8(QDateTime::currentDateTimeUtc().toString(QStringLiteral("'D:'yyyyMMddHHmmss'Z'")));
    std::map<size_t, int> notesOnPage;
    for (const Hit &hit : hits) {
        // Page numbers in `pages` start at 1. A hit without pages, or any hit in notes mode, goes
        // on the first page. So does an out-of-range number: page 0 wraps to a huge index and is
        // caught by the check below.
        size_t index = hit.pages.empty() || notesOnly ? 0 : size_t(hit.pages.front() - 1);
        if (index >= pages.size())
            index = 0;
        QPDFObjectHandle page = pages[index];
        const Box box = pageBox(page);

        QString contents
            = QStringLiteral("%1 – %2: %3")
                  .arg(texts.severity(hit.severity), texts.checkTitle(hit.check), hit.message);
        // The page list is spelled out when a hit spans several pages. In notes mode it is added
        // for any hit with pages, since the note no longer sits on its own page.
        if (hit.pages.size() > 1 || (notesOnly && !hit.pages.empty()))
            contents += QStringLiteral("\n%1: %2").arg(texts.t("Pages"), pageRanges(hit.pages));
        for (const QString &detail : hit.details)
            contents += QStringLiteral("\n- ") + detail;

        QPDFObjectHandle annotation = QPDFObjectHandle::newDictionary();
        annotation.replaceKey("/Type", QPDFObjectHandle::newName("/Annot"));
        if (hit.hasBox && !notesOnly) {
            // Keeps the square at least 4 points wide and high, and inside the page box. For a box
            // from 0 to 612 and a hit spanning 700..720, x0 = max(0, min(700, 608)) = 608 and x1 =
            // min(612, max(720, 612)) = 612.
            const double x0 = std::max(box.x0, std::min(hit.box[0], box.x1 - 4));
            const double y0 = std::max(box.y0, std::min(hit.box[1], box.y1 - 4));
            const double x1 = std::min(box.x1, std::max(hit.box[2], x0 + 4));
            const double y1 = std::min(box.y1, std::max(hit.box[3], y0 + 4));
            annotation.replaceKey("/Subtype", QPDFObjectHandle::newName("/Square"));
            annotation.replaceKey("/Rect", rect(x0, y0, x1, y1));
            annotation.replaceKey("/BS", QPDFObjectHandle::parse("<< /W 2 >>"));
        } else {
            // Notes stack down the left edge, then start a new column.
            const int n = notesOnPage[index]++;
            // Rows of 24 points fit below a 24-point margin. On a 792-point page, (792 − 24) / 24
            // = 32 rows, so note 32 opens a second column 28 points to the right. A very short
            // page still gets one row.
            const int rows = std::max(1, int((box.y1 - box.y0 - 24) / 24));
            const double x = box.x0 + 8 + (n / rows) * 28;
            const double y = box.y1 - 28 - (n % rows) * 24;
            annotation.replaceKey("/Subtype", QPDFObjectHandle::newName("/Text"));
            annotation.replaceKey("/Rect", rect(x, y, x + 20, y + 20));
            annotation.replaceKey("/Name", QPDFObjectHandle::newName("/Comment"));
            annotation.replaceKey("/Open", QPDFObjectHandle::newBool(false));
        }
        annotation.replaceKey("/Contents", QPDFObjectHandle::newUnicodeString(utf8(contents)));
        annotation.replaceKey("/T", QPDFObjectHandle::newUnicodeString("cvpreflight"));
        annotation.replaceKey(
            "/Subj", QPDFObjectHandle::newUnicodeString(utf8(texts.checkTitle(hit.check))));
        annotation.replaceKey("/M", QPDFObjectHandle::newString(now));
        annotation.replaceKey("/C", colour(hit.severity));
        annotation.replaceKey("/F", QPDFObjectHandle::newInteger(4)); // print
        annotation.replaceKey("/P", page);
        // The annotation becomes an indirect object, so the page's /Annots array refers to it by
        // reference.
        annotation = pdf.makeIndirectObject(annotation);

        // The page gets an /Annots array of its own: one shared with other pages, or
        // a broken entry, must not carry the note elsewhere.
        QPDFObjectHandle old = page.getKey("/Annots");
        QPDFObjectHandle annotations = QPDFObjectHandle::newArray();
        if (old.isArray()) {
            for (int i = 0, n = old.getArrayNItems(); i < n; ++i)
                annotations.appendItem(old.getArrayItem(i));
        }
        annotations.appendItem(annotation);
        page.replaceKey("/Annots", annotations);
    }
}

// A new document of one A4 page, for notes about a file that could not be copied.
std::unique_ptr<QPDF> noteDocument()
{
    // An empty document with one A4 page (595 × 842 points), empty resources and an empty content
    // stream, so that a viewer has a page to hang the notes on.
    auto pdf = std::make_unique<QPDF>();
    pdf->setSuppressWarnings(true);
    pdf->emptyPDF();
    QPDFObjectHandle page
        = QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 595 842] /Resources << >> >>");
    page.replaceKey("/Contents", pdf->newStream(std::string()));
    // false appends the page at the end rather than inserting it first.
    pdf->addPage(pdf->makeIndirectObject(page), false);
    return pdf;
}

// Writes `pdf` through `file`. Only a PDF library failure throws; the file's own errors
// come back as false.
bool writePdf(QPDF &pdf, AtomicFile &file, QString *error)
{
    // A duplicate of the descriptor is handed to stdio. fclose then closes only the copy, and the
    // AtomicFile keeps its own descriptor for commit.
    const int fd = ::dup(file.handle());
    FILE *stream = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (!stream) {
        if (fd >= 0)
            ::close(fd);
        *error = QStringLiteral("Couldn't write the report: out of file handles");
        return false;
    }
    bool ok = true;
    try {
        QPDFWriter writer(pdf);
        // false leaves closing the stream to this function.
        writer.setOutputFile("report", stream, false);
        // Streams are copied as they are: no decoding, so nothing is lost or slowed down.
        writer.setDecodeLevel(qpdf_dl_none);
        writer.write();
    } catch (...) {
        std::fclose(stream);
        throw;
    }
    // Buffered bytes may fail only at flush or close, so both are checked after write().
    if (std::fflush(stream) != 0 || std::ferror(stream))
        ok = false;
    if (std::fclose(stream) != 0)
        ok = false;
    if (!ok)
        *error = QStringLiteral("Couldn't write the report: %1")
                     .arg(QString::fromLocal8Bit(std::strerror(errno)));
    return ok;
}

} // namespace

// The annotations are added to `*pdf` itself. On the fallback path, `note` receives the reason why
// no copy could be made.
bool writeAnnotatedCopy(QPDF *pdf, const std::vector<Hit> &hits, const Texts &texts,
                        const QString &reportPath, const QString &alsoPath, QString *note,
                        QString *error)
{
    bool copied = false;
    if (pdf) {
        // If this report is not committed, it is discarded when it goes out of scope: on a write
        // failure, and on an exception before the fallback begins.
        AtomicFile report(reportPath);
        if (!report.open(error))
            return false;
        try {
            if (pdf->getAllPages().empty())
                throw std::runtime_error("the document has no pages");
            annotate(*pdf, hits, texts, false);
            if (!writePdf(*pdf, report, error))
                return false;
            copied = true;
        } catch (const std::exception &e) {
            *note = QStringLiteral(
                        "no annotated copy could be made (%1); the report holds the notes only")
                        .arg(QString::fromStdString(e.what()));
        }
        if (copied && !report.commit(error))
            return false;
    }
    // The fallback opens a new temporary file of its own for the same target.
    if (!copied) {
        std::unique_ptr<QPDF> notes = noteDocument();
        annotate(*notes, hits, texts, true);
        AtomicFile report(reportPath);
        if (!report.open(error) || !writePdf(*notes, report, error) || !report.commit(error))
            return false;
        return true;
    }
    if (alsoPath.isEmpty())
        return true;
    AtomicFile also(alsoPath);
    // The committed report's bytes are copied rather than the PDF being written a second time, so
    // both files hold the same bytes.
    return also.open(error) && also.copyFrom(reportPath, error) && also.commit(error);
}
