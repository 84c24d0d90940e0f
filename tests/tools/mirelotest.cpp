/*
 * Runs the mirelo server binary end to end through MireloFixture. The tests cover routing by
 * filters, traffic lights and holds, reloads by command and by SIGHUP, and periodic ticket
 * clean-up. They read the job log while the server runs, after a kill and after a stop, and check
 * command-line and settings errors. They also cover repeated kills that lose or double no job,
 * files still being written, stop signals with status, the data root lock, unmovable jobs, and
 * running without settings. Each test writes its flows, places files under m_dir, runs the server
 * once or keeps it as a QProcess, and then checks folders, tickets and output text.
 */
#include "mirelofixture.h"

#include <QDir>
#include <QDomDocument>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSysInfo>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <thread>
#include <unistd.h>

using namespace CorvaneTest;

namespace
{

using MireloTest = MireloFixture;

TEST_F(MireloTest, RoutesJobsByFiltersAndLogsEveryStep)
{
    // Input has four connections. PDF only and Keep a copy both match *.pdf, so the PDF is moved
    // to pdf/ and a copy goes to archive/. Everything else takes what no other filter took to
    // Other files, which has no Path and strips the prefix. Temporary holds *.tmp where it is.
    writeFlows(
        folder("1", "Input", "<Path>in</Path>")
        + folder("2", "PDF files", "<Path>pdf</Path><JobState>Received</JobState>")
        + folder("3", "Other files", "<StripUnikName>Yes</StripUnikName>")
        + folder("4", "Archive", "<Path>archive</Path>")
        + connection("5", "Filter", "PDF only", "1", "2", patterns("*.pdf"))
        + connection("6", "Filter", "Everything else", "1", "3",
                     "<IncludeMask>All Other Files</IncludeMask>")
        + connection("7", "Filter", "Temporary", "1", "3", "<Hold>Yes</Hold>" + patterns("*.tmp"))
        + connection("8", "Move", "Keep a copy", "1", "4", patterns("*.pdf")));
    QDir(m_dir.path()).mkpath(QStringLiteral("in"));
    ASSERT_TRUE(writeFile(path("in/brochure.pdf"), "%PDF-1.4\n%%EOF\n"));
    ASSERT_TRUE(writeFile(path("in/notes.txt"), "notes"));
    ASSERT_TRUE(writeFile(path("in/scratch.tmp"), "scratch"));

    // The counts expected: three jobs done, nothing in problem files, and one waiting, the held
    // scratch.tmp.
    const ToolRun run = once();
    ASSERT_EQ(run.exitCode, 0) << qPrintable(run.out + run.err);
    EXPECT_TRUE(run.out.contains(QStringLiteral("jobs done: 3, in problem files: 0, waiting: 1")))
        << qPrintable(run.out);

    // The PDF goes to its folder with its ticket, and a copy with a name and ticket of
    // its own goes to the archive.
    const QStringList pdfs = entries(path("pdf"));
    ASSERT_EQ(pdfs.size(), 1);
    EXPECT_EQ(kJobName.match(pdfs.first()).captured(1), QStringLiteral("brochure.pdf"));
    const QDomElement moved = ticketOf(pdfs.first());
    ASSERT_FALSE(moved.isNull());
    // The ticket follows the job: its active file is the new path in pdf/.
    EXPECT_EQ(activeFile(moved), path("pdf/") + pdfs.first());
    EXPECT_EQ(moved.attribute(QStringLiteral("IJTState")), QStringLiteral("Moved"));
    EXPECT_EQ(moved.firstChildElement(QStringLiteral("Master"))
                  .firstChildElement(QStringLiteral("JobState"))
                  .text(),
              QStringLiteral("Received"));
    const QStringList copies = entries(path("archive"));
    ASSERT_EQ(copies.size(), 1);
    // The first seven characters are the underscore, the five-character id and the second
    // underscore, so the copy must have an id of its own.
    EXPECT_NE(copies.first().left(7), pdfs.first().left(7));
    const QDomElement copied = ticketOf(copies.first());
    ASSERT_FALSE(copied.isNull());
    EXPECT_EQ(activeFile(copied), path("archive/") + copies.first());
    EXPECT_EQ(copied.attribute(QStringLiteral("IJTState")), QStringLiteral("Copied"));

    // All Other Files takes the text file into the automanaged end point, which strips
    // the unique prefix; the held connection keeps the temporary file where it is.
    EXPECT_EQ(entries(dataRoot() + QStringLiteral("/Flows/Demo_1/Other files")),
              QStringList {QStringLiteral("notes.txt")});
    const QStringList input = entries(path("in"));
    ASSERT_EQ(input.size(), 1);
    EXPECT_EQ(kJobName.match(input.first()).captured(1), QStringLiteral("scratch.tmp"));
    EXPECT_TRUE(run.out.contains(QStringLiteral("stays: held by \"Temporary\"")))
        << qPrintable(run.out);
    EXPECT_TRUE(run.out.contains(QStringLiteral("-> PDF files (\"PDF only\")")))
        << qPrintable(run.out);

    // Since once() has ended the server, the last log entry must be the server stop.
    const ToolRun all = log();
    ASSERT_EQ(all.exitCode, 0) << qPrintable(all.err);
    EXPECT_TRUE(all.out.contains(QStringLiteral("Server control: Server start")));
    EXPECT_TRUE(all.out.contains(
        QStringLiteral("File or folder was renamed or moved to destination folder -> %1")
            .arg(path("pdf/") + pdfs.first())))
        << qPrintable(all.out);
    EXPECT_TRUE(
        all.out.contains(QStringLiteral("File or folder was copied to destination folder")));
    EXPECT_TRUE(all.out.contains(
        QStringLiteral("Warning while renaming or moving file or folder: held by")));
    EXPECT_TRUE(all.out.trimmed().endsWith(QStringLiteral("Server control: Server stop")))
        << qPrintable(all.out);

    // Each row gives log filter arguments and whether brochure.pdf and notes.txt should appear.
    // --job with the PDF's full job name keeps only its entries; an unknown --flow and an --until
    // before the run give neither name.
    const struct
    {
        QStringList filter;
        bool brochure;
        bool notes;
    } filters[] = {
        {{QStringLiteral("--flow"), QStringLiteral("Demo")}, true, true},
        {{QStringLiteral("--flow"), QStringLiteral("Another")}, false, false},
        {{QStringLiteral("--job"), pdfs.first()}, true, false},
        {{QStringLiteral("--since"), QStringLiteral("1h")}, true, true},
        {{QStringLiteral("--until"), QStringLiteral("2001-01-01")}, false, false},
    };
    for (const auto &f : filters) {
        SCOPED_TRACE(qPrintable(f.filter.join(' ')));
        const ToolRun filtered = log(f.filter);
        ASSERT_EQ(filtered.exitCode, 0) << qPrintable(filtered.err);
        EXPECT_EQ(filtered.out.contains(QStringLiteral("brochure.pdf")), f.brochure);
        EXPECT_EQ(filtered.out.contains(QStringLiteral("notes.txt")), f.notes);
    }
}

TEST_F(MireloTest, TrafficLightsCarryTheJobByItsLevelAndNoOpCarriesNothing)
{
    // Three traffic lights and a NoOp lead from In. Success takes Data jobs on success or warning,
    // Error only on error, and Report is a Log light. The one job should take only the Success
    // path, and NoOp carries nothing.
    writeFlows(folder("1", "In", "<Path>in</Path>") + folder("2", "Good", "<Path>good</Path>")
               + folder("3", "Bad", "<Path>bad</Path>")
               + folder("4", "Reports", "<Path>reports</Path>")
               + folder("5", "Application", "<Path>app</Path>")
               + connection("6", "TrafficLight", "Success", "1", "2", lights("Data", true, true, false))
               + connection("7", "TrafficLight", "Error", "1", "3", lights("Data", false, false, true))
               + connection("8", "TrafficLight", "Report", "1", "4", lights("Log", true, true, true))
               + connection("9", "NoOp", "Drawn", "1", "5"));
    QDir(m_dir.path()).mkpath(QStringLiteral("in"));
    ASSERT_TRUE(writeFile(path("in/a.pdf"), "a"));
    const ToolRun run = once();
    ASSERT_EQ(run.exitCode, 0) << qPrintable(run.out + run.err);
    EXPECT_TRUE(run.out.contains(QStringLiteral("jobs done: 1, in problem files: 0, waiting: 0")))
        << qPrintable(run.out);
    ASSERT_EQ(entries(path("good")).size(), 1);
    EXPECT_EQ(kJobName.match(entries(path("good")).first()).captured(1), QStringLiteral("a.pdf"));
    // The Error light, the Log light and the NoOp connection leave their folders empty.
    for (const char *folder : {"bad", "reports", "app"})
        EXPECT_EQ(entries(path(QLatin1String(folder))), QStringList()) << folder;
    // A NoOp connection is valid and must not be reported on stderr as a skipped element.
    EXPECT_FALSE(run.err.contains(QStringLiteral("Drawn"))) << qPrintable(run.err);
}

TEST_F(MireloTest, ReloadReleasesHeldJobsStartsAndStopsFlowsAndSurvivesABadFile)
{
    // `first` keeps a literal %1 in the Gate connection's fields, because the multi-argument arg()
    // in connection() and flow() does not rescan replacements. first.arg() later fills it with
    // Hold Yes or No, so one flow is written held and then released.
    const QString first = flow(QStringLiteral("1"), QStringLiteral("Demo"),
                               folder("1", "In", "<Path>in</Path>")
                                   + folder("2", "Out", "<Path>out</Path>")
                                   + connection("3", "Move", "Gate", "1", "2", "%1"));
    const QString second = flow(QStringLiteral("2"), QStringLiteral("Second"),
                                folder("1", "In", "<Path>in2</Path>")
                                    + folder("2", "Out", "<Path>out2</Path>")
                                    + connection("3", "Move", "", "1", "2"));
    writeFlowsFile(first.arg(QStringLiteral("<Hold>Yes</Hold>")));
    QDir(m_dir.path()).mkpath(QStringLiteral("in"));
    QDir(m_dir.path()).mkpath(QStringLiteral("in2"));
    QProcess server;
    // stderr is merged into stdout, so waitForOutput() also sees messages the server writes to
    // stderr.
    server.setProcessChannelMode(QProcess::MergedChannels);
    QString out;
    ASSERT_TRUE(startServer(server, out)) << qPrintable(out);
    ASSERT_TRUE(writeFile(path("in/a.pdf"), "a"));
    ASSERT_TRUE(waitForOutput(server, out, QStringLiteral("stays: held by \"Gate\"")))
        << qPrintable(out);

    // The gate opens and a second flow comes: `mirelo reload` signals the server.
    writeFlowsFile(first.arg(QStringLiteral("<Hold>No</Hold>")) + second);
    // A second mirelo process with the same settings asks the running server to reload; it should
    // exit 0 here, while the error test expects 3 when no server runs.
    const ToolRun reload
        = mirelo({QStringLiteral("--settings"), settingsFile(), QStringLiteral("reload")});
    EXPECT_EQ(reload.exitCode, 0) << qPrintable(reload.out + reload.err);
    // The changed Demo flow is stopped and started again, and Second starts: 1 stopped, 2 started.
    ASSERT_TRUE(waitForOutput(server, out, QStringLiteral("1 stopped, 2 started"))) << qPrintable(out);
    // With the hold gone, the a.pdf that waited at the gate reaches out/.
    ASSERT_TRUE(waitFor([&] { return entries(path("out")).size() == 1; }, 10000)) << qPrintable(out);
    ASSERT_TRUE(writeFile(path("in2/b.pdf"), "b"));
    ASSERT_TRUE(waitFor([&] { return entries(path("out2")).size() == 1; }, 10000)) << qPrintable(out);

    // A file that cannot be read changes nothing.
    ASSERT_TRUE(writeFile(flowsFile(), "<TarselFlows><Data Id=\"1\">"));
    ::kill(pid_t(server.processId()), SIGHUP);
    // After SIGHUP with a truncated file the server reports that it keeps its flows, and Second
    // still moves c.pdf.
    ASSERT_TRUE(waitForOutput(server, out, QStringLiteral("the running flows go on unchanged")))
        << qPrintable(out);
    ASSERT_TRUE(writeFile(path("in2/c.pdf"), "c"));
    ASSERT_TRUE(waitFor([&] { return entries(path("out2")).size() == 2; }, 10000)) << qPrintable(out);

    // The second flow goes away; the first runs on untouched.
    writeFlowsFile(first.arg(QStringLiteral("<Hold>No</Hold>")));
    ::kill(pid_t(server.processId()), SIGHUP);
    // Demo is unchanged and keeps running, and only Second stops: 1 stopped, 0 started.
    ASSERT_TRUE(waitForOutput(server, out, QStringLiteral("1 stopped, 0 started"))) << qPrintable(out);
    ASSERT_TRUE(writeFile(path("in2/d.pdf"), "d"));
    ASSERT_TRUE(writeFile(path("in/e.pdf"), "e"));
    ASSERT_TRUE(waitFor([&] { return entries(path("out")).size() == 2; }, 10000)) << qPrintable(out);
    // d.pdf stays in in2/ because no flow watches it now, while e.pdf went through Demo.
    EXPECT_EQ(entries(path("in2")), QStringList {QStringLiteral("d.pdf")});
    EXPECT_EQ(entries(path("out2")).size(), 2);

    server.terminate();
    const ToolRun stopped = finish(server, 20000);
    EXPECT_EQ(stopped.exitCode, 0);
    // a, b, c and e make four jobs; d never moved.
    EXPECT_TRUE((out + stopped.out).contains(QStringLiteral("jobs done: 4, in problem files: 0")))
        << qPrintable(out + stopped.out);
    EXPECT_EQ(entries(path("in")), QStringList());
}

TEST_F(MireloTest, PeriodicCleanupRemovesOldTicketsOfJobsThatLeftTheServer)
{
    // Clean-up every 50 ms, and the extra line puts a one-hour ticket lifetime into
    // [ApplicationData].
    writeSettings(QStringLiteral("ScanFolderEveryMilliseconds=20\n"
                                 "ProcessFileOnlyAfterMilliseconds=30\n"
                                 "CleanupEveryMilliseconds=50\n"),
                  QStringLiteral("KeepInternalJobTicketsForHours=1\n"));
    writeFlows(folder("1", "In", "<Path>in</Path>") + folder("2", "Out", "<Path>out</Path>")
               + connection("3", "Move", "", "1", "2"));
    QDir(m_dir.path()).mkpath(QStringLiteral("in"));
    QProcess server;
    server.setProcessChannelMode(QProcess::MergedChannels);
    QString out;
    // --verbose, so that the clean-up's message appears on stdout.
    ASSERT_TRUE(startServer(server, out, {QStringLiteral("--verbose")})) << qPrintable(out);
    ASSERT_TRUE(writeFile(path("in/gone.pdf"), "gone"));
    ASSERT_TRUE(writeFile(path("in/kept.pdf"), "kept"));
    ASSERT_TRUE(waitFor([&] { return entries(path("out")).size() == 2; }, 10000)) << qPrintable(out);

    QString gone;
    QString kept;
    for (const QString &name : entries(path("out")))
        (name.endsWith(QStringLiteral("gone.pdf")) ? gone : kept) = ticketFile(name);
    ASSERT_TRUE(QFileInfo::exists(gone) && QFileInfo::exists(kept));
    // Removing the gone.pdf job by hand makes it leave the server while its ticket stays behind.
    ASSERT_TRUE(QFile::remove(path("out/") + entries(path("out")).filter("gone").first()));
    // Two hours old: past the hour they are kept for.
    const QDateTime old = QDateTime::currentDateTime().addSecs(-2 * 3600);
    for (const QString &ticket : {gone, kept}) {
        QFile file(ticket);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(old, QFileDevice::FileModificationTime));
    }
    ASSERT_TRUE(waitForOutput(server, out,
                              QStringLiteral("Tickets of jobs that left the server were removed")))
        << qPrintable(out);
    EXPECT_FALSE(QFileInfo::exists(gone));
    EXPECT_TRUE(QFileInfo::exists(kept)); // its job is still on the server
    server.terminate();
    EXPECT_EQ(finish(server, 20000).exitCode, 0);
}

