// cvpreflight as the server runs it: a process with an argument list, on PDF files made
// here by Ghostscript and qpdf or written by hand, its findings held against pdffonts and
// pdfimages where those can tell.

#include "common/testutil.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

#include <climits>
#include <functional>

using namespace CorvaneTest;

namespace
{

// Well under the test's own time-out: a run that takes longer has hung.
constexpr int kRunLimitMs = 10000;

// One process run: finished is false after a crash or a kill at the time-out, and exitCode then
// stays INT_MIN; lines holds the non-empty lines of standard output.
struct ToolRun
{
    int exitCode = INT_MIN; // as the program returned it: -1 for exit(-1)
    bool finished = false;
    QStringList lines; // stdout
    QByteArray err;
    // Wall time from start to end of the run, held against kRunLimitMs.
    qint64 ms = 0;
};

// Runs a program, in workingDirectory when one is given, with a 60-second cap; on a hang the
// process is killed and the default ToolRun returned. The exit code is narrowed to a signed 8-bit
// value so codes read as negative: 255 becomes -1, 254 becomes -2, 253 becomes -3, while 0 to 127
// stay as they are.
ToolRun runProgram(const QString &program, const QStringList &arguments,
                   const QString &workingDirectory = QString())
{
    QProcess process;
    if (!workingDirectory.isEmpty())
        process.setWorkingDirectory(workingDirectory);
    QElapsedTimer timer;
    timer.start();
    process.start(program, arguments);
    ToolRun run;
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.ms = timer.elapsed();
    // Only a normal exit has an exit code worth reading; a crash leaves exitCode at INT_MIN.
    run.finished = process.exitStatus() == QProcess::NormalExit;
    if (run.finished)
        run.exitCode = qint8(process.exitCode());
    // Empty lines are dropped, so a final newline adds no element and lines.size() counts printed
    // lines.
    run.lines = QString::fromUtf8(process.readAllStandardOutput())
                    .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    run.err = process.readAllStandardError();
    return run;
}

ToolRun preflight(const QStringList &arguments, const QString &workingDirectory = QString())
{
    return runProgram(QStringLiteral(CVPREFLIGHT_PATH), arguments, workingDirectory);
}

bool have(const char *program)
{
    return !QStandardPaths::findExecutable(QLatin1String(program)).isEmpty();
}

// The do-while makes the macro a single statement even after an if; GTEST_SKIP returns from the
// enclosing function, so it must be used in the test body itself.
#define REQUIRE_GS()                                                                               \
    do {                                                                                           \
        if (!have("gs"))                                                                           \
            GTEST_SKIP() << "Ghostscript (gs) is not on PATH";                                     \
    } while (false)

QString exampleProfile(const char *name)
{
    return QStringLiteral(CORVANE_SOURCE_DIR "/examples/profiles/") + QLatin1String(name);
}

// A hit as the XML report lists it.
struct ReportHit
{
    QString check;
    QString severity;
    QString pages;
    QString object;
    QString message;
};

// Contents of an XML report; the defaults (not well formed, exitCode INT_MIN, hitCount -1) remain
// when the file is missing, so a missing report fails every comparison in check.
struct XmlReport
{
    bool wellFormed = false;
    int exitCode = INT_MIN;
    int hitCount = -1;
    QList<ReportHit> hits;

    // Hits of one check type, in report order.
    QList<ReportHit> of(const char *check) const
    {
        QList<ReportHit> found;
        for (const ReportHit &hit : hits) {
            if (hit.check == QLatin1String(check))
                found.append(hit);
        }
        return found;
    }
    // Check names of all hits in report order with duplicates kept, so comparing lists tests both
    // which checks hit and how often.
    QStringList checks() const
    {
        QStringList names;
        for (const ReportHit &hit : hits)
            names.append(hit.check);
        return names;
    }
};

// Reads elements by name wherever they appear: Summary gives the exit code and hit count, each Hit
// gives its attributes and the text of its Message child, and other children are skipped.
// readNextStartElement stops at the Hit's end tag, so the outer loop resumes after the hit. The
// report is well formed only when a PreflightReport element was seen and the parser found no
// error.
XmlReport readXmlReport(const QString &path)
{
    XmlReport report;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return report;
    QXmlStreamReader xml(&file);
    bool root = false;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        const QXmlStreamAttributes attributes = xml.attributes();
        if (xml.name() == QLatin1String("PreflightReport")) {
            root = true;
        } else if (xml.name() == QLatin1String("Summary")) {
            // A missing attribute reads as 0.
            report.exitCode = attributes.value(QLatin1String("exitCode")).toInt();
            report.hitCount = attributes.value(QLatin1String("hits")).toInt();
        } else if (xml.name() == QLatin1String("Hit")) {
            ReportHit hit;
            hit.check = attributes.value(QLatin1String("check")).toString();
            hit.severity = attributes.value(QLatin1String("severity")).toString();
            hit.pages = attributes.value(QLatin1String("pages")).toString();
            hit.object = attributes.value(QLatin1String("object")).toString();
            while (xml.readNextStartElement()) {
                if (xml.name() == QLatin1String("Message"))
                    hit.message = xml.readElementText();
                else
                    xml.skipCurrentElement();
            }
            report.hits.append(hit);
        }
    }
    report.wellFormed = root && !xml.hasError();
    return report;
}

// The body of a hand-written PDF: objects 1..n in order, then a correct cross-reference
// table and trailer. Object 1 must be the catalog.
QByteArray buildPdf(const QList<QByteArray> &objects)
{
    // The second line is a comment of bytes above 127, the usual PDF marker that the file holds
    // binary data.
    QByteArray pdf = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";
    QList<qsizetype> offsets;
    for (qsizetype i = 0; i < objects.size(); ++i) {
        // Each object's byte offset is taken before it is written; the cross-reference table lists
        // exactly these offsets.
        offsets.append(pdf.size());
        pdf += QByteArray::number(i + 1) + " 0 obj\n" + objects.at(i) + "\nendobj\n";
    }
    const qsizetype xref = pdf.size();
    // Entry 0 heads the free list, so the table covers objects.size() + 1 entries; four objects
    // give "0 5".
    pdf += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const qsizetype offset : offsets)
        pdf += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    // /Size is the entry count, and startxref gives the byte offset of the xref keyword itself.
    pdf += "trailer\n<< /Root 1 0 R /Size " + QByteArray::number(objects.size() + 1)
        + " >>\nstartxref\n" + QByteArray::number(xref) + "\n%%EOF\n";
    return pdf;
}

// /Length counts only the data bytes; the newline before endstream is not part of the stream.
QByteArray streamObject(const QByteArray &dict, const QByteArray &data)
{
    return "<< " + dict + " /Length " + QByteArray::number(data.size()) + " >>\nstream\n" + data
        + "\nendstream";
}

// One page with a TrimBox, nothing drawn: passes every check but the output intent.
QByteArray plainPdf()
{
    // Objects 1 to 4: catalog, page tree, a 200-point square page with a TrimBox 10 points in from
    // each edge, and a content stream filling a black rectangle in DeviceCMYK.
    return buildPdf({"<< /Type /Catalog /Pages 2 0 R >>",
                     "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /TrimBox [10 10 190 "
                     "190] /Contents 4 0 R >>",
                     streamObject("", "0 0 0 1 k 10 10 50 50 re f")});
}

