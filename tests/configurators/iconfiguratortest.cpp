/*
 * Runs a minimal configurator subclass through the same job bracket a host uses: acquire, init,
 * execute, finalize, release. A ToolPlan scripts what that subclass's tool step does. The fixture
 * builds a flow from kFlow whose folders live in a temporary directory. After each job, the tests
 * check which folder received which file and what happened to the source. The tests cover delivery
 * by result level and traffic-light kind, ticket continuation versus child jobs, prefix stripping,
 * a failed copy, jobs that cannot run, exclusive acquisition, the merging of user script
 * descriptions and the process helpers. Global state (the ticket directory and the FileManager's
 * count manager) is set in SetUp and cleared in TearDown.
 */
#include "configurators/iconfigurator.h"

#include "common/testutil.h"
#include "files/filehandler.h"
#include "flow/flow.h"
#include "flow/xmlkey.h"
#include "flow/xmlvalues.h"
#include "tickets/countmanager.h"
#include "tickets/filemanager.h"
#include "tickets/ijt.h"

#include <QCoreApplication>
#include <QDir>
#include <QDomDocument>
#include <QProcess>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

using namespace CVCore;
using namespace CorvaneTest;

namespace
{

// What the tool step of the test configurator makes of a job.
struct ToolPlan
{
    // Result level the step reports; the table below uses 0 for its success cases, 1 for warning
    // and 2 for error, and the level alone picks which lights carry files.
    int level = 0;
    QStringList
        outputs; // files it writes into the temporary folder (delivered under the source's name)
    // Text log handed to the frame; the fifth table case shows a non-empty text is delivered
    // instead of the report files, as "<complete base name>.log".
    QString logText;
    QStringList logs; // report files it writes into the temporary folder (delivered as named)
    // Makes the step return JobFailed before it writes anything, so the frame sees a failure with
    // an empty temporary folder.
    bool fails = false;
    // Throws a plain int, not an exception class, so the frame's catch-all path and
    // recoverFromException can be observed.
    bool throwsInt = false;
    // Answer of shouldMoveSourceFileToProblemOnLogError; only the third table case sets it false,
    // and there the source is removed rather than kept in the problem files.
    bool moveOnError = true;
};

// Configurator whose tool step only follows plan; it counts recoveries so a test can tell whether
// the exception path ran.
class TestConfigurator : public IConfigurator
{
public:
    // Starts ready so jobs can run; the "program is missing" case clears this through
    // setReady(false) and expects JobFailed.
    TestConfigurator() { readyForUse = true; }
    // Must equal the Type of object 3 in kFlow and the "Plugin" value checked in recorded
    // messages.
    QString getName() override { return QStringLiteral("TestTool"); }
    // The int-throwing case expects exactly one call here, every other case none.
    void recoverFromException() override { ++recovered; }
    void terminatePluginImpl() override { }
    void setReady(bool ready) { readyForUse = ready; }
    QString lastError() const { return lastErrorText; }

