/*
 * Exercises Flow loading, saving and editing: opening files and strings, reading multi-flow files,
 * header fields, object numbering, connection lookup and removal, path rewriting, base folders,
 * and copy semantics. Flows come either from data files or from XML text built by flowText and
 * objectText. A MessageRecorder created before the calls collects the reports the code emits.
 * onlyReport and hasErrorReport check those reports by text, level, origin and named values.
 * FlowPtr and FlowList own the flows, so they are freed even when an ASSERT leaves a test early.
 */
#include "flow/flow.h"
#include "flow/flowobject.h"

#include "common/testutil.h"

#include <QDateTime>
#include <QDir>
#include <QDomDocument>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace CVCore;
using CorvaneTest::dataPath;
using CorvaneTest::MessageRecorder;
using CorvaneTest::Report;

namespace
{

using FlowPtr = std::unique_ptr<Flow>;

// openFlows appends raw pointers. This holder deletes them with qDeleteAll when the test ends,
// whichever way it ends.
struct FlowList
{
    QList<Flow *> flows;
    ~FlowList() { qDeleteAll(flows); }
};

// The ids keep the list's order, so comparing against a QStringList checks the order as well as
// the membership.
QStringList idsOf(const QList<FlowObject> &objects)
{
    QStringList ids;
    for (const FlowObject &object : objects)
        ids.append(object.getId());
    return ids;
}

// The one report with that text; a test failure when there is none or several.
Report onlyReport(const MessageRecorder &recorder, const QString &text)
{
    const QList<Report> found = recorder.find(text);
    if (found.size() != 1) {
        ADD_FAILURE() << "expected one report \"" << text.toStdString() << "\", got "
                      << found.size();
        // After recording the failure it returns an empty informational report, so callers can
        // still read fields, and their own checks on origin or values fail as well.
        return Report {QString(), MessInform, QString(), {}};
    }
    return found.first();
}

bool hasErrorReport(const MessageRecorder &recorder)
{
    for (const Report &report : recorder.reports()) {
        // Any report whose level is MessError or higher in the enum's order counts as an error.
        if (report.level >= MessError)
            return true;
    }
    return false;
}

// The header fields and objects are inserted unescaped. Leaving out objects gives a flow whose
// Data holds only the header.
QString flowText(const QString &headerFields, const QString &objects = QString())
{
    return QStringLiteral("<Data Id=\"1\"><Header><Fields>%1</Fields></Header>%2</Data>")
        .arg(headerFields, objects);
}

// Builds a plain object with only a Type field, Folder by default.
QString objectText(const QString &id, const QString &type = QStringLiteral("Folder"))
{
    return QStringLiteral("<Object Id=\"%1\" Class=\"object\"><Fields><Type>%2</Type>"
                          "</Fields></Object>")
        .arg(id, type);
}

QString headerField(const Flow &flow, const QString &name)
{
    return flow.getHeader().getField(name, false).getValue();
}

// Day first, with milliseconds, for example "01.02.2020 10:11:12.013". Header time stamps are
// written and compared in this format.
const QString kTimeStampFormat = QStringLiteral("dd.MM.yyyy hh:mm:ss.zzz");

} // namespace

// An empty path or string yields null silently, unlike a missing file, which is reported in the
// next test.
TEST(FlowTest, EmptyInputGivesNullWithoutReport)
{
    MessageRecorder recorder;
    EXPECT_EQ(Flow::open(QString()), nullptr);
    EXPECT_EQ(Flow::openFromString(QString()), nullptr);
    QList<Flow *> flows;
    EXPECT_FALSE(Flow::openFlows(QString(), flows));
    EXPECT_TRUE(flows.isEmpty());
    EXPECT_TRUE(recorder.reports().isEmpty());
}

