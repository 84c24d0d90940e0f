/*
 * Tests for turning a flow into a run plan: which objects are skipped and why, how folders and
 * routes resolve, how routes are picked for a job, which folder layouts and loops are refused or
 * warned about, how folder chains compare, and where processing elements get their queue folders.
 * Most tests plan a flow with buildFlowPlan, using a PlanContext that holds the base folder, the
 * flows file folder and other paths. They then check only the returned FlowPlan: its elements,
 * routes, skipped objects and warnings. FlowShapeTest builds flows from XML strings with fixed
 * absolute paths. planFlow writes a flows file into a temporary folder and plans it the way the
 * fixture does.
 */
#include "common/testutil.h"

#include "elements/elementregistry.h"
#include "flowplan.h"
#include "road/connectionchooser.h"

#include "flow/flow.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

using namespace CVCore;
using namespace CorvaneTest;

namespace
{

// Each test gets a fresh temporary directory and a plan of the single flow in the shared test data
// file, built before the test body runs.
class FlowPlanTest : public ::testing::Test
{
protected:
    // The order matters: the temporary directory must be valid before its paths go into the
    // context, and the flow must be open before it is planned. A failed ASSERT here stops the test
    // before its body runs.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        QList<Flow *> flows;
        // openFlows fills a list of raw pointers. Ownership of the one flow passes to m_flow
        // below.
        ASSERT_TRUE(Flow::openFlows(QStringLiteral(CORVANE_TEST_DATA_DIR "/flows_routes.xml"), flows));
        // Asserting the size first means flows.first() is never called on an empty list.
        ASSERT_EQ(flows.size(), 1);
        m_flow.reset(flows.first());
        PlanContext context;
        // Automanaged folders are placed below baseFolder, so the Rest route resolves to
        // <tmp>/Flows/Routes_1/Rest. Relative Paths are read from flowsFileFolder, so folder "in1"
        // becomes <tmp>/in1.
        context.baseFolder = m_dir.filePath(QStringLiteral("Flows/Routes_1"));
        context.flowsFileFolder = m_dir.path();
        // m_plan is declared after m_flow, so it is destroyed before the flow it was built from.
        m_plan = buildFlowPlan(m_flow.get(), m_registry, context);
    }

    // Linear search of one element's routes by connection id. It returns null when the connection
    // is not a route of that element, which lets tests assert that a connection was left out. The
    // pointer points into element.routes.
    const RoutePlan *route(const ElementPlan &element, const QString &id) const
    {
        for (const RoutePlan &route : element.routes) {
            if (route.connectionId == id)
                return &route;
        }
        return nullptr;
    }

    QTemporaryDir m_dir;
    ElementRegistry m_registry;
    std::unique_ptr<Flow> m_flow;
    FlowPlan m_plan;
};

// The skipped list is checked in order and in full. `connection` tells connections from elements,
// and `error` separates broken objects from ones that are merely not supported. For example, an
// unknown type is an error, while an unsupported Compress element is not.
TEST_F(FlowPlanTest, SkipsWhatCannotRunWithItsReason)
{
    const struct
    {
        const char *id;
        bool connection;
        bool error;
        const char *reason;
    } expected[] = {
        {"30", false, true, "unknown element type \"Teleporter\""},
        {"31", false, false, "this server does not run elements of type \"Compress\" yet"},
        {"32", true, true, "it connects to a missing element (1 -> 99)"},
        {"33", true, false, "one of its elements does not run"},
        {"34", true, false, "this server does not run \"Neutral\" connections"},
        {"36", true, true, "it leads back into the folder it starts from"},
    };
    // The size is asserted first so that at(i) in the loop stays in range.
    ASSERT_EQ(m_plan.skipped.size(), qsizetype(std::size(expected)));
    for (int i = 0; i < int(std::size(expected)); ++i) {
        // Failures in the loop are labelled with the object id of the row being checked.
        SCOPED_TRACE(expected[i].id);
        const SkippedObject &skipped = m_plan.skipped.at(i);
        EXPECT_EQ(skipped.objectId, QLatin1String(expected[i].id));
        EXPECT_EQ(skipped.connection, expected[i].connection);
        EXPECT_EQ(skipped.error, expected[i].error);
        EXPECT_EQ(skipped.reason, QLatin1String(expected[i].reason));
    }
}

