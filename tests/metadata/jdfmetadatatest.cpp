/*
 * Tests JDFMetadata's four typed getters, which evaluate a location path against a job ticket and
 * answer with a QVariant. Each check goes through get(), which picks the getter from a Getter
 * value, and through sameAnswer(), which compares type, nullness and value. A MessageRecorder
 * collects the reports made meanwhile, so the tests can check which failures are reported and
 * under which origin. One parameterized suite reads real tickets from the corpus and skips any
 * file that is absent. The other tests cover a corrupt ticket, the conversion rules on a local
 * ticket, the default prefix map, a map passed in by the caller, and concurrent reads of one
 * ticket.
 */
#include "metadata/jdfmetadata.h"
#include "common/testutil.h"

#include <QDateTime>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <memory>
#include <ostream>
#include <vector>

using namespace CVCore;
using namespace CorvaneTest;

namespace
{

// The order matters: get() switches on these values, and null() uses them as indexes into its type
// table, so String is 0 (QString), Number 1 (double), Boolean 2 (bool) and Date 3 (QDateTime).
enum Getter { String, Number, Boolean, Date };

// The namespace URI that the default map binds to jdf for JDF 1.1; it is compared with
// JDFMetadata::jdfNamespace() below.
const QString kJdf11 = QStringLiteral("http://www.CIP4.org/JDFSchema_1_1");

// A null map pointer asks the getter for its default map.
QVariant get(JDFMetadata &dataset, Getter getter, const QString &expression, PrefixMap *map)
{
    switch (getter) {
    case String:
        return dataset.getString(expression, map);
    case Number:
        return dataset.getNumber(expression, map);
    case Boolean:
        return dataset.getBoolean(expression, map);
    case Date:
        return dataset.getDate(expression, map);
    }
    // Reached only for a value outside the enum; the invalid variant has no metatype, so
    // sameAnswer fails it against any expected answer.
    return QVariant();
}

// The null answer of each getter: a null variant of its type.
QVariant null(Getter getter)
{
    // Indexed by Getter, so null(Boolean) is a bool variant that isNull() reports as null, which
    // is the shape of a getter's failed answer.
    static const QMetaType types[]
        = {QMetaType::fromType<QString>(), QMetaType::fromType<double>(),
           QMetaType::fromType<bool>(), QMetaType::fromType<QDateTime>()};
    return QVariant(types[getter]);
}

QVariant utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0)
{
    // Hours, minutes and seconds default to zero, so utc(2007, 5, 1) is midnight on 2007-05-01
    // UTC.
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second), Qt::UTC);
}

QString describe(const QVariant &value)
{
    // Renders a variant for failure output as type name (or "none" for an invalid variant), a null
    // marker, and its text, e.g. double "80.5" or QString (null) "".
    return QStringLiteral("%1%2 \"%3\"")
        .arg(QString::fromLatin1(value.metaType().name() ? value.metaType().name() : "none"),
             value.isNull() ? QStringLiteral(" (null)") : QString(), value.toString());
}

// Same type, same nullness, same value; date-times also in UTC.
testing::AssertionResult sameAnswer(const QVariant &actual, const QVariant &expected)
{
    // The nullness test is what separates an empty string from a failure, since a null QString and
    // an empty one compare equal; when null is expected, the values themselves are not compared.
    bool same = actual.metaType() == expected.metaType() && actual.isNull() == expected.isNull()
        && (expected.isNull() || actual == expected);
    // QDateTime equality compares instants, so the same moment in another zone would pass; this
    // also demands that the answer itself be in UTC.
    if (same && !expected.isNull() && expected.metaType() == QMetaType::fromType<QDateTime>())
        same = actual.toDateTime().timeSpec() == Qt::UTC;
    if (same)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "got " << qPrintable(describe(actual)) << ", expected "
                                       << qPrintable(describe(expected));
}

// One line per report, message then origin, for failure output.
QString describe(const QList<Report> &reports)
{
    QStringList lines;
    for (const Report &report : reports)
        lines << report.message + QStringLiteral(" @ ") + report.origin;
    return lines.join(QLatin1Char('\n'));
}