TEST(FlowTest, OpenReportsWhyAFileIsNoFlow)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString missing = temp.filePath("missing.xml");
    // keys lists the report values that must be non-empty for that kind of failure.
    struct Case
    {
        QString path;
        QString report;
        QStringList keys;
    };
    const std::vector<Case> cases = {
        {missing, "Failed open file", {"File name"}},
        {dataPath("flow_wrong_root.xml"), "The file is not a flow file", {}},
        {dataPath("flow_malformed.xml"), "Parse error", {"Line", "Column", "Str"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        MessageRecorder recorder;
        FlowPtr flow(Flow::open(c.path));
        EXPECT_EQ(flow, nullptr);
        const Report report = onlyReport(recorder, c.report);
        EXPECT_EQ(report.level, MessError);
        EXPECT_EQ(report.origin, "Flow::load");
        for (const QString &key : c.keys)
            EXPECT_FALSE(report.value(key).isEmpty()) << key.toStdString();
        if (c.keys.contains("File name")) {
            // The report names the path exactly as it was passed in, not a normalised form.
            EXPECT_EQ(report.value("File name"), c.path);
        }
        if (c.keys.contains("Line")) {
            // The file breaks off at its end, well below the first line.
            EXPECT_GT(report.value("Line").toInt(), 1);
            bool ok = false;
            report.value("Column").toInt(&ok);
            EXPECT_TRUE(ok);
        }
    }

    MessageRecorder recorder;
    // Text passed to openFromString is reported under the same origin, Flow::load, as a file.
    EXPECT_EQ(Flow::openFromString("<Data><Header></Data>"), nullptr);
    EXPECT_EQ(onlyReport(recorder, "Parse error").origin, "Flow::load");
    EXPECT_EQ(Flow::openFromString("<Flow Id=\"1\"/>"), nullptr);
    EXPECT_EQ(onlyReport(recorder, "The file is not a flow file").origin, "Flow::load");
}

TEST(FlowTest, OpenReadsHeaderAndObjects)
{
    MessageRecorder recorder;
    FlowPtr flow(Flow::open(dataPath("flow_connections.xml")));
    ASSERT_NE(flow, nullptr);
    EXPECT_TRUE(recorder.reports().isEmpty());
    // Only the file's name is kept, not the directory part of the path dataPath returns.
    EXPECT_EQ(flow->getFileName(), "flow_connections.xml");
    EXPECT_EQ(flow->getId(), "4");
    EXPECT_TRUE(flow->hasHeader());
    EXPECT_EQ(flow->getFlowName(), "Loop");
    EXPECT_EQ(flow->getFolderName(), "loop");
    // The time stamp is read down to the millisecond, here 13 ms.
    EXPECT_EQ(flow->getTimeStamp(), QDateTime(QDate(2020, 2, 1), QTime(10, 11, 12, 13)));
    EXPECT_EQ(idsOf(flow->getFlowObjects()), QStringList({"1", "2", "3", "4", "5", "6", "7", "8"}));
    // Filtering by type keeps document order: objects 1, 2 and 7 are the Folders.
    EXPECT_EQ(idsOf(flow->getFlowObjects("Folder")), QStringList({"1", "2", "7"}));
    EXPECT_EQ(flow->getFlowObject("5").getType(), "Filter");
    EXPECT_TRUE(flow->hasFlowObject("3"));
    EXPECT_FALSE(flow->hasFlowObject("9"));
    // An unknown id gives a null object rather than a failure, matching hasFlowObject returning
    // false.
    EXPECT_TRUE(flow->getFlowObject("9").isNull());
}

TEST(FlowTest, UpdateFromFileTakesTheFileContent)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    // The id 77 and the empty file name are both replaced by what the file holds.
    FlowPtr flow(Flow::createEmptyFlow("77"));
    ASSERT_TRUE(flow->updateFromFile(dataPath("flow_connections.xml")));
    EXPECT_EQ(flow->getId(), "4");
    EXPECT_EQ(flow->getFileName(), "flow_connections.xml");
    EXPECT_EQ(flow->getFlowObjects().size(), 8);

    MessageRecorder recorder;
    const QString missing = temp.filePath("gone.xml");
    // A failed update reports under its own origin, Flow::updateFromFile, not Flow::load.
    EXPECT_FALSE(flow->updateFromFile(missing));
    const Report report = onlyReport(recorder, "Failed open file");
    EXPECT_EQ(report.origin, "Flow::updateFromFile");
    EXPECT_EQ(report.value("File name"), missing);
}

TEST(FlowTest, OpenFlowsStopsAtAFileThatIsNoFlowsFile)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    struct Case
    {
        QString path;
        QString report;
    };
    const std::vector<Case> cases = {
        {temp.filePath("missing.xml"), "Failed open file"},
        {dataPath("flow_malformed.xml"), "Parse error"},
        {dataPath("flows_wrong_root.xml"), "The file is not a flows file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        MessageRecorder recorder;
        FlowList list;
        // On failure nothing is appended, so the list stays empty.
        EXPECT_FALSE(Flow::openFlows(c.path, list.flows));
        EXPECT_TRUE(list.flows.isEmpty());
        const Report report = onlyReport(recorder, c.report);
        EXPECT_EQ(report.level, MessError);
        EXPECT_EQ(report.origin, "Flow::openFlows");
        EXPECT_EQ(report.value("File name"), c.path);
        if (c.report == "Parse error") {
            // A parse error also carries the parser's message under "Str".
            EXPECT_FALSE(report.value("Str").isEmpty());
        }
    }
}

