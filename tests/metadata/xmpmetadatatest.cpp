#include "common/testutil.h"

#include "configurators/externalprogram.h"
#include "metadata/embeddedxmp.h"
#include "metadata/xmpmetadata.h"

#include <QDateTime>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

using namespace CVCore;
using namespace CorvaneTest;

namespace
{

const QString kOrigin = QStringLiteral("XMPMetadata::hasLeaf");
const QString kDublinCore = QStringLiteral("http://purl.org/dc/elements/1.1/");

QString edgeCases()
{
    return dataPath(QStringLiteral("xmp_edge_cases.xmp"));
}

// ---- Values read from real packets --------------------------------------------------------

enum class Kind { String, Number, Boolean, Date, Count, Leaf, Struct, Array };

struct CorpusCase
{
    const char *file;
    const char *path;
    Kind kind;
    const char *expected; // numbers and counts in decimal, booleans "true"/"false", dates ISO
};

// Read off the files by hand; the default map (the packet's own prefixes plus the standard
// ones) is used throughout, as a flow without a map of its own would.
const CorpusCase kCorpusCases[] = {
    {"BlueSquare.xmp", "dc:format", Kind::String, "application/vnd.adobe.photoshop"},
    {"BlueSquare.xmp", "dc:title[1]", Kind::String, "Blue Square Test File - .psd"},
    {"BlueSquare.xmp", "dc:title", Kind::Leaf, "false"},
    {"BlueSquare.xmp", "dc:title", Kind::Array, "true"},
    {"BlueSquare.xmp", "dc:subject", Kind::Count, "5"},
    {"BlueSquare.xmp", "xap:CreateDate", Kind::Date, "2005-09-07T22:01:43Z"},
    {"BlueSquare.xmp", "tiff:ImageWidth", Kind::Number, "360"},
    {"BlueSquare.xmp", "tiff:BitsPerSample", Kind::Count, "3"},
    {"BlueSquare.xmp", "xapMM:DocumentID", Kind::String, "uuid:9A3B7F4E214211DAB6308A7391270C13"},
    {"sig05-002a.xmp", "dc:format", Kind::String, "image/tiff"},
    {"sig05-002a.xmp", "dc:creator", Kind::Count, "1"},
    {"sig05-002a.xmp", "dc:subject", Kind::Count, "4"},
    {"sig05-002a.xmp", "xap:CreateDate", Kind::Date, "2005-11-18T17:49:26Z"},
    {"sig05-002a.xmp", "avm:Spatial.Rotation", Kind::Number, "1.275969547776"},
    {"sig05-002a.xmp", "avm:Spatial.Scale", Kind::Count, "2"},
    {"sig05-002a.xmp", "Iptc4xmpCore:CreatorContactInfo", Kind::Struct, "true"},
    {"sig05-002a.xmp", "Iptc4xmpCore:CreatorContactInfo/Iptc4xmpCore:CiAdrCity", Kind::String,
     "Pasadena"},
    {"exempi-test1.xmp", "xap:Rating", Kind::Number, "3"},
    {"exempi-test1.xmp", "xap:ModifyDate", Kind::Date, "2006-12-08T04:20:43Z"},
    {"exempi-test1.xmp", "exif:Flash", Kind::Struct, "true"},
    {"exempi-test1.xmp", "exif:Flash/exif:Fired", Kind::Boolean, "false"},
    {"exempi-test1.xmp", "dc:creator[1]", Kind::String, "unknown"},
    {"exiftool-XMP.xmp", "dc:format", Kind::String, "image/jpeg"},
    {"exiftool-XMP.xmp", "xap:CreateDate", Kind::Date, "2005-11-21T16:07:14Z"},
    {"exiftool-XMP.xmp", "dc:rights", Kind::Count, "2"},
    {"exiftool-XMP.xmp", "dc:subject[2]", Kind::String, "&-&amp;-&"},
    {"exiftool-XMP9.xmp", "plus:Custom1", Kind::Count, "3"},
    {"exiftool-XMP9.xmp", "plus:Custom1[2][1]", Kind::String, "cu2"},
    {"mediawiki-7.xmp", "xmp:CreateDate", Kind::Date, "2005-04-03T00:00:00Z"},
    {"mediawiki-7.xmp", "xmp:ModifyDate", Kind::Date, "2007-03-04T18:34:10Z"},
    {"mediawiki-7.xmp", "xmp:Rating", Kind::Number, "7"},
    {"mediawiki-7.xmp", "xmpRights:Marked", Kind::Boolean, "true"},
    {"mediawiki-7.xmp", "xmp:Identifier", Kind::Count, "2"},
};

TEST(XMPMetadataCorpusTest, ReadsRealPackets)
{
    for (const CorpusCase &c : kCorpusCases) {
        const QString file = corpusPath(QStringLiteral("xmp/") + QLatin1String(c.file));
        if (file.isEmpty() || !QFile::exists(file))
            GTEST_SKIP() << "corpus file absent: " << c.file;
        SCOPED_TRACE(std::string(c.file) + " " + c.path);
        MessageRecorder recorder;
        XMPMetadata xmp(file);
        const QString path = QLatin1String(c.path);
        const QString expected = QLatin1String(c.expected);
        switch (c.kind) {
        case Kind::String:
            EXPECT_EQ(xmp.getString(path, nullptr).toString(), expected);
            break;
        case Kind::Number:
            EXPECT_DOUBLE_EQ(xmp.getNumber(path, nullptr).toDouble(), expected.toDouble());
            break;
        case Kind::Boolean: {
            const QVariant value = xmp.getBoolean(path, nullptr);
            ASSERT_FALSE(value.isNull());
            EXPECT_EQ(value.toBool(), expected == QLatin1String("true"));
            break;
        }
        case Kind::Date: {
            const QDateTime value = xmp.getDate(path, nullptr).toDateTime();
            EXPECT_EQ(value, QDateTime::fromString(expected, Qt::ISODate));
            EXPECT_EQ(value.timeSpec(), Qt::UTC);
            break;
        }
        case Kind::Count:
            EXPECT_EQ(xmp.getArrayItemCount(path, nullptr), expected.toInt());
            break;
        case Kind::Leaf:
            EXPECT_EQ(xmp.hasLeaf(path, nullptr), expected == QLatin1String("true"));
            break;
        case Kind::Struct:
            EXPECT_EQ(xmp.hasStruct(path, nullptr), expected == QLatin1String("true"));
            break;
        case Kind::Array:
            EXPECT_EQ(xmp.hasArray(path, nullptr), expected == QLatin1String("true"));
            break;
        }
        EXPECT_TRUE(recorder.reports().isEmpty());
    }
}

// A packet with a document type declaration (the entity-expansion attack) and one with a
// raw control character are refused before the toolkit parses them.
TEST(XMPMetadataCorpusTest, HostilePacketsAreRefusedUnparsed)
{
    const struct
    {
        const char *file;
        const char *because;
    } hostile[] = {
        {"mediawiki-doctype-included.xmp", "document type"},
        {"exiftool-XMP2.xmp", "control character 0x1A"},
    };
    for (const auto &h : hostile) {
        const QString file = corpusPath(QStringLiteral("xmp/") + QLatin1String(h.file));
        if (file.isEmpty() || !QFile::exists(file))
            GTEST_SKIP() << "corpus file absent: " << h.file;
        SCOPED_TRACE(h.file);
        MessageRecorder recorder;
        XMPMetadata xmp(file);
        EXPECT_FALSE(xmp.hasValidData());
        EXPECT_TRUE(xmp.getString(QStringLiteral("dc:title[1]"), nullptr).isNull());
        const QList<Report> reports = recorder.find(QStringLiteral("XMP SDK error"));
        ASSERT_EQ(reports.size(), 2);
        EXPECT_EQ(reports.first().origin, kOrigin);
        EXPECT_TRUE(
            reports.first().value(QStringLiteral("Error")).contains(QLatin1String(h.because)))
            << qPrintable(reports.first().value(QStringLiteral("Error")));
    }
}

// ---- The evaluation itself ----------------------------------------------------------------

TEST(XMPMetadataTest, ReadsTheUsualShapesWithoutAMap)
{
    MessageRecorder recorder;
    XMPMetadata xmp(edgeCases());
    EXPECT_TRUE(xmp.hasValidData());
    EXPECT_EQ(xmp.getString(QStringLiteral("dc:format"), nullptr).toString(), "application/pdf");

    // An ordered array is an array, not a leaf, and counts its items.
    EXPECT_TRUE(xmp.hasArray(QStringLiteral("dc:creator"), nullptr));
    EXPECT_FALSE(xmp.hasLeaf(QStringLiteral("dc:creator"), nullptr));
    EXPECT_FALSE(xmp.hasStruct(QStringLiteral("dc:creator"), nullptr));
    EXPECT_EQ(xmp.getArrayItemCount(QStringLiteral("dc:creator"), nullptr), 3);
    EXPECT_EQ(xmp.getString(QStringLiteral("dc:creator[3]"), nullptr).toString(), "Barbara");
    // A composite has no string value; a leaf is no array.
    EXPECT_TRUE(xmp.getString(QStringLiteral("dc:creator"), nullptr).isNull());
    EXPECT_EQ(xmp.getArrayItemCount(QStringLiteral("dc:format"), nullptr), 0);
    EXPECT_EQ(
        xmp.getString(QStringLiteral("dc:title[?xml:lang=\"x-default\"]"), nullptr).toString(),
        "Edge cases");

    // A struct, reached by the standard prefixes the toolkit knows by newer names.
    EXPECT_TRUE(xmp.hasStruct(QStringLiteral("xapTPg:MaxPageSize"), nullptr));
    EXPECT_EQ(xmp.getNumber(QStringLiteral("xapTPg:MaxPageSize/stDim:h"), nullptr).toDouble(),
              297.0);
    EXPECT_TRUE(recorder.reports().isEmpty());
}

TEST(XMPMetadataTest, TypedValuesAndTheirNullForms)
{
    MessageRecorder recorder;
    XMPMetadata xmp(edgeCases());

    // The zone offset is taken off: the answer is the UTC time.
    const QVariant created = xmp.getDate(QStringLiteral("xmp:CreateDate"), nullptr);
    EXPECT_EQ(created.toDateTime(), QDateTime(QDate(2007, 5, 12), QTime(8, 30), Qt::UTC));
    EXPECT_EQ(created.toDateTime().timeSpec(), Qt::UTC);
    // West of UTC, with a half-hour zone and a fraction that is dropped.
    EXPECT_EQ(xmp.getDate(QStringLiteral("xmp:ModifyDate"), nullptr).toDateTime(),
              QDateTime(QDate(2007, 5, 12), QTime(18, 0), Qt::UTC));
    // A year alone is its first day.
    EXPECT_EQ(xmp.getDate(QStringLiteral("xmp:MetadataDate"), nullptr).toDateTime(),
              QDateTime(QDate(2005, 1, 1), QTime(0, 0), Qt::UTC));

    EXPECT_DOUBLE_EQ(xmp.getNumber(QStringLiteral("xmp:Rating"), nullptr).toDouble(), 12.5);
    EXPECT_EQ(xmp.getBoolean(QStringLiteral("ex:Yes"), nullptr), QVariant(true));
    EXPECT_EQ(xmp.getBoolean(QStringLiteral("ex:No"), nullptr), QVariant(false));
    EXPECT_TRUE(recorder.reports().isEmpty());

    // Absent, composite, empty or unreadable: the null value of the getter's type.
    const QString missing = QStringLiteral("dc:nothing");
    const struct
    {
        QVariant value;
        QMetaType type;
    } nulls[] = {
        {xmp.getString(missing, nullptr), QMetaType::fromType<QString>()},
        {xmp.getNumber(missing, nullptr), QMetaType::fromType<double>()},
        {xmp.getNumber(QStringLiteral("xmp:Label"), nullptr), QMetaType::fromType<double>()},
        {xmp.getNumber(QStringLiteral("dc:format"), nullptr), QMetaType::fromType<double>()},
        {xmp.getBoolean(QStringLiteral("ex:Maybe"), nullptr), QMetaType::fromType<bool>()},
        {xmp.getBoolean(QStringLiteral("dc:creator"), nullptr), QMetaType::fromType<bool>()},
        {xmp.getDate(missing, nullptr), QMetaType::fromType<QDateTime>()},
    };
    for (const auto &n : nulls) {
        EXPECT_TRUE(n.value.isNull());
        EXPECT_EQ(n.value.metaType(), n.type);
    }
    EXPECT_TRUE(recorder.reports().isEmpty());

    // A value that is no date is the toolkit's failure: reported, and null.
    const QVariant notADate = xmp.getDate(QStringLiteral("xmp:Nickname"), nullptr);
    EXPECT_TRUE(notADate.isNull());
    EXPECT_EQ(notADate.metaType(), QMetaType::fromType<QDateTime>());
    EXPECT_TRUE(recorder.contains(QStringLiteral("XMP SDK error")));
}

TEST(XMPMetadataTest, DefaultMapHoldsThePacketsPrefixesFirstThenTheStandardOnes)
{
    const QString file = corpusPath(QStringLiteral("xmp/exiftool-XMP3.xmp"));
    if (file.isEmpty() || !QFile::exists(file))
        GTEST_SKIP() << "corpus file absent";
    XMPMetadata xmp(file);
    std::unique_ptr<PrefixMap> map(xmp.createDefaultMap());
    EXPECT_EQ(map->get(QStringLiteral("dd")), kDublinCore);
    EXPECT_EQ(map->get(QStringLiteral("ph")), "https://exiftool.org/ph/1.0/");
    EXPECT_EQ(map->get(QStringLiteral("dc")), kDublinCore);
    EXPECT_EQ(map->get(QStringLiteral("xap")), "http://ns.adobe.com/xap/1.0/");
    EXPECT_EQ(map->get(QStringLiteral("xmpidq")), "http://ns.adobe.com/xmp/Identifier/qual/1.0/");
    EXPECT_EQ(map->get(QStringLiteral("xml")), "http://www.w3.org/XML/1998/namespace");
    EXPECT_EQ(map->get(QStringLiteral("x")), "adobe:ns:meta/");

    // A packet that binds a standard prefix elsewhere keeps its own binding.
    const QString chaos = corpusPath(QStringLiteral("xmp/exiftool-XMP6.xmp"));
    if (!QFile::exists(chaos))
        return;
    XMPMetadata other(chaos);
    map.reset(other.createDefaultMap());
    EXPECT_EQ(map->get(QStringLiteral("xmp")), "adobe:ns:meta/");
    EXPECT_EQ(map->get(QStringLiteral("xxxx")), "http://testtag.com/fish/1.0/");
    // So "xmp:" there is the meta namespace, where no Rating is, unless a map says otherwise.
    EXPECT_TRUE(other.getString(QStringLiteral("xmp:Rating"), nullptr).isNull());
    PrefixMap basic;
    basic.put(QStringLiteral("xmp"), QStringLiteral("http://ns.adobe.com/xap/1.0/"));
    EXPECT_EQ(other.getString(QStringLiteral("xmp:Rating"), &basic).toString(), "2");
}

// A property of a namespace of the packet's own, written in attribute form (as RDF allows
// and most writers do), is read without a map like one written as an element.
TEST(XMPMetadataTest, CustomNamespacesInAttributeFormNeedNoMap)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath("attributes.xmp");
    ASSERT_TRUE(writeFile(file, R"(<x:xmpmeta xmlns:x="adobe:ns:meta/">
 <rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
  <rdf:Description rdf:about="" xmlns:shop="http://example.com/printshop/1.0/"
      shop:Order="A-17" shop:Copies="250"/>
 </rdf:RDF>
</x:xmpmeta>
)"));
    XMPMetadata xmp(file);
    EXPECT_EQ(xmp.getString(QStringLiteral("shop:Order"), nullptr).toString(), "A-17");
    EXPECT_EQ(xmp.getNumber(QStringLiteral("shop:Copies"), nullptr).toDouble(), 250.0);
}

// The map's prefixes are mended and renamed to what the toolkit uses, and nothing more.
TEST(XMPMetadataTest, MapPrefixesReachTheirNamespaces)
{
    const struct
    {
        const char *prefix;
        const char *uri;
        const char *path;
        const char *expected;
    } cases[] = {
        // A standard namespace without its final slash is still Dublin Core.
        {"dc", "http://purl.org/dc/elements/1.1", "dc:format", "application/pdf"},
        // A custom namespace without one is taken as written.
        {"ex", "http://example.com/ns", "ex:Value", "custom without a final slash"},
        // The map's name for a namespace the toolkit knows by another.
        {"dd", "http://purl.org/dc/elements/1.1/", "dd:format", "application/pdf"},
        {"xap", "http://ns.adobe.com/xap/1.0/", "xap:Rating", "12.5"},
    };
    XMPMetadata xmp(edgeCases());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        MessageRecorder recorder;
        PrefixMap map;
        map.put(QLatin1String(c.prefix), QLatin1String(c.uri));
        EXPECT_EQ(xmp.getString(QLatin1String(c.path), &map).toString(), c.expected);
        EXPECT_TRUE(recorder.reports().isEmpty());
    }