// The ICC profiles here, by device class ("prtr", "mntr"), read from their headers.
QString iccProfile(const char *deviceClass, const char *space)
{
    const QDir dir(QStringLiteral("/usr/share/color/icc"));
    QStringList candidates;
    // Both folders are searched in name order, so the same profile is chosen on each run.
    for (const QString &sub : {QStringLiteral("."), QStringLiteral("ghostscript")}) {
        for (const QString &name :
             QDir(dir.filePath(sub)).entryList({QStringLiteral("*.icc")}, QDir::Files, QDir::Name))
            candidates.append(QDir(dir.filePath(sub)).filePath(name));
    }
    for (const QString &path : candidates) {
        // In an ICC header bytes 12 to 15 hold the device class and 16 to 19 the data colour space
        // padded with spaces, so "RGB " is trimmed before comparing; files shorter than 20 bytes
        // are passed over.
        const QByteArray header = readFile(path).left(20);
        if (header.size() == 20 && header.mid(12, 4) == deviceClass
            && header.mid(16, 4).trimmed() == space)
            return QDir::cleanPath(path);
    }
    // An empty result makes the caller's ASSERT fail the test rather than skip it.
    return QString();
}

// Builds a PostScript string literal; backslashes are escaped first, so those added before
// parentheses are not doubled again: "a(b" becomes "(a\(b)".
QString psString(QString text)
{
    text.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    text.replace(QLatin1Char('('), QLatin1String("\\("));
    text.replace(QLatin1Char(')'), QLatin1String("\\)"));
    return QLatin1Char('(') + text + QLatin1Char(')');
}

// PostScript of one page: text in Helvetica (never embedded, see kNeverEmbedHelvetica),
// CMYK colour only.
const char kCmykText[] = "%!PS\n"
                         "0 0 0 1 setcmykcolor\n"
                         "/Helvetica findfont 24 scalefont setfont 72 700 moveto (CMYK) show\n"
                         "showpage\n";

// "-c" runs the following PostScript before the input, setting the distiller parameter that keeps
// Helvetica out of the PDF, and "-f" ends that code so the next argument is read as a file.
const QStringList kNeverEmbedHelvetica
    = {QStringLiteral("-c"), QStringLiteral("<</NeverEmbed [/Helvetica]>> setdistillerparams"),
       QStringLiteral("-f")};

class PreflightTest : public ::testing::Test
{
protected:
    // Each test works in its own temporary folder, removed with the fixture.
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    QString path(const QString &name) const { return m_dir.filePath(name); }

    // Converts `postscript` with Ghostscript's pdfwrite; extra arguments go before the
    // input file (after "-c ... -f" when given so).
    QString makePdf(const QString &name, const QByteArray &postscript,
                    const QStringList &extra = {})
    {
        // The .ps and .pdf share the given name; when the .ps cannot be written the failure is
        // recorded and the PDF path is still returned, so later steps on it fail too.
        const QString ps = path(name + QStringLiteral(".ps"));
        const QString pdf = path(name + QStringLiteral(".pdf"));
        if (!writeFile(ps, postscript)) {
            ADD_FAILURE() << "cannot write " << qPrintable(ps);
            return pdf;
        }
        // -dSAFER restricts file access, which is why the output intent cases pass
        // --permit-file-read; LeaveColorUnchanged keeps colour in the spaces the PostScript used,
        // so DeviceRGB stays DeviceRGB for the checks.
        QStringList arguments = {QStringLiteral("-q"),
                                 QStringLiteral("-dNOPAUSE"),
                                 QStringLiteral("-dBATCH"),
                                 QStringLiteral("-dSAFER"),
                                 QStringLiteral("-sDEVICE=pdfwrite"),
                                 QStringLiteral("-sColorConversionStrategy=LeaveColorUnchanged"),
                                 QStringLiteral("-sOutputFile=") + pdf};
        arguments += extra;
        arguments.append(ps);
        const ToolRun gs = runProgram(QStringLiteral("gs"), arguments);
        // A failed conversion fails the test but still returns the path.
        EXPECT_EQ(gs.exitCode, 0) << gs.err.constData();
        return pdf;
    }

    QString writeProfile(const QString &name, const QByteArray &checks)
    {
        // Wraps the given Check elements in a version 1 profile named Test.
        const QString file = path(name);
        EXPECT_TRUE(
            writeFile(file,
                      "<?xml version=\"1.0\"?>\n<PreflightProfile version=\"1\" name=\"Test\">\n"
                          + checks + "\n</PreflightProfile>\n"));
        return file;
    }

    // Runs the check with an XML report and reads the report back.
    XmlReport check(const QString &profile, const QString &pdf, ToolRun *out = nullptr,
                    const QStringList &options = {})
    {
        // The old report is removed so a run that writes none cannot pass on a previous file.
        const QString report = path(QStringLiteral("report.xml"));
        QFile::remove(report);
        // Options come first and the profile and PDF last.
        const ToolRun run
            = preflight(QStringList {QStringLiteral("--noprogress")} + options
                        + QStringList {QStringLiteral("--report=XML,") + report, profile, pdf});
        // A crash, a hang, a slow run or any text on standard error fails the test even when the
        // report is right.
        EXPECT_TRUE(run.finished) << "the run crashed or hung: " << run.err.constData();
        EXPECT_LT(run.ms, kRunLimitMs);
        EXPECT_TRUE(run.err.isEmpty()) << run.err.constData();
        if (out)
            *out = run;
        const XmlReport xml = readXmlReport(report);
        EXPECT_TRUE(xml.wellFormed) << qPrintable(report);
        // The report's summary must agree with the process and with itself: the same exit code,
        // and a hit count equal to the Hit elements read.
        EXPECT_EQ(xml.exitCode, run.exitCode);
        EXPECT_EQ(xml.hitCount, xml.hits.size());
        return xml;
    }

    // Files in the folder whose names show a report in the making.
    QStringList leftovers() const
    {
        // Hidden files whose names start ".~#~"; an empty list means no such file was left behind.
        return QDir(m_dir.path()).entryList({QStringLiteral(".~#~*")}, QDir::Files | QDir::Hidden);
    }

    QTemporaryDir m_dir;
};

// Joins the pages attribute of each hit of one check with "|": two hits on "2" and "3" give "2|3",
// while one hit listing both gives "2 3".
QString pdfPages(const XmlReport &report, const char *check)
{
    QStringList pages;
    for (const ReportHit &hit : report.of(check))
        pages.append(hit.pages);
    return pages.join(QLatin1Char('|'));
}

} // namespace

