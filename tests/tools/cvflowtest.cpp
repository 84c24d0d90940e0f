/*
 * Runs the cvflow program as a separate process and checks its text listing, its type and template
 * listings, its Graphviz dot output and the SVG drawn through dot, along with its error reports
 * and exit codes. Each test calls cvflow, which collects the exit code, standard output and
 * standard error of one run. The SVG tests parse the drawing with readSvg and, for the
 * demonstration file, compare its counts with what readFlowsFile reads from the same flow file, so
 * the expectations follow that file's contents. Tests that need dot skip when haveDot finds none
 * on PATH, and one test empties PATH to show that only SVG output depends on it.
 */
#include "common/testutil.h"

#include <QFile>
#include <QHash>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <gtest/gtest.h>

using namespace CorvaneTest;

namespace {

// Result of one cvflow run; exitCode stays -1 when the run hung past the time-out or did not end
// normally, a value none of these tests expects.
struct ToolRun
{
    int exitCode = -1;
    QString out;
    QString err;
};

// Starts cvflow with the given arguments and environment and waits up to 60 seconds; a run still
// going then is killed and returned with exit code -1 and empty output, so a hang fails the test
// instead of stalling it.
ToolRun cvflow(const QStringList &arguments,
               const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(CVFLOW_PATH), arguments);
    ToolRun run;
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    // A crash gives -1 rather than whatever exit code Qt holds for a process that did not exit
    // normally.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

QString examplePath()
{
    return QStringLiteral(CORVANE_SOURCE_DIR "/examples/flows.xml");
}

QString demoPath()
{
    return QStringLiteral(CORVANE_SOURCE_DIR "/examples/demo-flows.xml");
}

// Looks for dot on this process's PATH; the WithoutGraphviz test shows that cvflow's SVG output
// also depends on PATH, so a missing dot means the SVG tests skip rather than fail.
bool haveDot()
{
    return !QStandardPaths::findExecutable(QStringLiteral("dot")).isEmpty();
}

// What a drawing shows: every line of text, and how many nodes, edges and dashed lines.
struct Svg
{
    // True only when the first element is <svg> and the whole document parsed without error.
    bool wellFormed = false;
    QStringList texts;
    int nodes = 0;
    int edges = 0;
    int dashed = 0;
};

// Walks every start element once: <g class="node"> and <g class="edge"> count nodes and edges, any
// <path> with a stroke-dasharray attribute counts as dashed, and each <text> adds its whole text.
// A document whose first element is not <svg> returns at once with wellFormed false.
Svg readSvg(const QByteArray &data)
{
    Svg svg;
    QXmlStreamReader reader(data);
    bool root = true;
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (root && reader.name() != QLatin1String("svg"))
            return svg;
        root = false;
        const QStringView name = reader.name();
        const QStringView cls = reader.attributes().value(QLatin1String("class"));
        if (name == QLatin1String("g") && cls == QLatin1String("node"))
            ++svg.nodes;
        else if (name == QLatin1String("g") && cls == QLatin1String("edge"))
            ++svg.edges;
        else if (name == QLatin1String("path")
                 && reader.attributes().hasAttribute(QLatin1String("stroke-dasharray")))
            ++svg.dashed;
        else if (name == QLatin1String("text"))
            svg.texts.append(reader.readElementText());
    }
    // root is still true when no element was seen at all, so empty output is not well formed.
    svg.wellFormed = !root && !reader.hasError();
    return svg;
}

} // namespace

TEST(CvflowTest, PrintsTheExampleFlowsAndMarksTemplateValues)
{
    const ToolRun run = cvflow({ examplePath() });
    // ASSERT ends the test on a failed run, since the text checks would only repeat that failure.
    ASSERT_EQ(run.exitCode, 0) << qPrintable(run.err);
    EXPECT_TRUE(run.err.isEmpty()) << qPrintable(run.err);
    EXPECT_TRUE(run.out.contains(QStringLiteral("flow 1: \"Customer uploads\"")));
    // A Folder stored without MiniStat shows the template's value, marked.
    EXPECT_TRUE(run.out.contains(QStringLiteral("MiniStat = No  (template)")));
    // A Filter connection stored without ExcludeMask gets it from its connection template.
    EXPECT_TRUE(run.out.contains(QStringLiteral("ExcludeMask = No Files  (template)")));
}