    // Set by each test before run; read only by the two overrides below.
    ToolPlan plan;
    int recovered = 0;

protected:
    // Writes each planned output into the job's temporary folder and registers it under the
    // source's file name, so out.pdf made for a.pdf is delivered as a.pdf. Report files keep their
    // own names. Throwing and failing are checked first, so neither leaves files behind.
    JobResult executeJobImplCustomPart(const Flow *, const IJT *, IJTAction, JobContext *context,
                                       ILogInterface *) override
    {
        if (plan.throwsInt)
            throw 42;
        if (plan.fails)
            return JobFailed;
        // Only the file name is taken, so a delivered name never carries the input folder.
        const QString source = QFileInfo(context->sourceFile).fileName();
        for (const QString &name : std::as_const(plan.outputs)) {
            const QString path = QDir(context->tempFolder).filePath(name);
            writeFile(path, "output " + name.toUtf8());
            // outputFiles and outputNames are appended in pairs: entry i of one belongs to entry i
            // of the other.
            context->outputFiles.append(path);
            context->outputNames.append(source);
        }
        for (const QString &name : std::as_const(plan.logs)) {
            const QString path = QDir(context->tempFolder).filePath(name);
            writeFile(path, "report " + name.toUtf8());
            // The same pairing holds for logFiles and logNames.
            context->logFiles.append(path);
            context->logNames.append(name);
        }
        // Text and level are set last and only on success, so a failed or throwing step leaves the
        // context as the frame prepared it.
        context->logText = plan.logText;
        context->resultLevel = plan.level;
        return JobDone;
    }
    // Asked by the frame on error-level results: true sends the source to the problem folder,
    // false lets it be removed.
    bool shouldMoveSourceFileToProblemOnLogError() override { return plan.moveOnError; }
};

// A configurator (id 3) with traffic-light connections: data on success to Good, data on
// warning or error to Bad, data on warning (and on error, but that light is kept for
// logs) to LogOnlyError, reports at every level to Reports (whose error light is kept for
// data, so it stays dark), reports on error only to ErrorReports, and a Move connection
// that a configurator never serves.
const char *kFlow = R"(<Data Id="1"><Header><Fields><Name>Frame</Name></Fields></Header>
<Object Id="3" Class="object"><Fields><Type>TestTool</Type><Name>Tool</Name></Fields></Object>
<Object Id="4" Class="object"><Fields><Type>Folder</Type><Name>Good</Name><Path>ROOT/Good</Path></Fields></Object>
<Object Id="5" Class="object"><Fields><Type>Folder</Type><Name>Bad</Name><Path>ROOT/Bad</Path></Fields></Object>
<Object Id="6" Class="object"><Fields><Type>Folder</Type><Name>Reports</Name><Path>ROOT/Reports</Path></Fields></Object>
<Object Id="7" Class="object"><Fields><Type>Folder</Type><Name>LogOnlyError</Name><Path>ROOT/LogOnlyError</Path></Fields></Object>
<Object Id="8" Class="object"><Fields><Type>Folder</Type><Name>ErrorReports</Name><Path>ROOT/ErrorReports</Path></Fields></Object>
<Object Id="10" Class="connection"><Fields><Type>TrafficLight</Type><Sourceobject>3</Sourceobject><Destobject>4</Destobject><TrafficType>Data</TrafficType><Success>Yes</Success><Warning>No</Warning><Error>No</Error></Fields></Object>
<Object Id="11" Class="connection"><Fields><Type>TrafficLight</Type><Sourceobject>3</Sourceobject><Destobject>5</Destobject><TrafficType>Data</TrafficType><Success>No</Success><Warning>Yes</Warning><Error>Yes</Error></Fields></Object>
<Object Id="12" Class="connection"><Fields><Type>TrafficLight</Type><Sourceobject>3</Sourceobject><Destobject>7</Destobject><TrafficType>Data</TrafficType><Success>No</Success><Warning>Yes</Warning><Error AvailableFor="Log">Yes</Error></Fields></Object>
<Object Id="13" Class="connection"><Fields><Type>TrafficLight</Type><Sourceobject>3</Sourceobject><Destobject>6</Destobject><TrafficType>Log</TrafficType><Success>Yes</Success><Warning>Yes</Warning><Error AvailableFor="Data">Yes</Error></Fields></Object>
<Object Id="14" Class="connection"><Fields><Type>TrafficLight</Type><Sourceobject>3</Sourceobject><Destobject>8</Destobject><TrafficType>Log</TrafficType><Success>No</Success><Warning>No</Warning><Error AvailableFor="Log">Yes</Error></Fields></Object>
<Object Id="15" Class="connection"><Fields><Type>Move</Type><Sourceobject>3</Sourceobject><Destobject>4</Destobject></Fields></Object>
</Data>)";

