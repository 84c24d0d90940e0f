// The server running the metadata elements on real job files: datasets picked up beside
// the asset, inside job folders, embedded in PDF files made by Ghostscript and from
// tickets that name their asset; routes chosen by what the datasets say; XSLT transforms
// and exported datasets; datasets no ticket names any more cleaned up.

#include "mirelofixture.h"

#include <QDomDocument>
#include <QProcess>
#include <QStandardPaths>

using namespace CorvaneTest;

namespace {

// JDF template whose elements sit in a default namespace, which the tests' XPath expressions reach
// through the jdf: prefix. %1 fills JobID, %2 fills JobPriority on NodeInfo, and %3 fills the
// FileSpec URL that the ticket names as its asset.
const char *kJdf = R"(<?xml version="1.0" encoding="UTF-8"?>
<JDF xmlns="http://www.CIP4.org/JDFSchema_1_1" ID="n1" JobID="%1" Type="Product" Status="Waiting" Version="1.3">
  <NodeInfo JobPriority="%2" End="2026-12-24T18:00:00+01:00"/>
  <ResourcePool><RunList ID="r1" Class="Parameter" Status="Available"><LayoutElement>
    <FileSpec URL="%3"/></LayoutElement></RunList></ResourcePool>
</JDF>
)";

// Fills the markers in order with chained arg(): jdf("42", 90) gives JobID 42, priority 90 and
// asset art.pdf. The URL is HTML-escaped because it lands in an attribute. Each chained arg()
// replaces the lowest marker left, so job ids must not themselves contain % markers.
QByteArray jdf(const QString &jobId, int priority, const QString &url = QStringLiteral("art.pdf"))
{
    return QString::fromLatin1(kJdf).arg(jobId).arg(priority).arg(url.toHtmlEscaped()).toUtf8();
}

class MireloMetadataTest : public MireloFixture
{
protected:
    // The datasets of a job's ticket: dataset name -> file name in the datasets folder.
    QMap<QString, QString> datasetsOf(const QString &jobName) const
    {
        QMap<QString, QString> out;
        // With no ticket or no Datasets section the elements are null and the loop runs zero
        // times, giving an empty map. A repeated DatasetName keeps the later FileName, since
        // QMap::insert replaces.
        const QDomElement section = ticketOf(jobName).firstChildElement(QStringLiteral("Datasets"));
        for (QDomElement entry = section.firstChildElement(QStringLiteral("DatasetEntry"));
             !entry.isNull(); entry = entry.nextSiblingElement(QStringLiteral("DatasetEntry"))) {
            out.insert(entry.attribute(QStringLiteral("DatasetName")),
                       entry.attribute(QStringLiteral("FileName")));
        }
        return out;
    }
    QString datasetsFolder() const { return dataRoot() + QStringLiteral("/Datasets"); }
    // The one job in the folder (its full name), or empty.
    static QString onlyJob(const QString &folder)
    {
        // Empty both when the folder holds nothing and when it holds several entries, so an
        // unexpected second job shows up as failing checks on an empty name.
        const QStringList names = entries(folder);
        return names.size() == 1 ? names.first() : QString();
    }
    // Same CDATA wrapper as patterns() but of Type scriptexp and with the expression escaped, for
    // Filter connections that decide by script; the && and quotes in these tests' expressions need
    // that escaping.
    static QString filterScript(const QString &expression)
    {
        return QStringLiteral("<IncludeMask><![CDATA[<ValueDescription Type=\"scriptexp\">"
                              "<Value>%1</Value></ValueDescription>]]></IncludeMask>")
            .arg(expression.toHtmlEscaped());
    }
    static QString pickupMode(const QString &mode) { return field("MetadataPickupMode", mode); }
};

