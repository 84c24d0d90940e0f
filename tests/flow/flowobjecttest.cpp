/*
 * Tests FlowObject, mostly how a field missing from an object is filled from a template: element
 * templates are keyed by the object's Type, connection templates by the source object's Type
 * together with the connection's Type. Helpers build flow XML from strings, and MessageRecorder
 * captures reports so tests can check exact messages, levels and origins. The template caches, the
 * plugin registry and the server name are static and shared across tests, so ServerNameGuard
 * restores the server name and the concurrency test calls finalize first. The tests also cover
 * typed value readers, script expressions passed to the single IScriptExpressionEvaluator
 * instance, list and email values parsed from CDATA ValueDescription markup, field creation,
 * cloning and the text form.
 */
#include "flow/flowobject.h"
#include "flow/flow.h"
#include "flow/iscriptexpressionevaluator.h"

#include "common/testutil.h"

#include <QDir>
#include <QDomDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace CVCore;
using CorvaneTest::MessageRecorder;
using CorvaneTest::Report;

namespace
{

using FlowPtr = std::unique_ptr<Flow>;

// Returns the single report with this text; with zero or several matches it records a non-fatal
// failure.
Report onlyReport(const MessageRecorder &recorder, const QString &text)
{
    const QList<Report> found = recorder.find(text);
    if (found.size() != 1) {
        ADD_FAILURE() << "expected one report \"" << text.toStdString() << "\", got "
                      << found.size();
        // An empty report at inform level, so the caller's own checks on origin or values fail
        // instead of crashing.
        return Report {QString(), MessInform, QString(), {}};
    }
    return found.first();
}

// A flow with a header and the given objects; fails the test when it does not parse.
FlowPtr makeFlow(const QString &objects)
{
    // The header's Name is what getFlowName later returns as "Test flow".
    FlowPtr flow(Flow::openFromString(
        "<Data Id=\"1\"><Header><Fields><Name>Test flow</Name></Fields></Header>" + objects
        + "</Data>"));
    EXPECT_NE(flow, nullptr);
    return flow;
}

// The fields string is inserted as raw XML, so it may hold several fields, CDATA or nothing.
QString element(const QString &id, const QString &fields)
{
    return QStringLiteral("<Object Id=\"%1\" Class=\"object\"><Fields>%2</Fields></Object>")
        .arg(id, fields);
}

// Every connection points at object 2. A null source drops the Sourceobject field entirely, which
// is how tests build a connection with no source.
QString connection(const QString &id, const QString &type, const QString &source,
                   const QString &fields = QString())
{
    const QString sourceField
        = source.isNull() ? QString() : "<Sourceobject>" + source + "</Sourceobject>";
    return QStringLiteral("<Object Id=\"%1\" Class=\"connection\"><Fields><Type>%2</Type>%3"
                          "<Destobject>2</Destobject>%4</Fields></Object>")
        .arg(id, type, sourceField, fields);
}

// An object without "Type": its fields never come from a template.
FlowObject plainObject(Flow &flow, const QString &fields)
{
    // Without an Id attribute or a Type field the object has no template, so only the fields given
    // here exist.
    return flow.createFromXml("<Object Class=\"object\"><Fields>" + fields + "</Fields></Object>");
}

int countFields(const FlowObject &object, const QString &name)
{
    // Counts same-named fields by scanning every field, which shows duplicates that a single
    // lookup by name could not.
    int count = 0;
    for (const FlowObjectField &field : object.getFields())
        count += field.getName() == name ? 1 : 0;
    return count;
}

// Restores the product name whatever a test does with it.
class ServerNameGuard
{
public:
    // Saves the static server name on construction; the destructor puts it back even when an
    // ASSERT leaves the test early.
    ServerNameGuard() : m_saved(FlowObject::mServerName) { }
    ~ServerNameGuard() { FlowObject::setServerName(m_saved); }

private:
    QString m_saved;
};

// The host's evaluator stand-in: installs itself as the one instance while it lives.
class RecordingEvaluator : public IScriptExpressionEvaluator
{
public:
    struct Call
    {
        QString expression;
        IJT *ticket;
        QString context;
    };

    // Overwrites the shared instance pointer with this object, so instance() returns the latest
    // evaluator; the destructor clears it so later tests see none.
    RecordingEvaluator() { m_pInstance = this; }
    ~RecordingEvaluator() override { m_pInstance = nullptr; }

    QString evaluate(const QString &expression, IJT *ticket, const QString &context) override
    {
        // The "evaluated " prefix lets tests tell an evaluated result from the raw field text.
        calls.push_back({expression, ticket, context});
        return "evaluated " + expression;
    }

    std::vector<Call> calls;
};

// The flow model only passes tickets through; any distinct address stands for one.
const IJT *fakeTicket()
{
    // A static buffer gives a non-null address that stays the same for the whole run; tests only
    // compare it with the pointer the evaluator receives.
    alignas(std::max_align_t) static char storage[16];
    return reinterpret_cast<const IJT *>(storage);
}

} // namespace

