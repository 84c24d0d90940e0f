/*
 * Tests the filters a flow connection applies to files and folders, both through
 * FlowObject::canTransmitFile and through the FileFilter factories directly. The fixture makes a
 * tickets folder, set as the ticket directory, and a files folder. It loads a type table with a
 * single PDF fallback record, so companions giving type "PDF " map to ".pdf". connection() parses
 * a small flow whose connection "10" carries filter fields in the form listValue builds. Script
 * filters reach TableEvaluator through the evaluator instance it registers, and find their ticket
 * through FileManager, which registerTicket fills.
 */
#include "files/filefilter.h"
#include "files/pcexchange.h"
#include "flow/flow.h"
#include "flow/iscriptexpressionevaluator.h"
#include "tickets/filemanager.h"
#include "tickets/ijt.h"

#include "common/testutil.h"

#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace CVCore;
using CorvaneTest::MessageRecorder;
using CorvaneTest::writeFile;

namespace
{

using FilterPtr = std::unique_ptr<IFileFilter>;
using FlowPtr = std::unique_ptr<Flow>;

// The host's evaluator as far as filters need one: a fixed answer per expression,
// and a record of what it was asked.
class TableEvaluator : public IScriptExpressionEvaluator
{
public:
    // The base class's instance pointer is set on construction and cleared on destruction. Filters
    // see this evaluator only while the object lives, and a test that creates none finds
    // instance() null.
    explicit TableEvaluator(QMap<QString, QString> answers) : m_answers(std::move(answers))
    {
        m_pInstance = this;
    }
    ~TableEvaluator() override { m_pInstance = nullptr; }

    QString evaluate(const QString &expression, IJT *ticket, const QString &context) override
    {
        calls.append({expression, ticket ? ticket->getActiveFileName() : QStringLiteral("<none>"),
                      ticket ? ticket->getOriginalPath() : QString(), context});
        return m_answers.value(expression);
    }