// `mirelo log` reads the job log beside a running server, after a kill (the last
// entries are still in the database's write-ahead log) and after a clean stop, also
// as a user who may read the data root but not write in it; reading leaves no file
// behind that the server would then have to share.
TEST_F(MireloTest, TheLogIsReadBesideARunningServerAfterAKillAndAfterAStop)
{
    writeFlows(folder("1", "In", "<Path>in</Path>") + folder("2", "Out", "<Path>out</Path>")
               + connection("3", "Move", "", "1", "2"));
    const QString database = dataRoot() + QStringLiteral("/Databases/ServerLogs.db3");
    const QString moved
        = QStringLiteral("File or folder was renamed or moved to destination folder");
    // The nobody reader runs only as root with setpriv present. It calls setpriv directly instead
    // of runAsNobody(), so the folder keeps its owner and nobody can read in it but write nowhere.
    const bool asNobody = ::geteuid() == 0 && QFileInfo::exists(QStringLiteral("/usr/bin/setpriv"));
    if (asNobody) {
        // Nobody may pass through the test's folders to the files the server made,
        // which all may read, but may write nowhere in them.
        for (QDir dir(m_dir.path()); !dir.isRoot(); dir.cdUp())
            QFile::setPermissions(dir.path(),
                                  QFile::permissions(dir.path()) | QFileDevice::ExeOther);
    }
    // Nobody reads first: a file the owner's read left behind would let nobody through.
    const auto readers = [&] {
        // Returns a label and a result for each reader: nobody first when it applies, then the
        // owner through log().
        QList<QPair<QString, ToolRun>> runs;
        if (asNobody) {
            QProcess process;
            process.setWorkingDirectory(m_dir.path());
            process.start(QStringLiteral("/usr/bin/setpriv"),
                          {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                           QStringLiteral("--clear-groups"), QStringLiteral(MIRELO_PATH),
                           QStringLiteral("--settings"), settingsFile(), QStringLiteral("log")});
            runs.append({QStringLiteral("nobody"), finish(process, 30000)});
        }
        runs.append({QStringLiteral("owner"), log()});
        return runs;
    };

    QProcess server;
    QString out;
    ASSERT_TRUE(startServer(server, out)) << qPrintable(out);
    ASSERT_TRUE(writeFile(path("in/a.pdf"), "a"));
    ASSERT_TRUE(waitForOutput(server, out, QStringLiteral("-> Out")));
    const ToolRun running = log();
    ASSERT_EQ(running.exitCode, 0) << qPrintable(running.err);
    EXPECT_TRUE(running.out.contains(moved)) << qPrintable(running.out);

    ::kill(pid_t(server.processId()), SIGKILL);
    // SIGKILL gives the server no chance to fold its write-ahead log into the database, so the
    // -wal file must still exist for the readers to work beside it.
    server.waitForFinished();
    ASSERT_TRUE(QFileInfo::exists(database + QStringLiteral("-wal")));
    for (const auto &run : readers()) {
        SCOPED_TRACE(qPrintable(run.first));
        EXPECT_EQ(run.second.exitCode, 0) << qPrintable(run.second.err);
        EXPECT_TRUE(run.second.out.contains(moved)) << qPrintable(run.second.out);
    }

    const ToolRun again = once(); // takes the log in and, stopping, folds it into the file
    ASSERT_EQ(again.exitCode, 0) << qPrintable(again.out + again.err);
    for (const auto &run : readers()) {
        SCOPED_TRACE(qPrintable(run.first));
        EXPECT_EQ(run.second.exitCode, 0) << qPrintable(run.second.err);
        EXPECT_TRUE(run.second.out.contains(moved)) << qPrintable(run.second.out);
        EXPECT_TRUE(
            run.second.out.trimmed().endsWith(QStringLiteral("Server control: Server stop")))
            << qPrintable(run.second.out);
    }
    // After the once() run's stop and the reads that followed, neither -wal nor -shm is left
    // behind.
    EXPECT_FALSE(QFileInfo::exists(database + QStringLiteral("-wal")));
    EXPECT_FALSE(QFileInfo::exists(database + QStringLiteral("-shm")));
}