    // A "/" appended to a custom namespace would name another one, where nothing is.
    PrefixMap slashed;
    slashed.put(QStringLiteral("ex"), QStringLiteral("http://example.com/ns/"));
    EXPECT_TRUE(xmp.getString(QStringLiteral("ex:Value"), &slashed).isNull());

    // Two renamings in one map: "dc" names the packet's "oth" namespace while "dd" names
    // Dublin Core, so a path is rewritten once and never again.
    PrefixMap swapped;
    swapped.put(QStringLiteral("dc"), QStringLiteral("http://example.com/other/"));
    swapped.put(QStringLiteral("dd"), kDublinCore);
    EXPECT_EQ(xmp.getString(QStringLiteral("dc:Name"), &swapped).toString(), "another namespace");
    EXPECT_EQ(xmp.getString(QStringLiteral("dd:format"), &swapped).toString(), "application/pdf");
    EXPECT_EQ(
        xmp.getString(QStringLiteral("dd:title[?xml:lang=\"x-default\"]"), &swapped).toString(),
        "Edge cases");
}

TEST(XMPMetadataTest, FailuresAreReportedOnce)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    MessageRecorder recorder;

    // Not a packet at all.
    const QString text = dir.filePath(QStringLiteral("notes.xmp"));
    ASSERT_TRUE(writeFile(text, "just some words, no markup\n"));
    XMPMetadata notPacket(text);
    EXPECT_FALSE(notPacket.hasValidData());
    QList<Report> reports = recorder.find(QStringLiteral("XMP SDK error"));
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports.first().origin, kOrigin);
    EXPECT_TRUE(
        reports.first().value(QStringLiteral("Error")).startsWith(QLatin1String("bad XML")));

    // A missing file, and one larger than any packet may be.
    recorder.clear();
    const QString missing = dir.filePath(QStringLiteral("gone.xmp"));
    EXPECT_FALSE(XMPMetadata(missing).hasLeaf(QStringLiteral("dc:format"), nullptr));
    reports = recorder.find(QStringLiteral("Failed to open file"));
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports.first().origin, kOrigin);
    EXPECT_EQ(reports.first().value(QStringLiteral("File name")), missing);

    const QString huge = dir.filePath(QStringLiteral("huge.xmp"));
    {
        QFile file(huge);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(65 * 1024 * 1024));
    }
    recorder.clear();
    EXPECT_TRUE(XMPMetadata(huge).getString(QStringLiteral("dc:format"), nullptr).isNull());
    reports = recorder.find(QStringLiteral("Failed to read data from file"));
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports.first().value(QStringLiteral("File name")), huge);

    // A prefix no map names, and a path the toolkit cannot read.
    XMPMetadata xmp(edgeCases());
    PrefixMap empty;
    const struct
    {
        const char *path;
        PrefixMap *map;
        const char *error;
    } bad[] = {
        {"dc:format", &empty, "bad schema"},
        {"nope:format", nullptr, "bad schema"},
        {"dc:creator[", nullptr, "bad XMP path"},
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(b.path);
        recorder.clear();
        EXPECT_TRUE(xmp.getString(QLatin1String(b.path), b.map).isNull());
        reports = recorder.find(QStringLiteral("XMP SDK error"));
        ASSERT_EQ(reports.size(), 1);
        EXPECT_TRUE(
            reports.first().value(QStringLiteral("Error")).startsWith(QLatin1String(b.error)))
            << qPrintable(reports.first().value(QStringLiteral("Error")));
    }

    // An empty path is no question: nothing is read, nothing reported.
    recorder.clear();
    EXPECT_TRUE(xmp.getString(QString(), nullptr).isNull());
    EXPECT_EQ(xmp.getArrayItemCount(QString(), nullptr), 0);
    EXPECT_TRUE(recorder.reports().isEmpty());
}