TEST_F(PreflightTest, UnembeddedFontsAreThoseTheFontListerShowsUnembedded)
{
    REQUIRE_GS();
    // Helvetica on pages 1 and 3, never embedded; Times-Roman and Courier embedded.
    const QString pdf
        = makePdf(QStringLiteral("fonts"),
                  "%!PS\n"
                  "/Helvetica findfont 24 scalefont setfont 72 700 moveto (Not embedded) show\n"
                  "/Times-Roman findfont 24 scalefont setfont 72 650 moveto (Embedded) show\n"
                  "showpage\n"
                  "/Courier findfont 12 scalefont setfont 72 700 moveto (Page 2) show showpage\n"
                  "/Helvetica findfont 12 scalefont setfont 72 700 moveto (Page 3) show showpage\n",
                  kNeverEmbedHelvetica);
    // pdffonts prints a header line, a dashed line and one row per font; column starts come from
    // the header, since names differ in width.
    const ToolRun lister = runProgram(QStringLiteral("pdffonts"), {pdf});
    ASSERT_EQ(lister.exitCode, 0);
    ASSERT_GE(lister.lines.size(), 3);
    const qsizetype typeColumn = lister.lines.at(0).indexOf(QLatin1String("type"));
    const qsizetype embColumn = lister.lines.at(0).indexOf(QLatin1String("emb"));
    QStringList unembedded;
    QStringList embedded;
    for (const QString &line : lister.lines.mid(2)) {
        // The name is everything before the "type" column; the three characters at the "emb"
        // column read "yes" or "no".
        const QString name = line.left(typeColumn).trimmed();
        (line.mid(embColumn, 3).trimmed() == QLatin1String("no") ? unembedded : embedded)
            .append(name);
    }
    // The lister must confirm the set-up before cvpreflight is judged: Helvetica alone unembedded,
    // two fonts embedded.
    ASSERT_EQ(unembedded, QStringList {QStringLiteral("Helvetica")});
    ASSERT_EQ(embedded.size(), 2);

    const QString profile = writeProfile(QStringLiteral("fonts.xml"),
                                         "<Check type=\"FontNotEmbedded\" severity=\"error\"/>");
    ToolRun run;
    const XmlReport report = check(profile, pdf, &run);
    // 3 is the exit code for an error-severity hit.
    EXPECT_EQ(run.exitCode, 3);
    QStringList reported;
    // Each hit is matched against every font the lister showed, so a hit on an embedded font would
    // appear in reported and fail the comparison.
    for (const ReportHit &hit : report.of("FontNotEmbedded")) {
        for (const QString &name : unembedded + embedded) {
            if (hit.message.contains(QStringLiteral("Font %1 (").arg(name)))
                reported.append(name);
        }
    }
    EXPECT_EQ(reported, unembedded);
    // A single hit whose pages attribute lists pages 1 and 3.
    EXPECT_EQ(pdfPages(report, "FontNotEmbedded"), QStringLiteral("1 3"));
}

TEST_F(PreflightTest, ImageResolutionAgreesWithTheImageLister)
{
    REQUIRE_GS();
    // An image XObject of 120 x 80 pixels on 2 x 1.33 inches (60 ppi), an inline image of
    // 4 x 4 pixels on one inch (4 ppi), and 600 x 400 pixels on 1 x 0.67 inch (600 ppi).
    const QString pdf
        = makePdf(QStringLiteral("images"),
                  "%!PS\n/row 600 string def\n"
                  "gsave 72 400 translate 144 96 scale\n"
                  "120 80 8 [120 0 0 -80 0 80] { 0 1 119 { /x exch def row x x 2 mul 256 mod put } "
                  "for row 0 120 getinterval } image\n"
                  "grestore\n"
                  "gsave 300 100 translate 72 72 scale\n"
                  "4 4 8 [4 0 0 -4 0 4] { <00ff00ff00ff00ff00ff00ff00ff00ff> } image\n"
                  "grestore\n"
                  "gsave 300 500 translate 72 48 scale\n"
                  "600 400 8 [600 0 0 -400 0 400] { 0 1 599 { /x exch def row x x 3 mul 256 mod "
                  "put } for row } image\n"
                  "grestore\nshowpage\n");
    const ToolRun lister = runProgram(QStringLiteral("pdfimages"), {QStringLiteral("-list"), pdf});
    ASSERT_EQ(lister.exitCode, 0);
    struct Listed
    {
        int width;
        int height;
        int ppi;
    };
    QList<Listed> listed;
    // After two header lines, width and height are columns 3 and 4 and the ppi column 12; an
    // inline image shows the one token "[inline]" where others have object number and generation,
    // so its ppi is column 11.
    for (const QString &line : lister.lines.mid(2)) {
        const QStringList t = line.simplified().split(QLatin1Char(' '));
        ASSERT_GE(t.size(), 13) << qPrintable(line);
        const int ppiColumn = t.at(10) == QLatin1String("[inline]") ? 11 : 12;
        listed.append({t.at(3).toInt(), t.at(4).toInt(), t.at(ppiColumn).toInt()});
    }
    ASSERT_EQ(listed.size(), 3);

    // At 225 ppi the 60 and 4 ppi images are below and the 600 ppi one is not; warning hits give
    // exit code 2.
    const QString profile
        = writeProfile(QStringLiteral("images.xml"),
                       "<Check type=\"ImageResolutionBelow\" severity=\"warning\" ppi=\"225\"/>");
    ToolRun run;
    const XmlReport report = check(profile, pdf, &run);
    EXPECT_EQ(run.exitCode, 2);
    // Takes pixel size and horizontal ppi from a message such as "(120 × 80 pixels) is drawn at 60
    // × 60 ppi".
    const QRegularExpression measured(
        QStringLiteral("(\\d+) × (\\d+) pixels\\) is drawn at ([\\d.]+) × ([\\d.]+) ppi"));
    int below = 0;
    // Images are matched by pixel size, which differs for all three; each one below 225 ppi needs
    // exactly one hit, on page 1, within 1 ppi of the lister's figure.
    for (const Listed &image : listed) {
        SCOPED_TRACE(QStringLiteral("%1 x %2").arg(image.width).arg(image.height).toStdString());
        QList<ReportHit> hits;
        for (const ReportHit &hit : report.of("ImageResolutionBelow")) {
            const QRegularExpressionMatch m = measured.match(hit.message);
            ASSERT_TRUE(m.hasMatch()) << qPrintable(hit.message);
            if (m.captured(1).toInt() == image.width && m.captured(2).toInt() == image.height) {
                EXPECT_NEAR(m.captured(3).toDouble(), image.ppi, 1.0);
                EXPECT_EQ(hit.pages, QStringLiteral("1"));
                hits.append(hit);
            }
        }
        EXPECT_EQ(hits.size(), image.ppi < 225 ? 1 : 0);
        below += image.ppi < 225;
    }
    // No hit beyond those: two in all.
    EXPECT_EQ(report.of("ImageResolutionBelow").size(), below);
}