// Real job tickets: each well-formed file of the corpus with values read from it by eye.
struct Row
{
    Getter getter;
    const char *expression;
    // A null variant from null() where the getter must fail, in which case only type and nullness
    // are checked.
    QVariant expected;
};

// The name is relative to the corpus's jdf directory; all its rows are read from one loaded
// ticket.
struct CorpusFile
{
    const char *name;
    std::vector<Row> rows;
};

// Names the case in test listings by its file.
void PrintTo(const CorpusFile &file, std::ostream *out)
{
    *out << file.name;
}

// Holds no state; it only carries the CorpusFile parameter.
class JdfCorpus : public testing::TestWithParam<CorpusFile>
{
};

TEST_P(JdfCorpus, ReadsTheTicketsValues)
{
    const CorpusFile &file = GetParam();
    const QString path = corpusPath(QStringLiteral("jdf/") + QString::fromUtf8(file.name));
    // An empty path or a missing file skips the case instead of failing it.
    if (path.isEmpty() || !QFileInfo::exists(path))
        GTEST_SKIP() << "corpus file absent: " << file.name;

    // Declared before the ticket, so reports made while it loads fall within the recorder's
    // lifetime.
    MessageRecorder recorder;
    JDFMetadata ticket(path);
    EXPECT_TRUE(ticket.hasValidData());
    int nulls = 0;
    for (const Row &row : file.rows) {
        SCOPED_TRACE(row.expression);
        // The default map: the document's prefixes plus jdf for JDF 1.1.
        EXPECT_TRUE(sameAnswer(get(ticket, row.getter, QString::fromUtf8(row.expression), nullptr),
                               row.expected));
        // Each expected null may account for at most one report, which gives the bound checked
        // below.
        nulls += row.expected.isNull() ? 1 : 0;
    }
    // A null answer is either a value that does not convert (no report) or a location
    // path that does not select one node (reported); all the others answer silently.
    for (const Report &report : recorder.reports()) {
        // A conversion failure, such as TotalDuration read as a date, reports nothing; two
        // Modified audits give "Invalid nodeset length", and the comment node in the MISPrepress
        // ticket gives "Invalid node type".
        EXPECT_TRUE(report.message == "Invalid nodeset length"
                    || report.message == "Invalid node type")
            << qPrintable(describe(recorder.reports()));
    }
    // E.g. the first file has one null row (Modified/@ID) and may make at most one report;
    // emptyAuthorAttribute's two nulls are conversion failures and make none.
    EXPECT_LE(recorder.reports().size(), nulls);
}

std::string corpusTestName(const testing::TestParamInfo<CorpusFile> &info)
{
    // Test names allow only letters, digits and underscores, so "MISPrepress-ICS-PlateMaking.jdf"
    // becomes "MISPrepress_ICS_PlateMaking_jdf"; the cast keeps isalnum away from negative char
    // values.
    std::string name = info.param.name;
    for (char &c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    }
    return name;
}