TEST(FlowTest, OpenFlowsReadsEveryFlowInOrder)
{
    MessageRecorder recorder;
    FlowList empty;
    // A flows file with no Data elements is a success that adds nothing.
    EXPECT_TRUE(Flow::openFlows(dataPath("flows_no_data.xml"), empty.flows));
    EXPECT_TRUE(empty.flows.isEmpty());

    FlowList list;
    list.flows.append(Flow::createEmptyFlow("100")); // flows already there are kept
    ASSERT_TRUE(Flow::openFlows(dataPath("flows_three.xml"), list.flows));
    // One flow was there before, plus three read from the file, makes four.
    ASSERT_EQ(list.flows.size(), 4);
    EXPECT_EQ(list.flows[0]->getId(), "100");
    QStringList ids;
    QStringList names;
    for (int i = 1; i < list.flows.size(); ++i) {
        ids.append(list.flows[i]->getId());
        names.append(list.flows[i]->getFlowName());
        // Flows taken out of a flows file carry no file name of their own.
        EXPECT_TRUE(list.flows[i]->getFileName().isEmpty());
    }
    EXPECT_EQ(ids, QStringList({"5", "2", "9"}));
    EXPECT_EQ(names, QStringList({"First", "Second", "Third"}));
    EXPECT_EQ(list.flows[1]->getFolderName(), "first");
    EXPECT_EQ(list.flows[1]->getFlowObject("1").getName(), "In");
    // Each flow is a document of its own.
    list.flows[1]->setFlowName("Changed");
    // Renaming the first flow read leaves the second unchanged, so they do not share a document.
    EXPECT_EQ(list.flows[2]->getFlowName(), "Second");
    EXPECT_TRUE(recorder.reports().isEmpty());
}

// The middle flow leans on an entity and a namespace prefix declared by the flows file
// around it. Each flow is copied out of the flows file as a tree, so it keeps what the
// entity expanded to and its namespaces, and stands as a valid document on its own.
TEST(FlowTest, OpenFlowsReadsAFlowThatLeansOnTheFlowsFileDeclarations)
{
    MessageRecorder recorder;
    FlowList list;
    ASSERT_TRUE(Flow::openFlows(dataPath("flows_leaning_on_declarations.xml"), list.flows));
    QStringList ids;
    for (const Flow *flow : list.flows)
        ids.append(flow->getId());
    ASSERT_EQ(ids, QStringList({"1", "2", "3"}));
    EXPECT_EQ(list.flows[0]->getFlowName(), "Good before");
    EXPECT_EQ(list.flows[1]->getFlowName(), "North plant");
    EXPECT_EQ(list.flows[2]->getFlowName(), "Good after");
    // Serialising the middle flow and parsing it alone shows that it no longer needs the flows
    // file's declarations.
    FlowPtr reread(Flow::openFromString(list.flows[1]->toXmlString()));
    ASSERT_NE(reread, nullptr);
    EXPECT_EQ(reread->getFlowName(), "North plant");
    EXPECT_TRUE(recorder.reports().isEmpty());
}

TEST(FlowTest, HostileBytesFailCleanlyOrReadCorrectly)
{
    {
        // Nine levels of ten-fold entities: a gigabyte of text if expanded.
        MessageRecorder recorder;
        QElapsedTimer timer;
        timer.start();
        // The file uses entity nesting and must be refused with a parse error, both when read from
        // a file and when read from text.
        FlowPtr flow(Flow::open(dataPath("flow_entity_bomb.xml")));
        EXPECT_EQ(flow, nullptr);
        EXPECT_TRUE(recorder.contains("Parse error"));
        FlowPtr fromText(Flow::openFromString(
            QString::fromUtf8(CorvaneTest::readFile(dataPath("flow_entity_bomb.xml")))));
        EXPECT_EQ(fromText, nullptr);
        // The 30-second limit fails the test if loading expands the entities instead of refusing
        // them, while leaving slow machines enough time.
        EXPECT_LT(timer.elapsed(), 30000);
    }
    {
        // Declared UTF-8, but holds Latin-1 and stray bytes.
        MessageRecorder recorder;
        FlowPtr flow(Flow::open(dataPath("flow_invalid_utf8.xml")));
        // Either outcome is accepted, but a flow that loads must still have its id read correctly.
        if (flow) {
            EXPECT_EQ(flow->getId(), "1");
        } else {
            EXPECT_TRUE(recorder.contains("Parse error"));
        }
    }
    {
        // Declared Latin-1: either read as such or refused, never read as garbage.
        MessageRecorder recorder;
        FlowPtr flow(Flow::open(dataPath("flow_latin1.xml")));
        if (flow) {
            // When the file loads, its Latin-1 name must come out as this UTF-8 text.
            EXPECT_EQ(flow->getFlowName(), QString::fromUtf8("Caf\xc3\xa9"));
        } else {
            EXPECT_TRUE(hasErrorReport(recorder));
        }
    }
}