TEST_F(FlowPlanTest, ResolvesFoldersAndRoutes)
{
    // Lookup by object id. An element that was skipped, such as 30, has no plan and gives null.
    const ElementPlan *filters = m_plan.element(QStringLiteral("1"));
    ASSERT_NE(filters, nullptr);
    // Folder 1's relative Path "in1" is resolved from the flows file folder, the temporary
    // directory.
    EXPECT_EQ(filters->folder, m_dir.filePath(QStringLiteral("in1")));
    EXPECT_EQ(filters->logModule, QStringLiteral("Move"));
    ASSERT_EQ(filters->routes.size(), 3);
    // Connection 6 is the All Other Files route. It ends the flow, strips, and its destination
    // resolves below the base folder.
    const RoutePlan *rest = route(*filters, QStringLiteral("6"));
    ASSERT_NE(rest, nullptr);
    EXPECT_TRUE(rest->allOtherFiles);
    EXPECT_TRUE(rest->endPoint);
    EXPECT_TRUE(rest->strip);
    EXPECT_EQ(rest->destinationFolder, m_dir.filePath(QStringLiteral("Flows/Routes_1/Rest")));
    // Connections 7 and 5 are two of the three routes counted above; only 7 is held.
    EXPECT_TRUE(route(*filters, QStringLiteral("7"))->held);
    EXPECT_FALSE(route(*filters, QStringLiteral("5"))->held);

    // The NoOp connection is drawn only: it is neither a route nor reported.
    const ElementPlan *lights = m_plan.element(QStringLiteral("10"));
    ASSERT_NE(lights, nullptr);
    // Four routes, because the NoOp connection 20 is left out of them.
    EXPECT_EQ(lights->routes.size(), 4);
    EXPECT_EQ(route(*lights, QStringLiteral("20")), nullptr);
    const RoutePlan *reports = route(*lights, QStringLiteral("19"));
    ASSERT_NE(reports, nullptr);
    // Connection 19 carries log files rather than data.
    EXPECT_EQ(reports->carries, FileKind::Log);
    // An Error light meant for data connections stays off on a log connection.
    EXPECT_TRUE(reports->lights[LevelSuccess]);
    EXPECT_FALSE(reports->lights[LevelError]);
    // Lights a connection does not have count as on.
    const RoutePlan *all = route(*lights, QStringLiteral("18"));
    // A connection with no light settings of its own passes every level.
    EXPECT_TRUE(all->lights[LevelSuccess] && all->lights[LevelWarning] && all->lights[LevelError]);

    // Element 11 is planned as an end point, while skipped element 30 has no plan at all.
    EXPECT_TRUE(m_plan.element(QStringLiteral("11"))->isEndPoint());
    EXPECT_EQ(m_plan.element(QStringLiteral("30")), nullptr);
}