TEST(FlowObjectTest, MissingFieldIsCopiedFromTheElementTemplate)
{
    FlowPtr flow = makeFlow(element("1", "<Type>Folder</Type><Name>Hot folder</Name>"));
    FlowObject folder = flow->getFlowObject("1");

    // With false the lookup skips the template, so the object still has only its two own fields.
    EXPECT_TRUE(folder.getField("MiniStat", false).isNull());
    EXPECT_FALSE(folder.hasField("MiniStat"));
    EXPECT_EQ(folder.getFields().size(), 2);

    // The default lookup copies MiniStat from the Folder template into the object, inside the
    // flow's own document, and the object keeps it afterwards.
    const FlowObjectField field = folder.getField("MiniStat");
    ASSERT_FALSE(field.isNull());
    EXPECT_EQ(field.getValue(), "No");
    EXPECT_EQ(field.getProperty("Type"), "bool");
    EXPECT_TRUE(folder.hasField("MiniStat"));
    EXPECT_EQ(field.element().ownerDocument(), flow->document());
    // Read again: the object's own field now, not a second copy.
    EXPECT_EQ(folder.getField("MiniStat").element(), field.element());
    EXPECT_EQ(countFields(folder, "MiniStat"), 1);
    // Own values win over the template's.
    EXPECT_EQ(folder.getName(), "Hot folder");
    // Path is not among the object's own fields, so its value comes from the template.
    EXPECT_EQ(folder.getFieldAsString("Path"), "#automanaged#");

    // A name known to neither object nor template gives a null field and adds nothing.
    EXPECT_TRUE(folder.getField("NoSuchField").isNull());
    EXPECT_FALSE(folder.hasField("NoSuchField"));
    // The template itself stays as it was.
    FlowObject *folderTemplate = FlowObject::getStaticObject("Folder");
    ASSERT_NE(folderTemplate, nullptr);
    EXPECT_EQ(folderTemplate->getName(), "Folder");
    // Repeated lookups return the same cached pointer.
    EXPECT_EQ(FlowObject::getStaticObject("Folder"), folderTemplate);
}

TEST(FlowObjectTest, ObjectsWithoutUsableTemplateGetNothing)
{
    // Three objects that get no fallback: a Type with no template, no Type field at all, and a
    // Folder whose Class is injected rather than object.
    FlowPtr flow = makeFlow(element("1", "<Type>NoSuchType</Type>") + element("2", "<Name>x</Name>")
                            + "<Object Id=\"3\" Class=\"injected\"><Fields><Type>Folder</Type>"
                              "</Fields></Object>");
    for (const QString &id : QStringList({"1", "2", "3"})) {
        SCOPED_TRACE(id.toStdString());
        FlowObject object = flow->getFlowObject(id);
        EXPECT_TRUE(object.getField("MiniStat").isNull());
        EXPECT_FALSE(object.hasField("MiniStat"));
    }
    // The header has no type: its fields never come from templates.
    EXPECT_TRUE(flow->getHeader().getField("MiniStat").isNull());
    EXPECT_TRUE(FlowObject().getField("MiniStat").isNull());
    EXPECT_EQ(FlowObject::getStaticObject("NoSuchType"), nullptr);
}

TEST(FlowObjectTest, ConnectionFieldsComeFromTheConnectionTemplate)
{
    // Objects 1 and 2 are Folders. Connection 3 is a Filter leaving Folder 1, so it reads the
    // (Folder, Filter) template; 4 has no source, 5 names a missing object, and 6 is a
    // TrafficLight from Folder 1.
    FlowPtr flow
        = makeFlow(element("1", "<Type>Folder</Type>") + element("2", "<Type>Folder</Type>")
                   + connection("3", "Filter", "1") + connection("4", "Filter", QString())
                   + connection("5", "Filter", "99") + connection("6", "TrafficLight", "1"));
    FlowObject filter = flow->getFlowObject("3");
    EXPECT_TRUE(filter.getField("IncludeMask", false).isNull());
    EXPECT_FALSE(filter.hasField("IncludeMask"));
    const FlowObjectField include = filter.getField("IncludeMask");
    ASSERT_FALSE(include.isNull());
    EXPECT_EQ(include.getValue(), "All Files");
    EXPECT_EQ(include.getProperty("Subtype"), "all");
    EXPECT_TRUE(filter.hasField("IncludeMask"));
    EXPECT_EQ(filter.getFieldAsString("ExcludeMask"), "No Files");
    EXPECT_EQ(flow->getFlowObject("6").getFieldAsString("TrafficType"), "Data");

    // Without a source (or with one that is gone) there is nothing to base a template on.
    for (const QString &id : QStringList({"4", "5"})) {
        FlowObject orphan = flow->getFlowObject(id);
        EXPECT_TRUE(orphan.getField("IncludeMask").isNull());
        EXPECT_TRUE(orphan.getField("Hold").isNull());
        EXPECT_FALSE(orphan.hasField("Hold"));
    }

    // Connection templates are cached like element templates; an unknown connection type gives
    // null.
    FlowObject *cached = FlowObject::getStaticConnection("Folder", "Filter");
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(FlowObject::getStaticConnection("Folder", "Filter"), cached);
    EXPECT_EQ(FlowObject::getStaticConnection("Folder", "NoSuchConnection"), nullptr);
    // loadConnection builds a fresh object on each call that the caller owns. The Move template
    // has Hold but not IncludeMask, so the fields depend on the connection type.
    std::unique_ptr<FlowObject> fresh(FlowObject::loadConnection("Folder", "Move"));
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->getFieldAsString("Hold"), "No");
    EXPECT_FALSE(fresh->hasField("IncludeMask"));
}