// Fixture that gives every test its own folder tree and flow; SetUp must finish before run,
// because tickets and prefixed copies need the ticket folder and count manager set.
class ConfiguratorFrameTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        // "temp" becomes the action's temporary server folder and "problems" the problem folder
        // handed to initJobExecution.
        ASSERT_TRUE(m_dir.isValid());
        for (const char *folder : {"tickets", "Good", "Bad", "Reports", "LogOnlyError",
                                   "ErrorReports", "in", "temp", "problems"})
            ASSERT_TRUE(QDir(m_dir.path()).mkpath(QString::fromLatin1(folder)));
        // Tickets are written here; TearDown resets it, so later tests never write into this
        // fixture's deleted folder.
        IJT::setDir(path("tickets"));
        m_counters = std::make_unique<CountManager>();
        ASSERT_TRUE(m_counters->setFileName(path("Counters.xml")));
        // The FileManager keeps only a pointer; TearDown clears it before m_counters is destroyed
        // with the fixture.
        FileManager::instance()->setCountManager(m_counters.get());
        // Every ROOT in kFlow becomes the temporary directory, so ROOT/Good turns into
        // "<tmp>/Good", the folder made above.
        m_flow.reset(Flow::openFromString(
            QString::fromLatin1(kFlow).replace(QStringLiteral("ROOT"), m_dir.path())));
        ASSERT_TRUE(m_flow);
    }
    void TearDown() override
    {
        FileManager::instance()->setCountManager(nullptr);
        IJT::setDir(QString());
    }
    QString path(const QString &name) const { return m_dir.filePath(name); }
    // File names only, sorted by name, so comparisons with expected lists do not depend on
    // creation order.
    QStringList entries(const QString &folder) const
    {
        return QDir(path(folder)).entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    }

    // Runs one job of `sourceName` through the bracket, as a host does.
    JobResult run(TestConfigurator &plugin, const QString &sourceName, bool withAction = true)
    {
        // The source is written fresh under in/ for each run, replacing any earlier file of that
        // name.
        m_source = path(QStringLiteral("in/") + sourceName);
        EXPECT_TRUE(writeFile(m_source, "source"));
        // A new empty ticket per run; resetting destroys the previous one.
        m_ticket.reset(IJT::createEmptyIJT());
        // Without an action the ticket has no active action, which the frame rejects as "Missing
        // ActiveAction in IJT".
        if (withAction) {
            // The action names object 3, the source and the tool; setting it active makes it the
            // one the frame reads, including the temporary folder set on it.
            IJTAction action = m_ticket->addAction(QStringLiteral("3"), m_source,
                                                   QStringLiteral("TestTool"), XMLValues::NORMAL);
            action.setProperty(XMLKey::TEMPSERVERFOLDER, path(QStringLiteral("temp")));
            m_ticket->setActiveActionId(action.getProperty(XMLKey::ID_));
        }
        // A job's ticket is registered under its unique prefix; plain names have none.
        if (!FileManager::getPrefix(sourceName).isEmpty())
            EXPECT_TRUE(FileManager::instance()->setFileIJT(m_source, m_ticket.get()));
        // Acquire must succeed before init; the last test shows a second acquire fails while one
        // is held.
        EXPECT_TRUE(plugin.acquirePlugin());
        // Given before execution, so a failing or error job already knows where the source goes.
        plugin.initJobExecution(m_ticket.get(), path(QStringLiteral("problems")));
        const JobResult result = plugin.executeJob(m_flow.get(), m_ticket.get(), &m_log);
        // Finalize receives the result, so it can decide what to do with the source after a
        // failure.
        plugin.finalizeJobExecution(result, &m_log);
        plugin.releasePlugin();
        return result;
    }

    // Removed with the fixture, together with every folder and ticket made under it.
    QTemporaryDir m_dir;
    std::unique_ptr<CountManager> m_counters;
    std::unique_ptr<Flow> m_flow;
    std::unique_ptr<IJT> m_ticket;
    QString m_source;
    // Collects the job log entries the frame writes during execute and finalize.
    RecordingLog m_log;
};

// One row of the table: the plan, the source name and the exact expected contents of each folder.
struct FrameCase
{
    // Shown by SCOPED_TRACE, so a failure names its case.
    const char *what;
    ToolPlan plan;
    // File name written under in/; none of the table's names has a prefix, so no ticket is
    // registered for them.
    const char *source;
    // Expected files per folder, "*" standing for a unique prefix of a child copy.
    QStringList good, bad, logOnlyError, reports, errorReports, problems;
    bool sourceStays; // in the input folder afterwards
};

// Turns an expected name into a regex. A leading '*' becomes an underscore, five capitals or
// digits and another underscore; the rest is escaped. So "*a_report.txt" matches
// "_0000A_a_report.txt", while names without '*' match only literally.
QString pattern(const QString &name)
{
    return name.startsWith(QLatin1Char('*'))
        ? QStringLiteral("_[0-9A-Z]{5}_") + QRegularExpression::escape(name.mid(1))
        : QRegularExpression::escape(name);
}

