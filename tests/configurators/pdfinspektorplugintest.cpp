/*
 * Loads the built preflight plug-in library once, as the server does, and checks its casts, names
 * and XML descriptions. It then runs real jobs through that plug-in. The fixture writes kTool, a
 * shell script, into the temporary directory and sets it as the plug-in's application path. The
 * script reads its exit code (or "crash"/"hang") from the profile file and writes its arguments as
 * the report. The flow sends data to Success, Warning or Error by light and every report to
 * Reports. The plug-in object is shared by all tests, so each SetUp sets the application path
 * again.
 */
#include "configurators/iconfigurator.h"

#include "common/testutil.h"
#include "flow/flow.h"
#include "flow/flowobject.h"
#include "flow/xmlkey.h"
#include "flow/xmlvalues.h"
#include "tickets/countmanager.h"
#include "tickets/filemanager.h"
#include "tickets/ijt.h"

#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QPluginLoader>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

using namespace CVCore;
using namespace CorvaneTest;

namespace
{

// Path of the built library, fixed when the tests are compiled.
const QString kPluginPath = QStringLiteral(PDFINSPEKTOR_PLUGIN_PATH);

// The plug-in object of the file, loaded once for the whole program as the server does.
ICorvanePlugin *loadedPlugin(QObject **root = nullptr)
{
    // Static, so the library is loaded on the first call and every later call returns the same
    // object.
    static QPluginLoader loader(kPluginPath);
    QObject *instance = loader.instance();
    // root is optional; it receives the library's root object, which the first test casts by class
    // name.
    if (root)
        *root = instance;
    // Null if nothing loaded or the object lacks the interface; callers assert on that.
    return qobject_cast<ICorvanePlugin *>(instance);
}

TEST(PDFInspektorPluginTest, LoadsAsOneConfiguratorObjectWithItsTemplateAndDescription)
{
    // A second loader for the same file, used for the metadata and the error text.
    QPluginLoader probe(kPluginPath);
    EXPECT_EQ(probe.metaData().value(QStringLiteral("IID")).toString(),
              QStringLiteral("com.olvanta.ICorvanePlugin/1.0"));
    QObject *root = nullptr;
    ICorvanePlugin *plugin = loadedPlugin(&root);
    // On failure, the loader's error string explains why the library did not load.
    ASSERT_TRUE(plugin) << probe.errorString().toStdString();
    // The class cast answers the class, its plug-in base and the interface, nothing else.
    EXPECT_TRUE(root->qt_metacast("PDFInspektorPlugin"));
    EXPECT_EQ(root->qt_metacast("IConfigurator"),
              static_cast<void *>(dynamic_cast<IConfigurator *>(plugin)));
    EXPECT_EQ(root->qt_metacast(ICorvanePlugin_iid), static_cast<void *>(plugin));
    EXPECT_FALSE(root->qt_metacast("ICorvanePluginX"));
    // One object per file, whoever loads it.
    EXPECT_EQ(probe.instance(), root);
    EXPECT_EQ(plugin->getName(), QStringLiteral("PDFInspektor"));
    EXPECT_EQ(plugin->getFullName(), QStringLiteral("callas pdfInspektor"));

    QString templateText;
    QString injectedText;
    // Fills both texts: the default object template and the injected connection description.
    ASSERT_TRUE(plugin->getPluginXml(templateText, injectedText));
    QDomDocument defaults;
    ASSERT_TRUE(defaults.setContent(templateText));
    QStringList fields;
    // Collects the tag names of the template's fields in document order, so the expected list
    // checks both the set of fields and their order.
    for (QDomElement field = defaults.documentElement().firstChildElement().firstChildElement();
         !field.isNull(); field = field.nextSiblingElement())
        fields.append(field.tagName());
    EXPECT_EQ(fields.join(','),
              QStringLiteral("Type,Category,LogModuleName,ConnectionType,Name,PreflightProfile,"
                             "ReportType,PDFLayerProfile,IntegratedProfile,ReportLanguage,Xpos,"
                             "Ypos"));
    // The injected description builds on the traffic-light connection and renames its Error field.
    QDomDocument injected;
    ASSERT_TRUE(injected.setContent(injectedText));
    EXPECT_EQ(injected.documentElement().attribute(QStringLiteral("Base")),
              QStringLiteral("TrafficLight"));
    EXPECT_EQ(injected.documentElement()
                  .firstChildElement()
                  .firstChildElement(QStringLiteral("Error"))
                  .attribute(QStringLiteral("LocalizedTagName")),
              QStringLiteral("Error out"));

    // The plugin is shared with the other tests, so its path is saved and restored after the loop.
    const QString saved = plugin->getApplicationPath();
    for (const bool present : {true, false}) {
        SCOPED_TRACE(present);
        // An existing program yields Available "Yes"; a path that does not exist yields "No".
        plugin->setApplicationPath(present ? QStringLiteral("/bin/sh")
                                           : QStringLiteral("/nonexistent/cvpreflight"));
        QDomDocument ui;
        ASSERT_TRUE(ui.setContent(plugin->getUIXml()));
        const QDomElement object = ui.documentElement();
        EXPECT_EQ(object.attribute(QStringLiteral("Name")), QStringLiteral("callas pdfInspektor"));
        EXPECT_EQ(object.firstChildElement(QStringLiteral("ObjectId")).text(),
                  QStringLiteral("PDFInspektor"));
        // The icon is base64 text whose decoded bytes begin with the PNG file signature.
        EXPECT_TRUE(
            QByteArray::fromBase64(
                object.firstChildElement(QStringLiteral("DefaultIconBody")).text().toLatin1())
                .startsWith("\x89PNG"));
        EXPECT_EQ(object.firstChildElement(QStringLiteral("Description")).text(),
                  QStringLiteral("callas pdfInspektor"));
        EXPECT_EQ(object.firstChildElement(QStringLiteral("Available")).text(),
                  present ? QStringLiteral("Yes") : QStringLiteral("No"));
        // The UI XML echoes the path just set.
        EXPECT_EQ(object.firstChildElement(QStringLiteral("ApplicationPath")).text(),
                  plugin->getApplicationPath());
    }
    plugin->setApplicationPath(saved);
}

// The preflight program's stand-in: a tiny program that exits with the code written in
// the profile ("crash" and "hang" do what they say), writes the report named on its
// command line with one argument a line, and for annotating reports the _x.pdf beside its
// input.
const char *kTool = R"(#!/bin/sh
report="${3#--report=}"
case "$report" in
TXT,LONG,CRLF,*) path="${report#TXT,LONG,CRLF,}" ;;
TXT,CRLF,*) path="${report#TXT,CRLF,}" ;;
PDFCOMMENTS,*) path="${report#PDFCOMMENTS,}"; { cat -- "$5"; echo annotated; } > "${5%.pdf}_x.pdf" ;;
*) path="${report#*,}" ;;
esac
code=$(cat -- "$4")
case "$code" in
crash) kill -SEGV $$ ;;
hang) sleep 30 & echo $! > "$4.pid"; wait ;;
esac
printf '%s\n' "$@" > "$path"
echo "console output of the tool"
exit "$code"
)";