TEST(FlowTest, LargeFlowFileReadsOrFailsCleanly)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString path = temp.filePath("large.xml");
    const int objectCount = 20000;
    // 20000 small objects plus one object with a 48 MiB note give a file of more than 50 MB.
    const qsizetype noteSize = 48 * 1024 * 1024;
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Data Id=\"1\"><Header><Fields>"
                   "<Name>Large</Name><LastObjId>20000</LastObjId></Fields></Header>\n");
        for (int i = 1; i <= objectCount; ++i)
            file.write(objectText(QString::number(i)).toUtf8() + '\n');
        file.write("<Object Id=\"20001\" Class=\"object\"><Fields><Type>Folder</Type><Note>");
        const QByteArray chunk(1024 * 1024, 'x');
        // 48 writes of the 1 MiB chunk fill the note to exactly noteSize.
        for (qsizetype written = 0; written < noteSize; written += chunk.size())
            file.write(chunk);
        file.write("</Note></Fields></Object></Data>\n");
        // This checks that the test input itself is large enough before Flow is tried on it.
        ASSERT_GT(file.size(), 50 * 1000 * 1000);
    }

    MessageRecorder recorder;
    FlowPtr flow(Flow::open(path));
    // Refusing a file this size is allowed, but only with an error report.
    if (!flow) {
        EXPECT_TRUE(hasErrorReport(recorder)) << "refused without saying why";
        return;
    }
    EXPECT_EQ(flow->getFlowName(), "Large");
    // The 20000 Folders plus the object holding the note make 20001.
    EXPECT_EQ(flow->getFlowObjects().size(), objectCount + 1);
    // The note must come back whole, with none of its 48 MiB cut off.
    EXPECT_EQ(flow->getFlowObject("20001").getFieldAsString("Note").size(), noteSize);
}

TEST(FlowTest, CreateEmptyFlowHasAFreshHeader)
{
    // The window is widened by one second on each side, so a stamp taken between the two readings
    // passes.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    FlowPtr flow(Flow::createEmptyFlow("42"));
    const QDateTime after = QDateTime::currentDateTime().addSecs(1);
    ASSERT_NE(flow, nullptr);
    EXPECT_EQ(flow->document().documentElement().tagName(), "Data");
    EXPECT_EQ(flow->getId(), "42");
    ASSERT_TRUE(flow->hasHeader());
    EXPECT_TRUE(flow->getHeader().hasField("FlowFolder"));
    EXPECT_TRUE(flow->getFolderName().isEmpty());
    // The counter starts at "0", so the first object created gets id 1, as the "new flow" case
    // below shows.
    EXPECT_EQ(headerField(*flow, "LastObjId"), "0");
    const QDateTime stamp = flow->getTimeStamp();
    ASSERT_TRUE(stamp.isValid());
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_TRUE(flow->getFlowObjects().isEmpty());
    EXPECT_TRUE(flow->getFileName().isEmpty());
}

TEST(FlowTest, HeaderFieldsAreReadAndWritten)
{
    // 31 February and hour 25 do not form a valid time, so the stamp reads as invalid rather than
    // failing the load.
    FlowPtr flow(Flow::openFromString(
        flowText("<Name>Old</Name><TimeStamp>31.02.2020 25:00:00.000</TimeStamp>")));
    ASSERT_NE(flow, nullptr);
    EXPECT_FALSE(flow->getTimeStamp().isValid());

    flow->setFlowName("New name");
    EXPECT_EQ(flow->getFlowName(), "New name");
    flow->setId("17");
    EXPECT_EQ(flow->getId(), "17");

    EXPECT_FALSE(flow->getHeader().hasField("FlowFolder"));
    flow->setFolderName("Folder A");
    EXPECT_EQ(flow->getFolderName(), "Folder A");
    flow->setFolderName("Folder B");
    EXPECT_EQ(flow->getFolderName(), "Folder B");
    // Name, TimeStamp and FlowFolder make three fields, so setting the folder a second time
    // replaced the field instead of adding one.
    EXPECT_EQ(flow->getHeader().getFields().size(), 3);
    flow->removeFolderName();
    EXPECT_FALSE(flow->getHeader().hasField("FlowFolder"));
    EXPECT_TRUE(flow->getFolderName().isEmpty());

    // setTimeStamp writes the current time as text in kTimeStampFormat.
    flow->setTimeStamp();
    const QString text = headerField(*flow, "TimeStamp");
    EXPECT_TRUE(QRegularExpression("^\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d\\.\\d{3}$")
                    .match(text)
                    .hasMatch())
        << text.toStdString();
    EXPECT_EQ(flow->getTimeStamp(), QDateTime::fromString(text, kTimeStampFormat));
    // The new stamp lies within two seconds of now.
    EXPECT_LE(qAbs(flow->getTimeStamp().secsTo(QDateTime::currentDateTime())), 2);

    FlowPtr noStamp(Flow::openFromString(flowText("<Name>x</Name>")));
    ASSERT_NE(noStamp, nullptr);
    EXPECT_FALSE(noStamp->getTimeStamp().isValid());
    // setTimeStamp also adds the TimeStamp field when the header lacks it.
    noStamp->setTimeStamp();
    EXPECT_TRUE(noStamp->getTimeStamp().isValid());
}