TEST_F(FlowPlanTest, ChoosesRoutesByFilterHoldLevelAndKind)
{
    // The files exist so the QFileInfo given to each connection's filter names a real file.
    for (const char *name : {"report.pdf", "notes.txt", "scratch.tmp"})
        ASSERT_TRUE(writeFile(m_dir.filePath(QLatin1String(name)), "job"));
    // `routes` lists the expected route labels in the order chooseRoutes returns them. `waits` is
    // true only for the case whose single chosen route is the held one. A log job at element 1
    // gets no route. At element 10, error-level data goes only to "Error", and an error-level log
    // goes only to "All reports".
    const struct
    {
        const char *element;
        const char *file;
        int level;
        FileKind kind;
        QStringList routes; // labels, in order
        bool waits;
    } cases[] = {
        {"1", "report.pdf", LevelSuccess, FileKind::Data, {"\"PDF only\""}, false},
        {"1", "notes.txt", LevelSuccess, FileKind::Data, {"\"Everything else\""}, false},
        {"1", "scratch.tmp", LevelSuccess, FileKind::Data, {"\"Held\""}, true},
        {"1", "report.pdf", LevelSuccess, FileKind::Log, {}, false},
        {"10", "report.pdf", LevelSuccess, FileKind::Data, {"\"Success and warning\""}, false},
        {"10", "report.pdf", LevelWarning, FileKind::Data, {"\"Success and warning\""}, false},
        {"10", "report.pdf", LevelError, FileKind::Data, {"\"Error\""}, false},
        {"10", "report.pdf", LevelSuccess, FileKind::Log,
         {"\"All reports\"", "\"Reports unless error\""}, false},
        {"10", "report.pdf", LevelError, FileKind::Log, {"\"All reports\""}, false},
    };
    for (const auto &c : cases) {
        // Labels each failure with element, file, level and kind, for example "10 report.pdf level
        // 2 data".
        SCOPED_TRACE(QStringLiteral("%1 %2 level %3 %4")
                         .arg(QLatin1String(c.element), QLatin1String(c.file))
                         .arg(c.level)
                         .arg(c.kind == FileKind::Data ? "data" : "log")
                         .toStdString());
        const QFileInfo file(m_dir.filePath(QLatin1String(c.file)));
        // chooseRoutes gets the element's plan, the job's level and kind, and a predicate. The
        // predicate asks the flow's own connection object whether it passes the file, so include
        // masks are judged by the flow itself.
        const RouteChoice choice = chooseRoutes(
            *m_plan.element(QLatin1String(c.element)), c.level, c.kind, [&](const RoutePlan &r) {
                return m_flow->getFlowObject(r.connectionId)
                    .canTransmitFile(file, file.fileName(), false);
            });
        // Labels are compared as an ordered list, so the order of choice.routes matters as well as
        // its contents.
        QStringList labels;
        for (const RoutePlan *r : choice.routes)
            labels.append(r->label);
        EXPECT_EQ(labels, c.routes);
        EXPECT_EQ(choice.waits(), c.waits);
    }
}

} // namespace

