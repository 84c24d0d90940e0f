/*
 * Tests XsltTransform::transformFile, a static call that takes a stylesheet path, an input path
 * and an output path, fills an error string and returns whether the transform succeeded. The
 * fixture builds a fresh temporary tree for each test: a flow folder for stylesheets, its parent
 * folder standing for everything outside it, and a separate output folder. install() copies data
 * fixtures into that tree with placeholders replaced, and outputEntries() lists the output folder
 * so tests can prove a failure left nothing behind. The tests cover output serialization,
 * confinement of xsl:include, xsl:import and document() to the stylesheet's folder, failures that
 * write nothing, replacement of an existing output only on success, and concurrent calls.
 */
#include "metadata/xslttransform.h"

#include "common/testutil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace CVCore;
using CorvaneTest::corpusPath;
using CorvaneTest::dataPath;
using CorvaneTest::readFile;
using CorvaneTest::writeFile;

namespace
{

// Every test works in a temporary tree: the flow's stylesheet folder (its name has a
// space, a '#' and a non-ASCII letter, which a path used as a base URI breaks on), a
// folder beside it that stylesheets must not reach, and the output folder.
class XsltTransformTest : public ::testing::Test
{
protected:
    // m_outside is the direct parent of m_flow, so any "../" from a stylesheet in the flow folder
    // lands in m_outside.
    void SetUp() override
    {
        // A fatal failure inside SetUp makes gtest skip the test body, so no test runs against an
        // invalid temporary directory.
        ASSERT_TRUE(m_dir.isValid());
        m_flow = m_dir.filePath(QStringLiteral("Flows/Jöb sheets #1"));
        m_outside = m_dir.filePath(QStringLiteral("Flows"));
        m_out = m_dir.filePath(QStringLiteral("out"));
        // mkpath also creates the intermediate "Flows" folder, so m_outside exists without a call
        // of its own.
        ASSERT_TRUE(QDir().mkpath(m_flow));
        ASSERT_TRUE(QDir().mkpath(m_out));
        // The output lives outside the stylesheet folder, so the folder restrictions under test
        // never apply to the result file itself.
        m_output = QDir(m_out).filePath(QStringLiteral("result.txt"));
    }

    // Copies a fixture into `folder` under `name`, with the test's placeholders filled in.
    static QString install(const QString &fixture, const QString &folder, const QString &name,
                           const QList<QPair<QString, QString>> &replace = {})
    {
        // Replacement works on UTF-8 bytes and hits every occurrence; for example "@HREF@" becomes
        // "../part.xsl" wherever the fixture holds it.
        QByteArray bytes = readFile(dataPath(fixture));
        for (const auto &pair : replace)
            bytes.replace(pair.first.toUtf8(), pair.second.toUtf8());
        const QString path = QDir(folder).filePath(name);
        // EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
        // void; the failure is recorded and the path is still returned.
        EXPECT_TRUE(writeFile(path, bytes)) << path.toStdString();
        return path;
    }

    QStringList outputEntries() const
    {
        // Hidden and System are included so that a hidden temporary file or a dangling link left
        // behind by a transform would still be listed.
        return QDir(m_out).entryList(QDir::AllEntries | QDir::Hidden | QDir::System
                                     | QDir::NoDotAndDotDot);
    }