TEST(FlowTest, SaveUpdatesTheTimeStampEvenWhenTheWriteFails)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString oldStamp = "01.01.2000 00:00:00.000";
    FlowPtr flow(Flow::openFromString(flowText("<TimeStamp>" + oldStamp + "</TimeStamp>")));
    ASSERT_NE(flow, nullptr);

    MessageRecorder recorder;
    const QString badPath = temp.filePath("no/such/folder/flow.xml");
    // With true as the second argument the header stamp is renewed, and it changes even though the
    // write to a missing folder fails.
    EXPECT_FALSE(flow->save(badPath, true));
    EXPECT_NE(headerField(*flow, "TimeStamp"), oldStamp);
    EXPECT_LE(qAbs(flow->getTimeStamp().secsTo(QDateTime::currentDateTime())), 2);
    const Report report = onlyReport(recorder, "Failed save file");
    EXPECT_EQ(report.origin, "Flow::save");
    EXPECT_EQ(report.value("File name"), badPath);
    // No missing directories are created on the way to the failed path.
    EXPECT_FALSE(QFileInfo::exists(temp.filePath("no")));

    recorder.clear();
    // An empty path is refused without any report.
    EXPECT_FALSE(flow->save(QString(), true));
    EXPECT_TRUE(recorder.reports().isEmpty());
}

TEST(FlowTest, SavedFlowReopensUnchanged)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    FlowPtr flow(Flow::open(dataPath("flow_connections.xml")));
    ASSERT_NE(flow, nullptr);
    // The name mixes UTF-8 letters with &, < and >, so the save must escape and encode it to
    // reopen unchanged.
    flow->setFlowName(QString::fromUtf8("Gr\xc3\xbc\xc3\x9f & <Co>"));
    const QString oldStamp = headerField(*flow, "TimeStamp");

    const QString path = temp.filePath("saved.xml");
    ASSERT_TRUE(flow->save(path, false));
    // Saving with false leaves the header stamp as it was.
    EXPECT_EQ(headerField(*flow, "TimeStamp"), oldStamp);
    // Written in one step: no hidden leftovers beside it.
    EXPECT_EQ(QDir(temp.path()).entryList(QDir::Files | QDir::Hidden), QStringList({"saved.xml"}));
    const QByteArray bytes = CorvaneTest::readFile(path);
    // The written file is indented by four spaces.
    EXPECT_TRUE(bytes.contains("\n    <Header>")) << "indent 4 expected";

    FlowPtr reopened(Flow::open(path));
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(reopened->getFileName(), "saved.xml");
    // The reopened document serialises exactly like the one in memory.
    EXPECT_EQ(reopened->toXmlString(), flow->toXmlString());
    EXPECT_EQ(reopened->getFlowName(), flow->getFlowName());

    // Saving over the file replaces it.
    flow->setFlowName("Second save");
    ASSERT_TRUE(flow->save(path, true));
    FlowPtr again(Flow::open(path));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->getFlowName(), "Second save");
}

