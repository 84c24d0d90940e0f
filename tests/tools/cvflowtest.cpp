#include "common/testutil.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace CorvaneTest;

namespace {

struct ToolRun
{
    int exitCode = -1;
    QString out;
    QString err;
};

ToolRun cvflow(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral(CVFLOW_PATH), arguments);
    ToolRun run;
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

QString examplePath()
{
    return QStringLiteral(CORVANE_SOURCE_DIR "/examples/flows.xml");
}

} // namespace

TEST(CvflowTest, PrintsTheExampleFlowsAndMarksTemplateValues)
{
    const ToolRun run = cvflow({ examplePath() });
    ASSERT_EQ(run.exitCode, 0) << qPrintable(run.err);
    EXPECT_TRUE(run.err.isEmpty()) << qPrintable(run.err);
    EXPECT_TRUE(run.out.contains(QStringLiteral("flow 1: \"Customer uploads\"")));
    // A Folder stored without MiniStat shows the template's value, marked.
    EXPECT_TRUE(run.out.contains(QStringLiteral("MiniStat = No  (template)")));
    // A Filter connection stored without ExcludeMask gets it from its connection template.
    EXPECT_TRUE(run.out.contains(QStringLiteral("ExcludeMask = No Files  (template)")));
}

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
        SCOPED_TRACE(c.fixture);
        const ToolRun run = cvflow({ dataPath(QString::fromLatin1(c.fixture)) });
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.err.contains(QLatin1String(c.report))) << qPrintable(run.err);
    }
    EXPECT_EQ(cvflow({}).exitCode, 2);
    EXPECT_EQ(cvflow({ examplePath(), examplePath() }).exitCode, 2);
}

TEST(CvflowTest, ListsTypesAndPrintsOneTemplate)
{
    const ToolRun types = cvflow({ QStringLiteral("--types") });
    ASSERT_EQ(types.exitCode, 0) << qPrintable(types.err);
    EXPECT_TRUE(types.out.contains(QRegularExpression(QStringLiteral("\\nFolder +Basics +folder +Move +none\\n"))))
            << qPrintable(types.out);

    const ToolRun folder = cvflow({ QStringLiteral("--template"), QStringLiteral("Folder") });
    ASSERT_EQ(folder.exitCode, 0) << qPrintable(folder.err);
    EXPECT_TRUE(folder.out.contains(QStringLiteral("MiniStat (bool) = No; default: No")));
    EXPECT_TRUE(folder.out.contains(QStringLiteral("Show in statistics: ")));

    const ToolRun unknown = cvflow({ QStringLiteral("--template"), QStringLiteral("NoSuchType") });
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_TRUE(unknown.err.contains(QStringLiteral("NoSuchType")));
}