// A job folder with its JDF ticket goes the way its priority says; the job keeps its
// folder and carries the ticket as its dataset.
TEST_F(MireloMetadataTest, JobFoldersAreRoutedByTheirJdfTickets)
{
    // In moves every job to the JDF pickup, which searches up to two levels into a job folder for
    // *.jdf. Sorted then sends jobs with priority above 50 and a non-empty JobID to Rush, and all
    // others to Normal.
    writeFlows(folder("1", "In", "<Path>in</Path>")
               + element("2", "JDFPickup", "JDF pickup",
                         pickupMode("Metadata in job folder asset") + field("MetadataSearchDepth", "2")
                             + QStringLiteral("<MetadataFileFilters><![CDATA[<ValueDescription "
                                              "Type=\"patterns\"><Value>*.jdf</Value>"
                                              "</ValueDescription>]]></MetadataFileFilters>"))
               + folder("3", "Sorted", "<Path>sorted</Path>")
               + folder("4", "Rush", "<Path>rush</Path>")
               + folder("5", "Normal", "<Path>normal</Path>")
               + connection("10", "Move", "", "1", "2") + connection("11", "Move", "", "2", "3")
               + connection("12", "Filter", "rush", "3", "4",
                            filterScript("job.getNumber('Jdf', '/jdf:JDF/jdf:NodeInfo/@JobPriority') "
                                         "> 50 && job.getString('Jdf', '/jdf:JDF/@JobID') != ''"))
               + connection("13", "Filter", "rest", "3", "5",
                            "<IncludeMask Subtype=\"allother\">All Other Files</IncludeMask>"));
    // Job folders are built in stage/ and renamed into in/ whole, so the server never sees one
    // half built. Order42 has its ticket one level down, Order43 has it at the top, and Order44
    // has none.
    QDir().mkpath(path("stage/Order42/ticket"));
    QDir().mkpath(path("stage/Order43"));
    QDir().mkpath(path("stage/Order44"));
    ASSERT_TRUE(writeFile(path("stage/Order42/ticket/order.jdf"), jdf("42", 90)));
    ASSERT_TRUE(writeFile(path("stage/Order42/art.pdf"), "%PDF-1.4"));
    ASSERT_TRUE(writeFile(path("stage/Order43/order.jdf"), jdf("43", 10)));
    ASSERT_TRUE(writeFile(path("stage/Order44/readme.txt"), "no ticket"));
    QDir().mkpath(path("in"));
    for (const char *job : {"Order42", "Order43", "Order44"})
        ASSERT_TRUE(QDir().rename(path(QStringLiteral("stage/") + job), path(QStringLiteral("in/") + job)));

    const ToolRun run = runOnce();
    // Order42 has priority 90 > 50 and JobID 42, so it goes to rush; Order43 has priority 10 and
    // falls to All Other Files, so it goes to normal.
    EXPECT_EQ(plainNames(path("rush")), QStringList {"Order42"}) << qPrintable(run.out);
    EXPECT_EQ(plainNames(path("normal")), QStringList {"Order43"});
    // No ticket in the folder: the job cannot be routed by it.
    EXPECT_EQ(plainNames(problemFiles()), QStringList {"Order44"});

    const QString rush = onlyJob(path("rush"));
    const QMap<QString, QString> datasets = datasetsOf(rush);
    ASSERT_TRUE(datasets.contains("Jdf")) << qPrintable(rush);
    // The dataset file is byte for byte the ticket that was found in the folder.
    EXPECT_EQ(readFile(datasetsFolder() + '/' + datasets.value("Jdf")), jdf("42", 90));
    // The job folder goes on whole.
    EXPECT_TRUE(QFileInfo::exists(path("rush/") + rush + "/ticket/order.jdf"));
    const ToolRun logged = log();
    EXPECT_TRUE(logged.out.contains("Metadata was attached to asset")) << qPrintable(logged.out);
    EXPECT_TRUE(logged.out.contains("Dataset can't be found")) << qPrintable(logged.out);
}