TEST(FlowTest, CreateFromXmlNumbersNewObjectsAboveEveryUsedNumber)
{
    struct Case
    {
        const char *name;
        QString flow;
        QString object;
        QString id;
        QString lastObjId;
    };
    // This object has no Id attribute, so createFromXml must assign one.
    const QString noId = "<Object Class=\"object\"><Fields><Type>Folder</Type></Fields></Object>";
    // Worked examples: with objects 3 and 7 and no counter, the highest id 7 gives 8. Id 3 already
    // used is renumbered 8. Free id 5 is kept and the counter stays at 7. "abc" counts as 0, so
    // with 2 the next is 3.
    const std::vector<Case> cases = {
        {"new flow", flowText("<LastObjId>0</LastObjId>"), noId, "1", "1"},
        {"counter lost", flowText("<Name>n</Name>", objectText("3") + objectText("7")), noId, "8",
         "8"},
        {"duplicate id", flowText("<LastObjId>7</LastObjId>", objectText("3") + objectText("7")),
         objectText("3"), "8", "8"},
        {"free id kept", flowText("<LastObjId>7</LastObjId>", objectText("3") + objectText("7")),
         objectText("5"), "5", "7"},
        {"counter ahead", flowText("<LastObjId>20</LastObjId>", objectText("3")), noId, "21", "21"},
        {"non-numbers count as 0", flowText("", objectText("abc") + objectText("2")), noId, "3",
         "3"},
        // A counter that fell behind must not hand out a number an object already has.
        {"counter behind", flowText("<LastObjId>2</LastObjId>", objectText("3")), noId, "4", "4"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FlowPtr flow(Flow::openFromString(c.flow));
        ASSERT_NE(flow, nullptr);
        const int before = flow->getFlowObjects().size();
        FlowObject created = flow->createFromXml(c.object);
        ASSERT_FALSE(created.isNull());
        EXPECT_EQ(created.getId(), c.id);
        EXPECT_EQ(headerField(*flow, "LastObjId"), c.lastObjId);
        const QList<FlowObject> objects = flow->getFlowObjects();
        ASSERT_EQ(objects.size(), before + 1);
        // The new object is appended after all existing ones.
        EXPECT_EQ(objects.last().element(), created.element());
        // No other object shares the assigned id.
        EXPECT_EQ(idsOf(objects).count(c.id), 1);
    }
}

TEST(FlowTest, CreateFromXmlRejectsTextThatIsNoObject)
{
    FlowPtr flow(Flow::createEmptyFlow("1"));
    MessageRecorder recorder;
    // Malformed text is reported with the parser's line, column and message.
    EXPECT_TRUE(flow->createFromXml("<Object><Fields></Object>").isNull());
    const Report parse = onlyReport(recorder, "Parse error");
    EXPECT_EQ(parse.origin, "Flow::createFromXml");
    EXPECT_FALSE(parse.value("Line").isEmpty());
    EXPECT_FALSE(parse.value("Column").isEmpty());
    EXPECT_FALSE(parse.value("Str").isEmpty());

    // Well-formed XML whose root is not an Object gets a different report.
    EXPECT_TRUE(flow->createFromXml("<Data Id=\"3\"/>").isNull());
    EXPECT_EQ(onlyReport(recorder, "The XML string does not represent flow object").origin,
              "Flow::createFromXml");
    EXPECT_TRUE(flow->getFlowObjects().isEmpty());
    // Failed calls leave both the object list and the LastObjId counter unchanged.
    EXPECT_EQ(headerField(*flow, "LastObjId"), "0");
}

TEST(FlowTest, CreateFlowObjectAppendsACopyAndWarnsOnDuplicateId)
{
    FlowPtr source(Flow::open(dataPath("flow_connections.xml")));
    ASSERT_NE(source, nullptr);
    FlowPtr flow(Flow::openFromString(flowText("", objectText("2"))));
    ASSERT_NE(flow, nullptr);

    MessageRecorder recorder;
    FlowObject original = source->getFlowObject("1");
    // The object is copied in, so renaming the copy below leaves the source flow's object
    // untouched.
    FlowObject copy = flow->createFlowObject(original);
    EXPECT_TRUE(recorder.reports().isEmpty());
    EXPECT_EQ(copy.getName(), "In");
    copy.getField("Name", false).setValue("Copy");
    EXPECT_EQ(original.getName(), "In");
    EXPECT_EQ(flow->getFlowObject("1").getName(), "Copy");

    FlowObject second = flow->createFlowObject(source->getFlowObject("2"));
    // A duplicate id is only a warning: the object is still appended with id 2, as the id list
    // below shows.
    const Report report = onlyReport(recorder, "Flow already contains flow object with such Id");
    EXPECT_EQ(report.level, MessWarning);
    EXPECT_EQ(report.origin, "Flow::createFlowObject");
    EXPECT_EQ(report.value("Flow object id"), "2");
    EXPECT_EQ(idsOf(flow->getFlowObjects()), QStringList({"2", "1", "2"}));
    EXPECT_EQ(flow->getFlowObjects().last().getName(), "Middle");
}

TEST(FlowTest, ConnectionsAreFoundByTheirEnds)
{
    FlowPtr flow(Flow::open(dataPath("flow_connections.xml")));
    ASSERT_NE(flow, nullptr);
    // Object 7 carries connection fields but is no connection.
    EXPECT_EQ(idsOf(flow->getOutgoingConnections("1")), QStringList({"4", "8"}));
    EXPECT_EQ(idsOf(flow->getIncomingConnections("3")), QStringList({"5", "8"}));
    EXPECT_EQ(idsOf(flow->getIncomingConnections("1")), QStringList({"6"}));
    EXPECT_TRUE(flow->getOutgoingConnections("4").isEmpty());

    // Removing the outgoing connections of 1 deletes objects 4 and 8.
    EXPECT_TRUE(flow->removeOutgoingConnections("1"));
    EXPECT_EQ(idsOf(flow->getFlowObjects()), QStringList({"1", "2", "3", "5", "6", "7"}));
    // Only 5 remains among the incoming connections of 3, because 8 went with the previous call.
    EXPECT_TRUE(flow->removeIncomingConnections("3"));
    EXPECT_EQ(idsOf(flow->getFlowObjects()), QStringList({"1", "2", "3", "6", "7"}));
    // An id with no connections still returns true.
    EXPECT_TRUE(flow->removeIncomingConnections("42"));
}

TEST(FlowTest, RemoveFlowObjectTakesItsConnectionsAlong)
{
    FlowPtr flow(Flow::open(dataPath("flow_connections.xml")));
    ASSERT_NE(flow, nullptr);
    MessageRecorder recorder;
    // Removing object 2 also removes connections 4 and 5, which touch it.
    EXPECT_TRUE(flow->removeFlowObject("2"));
    EXPECT_EQ(idsOf(flow->getFlowObjects()), QStringList({"1", "3", "6", "7", "8"}));
    // Removing object 1 takes connections 6 and 8 along, leaving 3 and 7.
    EXPECT_TRUE(flow->removeFlowObject("1"));
    EXPECT_EQ(idsOf(flow->getFlowObjects()), QStringList({"3", "7"}));
    EXPECT_TRUE(recorder.reports().isEmpty());

    // A missing id still returns true, with a warning and no change.
    EXPECT_TRUE(flow->removeFlowObject("99"));
    const Report report = onlyReport(recorder, "Flow object does not exists");
    EXPECT_EQ(report.level, MessWarning);
    EXPECT_EQ(report.origin, "Flow::removeFlowObject");
    EXPECT_EQ(report.value("Object Id"), "99");
    EXPECT_EQ(idsOf(flow->getFlowObjects()), QStringList({"3", "7"}));
}

TEST(FlowTest, UpdatePathIgnoresCaseInTextsAndAttributes)
{
    // The old base appears in different letter cases in an attribute, header text, a field
    // attribute, CDATA, a longer word, and a non-matching path.
    FlowPtr flow(Flow::openFromString(
        "<Data Id=\"1\" Base=\"C:/BASE\"><Header><Fields><Name>c:/base/a;C:/Base/b</Name>"
        "</Fields></Header><Object Id=\"1\" Class=\"object\"><Fields>"
        "<Path AutomanagedPath=\"c:/base/x\">#automanaged#</Path>"
        "<Script><![CDATA[open(\"C:/bAsE/y\")]]></Script>"
        "<Other>C:/Basement</Other><Keep>C:/Bas/e</Keep>"
        "</Fields></Object></Data>"));
    ASSERT_NE(flow, nullptr);
    flow->updatePath("C:/Base", "D:/New");
    const FlowObject object = flow->getFlowObject("1");
    EXPECT_EQ(flow->document().documentElement().attribute("Base"), "D:/New");
    EXPECT_EQ(flow->getFlowName(), "D:/New/a;D:/New/b");
    EXPECT_EQ(object.getField("Path", false).getProperty("AutomanagedPath"), "D:/New/x");
    EXPECT_EQ(object.getField("Path", false).getValue(), "#automanaged#");
    EXPECT_EQ(object.getField("Script", false).getValue(), "open(\"D:/New/y\")");
    // The rewritten script text stays in a CDATA section.
    EXPECT_TRUE(object.getField("Script", false).element().firstChild().isCDATASection());
    // Text is replaced inside longer words too: "C:/Basement" becomes "D:/Newment".
    EXPECT_EQ(object.getField("Other", false).getValue(), "D:/Newment");
    EXPECT_EQ(object.getField("Keep", false).getValue(), "C:/Bas/e");
}

TEST(FlowTest, BaseFolderIsFoundOrCreatedInsideTheBaseDir)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    FlowPtr flow(Flow::createEmptyFlow("1"));
    flow->setFolderName("My flow");

    MessageRecorder recorder;
    const QString missingBase = temp.filePath("nobase");
    // A missing base dir is reported as an error and is not created.
    EXPECT_TRUE(flow->getFlowBaseFolder(missingBase).isEmpty());
    Report report = onlyReport(recorder, "Base dir does not exists");
    EXPECT_EQ(report.level, MessError);
    EXPECT_EQ(report.origin, "Flow::getFlowBaseFolder");
    EXPECT_EQ(report.value("Folder path"), missingBase);
    EXPECT_FALSE(QFileInfo::exists(missingBase));

    recorder.clear();
    const QString expected = QDir(temp.path()).absoluteFilePath("My flow");
    // A folder missing inside the base is created with a warning, and its absolute path is
    // returned.
    EXPECT_EQ(flow->getFlowBaseFolder(temp.path()), expected);
    EXPECT_TRUE(QFileInfo(expected).isDir());
    report = onlyReport(recorder, "Base folder does not exist. Creating it again");
    EXPECT_EQ(report.level, MessWarning);
    EXPECT_EQ(report.value("Folder name"), expected);

    recorder.clear();
    // Once the folder exists, the same call returns it without any report.
    EXPECT_EQ(flow->getFlowBaseFolder(temp.path()), expected);
    EXPECT_TRUE(recorder.reports().isEmpty());
}

