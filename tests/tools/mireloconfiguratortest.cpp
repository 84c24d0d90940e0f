// The server running configurator elements: jobs through an outside program, out by
// their verdicts with their reports, at most the configured number of programs at once,
// and neither lost nor doubled by stops, kills, time-outs or a missing program.

#include "mirelofixture.h"

#include <QDomDocument>
#include <QProcess>
#include <QStandardPaths>
#include <QSet>
#include <QThread>

#include <csignal>

using namespace CorvaneTest;

namespace {

// The preflight program's stand-in. Its profile holds a delay in seconds; a file whose
// name holds "bad" or "warn" gets that verdict. It counts how many of it run at once
// (files running.PID beside the profile) and writes the report it is asked for.
const char *kTool = R"(#!/bin/sh
report="${3#--report=}"
path="${report#TXT,CRLF,}"
dir=$(dirname -- "$4")
read delay < "$4"
touch "$dir/running.$$"
ls "$dir" | grep -c '^running\.' >> "$dir/concurrency"
sleep "$delay"
rm -f "$dir/running.$$"
code=0
case "$5" in *bad*) code=3 ;; *warn*) code=2 ;; esac
echo "verdict $code for $5" > "$path"
exit $code
)";

class MireloConfiguratorTest : public MireloFixture
{
protected:
    void SetUp() override
    {
        MireloFixture::SetUp();
        ASSERT_TRUE(QDir(m_dir.path()).mkpath(QStringLiteral("profile")));
        ASSERT_TRUE(writeFile(path("tool.sh"), kTool));
        ASSERT_TRUE(QFile::setPermissions(path("tool.sh"), QFile::ReadOwner | QFile::WriteOwner
                                                              | QFile::ExeOwner));
        setDelay(QStringLiteral("0"));
    }
    void setDelay(const QString &seconds)
    {
        ASSERT_TRUE(writeFile(path("profile/profile.kfp"), seconds.toUtf8() + '\n'));
    }
    void configure(int concurrent = 1, const QString &program = QStringLiteral("tool.sh"),
                   const QString &testing = QString())
    {
        writeSettings(QStringLiteral("ScanFolderEveryMilliseconds=20\n"
                                     "ProcessFileOnlyAfterMilliseconds=20\n")
                          + testing,
                      QStringLiteral("[Applications]\nPDFInspektor=%1\n[Processing]\n"
                                     "ConcurrentExternalProcesses=%2\n")
                          .arg(program)
                          .arg(concurrent));
        writePreflightFlow(field("PreflightProfile", path("profile/profile.kfp")));
    }
    // In -> pdfInspektor -> Good, Warnings or Errors by the light, reports to Reports.
    void writePreflightFlow(const QString &elementFields)
    {
        writeFlows(folder("1", "In", "<Path>in</Path>")
                   + element("2", "PDFInspektor", "pdfInspektor", elementFields)
                   + folder("3", "Good", "<Path>good</Path>")
                   + folder("4", "Warnings", "<Path>warnings</Path>")
                   + folder("5", "Errors", "<Path>errors</Path>")
                   + folder("6", "Reports", "<Path>reports</Path>")
                   + connection("10", "Move", "", "1", "2")
                   + connection("11", "TrafficLight", "", "2", "3", lights("Data", true, false, false))
                   + connection("12", "TrafficLight", "", "2", "4", lights("Data", false, true, false))
                   + connection("13", "TrafficLight", "", "2", "5", lights("Data", false, false, true))
                   + connection("14", "TrafficLight", "", "2", "6", lights("Log", true, true, true)));
    }
    int peakConcurrency() const
    {
        int peak = 0;
        for (const QByteArray &line : readFile(path("profile/concurrency")).split('\n'))
            peak = qMax(peak, line.trimmed().toInt());
        return peak;
    }
    // Every job in exactly one of the three data folders and with exactly one report.
    void expectEachJobOnce(const QStringList &jobs)
    {
        QStringList data = plainNames(path("good")) + plainNames(path("warnings"))
            + plainNames(path("errors"));
        data.sort();
        QStringList expected = jobs;
        expected.sort();
        EXPECT_EQ(data, expected);
        QStringList reports = plainNames(path("reports"));
        QStringList expectedReports;
        for (const QString &job : jobs)
            expectedReports.append(QFileInfo(job).completeBaseName() + QStringLiteral("_report.txt"));
        expectedReports.sort();
        EXPECT_EQ(reports, expectedReports);
    }
};