// Each check on documents that have, and that lack, what it looks for.
TEST_F(PreflightTest, EachCheckFindsWhatTheDocumentHasAndNothingElse)
{
    REQUIRE_GS();
    // A CMYK printer profile makes a valid output intent; an RGB monitor profile makes one that is
    // not an output profile.
    const QString outputProfile = iccProfile("prtr", "CMYK");
    const QString displayProfile = iccProfile("mntr", "RGB");
    ASSERT_FALSE(outputProfile.isEmpty()) << "no CMYK output profile below /usr/share/color/icc";
    ASSERT_FALSE(displayProfile.isEmpty());
    const QString brokenProfile = path(QStringLiteral("broken.icc"));
    // Keeps the 128-byte ICC header and little more, so the profile still reads as a printer
    // profile but is damaged.
    ASSERT_TRUE(writeFile(brokenProfile, readFile(outputProfile).left(300)));

    // Builds PostScript whose pdfmarks create a stream with /N channels, fill it from the profile
    // file, add an OutputIntent of subtype GTS_PDFX pointing at it and list that in the catalog's
    // /OutputIntents; the page draws one CMYK line.
    const auto withIntent = [](const QString &icc, int channels) {
        return QStringLiteral(
                   "%!PS\n"
                   "[/_objdef {icc} /type /stream /OBJ pdfmark\n"
                   "[{icc} << /N %1 >> /PUT pdfmark\n"
                   "[{icc} %2 (r) file /PUT pdfmark\n"
                   "[/_objdef {intent} /type /dict /OBJ pdfmark\n"
                   "[{intent} << /Type /OutputIntent /S /GTS_PDFX /OutputConditionIdentifier "
                   "(Test) "
                   "/DestOutputProfile {icc} >> /PUT pdfmark\n"
                   "[{Catalog} << /OutputIntents [ {intent} ] >> /PUT pdfmark\n"
                   "0 0 0 1 setcmykcolor 100 100 moveto 200 200 lineto stroke showpage\n")
            .arg(channels)
            .arg(psString(icc))
            .toUtf8();
    };
    // Under -dSAFER gs may open the profile file only when its path is permitted.
    const auto readable = [](const QString &file) {
        return QStringList {QStringLiteral("--permit-file-read=") + file};
    };
    // Page 1 is CMYK only, page 2 sets DeviceRGB with setrgbcolor, and page 3 draws a 2 × 2
    // three-component colorimage.
    const QByteArray rgbPages
        = "%!PS\n"
          "0 0 0 1 setcmykcolor 72 700 moveto 200 700 lineto stroke showpage\n"
          "1 0 0 setrgbcolor 72 700 moveto 200 700 lineto stroke showpage\n"
          "gsave 72 72 translate 100 100 scale 2 2 8 [2 0 0 -2 0 2] { <ff000000ff000000ffffffff> } "
          "false 3 colorimage grestore showpage\n";
    // Pages 1 and 3 get a TrimBox through a PAGE pdfmark and page 2 none, so the one hit must be
    // on page 2.
    const QByteArray trimmedPages
        = "%!PS\n[/TrimBox [10 10 585 832] /PAGE pdfmark 72 700 moveto 200 700 lineto stroke "
          "showpage\n"
          "72 700 moveto 200 700 lineto stroke showpage\n"
          "[/TrimBox [10 10 585 832] /PAGE pdfmark 72 700 moveto 200 700 lineto stroke showpage\n";

    // A null pages skips the page comparison; "" expects hits with an empty pages attribute, as
    // the output intent hits have.
    const struct
    {
        const char *name;
        QByteArray postscript;
        QStringList gsArguments;
        QByteArray checks;
        int exitCode;
        const char *check; // the check that hits, or null
        const char *pages; // its hits' pages, "|" between hits
        const char *words; // in its first message
    } cases[] = {
        {"rgb on pages 2 and 3",
         rgbPages,
         {},
         "<Check type=\"DeviceRGB\" severity=\"error\"/>",
         3,
         "DeviceRGB",
         nullptr,
         "DeviceRGB"},
        {"cmyk only",
         kCmykText,
         {},
         "<Check type=\"DeviceRGB\" severity=\"error\"/>",
         0,
         nullptr,
         "",
         ""},
        {"trim box missing on page 2",
         trimmedPages,
         {},
         "<Check type=\"TrimBoxMissing\" severity=\"warning\"/>",
         2,
         "TrimBoxMissing",
         "2",
         "no TrimBox"},
        {"trim box on every page",
         "%!PS\n[/TrimBox [0 0 100 100] /PAGE pdfmark showpage\n",
         {},
         "<Check type=\"TrimBoxMissing\" severity=\"warning\"/>",
         0,
         nullptr,
         "",
         ""},
        {"output intent with an output profile", withIntent(outputProfile, 4),
         readable(outputProfile), "<Check type=\"OutputIntentMissing\" severity=\"error\"/>", 0,
         nullptr, "", ""},
        {"no output intent",
         kCmykText,
         {},
         "<Check type=\"OutputIntentMissing\" severity=\"error\"/>",
         3,
         "OutputIntentMissing",
         "",
         "no output intent with /S /GTS_PDFX"},
        {"output intent of another kind", withIntent(outputProfile, 4), readable(outputProfile),
         "<Check type=\"OutputIntentMissing\" severity=\"info\" subtype=\"GTS_PDFA1\"/>", 1,
         "OutputIntentMissing", "", "/S /GTS_PDFA1"},
        {"output intent with a display profile", withIntent(displayProfile, 3),
         readable(displayProfile), "<Check type=\"OutputIntentMissing\" severity=\"error\"/>", 3,
         "OutputIntentMissing", "", "not an output profile"},
        {"output intent with a cut profile", withIntent(brokenProfile, 4), readable(brokenProfile),
         "<Check type=\"OutputIntentMissing\" severity=\"error\"/>", 3, "OutputIntentMissing", "",
         "is damaged"},
        {"version 1.7 above 1.4",
         kCmykText,
         {QStringLiteral("-dCompatibilityLevel=1.7")},
         "<Check type=\"PdfVersionAbove\" severity=\"warning\" version=\"1.4\"/>",
         2,
         "PdfVersionAbove",
         "",
         "1.7 is above 1.4"},
        {"version 1.4 not above 1.6",
         kCmykText,
         {QStringLiteral("-dCompatibilityLevel=1.4")},
         "<Check type=\"PdfVersionAbove\" severity=\"warning\" version=\"1.6\"/>",
         0,
         nullptr,
         "",
         ""},
    };
    // The counter gives every case its own PDF and profile names.
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString pdf = makePdf(QStringLiteral("case%1").arg(++n), c.postscript, c.gsArguments);
        const QString profile = writeProfile(QStringLiteral("case%1.xml").arg(n), c.checks);
        ToolRun run;
        const XmlReport report = check(profile, pdf, &run);
        EXPECT_EQ(run.exitCode, c.exitCode);
        // When no check is expected, any hit fails the case.
        if (!c.check) {
            EXPECT_TRUE(report.hits.isEmpty())
                << qPrintable(report.checks().join(QLatin1Char(' ')));
            continue;
        }
        ASSERT_FALSE(report.of(c.check).isEmpty())
            << qPrintable(report.checks().join(QLatin1Char(' ')));
        // Every hit must come from the expected check, so no other check may fire.
        EXPECT_EQ(report.of(c.check).size(), report.hits.size());
        if (c.pages) {
            EXPECT_EQ(pdfPages(report, c.check), QLatin1String(c.pages));
        }
        EXPECT_TRUE(report.hits.front().message.contains(QLatin1String(c.words)))
            << qPrintable(report.hits.front().message);
    }
}

TEST_F(PreflightTest, DeviceRgbIsFoundInOperatorsImagesAndInlineImages)
{
    REQUIRE_GS();
    // Page 1 is CMYK only; page 2 sets DeviceRGB by operator and draws two RGB colorimages, 100 ×
    // 100 pixels (300 bytes a row, 30000 in all) and 1 × 1. The test expects the small one as an
    // inline image in the PDF and the large one as an image object.
    const QString pdf
        = makePdf(QStringLiteral("rgb"),
                  "%!PS\n"
                  "0 0 0 1 setcmykcolor 72 700 moveto 200 700 lineto stroke showpage\n"
                  "1 0 0 setrgbcolor 72 700 moveto 200 700 lineto stroke showpage\n"
                  "/row 600 string def gsave 72 72 translate 100 100 scale\n"
                  "100 100 8 [100 0 0 -100 0 100] { 0 1 299 { /x exch def row x x 256 mod put } "
                  "for row 0 300 getinterval } false 3 colorimage grestore\n"
                  "gsave 300 72 translate 50 50 scale 1 1 8 [1 0 0 -1 0 1] { <ff0000> } false 3 "
                  "colorimage grestore showpage\n");
    const QString profile
        = writeProfile(QStringLiteral("rgb.xml"), "<Check type=\"DeviceRGB\" severity=\"error\"/>");
    ToolRun run;
    const XmlReport report = check(profile, pdf, &run);
    EXPECT_EQ(run.exitCode, 3);
    QStringList kinds;
    for (const ReportHit &hit : report.of("DeviceRGB")) {
        // Page 1 has no RGB, so no hit may name it.
        EXPECT_NE(hit.pages, QStringLiteral("1")) << qPrintable(hit.message);
        if (hit.message.startsWith(QLatin1String("DeviceRGB colour is set")))
            kinds.append(QStringLiteral("operator"));
        else if (hit.message.startsWith(QLatin1String("An inline image")))
            kinds.append(QStringLiteral("inline"));
        else if (hit.message.startsWith(QLatin1String("Image ")))
            kinds.append(QStringLiteral("image"));
        else if (hit.message.startsWith(QLatin1String("Colour space ")))
            kinds.append(QStringLiteral("resource"));
    }
    EXPECT_TRUE(kinds.contains(QStringLiteral("operator")))
        << qPrintable(kinds.join(QLatin1Char(' ')));
    // The image object's RGB may be reported through the image or through its colour space
    // resource; either counts.
    EXPECT_TRUE(kinds.contains(QStringLiteral("image"))
                || kinds.contains(QStringLiteral("resource")))
        << qPrintable(kinds.join(QLatin1Char(' ')));
    EXPECT_TRUE(kinds.contains(QStringLiteral("inline")))
        << qPrintable(kinds.join(QLatin1Char(' ')));
}