TEST(FlowObjectTest, PluginTemplatesInjectFieldsIntoOutgoingConnections)
{
    // The element template's ConnectionType field, with an unlimited Count, names Move as its
    // outgoing connection type; the injected markup adds SortKey to Move connections leaving
    // TestSorter objects.
    const QString defaults
        = "<Object Id=\"\" Class=\"object\"><Fields><Type>TestSorter</Type>"
          "<ConnectionType Count=\"unlim\">Move</ConnectionType><Name>Sorter</Name>"
          "<Speed Type=\"number\">3</Speed></Fields></Object>";
    const QString injected
        = "<Object Class=\"injected\" ObjectType=\"TestSorter\" Base=\"Move\"><Fields>"
          "<SortKey Type=\"string\">by name</SortKey></Fields></Object>";
    // Succeeds when both parts parse and a connection type is present.
    ASSERT_TRUE(FlowObject::setStaticPlugin(defaults, injected));
    FlowObject *connectionTemplate = FlowObject::getStaticConnection("TestSorter", "Move");
    ASSERT_NE(connectionTemplate, nullptr);
    // The registered connection template holds the base Move fields such as Hold plus the injected
    // SortKey.
    EXPECT_EQ(connectionTemplate->getFieldAsString("SortKey"), "by name");
    EXPECT_EQ(connectionTemplate->getFieldAsString("Hold"), "No");

    FlowPtr flow
        = makeFlow(element("1", "<Type>TestSorter</Type>") + element("2", "<Type>Folder</Type>")
                   + connection("3", "Move", "1") + connection("4", "Move", "2"));
    FlowObject sorter = flow->getFlowObject("1");
    EXPECT_EQ(sorter.getFieldAsString("Speed"), "3");
    FlowObject leaving = flow->getFlowObject("3");
    EXPECT_EQ(leaving.getFieldAsString("SortKey"), "by name");
    EXPECT_EQ(leaving.getFieldAsString("Hold"), "No");
    // Connection 4 leaves a Folder, so the injected field does not reach it.
    EXPECT_TRUE(flow->getFlowObject("4").getField("SortKey").isNull());

    // Registering again replaces the templates; the old ones stay readable until
    // finalize, since callers may still hold them.
    FlowObject *oldElement = FlowObject::getStaticObject("TestSorter");
    // Registers the same plugin again with Speed 4 and SortKey "by date".
    ASSERT_TRUE(FlowObject::setStaticPlugin(QString(defaults).replace(">3<", ">4<"),
                                            QString(injected).replace("by name", "by date")));
    // Pointers from the first registration are neither freed nor changed by the second.
    EXPECT_EQ(oldElement->getFieldAsString("Speed"), "3");
    EXPECT_EQ(connectionTemplate->getFieldAsString("SortKey"), "by name");
    EXPECT_EQ(FlowObject::getStaticObject("TestSorter")->getFieldAsString("Speed"), "4");
    FlowPtr second
        = makeFlow(element("1", "<Type>TestSorter</Type>") + connection("3", "Move", "1"));
    // A flow opened after re-registration reads the new connection template.
    EXPECT_EQ(second->getFlowObject("3").getFieldAsString("SortKey"), "by date");
}

TEST(FlowObjectTest, PluginRegistrationFailures)
{
    MessageRecorder recorder;
    // Without a connection type the element template is registered all the same.
    EXPECT_FALSE(FlowObject::setStaticPlugin(
        "<Object Class=\"object\"><Fields><Type>TestEndPoint</Type></Fields></Object>",
        "<Object Class=\"injected\"><Fields/></Object>"));
    ASSERT_NE(FlowObject::getStaticObject("TestEndPoint"), nullptr);
    EXPECT_TRUE(recorder.reports().isEmpty());

    // Malformed defaults give false and one parse error carrying Line and Str values.
    EXPECT_FALSE(FlowObject::setStaticPlugin("<Object><Fields>", QString()));
    const Report report = onlyReport(recorder, "Parse error");
    EXPECT_EQ(report.origin, "FlowObject::setStaticPlugin");
    EXPECT_FALSE(report.value("Line").isEmpty());
    EXPECT_FALSE(report.value("Str").isEmpty());

    recorder.clear();
    // Well-formed defaults with malformed injected markup still fail with a parse error from the
    // same origin.
    EXPECT_FALSE(
        FlowObject::setStaticPlugin("<Object Class=\"object\"><Fields><Type>TestBroken</Type>"
                                    "<ConnectionType>Move</ConnectionType></Fields></Object>",
                                    "<Object><Fields>"));
    EXPECT_EQ(onlyReport(recorder, "Parse error").origin, "FlowObject::setStaticPlugin");
}