TEST_F(MireloConfiguratorTest, JobsLeaveByTheirVerdictsWithReportsAndAtMostTheConfiguredNumberRunAtOnce)
{
    for (const int concurrent : {1, 2}) {
        SCOPED_TRACE(concurrent);
        for (const char *folder : {"good", "warnings", "errors", "reports"})
            QDir(path(QString::fromLatin1(folder))).removeRecursively();
        QFile::remove(path("profile/concurrency"));
        configure(concurrent);
        setDelay(QStringLiteral("0.3"));
        const QStringList jobs {"one.pdf", "two.pdf", "three.pdf", "warn.pdf", "bad.pdf"};
        drop(QStringLiteral("in"), jobs);
        const ToolRun run = runOnce();
        expectEachJobOnce(jobs);
        EXPECT_EQ(plainNames(path("warnings")), QStringList {QStringLiteral("warn.pdf")});
        EXPECT_EQ(plainNames(path("errors")), QStringList {QStringLiteral("bad.pdf")});
        EXPECT_TRUE(run.out.contains(QRegularExpression(
            QStringLiteral("Demo / pdfInspektor  _[0-9A-Z]{5}_bad\\.pdf  -> \"Error out\" "
                           "\\(Errors; report -> Reports\\)"))))
            << qPrintable(run.out);
        EXPECT_EQ(peakConcurrency(), concurrent);
        EXPECT_EQ(entries(problemFiles()), QStringList());
        // The work folders go with the jobs.
        EXPECT_EQ(QDir(queue(QStringLiteral("pdfInspektor")) + QStringLiteral("/.work"))
                      .entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
                  QStringList());
    }
}

TEST_F(MireloConfiguratorTest, AMissingProgramIsReportedAtStartAndItsJobsGoToTheProblemFiles)
{
    configure(1, path("nowhere/cvpreflight"));
    drop(QStringLiteral("in"), {QStringLiteral("job.pdf")});
    const ToolRun run = runOnce();
    EXPECT_TRUE(run.out.contains(QStringLiteral("plug-in PDFInspektor is not available")))
        << qPrintable(run.out);
    EXPECT_TRUE(run.err.contains(QStringLiteral("The element's plug-in is not available")))
        << qPrintable(run.err);
    EXPECT_EQ(plainNames(problemFiles()), QStringList {QStringLiteral("job.pdf")});
    const ToolRun history = log();
    EXPECT_TRUE(history.out.contains(QStringLiteral("Application not found: ")
                                     + path("nowhere/cvpreflight")))
        << qPrintable(history.out);
}