// Fixture for real jobs: the plug-in, its template and the script are set up once per test, and
// the flow is rebuilt for every run.
class PDFInspektorJobTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        for (const char *folder :
             {"tickets", "Success", "Warning", "Error", "Reports", "in", "problems"})
            ASSERT_TRUE(QDir(m_dir.path()).mkpath(QString::fromLatin1(folder)));
        IJT::setDir(path("tickets"));
        m_counters = std::make_unique<CountManager>();
        ASSERT_TRUE(m_counters->setFileName(path("Counters.xml")));
        FileManager::instance()->setCountManager(m_counters.get());
        // The same object as in the first test; only its application path is changed here.
        m_plugin = loadedPlugin();
        ASSERT_TRUE(m_plugin);
        QString templateText;
        QString injectedText;
        ASSERT_TRUE(m_plugin->getPluginXml(templateText, injectedText));
        // The plug-in's template and injected XML are handed over before any flow that uses its
        // object type is opened.
        ASSERT_TRUE(FlowObject::setStaticPlugin(templateText, injectedText));
        ASSERT_TRUE(writeFile(path("tool.sh"), kTool));
        // Readable and executable by the owner, so the plug-in can start it directly.
        ASSERT_TRUE(QFile::setPermissions(path("tool.sh"), QFile::ReadOwner | QFile::ExeOwner));
        // Set in every SetUp, so a test that points the plug-in elsewhere affects only itself.
        m_plugin->setApplicationPath(path("tool.sh"));
    }
    void TearDown() override
    {
        FileManager::instance()->setCountManager(nullptr);
        IJT::setDir(QString());
    }
    QString path(const QString &name) const { return m_dir.filePath(name); }
    QStringList entries(const QString &folder) const
    {
        return QDir(path(folder)).entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    }
    // Content of the one file in the folder; otherwise the listed names, so a wrong file count
    // shows in the failure text.
    QByteArray only(const QString &folder) const
    {
        const QStringList files = entries(folder);
        return files.size() == 1 ? readFile(path(folder + QLatin1Char('/') + files.first()))
                                 : QByteArray("files: " + files.join(',').toUtf8());
    }

    // Builds a flow with object 3 of the plug-in's type and the given fields, folders 4 to 7, one
    // data light per level and a log light lit at every level.
    void setFlow(const QString &fields)
    {
        const QString root = m_dir.path();
        // Fills both %2 with the name, so folder(4, "Success") gets the path "<tmp>/Success".
        auto folder = [&root](int id, const char *name) {
            return QStringLiteral("<Object Id=\"%1\" Class=\"object\"><Fields><Type>Folder</Type>"
                                  "<Name>%2</Name><Path>%3/%2</Path></Fields></Object>")
                .arg(id)
                .arg(QString::fromLatin1(name), root);
        };
        // s, w and e give the Success, Warning and Error lights as "Yes" or "No".
        auto light = [](int id, int to, const char *kind, const char *s, const char *w,
                        const char *e) {
            return QStringLiteral("<Object Id=\"%1\" Class=\"connection\"><Fields><Type>"
                                  "TrafficLight</Type><Sourceobject>3</Sourceobject><Destobject>%2"
                                  "</Destobject><TrafficType>%3</TrafficType><Success>%4</Success>"
                                  "<Warning>%5</Warning><Error>%6</Error></Fields></Object>")
                .arg(id)
                .arg(to)
                .arg(QString::fromLatin1(kind), QString::fromLatin1(s), QString::fromLatin1(w),
                     QString::fromLatin1(e));
        };
        m_flow.reset(Flow::openFromString(
            QStringLiteral("<Data Id=\"1\"><Header><Fields><Name>Preflight</Name></Fields></Header>"
                           "<Object Id=\"3\" Class=\"object\"><Fields><Type>PDFInspektor</Type>"
                           "<Name>pdfInspektor</Name>%1</Fields></Object>")
                .arg(fields)
            + folder(4, "Success") + folder(5, "Warning") + folder(6, "Error")
            + folder(7, "Reports") + light(10, 4, "Data", "Yes", "No", "No")
            + light(11, 5, "Data", "No", "Yes", "No") + light(12, 6, "Data", "No", "No", "Yes")
            + light(13, 7, "Log", "Yes", "Yes", "Yes") + QStringLiteral("</Data>")));
        ASSERT_TRUE(m_flow);
    }

    // One job of `name` with the profile text `profile`.
    JobResult run(const QString &name, const QString &profile, const QString &timeout = "30",
                  const QString &extraFields = QString())
    {
        // Each run starts from empty folders and a fresh temporary folder, so no earlier run's
        // files can be counted.
        for (const char *folder : {"Success", "Warning", "Error", "Reports", "problems", "in"}) {
            QDir dir(path(QString::fromLatin1(folder)));
            for (const QString &entry : dir.entryList(QDir::Files))
                dir.remove(entry);
        }
        QDir(path("temp")).removeRecursively();
        QDir().mkpath(path("temp"));
        // The profile file holds what the script reads as its exit code, or "crash" or "hang".
        EXPECT_TRUE(writeFile(path("profile.kfp"), profile.toUtf8()));
        setFlow(QStringLiteral("<PreflightProfile>%1</PreflightProfile>").arg(path("profile.kfp"))
                + extraFields);
        m_source = path(QStringLiteral("in/") + name);
        EXPECT_TRUE(writeFile(m_source, "%PDF-1.4 source"));
        m_ticket.reset(IJT::createEmptyIJT());
        IJTAction action = m_ticket->addAction(QStringLiteral("3"), m_source,
                                               QStringLiteral("PDFInspektor"), XMLValues::NORMAL);
        action.setProperty(XMLKey::TEMPSERVERFOLDER, path("temp"));
        // The timeout is passed as the test gives it, which lets invalid strings reach the
        // plug-in.
        action.setProperty(XMLKey::PLUGINTIMEOUT, timeout);
        m_ticket->setActiveActionId(action.getProperty(XMLKey::ID_));
        // Cleared so logged() sees only this run's entries.
        m_log.entries.clear();
        EXPECT_TRUE(m_plugin->acquirePlugin());
        m_plugin->initJobExecution(m_ticket.get(), path("problems"));
        const JobResult result = m_plugin->executeJob(m_flow.get(), m_ticket.get(), &m_log);
        m_plugin->finalizeJobExecution(result, &m_log);
        m_plugin->releasePlugin();
        return result;
    }
    // True if any entry taken from the log matches both operation and argument exactly.
    bool logged(const QString &operation, const QString &argument)
    {
        for (const auto &entry : m_log.taken()) {
            if (entry.first.operation == operation && entry.first.argument == argument)
                return true;
        }
        return false;
    }

    QTemporaryDir m_dir;
    std::unique_ptr<CountManager> m_counters;
    std::unique_ptr<Flow> m_flow;
    std::unique_ptr<IJT> m_ticket;
    ICorvanePlugin *m_plugin = nullptr;
    QString m_source;
    RecordingLog m_log;
};