// Each unreadable fixture must end with exit code 1 and its report on standard error; wrong
// argument counts end with 2.
TEST(CvflowTest, BadFilesGiveTheReportAndAFailingExitCode)
{
    const struct
    {
        const char *fixture;
        const char *report;
    } cases[] = {
        { "flow_malformed.xml", "Parse error" },
        { "flow_wrong_root.xml", "The file is not a flow file" },
        { "flow_entity_bomb.xml", "Parse error" },
        { "does_not_exist.xml", "Failed open file" },
    };
    for (const auto &c : cases) {
        // Names the fixture in any failure raised during this iteration.
        SCOPED_TRACE(c.fixture);
        const ToolRun run = cvflow({ dataPath(QString::fromLatin1(c.fixture)) });
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.err.contains(QLatin1String(c.report))) << qPrintable(run.err);
    }
    // Neither no file nor two files is accepted: both are usage errors with exit code 2.
    EXPECT_EQ(cvflow({}).exitCode, 2);
    EXPECT_EQ(cvflow({ examplePath(), examplePath() }).exitCode, 2);
}

TEST(CvflowTest, ListsTypesAndPrintsOneTemplate)
{
    const ToolRun types = cvflow({ QStringLiteral("--types") });
    ASSERT_EQ(types.exitCode, 0) << qPrintable(types.err);
    // The regular expression pins the whole Folder row between two line breaks, with its columns
    // separated by spaces, so a partial match inside another row cannot pass.
    EXPECT_TRUE(types.out.contains(QRegularExpression(QStringLiteral("\\nFolder +Basics +folder +Move +none\\n"))))
            << qPrintable(types.out);

    // --template prints one type's fields with their kind, value and default, and their
    // descriptions; an unknown type fails with exit code 1 and is named in the message.
    const ToolRun folder = cvflow({ QStringLiteral("--template"), QStringLiteral("Folder") });
    ASSERT_EQ(folder.exitCode, 0) << qPrintable(folder.err);
    EXPECT_TRUE(folder.out.contains(QStringLiteral("MiniStat (bool) = No; default: No")));
    EXPECT_TRUE(folder.out.contains(QStringLiteral("Show in statistics: ")));

    const ToolRun unknown = cvflow({ QStringLiteral("--template"), QStringLiteral("NoSuchType") });
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_TRUE(unknown.err.contains(QStringLiteral("NoSuchType")));
}

// What the demonstration file holds, read from it, so that the test follows the file.
struct FlowsContent
{
    QStringList names; // of the flows and of their elements
    // Objects of Class "object" only; headers name flows and are not counted as elements.
    int elements = 0;
    // Objects of Class "connection".
    int connections = 0;
    int held = 0; // Move and Filter connections with Hold "Yes"
};