namespace
{

// Flow shapes the plan refuses or warns about, judged on paths alone: no folder is made,
// so "/" and the data root can be named without any risk.
TEST(FlowShapeTest, RefusesDangerousFoldersAndEndlessLoops)
{
    // Builds the XML of one Folder object from an id, a name and a path.
    auto folder = [](const char *id, const char *name, const QString &path) {
        return QStringLiteral("<Object Id=\"%1\" Class=\"object\"><Fields><Type>Folder</Type>"
                              "<Name>%2</Name><Path>%3</Path></Fields></Object>")
            .arg(QLatin1String(id), QLatin1String(name), path);
    };
    // Builds the XML of one connection. Extra fields such as `pdf`, `held` or `rest` are inserted
    // inside its Fields element.
    auto connection = [](const char *id, const char *type, const char *from, const char *to,
                         const QString &fields = QString()) {
        return QStringLiteral("<Object Id=\"%1\" Class=\"connection\"><Fields><Type>%2</Type>"
                              "<Sourceobject>%3</Sourceobject><Destobject>%4</Destobject>%5"
                              "</Fields></Object>")
            .arg(QLatin1String(id), QLatin1String(type), QLatin1String(from), QLatin1String(to),
                 fields);
    };
    // A patterns include mask passing only *.pdf, wrapped in CDATA as a ValueDescription.
    const QString pdf = QStringLiteral("<IncludeMask><![CDATA[<ValueDescription Type=\"patterns\">"
                                       "<Value>*.pdf</Value></ValueDescription>]]></IncludeMask>");
    const QString held = QStringLiteral("<Hold>Yes</Hold>");
    // The All Other Files mask: this connection takes what its sibling filters do not.
    const QString rest = QStringLiteral("<IncludeMask>All Other Files</IncludeMask>");
    // Many cases append Out (id 9) and the Move 19 from folder 1 to it, so that folder 1 has an
    // outgoing connection.
    const QString out = folder("9", "Out", QStringLiteral("/srv/out"));
    const QString toOut = connection("19", "Move", "1", "9");
    // `reason` and `warning` are substrings that must appear in the single refusal or warning. For
    // a loop, the refused object is the connection that closes it (for example 11 in A to B to A),
    // not a folder.
    const struct
    {
        const char *what;
        QString objects;
        const char *refusedId; // the one object refused, or null
        const char *reason;
        const char *warning; // part of the one warning, or null
    } cases[] = {
        {"the root of the file system", folder("1", "Root", QStringLiteral("/")) + out + toOut, "1",
         "its folder / is the root of the file system", nullptr},
        {"the data root", folder("1", "A", QStringLiteral("/srv/data")) + out + toOut, "1",
         "its folder /srv/data is the application data root", nullptr},
        {"a parent of the data root", folder("1", "A", QStringLiteral("/srv")) + out + toOut, "1",
         "its folder /srv contains the application data root /srv/data", nullptr},
        {"a folder inside Tickets",
         folder("1", "A", QStringLiteral("/srv/data/Tickets/x")) + out + toOut, "1",
         "its folder /srv/data/Tickets/x lies inside the application data root /srv/data, where "
         "only folders below /srv/data/Flows may be watched",
         nullptr},
        {"the Flows folder itself",
         folder("1", "A", QStringLiteral("/srv/data/Flows")) + out + toOut, "1",
         "lies inside the application data root", nullptr},
        {"the problem files folder",
         folder("1", "A", QStringLiteral("/srv/problems")) + out + toOut, "1",
         "its folder /srv/problems is the problem files folder /srv/problems", nullptr},
        {"a flow folder under Flows (allowed)",
         folder("1", "A", QStringLiteral("/srv/data/Flows/Demo_1/In")) + out + toOut, nullptr,
         nullptr, nullptr},
        {"a source holding another source",
         folder("1", "Outer", QStringLiteral("/srv/hot"))
             + folder("2", "Inner", QStringLiteral("/srv/hot/in")) + out + toOut
             + connection("20", "Move", "2", "9"),
         "1", "its folder /srv/hot contains the folder /srv/hot/in of \"Inner\"", nullptr},
        {"a destination inside its source",
         folder("1", "In", QStringLiteral("/srv/in"))
             + folder("9", "Out", QStringLiteral("/srv/in/out")) + toOut,
         "1", "its folder /srv/in contains the folder /srv/in/out of \"Out\"", nullptr},
        {"A to B to A by Move",
         folder("1", "A", QStringLiteral("/srv/a")) + folder("2", "B", QStringLiteral("/srv/b"))
             + connection("10", "Move", "1", "2") + connection("11", "Move", "2", "1"),
         "11",
         "it closes the endless loop \"A\" \u2192 \"B\" \u2192 \"A\": every connection in it "
         "passes every job",
         nullptr},
        {"a loop of three by traffic lights and the only All Other Files",
         folder("1", "A", QStringLiteral("/srv/a")) + folder("2", "B", QStringLiteral("/srv/b"))
             + folder("3", "C", QStringLiteral("/srv/c"))
             + connection("10", "TrafficLight", "1", "2")
             + connection("11", "Filter", "2", "3", rest) + connection("12", "Move", "3", "1"),
         "12", "\"A\" \u2192 \"B\" \u2192 \"C\" \u2192 \"A\"", nullptr},
        {"a loop through a filter (allowed, warned)",
         folder("1", "A", QStringLiteral("/srv/a")) + folder("2", "B", QStringLiteral("/srv/b"))
             + connection("10", "Filter", "1", "2", pdf) + connection("11", "Move", "2", "1"),
         nullptr, nullptr, "\"A\" \u2192 \"B\" \u2192 \"A\" for ever"},
        {"a loop through a held connection (allowed, warned)",
         folder("1", "A", QStringLiteral("/srv/a")) + folder("2", "B", QStringLiteral("/srv/b"))
             + connection("10", "Move", "1", "2", held) + connection("11", "Move", "2", "1"),
         nullptr, nullptr, "for ever"},
        {"a loop through All Other Files beside a filter (allowed, warned)",
         folder("1", "A", QStringLiteral("/srv/a")) + folder("2", "B", QStringLiteral("/srv/b"))
             + out + connection("10", "Filter", "1", "2", rest)
             + connection("13", "Filter", "1", "9", pdf) + connection("11", "Move", "2", "1"),
         nullptr, nullptr, "for ever"},
    };
    // One registry serves all cases; each case opens and plans its own flow.
    ElementRegistry registry;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The case's objects are wrapped in a Data element with a header naming the flow "Shapes".
        const std::unique_ptr<Flow> flow(Flow::openFromString(
            QStringLiteral("<Data Id=\"1\"><Header><Fields><Name>Shapes</Name></Fields></Header>%1"
                           "</Data>")
                .arg(c.objects)));
        ASSERT_NE(flow, nullptr);
        PlanContext context;
        // The paths are fixed and nested as the cases expect. The data root /srv/data holds the
        // Flows folder; the problem files folder and the flows file folder lie outside the data
        // root, and the flows file folder /srv is a parent of it.
        context.baseFolder = QStringLiteral("/srv/data/Flows/Shapes_1");
        context.flowsFileFolder = QStringLiteral("/srv");
        context.dataRoot = QStringLiteral("/srv/data");
        context.flowsFolder = QStringLiteral("/srv/data/Flows");
        context.problemFilesFolder = QStringLiteral("/srv/problems");
        const FlowPlan plan = buildFlowPlan(flow.get(), registry, context);
        QStringList refused;
        // Objects skipped only because an element they touch was refused are left out, so
        // `refused` holds the cause alone. For example, when folder 1 is refused, Move 19 is
        // dropped here.
        for (const SkippedObject &skipped : plan.skipped) {
            if (skipped.reason != QLatin1String("one of its elements does not run"))
                refused.append(skipped.objectId + QLatin1Char(' ') + skipped.reason);
        }
        // With no expected refusal, every other skip counts as a failure.
        if (!c.refusedId) {
            EXPECT_EQ(refused, QStringList());
        } else if (refused.size() != 1) {
            ADD_FAILURE() << "refused: " << refused.join(QLatin1Char('\n')).toStdString();
        } else {
            // The id is followed by a space so that refused id "1" cannot match a line for object
            // "11".
            EXPECT_TRUE(refused.first().startsWith(QLatin1String(c.refusedId) + QLatin1Char(' ')))
                << refused.first().toStdString();
            EXPECT_TRUE(refused.first().contains(QString::fromUtf8(c.reason)))
                << refused.first().toStdString();
            // What is refused runs nowhere: no route of the plan leads into or out of it.
            EXPECT_EQ(plan.element(QLatin1String(c.refusedId)), nullptr);
            // Every route of every planned element is checked: the refused id must be neither its
            // connection nor its destination.
            for (const ElementPlan &element : plan.elements) {
                for (const RoutePlan &route : element.routes) {
                    EXPECT_NE(route.connectionId, QLatin1String(c.refusedId));
                    EXPECT_NE(route.destinationId, QLatin1String(c.refusedId));
                }
            }
        }
        // Warnings must be empty unless the case expects exactly one containing `warning`.
        if (!c.warning) {
            EXPECT_EQ(plan.warnings, QStringList());
        } else if (plan.warnings.size() != 1) {
            ADD_FAILURE() << "warnings: " << plan.warnings.join(QLatin1Char('\n')).toStdString();
        } else {
            EXPECT_TRUE(plan.warnings.first().contains(QString::fromUtf8(c.warning)))
                << plan.warnings.first().toStdString();
        }
    }
}