// Asset and dataset arrive as two jobs of one name; whichever comes first waits. The
// dataset is then exported under the job's name, and a job without it follows the error
// light.
TEST_F(MireloMetadataTest, DatasetsBesideTheirAssetsAreAttachedAndExported)
{
    // Jobs from in/ pass the pickup into Export, whose lights send success to exported and error
    // to failed. plain/ feeds a second Export with only an error light, so a job arriving there
    // without a dataset should land in failed.
    writeFlows(folder("1", "In", "<Path>in</Path>")
               + element("2", "XMLPickup", "XML pickup", pickupMode("Metadata alongside asset"))
               + element("3", "ExportMetadata", "Export", field("MetadataDatasetName", "Xml"))
               + folder("4", "Exported", "<Path>exported</Path>")
               + folder("5", "Failed", "<Path>failed</Path>")
               + folder("6", "Plain", "<Path>plain</Path>")
               + element("7", "ExportMetadata", "Export again", field("MetadataDatasetName", "Xml"))
               + connection("10", "Move", "", "1", "2") + connection("11", "Move", "", "2", "3")
               + connection("12", "TrafficLight", "", "3", "4", lights("Data", true, false, false))
               + connection("13", "TrafficLight", "", "3", "5", lights("Data", false, false, true))
               + connection("14", "Move", "", "6", "7")
               + connection("15", "TrafficLight", "", "7", "5", lights("Data", false, false, true)));
    const QByteArray order = "<order><id>7</id><copies>250</copies></order>";
    QDir().mkpath(path("in"));
    // order7.pdf is written before order7.xml, and order8.pdf.xml before order8.pdf, so each pair
    // starts from a different side. The test expects the dataset to pair both when it replaces the
    // asset's extension and when it adds .xml to the full name.
    ASSERT_TRUE(writeFile(path("in/order7.pdf"), "%PDF-1.4"));
    ASSERT_TRUE(writeFile(path("in/order7.xml"), order));
    ASSERT_TRUE(writeFile(path("in/order8.pdf.xml"), order));
    ASSERT_TRUE(writeFile(path("in/order8.pdf"), "%PDF-1.4"));
    drop(QStringLiteral("plain"), {QStringLiteral("nodata.pdf")});

    const ToolRun run = runOnce();
    // Exports take the asset's name with .xml, so order8.pdf gives order8.xml, not order8.pdf.xml.
    EXPECT_EQ(plainNames(path("exported")), (QStringList {"order7.xml", "order8.xml"}))
        << qPrintable(run.out);
    for (const QString &name : entries(path("exported")))
        EXPECT_EQ(readFile(path("exported/") + name), order) << qPrintable(name);
    EXPECT_EQ(plainNames(path("failed")), QStringList {"nodata.pdf"});
    EXPECT_EQ(entries(problemFiles()), QStringList());
    // The dataset files' jobs ended in the pickup; nothing waits there any more.
    EXPECT_EQ(plainNames(queue("XML pickup")), QStringList());
    // Two dataset files, one for each attached order; nodata.pdf brought none.
    EXPECT_EQ(QDir(datasetsFolder()).entryList(QDir::Files).size(), 2);
}

// The job is the JDF; it names its asset, which is taken only from the element's input.
TEST_F(MireloMetadataTest, TicketsThatNameTheirAssetBringItInFromTheInputOnly)
{
    // Only *.jdf jobs reach the pickup. The script takes the asset path from the ticket's FileSpec
    // URL, and MetadataDeleteAsset is set to Yes.
    writeFlows(folder("1", "In", "<Path>in</Path>")
               + element("2", "JDFPickup", "JDF pickup",
                         pickupMode("Metadata refers to asset") + field("MetadataDeleteAsset", "Yes")
                             + script("MetadataAssetPath",
                                      "job.getString('Jdf', '//jdf:FileSpec/@URL')"))
               + folder("3", "Out", "<Path>out</Path>")
               + connection("10", "Filter", "", "1", "2", patterns("*.jdf"))
               + connection("11", "Move", "", "2", "3"));
    QDir().mkpath(path("in"));
    ASSERT_TRUE(writeFile(path("secret.pdf"), "not for the flow"));
    ASSERT_TRUE(writeFile(path("in/art.pdf"), "%PDF-1.4 art"));
    ASSERT_TRUE(writeFile(path("in/good.jdf"), jdf("1", 50, QStringLiteral("art.pdf"))));
    ASSERT_TRUE(writeFile(path("in/escape.jdf"), jdf("2", 50, QStringLiteral("../secret.pdf"))));
    ASSERT_TRUE(writeFile(path("in/absolute.jdf"),
                          jdf("3", 50, QStringLiteral("file://") + path("secret.pdf"))));

    const ToolRun run = runOnce();
    // Only art.pdf comes out, carrying the Jdf dataset; the two tickets that name the outside file
    // go to problem files instead.
    EXPECT_EQ(plainNames(path("out")), QStringList {"art.pdf"}) << qPrintable(run.out);
    const QString art = onlyJob(path("out"));
    EXPECT_EQ(readFile(path("out/") + art), "%PDF-1.4 art");
    EXPECT_TRUE(datasetsOf(art).contains("Jdf"));
    // "Delete asset": the original went with it; the outside file was never touched.
    EXPECT_EQ(plainNames(path("in")), QStringList());
    EXPECT_EQ(readFile(path("secret.pdf")), "not for the flow");
    EXPECT_EQ(plainNames(problemFiles()), (QStringList {"absolute.jdf", "escape.jdf"}));
    const ToolRun logged = log();
    EXPECT_TRUE(logged.out.contains("is outside the element's input")) << qPrintable(logged.out);
}