// Damaged, locked and hostile files: each ends quickly with the hit it deserves, and the
// report is whole.
TEST_F(PreflightTest, DamagedLockedAndHostileFilesEndWithTheirHit)
{
    REQUIRE_GS();
    // Helvetica stays unembedded, so readable variants still give a FontNotEmbedded hit after
    // their first one.
    const QString source = makePdf(QStringLiteral("source"), kCmykText, kNeverEmbedHelvetica);
    const QByteArray bytes = readFile(source);
    ASSERT_GT(bytes.size(), 1000);

    const QString locked = path(QStringLiteral("locked.pdf"));
    const QString ownerOnly = path(QStringLiteral("owner-only.pdf"));
    // The locked copy needs user password "u"; the owner-only copy has an empty user password, so
    // it opens yet is still encrypted. Both use 256-bit keys.
    ASSERT_EQ(runProgram(QStringLiteral("qpdf"),
                         {QStringLiteral("--encrypt"), QStringLiteral("u"), QStringLiteral("o"),
                          QStringLiteral("256"), QStringLiteral("--"), source, locked})
                  .exitCode,
              0);
    ASSERT_EQ(runProgram(QStringLiteral("qpdf"),
                         {QStringLiteral("--encrypt"), QString(), QStringLiteral("o"),
                          QStringLiteral("256"), QStringLiteral("--"), source, ownerOnly})
                  .exitCode,
              0);
    ASSERT_TRUE(writeFile(path(QStringLiteral("empty.pdf")), QByteArray()));
    // Keeps the first half of the bytes, so the file's end and trailer are gone.
    ASSERT_TRUE(writeFile(path(QStringLiteral("truncated.pdf")), bytes.left(bytes.size() / 2)));
    ASSERT_TRUE(writeFile(path(QStringLiteral("text.pdf")), "This is not a PDF file.\n"));
    QByteArray badXref = bytes;
    // Everything from the last startxref on is replaced, so the objects stay whole but the pointer
    // to the cross-reference table reads 999.
    badXref.truncate(badXref.lastIndexOf("startxref"));
    badXref += "startxref\n999\n%%EOF\n";
    ASSERT_TRUE(writeFile(path(QStringLiteral("bad-xref.pdf")), badXref));

    // A form that draws itself, directly and through a second form, and an image of 50
    // pixels on 50 points (72 ppi) inside it; written by hand, put right by qpdf.
    ASSERT_TRUE(writeFile(
        path(QStringLiteral("self.in.pdf")),
        buildPdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                  "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources << /XObject << "
                  "/F1 4 0 R >> >> /Contents 5 0 R >>",
                  streamObject(
                      "/Type /XObject /Subtype /Form /BBox [0 0 100 100] /Matrix [0.5 0 0 0.5 0 0] "
                      "/Resources << /XObject << /F1 4 0 R /F2 7 0 R /Im 6 0 R >> >>",
                      "q 1 0 0 1 10 10 cm /F1 Do /F2 Do Q 100 0 0 100 0 0 cm /Im Do"),
                  streamObject("", "/F1 Do"),
                  streamObject("/Type /XObject /Subtype /Image /Width 50 /Height 50 /ColorSpace "
                               "/DeviceGray /BitsPerComponent 8",
                               QByteArray(2500, '\x80')),
                  streamObject("/Type /XObject /Subtype /Form /BBox [0 0 100 100] /Resources << "
                               "/XObject << /F1 4 0 R >> >>",
                               "/F1 Do")})));
    // Object 4 is a form drawing itself as /F1 and form 7 as /F2, which draws 4 again; the image
    // is drawn 100 units square under the form's 0.5 matrix, 50 points for 50 pixels. The check
    // reads the qpdf copy, self.pdf.
    ASSERT_EQ(runProgram(QStringLiteral("qpdf"),
                         {path(QStringLiteral("self.in.pdf")), path(QStringLiteral("self.pdf"))})
                  .exitCode,
              0);

    // Forms eight deep, each drawing the next ten times, the last an image: 10^7 uses.
    QList<QByteArray> wide
        = {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
           "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources << /XObject << /F 6 0 "
           "R >> >> /Contents 4 0 R >>",
           streamObject("", "/F Do"),
           streamObject("/Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceGray "
                        "/BitsPerComponent 8",
                        "\0\0\0\0")};
    // Level l is object 6 + l and the page content draws level 0; levels 0 to 6 each draw the next
    // ten times under a one-unit translation, and level 7, object 13, draws image 5 at 10 points:
    // 2 pixels on 10 points, 14.4 ppi.
    for (int level = 0; level < 8; ++level) {
        const QByteArray next
            = level < 7 ? "/F " + QByteArray::number(7 + level) + " 0 R" : "/Im 5 0 R";
        QByteArray body = "10 0 0 10 0 0 cm /Im Do";
        if (level < 7) {
            body.clear();
            for (int i = 0; i < 10; ++i)
                body += "q 1 0 0 1 1 1 cm /F Do Q ";
        }
        wide.append(streamObject(
            "/Type /XObject /Subtype /Form /BBox [0 0 100 100] /Resources << /XObject << " + next
                + " >> >>",
            body));
    }
    ASSERT_TRUE(writeFile(path(QStringLiteral("wide.pdf")), buildPdf(wide)));

    // Names with control characters and bytes that are not UTF-8.
    ASSERT_TRUE(writeFile(
        path(QStringLiteral("names.pdf")),
        buildPdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                  "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources << /Font << /F1 "
                  "4 0 R >> >> /Contents 5 0 R >>",
                  "<< /Type /Font /Subtype /Type1 /BaseFont /Bad#01Font#ff#0a >>",
                  streamObject("", "BT /F1 12 Tf (x) Tj ET")})));

    // Error hits give exit code 3 and warning hits 2; 100 ppi puts the 72 ppi image of self.pdf
    // below the limit.
    const QString profile
        = writeProfile(QStringLiteral("hostile.xml"),
                       "<Check type=\"PdfDamaged\" severity=\"error\"/>\n"
                       "<Check type=\"Encrypted\" severity=\"warning\"/>\n"
                       "<Check type=\"FontNotEmbedded\" severity=\"error\"/>\n"
                       "<Check type=\"ImageResolutionBelow\" severity=\"warning\" ppi=\"100\"/>");
    // wide.pdf must end with CheckIncomplete after its image hit, and bad-xref and owner-only must
    // carry on after their first hit to the unembedded font.
    const struct
    {
        const char *file;
        int exitCode;
        QStringList checks; // of the hits, in order
        const char *words; // in the first message
    } cases[] = {
        {"empty.pdf", 3, {QStringLiteral("PdfDamaged")}, "empty"},
        {"truncated.pdf", 3, {QStringLiteral("PdfDamaged")}, "cannot be opened"},
        {"text.pdf", 3, {QStringLiteral("PdfDamaged")}, "cannot be opened"},
        {"bad-xref.pdf",
         3,
         {QStringLiteral("PdfDamaged"), QStringLiteral("FontNotEmbedded")},
         "damaged"},
        // Nothing can be read without the password: that alone is an error.
        {"locked.pdf", 3, {QStringLiteral("Encrypted")}, "password"},
        {"owner-only.pdf",
         3,
         {QStringLiteral("Encrypted"), QStringLiteral("FontNotEmbedded")},
         "encrypted"},
        {"self.pdf",
         2,
         {QStringLiteral("ImageResolutionBelow")},
         "(50 × 50 pixels) is drawn at 72 × 72 ppi"},
        {"wide.pdf",
         3,
         {QStringLiteral("ImageResolutionBelow"), QStringLiteral("CheckIncomplete")},
         "Image"},
        {"names.pdf", 3, {QStringLiteral("FontNotEmbedded")}, "Font Bad#01Font#ff#0a (Type1)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        ToolRun run;
        const XmlReport report = check(profile, path(QLatin1String(c.file)), &run);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(report.checks(), c.checks);
        if (!report.hits.isEmpty()) {
            EXPECT_TRUE(report.hits.front().message.contains(QString::fromUtf8(c.words)))
                << qPrintable(report.hits.front().message);
        }
    }
}