// Each CorpusFile becomes one case under Metadata/JdfCorpus, named by corpusTestName.
INSTANTIATE_TEST_SUITE_P(
    Metadata, JdfCorpus,
    testing::Values(
        CorpusFile {
            "DigitalPrintingMultiPDF_IDP-ICS-1.5.jdf",
            {{String, "/jdf:JDF/@JobID", QString("n_220419_133835857_045479")},
             {Number, "//jdf:RunList[@ID='IDRL0001']/@NPage", 22.0},
             {Number, "//jdf:ComponentLink/@Amount", 25.0},
             {Date, "/jdf:JDF/jdf:AuditPool/jdf:Created/@TimeStamp", utc(2022, 4, 8, 11, 5, 56)},
             // Two Modified audits: not one node.
             {String, "/jdf:JDF/jdf:AuditPool/jdf:Modified/@ID", null(String)}}},
        CorpusFile {
            "Elk_ConventionalPrinting.jdf",
            {{String, "/jdf:JDF/@DescriptiveName", QString("4/4 Perfecting")},
             {Boolean, "//jdf:ExposedMedia[@ID='OptID00023']/@Locked", true},
             {Boolean, "//jdf:Media[@ID='OptID00016']/@Locked", false},
             {Number, "//jdf:Media[@ID='OptID00017']/@Weight", 200.0},
             {Date, "/jdf:JDF/jdf:AuditPool/jdf:Created/@TimeStamp", utc(2005, 1, 24, 9, 2, 5)},
             // An ISO duration is no date.
             {Date, "/jdf:JDF/jdf:NodeInfo/@TotalDuration", null(Date)}}},
        // No XML declaration.
        CorpusFile {"Example8-15.jdf",
                    {{String, "//jdf:Device/@ModelName", QString("GEOMAN")},
                     {Number, "//jdf:Module[@DescriptiveName='PM-8']/@ModuleIndex", 9.0},
                     {String, "/jdf:JDF/@JobID", null(String)}}},
        CorpusFile {"Folding_sample.jdf",
                    {{String, "/jdf:JDF/@JobID", QString("YC201101128-003_33")},
                     {Date, "/jdf:JDF/jdf:NodeInfo/@LastEnd", utc(2015, 12, 11, 2, 14, 38)},
                     {Boolean, "//jdf:Component[@ID='c.H_PMmrB.33.Cov']/@IsWaste", false},
                     {Number, "//jdf:Component[@ID='c.H_PMmrB.33.Cov']/@SurfaceCount", 12.0}}},
        CorpusFile {
            "MISPrepress-ICS-PlateMaking.jdf",
            {{String,
              "/jdf:JDF/jdf:CustomerInfo/jdf:Contact/jdf:Company/"
              "@OrganizationName",
              QString("DIOXINUS BV")},
             {String, "/jdf:JDF/jdf:Comment",
              QString("6 page brochure MISPrepress-ICS-PlateMaking v13")},
             {Number, "//jdf:Media[@ID='Plate000001']/@Thickness", 200.0},
             // Inside the JMF embedded in NodeInfo.
             {Boolean, "//jdf:ResourceQuParams/@Exact", true},
             {Date, "//jdf:JDF[@ID='PPP000']/jdf:NodeInfo/@Start", utc(2004, 2, 17, 15, 24, 9)},
             {String, "/jdf:JDF/comment()", null(String)}}},
        CorpusFile {
            "MISPrepress_ICS_Minimal.jdf",
            {{String, "/jdf:JDF/@JobID", QString("040050")},
             {Number, "//jdf:ComponentLink/@Amount", 50000.0},
             {Date, "/jdf:JDF/jdf:AuditPool/jdf:Created/@TimeStamp", utc(2004, 2, 18, 22, 24, 9)}}},
        // The whole document on one line.
        CorpusFile {"NarrowWeb.jdf",
                    {{Number, "//jdf:ComponentLink/@Amount", 500.0},
                     {String, "/jdf:JDF/@Types",
                      QString("ConventionalPrinting ConventionalPrinting Laminating "
                              "ShapeCutting")}}},
        CorpusFile {"SaddleStitchBooklet_MixedMedia2.jdf",
                    {{String, "/jdf:JDF/@ProjectID", QString("JDF_Testing")},
                     {Number, "//jdf:StitchingParams/@NumberOfStitches", 2.0},
                     {Number, "//jdf:Media/@Weight", null(Number)}}},
        CorpusFile {
            "bookintent.jdf",
            {{String, "//jdf:JDF[@ID='n0011']/@DescriptiveName", QString("Teacher's Insert")},
             {Number, "//jdf:SizeIntent[@ID='r0012']/jdf:Pages/@Preferred", 240.0},
             {Boolean, "//jdf:SizeIntent[@ID='r0012']/@Locked", false},
             {Date, "/jdf:JDF/jdf:AuditPool/jdf:Created/@TimeStamp", utc(2002, 2, 14, 9, 17, 5)}}},
        // No XML declaration; starts with a comment.
        CorpusFile {"dielayoutproduction.jdf",
                    {{String, "//jdf:ShapeDef/jdf:FileSpec/@URL",
                      QString("file://myserver/myshare/olive.dd3")},
                     {Number, "//jdf:RepeatDesc/@GutterY2", 14.17},
                     // A range is not a number.
                     {Number, "//jdf:ConvertingConfig[1]/@SheetWidth", null(Number)}}},
        CorpusFile {"emptyAuthorAttribute.jdf",
                    {// Empty, but a value: not the null of a failure.
                     {String, "//jdf:Created/@Author", QString("")},
                     {Number, "//jdf:Created/@Author", null(Number)},
                     {Number, "/jdf:JDF/@Version", null(Number)},
                     {Date, "//jdf:Created/@TimeStamp", utc(2002, 10, 31, 15, 14, 37)}}},
        // No XML declaration; the extension prefix is collected from the elements.
        CorpusFile {"fixns.jdf",
                    {{String, "//foo:myresource/@ID", QString("FR001")},
                     {String, "//foo:myresourceLink/@Usage", QString("Input")},
                     {String, "/jdf:JDF/@JobID", QString("JobID")}}},
        // Not JDF 1.1: jdf: addresses nothing, the document's namespace is the default.
        CorpusFile {"tnr.strip.red.xjdf",
                    {{String, "/jdf:XJDF/@JobID", null(String)},
                     {String, "/*/@JobID", QString("1232020")},
                     {Number, "//*[local-name()='Media'][@MediaType='Paper']/@Weight", 250.0}}}),
    corpusTestName);