TEST_F(MireloConfiguratorTest, AProgramPastItsTimeOutFailsItsJobButAStopOnlyPostponesIt)
{
    configure(1, QStringLiteral("tool.sh"), QStringLiteral("AbortProcessesAfterSeconds=1\n"));
    setDelay(QStringLiteral("30"));
    drop(QStringLiteral("in"), {QStringLiteral("slow.pdf")});
    runOnce();
    EXPECT_EQ(plainNames(problemFiles()), QStringList {QStringLiteral("slow.pdf")});
    EXPECT_TRUE(log().out.contains(QStringLiteral("Error waiting for finishing pdfInspektor")));

    // A server stopped while the program runs ends it at once; the job runs again at the
    // next start.
    configure(1, QStringLiteral("tool.sh"), QStringLiteral("AbortProcessesAfterSeconds=600\n"));
    drop(QStringLiteral("in"), {QStringLiteral("later.pdf")});
    // The program ended by the time-out left its mark behind.
    for (const QString &mark : QDir(path("profile")).entryList({QStringLiteral("running.*")}))
        QFile::remove(path(QStringLiteral("profile/") + mark));
    QProcess server;
    QString out;
    ASSERT_TRUE(startServer(server, out));
    ASSERT_TRUE(waitFor(
        [this] {
            return !QDir(path("profile")).entryList({QStringLiteral("running.*")}).isEmpty();
        },
        10000));
    QElapsedTimer stopping;
    stopping.start();
    server.terminate();
    ASSERT_TRUE(server.waitForFinished(10000));
    EXPECT_LT(stopping.elapsed(), 8000);
    EXPECT_EQ(plainNames(queue(QStringLiteral("pdfInspektor"))),
              QStringList {QStringLiteral("later.pdf")});
    EXPECT_EQ(plainNames(problemFiles()), QStringList {QStringLiteral("slow.pdf")});
    setDelay(QStringLiteral("0"));
    runOnce();
    expectEachJobOnce({QStringLiteral("later.pdf")});
}

// The server is killed at moments spread over the preflight of a batch; after a last clean
// run every job has left by its verdict exactly once, with exactly one report.
TEST_F(MireloConfiguratorTest, KilledAtAnyMomentLosesAndDoublesNothing)
{
    configure(2);
    setDelay(QStringLiteral("0.05"));
    QStringList jobs;
    const int kills = 14;
    for (int kill = 0; kill < kills; ++kill) {
        QStringList batch;
        for (int i = 0; i < 3; ++i) {
            const QString kind = i == 1 ? QStringLiteral("warn") : (i == 2 ? QStringLiteral("bad")
                                                                         : QStringLiteral("ok"));
            batch.append(QStringLiteral("%1%2.pdf").arg(kind).arg(kill));
        }
        jobs += batch;
        drop(QStringLiteral("in"), batch);
        QProcess server;
        server.setWorkingDirectory(m_dir.path());
        server.start(QStringLiteral(MIRELO_PATH),
                     {QStringLiteral("--settings"), settingsFile(), flowsFile()});
        ASSERT_TRUE(server.waitForStarted());
        QThread::msleep(60 + (kill * 97) % 400);
        ::kill(pid_t(server.processId()), SIGKILL);
        server.waitForFinished();
    }
    runOnce();
    EXPECT_EQ(entries(path("in")), QStringList());
    EXPECT_EQ(entries(problemFiles()), QStringList());
    expectEachJobOnce(jobs);
}