// Packets in UTF-16 are read; the screening of control characters looks at characters,
// not at the zero bytes of the encoding.
TEST(XMPMetadataTest, ReadsAUtf16Packet)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray utf8 = readFile(edgeCases());
    ASSERT_FALSE(utf8.isEmpty());
    QString text = QString::fromUtf8(utf8);
    QByteArray utf16("\xFE\xFF", 2);
    for (QChar c : text) {
        utf16.append(char(c.unicode() >> 8));
        utf16.append(char(c.unicode() & 0xFF));
    }
    const QString path = dir.filePath(QStringLiteral("utf16.xmp"));
    ASSERT_TRUE(writeFile(path, utf16));
    MessageRecorder recorder;
    XMPMetadata xmp(path);
    EXPECT_EQ(xmp.getString(QStringLiteral("dc:format"), nullptr).toString(), "application/pdf");
    EXPECT_TRUE(recorder.reports().isEmpty());

    // The same control character that a UTF-8 packet may not hold, in UTF-16.
    QByteArray hostile = utf16;
    const int at = hostile.indexOf(QByteArray("\0E\0d\0g\0e", 9));
    ASSERT_GT(at, 0);
    hostile[at + 1] = '\x1A';
    ASSERT_TRUE(writeFile(path, hostile));
    EXPECT_FALSE(xmp.hasValidData());
    EXPECT_TRUE(recorder.contains(QStringLiteral("XMP SDK error")));
}