// The folder name comes from a flows file that may have been edited by hand or sent by
// someone else: it must never reach outside the base dir nor name the base dir itself.
TEST(FlowTest, BaseFolderNameCannotLeaveTheBaseDir)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString base = temp.filePath("base");
    ASSERT_TRUE(QDir().mkpath(base));
    const QStringList names
        = {"../escape", "..", "a/b", "", ".", temp.filePath("absolute"), "sub/../../escape2"};
    for (const QString &name : names) {
        SCOPED_TRACE(name.toStdString());
        FlowPtr flow(Flow::createEmptyFlow("1"));
        flow->setFolderName(name);
        MessageRecorder recorder;
        EXPECT_TRUE(flow->getFlowBaseFolder(base).isEmpty());
        EXPECT_TRUE(hasErrorReport(recorder));
        EXPECT_EQ(
            QDir(temp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            QStringList({"base"}));
        EXPECT_TRUE(QDir(base).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
    }
    FlowPtr flow(Flow::createEmptyFlow("1"));
    // A flow with no FlowFolder field at all is refused the same way.
    flow->removeFolderName();
    MessageRecorder recorder;
    EXPECT_TRUE(flow->getFlowBaseFolder(base).isEmpty());
    EXPECT_TRUE(hasErrorReport(recorder));
}

TEST(FlowTest, CloneIsDeepWhileCopiesShareTheDocument)
{
    FlowPtr flow(Flow::open(dataPath("flow_connections.xml")));
    ASSERT_NE(flow, nullptr);

    // A clone has its own document and no file name, so the changes below do not reach the
    // original.
    FlowPtr clone(flow->clone());
    EXPECT_TRUE(clone->getFileName().isEmpty());
    EXPECT_EQ(clone->toXmlString(), flow->toXmlString());
    clone->setFlowName("Clone");
    clone->removeFlowObject("1");
    EXPECT_EQ(flow->getFlowName(), "Loop");
    EXPECT_TRUE(flow->hasFlowObject("1"));

    // The copy constructor shares the document but drops the file name.
    Flow copy(*flow);
    EXPECT_TRUE(copy.getFileName().isEmpty());
    copy.setFlowName("Through the copy");
    EXPECT_EQ(flow->getFlowName(), "Through the copy");

    Flow assigned(QDomDocument {});
    // Assignment keeps the file name and also shares the document, so removing object 3 affects
    // the original.
    assigned = *flow;
    EXPECT_EQ(assigned.getFileName(), "flow_connections.xml");
    assigned.removeFlowObject("3");
    EXPECT_FALSE(flow->hasFlowObject("3"));

    // A Flow built on another flow's document edits that same document.
    Flow onDocument(flow->document());
    onDocument.setId("99");
    EXPECT_EQ(flow->getId(), "99");

    // Object handles see the document, whichever flow made the change.
    FlowObject object = flow->getFlowObject("2");
    EXPECT_EQ(object.getFlow().getFlowName(), "Through the copy");
    // A FlowObject taken from one flow sees a property set through another flow on the same
    // document.
    copy.getFlowObject("2").setProperty("Icon", "x");
    EXPECT_EQ(object.getProperty("Icon"), "x");
}