// The preflight program that comes with the server (found beside it, no setting) on PDF
// files Ghostscript makes here, with the example press profile: each lands by its worst
// hit, with the program's report.
TEST_F(MireloConfiguratorTest, RealPreflightSortsPdfFilesByTheirWorstHit)
{
    if (QStandardPaths::findExecutable(QStringLiteral("gs")).isEmpty())
        GTEST_SKIP() << "Ghostscript (gs) is not on PATH";
    QString profile; // a CMYK output profile for the output intents
    for (const QString &candidate :
         QDir(QStringLiteral("/usr/share/ghostscript")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString file = QStringLiteral("/usr/share/ghostscript/%1/iccprofiles/default_cmyk.icc")
                                 .arg(candidate);
        if (QFileInfo::exists(file))
            profile = file;
    }
    if (profile.isEmpty())
        GTEST_SKIP() << "no CMYK profile of Ghostscript here";
    auto press = [&profile](const QString &trimBox) {
        return QStringLiteral(
                   "%!PS\n[/_objdef {icc} /type /stream /OBJ pdfmark\n[{icc} << /N 4 >> /PUT "
                   "pdfmark\n[{icc} (%1) (r) file /PUT pdfmark\n[/_objdef {intent} /type /dict "
                   "/OBJ pdfmark\n[{intent} << /Type /OutputIntent /S /GTS_PDFX "
                   "/OutputConditionIdentifier (Test) /DestOutputProfile {icc} >> /PUT pdfmark\n"
                   "[{Catalog} << /OutputIntents [ {intent} ] >> /PUT pdfmark\n%2\n"
                   "/NimbusSans-Regular findfont 28 scalefont setfont\n0 0 0 1 setcmykcolor 72 720 "
                   "moveto (Press) show\nshowpage\n")
            .arg(profile, trimBox);
    };
    const struct
    {
        const char *name;
        QString postScript;
        QStringList options;
    } pdfs[] = {
        {"catalogue", press(QStringLiteral("[/TrimBox [18 18 577 824] /PAGE pdfmark")),
         {QStringLiteral("--permit-file-read=") + profile}},
        {"leaflet", press(QString()), {QStringLiteral("--permit-file-read=") + profile}},
        {"webflyer",
         QStringLiteral("%!PS\n/Helvetica findfont 28 scalefont setfont\n1 0 0 setrgbcolor 72 720 "
                        "moveto (RGB) show\nshowpage\n"),
         {QStringLiteral("-sColorConversionStrategy=LeaveColorUnchanged")}},
    };
    QDir().mkpath(path("made"));
    QDir().mkpath(path("in"));
    for (const auto &pdf : pdfs) {
        const QString ps = path(QStringLiteral("made/%1.ps").arg(QLatin1String(pdf.name)));
        ASSERT_TRUE(writeFile(ps, pdf.postScript.toUtf8()));
        QProcess gs;
        gs.start(QStringLiteral("gs"),
                 QStringList {QStringLiteral("-q"), QStringLiteral("-dBATCH"),
                              QStringLiteral("-dNOPAUSE"), QStringLiteral("-dSAFER"),
                              QStringLiteral("-sDEVICE=pdfwrite"),
                              QStringLiteral("-dCompatibilityLevel=1.4")}
                     + pdf.options
                     + QStringList {QStringLiteral("-o"),
                                    path(QStringLiteral("in/%1.pdf").arg(QLatin1String(pdf.name))),
                                    ps});
        ASSERT_EQ(finish(gs, 60000).exitCode, 0);
    }
    ASSERT_TRUE(writeFile(path("in/damaged.pdf"), readFile(path("in/catalogue.pdf")).left(600)));

    // No program named in the settings: the one beside the server.
    writeSettings(QStringLiteral("ScanFolderEveryMilliseconds=20\n"
                                 "ProcessFileOnlyAfterMilliseconds=20\n"));
    writePreflightFlow(
        field("PreflightProfile",
              QStringLiteral(CORVANE_SOURCE_DIR "/examples/profiles/press-ready-pdfx.xml"))
        + field("ReportType", "XML"));
    const ToolRun run = runOnce();
    EXPECT_TRUE(run.out.contains(QStringLiteral("/cvpreflight"))) << qPrintable(run.out);
    EXPECT_EQ(plainNames(path("good")), QStringList {QStringLiteral("catalogue.pdf")});
    EXPECT_EQ(plainNames(path("warnings")), QStringList {QStringLiteral("leaflet.pdf")});
    EXPECT_EQ(plainNames(path("errors")),
              (QStringList {QStringLiteral("damaged.pdf"), QStringLiteral("webflyer.pdf")}));
    EXPECT_EQ(plainNames(path("reports")),
              (QStringList {QStringLiteral("catalogue_report.xml"), QStringLiteral("damaged_report.xml"),
                            QStringLiteral("leaflet_report.xml"), QStringLiteral("webflyer_report.xml")}));
    for (const QString &report : entries(path("reports"))) {
        QDomDocument document;
        EXPECT_TRUE(document.setContent(readFile(path(QStringLiteral("reports/") + report))))
            << qPrintable(report);
    }
    // The files go on unchanged.
    EXPECT_EQ(entries(path("in")), QStringList());
}

} // namespace