    struct Call
    {
        QString expression;
        QString activeFile;
        QString originalPath;
        QString context;
    };
    // Public so tests can clear it between cases and check the expression, the ticket's file and
    // path, and the context string.
    QList<Call> calls;

private:
    QMap<QString, QString> m_answers;
};

// A filter property's list value as the flow designer stores it.
QString listValue(const QString &editor, const QStringList &entries)
{
    // The "types" editor keeps each entry in a patterns attribute and every other editor keeps it
    // as element text. For example, types({"*.pdf;*.ai"}) gives <ValueDescription
    // Type="types"><Value patterns="*.pdf;*.ai"/></ValueDescription>. Entries are escaped, so
    // expressions containing < or & stay well-formed.
    QString text = QStringLiteral("<ValueDescription Type=\"%1\">").arg(editor);
    for (const QString &entry : entries) {
        if (editor == QLatin1String("types"))
            text += QStringLiteral("<Value patterns=\"%1\"/>").arg(entry.toHtmlEscaped());
        else
            text += QStringLiteral("<Value>%1</Value>").arg(entry.toHtmlEscaped());
    }
    return text + QStringLiteral("</ValueDescription>");
}

QString patterns(const QStringList &entries)
{
    return listValue(QStringLiteral("patterns"), entries);
}
QString regexps(const QStringList &entries)
{
    return listValue(QStringLiteral("regexp"), entries);
}
QString types(const QStringList &entries)
{
    return listValue(QStringLiteral("types"), entries);
}
// A script filter holds its single expression as a list of one.
QString script(const QString &expression)
{
    return listValue(QStringLiteral("scriptexp"), {expression});
}

using Fields = QList<QPair<QString, QString>>;

// Each field becomes an element named after its key. The value is escaped, so a list value ends up
// as escaped text inside the field, as in <IncludeMask>&lt;ValueDescription ...</IncludeMask>.
QString fieldsXml(const Fields &fields)
{
    QString xml;
    for (const auto &field : fields)
        xml += QStringLiteral("<%1>%2</%1>").arg(field.first, field.second.toHtmlEscaped());
    return xml;
}

QByteArray be32(quint32 value)
{
    QByteArray bytes(4, '\0');
    qToBigEndian(value, bytes.data());
    return bytes;
}

// A companion file giving its file the Mac type and creator "PDF CARO".
QByteArray pdfCompanion()
{
    return be32(0x00051607) + be32(0x00020000) + QByteArray(16, ' ') + QByteArray("\0\1", 2)
        + be32(9) + be32(38) + be32(32) + QByteArray("PDF CARO") + QByteArray(24, '\0');
}

class FileFilterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(QDir(m_dir.path()).mkpath("tickets"));
        ASSERT_TRUE(QDir(m_dir.path()).mkpath("files"));
        // Tickets are written under the temporary folder; TearDown resets the directory to an
        // empty string and releases the table.
        IJT::setDir(m_dir.filePath("tickets"));
        ASSERT_TRUE(writeFile(m_dir.filePath("table.xml"),
                              "<Records><Record Program=\"Acrobat\" Type=\"PDF \" Creator=\"????\""
                              " PCExtension=\".pdf\"/></Records>"));
        // Loaded for every test because type filters consult Mac file types through this table.
        PcExchange::createPcExchange(m_dir.filePath("table.xml"));
    }
    void TearDown() override
    {
        PcExchange::release();
        IJT::setDir(QString());
    }

    // A real file in the files folder; `folder` names a subfolder to create it in.
    QFileInfo file(const QString &name, const QByteArray &data = "data")
    {
        const QString path = QDir(m_dir.filePath("files")).filePath(name);
        // Creating the parent folder first allows names with subfolders, such as "deep
        // pdf/sub/a.pdf".
        QDir().mkpath(QFileInfo(path).absolutePath());
        EXPECT_TRUE(writeFile(path, data));
        return QFileInfo(path);
    }

    QFileInfo folder(const QString &name)
    {
        const QString path = QDir(m_dir.filePath("files")).filePath(name);
        EXPECT_TRUE(QDir().mkpath(path));
        return QFileInfo(path);
    }

    // Records a ticket for `info` (whose name carries a job prefix) in the registry.
    void registerTicket(const QFileInfo &info, const QString &originalPath = QString())
    {
        // The ticket object is deleted when this function returns. The assertion checks that
        // registering left the ticket's file on disk, which the later lookups by file depend on.
        std::unique_ptr<IJT> ticket(IJT::createEmptyIJT());
        ticket->setOriginalPath(originalPath);
        FileManager::instance()->setFileIJT(info.absoluteFilePath(), ticket.get());
        ASSERT_TRUE(QFileInfo::exists(ticket->getFileName(true)));
    }

    // A flow of a processor element "1" and one connection "10" leaving it with the
    // given fields; the connection is returned, the flow kept alive by the fixture.
    FlowObject connection(const Fields &fields, const QString &type = QStringLiteral("Filter"))
    {
        // Each call replaces the fixture's flow and destroys the previous one, so a FlowObject
        // from an earlier call should not be used after the next call.
        m_flow.reset(Flow::openFromString(
            "<Data Id=\"1\"><Header><Fields><Name>Filters</Name></Fields></Header>"
            "<Object Id=\"1\" Class=\"object\"><Fields><Category>processor</Category></Fields>"
            "</Object>"
            "<Object Id=\"10\" Class=\"connection\"><Fields><Type>"
            + type + "</Type><Sourceobject>1</Sourceobject><Destobject>2</Destobject>"
            + fieldsXml(fields) + "</Fields></Object></Data>"));
        EXPECT_NE(m_flow, nullptr);
        // If the XML fails to parse, the EXPECT records it and an empty FlowObject is returned.
        return m_flow ? m_flow->getFlowObject(QStringLiteral("10")) : FlowObject();
    }

    QTemporaryDir m_dir;
    FlowPtr m_flow;
};

// Field names of the file and folder masks on a connection.
const QString kInclude = QStringLiteral("IncludeMask");
const QString kExclude = QStringLiteral("ExcludeMask");
const QString kIncludeFolders = QStringLiteral("IncludeFolderMask");
const QString kExcludeFolders = QStringLiteral("ExcludeFolderMask");