TEST(JdfMetadata, CorruptTicketIsRefused)
{
    const QString path = corpusPath("jdf/corrupt.jdf");
    if (path.isEmpty() || !QFileInfo::exists(path))
        GTEST_SKIP() << "corpus file absent: jdf/corrupt.jdf";
    MessageRecorder recorder;
    JDFMetadata ticket(path);
    EXPECT_FALSE(ticket.hasValidData());
    // A ticket that failed to load still answers with the getter's typed null.
    EXPECT_TRUE(sameAnswer(ticket.getString("/jdf:JDF/@ID", nullptr), null(String)));

    const QList<Report> reports = recorder.reports();
    // The load failure is reported twice by LIBXMLMetadata::load, then the getter reports once
    // that it has no document.
    ASSERT_EQ(reports.size(), 3) << qPrintable(describe(reports));
    for (int i : {0, 1}) {
        EXPECT_EQ(reports[i].message, "Failed open xml file");
        EXPECT_EQ(reports[i].origin, "LIBXMLMetadata::load");
        EXPECT_EQ(reports[i].value("File name"), path);
        // The unclosed LayoutElement.
        EXPECT_TRUE(reports[i].value("Error").startsWith("line 19"))
            << qPrintable(reports[i].value("Error"));
    }
    // The getter's report carries both the file and the expression it could not evaluate.
    EXPECT_EQ(reports[2].message, "Failed to load XML document");
    EXPECT_EQ(reports[2].origin, "JDFMetadata::evalXLocPath");
    EXPECT_EQ(reports[2].value("File name"), path);
    EXPECT_EQ(reports[2].value("XPath expression"), "/jdf:JDF/@ID");
}

