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

class FlowPlanTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        QList<Flow *> flows;
        ASSERT_TRUE(Flow::openFlows(QStringLiteral(CORVANE_TEST_DATA_DIR "/flows_routes.xml"), flows));
        ASSERT_EQ(flows.size(), 1);
        m_flow.reset(flows.first());
        PlanContext context;
        context.baseFolder = m_dir.filePath(QStringLiteral("Flows/Routes_1"));
        context.flowsFileFolder = m_dir.path();
        m_plan = buildFlowPlan(m_flow.get(), m_registry, context);
    }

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
        {"31", false, false, "this server does not run elements of type \"Rename\" yet"},
        {"32", true, true, "it connects to a missing element (1 -> 99)"},
        {"33", true, false, "one of its elements does not run"},
        {"34", true, false, "this server does not run \"Neutral\" connections"},
        {"36", true, true, "it leads back into the folder it starts from"},
    };
    ASSERT_EQ(m_plan.skipped.size(), qsizetype(std::size(expected)));
    for (int i = 0; i < int(std::size(expected)); ++i) {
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
    const ElementPlan *filters = m_plan.element(QStringLiteral("1"));
    ASSERT_NE(filters, nullptr);
    EXPECT_EQ(filters->folder, m_dir.filePath(QStringLiteral("in1")));
    EXPECT_EQ(filters->logModule, QStringLiteral("Move"));
    ASSERT_EQ(filters->routes.size(), 3);
    const RoutePlan *rest = route(*filters, QStringLiteral("6"));
    ASSERT_NE(rest, nullptr);
    EXPECT_TRUE(rest->allOtherFiles);
    EXPECT_TRUE(rest->endPoint);
    EXPECT_TRUE(rest->strip);
    EXPECT_EQ(rest->destinationFolder, m_dir.filePath(QStringLiteral("Flows/Routes_1/Rest")));
    EXPECT_TRUE(route(*filters, QStringLiteral("7"))->held);
    EXPECT_FALSE(route(*filters, QStringLiteral("5"))->held);

    // The NoOp connection is drawn only: it is neither a route nor reported.
    const ElementPlan *lights = m_plan.element(QStringLiteral("10"));
    ASSERT_NE(lights, nullptr);
    EXPECT_EQ(lights->routes.size(), 4);
    EXPECT_EQ(route(*lights, QStringLiteral("20")), nullptr);
    const RoutePlan *reports = route(*lights, QStringLiteral("19"));
    ASSERT_NE(reports, nullptr);
    EXPECT_EQ(reports->carries, FileKind::Log);
    // An Error light meant for data connections stays off on a log connection.
    EXPECT_TRUE(reports->lights[LevelSuccess]);
    EXPECT_FALSE(reports->lights[LevelError]);
    // Lights a connection does not have count as on.
    const RoutePlan *all = route(*lights, QStringLiteral("18"));
    EXPECT_TRUE(all->lights[LevelSuccess] && all->lights[LevelWarning] && all->lights[LevelError]);

    EXPECT_TRUE(m_plan.element(QStringLiteral("11"))->isEndPoint());
    EXPECT_EQ(m_plan.element(QStringLiteral("30")), nullptr);
}

TEST_F(FlowPlanTest, ChoosesRoutesByFilterHoldLevelAndKind)
{
    for (const char *name : {"report.pdf", "notes.txt", "scratch.tmp"})
        ASSERT_TRUE(writeFile(m_dir.filePath(QLatin1String(name)), "job"));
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
        SCOPED_TRACE(QStringLiteral("%1 %2 level %3 %4")
                         .arg(QLatin1String(c.element), QLatin1String(c.file))
                         .arg(c.level)
                         .arg(c.kind == FileKind::Data ? "data" : "log")
                         .toStdString());
        const QFileInfo file(m_dir.filePath(QLatin1String(c.file)));
        const RouteChoice choice = chooseRoutes(
            *m_plan.element(QLatin1String(c.element)), c.level, c.kind, [&](const RoutePlan &r) {
                return m_flow->getFlowObject(r.connectionId)
                    .canTransmitFile(file, file.fileName(), false);
            });
        QStringList labels;
        for (const RoutePlan *r : choice.routes)
            labels.append(r->label);
        EXPECT_EQ(labels, c.routes);
        EXPECT_EQ(choice.waits(), c.waits);
    }
}

} // namespace