    QTemporaryDir m_dir;
    QString m_flow;
    QString m_outside;
    QString m_out;
    QString m_output;
};

// Real tickets to text, HTML and XML: what xsl:output asks for is what reaches the file,
// EXSLT functions included.
TEST_F(XsltTransformTest, TransformsCorpusTicketAsXslOutputSays)
{
    // An empty path means the corpus is not available, and the test is skipped rather than failed.
    const QString ticket = corpusPath(QStringLiteral("jdf/MISPrepress-ICS-PlateMaking.jdf"));
    if (ticket.isEmpty())
        GTEST_SKIP() << "corpus ticket absent";

    // whole, when not empty, must match the file byte for byte; has and lacks are substrings that
    // must be present or absent.
    struct Case
    {
        const char *stylesheet;
        QByteArray whole; // the whole file, when given
        QList<QByteArray> has;
        QList<QByteArray> lacks;
    };
    // The CSV case checks plain text output, the HTML case checks HTML serialization (a meta
    // charset tag, "<br>" rather than "<br/>", no XML declaration or namespaces), and the last
    // case checks a declared ISO-8859-1 encoding, where "für" is written with the single byte
    // 0xFC.
    const Case cases[] = {
        {"xslt_jdf_nodes_csv.xsl",
         "ID;Type;Types;Steps;Status\n"
         "ID_040051;Product;;0;Ready\n"
         "PRE000;ProcessGroup;;0;Waiting\n"
         "PPP000;ProcessGroup;PrePressPreparation;1;Waiting\n"
         "STR000;ProcessGroup;ImpositionPreparation;1;Waiting\n"
         "IMS000;ProcessGroup;Imposition RIPing PreviewGeneration ImageSetting;4;Waiting\n",
         {},
         {}},
        {"xslt_jdf_summary_html.xsl",
         QByteArray(),
         {"<html>\n<head>\n<meta http-equiv=\"Content-Type\" content=\"text/html; "
          "charset=UTF-8\">\n<title>MISPRE-040051_PlateMaking</title>",
          "<h1>MISPRE PlateMaking v13</h1>", "<td>IMS000</td>\n<td>FinalImaging</td>", "<br>\n"},
         {"<?xml", "<br/>", "xmlns"}},
        {"xslt_jdf_latin1_xml.xsl",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
         "<Auftrag Nummer=\"MISPRE-040051_PlateMaking\">Bogen f\xFCr GB1</Auftrag>",
         {},
         {}},
    };
    // Every case writes the same m_output, so each transform overwrites the previous case's
    // result.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stylesheet);
        QString error;
        ASSERT_TRUE(XsltTransform::transformFile(dataPath(QString::fromLatin1(c.stylesheet)),
                                                 ticket, m_output, error))
            << error.toStdString();
        // A successful transform must leave the error string empty.
        EXPECT_TRUE(error.isEmpty());
        const QByteArray written = readFile(m_output);
        if (!c.whole.isEmpty()) {
            EXPECT_EQ(written, c.whole);
        }
        for (const QByteArray &text : c.has)
            EXPECT_TRUE(written.contains(text)) << text.constData() << "\nin\n"
                                                << written.constData();
        for (const QByteArray &text : c.lacks)
            EXPECT_FALSE(written.contains(text)) << text.constData();
        // After each success the output folder holds exactly the result file and nothing else.
        EXPECT_EQ(outputEntries(), QStringList {QStringLiteral("result.txt")});
    }
}