// JDF's notations for unbounded values, dates with and without time and zone, and the
// location paths that select other than one node.
TEST(JdfMetadata, ConvertsValuesTheJdfWay)
{
    struct Case
    {
        Getter getter;
        const char *expression;
        QVariant expected;
        // Holds the one message the call must report, or null when the call must stay silent.
        const char *report; // or null
    };
    // The expected values of the unbounded amounts are int variants, and sameAnswer compares
    // metatypes, so getNumber must answer them as ints while 80.5 and 1000.0 stay doubles; an
    // empty attribute gives "" as a string but a silent null for the other getters; count()
    // selects no node set, and an unbound prefix such as zz fails evaluation.
    const Case cases[] = {
        {String, "/jdf:JDF/@JobID", QString("J-4711"), nullptr},
        {String, "/jdf:JDF/jdf:Comment", QString("Rush & fold"), nullptr},
        {String, "/jdf:JDF/jdf:Comment/@Name", QString("Note"), nullptr},
        {String, "//jdf:Component/@Empty", QString(""), nullptr},
        {String, "", null(String), nullptr},
        {String, "//jdf:Component/@*", null(String), "Invalid nodeset length"},
        {String, "//jdf:Missing", null(String), "Invalid nodeset length"},
        {String, "/jdf:JDF/comment()", null(String), "Invalid node type"},
        {String, "count(//jdf:Component)", null(String), "Nodeset is null"},
        {String, "//jdf:Component[", null(String), "Failed to evaluate XPath expression"},
        {String, "//zz:Component", null(String), "Failed to evaluate XPath expression"},
        // Unbounded numbers are integers, not infinities.
        {Number, "//jdf:Component/@Amount", 1000000, nullptr},
        {Number, "//jdf:Component/@MinAmount", -1000000, nullptr},
        {Number, "//jdf:Component/@Weight", 80.5, nullptr},
        {Number, "//jdf:Component/@Copies", 1000.0, nullptr},
        {Number, "//jdf:Component/@Comma", null(Number), nullptr},
        {Number, "//jdf:Component/@Label", null(Number), nullptr},
        {Number, "//jdf:Component/@Empty", null(Number), nullptr},
        {Number, "//jdf:Component/@Nothing", null(Number), "Invalid nodeset length"},
        {Boolean, "//jdf:Component/@Locked", false, nullptr},
        {Boolean, "//jdf:Component/@Rush", true, nullptr},
        {Boolean, "//jdf:Component/@Ordered", null(Boolean), nullptr},
        {Boolean, "//jdf:Component/@Empty", null(Boolean), nullptr},
        // The zone and fractions are cut off: the time as written, in UTC.
        {Date, "//jdf:NodeInfo/@Start", utc(2007, 5, 12, 10, 30), nullptr},
        {Date, "//jdf:NodeInfo/@LastEnd", utc(2007, 5, 12, 10, 30), nullptr},
        {Date, "//jdf:NodeInfo/@SpringForward", utc(2021, 3, 28, 2, 30), nullptr},
        {Date, "//jdf:NodeInfo/@End", utc(2100, 1, 1), nullptr},
        {Date, "//jdf:NodeInfo/@FirstStart", utc(1900, 1, 1), nullptr},
        {Date, "//jdf:NodeInfo/@Month", utc(2007, 5, 1), nullptr},
        {Date, "//jdf:NodeInfo/@Day", utc(2007, 5, 12), nullptr},
        {Date, "//jdf:NodeInfo/@Year", null(Date), nullptr},
        {Date, "//jdf:NodeInfo/@BadDay", null(Date), nullptr},
        {Date, "//jdf:NodeInfo/@BadHour", null(Date), nullptr},
        {Date, "//jdf:NodeInfo/@Spaced", null(Date), nullptr},
        {Date, "//jdf:Component/@Empty", null(Date), nullptr},
    };

    MessageRecorder recorder;
    JDFMetadata ticket(dataPath("metadata_ticket.jdf"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expression);
        // Cleared per case, so each report is charged to the one expression that made it.
        recorder.clear();
        const QString expression = QString::fromUtf8(c.expression);
        EXPECT_TRUE(sameAnswer(get(ticket, c.getter, expression, nullptr), c.expected));
        const QList<Report> reports = recorder.reports();
        if (!c.report) {
            EXPECT_TRUE(reports.isEmpty()) << qPrintable(describe(reports));
            continue;
        }
        // ASSERT ends the whole test on a miscount, which also keeps reports[0] from being read
        // out of range.
        ASSERT_EQ(reports.size(), 1) << qPrintable(describe(reports));
        EXPECT_EQ(reports[0].message, QString::fromUtf8(c.report));
        EXPECT_EQ(reports[0].origin, "JDFMetadata::evalXLocPath");
        EXPECT_EQ(reports[0].value("XPath expression"), expression);
    }
}