TEST_F(MireloTest, CommandLineAndStartUpErrorsGiveClearReportsAndExitCodes)
{
    writeFlows(folder("1", "Input", "<Path>in</Path>") + folder("2", "Output", "<Path>out</Path>")
               + connection("3", "Move", "", "1", "2"));
    // Files for the start-up errors: a truncated flows file, a wrong root element, a plain file
    // where the data root's parent should be a folder, a non-number setting, and two values out of
    // range.
    ASSERT_TRUE(writeFile(path("malformed.xml"), "<TarselFlows><Data Id=\"1\">"));
    ASSERT_TRUE(writeFile(path("wrongroot.xml"), "<Flows/>"));
    ASSERT_TRUE(writeFile(path("file"), "not a folder"));
    ASSERT_TRUE(
        writeFile(path("blocked.ini"), "[ApplicationData]\nApplicationDataRoot=file/data\n"));
    ASSERT_TRUE(writeFile(path("bad.ini"), "[Processing]\nScanFolderEverySeconds=soon\n"));
    // Beyond what the server can use: a crash (threads) or an overflow (hours) before.
    ASSERT_TRUE(
        writeFile(path("threads.ini"), "[Processing]\nConcurrentFileTransfers=2000000000\n"));
    ASSERT_TRUE(
        writeFile(path("hours.ini"), "[ApplicationData]\nKeepLogMessagesForHours=1000000\n"));
    const QString settings = QStringLiteral("--settings");
    // Each case gives arguments, an exit code and a text expected in stdout or stderr. The rows
    // expect 0 for help and version, 2 for a command line that cannot be read, 1 for files or
    // settings that cannot be used, and 3 for reload when no server runs.
    const struct
    {
        QStringList arguments;
        int exitCode;
        const char *text; // in stdout or stderr
    } cases[] = {
        {{QStringLiteral("--help")}, 0, "mirelo [run] FLOWS"},
        {{QStringLiteral("--version")}, 0, "mirelo 0."},
        {{}, 2, "expected one flows file"},
        {{flowsFile(), flowsFile()}, 2, "expected one flows file"},
        {{QStringLiteral("--no-such-option"), flowsFile()}, 2, "no-such-option"},
        {{QStringLiteral("log"), QStringLiteral("--once")}, 2, "--once belongs"},
        {{QStringLiteral("log"), QStringLiteral("--since"), QStringLiteral("someday")},
         2,
         "unreadable time"},
        {{settings, settingsFile(), path("missing.xml")}, 1, "does not exist"},
        {{settings, settingsFile(), path("malformed.xml")}, 1, "Parse error"},
        {{settings, settingsFile(), path("wrongroot.xml")}, 1, "The file is not a flows file"},
        {{settings, path("blocked.ini"), flowsFile()}, 1, "application data root is not usable"},
        {{settings, path("bad.ini"), flowsFile()}, 1, "ScanFolderEverySeconds: \"soon\""},
        {{settings, path("threads.ini"), flowsFile()},
         1,
         "ConcurrentFileTransfers: \"2000000000\" is not a whole number from 1 to 256"},
        {{settings, path("hours.ini"), flowsFile()},
         1,
         "KeepLogMessagesForHours: \"1000000\" is not a whole number from 0 to 87600"},
        {{settings, path("missing.ini"), flowsFile()}, 1, "settings file"},
        {{settings, settingsFile(), QStringLiteral("reload")}, 3, "no server runs"},
        {{QStringLiteral("reload"), QStringLiteral("--flow"), QStringLiteral("x")},
         2,
         "reload takes no filter"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(qPrintable(c.arguments.join(' ')));
        const ToolRun run = mirelo(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << qPrintable(run.out + run.err);
        // stdout and stderr are joined, since some reports go to one and some to the other.
        EXPECT_TRUE((run.out + run.err).contains(QLatin1String(c.text)))
            << qPrintable(run.out + run.err);
    }
}

TEST_F(MireloTest, BadElementsAreReportedByNameAndTheOtherFlowsRun)
{
    // `good` keeps %1 in both paths, so good.arg(1) and good.arg(2) give in1/out1 and in2/out2 for
    // two flows.
    const QString good = folder("1", "In", "<Path>in%1</Path>")
        + folder("2", "Out", "<Path>out%1</Path>") + connection("3", "Move", "", "1", "2");
    // Broken adds an element of unknown Type, a connection to id 99 that no element has, and a
    // connection from Out to Same, a folder on the same path out1. Each of the three should be
    // skipped by name while the rest of Broken runs.
    writeFlowsFile(
        flow("1", "Broken",
             good.arg(1)
                 + QStringLiteral("<Object Id=\"4\" Class=\"object\"><Fields><Type>Teleporter"
                                  "</Type><Name>Beam me</Name></Fields></Object>")
                 + connection("5", "Move", "Nowhere", "1", "99")
                 + connection("6", "Move", "Into itself", "2", "7")
                 + folder("7", "Same", "<Path>out1</Path>"))
        + flow("2", "Fine", good.arg(2)));
    // mkpath on the file's parent folder creates in1 and in2 before the files are written.
    for (const char *name : {"in1/a.pdf", "in2/b.pdf"}) {
        QDir(m_dir.path()).mkpath(QFileInfo(path(QLatin1String(name))).path());
        ASSERT_TRUE(writeFile(path(QLatin1String(name)), "job"));
    }
    const ToolRun run = once();
    ASSERT_EQ(run.exitCode, 0) << qPrintable(run.out + run.err);
    EXPECT_TRUE(run.err.contains(QStringLiteral(
        "\"Beam me\" (id 4) of flow \"Broken\" is skipped: unknown element type \"Teleporter\"")))
        << qPrintable(run.err);
    EXPECT_TRUE(run.err.contains(QStringLiteral(
        "\"Nowhere\" (id 5) of flow \"Broken\" is skipped: it connects to a missing element")))
        << qPrintable(run.err);
    EXPECT_TRUE(run.err.contains(
        QStringLiteral("\"Into itself\" (id 6) of flow \"Broken\" is skipped: it leads back")))
        << qPrintable(run.err);
    // Both flows run, Broken without its skipped parts, so each out folder gets its one job.
    EXPECT_TRUE(run.out.contains(QStringLiteral("running 2 flow(s)"))) << qPrintable(run.out);
    EXPECT_EQ(entries(path("out1")).size(), 1);
    EXPECT_EQ(entries(path("out2")).size(), 1);
    EXPECT_TRUE(log().out.contains(QStringLiteral("Flow is invalid: Element \"Beam me\"")));
}

TEST_F(MireloTest, ARestartAfterKillsLosesNothingAndDuplicatesNothing)
{
    // Log entries without waiting for the disk: a killed process loses nothing of an
    // SQLite file that way, and more jobs move between two kills.
    writeSettings(
        QStringLiteral("ScanFolderEveryMilliseconds=15\nProcessFileOnlyAfterMilliseconds=10\n"),
        QStringLiteral("[Processing]\nSavingLogMessages=Off\n"));
    // A chain, then a fan-out: every job leaves "Middle" over a traffic light (the job
    // itself) and a filter (a copy with a name and ticket of its own).
    writeFlows(folder("1", "In", "<Path>in</Path>") + folder("2", "Middle", "<Path>mid</Path>")
               + folder("3", "Out", "<Path>out</Path>") + folder("7", "Lit", "<Path>lit</Path>")
               + connection("4", "Move", "", "1", "2")
               + connection("5", "Filter", "", "2", "3")
               + connection("6", "TrafficLight", "", "2", "7", lights("Data", true, false, false)));
    QDir(m_dir.path()).mkpath(QStringLiteral("in"));
    // 400 jobs over 20 kills: each round adds 20 new jobs, for i from kill*20 to kill*20+19.
    const int jobs = 400;
    const int kills = 20;
    QSet<QString> originals;

    // Twenty new jobs before every start, two of them job folders, so that jobs are being
    // named, moved, copied and ticketed in both folders at every kill; the kills fall at
    // moments spread from start-up to well into the batch.
    QElapsedTimer clock;
    clock.start();
    for (int kill = 0; kill < kills; ++kill) {
        for (int i = kill * jobs / kills; i < (kill + 1) * jobs / kills; ++i) {
            // Zero-padded to three digits, job000.pdf to job399.pdf, so every name is unique.
            const QString name = QStringLiteral("job%1.pdf").arg(i, 3, 10, QLatin1Char('0'));
            originals.insert(name);
            // i % 10 == 5 picks two folders in each round of twenty, for example i = 5 and 15 in
            // round 0.
            if (i % 10 == 5) {
                // A job folder appears in one step, as a copying program finishes it.
                const QString hidden = path(QStringLiteral(".") + name);
                // Built under a hidden name beside in/, then renamed in, so the folder never
                // appears half filled.
                ASSERT_TRUE(QDir().mkpath(hidden));
                ASSERT_TRUE(writeFile(hidden + QStringLiteral("/page1.pdf"), name.toUtf8()));
                ASSERT_TRUE(writeFile(hidden + QStringLiteral("/page2.pdf"), name.toUtf8()));
                ASSERT_TRUE(QDir().rename(hidden, path(QStringLiteral("in/") + name)));
            } else {
                ASSERT_TRUE(writeFile(path(QStringLiteral("in/") + name), name.toUtf8()));
            }
        }
        QProcess server;
        server.setWorkingDirectory(m_dir.path());
        server.start(QStringLiteral(MIRELO_PATH),
                     {QStringLiteral("--settings"), settingsFile(), flowsFile()});
        // The process must have started before its id is used for the kill.
        ASSERT_TRUE(server.waitForStarted());
        // Sleeps 30 + (kill*137) % 300 ms: 30 for kill 0, 167 for kill 1, 304 for kill 2 and 141
        // for kill 3, which spreads the kills over the batch.
        QThread::msleep(30 + (kill * 137) % 300);
        ::kill(pid_t(server.processId()), SIGKILL);
        server.waitForFinished();
    }
    // Counted before the final run, only for the info line.
    const qsizetype before = entries(path("out")).size();
    // This last run must finish every job that the kills left half done.
    const ToolRun last = once();
    ASSERT_EQ(last.exitCode, 0) << qPrintable(last.out + last.err);
    std::printf("[ info ] %lld of %d jobs through after 20 kills; with the last run %lld ms\n",
                static_cast<long long>(before), jobs, static_cast<long long>(clock.elapsed()));

    // Nothing may be left in in/, in mid/ or in problem files.
    EXPECT_EQ(entries(path("in")), QStringList());
    EXPECT_EQ(entries(path("mid")), QStringList());
    EXPECT_EQ(entries(dataRoot() + QStringLiteral("/Problem files")), QStringList());
    // Every job exactly once in each destination, whole, with a ticket naming it there.
    for (const char *destination : {"out", "lit"}) {
        SCOPED_TRACE(destination);
        const QString folder = path(QLatin1String(destination));
        QSet<QString> arrived;
        for (const QString &name : entries(folder)) {
            SCOPED_TRACE(qPrintable(name));
            const QRegularExpressionMatch match = kJobName.match(name);
            // Every entry must carry the unique prefix, its plain name must be new to this
            // destination, its content must be the name written, and its ticket must point at
            // exactly this path.
            ASSERT_TRUE(match.hasMatch());
            EXPECT_FALSE(arrived.contains(match.captured(1))) << "twice in the output";
            arrived.insert(match.captured(1));
            const QString job = folder + QLatin1Char('/') + name;
            // A job folder must hold both pages and nothing else, each written with the job's
            // name.
            if (QFileInfo(job).isDir()) {
                EXPECT_EQ(entries(job), QStringList({QStringLiteral("page1.pdf"),
                                                      QStringLiteral("page2.pdf")}));
                EXPECT_EQ(readFile(job + QStringLiteral("/page2.pdf")), match.captured(1).toUtf8());
            } else {
                EXPECT_EQ(readFile(job), match.captured(1).toUtf8());
            }
            const QDomElement ticket = ticketOf(name);
            ASSERT_FALSE(ticket.isNull());
            EXPECT_EQ(activeFile(ticket), job);
        }
        // Set equality: no job is missing from either destination.
        EXPECT_EQ(arrived, originals);
    }
}

TEST_F(MireloTest, AFileStillBeingWrittenIsNotMovedEarly)
{
    // A 250 ms stability period, longer than the 40 ms pauses between chunks, so a file that keeps
    // growing should never look settled.
    writeSettings(
        QStringLiteral("ScanFolderEveryMilliseconds=20\nProcessFileOnlyAfterMilliseconds=250\n"));
    writeFlows(folder("1", "In", "<Path>in</Path>") + folder("2", "Out", "<Path>out</Path>")
               + connection("3", "Move", "", "1", "2"));
    QDir(m_dir.path()).mkpath(QStringLiteral("in"));
    QProcess server;
    QString out;
    ASSERT_TRUE(startServer(server, out)) << qPrintable(out);

    // One writer keeps its file open, the other closes it between chunks (which an
    // open-file test cannot see); both pause shorter than the stability period.
    const int chunks = 30;
    // Atomic because both writer threads increment it while the main thread reads it.
    std::atomic<int> written {0};
    auto writer = [&](const QString &name, bool reopen) {
        QFile file(path(QStringLiteral("in/") + name));
        for (int i = 0; i < chunks; ++i) {
            // The open writer opens once at i == 0; the reopen writer opens and closes around
            // every chunk. Append keeps the earlier chunks.
            if (reopen || i == 0)
                file.open(QIODevice::WriteOnly | QIODevice::Append);
            file.write(QByteArray(1000, 'x'));
            file.flush();
            if (reopen)
                file.close();
            QThread::msleep(40);
        }
        file.close();
        ++written;
    };
    std::thread open([&] { writer(QStringLiteral("open.pdf"), false); });
    std::thread reopen([&] { writer(QStringLiteral("reopen.pdf"), true); });
    bool movedEarly = false;
    // Checks every 5 ms while either writer still runs; any entry in out/ before both have
    // finished counts as moved early.
    while (written.load() < 2) {
        movedEarly = movedEarly || !entries(path("out")).isEmpty();
        QThread::msleep(5);
    }
    open.join();
    reopen.join();
    EXPECT_FALSE(movedEarly);
    ASSERT_TRUE(waitFor([&] { return entries(path("out")).size() == 2; }, 10000));
    // 30 chunks of 1000 bytes make 30000: each file must arrive whole.
    for (const QString &name : entries(path("out")))
        EXPECT_EQ(QFileInfo(path(QStringLiteral("out/") + name)).size(), chunks * 1000)
            << qPrintable(name);
    server.terminate();
    EXPECT_EQ(finish(server, 20000).exitCode, 0);
}

TEST_F(MireloTest, SignalsStopTheServerCleanlyAndStatusFollowsIt)
{
    writeFlows(folder("1", "In", "<Path>in</Path>") + folder("2", "Out", "<Path>out</Path>")
               + connection("3", "Move", "", "1", "2"));
    // The same round for SIGTERM, then SIGINT, each with a fresh server; out/ is removed at the
    // end so the second round starts like the first.
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        QProcess server;
        QString out;
        ASSERT_TRUE(startServer(server, out)) << qPrintable(out);
        // While the server runs, status should exit 0, name its process id and include progress
        // XML; after the stop it should exit 3 with "not running".
        const ToolRun running
            = mirelo({QStringLiteral("--settings"), settingsFile(), QStringLiteral("status")});
        EXPECT_EQ(running.exitCode, 0);
        EXPECT_TRUE(
            running.out.contains(QStringLiteral("running (process %1)").arg(server.processId())))
            << qPrintable(running.out);
        EXPECT_TRUE(running.out.contains(QStringLiteral("<ProgressInfo")))
            << qPrintable(running.out);

        ASSERT_TRUE(writeFile(path("in/a.pdf"), "a"));
        ASSERT_TRUE(waitForOutput(server, out, QStringLiteral("-> Out")));
        // A second signal while the first is being handled changes nothing.
        ::kill(pid_t(server.processId()), signal);
        ::kill(pid_t(server.processId()), signal);
        // Both signals are already sent; the server should stop cleanly with exit code 0.
        const ToolRun stopped = finish(server, 20000);
        EXPECT_EQ(stopped.exitCode, 0) << qPrintable(stopped.err);
        EXPECT_TRUE((out + stopped.out).contains(QStringLiteral("stopped; jobs done: 1")))
            << qPrintable(out + stopped.out);

        const ToolRun after
            = mirelo({QStringLiteral("--settings"), settingsFile(), QStringLiteral("status")});
        EXPECT_EQ(after.exitCode, 3);
        EXPECT_TRUE(after.out.contains(QStringLiteral("not running")));
        EXPECT_TRUE(log().out.trimmed().endsWith(QStringLiteral("Server control: Server stop")));
        QDir(path("out")).removeRecursively();
    }
}

// The lock of the data root: a live server keeps a second one out; an empty lock file
// left by a server killed as it made it does not.
TEST_F(MireloTest, TheDataRootLockKeepsOutASecondServerButNotADeadOne)
{
    writeFlows(folder("1", "In", "<Path>in</Path>") + folder("2", "Out", "<Path>out</Path>")
               + connection("3", "Move", "", "1", "2"));
    QProcess server;
    QString out;
    ASSERT_TRUE(startServer(server, out)) << qPrintable(out);
    // A second server on the same data root should exit 1 and name the first server's process id.
    const ToolRun second = once();
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_TRUE(second.err.contains(QStringLiteral("Another mirelo (process %1)").arg(server.processId())))
        << qPrintable(second.err);
    ::kill(pid_t(server.processId()), SIGTERM);
    finish(server, 20000);

    const QString lock = dataRoot() + QStringLiteral("/mirelo.lock");
    // An empty lock file, as a server killed while making it would leave, must not keep the next
    // start out.
    ASSERT_TRUE(writeFile(lock, QByteArray()));
    QThread::msleep(300);
    const ToolRun after = once();
    EXPECT_EQ(after.exitCode, 0) << qPrintable(after.err);

    // A killed server's lock whose process id went to another program called "mirelo"
    // (ids are reused, soon where there are only 32768): that program holds no lock.
    const QString impostor = path(QStringLiteral("mirelo"));
    // A copy of /bin/sleep named mirelo runs under a live process id whose program name matches.
    // The lock written for it holds the id, the name, the host name, the machine id and the boot
    // id on separate lines, and once() must still start.
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), impostor));
    ASSERT_TRUE(QFile::setPermissions(impostor, QFile::ReadOwner | QFile::ExeOwner));
    QProcess sleeper;
    sleeper.start(impostor, {QStringLiteral("60")});
    ASSERT_TRUE(sleeper.waitForStarted());
    ASSERT_TRUE(writeFile(lock, QStringLiteral("%1\nmirelo\n%2\n%3\n%4\n")
                                    .arg(sleeper.processId())
                                    .arg(QSysInfo::machineHostName(),
                                         QString::fromLatin1(QSysInfo::machineUniqueId()),
                                         QString::fromLatin1(QSysInfo::bootUniqueId()))
                                    .toUtf8()));
    const ToolRun reused = once();
    EXPECT_EQ(reused.exitCode, 0) << qPrintable(reused.err);
    sleeper.kill();
    sleeper.waitForFinished();
}