// One flow turns an order into CSV through a relative stylesheet; another runs a stylesheet that
// tries to write a file, and the test expects that job to go to problem files.
TEST_F(MireloMetadataTest, XsltTransformsJobsAndRefusesStylesheetsThatWriteFiles)
{
    // Text output: an order with id 7 and 250 copies becomes the line "id;copies" and the line
    // "7;250".
    const QString stylesheet = R"(<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="text"/>
  <xsl:template match="/order">id;copies&#10;<xsl:value-of select="id"/>;<xsl:value-of select="copies"/>&#10;</xsl:template>
</xsl:stylesheet>
)";
    // Uses the EXSLT document extension to write at %1, which is filled with path("written.xml")
    // when the file is saved below.
    const QString writer = R"(<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:exsl="http://exslt.org/common" extension-element-prefixes="exsl">
  <xsl:template match="/"><exsl:document href="%1"><x/></exsl:document></xsl:template>
</xsl:stylesheet>
)";
    ASSERT_TRUE(writeFile(path("csv.xsl"), stylesheet.toUtf8()));
    ASSERT_TRUE(writeFile(path("writer.xsl"), writer.arg(path("written.xml")).toUtf8()));
    // The stylesheet path is relative: read from the flows file's folder.
    writeFlows(folder("1", "In", "<Path>in</Path>")
               + element("2", "XSLTTransform", "To CSV",
                         field("XSLTStylesheet", "csv.xsl") + field("FileType", "csv"))
               + folder("3", "Out", "<Path>out</Path>")
               + folder("4", "Hostile", "<Path>hostile</Path>")
               + element("5", "XSLTTransform", "Writer", field("XSLTStylesheet", "writer.xsl"))
               + connection("10", "Move", "", "1", "2") + connection("11", "Move", "", "2", "3")
               + connection("12", "Move", "", "4", "5") + connection("13", "Move", "", "5", "3"));
    QDir().mkpath(path("in"));
    ASSERT_TRUE(writeFile(path("in/order.xml"), "<order><id>7</id><copies>250</copies></order>"));
    drop(QStringLiteral("hostile"), {QStringLiteral("victim.xml")});
    // drop() makes hostile/ with victim.xml, whose content is then replaced by parseable XML so
    // that the transform itself gets to run.
    ASSERT_TRUE(writeFile(path("hostile/victim.xml"), "<x/>"));

    const ToolRun run = runOnce();
    // FileType csv turns the output name order.xml into order.csv.
    EXPECT_EQ(plainNames(path("out")), QStringList {"order.csv"}) << qPrintable(run.out);
    EXPECT_EQ(readFile(path("out/") + onlyJob(path("out"))), "id;copies\n7;250");
    EXPECT_FALSE(QFileInfo::exists(path("written.xml")));
    EXPECT_EQ(plainNames(problemFiles()), QStringList {"victim.xml"});
}