TEST_F(PreflightTest, CommandLineMistakesGiveTheirExitCodeAndOneLine)
{
    const QString pdf = path(QStringLiteral("plain.pdf"));
    ASSERT_TRUE(writeFile(pdf, plainPdf()));
    const QString profile = exampleProfile("screen-pdf.xml");
    const QString report = path(QStringLiteral("report.txt"));
    const QString txt = QStringLiteral("--report=TXT,") + report;
    // Exit codes as runProgram reads them: -1 for mistakes in the arguments, -2 for a profile or
    // input that cannot be used or an unsupported report type, -3 for a report that cannot be
    // created.
    const struct
    {
        const char *name;
        QStringList arguments;
        int exitCode;
        const char *words;
    } cases[] = {
        {"nothing", {}, -1, "too few arguments"},
        {"no file", {profile}, -1, "too few arguments"},
        {"unknown option", {QStringLiteral("--verbose"), profile, pdf}, -1, "unknown option"},
        {"a stray word", {QStringLiteral("extra"), profile, pdf}, -1, "unknown option"},
        {"option without value", {QStringLiteral("--report"), profile, pdf}, -1, "unknown option"},
        {"report without path",
         {QStringLiteral("--report=TXT"), profile, pdf},
         -1,
         "no report path"},
        {"report without type",
         {QStringLiteral("--report=") + report, profile, pdf},
         -1,
         "no report type"},
        {"two report types",
         {QStringLiteral("--report=TXT,XML,") + report, profile, pdf},
         -1,
         "two report types"},
        {"LONG without TXT",
         {QStringLiteral("--report=XML,LONG,") + report, profile, pdf},
         -1,
         "LONG"},
        {"two reports", {txt, txt, profile, pdf}, -1, "twice"},
        {"missing profile", {txt, path(QStringLiteral("none.xml")), pdf}, -2, "does not exist"},
        {"profile is a folder", {txt, m_dir.path(), pdf}, -2, "not a file"},
        {"masks",
         {QStringLiteral("--report=PDFMASK,") + report, profile, pdf},
         -2,
         "PDFMASK is not supported"},
        {"layers",
         {QStringLiteral("--report=PDFLAYER,FONTNAMES,") + report, profile, pdf},
         -2,
         "PDFLAYER is not supported"},
        {"missing input", {txt, profile, path(QStringLiteral("none.pdf"))}, -2, "does not exist"},
        {"input is a folder", {txt, profile, m_dir.path()}, -2, "not a file"},
        {"report folder missing",
         {QStringLiteral("--noprogress"),
          QStringLiteral("--report=TXT,") + path(QStringLiteral("no/such/r.txt")), profile, pdf},
         -3,
         "no/such/r.txt"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = preflight(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode);
        // Each mistake prints exactly one line on standard output, starting with the program name.
        ASSERT_EQ(run.lines.size(), 1) << qPrintable(run.lines.join(QLatin1Char('\n')));
        EXPECT_TRUE(run.lines.front().startsWith(QLatin1String("cvpreflight: ")));
        EXPECT_TRUE(run.lines.front().contains(QLatin1String(c.words)))
            << qPrintable(run.lines.front());
        // Neither the report nor a half-written report file may remain.
        EXPECT_FALSE(QFile::exists(report));
        EXPECT_EQ(leftovers(), QStringList());
    }
}

TEST_F(PreflightTest, BadProfilesAreRefusedWithTheReason)
{
    const QString pdf = path(QStringLiteral("plain.pdf"));
    ASSERT_TRUE(writeFile(pdf, plainPdf()));
    // A version 1 profile named Bad, without an XML declaration.
    const auto profile = [](const QByteArray &checks) {
        return "<PreflightProfile version=\"1\" name=\"Bad\">" + checks + "</PreflightProfile>";
    };
    // "not closed" and "empty file" expect the parse error to name a line; entity b would expand
    // to 8 × 10 = 80 characters and must be refused; "too large" holds 1,100,000 bytes of
    // description.
    const struct
    {
        const char *name;
        QByteArray text;
        const char *words;
    } cases[] = {
        {"unknown check", profile("<Check type=\"FontTooSmall\" severity=\"error\"/>"),
         "unknown check type"},
        {"unknown attribute",
         profile("<Check type=\"DeviceRGB\" severity=\"error\" colour=\"red\"/>"),
         "unknown attribute"},
        {"bad severity", profile("<Check type=\"DeviceRGB\" severity=\"fatal\"/>"), "bad severity"},
        {"no severity", profile("<Check type=\"DeviceRGB\"/>"), "no severity"},
        {"no ppi", profile("<Check type=\"ImageResolutionBelow\" severity=\"error\"/>"), "ppi"},
        {"bad ppi", profile("<Check type=\"ImageResolutionBelow\" severity=\"error\" ppi=\"-5\"/>"),
         "bad ppi"},
        {"bad version",
         profile("<Check type=\"PdfVersionAbove\" severity=\"error\" version=\"one\"/>"),
         "bad version"},
        {"check with content", profile("<Check type=\"DeviceRGB\" severity=\"error\">x</Check>"),
         "unexpected text"},
        {"unknown element", profile("<Rule/>"), "unexpected element"},
        {"later format", "<PreflightProfile version=\"2\"/>", "unsupported profile version"},
        {"wrong root", "<Profile/>", "not <PreflightProfile>"},
        {"not closed", "<PreflightProfile><Check type=\"DeviceRGB\" severity=\"error\"/>", "line"},
        {"empty file", "", "line"},
        {"entity expansion",
         "<!DOCTYPE p [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
         "<PreflightProfile><Description>&b;</Description></PreflightProfile>",
         "not allowed"},
        {"too large", profile("<Description>" + QByteArray(1100000, 'x') + "</Description>"),
         "larger than"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The .kfp suffix shows the profile is read whatever its file name.
        const QString file = path(QStringLiteral("bad.kfp"));
        ASSERT_TRUE(writeFile(file, c.text));
        const ToolRun run = preflight({QStringLiteral("--noprogress"), file, pdf});
        // Every bad profile ends with -2 and one line giving the reason.
        EXPECT_EQ(run.exitCode, -2);
        ASSERT_EQ(run.lines.size(), 1) << qPrintable(run.lines.join(QLatin1Char('\n')));
        EXPECT_TRUE(run.lines.front().contains(QLatin1String(c.words)))
            << qPrintable(run.lines.front());
    }
    // The examples shipped with the program are valid, whatever their file name says.
    for (const char *name : {"press-ready-pdfx.xml", "screen-pdf.xml"}) {
        SCOPED_TRACE(name);
        const QString copy = path(QStringLiteral("example.kfp"));
        QFile::remove(copy);
        ASSERT_TRUE(QFile::copy(exampleProfile(name), copy));
        const ToolRun run = preflight({QStringLiteral("--noprogress"), copy, pdf});
        // Any code from 0 up means the profile was accepted; refusals are negative.
        EXPECT_GE(run.exitCode, 0) << qPrintable(run.lines.join(QLatin1Char('\n')));
    }
}

TEST_F(PreflightTest, ExitCodeIsTheWorstSeverityFound)
{
    const QString pdf = path(QStringLiteral("plain.pdf"));
    ASSERT_TRUE(writeFile(pdf, plainPdf()));
    // plainPdf has a TrimBox and only CMYK, so TrimBoxMissing and DeviceRGB find nothing even as
    // errors, while OutputIntentMissing hits since it lacks an output intent. AlwaysHit hits on
    // any document, so its severity sets the code: info 1, warning 2, error 3, and mixed
    // severities give the worst.
    const struct
    {
        QByteArray checks;
        int exitCode;
    } cases[] = {
        {"", 0},
        {"<Check type=\"TrimBoxMissing\" severity=\"error\"/><Check type=\"DeviceRGB\" "
         "severity=\"error\"/>",
         0},
        {"<Check type=\"AlwaysHit\" severity=\"info\"/>", 1},
        {"<Check type=\"AlwaysHit\" severity=\"warning\"/>", 2},
        {"<Check type=\"AlwaysHit\" severity=\"error\"/>", 3},
        {"<Check type=\"AlwaysHit\" severity=\"info\"/><Check type=\"AlwaysHit\" "
         "severity=\"warning\"/>"
         "<Check type=\"AlwaysHit\" severity=\"info\"/>",
         2},
        {"<Check type=\"OutputIntentMissing\" severity=\"warning\"/><Check type=\"AlwaysHit\" "
         "severity=\"info\"/>",
         2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.checks.constData());
        ToolRun run;
        const XmlReport report = check(writeProfile(QStringLiteral("p.xml"), c.checks), pdf, &run);
        EXPECT_EQ(run.exitCode, c.exitCode);
        // Exit code 0 exactly when there are no hits.
        EXPECT_EQ(report.hits.isEmpty(), c.exitCode == 0);
    }
}

// Names that look like options are still the profile and the file when they come last,
// and commas belong to the report path.
TEST_F(PreflightTest, TheLastTwoArgumentsAreAlwaysProfileAndFile)
{
    // A valid profile under a name that looks like a report option: as the second to last argument
    // it must be read as the profile.
    ASSERT_TRUE(
        QFile::copy(exampleProfile("screen-pdf.xml"), path(QStringLiteral("--report=XML,p.xml"))));
    // dataOutput is the copy PDFCOMMENTS leaves beside the input: the name up to its last dot plus
    // "_x.pdf", or the whole name plus "_x.pdf" when it has no dot.
    const struct
    {
        const char *file;
        const char *dataOutput;
    } cases[] = {
        {"-x.pdf", "-x_x.pdf"},
        {"a\"b.pdf", "a\"b_x.pdf"},
        {"--noprogress", "--noprogress_x.pdf"},
        {"report.v2.pdf", "report.v2_x.pdf"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_TRUE(writeFile(path(QLatin1String(c.file)), plainPdf()));
        // Run in the temporary folder so relative names resolve there; the report path "a,b.txt"
        // keeps its comma after the TXT and CRLF types.
        const ToolRun text = preflight(
            {QStringLiteral("--noprogress"), QStringLiteral("--report=TXT,CRLF,a,b.txt"),
             QStringLiteral("--report=XML,p.xml"), QLatin1String(c.file)},
            m_dir.path());
        EXPECT_EQ(text.exitCode, 0) << qPrintable(text.lines.join(QLatin1Char('\n')));
        EXPECT_TRUE(readFile(path(QStringLiteral("a,b.txt"))).contains(c.file));
        // Removed so the next case cannot pass on this one's report.
        QFile::remove(path(QStringLiteral("a,b.txt")));

        const ToolRun comments = preflight(
            {QStringLiteral("--noprogress"), QStringLiteral("--report=PDFCOMMENTS,c.pdf"),
             QStringLiteral("--report=XML,p.xml"), QLatin1String(c.file)},
            m_dir.path());
        EXPECT_EQ(comments.exitCode, 0);
        EXPECT_TRUE(QFile::exists(path(QLatin1String(c.dataOutput))));
    }
}

TEST_F(PreflightTest, EveryReportKindIsWrittenWhole)
{
    REQUIRE_GS();
    // Page 1 has red text in unembedded Helvetica and page 2 text and a 2 × 2 image; the press
    // profile must find errors, exit code 3, and at least five hits.
    const QString pdf = makePdf(QStringLiteral("doc"),
                                "%!PS\n1 0 0 setrgbcolor /Helvetica findfont 24 scalefont setfont\n"
                                "72 700 moveto (Red) show showpage 72 700 moveto (Page 2) show\n"
                                "gsave 72 72 translate 100 100 scale 2 2 8 [2 0 0 -2 0 2] { "
                                "<00ff00ff> } image grestore showpage\n",
                                kNeverEmbedHelvetica);
    const QString profile = exampleProfile("press-ready-pdfx.xml");
    ToolRun xmlRun;
    const XmlReport xml = check(profile, pdf, &xmlRun);
    ASSERT_EQ(xmlRun.exitCode, 3);
    ASSERT_GE(xml.hits.size(), 5);
    // Distinct pairs of check and severity; the short text report has one line for each pair.
    QSet<QPair<QString, QString>> kinds;
    for (const ReportHit &hit : xml.hits)
        kinds.insert(qMakePair(hit.check, hit.severity));

    // Each case names a report format, its line ending and a checker that gets the lines with
    // carriage returns and empty lines removed.
    const struct
    {
        const char *report;
        bool crlf;
        std::function<void(const QStringList &lines)> verify;
    } cases[] = {
        {"TXT,CRLF", true,
         [&](const QStringList &lines) {
             EXPECT_EQ(lines.front(), QStringLiteral("Preflight report"));
             EXPECT_TRUE(lines.filter(QStringLiteral("File:")).join(QString()).contains(pdf));
             // One line per kind of hit.
             int hitLines = 0;
             for (const QString &line : lines)
                 hitLines += line.startsWith(QLatin1String("Error "))
                     || line.startsWith(QLatin1String("Warning "));
             EXPECT_EQ(hitLines, kinds.size());
         }},
        {"TXT,LONG,CRLF", true,
         [&](const QStringList &lines) {
             for (const ReportHit &hit : xml.hits)
                 EXPECT_TRUE(lines.contains(QStringLiteral("         ") + hit.message))
                     << qPrintable(hit.message);
         }},
        {"TXT", false,
         [&](const QStringList &lines) {
             EXPECT_EQ(lines.front(), QStringLiteral("Preflight report"));
         }},
        {"COMPACT,CRLF", true,
         [&](const QStringList &lines) {
             // A result line of "result", exit code and hit count, then one line per hit in XML
             // order with four tab-separated fields: severity, check, a third not compared,
             // message.
             ASSERT_EQ(lines.size(), xml.hits.size() + 1);
             EXPECT_TRUE(
                 lines.front().startsWith(QStringLiteral("result\t3\t%1\t").arg(xml.hits.size())));
             for (int i = 0; i < xml.hits.size(); ++i) {
                 const QStringList fields = lines.at(i + 1).split(QLatin1Char('\t'));
                 ASSERT_EQ(fields.size(), 4);
                 EXPECT_EQ(fields.at(0), xml.hits.at(i).severity);
                 EXPECT_EQ(fields.at(1), xml.hits.at(i).check);
                 EXPECT_EQ(fields.at(3), xml.hits.at(i).message);
             }
         }},
        {"COMPACT", false,
         [&](const QStringList &lines) { EXPECT_EQ(lines.size(), xml.hits.size() + 1); }},
        {"XML,CRLF", true,
         [&](const QStringList &) {
             // The XML format is read back and must hold as many hits as the first run.
             EXPECT_EQ(readXmlReport(path(QStringLiteral("out.report"))).hits.size(),
                       xml.hits.size());
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.report);
        const QString out = path(QStringLiteral("out.report"));
        QFile::remove(out);
        const ToolRun run = preflight(
            {QStringLiteral("--noprogress"),
             QStringLiteral("--report=%1,%2").arg(QLatin1String(c.report), out), profile, pdf});
        EXPECT_EQ(run.exitCode, 3);
        const QByteArray bytes = readFile(out);
        ASSERT_FALSE(bytes.isEmpty());
        EXPECT_TRUE(bytes.endsWith(c.crlf ? "\r\n" : "\n"));
        // With CRLF every line feed must be part of a CR LF pair; without it no CR may appear.
        EXPECT_EQ(bytes.count('\n'), c.crlf ? bytes.count("\r\n") : bytes.count('\n'));
        if (!c.crlf) {
            EXPECT_FALSE(bytes.contains('\r'));
        }
        QString text = QString::fromUtf8(bytes);
        text.remove(QLatin1Char('\r'));
        c.verify(text.split(QLatin1Char('\n'), Qt::SkipEmptyParts));
        EXPECT_EQ(leftovers(), QStringList());
    }

    // The languages: German when asked for, English for any code without texts.
    for (const char *language : {"de", "xx"}) {
        SCOPED_TRACE(language);
        const QString out = path(QStringLiteral("lang.txt"));
        const ToolRun run = preflight({QStringLiteral("--noprogress"),
                                       QStringLiteral("--reportlang=") + QLatin1String(language),
                                       QStringLiteral("--report=TXT,LONG,") + out, profile, pdf});
        EXPECT_EQ(run.exitCode, 3);
        const QString text = QString::fromUtf8(readFile(out));
        const bool german = QLatin1String(language) == QLatin1String("de");
        // German output starts with the German title and holds the German font message; any other
        // code gives the English ones.
        EXPECT_EQ(text.startsWith(QStringLiteral("Preflight-Bericht")), german);
        EXPECT_EQ(
            text.contains(QStringLiteral("Die Schrift Helvetica (Type1) ist nicht eingebettet.")),
            german);
        EXPECT_EQ(text.contains(QStringLiteral("Font Helvetica (Type1) is not embedded.")),
                  !german);
    }
}

TEST_F(PreflightTest, CommentsReportIsTheDocumentWithOneAnnotationPerHit)
{
    REQUIRE_GS();
    const QString pdf = makePdf(QStringLiteral("doc"),
                                "%!PS\n1 0 0 setrgbcolor /Helvetica findfont 24 scalefont setfont\n"
                                "72 700 moveto (Red) show showpage\n"
                                "gsave 72 72 translate 100 100 scale 2 2 8 [2 0 0 -2 0 2] { "
                                "<00ff00ff> } image grestore showpage\n",
                                kNeverEmbedHelvetica);
    // One copy points its startxref at offset 999; the other keeps only the first 700 bytes,
    // leaving no pages to copy.
    QByteArray damaged = readFile(pdf);
    damaged.truncate(damaged.lastIndexOf("startxref"));
    damaged += "startxref\n999\n%%EOF\n";
    ASSERT_TRUE(writeFile(path(QStringLiteral("damaged.pdf")), damaged));
    ASSERT_TRUE(writeFile(path(QStringLiteral("cut.pdf")), readFile(pdf).left(700)));
    const QString profile = exampleProfile("press-ready-pdfx.xml");

    // What a PDF holds, as qpdf sees it.
    const auto annotations = [](const QString &file, int *pages) {
        const ToolRun check = runProgram(QStringLiteral("qpdf"), {QStringLiteral("--check"), file});
        EXPECT_EQ(check.exitCode, 0) << qPrintable(check.lines.join(QLatin1Char('\n')));
        const ToolRun count
            = runProgram(QStringLiteral("qpdf"), {QStringLiteral("--show-npages"), file});
        *pages = count.lines.value(0).toInt();
        QProcess qdf;
        qdf.start(QStringLiteral("qpdf"),
                  {QStringLiteral("--qdf"), QStringLiteral("--object-streams=disable"), file,
                   QStringLiteral("-")});
        qdf.waitForFinished(20000);
        const QByteArray text = qdf.readAllStandardOutput();
        return QPair<int, int>(int(text.count("/Subtype /Text")),
                               int(text.count("/Subtype /Square")));
    };

    const struct
    {
        const char *input;
        bool dataOutput; // the _x.pdf beside the input
        int pages; // of the report
        bool square; // the image gets a square
    } cases[] = {
        {"doc.pdf", true, 2, true},
        {"damaged.pdf", false, 2, true},
        {"cut.pdf", false, 1, false}, // nothing to copy: one page of notes
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        const QString input = path(QLatin1String(c.input));
        ToolRun xmlRun;
        const XmlReport xml = check(profile, input, &xmlRun);
        ASSERT_FALSE(xml.hits.isEmpty());
        const QString report = path(QStringLiteral("comments.pdf"));
        // The folder of the input, its name up to the last dot, then "_x.pdf".
        const QString dataOutput = QFileInfo(input).path() + QLatin1Char('/')
            + QFileInfo(input).completeBaseName() + QStringLiteral("_x.pdf");
        const ToolRun run
            = preflight({QStringLiteral("--noprogress"),
                         QStringLiteral("--report=PDFCOMMENTS,") + report, profile, input});
        // The comments report must end with the same exit code as the XML run on that input.
        EXPECT_EQ(run.exitCode, xmlRun.exitCode);
        int pages = 0;
        const QPair<int, int> found = annotations(report, &pages);
        EXPECT_EQ(pages, c.pages);
        // Each hit becomes exactly one annotation, a Text note or a Square.
        EXPECT_EQ(found.first + found.second, xml.hits.size());
        EXPECT_EQ(found.second > 0, c.square);
        EXPECT_EQ(QFile::exists(dataOutput), c.dataOutput);
        if (c.dataOutput) {
            // When a copy is written beside the input, it matches the report byte for byte.
            EXPECT_EQ(readFile(dataOutput), readFile(report));
        }
        EXPECT_EQ(leftovers(), QStringList());
        QFile::remove(report);
    }
}