// xsl:include and xsl:import read the stylesheet's own folder, through links too when
// they stay in it, and nothing else: not the folder above, not a link or a linked folder
// leading out, not an absolute path, not the network.
TEST_F(XsltTransformTest, IncludesAndImportsStayInTheStylesheetFolder)
{
    const QString input = dataPath(QStringLiteral("xslt_job.xml"));
    const QString part = QStringLiteral("xslt_include_sibling_part.xsl");
    // The same part is installed in the flow folder, its parent and a sibling "other" folder at
    // the top, so an allowed and a refused href differ only in where they point, not in what they
    // would read.
    install(part, m_flow, QStringLiteral("part.xsl"));
    install(part, m_outside, QStringLiteral("part.xsl"));
    ASSERT_TRUE(QDir().mkpath(m_dir.filePath(QStringLiteral("other"))));
    install(part, m_dir.filePath(QStringLiteral("other")), QStringLiteral("part.xsl"));
    // Relative link targets resolve from the link's own folder: alias.xsl stays in the flow
    // folder, out.xsl points into "Flows", and linked points to the top-level "other" folder.
    ASSERT_TRUE(QFile::link(QStringLiteral("part.xsl"), m_flow + QStringLiteral("/alias.xsl")));
    ASSERT_TRUE(QFile::link(QStringLiteral("../part.xsl"), m_flow + QStringLiteral("/out.xsl")));
    ASSERT_TRUE(QFile::link(QStringLiteral("../../other"), m_flow + QStringLiteral("/linked")));

    struct Case
    {
        const char *element;
        const char *href;
        bool allowed;
    };
    const Case cases[] = {
        {"include", "part.xsl", true},
        {"import", "part.xsl", true},
        {"include", "alias.xsl", true},
        {"include", "../part.xsl", false},
        {"import", "../part.xsl", false},
        {"include", "out.xsl", false},
        {"include", "linked/part.xsl", false},
        {"include", "/etc/passwd", false},
        {"import", "http://127.0.0.1:1/part.xsl", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(QStringLiteral("%1 %2")
                         .arg(QLatin1String(c.element), QLatin1String(c.href))
                         .toStdString());
        // Each case overwrites sheet.xsl with its own element name and href substituted.
        const QString stylesheet
            = install(QStringLiteral("xslt_include_href.xsl"), m_flow, QStringLiteral("sheet.xsl"),
                      {{QStringLiteral("@ELEMENT@"), QLatin1String(c.element)},
                       {QStringLiteral("@HREF@"), QLatin1String(c.href)}});
        // The old result is removed first so that an empty output folder afterwards shows the
        // refused transform wrote nothing.
        QFile::remove(m_output);
        QString error;
        const bool ok = XsltTransform::transformFile(stylesheet, input, m_output, error);
        if (c.allowed) {
            ASSERT_TRUE(ok) << error.toStdString();
            EXPECT_EQ(readFile(m_output), QByteArray("Cover (4), Body (32)"));
        } else {
            EXPECT_FALSE(ok);
            // A refusal must name the stylesheet that asked for the file and contain the word
            // "refused".
            EXPECT_TRUE(error.contains(QStringLiteral("sheet.xsl"))) << error.toStdString();
            EXPECT_TRUE(error.contains(QStringLiteral("refused"))) << error.toStdString();
            EXPECT_TRUE(outputEntries().isEmpty());
        }
    }

    // The fixture pair in place, as a flow folder holds it.
    QString error;
    // This fixture's sibling part sits next to it in the data folder, and its output carries the
    // "J-1001: " prefix the href cases lack.
    ASSERT_TRUE(XsltTransform::transformFile(dataPath(QStringLiteral("xslt_include_sibling.xsl")),
                                             input, m_output, error))
        << error.toStdString();
    EXPECT_EQ(readFile(m_output), QByteArray("J-1001: Cover (4), Body (32)"));
}

// document() reads beside the stylesheet and nowhere else; a refused read fails the
// transform instead of going on with an empty node-set.
TEST_F(XsltTransformTest, DocumentFunctionReadsOnlyTheStylesheetFolder)
{
    const QString input = dataPath(QStringLiteral("xslt_job.xml"));
    ASSERT_TRUE(writeFile(m_flow + QStringLiteral("/lookup.xml"), "<Lookup Name=\"inside\"/>"));
    ASSERT_TRUE(writeFile(m_outside + QStringLiteral("/secret.xml"), "<Secret Name=\"leaked\"/>"));
    // near.xml is a link inside the flow folder whose target, ../secret.xml, lies outside it.
    ASSERT_TRUE(QFile::link(QStringLiteral("../secret.xml"), m_flow + QStringLiteral("/near.xml")));

    struct Case
    {
        const char *href;
        bool allowed;
    };
    // An empty href reads the stylesheet itself, and missing.xml must fail even though it would
    // resolve inside the folder.
    const Case cases[] = {
        {"lookup.xml", true},
        {"", true}, // the stylesheet itself
        {"/etc/passwd", false},
        {"file:///etc/passwd", false},
        {"http://127.0.0.1:1/x", false},
        {"../secret.xml", false},
        {"near.xml", false},
        {"missing.xml", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.href);
        const QString stylesheet
            = install(QStringLiteral("xslt_document_href.xsl"), m_flow, QStringLiteral("read.xsl"),
                      {{QStringLiteral("@HREF@"), QLatin1String(c.href)}});
        QFile::remove(m_output);
        QString error;
        const bool ok = XsltTransform::transformFile(stylesheet, input, m_output, error);
        if (c.allowed) {
            ASSERT_TRUE(ok) << error.toStdString();
            // *c.href is the first character, so only the empty href expects "J-1001 " with
            // nothing after the space.
            EXPECT_EQ(readFile(m_output), *c.href ? QByteArray("J-1001 inside") : "J-1001 ");
        } else {
            EXPECT_FALSE(ok);
            // Where it went wrong, in the stylesheet's own terms.
            EXPECT_TRUE(error.contains(QStringLiteral("(read.xsl line 6, element value-of)")))
                << error.toStdString();
            EXPECT_TRUE(outputEntries().isEmpty());
        }
    }
}

// Every failure leaves the output folder as it was and says why, naming the file.
TEST_F(XsltTransformTest, RefusedTransformsWriteNothing)
{
    const QString job = dataPath(QStringLiteral("xslt_job.xml"));
    const QString csv = dataPath(QStringLiteral("xslt_include_sibling.xsl"));
    const QString written = QDir(m_out).filePath(QStringLiteral("written.txt"));
    // The placeholder is replaced by an absolute path inside the output folder, so a successful
    // exsl:document write would show up in outputEntries().
    const QString writer
        = install(QStringLiteral("xslt_writes_file.xsl"), m_flow, QStringLiteral("writer.xsl"),
                  {{QStringLiteral("@HREF@"), written}});
    const QString bomb = dataPath(QStringLiteral("flow_entity_bomb.xml"));

    struct Case
    {
        const char *name;
        QString stylesheet;
        QString input;
        QStringList errorHas;
        QStringList errorLacks;
    };
    // "entit" matches both "entity" and "entities"; the missing-input case only requires the file
    // name, and the terminate case must not carry the text "Checking".
    const Case cases[] = {
        {"exsl:document writes a file", writer, job, {writer, QStringLiteral("refused")}, {}},
        {"entity bomb input", csv, bomb, {bomb, QStringLiteral("entit")}, {}},
        {"entity bomb stylesheet", bomb, job, {bomb, QStringLiteral("entit")}, {}},
        {"not a stylesheet",
         dataPath(QStringLiteral("xslt_not_a_stylesheet.xsl")),
         job,
         {QStringLiteral("xslt_not_a_stylesheet.xsl"), QStringLiteral("not a stylesheet")},
         {}},
        {"missing stylesheet",
         m_flow + QStringLiteral("/none.xsl"),
         job,
         {QStringLiteral("none.xsl"), QStringLiteral("does not exist")},
         {}},
        {"missing input",
         csv,
         m_flow + QStringLiteral("/none.xml"),
         {QStringLiteral("none.xml")},
         {}},
        {"xsl:message terminate",
         dataPath(QStringLiteral("xslt_message_terminate.xsl")),
         job,
         {QStringLiteral("xslt_message_terminate.xsl"), QStringLiteral("xslt_job.xml"),
          QStringLiteral("Job J-1001 has no customer")},
         {QStringLiteral("Checking")}},
        {"recursion of a named template",
         dataPath(QStringLiteral("xslt_recursion_call_template.xsl")),
         job,
         {QStringLiteral("xslt_recursion_call_template.xsl"), QStringLiteral("recursion")},
         {}},
        {"recursion of apply-templates",
         dataPath(QStringLiteral("xslt_recursion_apply_templates.xsl")),
         job,
         {QStringLiteral("recursion")},
         {}},
        {"recursion of an EXSLT function",
         dataPath(QStringLiteral("xslt_recursion_exslt_function.xsl")),
         job,
         {QStringLiteral("recursion")},
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        EXPECT_FALSE(XsltTransform::transformFile(c.stylesheet, c.input, m_output, error));
        for (const QString &text : c.errorHas)
            EXPECT_TRUE(error.contains(text)) << error.toStdString();
        for (const QString &text : c.errorLacks)
            EXPECT_FALSE(error.contains(text)) << error.toStdString();
        // No case has produced a result before, so the folder must stay empty, which also shows
        // written.txt was never created.
        EXPECT_TRUE(outputEntries().isEmpty()) << outputEntries().join(' ').toStdString();
    }
}

// The result takes the output's name in one step: a failed transform leaves the file
// there before untouched, a good one replaces it; a missing output folder is an error.
TEST_F(XsltTransformTest, OutputIsReplacedOnlyBySuccess)
{
    const QString job = dataPath(QStringLiteral("xslt_job.xml"));
    // The existing content must survive the failed transform below.
    ASSERT_TRUE(writeFile(m_output, "previous"));
    QString error;
    EXPECT_FALSE(XsltTransform::transformFile(
        dataPath(QStringLiteral("xslt_message_terminate.xsl")), job, m_output, error));
    EXPECT_EQ(readFile(m_output), QByteArray("previous"));

    ASSERT_TRUE(XsltTransform::transformFile(dataPath(QStringLiteral("xslt_include_sibling.xsl")),
                                             job, m_output, error))
        << error.toStdString();
    EXPECT_EQ(readFile(m_output), QByteArray("J-1001: Cover (4), Body (32)"));
    // A successful replacement leaves no extra files beside result.txt.
    EXPECT_EQ(outputEntries(), QStringList {QStringLiteral("result.txt")});

    const QString nowhere = m_dir.filePath(QStringLiteral("missing/result.txt"));
    EXPECT_FALSE(XsltTransform::transformFile(dataPath(QStringLiteral("xslt_include_sibling.xsl")),
                                              job, nowhere, error));
    EXPECT_TRUE(error.contains(nowhere)) << error.toStdString();
    // A missing output folder fails the transform, which must not create the folder either.
    EXPECT_FALSE(QFileInfo::exists(m_dir.filePath(QStringLiteral("missing"))));
}

// Transforms on several threads at once: each gets its own result and its own error,
// never a message of another thread's stylesheet.
TEST_F(XsltTransformTest, ThreadsTransformAtOnce)
{
    const QString job = dataPath(QStringLiteral("xslt_job.xml"));
    // This reader is refused on every call, giving a failure whose error names "/etc/passwd".
    const QString reader
        = install(QStringLiteral("xslt_document_href.xsl"), m_flow, QStringLiteral("read.xsl"),
                  {{QStringLiteral("@HREF@"), QStringLiteral("/etc/passwd")}});
    struct Kind
    {
        QString stylesheet;
        QByteArray result; // empty: must fail
        QString errorHas;
    };
    // An empty result means the kind must fail with errorHas in its error.
    const Kind kinds[] = {
        {dataPath(QStringLiteral("xslt_include_sibling.xsl")), "J-1001: Cover (4), Body (32)",
         QString()},
        {dataPath(QStringLiteral("xslt_message_terminate.xsl")), QByteArray(),
         QStringLiteral("Job J-1001 has no customer")},
        {reader, QByteArray(), QStringLiteral("/etc/passwd")},
        {dataPath(QStringLiteral("xslt_recursion_call_template.xsl")), QByteArray(),
         QStringLiteral("recursion")},
    };
    constexpr int kRounds = 4;
    constexpr int kThreadsPerKind = 2;
    std::atomic<int> failures {0};
    std::vector<std::thread> threads;
    // With 4 kinds and 2 threads per kind, 8 threads run; t % 4 picks the kind, so threads t and t
    // + 4 share one.
    for (int t = 0; t < kThreadsPerKind * int(std::size(kinds)); ++t) {
        const Kind &kind = kinds[t % std::size(kinds)];
        // Each thread gets its own output file, result0.txt to result7.txt, so concurrent writes
        // never share a path.
        const QString output = QDir(m_out).filePath(QStringLiteral("result%1.txt").arg(t));
        // kind, job and failures are captured by reference because they outlive every thread,
        // which is joined below; output is copied because it is local to this loop iteration.
        threads.emplace_back([&kind, output, &job, &failures] {
            for (int round = 0; round < kRounds; ++round) {
                QString error;
                const bool ok = XsltTransform::transformFile(kind.stylesheet, job, output, error);
                // A failing kind must also not report "Checking", so no error may carry text from
                // another stylesheet run on a different thread.
                const bool right = kind.result.isEmpty()
                    ? !ok && error.contains(kind.errorHas) && !error.contains("Checking")
                    : ok && readFile(output) == kind.result;
                if (!right)
                    ++failures;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    // failures is atomic because all threads increment it concurrently; it is read only after
    // every join.
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