// Compares as multisets: sizes first, then each expected pattern removes one matching name, so two
// expected entries cannot both match one file. An ASSERT here returns only from this helper, so
// the caller's later checks still run.
void expectFiles(const QStringList &actual, const QStringList &expected, const char *folder)
{
    ASSERT_EQ(actual.size(), expected.size()) << folder << ": " << actual.join(", ").toStdString();
    // Works on a copy, so matched names can be erased without touching actual.
    QStringList left = actual;
    for (const QString &name : expected) {
        // Anchored at both ends, so the pattern must match the whole file name.
        const QRegularExpression re(QStringLiteral("^") + pattern(name) + QStringLiteral("$"));
        const auto it = std::find_if(left.begin(), left.end(), [&re](const QString &file) {
            return re.match(file).hasMatch();
        });
        ASSERT_NE(it, left.end()) << folder << ": no " << name.toStdString() << " in "
                                  << actual.join(", ").toStdString();
        left.erase(it);
    }
}

TEST_F(ConfiguratorFrameTest, DeliversByLevelAndKindAndDisposesOfTheSource)
{
    // Builds a ToolPlan; moveOnError defaults to true, so only the third case opts out.
    auto plan = [](int level, QStringList outputs, QStringList logs, QString text = {},
                   bool moveOnError = true) {
        ToolPlan p;
        p.level = level;
        p.outputs = std::move(outputs);
        p.logs = std::move(logs);
        p.logText = std::move(text);
        p.moveOnError = moveOnError;
        return p;
    };
    // At level 0 only Good's success light takes data, and Reports takes logs at any level, so the
    // report arrives there as a prefixed child copy. At level 1, Bad and LogOnlyError both light:
    // per the case text, the first keeps the name and the second gets a child copy. At level 2,
    // LogOnlyError's error light is reserved for logs and Reports' for data, so only Bad and
    // ErrorReports receive files.
    const QList<FrameCase> cases {
        {"success: the file continues under its name, the report is a child",
         plan(0, {"out.pdf"}, {"a_report.txt"}),
         "a.pdf",
         {"a.pdf"},
         {},
         {},
         {"*a_report.txt"},
         {},
         {},
         false},
        {"warning: two data connections, the first keeps the name, the second a child",
         plan(1, {"out.pdf"}, {"b_report.txt"}),
         "b.pdf",
         {},
         {"b.pdf"},
         {"*b.pdf"},
         {"*b_report.txt"},
         {},
         {},
         false},
        {"error: a data light kept for logs carries nothing, a log light kept for data "
         "neither; the source is removed when the plug-in says so",
         plan(2, {"out.pdf"}, {"c_report.txt"}, {}, false),
         "c.pdf",
         {},
         {"c.pdf"},
         {},
         {},
         {"*c_report.txt"},
         {},
         false},
        {"error with a plug-in that sends the source to the problem files",
         plan(2, {"out.pdf"}, {"d_report.txt"}),
         "d.pdf",
         {},
         {"d.pdf"},
         {},
         {},
         {"*d_report.txt"},
         {"d.pdf"},
         false},
        {"the text log wins over report files, named after the source's complete base name",
         plan(0, {}, {"e_report.txt"}, QStringLiteral("console output")),
         "e.final.pdf",
         {},
         {},
         {},
         {"e.final.log"},
         {},
         {},
         false},
        {"no output at all: nothing is delivered and the source goes",
         plan(0, {}, {}),
         "f.pdf",
         {},
         {},
         {},
         {},
         {},
         {},
         false},
    };
    // Each case starts from empty folders, so a file left by the previous case cannot satisfy the
    // next one.
    for (const FrameCase &c : cases) {
        SCOPED_TRACE(c.what);
        for (const char *folder :
             {"Good", "Bad", "Reports", "LogOnlyError", "ErrorReports", "problems", "temp", "in"}) {
            QDir dir(path(QString::fromLatin1(folder)));
            for (const QString &name : dir.entryList(QDir::Files))
                ASSERT_TRUE(dir.remove(name));
        }
        // A new plugin per case, so neither plan nor the recovery count carries over.
        TestConfigurator plugin;
        plugin.plan = c.plan;
        // Even error-level cases expect JobDone: the step ran, and the level only picks which
        // lights carry the files.
        EXPECT_EQ(run(plugin, QString::fromLatin1(c.source)), JobDone);
        expectFiles(entries("Good"), c.good, "Good");
        expectFiles(entries("Bad"), c.bad, "Bad");
        expectFiles(entries("LogOnlyError"), c.logOnlyError, "LogOnlyError");
        expectFiles(entries("Reports"), c.reports, "Reports");
        expectFiles(entries("ErrorReports"), c.errorReports, "ErrorReports");
        expectFiles(entries("problems"), c.problems, "problems");
        // Every row expects the source gone: it is either delivered, removed, or copied into
        // problems (case four).
        EXPECT_EQ(QFileInfo::exists(m_source), c.sourceStays);
        // The plug-in's files never stay behind.
        EXPECT_TRUE(entries("temp").isEmpty()) << entries("temp").join(", ").toStdString();
    }
}