TEST(FlowObjectTest, ProductVariantTemplatesArePreferredForTheMaxServer)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    // loadObject reads prefix + type + "Defaults.xml" when its last argument is true and
    // "Injected.xml" otherwise, with "_MAX" before the extension for the variant file.
    const QString prefix = temp.filePath("xml_");
    // Each file holds Type X and a Variant field naming the file it came from.
    const auto writeTemplate = [&](const QString &file, const QString &variant) {
        ASSERT_TRUE(CorvaneTest::writeFile(
            prefix + file,
            ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Object Class=\"object\"><Fields>"
             "<Type>X</Type><Variant>"
             + variant + "</Variant></Fields></Object>\n")
                .toUtf8()));
    };
    writeTemplate("XDefaults.xml", "plain");
    writeTemplate("XDefaults_MAX.xml", "max");
    writeTemplate("XInjected.xml", "plain injected");
    writeTemplate("XInjected_MAX.xml", "max injected");
    // Y has no variant file, so a server that prefers variants falls back to the plain one.
    writeTemplate("YDefaults.xml", "plain only");

    ServerNameGuard guard;
    struct Case
    {
        QString serverName;
        QString type;
        bool defaults;
        QString variant;
    };
    // With the first server name, X with defaults reads XDefaults_MAX.xml and yields "max", while
    // Y falls back to "plain only". The other names read the plain files, including one that
    // spells the marker in another letter case, and so does an empty name.
    const std::vector<Case> cases = {
        {"ZARVELmax 4", "X", true, "max"},
        {"ZARVELmax 4", "X", false, "max injected"},
        {"ZARVELmax 4", "Y", true, "plain only"},
        {"ZARVEL 4", "X", true, "plain"},
        {"ZARVEL 4", "X", false, "plain injected"},
        {"zarvelMAX", "X", true, "plain"},
        {QString(), "X", true, "plain"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE((c.serverName + " " + c.type).toStdString());
        // setServerName stores into the public static checked next.
        FlowObject::setServerName(c.serverName);
        EXPECT_EQ(FlowObject::mServerName, c.serverName);
        std::unique_ptr<FlowObject> loaded(FlowObject::loadObject(c.type, prefix, c.defaults));
        ASSERT_NE(loaded, nullptr);
        EXPECT_EQ(loaded->getFieldAsString("Variant"), c.variant);
    }

    MessageRecorder recorder;
    FlowObject::setServerName("ZARVELmax 4");
    // A type with no file gives null without any report.
    EXPECT_EQ(FlowObject::loadObject("Z", prefix, true), nullptr);
    EXPECT_TRUE(recorder.reports().isEmpty());

    ASSERT_TRUE(CorvaneTest::writeFile(prefix + "BrokenDefaults.xml", "<Object><Fields>"));
    // A malformed file gives null and one parse error from loadObject that carries a Column value.
    EXPECT_EQ(FlowObject::loadObject("Broken", prefix, true), nullptr);
    const Report report = onlyReport(recorder, "Parse error");
    EXPECT_EQ(report.origin, "FlowObject::loadObject");
    EXPECT_FALSE(report.value("Column").isEmpty());
}