TEST(JdfMetadata, DefaultMapCanAlwaysSayJdf)
{
    // The directory and both files written into it are removed when the test ends.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString prefixed = dir.filePath("prefixed.jdf");
    // Binds jdf as a prefix and gives no default namespace.
    ASSERT_TRUE(writeFile(prefixed,
                          "<jdf:JDF xmlns:jdf=\"" + kJdf11.toUtf8()
                              + "\" JobID=\"P-1\"><jdf:NodeInfo/></jdf:JDF>"));
    const QString otherMeaning = dir.filePath("other.jdf");
    // Uses the jdf prefix with another URI, to see whose binding the default map keeps.
    ASSERT_TRUE(
        writeFile(otherMeaning, "<jdf:JDF xmlns:jdf=\"urn:not-jdf\" JobID=\"O-1\"><x/></jdf:JDF>"));

    EXPECT_EQ(JDFMetadata::jdfNamespace(), kJdf11);
    // defaultNamespace is what the map holds for the empty prefix, and jdf what it holds for
    // "jdf".
    struct Case
    {
        QString path;
        QString defaultNamespace;
        QString jdf;
        QString jobId; // of /jdf:JDF/@JobID with the default map
    };
    // For the local ticket, whose default namespace is JDF 1.1, both entries hold kJdf11; for the
    // prefixed file only jdf does.
    const Case cases[] = {
        {dataPath("metadata_ticket.jdf"), kJdf11, kJdf11, "J-4711"},
        {prefixed, QString(), kJdf11, "P-1"},
        // The document's own meaning of jdf wins.
        {otherMeaning, QString(), "urn:not-jdf", "O-1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(qPrintable(c.path));
        JDFMetadata ticket(c.path);
        // The map returned by createDefaultMap is owned by the caller, hence the unique_ptr.
        std::unique_ptr<PrefixMap> map(ticket.createDefaultMap());
        EXPECT_EQ(map->get(QString()), c.defaultNamespace);
        EXPECT_EQ(map->get("jdf"), c.jdf);
        // In every case /jdf:JDF resolves, the third one through urn:not-jdf.
        EXPECT_TRUE(sameAnswer(ticket.getString("/jdf:JDF/@JobID", nullptr), QString(c.jobId)));
    }
}

TEST(JdfMetadata, AMapOfTheCallersReplacesTheDefaultOne)
{
    const QString path = corpusPath("jdf/tnr.strip.red.xjdf");
    if (path.isEmpty() || !QFileInfo::exists(path))
        GTEST_SKIP() << "corpus file absent: jdf/tnr.strip.red.xjdf";
    MessageRecorder recorder;
    JDFMetadata ticket(path);
    // The caller's map replaces the default one: x names the JDF 2.0 namespace, and jdf is given
    // an empty URI.
    PrefixMap map({{"x", "http://www.CIP4.org/JDFSchema_2_0"}, {"jdf", QString()}});
    EXPECT_TRUE(sameAnswer(ticket.getString("/x:XJDF/@JobID", &map), QString("1232020")));
    EXPECT_TRUE(sameAnswer(ticket.getNumber("//x:Media[@MediaType='Paper']/@Weight", &map), 250.0));
    EXPECT_TRUE(recorder.reports().isEmpty()) << qPrintable(describe(recorder.reports()));
    // jdf has no URI in this map, so it is not registered.
    EXPECT_TRUE(sameAnswer(ticket.getString("/jdf:XJDF/@JobID", &map), null(String)));
    // The jdf query makes exactly one evaluation failure, found by its message.
    EXPECT_EQ(recorder.find("Failed to evaluate XPath expression").size(), 1);
}

TEST(JdfMetadata, OneTicketServesManyThreads)
{
    MessageRecorder recorder;
    JDFMetadata ticket(dataPath("metadata_ticket.jdf"));
    std::atomic<int> next {0};
    // next++ gives each thread its own index, so only thread 0 calls hasValidData, at i = 0, 10,
    // 20, 30 and 40, while the others keep querying.
    const std::vector<int> results = raceOnThreads([&] {
        const int me = next++;
        bool right = true;
        for (int i = 0; i < 50; ++i) {
            // && short-circuits, so after the first wrong answer a thread stops querying for the
            // rest of its loop.
            right = right && ticket.getString("/jdf:JDF/@JobID", nullptr).toString() == "J-4711";
            right = right && ticket.getNumber("//jdf:Component/@Amount", nullptr) == 1000000;
            right = right
                && ticket.getDate("//jdf:NodeInfo/@Start", nullptr) == utc(2007, 5, 12, 10, 30);
            // Drops the document and its default map under the others' feet.
            if (me == 0 && i % 10 == 0)
                right = right && ticket.hasValidData();
        }
        // Each thread answers 1 for all-correct and 0 otherwise; raceOnThreads collects one answer
        // per thread.
        return right ? 1 : 0;
    });
    for (size_t t = 0; t < results.size(); ++t)
        EXPECT_EQ(results[t], 1) << "thread " << t;
    // Reloading under concurrent readers must not produce a single report from any thread.
    EXPECT_TRUE(recorder.reports().isEmpty()) << qPrintable(describe(recorder.reports()));
}

} // namespace