// The table maps the script's exit code to a light, to a log argument and to what Reports gets.
// Codes 0 and 1 go to Success, 2 to Warning and 3 to Error, each with the report file. Every other
// code and the crash go to Error, with the console output delivered as a .log instead.
TEST_F(PDFInspektorJobTest, ExitCodesDecideTheLightAndWhatTheLogConnectionsCarry)
{
    struct Case
    {
        const char *profile; // the code the tool exits with
        const char *folder; // where the file goes
        bool report; // the report file goes to Reports (else the console output as .log)
        const char *inspect; // the argument of the job log's "Inspect" entry
    };
    const Case cases[] = {
        {"0", "Success", true, ""},
        {"1", "Success", true, ""},
        {"2", "Warning", true, "Hits with severity 'warning' found"},
        {"3", "Error", true, "Hits with severity 'error' found"},
        {"255", "Error", false, "Command line syntax error"},
        {"254", "Error", false, "Command line error"},
        {"253", "Error", false, "Internal application error"},
        {"252", "Error", false, "Internal application error"},
        {"7", "Error", false, "Unknown error"},
        // A signal is no verdict, though its number would read as "warnings found".
        {"crash", "Error", false, "Internal application error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.profile);
        // Several dots in the name: the report ends in "_a.b.c_report.txt", so only the last
        // extension is dropped.
        ASSERT_EQ(run(QStringLiteral("a.b.c.pdf"), QString::fromLatin1(c.profile)), JobDone);
        EXPECT_EQ(entries(QString::fromLatin1(c.folder)),
                  QStringList {QStringLiteral("a.b.c.pdf")});
        // The delivered file is the unchanged source, whichever folder it reaches.
        EXPECT_EQ(only(QString::fromLatin1(c.folder)), QByteArray("%PDF-1.4 source"));
        EXPECT_TRUE(logged(QStringLiteral("Inspect"), QString::fromLatin1(c.inspect)));
        const QStringList reports = entries("Reports");
        ASSERT_EQ(reports.size(), 1);
        if (c.report) {
            EXPECT_TRUE(reports.first().endsWith(QLatin1String("_a.b.c_report.txt")));
            // The report is the script's own argument dump, so it contains the report option given
            // on the command line.
            EXPECT_TRUE(only("Reports").contains("--report=TXT,CRLF,"));
        } else {
            EXPECT_TRUE(reports.first().endsWith(QLatin1String("_a.b.c.log")));
            // A crash kills the script before it prints, so the .log may lack the console line in
            // that case.
            EXPECT_TRUE(only("Reports").contains("console output of the tool")
                        || QLatin1String(c.profile) == QLatin1String("crash"));
        }
        // The source is removed whatever the verdict.
        EXPECT_FALSE(QFileInfo::exists(m_source));
        // None of these verdicts puts anything in the problem folder.
        EXPECT_TRUE(entries("problems").isEmpty());
    }
}

TEST_F(PDFInspektorJobTest, TheCommandLineCarriesNamesAsTheyAreAndTheFieldsAsArguments)
{
    // A name with a quote and a leading dash stays one argument, never an option.
    const QString name = QStringLiteral("-\"odd\" name.pdf");
    // "Text - long" and "Swedish" are set as fields; the assertions below show how each reaches
    // the command line.
    ASSERT_EQ(run(name, QStringLiteral("0"), QStringLiteral("30"),
                  QStringLiteral("<ReportType>Text - long</ReportType>"
                                 "<ReportLanguage>Swedish</ReportLanguage>")),
              JobDone);
    EXPECT_EQ(entries("Success"), QStringList {name});
    const QStringList arguments
        = QString::fromUtf8(only("Reports")).split('\n', Qt::SkipEmptyParts);
    // Exactly five lines, so the odd name was neither split nor taken as an option.
    ASSERT_EQ(arguments.size(), 5) << arguments.join('|').toStdString();
    EXPECT_EQ(arguments.at(0), QStringLiteral("--noprogress"));
    // The expected language argument is "en" even though the field says Swedish.
    EXPECT_EQ(arguments.at(1), QStringLiteral("--reportlang=en"));
    // "Text - long" becomes "TXT,LONG,CRLF", and the report is written into the temporary folder
    // under the plug-in's name followed by the source's base name.
    EXPECT_EQ(arguments.at(2),
              QStringLiteral("--report=TXT,LONG,CRLF,")
                  + path("temp/PDFInspektor_-\"odd\" name_report.txt"));
    EXPECT_EQ(arguments.at(3), path("profile.kfp"));
    // The input is a copy in the temporary folder, named after the plug-in and the source; the
    // quote and dash are kept as they are.
    EXPECT_EQ(arguments.at(4), path("temp/PDFInspektor_-\"odd\" name.pdf"));
}

TEST_F(PDFInspektorJobTest, AnAnnotatedCopyGoesOnInPlaceOfTheInput)
{
    // "PDF comments" makes the script write "<input>_x.pdf", the input plus the line "annotated",
    // beside the copied input.
    ASSERT_EQ(run(QStringLiteral("b.pdf"), QStringLiteral("3"), QStringLiteral("30"),
                  QStringLiteral("<ReportType>PDF comments</ReportType>")),
              JobDone);
    EXPECT_EQ(entries("Error"), QStringList {QStringLiteral("b.pdf")});
    // The annotated file, not the original, arrives under the source's name.
    EXPECT_EQ(only("Error"), QByteArray("%PDF-1.4 sourceannotated\n"));
    ASSERT_EQ(entries("Reports").size(), 1);
    EXPECT_TRUE(entries("Reports").first().endsWith(QLatin1String("_b_report.pdf")));
}

// The "hang" profile makes the script start a background sleep, write its pid to "profile.kfp.pid"
// and wait. The one-second timeout must end that tree and fail the job, while an unrelated sleep
// keeps running.
TEST_F(PDFInspektorJobTest, ATimeOutEndsOnlyTheJobsOwnProgramAndFailsTheJob)
{
    // Another process running the same program for someone else must survive.
    QProcess bystander;
    bystander.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    ASSERT_TRUE(bystander.waitForStarted());
    MessageRecorder recorder;
    // A timeout of "1" fails the job, so the source goes to the problem folder.
    ASSERT_EQ(run(QStringLiteral("c.pdf"), QStringLiteral("hang"), QStringLiteral("1")), JobFailed);
    EXPECT_TRUE(recorder.contains(QStringLiteral("Error waiting for finishing pdfInspektor")));
    EXPECT_EQ(entries("problems"), QStringList {QStringLiteral("c.pdf")});
    // The program's own child went with it.
    const qint64 child = readFile(path("profile.kfp.pid")).trimmed().toLongLong();
    ASSERT_GT(child, 0);
    // Polls until the child's /proc entry disappears, i.e. it was ended together with the script.
    EXPECT_TRUE(
        waitFor([child] { return !QFileInfo::exists(QStringLiteral("/proc/%1").arg(child)); }));
    // Same program, different owner: the bystander must still run.
    EXPECT_EQ(bystander.state(), QProcess::Running);
    bystander.kill();
    bystander.waitForFinished();
}

TEST_F(PDFInspektorJobTest, TimeOutsThatAreNoNumberMeanADayNotForEver)
{
    // Text, a negative number, a value too large for an integer and an empty string all count as
    // no valid timeout.
    for (const char *timeout : {"abc", "-5", "99999999999999999999", ""}) {
        SCOPED_TRACE(timeout);
        MessageRecorder recorder;
        // The script exits 0 at once, so the fallback is never reached and the job still succeeds.
        ASSERT_EQ(run(QStringLiteral("d.pdf"), QStringLiteral("0"), QString::fromLatin1(timeout)),
                  JobDone);
        EXPECT_TRUE(recorder.contains(QStringLiteral("Failed define timeout, using 24h")));
        // The fallback is reported both as a message and in the job log under "Initialization".
        EXPECT_TRUE(logged(QStringLiteral("Initialization"),
                           QStringLiteral("Failed define timeout, using 24h")));
    }
}

TEST_F(PDFInspektorJobTest, AMissingProgramFailsTheJobWithTheReason)
{
    // A path that does not exist under the temporary folder.
    m_plugin->setApplicationPath(path("nowhere/cvpreflight"));
    // The job fails before the program could start, and the source goes to the problem files.
    ASSERT_EQ(run(QStringLiteral("e.pdf"), QStringLiteral("0")), JobFailed);
    EXPECT_EQ(entries("problems"), QStringList {QStringLiteral("e.pdf")});
    // The job log names the path that was not found.
    EXPECT_TRUE(logged(QStringLiteral("Start"),
                       QStringLiteral("Application not found: ") + path("nowhere/cvpreflight")));
}

} // namespace