// The source carries the prefix "_0000A_", so run registers its ticket. Level 1 lights Bad and
// LogOnlyError for data and Reports for the report, giving one continued copy and two children.
TEST_F(ConfiguratorFrameTest, FirstCopyContinuesTheTicketAndEveryOtherOneIsAChildJob)
{
    // One data file, two qualifying data connections and a report.
    TestConfigurator plugin;
    plugin.plan.level = 1;
    plugin.plan.outputs = {QStringLiteral("out.pdf")};
    plugin.plan.logs = {QStringLiteral("r.txt")};
    ASSERT_EQ(run(plugin, QStringLiteral("_0000A_job.pdf")), JobDone);
    // The copy in Bad keeps the source's name and therefore its prefix, which makes it the copy
    // that continues the job's ticket.
    ASSERT_EQ(entries("Bad"), QStringList {QStringLiteral("_0000A_job.pdf")});
    // The returned ticket is owned here and freed at the end of the test.
    std::unique_ptr<IJT> continued(FileManager::instance()->getFileIJT(path("Bad/_0000A_job.pdf")));
    ASSERT_TRUE(continued);
    EXPECT_FALSE(continued->isChildJob());
    EXPECT_EQ(continued->getState(), Moved);
    // The other two copies must each get a new prefix and a child ticket that names the job's
    // ticket as parent.
    for (const char *folder : {"LogOnlyError", "Reports"}) {
        SCOPED_TRACE(folder);
        const QStringList copies = entries(QString::fromLatin1(folder));
        ASSERT_EQ(copies.size(), 1);
        EXPECT_NE(FileManager::getPrefix(copies.first()), QStringLiteral("0000A"));
        std::unique_ptr<IJT> child(FileManager::instance()->getFileIJT(
            path(QString::fromLatin1(folder) + QLatin1Char('/') + copies.first())));
        ASSERT_TRUE(child);
        EXPECT_TRUE(child->isChildJob());
        EXPECT_EQ(child->getParentIJTName(), m_ticket->getFileName(false));
    }
}

TEST_F(ConfiguratorFrameTest, AFolderThatStripsPrefixesGetsThePlainNameAndTheTicketNamesIt)
{
    // Registers Good under the key "1" as a folder whose deliveries lose their prefix; the
    // registration is global, hence the removal straight after the run.
    FileHandler::addStripFolder(QStringLiteral("1"), path("Good"));
    TestConfigurator plugin;
    plugin.plan.outputs = {QStringLiteral("out.pdf")};
    ASSERT_EQ(run(plugin, QStringLiteral("_0000B_plain.pdf")), JobDone);
    FileHandler::removeStripFolders(QStringLiteral("1"));
    EXPECT_EQ(entries("Good"), QStringList {QStringLiteral("plain.pdf")});
    // The ticket is still found by the prefix 0000B although the delivered name has none, and its
    // active file is the stripped path.
    std::unique_ptr<IJT> ticket(FileManager::instance()->getFileIJTByPrefix(QStringLiteral("0000B")));
    ASSERT_TRUE(ticket);
    EXPECT_EQ(ticket->getActiveFileName(), path("Good/plain.pdf"));
}