// A PDF made by Ghostscript carries an XMP packet: picked up through the child program and
// read by a route.
TEST_F(MireloMetadataTest, EmbeddedXmpIsPickedUpFromRealPdfFiles)
{
    const QString gs = QStandardPaths::findExecutable(QStringLiteral("gs"));
    // Skipped, not failed, on machines without Ghostscript.
    if (gs.isEmpty())
        GTEST_SKIP() << "Ghostscript is not installed";
    QDir().mkpath(path("stage"));
    QProcess make;
    // One blank page from PostScript given with -c; the pdfmark sets the Title to Proof, which the
    // filter below expects back as dc:title in the Xmp dataset.
    make.start(gs, {"-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite",
                    "-sOutputFile=" + path("stage/page.pdf"), "-c",
                    "[ /Title (Proof) /DOCINFO pdfmark showpage"});
    // && checks the finish first, so exitCode() is read only after the process has ended.
    ASSERT_TRUE(make.waitForFinished(60000) && make.exitCode() == 0);
    ASSERT_TRUE(writeFile(path("stage/plain.txt"), "no packet here"));
    writeFlows(folder("1", "In", "<Path>in</Path>")
               + element("2", "XMPPickup", "XMP pickup", QString())
               + folder("3", "Sorted", "<Path>sorted</Path>")
               + folder("4", "Titled", "<Path>titled</Path>")
               + connection("10", "Move", "", "1", "2") + connection("11", "Move", "", "2", "3")
               + connection("12", "Filter", "", "3", "4",
                            filterScript("job.getString('Xmp', 'dc:title[1]') == 'Proof'")));
    QDir().mkpath(path("in"));
    for (const char *name : {"page.pdf", "plain.txt"})
        ASSERT_TRUE(QDir().rename(path(QStringLiteral("stage/") + name), path(QStringLiteral("in/") + name)));

    const ToolRun run = runOnce();
    // page.pdf with title Proof reaches titled; plain.txt has no packet, and the pickup sends it
    // to problem files.
    EXPECT_EQ(plainNames(path("titled")), QStringList {"page.pdf"}) << qPrintable(run.out);
    EXPECT_TRUE(datasetsOf(onlyJob(path("titled"))).contains("Xmp"));
    EXPECT_EQ(plainNames(problemFiles()), QStringList {"plain.txt"});
}

// At start the clean-up removes datasets that no ticket names and that are old enough;
// a ticket's own datasets stay.
TEST_F(MireloMetadataTest, DatasetsNoTicketNamesAreCleanedUp)
{
    // The first run makes one job with a Jdf dataset that its ticket names; that file name is kept
    // for the check at the end.
    writeFlows(folder("1", "In", "<Path>in</Path>")
               + element("2", "JDFPickup", "JDF pickup", pickupMode("Metadata in job folder asset"))
               + folder("3", "Out", "<Path>out</Path>")
               + connection("10", "Move", "", "1", "2") + connection("11", "Move", "", "2", "3"));
    QDir().mkpath(path("stage/Job"));
    ASSERT_TRUE(writeFile(path("stage/Job/job.jdf"), jdf("9", 1)));
    QDir().mkpath(path("in"));
    ASSERT_TRUE(QDir().rename(path("stage/Job"), path("in/Job")));
    runOnce();
    const QString kept = datasetsOf(onlyJob(path("out"))).value("Jdf");
    ASSERT_FALSE(kept.isEmpty());

    // Backdated by 7200 seconds. ZZZZZ000.xml and ZZZZY000.jdf are named by no ticket and made
    // old, Fresh000.xml is named by none but stays new, and the ticket's own file is old but
    // named.
    const QDateTime old = QDateTime::currentDateTime().addSecs(-2 * 3600);
    for (const QString &name : {QStringLiteral("ZZZZZ000.xml"), QStringLiteral("ZZZZY000.jdf"),
                                QStringLiteral("Fresh000.xml")}) {
        ASSERT_TRUE(writeFile(datasetsFolder() + '/' + name, "<x/>"));
        // Fresh000.xml keeps its current time, so it is not old enough to be removed.
        if (name.startsWith("Fresh"))
            continue;
        QFile file(datasetsFolder() + '/' + name);
        // setFileTime() needs an open file; ReadWrite opens without truncating, so the content
        // stays.
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(old, QFileDevice::FileModificationTime));
    }
    QFile keptFile(datasetsFolder() + '/' + kept);
    ASSERT_TRUE(keptFile.open(QIODevice::ReadWrite));
    ASSERT_TRUE(keptFile.setFileTime(old, QFileDevice::FileModificationTime));
    keptFile.close();
    // The start-up clean-up of this second run should leave exactly the named file and the fresh
    // one.
    runOnce();
    QStringList expected {kept, QStringLiteral("Fresh000.xml")};
    expected.sort();
    EXPECT_EQ(QDir(datasetsFolder()).entryList(QDir::Files, QDir::Name), expected);
}

} // namespace