// Each Header or Object start resets the collected fields and sets objectClass ("header" or the
// Class attribute); every later start element except Fields becomes a name-to-text field; the
// matching end tag books the object. Everything but a connection adds its Name, only Class
// "object" counts as an element, and a connection counts as a connection and, with Hold "Yes" on a
// Move or Filter, as held. An unopenable file or a parse error gives an empty result.
FlowsContent readFlowsFile(const QString &path)
{
    FlowsContent content;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return content;
    QXmlStreamReader xml(&file);
    QString objectClass; // of the Object being read; "header" in a flow's header
    QHash<QString, QString> fields;
    while (!xml.atEnd()) {
        xml.readNext();
        const QStringView name = xml.name();
        if (xml.isStartElement()
            && (name == QLatin1String("Object") || name == QLatin1String("Header"))) {
            objectClass = name == QLatin1String("Header")
                ? QStringLiteral("header")
                : xml.attributes().value(QLatin1String("Class")).toString();
            fields.clear();
        } else if (xml.isStartElement() && !objectClass.isEmpty()
                   && name != QLatin1String("Fields")) {
            fields.insert(name.toString(), xml.readElementText());
        } else if (xml.isEndElement()
                   && (name == QLatin1String("Object") || name == QLatin1String("Header"))) {
            if (objectClass != QLatin1String("connection")) {
                content.names.append(fields.value(QStringLiteral("Name")));
                // The comparison adds 0 or 1.
                content.elements += objectClass == QLatin1String("object");
            } else {
                ++content.connections;
                const QString type = fields.value(QStringLiteral("Type"));
                content.held += fields.value(QStringLiteral("Hold")) == QLatin1String("Yes")
                    && (type == QLatin1String("Move") || type == QLatin1String("Filter"));
            }
            // Marks the reader as outside any object until the next Header or Object starts.
            objectClass.clear();
        }
    }
    // A half-read result is dropped so partial counts can never match the drawing by chance.
    return xml.hasError() ? FlowsContent() : content;
}

TEST(CvflowTest, DrawsTheDemonstrationFlowAsSvg)
{
    if (!haveDot())
        GTEST_SKIP() << "Graphviz's dot is not on PATH";
    const FlowsContent demo = readFlowsFile(demoPath());
    // Guards against comparing zero with zero when the demonstration file could not be read.
    ASSERT_GT(demo.elements, 0);
    const ToolRun run = cvflow({QStringLiteral("--svg"), demoPath()});
    ASSERT_EQ(run.exitCode, 0) << qPrintable(run.err);
    // Without -o the SVG arrives on standard output.
    const Svg svg = readSvg(run.out.toUtf8());
    ASSERT_TRUE(svg.wellFormed) << qPrintable(run.out);
    for (const QString &name : demo.names)
        EXPECT_TRUE(svg.texts.contains(name)) << qPrintable(name);
    EXPECT_EQ(svg.nodes, demo.elements);
    EXPECT_EQ(svg.edges, demo.connections);
    // The "held" labels and the dashed paths must each number exactly the held connections counted
    // in the file.
    EXPECT_EQ(svg.dashed, demo.held) << "held connections, and only they, are dashed";
    EXPECT_EQ(svg.texts.count(QStringLiteral("held")), demo.held);
}

TEST(CvflowTest, EdgeLabelsSayWhatEachConnectionLetsThrough)
{
    // The routes fixture and the example file are drawn as dot text and the two outputs joined, so
    // each expected snippet may come from either; the snippets are raw dot, with \n as the label's
    // line break.
    const ToolRun routes
        = cvflow({QStringLiteral("--dot"), dataPath(QStringLiteral("flows_routes.xml"))});
    ASSERT_EQ(routes.exitCode, 0) << qPrintable(routes.err);
    const ToolRun examples = cvflow({QStringLiteral("--dot"), examplePath()});
    ASSERT_EQ(examples.exitCode, 0) << qPrintable(examples.err);
    const char *const expected[] = {
        R"(label="PDF only\nFilter: *.pdf"])",
        R"(label="Everything else\nFilter: All Other Files"])",
        R"(label="Held\nFilter: *.tmp\nheld", style=dashed])",
        R"(label="Success and warning\nTrafficLight (Data): success, warning"])",
        R"(label="Error\nTrafficLight (Data): error"])",
        // A light the connection lacks is on; one available only for data is off for reports.
        R"(label="All reports\nTrafficLight (Log): success, warning, error"])",
        R"(label="Reports unless error\nTrafficLight (Log): success, warning"])",
        R"(label="Drawn only\nNoOp", style=dotted)",
        R"(label="no element \"99\"", style=dashed)",
        R"(Filter: types *.pdf, *.PDF except *_proof.pdf, *_lowres.pdf")",
        R"(Filter: All Other Files except regexp ^\\._.*, ^Thumbs\\.db$")",
    };
    const QString dot = routes.out + examples.out;
    for (const char *text : expected)
        EXPECT_TRUE(dot.contains(QLatin1String(text))) << text << "\nin\n" << qPrintable(dot);
}