TEST_F(ConfiguratorFrameTest, AFailedCopyKeepsTheSourceForTheProblemFiles)
{
    // The destination of the success light is gone: the copy fails, and the source must
    // not be removed with it.
    ASSERT_TRUE(QDir(path("Good")).removeRecursively());
    // A plain file now sits where the folder was, so copying into Good cannot succeed.
    ASSERT_TRUE(writeFile(path("Good"), "a file where the folder was"));
    TestConfigurator plugin;
    plugin.plan.outputs = {QStringLiteral("out.pdf")};
    // Created before the run, so it sees the messages the frame sends during it.
    MessageRecorder recorder;
    // The job itself still reports JobDone; the failed copy shows only in the message and in where
    // the source ends up.
    EXPECT_EQ(run(plugin, QStringLiteral("g.pdf")), JobDone);
    EXPECT_TRUE(recorder.contains(QStringLiteral("Failed copy file to output folder")));
    // The source is kept as a problem file instead of being removed with the failed delivery.
    EXPECT_EQ(entries("problems"), QStringList {QStringLiteral("g.pdf")});
    EXPECT_FALSE(QFileInfo::exists(m_source));
    EXPECT_TRUE(entries("temp").isEmpty());
}

// Every case expects JobFailed; they differ in the message and in whether the source can reach the
// problem folder.
TEST_F(ConfiguratorFrameTest, JobsThatCannotRunFailWithTheirReason)
{
    // prepare changes the plugin or the fixture before the run; withAction false leaves the ticket
    // without an active action.
    struct Case
    {
        const char *what;
        std::function<void(TestConfigurator &, ConfiguratorFrameTest &)> prepare;
        bool withAction;
        const char *report; // in the message chain; empty: none expected
    };
    const QList<Case> cases {
        {"no active action", [](TestConfigurator &, ConfiguratorFrameTest &) {}, false,
         "Missing ActiveAction in IJT"},
        {"no temporary folder",
         [](TestConfigurator &, ConfiguratorFrameTest &t) {
             // The action still names this folder, so the frame finds it absent.
             QDir(t.path(QStringLiteral("temp"))).removeRecursively();
         },
         true, "Temporary directory does not exists"},
        {"the step fails",
         [](TestConfigurator &p, ConfiguratorFrameTest &) { p.plan.fails = true; }, true, ""},
        {"the step throws an int",
         [](TestConfigurator &p, ConfiguratorFrameTest &) { p.plan.throwsInt = true; }, true,
         "Unhandled exception in plugin"},
        {"the program is missing",
         [](TestConfigurator &p, ConfiguratorFrameTest &) { p.setReady(false); }, true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Made again each case, because the second case deletes it.
        QDir(path("temp")).mkpath(QStringLiteral("."));
        TestConfigurator plugin;
        c.prepare(plugin, *this);
        MessageRecorder recorder;
        // The name comes from the description, e.g. "no active action" becomes
        // "no_active_action.pdf"; it has no prefix, so no ticket is registered.
        const QString name = QString::fromLatin1(c.what).replace(QLatin1Char(' '), QLatin1Char('_'))
            + QStringLiteral(".pdf");
        EXPECT_EQ(run(plugin, name, c.withAction), JobFailed);
        // An empty report skips the message checks: the failing step and the unready plugin are
        // expected only to fail.
        if (*c.report) {
            ASSERT_TRUE(recorder.contains(QString::fromLatin1(c.report)));
            // The first recorded message with that text must name the plugin.
            EXPECT_EQ(recorder.find(QString::fromLatin1(c.report))
                          .first()
                          .value(QStringLiteral("Plugin")),
                      QStringLiteral("TestTool"));
        }
        // Only the int throw goes through recovery.
        EXPECT_EQ(plugin.recovered,
                  QLatin1String(c.report) == QLatin1String("Unhandled exception in plugin") ? 1
                                                                                            : 0);
        // The source goes to the problem files (a ticket without action names none).
        EXPECT_EQ(QFileInfo::exists(path("problems/" + name)), c.withAction);
    }
}

// Acquisition is exclusive: a second acquire fails while one is held and succeeds again after a
// release. A release with nothing acquired is reported with the plugin's name.
TEST(ConfiguratorPluginTest, AcquireIsExclusiveAndAReleaseWithoutAcquireIsReported)
{
    TestConfigurator plugin;
    MessageRecorder recorder;
    EXPECT_TRUE(plugin.acquirePlugin());
    EXPECT_FALSE(plugin.acquirePlugin());
    plugin.releasePlugin();
    EXPECT_TRUE(plugin.acquirePlugin());
    plugin.releasePlugin();
    // Two acquires were each released, so nothing is reported yet; the third, unbalanced release
    // must produce the message.
    EXPECT_FALSE(recorder.contains(QStringLiteral("Failed release plugin")));
    plugin.releasePlugin();
    ASSERT_TRUE(recorder.contains(QStringLiteral("Failed release plugin")));
    EXPECT_EQ(recorder.find(QStringLiteral("Failed release plugin")).first().value("Plugin"),
              QStringLiteral("TestTool"));
}

} // namespace