// A chain lists a folder and then each of its parents up to "/". isInside compares chains rather
// than strings, so ".." steps are resolved and a shared name prefix does not count.
TEST(FlowShapeTest, FolderChainsCompareByTheirParents)
{
    const FolderChain data = pathChain(QStringLiteral("/srv/data/"));
    // Worked example: "/srv/data/" gives ["/srv/data", "/srv", "/"]. The trailing slash is dropped
    // and each parent is listed.
    EXPECT_EQ(data.ids, (QStringList {"/srv/data", "/srv", "/"}));
    EXPECT_TRUE(pathChain(QStringLiteral("/srv/data/Tickets/../Tickets/a")).isInside(data));
    // A name that merely begins like the folder is not inside it.
    EXPECT_FALSE(pathChain(QStringLiteral("/srv/database")).isInside(data));
    // Every absolute chain ends in "/", so every absolute folder is inside the root.
    EXPECT_TRUE(data.isInside(pathChain(QStringLiteral("/"))));
    // A relative path gives an invalid chain.
    EXPECT_FALSE(pathChain(QStringLiteral("relative/path")).isValid());
}

} // namespace

namespace
{

// Processing elements wait for jobs in queues of their own below the flow's base folder:
// one per element, whatever their names, and never an end point.
// The one flow of a flows file written into `dir` from `text`, planned as the server plans
// it: automanaged folders in the flow's base folder, relative ones from `dir`.
struct PlannedFlow
{
    // Owns the flow that the plan was built from.
    std::unique_ptr<Flow> flow;
    // Kept so tests can build expected paths from the same base folder that was used for planning.
    PlanContext context;
    FlowPlan plan;
};

// Writes `text` to <dir>/flows.xml, opens it, expects exactly one flow, and plans it with base
// folder <dir>/Flows/<flowFolder>. A failed ASSERT returns only from this function, leaving
// `planned` partly filled, so callers check the result.
void planFlow(const QTemporaryDir &dir, const QByteArray &text, const QString &flowFolder,
              const ElementRegistry &registry, PlannedFlow &planned)
{
    const QString file = dir.filePath(QStringLiteral("flows.xml"));
    ASSERT_TRUE(writeFile(file, text));
    QList<Flow *> flows;
    ASSERT_TRUE(Flow::openFlows(file, flows));
    ASSERT_EQ(flows.size(), 1);
    planned.flow.reset(flows.first());
    planned.context.baseFolder = dir.filePath(QStringLiteral("Flows/") + flowFolder);
    planned.context.flowsFileFolder = dir.path();
    planned.plan = buildFlowPlan(planned.flow.get(), registry, planned.context);
}

// Rename, FileBalancer and ArchiveHierarchy are processing elements: each gets its own queue below
// <base>/.jobs/, named after the element.
TEST(FlowPlanQueues, EveryProcessingElementGetsAQueueOfItsOwn)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const ElementRegistry registry;
    PlannedFlow planned;
    planFlow(
        dir,
        "<TarselFlows><Data Id=\"1\"><Header><Fields><Name>Q</Name><FlowFolder>Q_1</FlowFolder>"
        "</Fields></Header>"
        "<Object Id=\"1\" Class=\"object\"><Fields><Type>Folder</Type><Name>In</Name><Path>in</Path></Fields></Object>"
        "<Object Id=\"2\" Class=\"object\"><Fields><Type>Rename</Type><Name>Sort</Name></Fields></Object>"
        "<Object Id=\"3\" Class=\"object\"><Fields><Type>FileBalancer</Type><Name>Sort</Name></Fields></Object>"
        "<Object Id=\"4\" Class=\"object\"><Fields><Type>ArchiveHierarchy</Type><Name>../..</Name>"
        "<Path>archive</Path></Fields></Object>"
        "<Object Id=\"5\" Class=\"connection\"><Fields><Type>Move</Type><Sourceobject>1</Sourceobject><Destobject>2</Destobject></Fields></Object>"
        "<Object Id=\"6\" Class=\"connection\"><Fields><Type>Move</Type><Sourceobject>2</Sourceobject><Destobject>3</Destobject></Fields></Object>"
        "<Object Id=\"7\" Class=\"connection\"><Fields><Type>Move</Type><Sourceobject>3</Sourceobject><Destobject>4</Destobject></Fields></Object>"
        "</Data></TarselFlows>",
        QStringLiteral("Q_1"), registry, planned);
    const FlowPlan &plan = planned.plan;
    ASSERT_TRUE(plan.skipped.isEmpty());