TEST(FlowObjectTest, BooleanNumberAndTextValues)
{
    FlowPtr flow = makeFlow(QString());
    struct BoolCase
    {
        QString value;
        int expected;
    };
    // A case-insensitive yes or true, or exactly "1", gives 1; anything else gives 0, including
    // "2" and a leading space.
    const std::vector<BoolCase> bools = {
        {"Yes", 1}, {"yes", 1}, {"TRUE", 1}, {"true", 1}, {"1", 1},
        {"No", 0},  {"", 0},    {"2", 0},    {"0", 0},    {" yes", 0},
    };
    for (const BoolCase &c : bools) {
        SCOPED_TRACE(c.value.toStdString());
        FlowObject object = plainObject(*flow, "<Flag>" + c.value + "</Flag>");
        EXPECT_EQ(object.getFieldAsBool("Flag"), c.expected);
    }

    FlowObject object = plainObject(
        *flow, "<Count>42</Count><Negative>-7</Negative><Ratio>2.5</Ratio><Bad>4x</Bad>");
    bool ok = false;
    EXPECT_EQ(object.getFieldAsInt("Count", &ok), 42);
    EXPECT_TRUE(ok);
    EXPECT_EQ(object.getFieldAsInt("Negative", &ok), -7);
    EXPECT_TRUE(ok);
    EXPECT_DOUBLE_EQ(object.getFieldAsDouble("Ratio", &ok), 2.5);
    EXPECT_TRUE(ok);
    // "4x" is not a whole number, and a missing field cannot be parsed either, so ok turns false
    // in both cases.
    object.getFieldAsInt("Bad", &ok);
    EXPECT_FALSE(ok);
    object.getFieldAsInt("Missing", &ok);
    EXPECT_FALSE(ok);
    object.getFieldAsDouble("Bad", &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(object.getFieldAsInt("Count"), 42); // ok may be omitted
    EXPECT_TRUE(object.getFieldAsString("Missing").isEmpty());
    // A missing field reads as an empty string and as 0 for a bool.
    EXPECT_EQ(object.getFieldAsBool("Missing"), 0);
}

TEST(FlowObjectTest, ScriptExpressionsAreEvaluatedAgainstTheTicket)
{
    // A scriptexp ValueDescription whose Value holds the expression body handed to the evaluator.
    const QString expression = "<![CDATA[<ValueDescription Type=\"scriptexp\">"
                               "<Value>job.getName() + \"_x\"</Value></ValueDescription>]]>";
    // The fields differ only in their hints: Subtype scriptexp, Editor scriptexp alone, Subtype
    // inline, no attributes, no Value element, a patterns description, and text that is not XML.
    FlowPtr flow = makeFlow(
        "<Object Id=\"1\" Class=\"object\"><Fields><Name>Renamer</Name>"
        "<BySubtype Subtype=\"scriptexp\" Editor=\"inline;scriptexp\">"
        + expression
        + "</BySubtype>"
          "<ByEditor Editor=\"scriptexp\">"
        + expression
        + "</ByEditor>"
          "<InlineChoice Subtype=\"inline\" Editor=\"inline;scriptexp\">"
        + expression
        + "</InlineChoice>"
          "<NoHints>"
        + expression
        + "</NoHints>"
          "<NoValue Subtype=\"scriptexp\"><![CDATA[<ValueDescription Type=\"scriptexp\"/>]]>"
          "</NoValue>"
          "<WrongType Subtype=\"scriptexp\"><![CDATA[<ValueDescription Type=\"patterns\">"
          "<Value>*.pdf</Value></ValueDescription>]]></WrongType>"
          "<Broken Subtype=\"scriptexp\">not xml at all</Broken>"
          "</Fields></Object>");
    FlowObject object = flow->getFlowObject("1");
    const QString raw = object.getField("BySubtype").getValue();
    const QString body = "job.getName() + \"_x\"";
    const IJT *ticket = fakeTicket();

    // Without an evaluator expressions read as their text.
    EXPECT_EQ(object.getFieldAsString("BySubtype", ticket), raw);

    RecordingEvaluator evaluator;
    ASSERT_EQ(IScriptExpressionEvaluator::instance(), &evaluator);
    struct Case
    {
        QString field;
        const IJT *ticket;
        QString expected;
        bool evaluated;
    };
    // Evaluation happens for Subtype scriptexp and for an Editor of scriptexp with no Subtype.
    // Subtype inline keeps the raw text even though its Editor list names scriptexp; so do no
    // hints or a null ticket. A description without a Value yields empty text, with no call and no
    // report.
    const std::vector<Case> cases = {
        {"BySubtype", ticket, "evaluated " + body, true},
        {"ByEditor", ticket, "evaluated " + body, true},
        {"InlineChoice", ticket, raw, false},
        {"NoHints", ticket, raw, false},
        {"BySubtype", nullptr, raw, false},
        {"NoValue", ticket, QString(), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.field.toStdString());
        MessageRecorder recorder;
        evaluator.calls.clear();
        EXPECT_EQ(object.getFieldAsString(c.field, c.ticket), c.expected);
        ASSERT_EQ(evaluator.calls.size(), c.evaluated ? 1u : 0u);
        if (c.evaluated) {
            EXPECT_EQ(evaluator.calls[0].expression, body);
            EXPECT_EQ(evaluator.calls[0].ticket, ticket);
            // For BySubtype the context reads "ScriptExpression, field: BySubtype, flowobject:
            // Renamer", taking the object's name from its Name field.
            EXPECT_EQ(evaluator.calls[0].context,
                      "ScriptExpression, field: " + c.field + ", flowobject: Renamer");
        }
        EXPECT_TRUE(recorder.reports().isEmpty());
    }

    MessageRecorder recorder;
    evaluator.calls.clear();
    // A description of the wrong type and unparsable text both read as empty with one report each,
    // and neither reaches the evaluator.
    EXPECT_TRUE(object.getFieldAsString("WrongType", ticket).isEmpty());
    EXPECT_EQ(onlyReport(recorder, "The XML string does not represent script expression").origin,
              "FlowObject::getScriptExpressionBody");
    EXPECT_TRUE(object.getFieldAsString("Broken", ticket).isEmpty());
    const Report parse = onlyReport(recorder, "Parse error");
    EXPECT_EQ(parse.origin, "FlowObject::getScriptExpressionBody");
    EXPECT_FALSE(parse.value("Str").isEmpty());
    EXPECT_TRUE(evaluator.calls.empty());
}

TEST(FlowObjectTest, ListValuesOfFilters)
{
    FlowPtr flow = makeFlow(QString());
    // For types, each Value's patterns attribute is split on ";", so "a;;b" keeps an empty entry
    // while an empty patterns attribute adds nothing. For patterns, each Value's text is one
    // entry.
    FlowObject object = plainObject(
        *flow,
        "<Types><![CDATA[<ValueDescription Type=\"types\">"
        "<Value patterns=\"*.pdf;*.PDF\">PDF</Value><Value patterns=\"*.ai\">Illustrator</Value>"
        "</ValueDescription>]]></Types>"
        "<Gaps><![CDATA[<ValueDescription Type=\"types\"><Value patterns=\"\">none</Value>"
        "<Value patterns=\"a;;b\"/></ValueDescription>]]></Gaps>"
        "<Patterns><![CDATA[<ValueDescription Type=\"patterns\"><Value>*.jdf</Value>"
        "<Value>job_*.xml</Value></ValueDescription>]]></Patterns>"
        "<Plain>All Files</Plain>"
        "<Untyped><![CDATA[<ValueDescription><Value>x</Value></ValueDescription>]]></Untyped>");
    struct Case
    {
        QString field;
        QStringList values;
        QString type;
        bool ok;
    };
    // On success the out parameter receives the ValueDescription Type; otherwise it stays
    // "unchanged" and ok is false. A description with no Type fails like plain text or a missing
    // field, and none of them reports anything.
    const std::vector<Case> cases = {
        {"Types", {"*.pdf", "*.PDF", "*.ai"}, "types", true},
        {"Gaps", {"a", "", "b"}, "types", true},
        {"Patterns", {"*.jdf", "job_*.xml"}, "patterns", true},
        {"Plain", {}, "unchanged", false},
        {"Untyped", {}, "unchanged", false},
        {"Missing", {}, "unchanged", false},
    };
    MessageRecorder recorder;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.field.toStdString());
        QString type = "unchanged";
        // ok starts as the opposite of the expected result, so each check proves the call wrote
        // it.
        bool ok = !c.ok;
        EXPECT_EQ(object.getFieldAsValues(c.field, type, &ok), c.values);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(ok, c.ok);
    }
    EXPECT_TRUE(recorder.reports().isEmpty());
}