namespace
{

// A plug-in that offers user scripts. Its scripts folder lies where the server looks for
// it, beside the program (here: the test program), under a name of this test run's own;
// the test removes it again.
class ScriptingPlugin : public TestConfigurator
{
public:
    // The process id makes the name unique per test run, e.g. pid 4242 gives "ScriptsTest4242", so
    // parallel runs use different folders.
    ScriptingPlugin()
        : m_name(QStringLiteral("ScriptsTest%1").arg(QCoreApplication::applicationPid()))
    {
    }
    // Removes the plugin folder and any scripts written into it, whatever the test left there.
    ~ScriptingPlugin() override { QDir(pluginFolder()).removeRecursively(); }
    QString getName() override { return m_name; }
    bool isUseScripts() override { return true; }
    QString pluginFolder() const
    {
        // Resolves to "<program dir>/plugins/cv<name>", e.g. ".../plugins/cvScriptsTest4242".
        return QDir(QCoreApplication::applicationDirPath())
            .filePath(QStringLiteral("plugins/cv") + m_name);
    }
    QString scripts() const { return pluginFolder() + QStringLiteral("/scripts"); }
    // Exposes the protected merge; error is an out-parameter that the test resets before each
    // call, and it reads 1 when the folder is absent or a description is rejected.
    QString merge(const QString &templateText, int &error)
    {
        return addUsersXmlToPluginXml(templateText, error);
    }

private:
    // Fixed at construction, so getName and the folder path agree for the object's whole life.
    const QString m_name;
};

// Command starts with an empty enum list, and Open already lists A and B. Alpha has no text, so it
// shows where untouched fields land.
const QString kTemplate = QStringLiteral(
    "<Object Class=\"object\"><Fields><Type>Tool</Type><Name>Tool</Name>"
    "<Command Type=\"enum:\">x</Command><Open Type=\"enum:A;B\">A</Open><Alpha/></Fields></Object>");

// Flattens the fields inside the root's first child element into one line each,
// "tag[attr=value,...]=text". For example, the Open field becomes "Open[Type=enum:A;B]=A".
// Attributes are sorted, so their order in the XML does not matter; unparsable text yields "(not
// XML)", which fails any comparison.
QString fieldsOf(const QString &text)
{
    QDomDocument document;
    if (!document.setContent(text))
        return QStringLiteral("(not XML)");
    QStringList fields;
    for (QDomElement field = document.documentElement().firstChildElement().firstChildElement();
         !field.isNull(); field = field.nextSiblingElement()) {
        QString line = field.tagName();
        const QDomNamedNodeMap attributes = field.attributes();
        QStringList pairs;
        for (int i = 0; i < attributes.count(); ++i)
            pairs.append(attributes.item(i).nodeName() + QLatin1Char('=')
                         + attributes.item(i).nodeValue());
        pairs.sort();
        fields.append(line + QLatin1Char('[') + pairs.join(QLatin1Char(',')) + QStringLiteral("]=")
                      + field.text());
    }
    return fields.join(QLatin1Char('\n'));
}

TEST(ConfiguratorPluginTest, UserScriptChoicesAreMergedIntoTheTemplate)
{
    ScriptingPlugin plugin;
    int error = 0;
    // No scripts folder: the template as it was, with the error flag.
    EXPECT_EQ(plugin.merge(kTemplate, error), kTemplate);
    EXPECT_EQ(error, 1);
    // An empty folder: unchanged, no error.
    ASSERT_TRUE(QDir().mkpath(plugin.scripts()));
    error = 0;
    EXPECT_EQ(plugin.merge(kTemplate, error), kTemplate);
    EXPECT_EQ(error, 0);

    // An ASSERT inside the lambda returns only from the lambda, so a failed write shows up as a
    // failure but the test continues.
    const auto script = [&plugin](const QString &file, const QString &body) {
        ASSERT_TRUE(writeFile(plugin.scripts() + QLatin1Char('/') + file, body.toUtf8()));
    };
    // Describes a script for the Command field, marked as the default, with one number parameter
    // "dpi" that defaults to 300.
    script(QStringLiteral("xmlTool.xml"),
           QStringLiteral("<Root><Script Command=\"Command\" Default=\"TRUE\">Run</Script>"
                          "<Parameter NameInScript=\"dpi\" DisplayedName=\"Resolution\" "
                          "Type=\"number\" Default=\"300\"/></Root>"));
    // Adds one more choice, "Use script", to the Open field.
    script(QStringLiteral("other.xml"),
           QStringLiteral("<Root><Script Command=\"Open\">Use script</Script></Root>"));
    // Not XML, yet the merge below still reports no error and shows nothing from this file.
    script(QStringLiteral("my.script_mac.xml"), QStringLiteral("not even XML"));
    error = 0;
    // Open's enum gains "Use script", and Command's enum and default become "Run". A hidden field
    // names the script "xmlTool.js", the .xml name with .js. The parameter becomes "CommandRundpi"
    // (field, script text, NameInScript), depends on Command being Run and carries its default 300
    // as text.
    const QString merged = plugin.merge(kTemplate, error);
    EXPECT_EQ(error, 0);
    // Fields in tag order, then Name, Open and Command, then the new ones.
    EXPECT_EQ(fieldsOf(merged),
              QStringLiteral("Alpha[]=\n"
                             "Type[]=Tool\n"
                             "Name[]=Tool\n"
                             "Open[Type=enum:A;B;Use script]=A\n"
                             "Command[Default=Run,Type=enum:Run]=Run\n"
                             "___Tool_ScriptFilename[Dependency=Command,Dependencyvalue=Run,"
                             "Editor=hide,ScriptFileName=xmlTool.js]=\n"
                             "CommandRundpi[Dependency=Command,Dependencyvalue=Run,Editor=inline,"
                             "LocalizedTagName=Resolution,NameInScript=dpi,Type=number]=300"));

    // One bad description spoils the whole merge.
    script(QStringLiteral("zbad.xml"),
           QStringLiteral("<Root><Script Command=\"Command\">Go</Script>"
                          "<Parameter NameInScript=\"n\" Type=\"string\"/></Root>"));
    // Although the other descriptions are valid, adding zbad.xml makes the merge return the
    // untouched template with error 1.
    error = 0;
    EXPECT_EQ(plugin.merge(kTemplate, error), kTemplate);
    EXPECT_EQ(error, 1);
}

TEST(ConfiguratorPluginTest, ProcessFunctionsFindAndEndProgramsByName)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A program of a name no other process has.
    const QString name = QStringLiteral("cvsleeper%1").arg(QCoreApplication::applicationPid());
    const QString program = dir.filePath(name);
    // A copy of sleep under a name unique to this run, so only the test's own process can match
    // it.
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), program));
    // An empty name is neither found nor ended.
    EXPECT_FALSE(ICorvanePlugin::checkProcess(QString()));
    EXPECT_FALSE(ICorvanePlugin::killProcess(QString()));
    // No such process runs: the check answers false, while ending it counts as success since
    // nothing is left running.
    EXPECT_FALSE(ICorvanePlugin::checkProcess(name));
    EXPECT_TRUE(ICorvanePlugin::killProcess(name));

    QProcess sleeper;
    sleeper.start(program, {QStringLiteral("30")});
    ASSERT_TRUE(sleeper.waitForStarted());
    EXPECT_TRUE(ICorvanePlugin::checkProcess(name));
    // The upper-case name is found too, so the name comparison ignores case.
    EXPECT_TRUE(ICorvanePlugin::checkProcess(name.toUpper()));
    // The kill must end the process within five seconds, after which the check no longer finds it.
    EXPECT_TRUE(ICorvanePlugin::killProcess(name));
    EXPECT_TRUE(sleeper.waitForFinished(5000));
    EXPECT_FALSE(ICorvanePlugin::checkProcess(name));
    TestConfigurator plugin;
    // The plugin reports false when asked to minimize this program.
    EXPECT_FALSE(plugin.minimizeApplication(name));
}

} // namespace