// Names are user input: none may change the graph or reach the SVG unescaped.
TEST(CvflowTest, HostileNamesStayIntactInTheDrawing)
{
    if (!haveDot())
        GTEST_SKIP() << "Graphviz's dot is not on PATH";
    // The flow file and the SVG live in a temporary directory removed when dir goes out of scope.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The names mix characters that mean something in dot labels (quotes, backslash escapes such
    // as \N and \l) and in XML (&, <, ]]>, -->) with non-ASCII text; destination also holds a line
    // break.
    const QString flowName = QStringLiteral("Flow \"one\" \\N & </text>");
    const QString source = QStringLiteral("In \"quoted\", back\\slash\\");
    const QString destination
        = QStringLiteral("two\nlines ]]> --> &amp; &lt;b&gt; \\l B\u00fcro \u65e5\u672c");
    const QString connection = QStringLiteral("</text><text>injected\" label=\"x");

    // QXmlStreamWriter escapes each name, so the flow file holds every name exactly as written
    // here.
    const QString flows = dir.filePath(QStringLiteral("hostile.xml"));
    {
        QFile file(flows);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        QXmlStreamWriter xml(&file);
        xml.writeStartDocument();
        xml.writeStartElement(QStringLiteral("TarselFlows"));
        xml.writeStartElement(QStringLiteral("Data"));
        xml.writeAttribute(QStringLiteral("Id"), QStringLiteral("1"));
        xml.writeStartElement(QStringLiteral("Header"));
        xml.writeStartElement(QStringLiteral("Fields"));
        xml.writeTextElement(QStringLiteral("Name"), flowName);
        xml.writeEndElement();
        xml.writeEndElement();
        // Writes one Object with its Id and Class and a Fields element holding the given fields in
        // order.
        const auto object = [&xml](const char *id, const char *cls,
                                   const QList<QPair<QString, QString>> &fields) {
            xml.writeStartElement(QStringLiteral("Object"));
            xml.writeAttribute(QStringLiteral("Id"), QLatin1String(id));
            xml.writeAttribute(QStringLiteral("Class"), QLatin1String(cls));
            xml.writeStartElement(QStringLiteral("Fields"));
            for (const auto &field : fields)
                xml.writeTextElement(field.first, field.second);
            xml.writeEndElement();
            xml.writeEndElement();
        };
        // Two folders, Ids 1 and 2, joined by a Move connection from 1 to 2.
        object("1", "object", {{"Type", "Folder"}, {"Name", source}});
        object("2", "object", {{"Type", "Folder"}, {"Name", destination}});
        object(
            "3", "connection",
            {{"Type", "Move"}, {"Name", connection}, {"Sourceobject", "1"}, {"Destobject", "2"}});
        // Closes the Data and TarselFlows elements that are still open.
        xml.writeEndDocument();
        // Checks that the data was written; the file itself closes at the end of this block,
        // before cvflow runs.
        ASSERT_TRUE(file.flush());
    }

    const QString output = dir.filePath(QStringLiteral("hostile.svg"));
    // With -o the SVG goes to the file, so standard output must stay empty.
    const ToolRun run = cvflow({QStringLiteral("--svg"), flows, QStringLiteral("-o"), output});
    ASSERT_EQ(run.exitCode, 0) << qPrintable(run.err);
    EXPECT_TRUE(run.out.isEmpty());
    QFile file(output);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const Svg svg = readSvg(file.readAll());
    ASSERT_TRUE(svg.wellFormed);
    // Two nodes and one edge show that no name added or split a node or an edge.
    EXPECT_EQ(svg.nodes, 2);
    EXPECT_EQ(svg.edges, 1);
    // A line break in a name is a line break in the label: one text per line.
    for (const QString &name : {flowName, source, destination, connection}) {
        for (const QString &line : name.split(QLatin1Char('\n')))
            EXPECT_TRUE(svg.texts.contains(line))
                << qPrintable(line) << "\nin " << qPrintable(svg.texts.join(QLatin1Char('|')));
    }
}