TEST(FlowObjectTest, EmailInfosAndAccounts)
{
    FlowPtr flow = makeFlow(QString());
    // Each mapeinfo Value becomes one EmailInfo built from its SendTo, UseHtml and SubfolderName
    // attributes, with its text as the body. Each accountlist Value's text is one account.
    FlowObject object = plainObject(
        *flow,
        "<EmailInfo><![CDATA[<ValueDescription Type=\"mapeinfo\">"
        "<Value SendTo=\"a@example.org\" UseHtml=\"Yes\" SubfolderName=\"Proofs\">Hello</Value>"
        "<Value SendTo=\"b@example.org; c@example.org\" UseHtml=\"No\" SubfolderName=\"Final\">"
        "Done</Value></ValueDescription>]]></EmailInfo>"
        "<POP3Accounts><![CDATA[<ValueDescription Type=\"accountlist\">"
        "<Value>jobs@pop.example.org</Value><Value>proofs@pop.example.org</Value>"
        "</ValueDescription>]]></POP3Accounts>");
    MessageRecorder recorder;
    const QList<EmailInfo> all = object.getEmailInfo();
    ASSERT_EQ(all.size(), 2);
    EXPECT_EQ(all[0].sendTo, "a@example.org");
    EXPECT_EQ(all[0].body, "Hello");
    EXPECT_EQ(all[0].useHtml, "Yes");
    EXPECT_EQ(all[1].sendTo, "b@example.org; c@example.org");
    EXPECT_EQ(all[1].useHtml, "No");

    // Filtering by SubfolderName keeps only "Done"; a name no entry has gives an empty list.
    const QList<EmailInfo> final = object.getEmailInfo("Final");
    ASSERT_EQ(final.size(), 1);
    EXPECT_EQ(final[0].body, "Done");
    EXPECT_TRUE(object.getEmailInfo("Other").isEmpty());
    EXPECT_EQ(object.getPOP3Accounts(),
              QStringList({"jobs@pop.example.org", "proofs@pop.example.org"}));
    EXPECT_TRUE(recorder.reports().isEmpty());

    // An empty field gives empty lists without a report.
    FlowObject empty = plainObject(*flow, "<EmailInfo/>");
    EXPECT_TRUE(empty.getEmailInfo().isEmpty());
    EXPECT_TRUE(empty.getPOP3Accounts().isEmpty());
    EXPECT_TRUE(recorder.reports().isEmpty());

    struct Case
    {
        QString value;
        QString report;
    };
    // A root other than ValueDescription and malformed markup each cause one report.
    // getPOP3Accounts reports them with the getEmailInfo origin as well.
    const std::vector<Case> cases = {
        {"<![CDATA[<Other><Value>x</Value></Other>]]>",
         "The XML string does not represent email info"},
        {"<![CDATA[<ValueDescription><Value>]]>", "Parse error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.report.toStdString());
        FlowObject bad = plainObject(*flow,
                                     "<EmailInfo>" + c.value + "</EmailInfo><POP3Accounts>"
                                         + c.value + "</POP3Accounts>");
        recorder.clear();
        EXPECT_TRUE(bad.getEmailInfo().isEmpty());
        EXPECT_EQ(onlyReport(recorder, c.report).origin, "FlowObject::getEmailInfo");
        recorder.clear();
        EXPECT_TRUE(bad.getPOP3Accounts().isEmpty());
        EXPECT_EQ(onlyReport(recorder, c.report).origin, "FlowObject::getEmailInfo");
    }
}

TEST(FlowObjectTest, FolderPathFollowsAutomanagedFolders)
{
    FlowPtr flow = makeFlow(QString());
    struct Case
    {
        QString pathField;
        QString expected;
    };
    // A plain path is returned as is, and the automanaged marker is replaced by the
    // AutomanagedPath attribute. A marker without that attribute, an empty Path or no Path at all
    // gives empty text and one error.
    const std::vector<Case> cases = {
        {"<Path>/data/in</Path>", "/data/in"},
        {"<Path AutomanagedPath=\"/srv/auto/12\">#automanaged#</Path>", "/srv/auto/12"},
        {"<Path>#automanaged#</Path>", QString()},
        {"<Path/>", QString()},
        {QString(), QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pathField.toStdString());
        MessageRecorder recorder;
        FlowObject object = plainObject(*flow, c.pathField);
        EXPECT_EQ(object.getFolderPath(), c.expected);
        if (c.expected.isEmpty()) {
            const Report report = onlyReport(recorder, "Invalid folder path");
            EXPECT_EQ(report.level, MessError);
            EXPECT_EQ(report.origin, "FlowObject::getFolderPath");
        } else {
            EXPECT_TRUE(recorder.reports().isEmpty());
        }
    }
}

TEST(FlowObjectTest, CreatingAndAddingFields)
{
    FlowPtr flow = makeFlow("<Object Id=\"1\" Class=\"object\"/>");
    FlowObject object = flow->getFlowObject("1");
    MessageRecorder recorder;

    // An object without "Fields" gets one.
    FlowObjectField first = object.createField("Note");
    ASSERT_FALSE(first.isNull());
    first.setValue("one");
    EXPECT_EQ(object.getFieldAsString("Note"), "one");
    EXPECT_TRUE(recorder.reports().isEmpty());

    // A second field with the same name is still created, with only a warning naming the field;
    // after removeField no Note remains.
    FlowObjectField second = object.createField("Note");
    ASSERT_FALSE(second.isNull());
    const Report warning = onlyReport(recorder, "Flow object already contains such field");
    EXPECT_EQ(warning.level, MessWarning);
    EXPECT_EQ(warning.origin, "FlowObject::createField");
    EXPECT_EQ(warning.value("Field name"), "Note");
    EXPECT_EQ(countFields(object, "Note"), 2);
    object.removeField("Note");
    EXPECT_FALSE(object.hasField("Note"));

    recorder.clear();
    // A null object has no document, so it returns a null field and reports an error.
    EXPECT_TRUE(FlowObject().createField("Note").isNull());
    EXPECT_EQ(onlyReport(recorder, "Can't create field without document").origin,
              "FlowObject::createField");

    // A field from another document is copied, not moved or shared.
    FlowPtr other = makeFlow(element("5", "<Speed Type=\"number\">9</Speed>"));
    FlowObjectField foreign = other->getFlowObject("5").getField("Speed");
    recorder.clear();
    EXPECT_TRUE(object.addField(foreign));
    foreign.setValue("10");
    EXPECT_EQ(object.getFieldAsString("Speed"), "9");
    EXPECT_EQ(object.getField("Speed").getProperty("Type"), "number");
    EXPECT_TRUE(other->getFlowObject("5").hasField("Speed"));
    EXPECT_TRUE(recorder.reports().isEmpty());

    // Unlike createField, adding a name that already exists is refused with an error, and no
    // duplicate is made.
    EXPECT_FALSE(object.addField(foreign));
    const Report error = onlyReport(recorder, "Flow object already has such a field");
    EXPECT_EQ(error.level, MessError);
    EXPECT_EQ(error.origin, "FlowObject::addField");
    EXPECT_EQ(error.value("Field name"), "Speed");
    EXPECT_EQ(countFields(object, "Speed"), 1);
}

TEST(FlowObjectTest, InjectPropertiesAddsFieldsUntilTheFirstClash)
{
    FlowPtr flow = makeFlow(element("1", "<A>own</A>"));
    FlowObject object = flow->getFlowObject("1");
    MessageRecorder recorder;

    // Each field under Object/Fields is appended in order after the existing ones, with its
    // attributes kept.
    EXPECT_TRUE(object.injectPropertiesFromXML(
        "<Object><Fields><B Type=\"string\">b</B><C>c</C></Fields></Object>"));
    QStringList names;
    for (const FlowObjectField &field : object.getFields())
        names.append(field.getName());
    EXPECT_EQ(names, QStringList({"A", "B", "C"}));
    EXPECT_EQ(object.getField("B").getProperty("Type"), "string");
    EXPECT_TRUE(recorder.reports().isEmpty());

    // Adding stops at the first clash: D stays added, A keeps its own value, E is never reached,
    // and the call returns false.
    EXPECT_FALSE(object.injectPropertiesFromXML(
        "<Object><Fields><D>d</D><A>clash</A><E>e</E></Fields></Object>"));
    EXPECT_TRUE(object.hasField("D"));
    EXPECT_FALSE(object.hasField("E"));
    EXPECT_EQ(object.getFieldAsString("A"), "own");
    EXPECT_TRUE(recorder.contains("Flow object already has such a field"));

    recorder.clear();
    // Malformed markup gives a parse error; a root other than Object gives its own error and adds
    // nothing.
    EXPECT_FALSE(object.injectPropertiesFromXML("<Object><Fields>"));
    EXPECT_EQ(onlyReport(recorder, "Parse error").origin, "FlowObject::injectPropertiesFromXML");
    EXPECT_FALSE(object.injectPropertiesFromXML("<Fields><F/></Fields>"));
    EXPECT_EQ(onlyReport(recorder, "The XML string does not represent flow object").origin,
              "FlowObject::injectPropertiesFromXML");
    EXPECT_FALSE(object.hasField("F"));
}

TEST(FlowObjectTest, FieldListSkipsNodesThatAreNoElements)
{
    // Stray text and a comment sit between the field elements.
    FlowPtr flow = makeFlow(
        "<Object Id=\"1\" Class=\"object\"><Fields>stray text<A Dependency=\"Mode\" "
        "Dependencyvalue=\"Yes\"/><!-- a note --><B Dependency=\"Mode\" Dependencyvalue=\"No\"/>"
        "<C Dependency=\"Mode\" Dependencyvalue=\"Yes\"/></Fields></Object>");
    FlowObject object = flow->getFlowObject("1");
    MessageRecorder recorder;
    QStringList names;
    for (const FlowObjectField &field : object.getFields())
        names.append(field.getName());
    EXPECT_EQ(names, QStringList({"A", "B", "C"}));
    // One warning for each non-element node: the text and the comment.
    const QList<Report> warnings = recorder.find("Node should be an element");
    ASSERT_EQ(warnings.size(), 2);
    EXPECT_EQ(warnings[0].level, MessWarning);
    EXPECT_EQ(warnings[0].origin, "FlowObject::getFields");

    names.clear();
    // Keeps the fields whose Dependency and Dependencyvalue attributes match, in document order.
    for (const FlowObjectField &field : object.getFieldsDepended("Mode", "Yes"))
        names.append(field.getName());
    EXPECT_EQ(names, QStringList({"A", "C"}));
    EXPECT_TRUE(object.getFieldsDepended("Mode", "Maybe").isEmpty());
}

TEST(FlowObjectTest, IdentityPropertiesCloneAndText)
{
    FlowPtr flow
        = makeFlow("<Object Id=\"4\" Class=\"object\" Icon=\"\"><Fields><Type>Folder</Type>"
                   "<Name>Out</Name></Fields></Object>");
    FlowObject object = flow->getFlowObject("4");
    EXPECT_EQ(object.getId(), "4");
    EXPECT_EQ(object.getType(), "Folder");
    EXPECT_EQ(object.getProperty("Class"), "object");
    EXPECT_TRUE(object.getProperty("Missing").isEmpty());
    // setProperty writes the object element's attribute, so a fresh handle sees it.
    object.setProperty("Icon", "folder.png");
    EXPECT_EQ(flow->getFlowObject("4").getProperty("Icon"), "folder.png");
    EXPECT_EQ(object.getFlow().getFlowName(), "Test flow");

    // The clone belongs to the caller and sits in the same document but detached, so its edits and
    // new Id leave the original and the flow's object count unchanged.
    std::unique_ptr<FlowObject> clone(object.clone());
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->element().ownerDocument(), flow->document());
    EXPECT_TRUE(clone->element().parentNode().isNull());
    clone->getField("Name", false).setValue("Cloned");
    clone->setId("5");
    EXPECT_EQ(object.getName(), "Out");
    EXPECT_EQ(object.getId(), "4");
    EXPECT_EQ(flow->getFlowObjects().size(), 1);

    // The text form is what createFromXml reads back.
    const QString text = object.toXmlString();
    EXPECT_TRUE(text.contains("\n    <Fields>"));
    QDomDocument parsed;
    ASSERT_TRUE(parsed.setContent(text));
    EXPECT_EQ(parsed.documentElement().tagName(), "Object");
    FlowPtr other = makeFlow(QString());
    // Reading the text into another flow keeps the Id, the fields and the attributes.
    FlowObject copy = other->createFromXml(text);
    ASSERT_FALSE(copy.isNull());
    EXPECT_EQ(copy.getId(), "4");
    EXPECT_EQ(copy.getName(), "Out");
    EXPECT_EQ(copy.getProperty("Icon"), "folder.png");
}