// Objects on several threads read at once; the toolkit, started once for the process,
// can be ended and started again.
TEST(XMPMetadataTest, ThreadsReadTheirOwnDatasetsAtOnce)
{
    const QString blue = corpusPath(QStringLiteral("xmp/BlueSquare.xmp"));
    const bool haveBlue = !blue.isEmpty() && QFile::exists(blue);
    std::atomic<int> next {0};
    const auto results = raceOnThreads([&] {
        const int me = next++;
        const bool edge = !haveBlue || me % 2 == 0;
        XMPMetadata xmp(edge ? edgeCases() : blue);
        PrefixMap map;
        map.put(QStringLiteral("dd"), kDublinCore);
        map.put(QStringLiteral("t%1").arg(me), QStringLiteral("http://example.com/t%1/").arg(me));
        const QString expected = edge ? QStringLiteral("application/pdf")
                                      : QStringLiteral("application/vnd.adobe.photoshop");
        int right = 0;
        for (int i = 0; i < 5; ++i) {
            if (xmp.getString(QStringLiteral("dc:format"), nullptr).toString() == expected
                && xmp.getString(QStringLiteral("dd:format"), &map).toString() == expected)
                ++right;
        }
        return right;
    });
    for (int right : results)
        EXPECT_EQ(right, 5);

    XMPMetadata::terminateToolkit();
    XMPMetadata::terminateToolkit(); // a second end is harmless
    EXPECT_EQ(XMPMetadata(edgeCases()).getString(QStringLiteral("dc:format"), nullptr).toString(),
              "application/pdf");
}