struct FileCase
{
    const char *what;
    Fields fields;
    QString name;
    bool passes;
};

} // namespace

// A file passes only if the include filter accepts it and the exclude filter does not. The job
// prefix "_0A1B3_" is stripped and case is ignored, so "*.pdf" accepts "_0A1B3_report.PDF".
// "_0A1B_" has one character fewer, stays part of the name, and fails "report*".
TEST_F(FileFilterTest, FileFiltersOfAConnectionDecideWhichFilesPass)
{
    // Mac file types: "doc" and "doc.txt" are PDF by their companions.
    file("doc");
    file("._doc", pdfCompanion());
    file("doc.txt");
    file("._doc.txt", pdfCompanion());
    file("Scan.PDF");
    file("._Scan.PDF", pdfCompanion());

    const FileCase cases[] = {
        // fixed values and defaults
        {"no masks pass everything", {}, "report.pdf", true},
        {"All Files", {{kInclude, "All Files"}}, "report.pdf", true},
        {"All Other Files", {{kInclude, "All Other Files"}}, "report.pdf", true},
        {"No Files", {{kInclude, "No Files"}}, "report.pdf", false},
        {"exclude All Files", {{kExclude, "All Files"}}, "report.pdf", false},
        {"exclude No Files", {{kExclude, "No Files"}}, "report.pdf", true},
        {"fixed values are case-sensitive: a non-list gives the default",
         {{kInclude, "no files"}},
         "report.pdf",
         true},
        {"All Other Files means nothing to the exclude filter",
         {{kExclude, "All Other Files"}},
         "report.pdf",
         true},
        {"unknown editor gives the default",
         {{kInclude, listValue("inline", {"*.txt"})}},
         "report.pdf",
         true},
        // wildcard patterns
        {"prefix stripped, case ignored",
         {{kInclude, patterns({"*.pdf"})}},
         "_0A1B3_report.PDF",
         true},
        {"pattern on the name without prefix",
         {{kInclude, patterns({"report*"})}},
         "_0A1B3_report.PDF",
         true},
        {"pattern must match the whole name",
         {{kInclude, patterns({"*.pdf"})}},
         "report.pdf.bak",
         false},
        {"any of the patterns", {{kInclude, patterns({"*.txt", "*.ps", "*.pdf"})}}, "a.ps", true},
        {"question marks", {{kInclude, patterns({"report_??.pdf"})}}, "report_1.pdf", false},
        {"character sets", {{kInclude, patterns({"[ab]*.pdf"})}}, "B1.pdf", true},
        {"an empty list matches nothing", {{kInclude, patterns({})}}, "a.pdf", false},
        {"exclude wins over include",
         {{kInclude, patterns({"*.pdf"})}, {kExclude, patterns({"draft*"})}},
         "_0A1B3_Draft 2.pdf",
         false},
        {"include and not excluded",
         {{kInclude, patterns({"*.pdf"})}, {kExclude, patterns({"draft*"})}},
         "final.pdf",
         true},
        {"a name that only looks like a prefix is kept",
         {{kInclude, patterns({"report*"})}},
         "_0A1B_report.pdf",
         false},
        // regular expressions
        {"regexp whole name",
         {{kInclude, regexps({"report_\\d+\\.pdf"})}},
         "_0A1B3_Report_12.PDF",
         true},
        {"regexp never matches part of a name",
         {{kInclude, regexps({"report_\\d+\\.pdf"})}},
         "report_12.pdf.bak",
         false},
        {"alternation is anchored as a group", {{kInclude, regexps({"a|bc"})}}, "ax", false},
        {"alternation second branch", {{kInclude, regexps({"a|bc"})}}, "BC", true},
        {"an expression that does not compile is left out",
         {{kInclude, regexps({"(", "x.*"})}},
         "xyz",
         true},
        {"only a broken expression matches nothing", {{kInclude, regexps({"("})}}, "(", false},
        {"exclude by regexp", {{kExclude, regexps({".*\\.tmp"})}}, "a.TMP", false},
        // types, with Mac file types
        {"type by extension", {{kInclude, types({"*.pdf;*.ai"})}}, "art.AI", true},
        {"type by the Mac file type of a file without extension",
         {{kInclude, types({"*.pdf"})}},
         "doc",
         true},
        {"the Mac extension is appended to a wrong extension",
         {{kInclude, types({"*.pdf"})}},
         "doc.txt",
         true},
        {"the name itself still counts", {{kInclude, types({"*.txt"})}}, "doc.txt", true},
        {"no Mac type, no match", {{kInclude, types({"*.pdf"})}}, "plain.txt", false},
        {"a matching own extension is not doubled",
         {{kInclude, types({"*.pdf.pdf"})}},
         "Scan.PDF",
         false},
        {"exclude by type", {{kExclude, types({"*.pdf"})}}, "doc", false},
        {"Job Folder is no pattern for files",
         {{kInclude, types({"Job Folder"})}},
         "Job Folder",
         false},
    };
    for (const FileCase &c : cases) {
        SCOPED_TRACE(c.what);
        // The files with companions made above are reused; any other name is created as a plain
        // file, "Job Folder" included.
        const QFileInfo info = QFileInfo::exists(m_dir.filePath("files/" + c.name))
            ? QFileInfo(m_dir.filePath("files/" + c.name))
            : file(c.name);
        const FlowObject object = connection(c.fields);
        // With no relative path and isFolder false, only the file masks decide; none of these
        // cases sets a folder mask.
        EXPECT_EQ(object.canTransmitFile(info, QString(), false), c.passes);
    }
}