TEST(FlowObjectTest, ThirdPartyApplicationFlagOnTheTypeField)
{
    FlowPtr flow = makeFlow(QString());
    struct Case
    {
        QString typeField;
        bool expected;
    };
    // Only the value "true", in any letter case, of Uses3rdPartyApplication on the Type field
    // counts; a missing attribute or Type field gives false.
    const std::vector<Case> cases = {
        {"<Type Uses3rdPartyApplication=\"true\">Tool</Type>", true},
        {"<Type Uses3rdPartyApplication=\"TRUE\">Tool</Type>", true},
        {"<Type Uses3rdPartyApplication=\"false\">Tool</Type>", false},
        {"<Type Uses3rdPartyApplication=\"yes\">Tool</Type>", false},
        {"<Type>Tool</Type>", false},
        {QString(), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typeField.toStdString());
        EXPECT_EQ(plainObject(*flow, c.typeField).uses3rdPartyApplication(), c.expected);
    }
}

// The server reads flows on many threads; the template caches fill on first use.
TEST(FlowObjectTest, ConcurrentTemplateReadsAgree)
{
    // finalize first, so the caches start empty and the threads race to fill them.
    FlowObject::finalize();
    const int threadCount = 8;
    struct Result
    {
        FlowObject *folderTemplate = nullptr;
        FlowObject *filterTemplate = nullptr;
        QString miniStat;
        QString includeMask;
        QString hold;
        QString trafficType;
    };
    std::vector<Result> results(threadCount);
    // Each thread parses its own flow, counts itself ready and spins until all have, so the
    // template lookups start together.
    std::atomic<int> ready {0};
    std::vector<std::thread> threads;
    for (int i = 0; i < threadCount; ++i) {
        threads.emplace_back([&, i] {
            std::unique_ptr<Flow> flow(Flow::openFromString(
                "<Data Id=\"1\"><Header><Fields/></Header>" + element("1", "<Type>Folder</Type>")
                + element("2", "<Type>Folder</Type>") + connection("3", "Filter", "1")
                + connection("4", "Move", "2") + connection("5", "TrafficLight", "1") + "</Data>"));
            ++ready;
            while (ready.load() < threadCount)
                std::this_thread::yield();
            // A flow that failed to parse leaves its result at its defaults, which fails the
            // checks below.
            if (!flow)
                return;
            // Each thread writes only its own slot; the joins below make the results visible to
            // the main thread.
            Result &result = results[i];
            result.folderTemplate = FlowObject::getStaticObject("Folder");
            result.filterTemplate = FlowObject::getStaticConnection("Folder", "Filter");
            result.miniStat = flow->getFlowObject("1").getFieldAsString("MiniStat");
            result.includeMask = flow->getFlowObject("3").getFieldAsString("IncludeMask");
            result.hold = flow->getFlowObject("4").getFieldAsString("Hold");
            result.trafficType = flow->getFlowObject("5").getFieldAsString("TrafficType");
        });
    }
    for (std::thread &thread : threads)
        thread.join();

    ASSERT_NE(results[0].folderTemplate, nullptr);
    ASSERT_NE(results[0].filterTemplate, nullptr);
    for (const Result &result : results) {
        // One cached template per key, whichever thread filled it.
        EXPECT_EQ(result.folderTemplate, results[0].folderTemplate);
        EXPECT_EQ(result.filterTemplate, results[0].filterTemplate);
        EXPECT_EQ(result.miniStat, "No");
        EXPECT_EQ(result.includeMask, "All Files");
        EXPECT_EQ(result.hold, "No");
        EXPECT_EQ(result.trafficType, "Data");
    }
}