// ---- The packet embedded in an asset, read by the child program ---------------------------

class EmbeddedXmpTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    EmbeddedXmp::Result extract(const QString &asset, QByteArray &packet, QString &error)
    {
        return EmbeddedXmp::extract(QStringLiteral(CVXMP_PATH), asset, packet, error, 30000);
    }

    QTemporaryDir m_dir;
};

TEST_F(EmbeddedXmpTest, FindsThePacketOfAPdf)
{
    const QString gs = QStandardPaths::findExecutable(QStringLiteral("gs"));
    if (gs.isEmpty())
        GTEST_SKIP() << "Ghostscript is not installed";
    const QString pdf = m_dir.filePath(QStringLiteral("page.pdf"));
    ExternalProgram make(gs,
                         {"-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite", "-o", pdf,
                          "-c",
                          "/Helvetica findfont 12 scalefont setfont 72 720 moveto (Hi) show "
                          "showpage"});
    ASSERT_EQ(make.run(60000).status, ExternalProgram::Result::Finished);
    ASSERT_TRUE(QFile::exists(pdf));

    QByteArray packet;
    QString error;
    ASSERT_EQ(extract(pdf, packet, error), EmbeddedXmp::Found) << qPrintable(error);
    EXPECT_TRUE(error.isEmpty());
    const QString dataset = m_dir.filePath(QStringLiteral("page.xmp"));
    ASSERT_TRUE(writeFile(dataset, packet));
    MessageRecorder recorder;
    XMPMetadata xmp(dataset);
    EXPECT_EQ(xmp.getString(QStringLiteral("dc:format"), nullptr).toString(), "application/pdf");
    EXPECT_TRUE(xmp.getString(QStringLiteral("pdf:Producer"), nullptr)
                    .toString()
                    .contains(QLatin1String("Ghostscript")));
    EXPECT_TRUE(recorder.reports().isEmpty());

    // Cut inside the packet, a packet that is not XML: never Found, never a crash of the
    // host.
    const QByteArray whole = readFile(pdf);
    const int inside = whole.indexOf("<rdf:Description");
    ASSERT_GT(inside, 0);
    const QString cut = m_dir.filePath(QStringLiteral("cut.pdf"));
    ASSERT_TRUE(writeFile(cut, whole.left(inside + 20)));
    const QString garbage = m_dir.filePath(QStringLiteral("garbage.pdf"));
    ASSERT_TRUE(writeFile(garbage,
                          "%PDF-1.4\n<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?>"
                          "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF><a></b>"
                          "<?xpacket end='w'?>\n%%EOF\n"));
    // An entity bomb in the packet: the child refuses or survives it, the host never sees it.
    QByteArray entities = "<!ENTITY l0 \"lol\">";
    for (int level = 1; level < 10; ++level) {
        entities += QByteArray("<!ENTITY l") + QByteArray::number(level) + " \""
            + QByteArray("&l" + QByteArray::number(level - 1) + ";").repeated(10) + "\">";
    }
    const QString bomb = m_dir.filePath(QStringLiteral("bomb.pdf"));
    ASSERT_TRUE(writeFile(bomb,
                          "%PDF-1.4\n<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?>"
                          "<!DOCTYPE x:xmpmeta ["
                              + entities
                              + "]><x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
                                "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
                                "<rdf:Description rdf:about='' "
                                "xmlns:dc='http://purl.org/dc/elements/1.1/'>"
                                "<dc:format>&l9;</dc:format></rdf:Description></rdf:RDF>"
                                "</x:xmpmeta><?xpacket end='w'?>\n%%EOF\n"));
    for (const QString &broken : {cut, garbage, bomb}) {
        SCOPED_TRACE(qPrintable(broken));
        const EmbeddedXmp::Result result = extract(broken, packet, error);
        EXPECT_NE(result, EmbeddedXmp::Found);
        EXPECT_TRUE(packet.isEmpty());
        if (result == EmbeddedXmp::Failed) {
            EXPECT_TRUE(error.contains(broken)) << qPrintable(error);
        }
    }
}

TEST_F(EmbeddedXmpTest, NoPacketAndNoFileAreToldApart)
{
    const QString text = m_dir.filePath(QStringLiteral("readme.txt"));
    ASSERT_TRUE(writeFile(text, "no metadata in here\n"));
    QByteArray packet;
    QString error;
    EXPECT_EQ(extract(text, packet, error), EmbeddedXmp::NotFound);
    EXPECT_TRUE(packet.isEmpty());
    EXPECT_TRUE(error.isEmpty());

    const QString missing = m_dir.filePath(QStringLiteral("missing.pdf"));
    EXPECT_EQ(extract(missing, packet, error), EmbeddedXmp::Failed);
    EXPECT_TRUE(error.contains(missing));
    EXPECT_EQ(extract(m_dir.path(), packet, error), EmbeddedXmp::Failed);

    // A program that is not there fails, and says so.
    EXPECT_EQ(EmbeddedXmp::extract(m_dir.filePath(QStringLiteral("no-such-program")), text, packet,
                                   error),
              EmbeddedXmp::Failed);
    EXPECT_FALSE(error.isEmpty());
}

} // namespace