TEST(CvflowTest, DrawingOptionsSelectFlowsAndRejectMisuse)
{
    // Several flows become one cluster each; --flow keeps the one named.
    const ToolRun all = cvflow({QStringLiteral("--dot"), examplePath()});
    ASSERT_EQ(all.exitCode, 0) << qPrintable(all.err);
    // The example file holds three flows, each drawn as one subgraph cluster.
    EXPECT_EQ(all.out.count(QStringLiteral("subgraph cluster_")), 3) << qPrintable(all.out);
    const ToolRun one = cvflow({QStringLiteral("--dot"), QStringLiteral("--flow"),
                                QStringLiteral("Preflight"), examplePath()});
    ASSERT_EQ(one.exitCode, 0) << qPrintable(one.err);
    // A single flow is drawn without any cluster, its name becoming the graph's label.
    EXPECT_FALSE(one.out.contains(QStringLiteral("cluster"))) << qPrintable(one.out);
    EXPECT_TRUE(one.out.contains(QStringLiteral("label=\"Preflight\";"))) << qPrintable(one.out);

    // Each misuse writes its report to standard error and nothing to standard output: 1 for a
    // missing flow or an unreadable file, 2 for options that do not go together.
    const struct
    {
        QStringList arguments;
        int exitCode;
        const char *report;
    } cases[] = {
        {{"--svg", "--flow", "No such flow", examplePath()}, 1, "no flow named \"No such flow\""},
        {{"--flow", "No such flow", examplePath()}, 1, "no flow named \"No such flow\""},
        {{"--svg", dataPath(QStringLiteral("flow_malformed.xml"))}, 1, "Parse error"},
        {{"--svg", "--dot", examplePath()}, 2, "--svg and --dot exclude each other"},
        {{"--output", "x.svg", examplePath()}, 2, "--output goes with --svg or --dot"},
        {{"--types", "--svg"}, 2, "--types and --template take no"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(qPrintable(c.arguments.join(QLatin1Char(' '))));
        const ToolRun run = cvflow(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_TRUE(run.out.isEmpty()) << qPrintable(run.out);
        EXPECT_TRUE(run.err.contains(QLatin1String(c.report))) << qPrintable(run.err);
    }
}

TEST(CvflowTest, WithoutGraphvizOnlyTheSvgFails)
{
    // An empty directory as the whole PATH keeps dot from being found, while cvflow itself is
    // started by its full path.
    QTemporaryDir emptyPath;
    ASSERT_TRUE(emptyPath.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PATH"), emptyPath.path());

    const ToolRun svg = cvflow({QStringLiteral("--svg"), demoPath()}, environment);
    EXPECT_EQ(svg.exitCode, 1);
    EXPECT_TRUE(svg.out.isEmpty());
    // The whole error text is compared: one line, nothing else.
    EXPECT_EQ(svg.err, QStringLiteral("cvflow: error: the Graphviz program dot was not found\n"));

    const ToolRun dot = cvflow({QStringLiteral("--dot"), demoPath()}, environment);
    EXPECT_EQ(dot.exitCode, 0) << qPrintable(dot.err);
    // Writing dot text needs no Graphviz, so it still succeeds.
    EXPECT_TRUE(dot.out.startsWith(QStringLiteral("digraph flows {"))) << qPrintable(dot.out);
}