// A folder passes a types filter when one of its direct, non-hidden files matches, by name or by
// Mac type; the exact entry "Job Folder" passes any folder.
TEST_F(FileFilterTest, TypesLetJobFoldersPassByMarkerOrByTheirOwnFiles)
{
    const QFileInfo withPdf = folder("with pdf");
    file("with pdf/a.pdf");
    const QFileInfo deepPdf = folder("deep pdf");
    file("deep pdf/sub/a.pdf");
    file("deep pdf/notes.txt");
    const QFileInfo hiddenPdf = folder("hidden pdf");
    file("hidden pdf/.a.pdf");
    const QFileInfo macPdf = folder("mac pdf");
    file("mac pdf/doc");
    file("mac pdf/._doc", pdfCompanion());
    const QFileInfo empty = folder("_0A1B3_empty");

    const struct
    {
        const char *what;
        QStringList entries;
        QFileInfo folder;
        bool passes;
    } cases[] = {
        {"a direct file matches", {"*.pdf"}, withPdf, true},
        {"files of subfolders do not count", {"*.pdf"}, deepPdf, false},
        {"hidden files do not count", {"*.pdf"}, hiddenPdf, false},
        {"a direct file by its Mac type", {"*.pdf"}, macPdf, true},
        {"an empty folder", {"*.pdf"}, empty, false},
        {"Job Folder passes every folder", {"*.txt", "Job Folder"}, empty, true},
        {"Job Folder passes a folder whatever its files", {"Job Folder"}, deepPdf, true},
        {"Job Folder is exact", {"job folder"}, empty, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The factory takes the entries directly. The second check builds the same list into a
        // connection and passes the folder as "/" plus its name, with isFolder set.
        FilterPtr filter(FileFilter::getTypesFilter(c.entries));
        ASSERT_NE(filter, nullptr);
        EXPECT_EQ(filter->matches(c.folder), c.passes);
        // Through a connection, as the server asks.
        EXPECT_EQ(connection({{kInclude, types(c.entries)}})
                      .canTransmitFile(c.folder, QStringLiteral("/") + c.folder.fileName(), true),
                  c.passes);
    }
}

// Only "Yes", "TRUE" and "1" count as true here, and "yes " with a trailing space does not. The
// evaluator is called only for a prefixed name whose ticket was registered and a non-empty
// expression.
TEST_F(FileFilterTest, ScriptExpressionsRunOnTheFilesTicket)
{
    TableEvaluator evaluator({{"yes", "Yes"},
                              {"true", "TRUE"},
                              {"one", "1"},
                              {"zero", "0"},
                              {"false", "false"},
                              {"nothing", ""},
                              {"spaced", "yes "}});
    const QFileInfo job = file("_0A1B3_job.pdf");
    // This original path is what the evaluator must report as originalPath for every evaluated
    // case.
    registerTicket(job, "/Hot/job.pdf");
    const QFileInfo noTicket = file("_0A1B4_job.pdf");
    const QFileInfo noPrefix = file("job.pdf");

    const struct
    {
        const char *what;
        QString expression;
        QFileInfo info;
        bool passes;
        bool evaluated;
    } cases[] = {
        {"Yes", "yes", job, true, true},
        {"TRUE", "true", job, true, true},
        {"1", "one", job, true, true},
        {"0", "zero", job, false, true},
        {"false", "false", job, false, true},
        {"an empty result", "nothing", job, false, true},
        {"results are not trimmed", "spaced", job, false, true},
        {"no ticket recorded", "yes", noTicket, false, false},
        {"no job prefix, no ticket", "yes", noPrefix, false, false},
        {"an empty expression", "", job, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each case so the count below covers this case alone.
        evaluator.calls.clear();
        const FlowObject object = connection({{kInclude, script(c.expression)}});
        EXPECT_EQ(object.canTransmitFile(c.info, QString(), false), c.passes);
        ASSERT_EQ(evaluator.calls.size(), c.evaluated ? 1 : 0);
        if (c.evaluated) {
            EXPECT_EQ(evaluator.calls.first().expression, c.expression);
            EXPECT_EQ(evaluator.calls.first().activeFile, job.absoluteFilePath());
            EXPECT_EQ(evaluator.calls.first().originalPath, "/Hot/job.pdf");
            EXPECT_EQ(evaluator.calls.first().context, "file filter");
        }
    }

    // Before any job exists a watch folder asks with an empty ticket naming the file.
    FilterPtr filter(FileFilter::getScriptexpFilter({"yes", "ignored"}));
    // With useEmptyTicket the filter evaluates for a file with no job prefix and no registered
    // ticket; the ticket names the file and has no original path. The two entries lead to a single
    // evaluation.
    filter->useEmptyTicket = true;
    evaluator.calls.clear();
    EXPECT_TRUE(filter->matches(noPrefix));
    ASSERT_EQ(evaluator.calls.size(), 1);
    EXPECT_EQ(evaluator.calls.first().activeFile, noPrefix.absoluteFilePath());
    EXPECT_EQ(evaluator.calls.first().originalPath, QString());
}

TEST_F(FileFilterTest, WithoutEvaluatorScriptExpressionsPassNothing)
{
    // No evaluator exists here; the one from the previous test was destroyed with it.
    ASSERT_EQ(IScriptExpressionEvaluator::instance(), nullptr);
    const QFileInfo job = file("_0A1B3_job.pdf");
    registerTicket(job);
    // Without an evaluator a script include refuses the file.
    EXPECT_FALSE(connection({{kInclude, script("yes")}}).canTransmitFile(job, QString(), false));
    // As an exclude filter it excludes nothing.
    EXPECT_TRUE(connection({{kExclude, script("yes")}}).canTransmitFile(job, QString(), false));
}

// Include folder masks test only the first folder of the path, while exclude masks test every
// folder. The last piece counts as a folder only when isFolder is set. An empty relative path
// falls back to the ticket's original path, whose folders are "Customer A" and "Rush".
TEST_F(FileFilterTest, FolderFiltersTestTheFoldersOnTheJobsPath)
{
    const QFileInfo job = file("_0A1B3_job.pdf");
    registerTicket(job, "/Customer A/Rush/job.pdf");
    const QFileInfo unticketed = file("job.pdf");

    const struct
    {
        const char *what;
        Fields fields;
        QString relativePath;
        bool isFolder;
        bool passes;
    } cases[] = {
        {"first folder included",
         {{kIncludeFolders, patterns({"customer*"})}},
         "/Customer A/Rush/job.pdf",
         false,
         true},
        {"only the first folder counts for include",
         {{kIncludeFolders, patterns({"Rush"})}},
         "/Customer A/Rush/job.pdf",
         false,
         false},
        {"no folder on the path: include has nothing to test",
         {{kIncludeFolders, patterns({"Rush"})}},
         "/job.pdf",
         false,
         true},
        {"the last piece is a folder when the path names one",
         {{kIncludeFolders, patterns({"job.pdf"})}},
         "/job.pdf",
         true,
         true},
        {"any folder excluded",
         {{kExcludeFolders, patterns({"rush"})}},
         "/Customer A/Rush/job.pdf",
         false,
         false},
        {"the file's name is no folder",
         {{kExcludeFolders, patterns({"Rush"})}},
         "Customer A/Rush",
         false,
         true},
        {"unless the path names a folder",
         {{kExcludeFolders, patterns({"Rush"})}},
         "Customer A/Rush",
         true,
         false},
        {"empty pieces are folders too",
         {{kExcludeFolders, regexps({""})}},
         "/a//job.pdf",
         false,
         false},
        {"No Folders as include", {{kIncludeFolders, "No Folders"}}, "/a/job.pdf", false, false},
        {"No Folders as include, no folder",
         {{kIncludeFolders, "No Folders"}},
         "/job.pdf",
         false,
         true},
        {"All Folders as exclude", {{kExcludeFolders, "All Folders"}}, "/a/job.pdf", false, false},
        {"All Folders as include", {{kIncludeFolders, "All Folders"}}, "/a/job.pdf", false, true},
        {"regexp folder include",
         {{kIncludeFolders, regexps({"customer [a-c]"})}},
         "/Customer B/job.pdf",
         false,
         true},
        {"folder filters and file filters together",
         {{kIncludeFolders, patterns({"Customer*"})}, {kInclude, patterns({"*.ps"})}},
         "/Customer A/job.pdf",
         false,
         false},
        {"the ticket's original path when none is given",
         {{kIncludeFolders, patterns({"Customer A"})}},
         "",
         false,
         true},
        {"the ticket's original path, excluded",
         {{kExcludeFolders, patterns({"Rush"})}},
         "",
         false,
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // For "/a//job.pdf" the pieces are "a" and an empty one; the regexp "" matches the empty
        // piece as a whole, so the exclude refuses.
        EXPECT_EQ(connection(c.fields).canTransmitFile(job, c.relativePath, c.isFolder), c.passes);
    }

    // A file without a ticket and without a path has no folders to test.
    EXPECT_TRUE(connection({{kIncludeFolders, patterns({"Customer*"})}})
                    .canTransmitFile(unticketed, QString(), false));
    // Even when passed as a folder, an empty path leaves nothing to test.
    EXPECT_TRUE(connection({{kIncludeFolders, patterns({"Customer*"})}})
                    .canTransmitFile(unticketed, QString(), true));
}

// Each case runs for both folder keys. An expected value of -1 means a null filter: an absent
// field, a file value such as "All Files", or an unknown editor.
TEST_F(FileFilterTest, FolderFilterFactoriesReadTheirFields)
{
    const QFileInfo folderInfo = folder("Customer");
    const struct
    {
        const char *what;
        QString value; // null: no field
        int expected; // -1 no filter, 0 filter that refuses, 1 filter that matches
    } cases[] = {
        {"absent", QString(), -1},
        {"All Folders", "All Folders", 1},
        {"No Folders", "No Folders", 0},
        {"All Files is no folder value", "All Files", -1},
        {"patterns", patterns({"cust*"}), 1},
        {"patterns that miss", patterns({"x*"}), 0},
        {"unknown editor", listValue("inline", {"x"}), -1},
    };
    for (const QString &key :
         {QStringLiteral("ProcessOnlyTheseFolders"), QStringLiteral("SkipTheseFolders")}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(key.toStdString() + ": " + c.what);
            const FlowObject object
                = connection(c.value.isNull() ? Fields() : Fields {{key, c.value}});
            FilterPtr filter(key == QLatin1String("SkipTheseFolders")
                                 ? FileFilter::getSkipFoldersFilter(object)
                                 : FileFilter::getProcessOnlyFoldersFilter(object));
            if (c.expected < 0) {
                EXPECT_EQ(filter, nullptr);
                continue;
            }
            ASSERT_NE(filter, nullptr);
            EXPECT_EQ(filter->matches(folderInfo), c.expected == 1);
        }
    }

    // Metadata filters take lists only.
    const FlowObject object
        = connection({{"MetadataFilter", "All Files"}, {"MetadataList", regexps({"cust.*"})}});
    // A fixed value such as "All Files" gives no metadata filter, and neither does a missing
    // field.
    EXPECT_EQ(FilterPtr(FileFilter::getMetadataFilter(object, "MetadataFilter")), nullptr);
    EXPECT_EQ(FilterPtr(FileFilter::getMetadataFilter(object, "Missing")), nullptr);
    FilterPtr metadata(FileFilter::getMetadataFilter(object, "MetadataList"));
    ASSERT_NE(metadata, nullptr);
    // "cust.*" matches the whole name "Customer", case ignored.
    EXPECT_TRUE(metadata->matches(folderInfo));
}

TEST_F(FileFilterTest, GetFromActionAlwaysGivesFileFiltersAndFolderFiltersOnlyWhenSet)
{
    MessageRecorder recorder;
    const struct
    {
        const char *what;
        Fields fields;
        bool includeFolder;
        bool excludeFolder;
    } cases[] = {
        {"nothing set", {}, false, false},
        {"both folder fields",
         {{kIncludeFolders, "All Folders"}, {kExcludeFolders, "No Folders"}},
         true,
         true},
        {"unusable folder fields",
         {{kIncludeFolders, "garbage"}, {kExcludeFolders, "<x/>"}},
         false,
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each out parameter starts as a non-null dummy, so a null afterwards shows that
        // getFromAction wrote it.
        IFileFilter *include = reinterpret_cast<IFileFilter *>(1);
        IFileFilter *exclude = include;
        IFileFilter *includeFolder = include;
        IFileFilter *excludeFolder = include;
        FileFilter::getFromAction(connection(c.fields), include, exclude, includeFolder,
                                  excludeFolder);
        // Ownership is taken at once, so the created filters are deleted even when an ASSERT below
        // ends the case early.
        FilterPtr owners[] = {FilterPtr(include), FilterPtr(exclude), FilterPtr(includeFolder),
                              FilterPtr(excludeFolder)};
        ASSERT_NE(include, nullptr);
        ASSERT_NE(exclude, nullptr);
        // Without masks the include filter accepts and the exclude filter refuses, which together
        // let every file pass.
        EXPECT_TRUE(include->matches(QFileInfo("a.pdf")));
        EXPECT_FALSE(exclude->matches(QFileInfo("a.pdf")));
        EXPECT_EQ(includeFolder != nullptr, c.includeFolder);
        EXPECT_EQ(excludeFolder != nullptr, c.excludeFolder);
    }
    // Filters report nothing, whatever they are given.
    EXPECT_TRUE(recorder.reports().isEmpty());
}

TEST_F(FileFilterTest, FiltersOfTheSamePatternsWorkOnSeveralThreadsAtOnce)
{
    // Watch folders build their filters on their own threads; compiled patterns are
    // shared between the filters of all threads.
    const QFileInfo pdf = file("_0A1B3_a.pdf");
    const QFileInfo text = file("b.txt");
    const QStringList entries {"*.pdf", "*.ps", "report_??.*"};
    // Counted atomically across threads and read only after every thread has joined.
    std::atomic<int> wrong {0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                // New filters are built on every iteration, so the shared compiled patterns are
                // used by all four threads at once.
                FilterPtr patternsFilter(FileFilter::getPatternsFilter(entries));
                FilterPtr regexpFilter(FileFilter::getRegexpFilter({".*\\.TXT"}));
                if (!patternsFilter->matches(pdf) || patternsFilter->matches(text)
                    || !regexpFilter->matches(text) || regexpFilter->matches(pdf))
                    ++wrong;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}