    // All queue folders share this parent inside the flow's base folder.
    const QString queues = planned.context.baseFolder + QStringLiteral("/.jobs/");
    const ElementPlan *rename = plan.element(QStringLiteral("2"));
    const ElementPlan *balancer = plan.element(QStringLiteral("3"));
    const ElementPlan *archive = plan.element(QStringLiteral("4"));
    ASSERT_TRUE(rename && balancer && archive);
    EXPECT_EQ(rename->folder, queues + QStringLiteral("Sort"));
    // Two elements are both named "Sort". The first keeps the name; the second gets its id
    // appended, giving Sort_3.
    EXPECT_EQ(balancer->folder, queues + QStringLiteral("Sort_3"));
    // A name that would leave the queues folder is not used for one.
    EXPECT_EQ(archive->folder, queues + QStringLiteral("Element 4"));
    // The archive's own Path "archive" is relative, so it is read from the flows file folder.
    EXPECT_EQ(archive->store, dir.filePath(QStringLiteral("archive")));
    for (const ElementPlan *element : {rename, balancer, archive}) {
        EXPECT_TRUE(element->queue);
        EXPECT_FALSE(element->isEndPoint());
    }
    // The balancer's single route leads to the archive's queue, so it does not end the flow.
    ASSERT_EQ(balancer->routes.size(), 1);
    EXPECT_FALSE(balancer->routes.first().endPoint);
    EXPECT_TRUE(balancer->routes.first().toQueue);
}