TEST_F(MireloTest, AJobThatCannotBeMovedGoesToProblemFiles)
{
    writeFlows(folder("1", "In", "<Path>in</Path>") + folder("2", "Out", "<Path>out</Path>")
               + connection("3", "Move", "", "1", "2"));
    QProcess server;
    QString out;
    ASSERT_TRUE(startServer(server, out)) << qPrintable(out);
    // out/ is removed after start-up, and the test expects the move to fail and the job to go to
    // problem files.
    ASSERT_TRUE(QDir(path("out")).removeRecursively());
    ASSERT_TRUE(writeFile(path("in/a.pdf"), "a"));
    ASSERT_TRUE(waitForOutput(server, out, QStringLiteral("-> problem files")));
    server.terminate();
    const ToolRun stopped = finish(server, 20000);
    EXPECT_EQ(stopped.exitCode, 0);
    EXPECT_TRUE((out + stopped.out).contains(QStringLiteral("in problem files: 1")));

    const QStringList problems = entries(dataRoot() + QStringLiteral("/Problem files"));
    ASSERT_EQ(problems.size(), 1);
    const QDomElement ticket = ticketOf(problems.first());
    ASSERT_FALSE(ticket.isNull());
    // The ticket of a problem job records the state Failed and points at its place in Problem
    // files.
    EXPECT_EQ(ticket.attribute(QStringLiteral("IJTState")), QStringLiteral("Failed"));
    EXPECT_EQ(activeFile(ticket),
              dataRoot() + QStringLiteral("/Problem files/") + problems.first());
    EXPECT_TRUE(log().out.contains(
        QStringLiteral("Problem file was moved to the folder for problem files")));
}

TEST_F(MireloTest, WithoutSettingsItRunsUnderTheXdgDataFolder)
{
    writeFlows(folder("1", "In", "<Path>in</Path>") + folder("2", "Out", "<Path>out</Path>")
               + connection("3", "Move", "", "1", "2"));
    // XDG_DATA_HOME must be set in the environment the tests run in; otherwise the test fails at
    // once.
    const QString xdgData = QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME"));
    ASSERT_FALSE(xdgData.isEmpty());
    // Without --settings, the server should report defaults and create its log database under
    // XDG_DATA_HOME/mirelo.
    const ToolRun run = mirelo({QStringLiteral("--once"), flowsFile()});
    ASSERT_EQ(run.exitCode, 0) << qPrintable(run.out + run.err);
    EXPECT_TRUE(run.out.contains(QStringLiteral("no settings file: defaults")));
    EXPECT_TRUE(QFileInfo::exists(xdgData + QStringLiteral("/mirelo/Databases/ServerLogs.db3")));
}

} // namespace