// Fields that name a file are read like Paths: a relative one from the flows file's
// folder; absolute ones and script expressions stay as they are.
TEST(FlowPlanQueues, RelativeFilesOfFieldsAreReadFromTheFlowsFilesFolder)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ElementRegistry registry;
    // Registers XSLTTransform as a queue element with an empty factory, so planning knows the
    // type.
    registry.add(QStringLiteral("XSLTTransform"), ElementRegistry::Kind::Queue,
                 ElementRegistry::Factory());
    PlannedFlow planned;
    planFlow(
        dir,
        "<TarselFlows><Data Id=\"1\"><Header><Fields><Name>F</Name><FlowFolder>F_1</FlowFolder>"
        "</Fields></Header>"
        "<Object Id=\"1\" Class=\"object\"><Fields><Type>XSLTTransform</Type><Name>A</Name>"
        "<XSLTStylesheet>styles/a.xsl</XSLTStylesheet></Fields></Object>"
        "<Object Id=\"2\" Class=\"object\"><Fields><Type>XSLTTransform</Type><Name>B</Name>"
        "<XSLTStylesheet>/etc/b.xsl</XSLTStylesheet></Fields></Object>"
        "<Object Id=\"3\" Class=\"object\"><Fields><Type>XSLTTransform</Type><Name>C</Name>"
        "<XSLTStylesheet><![CDATA[<ValueDescription Type=\"scriptexp\"><Value>\"c.xsl\"</Value>"
        "</ValueDescription>]]></XSLTStylesheet></Fields></Object>"
        "</Data></TarselFlows>",
        QStringLiteral("F_1"), registry, planned);
    ASSERT_TRUE(planned.flow);
    // Reads a stylesheet field back from the flow object after planning, where the relative value
    // already appears resolved.
    auto stylesheet = [&planned](const char *id) {
        return planned.flow->getFlowObject(QString::fromLatin1(id))
            .getField(QStringLiteral("XSLTStylesheet"), false)
            .getValue();
    };
    // "styles/a.xsl" became a path under the flows file folder.
    EXPECT_EQ(stylesheet("1"), dir.filePath(QStringLiteral("styles/a.xsl")));
    EXPECT_EQ(stylesheet("2"), QStringLiteral("/etc/b.xsl"));
    // A script expression is kept as its ValueDescription text, not treated as a path.
    EXPECT_TRUE(stylesheet("3").startsWith(QLatin1String("<ValueDescription")));
}

} // namespace
