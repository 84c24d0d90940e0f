// The processing elements of the server, each on a real flow run by the server as a
// process: names made by Rename and File Type, the File Balancer's limits, the Priority
// Queue's order, the Job Assembler and Job Dismantler, the archive and the recycle bin,
// and restarts after kills for the elements that keep state between scans.

#include "mirelofixture.h"

#include <QDate>
#include <QElapsedTimer>
#include <QSet>
#include <QThread>
#include <QTime>

#include <csignal>

using namespace CorvaneTest;

namespace {

// Adds nothing to MireloFixture, so each TEST_F below gets its own instance of the fixture and its
// helpers for writing flows, dropping jobs and running the server.
class MireloElementsTest : public MireloFixture
{
};

TEST_F(MireloElementsTest, RenameAndFileTypeMakeNamesAndRefuseBadOnes)
{
    // Each row becomes a flow of its own with numbered in and out folders, so the outcome of one
    // name rule cannot mix with another's.
    const struct
    {
        const char *type;
        QString fields;
        const char *input;
        const char *output; // empty: refused into the problem files
    } cases[] = {
        {"Rename", field("AddPrefix", "P-") + field("AddSuffix", "-s"), "a.pdf", "P-a-s.pdf"},
        {"Rename", field("ReplaceBody", "body") + field("ReplaceExt", ".txt"), "a.pdf", "body.txt"},
        {"Rename", field("ReplaceFull", "full.name.ps") + field("AddPrefix", "x"), "a.pdf",
         "xfull.name.ps"},
        {"Rename", script("ReplaceBody", "job.body.toUpperCase() + '_' + job.extension"),
         "ord 7.pdf", "ORD 7_pdf.pdf"},
        {"Rename", field("ReplaceFull", "../evil.pdf"), "a.pdf", ""},
        {"Rename", field("ReplaceFull", "a/b.pdf"), "a.pdf", ""},
        {"Rename", field("ReplaceFull", ".."), "a.pdf", ""},
        {"Rename", field("AddPrefix", "."), "a.pdf", ""},
        {"Rename", script("AddSuffix", "'\\n'"), "a.pdf", ""},
        {"Rename", field("AddSuffix", QString(300, QLatin1Char('x'))), "a.pdf", ""},
        {"FileType", field("FileType", "ps"), "a.pdf", "a.ps"},
        {"FileType", field("FileType", "PDF document (*.pdf)"), "notes.txt", "notes.pdf"},
        {"FileType", field("FileType", "no type!"), "a.pdf", ""},
    };
    // All thirteen flows go into one flows file, and every input is dropped before a single
    // runOnce, so one server run handles every case.
    QString flows;
    int n = 0;
    for (const auto &c : cases) {
        const QString id = QString::number(++n);
        // The flow id and the folder suffix are the same number, so case 1 reads in1 and writes
        // out1.
        flows += flow(id, QStringLiteral("F") + id,
                      folder("1", "In", QStringLiteral("<Path>in%1</Path>").arg(id))
                          + element("2", QLatin1String(c.type), "Name it", c.fields)
                          + folder("3", "Out", QStringLiteral("<Path>out%1</Path>").arg(id))
                          + connection("4", "Move", "", "1", "2")
                          + connection("5", "Move", "", "2", "3"));
        // Each case drops one job, named by the row's input, into its own in folder.
        drop(QStringLiteral("in") + id, {QLatin1String(c.input)});
    }
    writeFlowsFile(flows);
    const ToolRun run = runOnce();

    // The counter restarts so that the ids match the ones the first loop gave each flow.
    n = 0;
    int refused = 0;
    for (const auto &c : cases) {
        const QString id = QString::number(++n);
        SCOPED_TRACE(qPrintable(QStringLiteral("case %1: %2").arg(id, c.fields)));
        const QString expected = QLatin1String(c.output);
        // A refused job must leave its out folder empty; an accepted one must arrive there under
        // exactly the expected plain name.
        EXPECT_EQ(plainNames(path(QStringLiteral("out") + id)),
                  expected.isEmpty() ? QStringList() : QStringList {expected});
        if (expected.isEmpty())
            ++refused;
    }
    const QStringList problems = plainNames(problemFiles());
    // Every refused job ends up as one problem file and nothing else does: seven rows have an
    // empty output, so seven problem files are expected.
    EXPECT_EQ(problems.size(), refused) << qPrintable(problems.join(", "));
    // The refusal of "../evil.pdf" must be logged with its reason, not just counted.
    EXPECT_TRUE(run.out.contains(QStringLiteral("The job can't be renamed: the name \"../evil.pdf\" "
                                                "contains a path separator")))
        << qPrintable(run.out);

    // The renamed job keeps its identity: its ticket names it under the new name.
    const QStringList renamed = entries(path("out1"));
    // Case 1 is the prefix and suffix rename, so out1 holds the single job "P-a-s.pdf".
    ASSERT_EQ(renamed.size(), 1);
    // The ticket's active file must point at the renamed job where it now lies.
    EXPECT_EQ(activeFile(ticketOf(renamed.first())), path("out1/") + renamed.first());
}

// Two jobs are renamed to the same name in separate runs, and the second must be refused rather
// than overwrite the first.
TEST_F(MireloElementsTest, RenameRefusesANameTakenWhereTheJobGoes)
{
    // A stripping end point: two jobs renamed alike would meet under one name.
    writeFlows(folder("1", "In", "<Path>in</Path>")
               + element("2", "Rename", "Same", field("ReplaceFull", "same.pdf"))
               + folder("3", "Out", "<Path>out</Path><StripUnikName>Yes</StripUnikName>")
               + connection("4", "Move", "", "1", "2") + connection("5", "Move", "", "2", "3"));
    drop(QStringLiteral("in"), {QStringLiteral("x.pdf")});
    // The first run must finish before the second job is dropped, so that "same.pdf" already sits
    // in out when y.pdf is renamed.
    runOnce();
    drop(QStringLiteral("in"), {QStringLiteral("y.pdf")});
    const ToolRun second = runOnce();
    EXPECT_EQ(entries(path("out")), QStringList {QStringLiteral("same.pdf")});
    // A dropped job holds its own name as content, so "x.pdf" here shows that the first job kept
    // the name.
    EXPECT_EQ(readFile(path("out/same.pdf")), QByteArray("x.pdf"));
    EXPECT_EQ(plainNames(problemFiles()), QStringList {QStringLiteral("y.pdf")});
    EXPECT_TRUE(second.out.contains(QStringLiteral("\"same.pdf\" exists already")))
        << qPrintable(second.out);
}

TEST_F(MireloElementsTest, FileBalancerKeepsLimitsAndTimeWindowsAndRetriesWaitingJobs)
{
    // The windows are built from the current time, so they stay open or closed whenever the test
    // runs; at 23:00 the open window runs from 21:00 to 01:00.
    const QTime now = QTime::currentTime();
    // A window that opened two hours ago and closes in two: open. One that opens in two
    // hours: closed (both run over midnight where they must).
    const QString open = field("AllowFrom", now.addSecs(-7200).toString("hh:mm"))
        + field("AllowTo", now.addSecs(7200).toString("hh:mm"));
    const QString closed = field("AllowFrom", now.addSecs(7200).toString("hh:mm"))
        + field("AllowTo", now.addSecs(10800).toString("hh:mm"));
    // Three ways out of the balancer: A takes at most 2 jobs, B at most 3 inside an open window,
    // and C has a window that is closed. With 7 jobs, 2 + 3 leave and 2 must wait in the
    // balancer's queue.
    writeFlows(folder("1", "In", "<Path>in</Path>") + element("2", "FileBalancer", "Balance")
               + folder("3", "A", "<Path>a</Path>") + folder("4", "B", "<Path>b</Path>")
               + folder("5", "C", "<Path>c</Path>") + connection("6", "Move", "", "1", "2")
               + connection("7", "Move", "first", "2", "3",
                            field("Priority", "1") + field("MaxFileCount", "2"))
               + connection("8", "Move", "second", "2", "4",
                            field("Priority", "2") + field("MaxFileCount", "3") + open)
               + connection("9", "Move", "never", "2", "5", field("Priority", "0") + closed));
    QStringList names;
    for (int i = 0; i < 7; ++i)
        names.append(QStringLiteral("job%1.pdf").arg(i));
    drop(QStringLiteral("in"), names);
    const ToolRun first = runOnce();
    // None of the limits may be exceeded, and the closed way must receive nothing.
    EXPECT_EQ(entries(path("a")).size(), 2);
    EXPECT_EQ(entries(path("b")).size(), 3);
    EXPECT_EQ(entries(path("c")).size(), 0);
    EXPECT_EQ(entries(queue("Balance")).size(), 2);
    EXPECT_TRUE(first.out.contains(QStringLiteral("waiting: 2"))) << qPrintable(first.out);
    // The log must name the closed connection and say when it opens again.
    EXPECT_TRUE(first.out.contains(QStringLiteral("\"never\": closed until"))) << qPrintable(first.out);

    // Room in A again: the waiting jobs go there, and nothing was lost or doubled.
    for (const QString &name : entries(path("a")))
        ASSERT_TRUE(QFile::rename(path("a/") + name, path("done-") + name));
    // The second run must retry the two waiting jobs, which now fit into A.
    runOnce();
    EXPECT_EQ(entries(path("a")).size(), 2);
    EXPECT_EQ(entries(queue("Balance")).size(), 0);
    QStringList all = plainNames(path("a")) + plainNames(path("b"));
    // mid(5) drops the "done-" prefix, and kJobName then yields the plain job name.
    for (const QString &name : QDir(m_dir.path()).entryList({QStringLiteral("done-*")}))
        all.append(kJobName.match(name.mid(5)).captured(1));
    all.sort();
    // The jobs in a, in b and moved away together must equal the 7 dropped names exactly, so no
    // job was lost or duplicated.
    EXPECT_EQ(all, names);
}

TEST_F(MireloElementsTest, PriorityQueueSendsTheMostUrgentFirstAndSetsThePriority)
{
    // Rewrites the flows before each run. When held, the way out carries Hold, so jobs collect in
    // the queue and all four can be ordered together.
    auto flows = [this](bool held) {
        writeFlows(folder("1", "In", "<Path>in</Path>")
                   + element("2", "PriorityQueue", "Urgent first",
                             script("Priority", "job.name.indexOf('urgent') >= 0 ? 1 : 5"))
                   + folder("3", "Out", "<Path>out</Path>") + connection("4", "Move", "", "1", "2")
                   + connection("5", "Move", "", "2", "3",
                                held ? QStringLiteral("<Hold>Yes</Hold>") : QString()));
    };
    // The jobs gather in the queue while its way out is held, then leave.
    flows(true);
    // Only "urgent.pdf" contains "urgent", so its priority script gives 1 and the other three get
    // 5.
    drop(QStringLiteral("in"), {QStringLiteral("a1.pdf"), QStringLiteral("b2.pdf"),
                                QStringLiteral("urgent.pdf"), QStringLiteral("c3.pdf")});
    runOnce();
    // All four must be waiting in the queue before the hold is released.
    ASSERT_EQ(entries(queue("Urgent first")).size(), 4);
    flows(false);
    // The same flow without Hold, so this run lets the queued jobs leave.
    const ToolRun run = runOnce();
    // The order in which the jobs left, by the server's lines.
    QStringList left;
    // Matches a log line with an underscore, a five-character tag and another underscore, then the
    // job name and "-> Out". The order of the matches is the order in which the jobs left.
    static const QRegularExpression leaving(QStringLiteral("_[0-9A-Z]{5}_(\\S+)\\s+-> Out"));
    for (auto it = leaving.globalMatch(run.out); it.hasNext();)
        left.append(it.next().captured(1));
    ASSERT_EQ(left.size(), 4) << qPrintable(run.out);
    // Only the first place is checked, because the other three share priority 5.
    EXPECT_EQ(left.first(), QStringLiteral("urgent.pdf")) << qPrintable(run.out);
    for (const QString &name : entries(path("out"))) {
        const QDomElement ticket = ticketOf(name);
        QDomElement action = ticket.firstChildElement(QStringLiteral("ActionList")).lastChildElement();
        // The ticket's last action records the priority: 1 must appear as HighestIJT and 5 as
        // LowestIJT.
        EXPECT_EQ(action.attribute(QStringLiteral("PriorityIJT")),
                  name.contains(QStringLiteral("urgent")) ? QStringLiteral("HighestIJT")
                                                          : QStringLiteral("LowestIJT"))
            << qPrintable(name);
    }
}

TEST_F(MireloElementsTest, JobAssemblerCompletesByCountAndByNameAndSurvivesARestart)
{
    writeFlowsFile(
        flow("1", "Count",
             folder("1", "In", "<Path>in</Path>")
                 + element("2", "JobAssembler", "Gather",
                           field("CompleteJobFileNumber", "3") + field("JobFolderName", "Order???"))
                 + folder("3", "Out", "<Path>out</Path>") + connection("4", "Move", "", "1", "2")
                 + connection("5", "Move", "", "2", "3"))
        + flow("2", "ByName",
               folder("1", "In", "<Path>in2</Path>")
                   + element("2", "JobAssembler", "Pairs",
                             field("CompleteJobFileNumber", "2")
                                 + field("MergeByFileName", "Yes")
                                 + field("StripUnikName", "Yes")
                                 + script("JobFolderName", "'Pair-' + job.body"))
                   + folder("3", "Out", "<Path>out2</Path>") + connection("4", "Move", "", "1", "2")
                   + connection("5", "Move", "", "2", "3")));
    drop(QStringLiteral("in"), {QStringLiteral("p1.pdf"), QStringLiteral("p2.pdf")});
    drop(QStringLiteral("in2"), {QStringLiteral("a.pdf"), QStringLiteral("b.pdf"),
                                 QStringLiteral("a.jdf"), QStringLiteral("b.jdf")});
    // Count gets only p1 and p2, two of its three, so its folder must stay open across the end of
    // the run. ByName gets two full pairs.
    runOnce();
    // Two of three: the job folder waits, half assembled, across the stop.
    EXPECT_EQ(entries(path("out")), QStringList());
    EXPECT_EQ(plainNames(path("out2")), (QStringList {QStringLiteral("Pair-a"), QStringLiteral("Pair-b")}));
    for (const QString &pair : entries(path("out2"))) {
        // mid(5) removes "Pair-", leaving the body whose .jdf and .pdf must both be inside.
        const QString body = kJobName.match(pair).captured(1).mid(5);
        EXPECT_EQ(entries(path("out2/") + pair),
                  (QStringList {body + QStringLiteral(".jdf"), body + QStringLiteral(".pdf")}));
    }

    // A second, separate run brings p3 and p4: one of them completes the folder kept since the
    // first run.
    drop(QStringLiteral("in"), {QStringLiteral("p3.pdf"), QStringLiteral("p4.pdf")});
    runOnce();
    const QStringList out = entries(path("out"));
    ASSERT_EQ(out.size(), 1);
    // The three question marks become a counter, so the first folder is Order001.
    EXPECT_EQ(kJobName.match(out.first()).captured(1), QStringLiteral("Order001"));
    // The two from before the stop and one of the two new ones; the other one begins
    // the next folder.
    const QStringList inside = plainNames(path("out/") + out.first());
    ASSERT_EQ(inside.size(), 3);
    EXPECT_EQ(inside.mid(0, 2), (QStringList {QStringLiteral("p1.pdf"), QStringLiteral("p2.pdf")}));
    // Either new job may have been taken third, so the other one is the one that must wait.
    const QString next = inside.at(2) == QLatin1String("p3.pdf") ? QStringLiteral("p4.pdf")
                                                                  : QStringLiteral("p3.pdf");
    // The started next folder waits under the Gather queue of flow "Count", in .assembly/current.
    EXPECT_EQ(plainNames(queue("Gather", QStringLiteral("Count")) + QStringLiteral("/.assembly/current")),
              QStringList {next});
    // The assembled folder is a job with its ticket, a child of its first job's.
    const QDomElement ticket = ticketOf(out.first());
    ASSERT_FALSE(ticket.isNull());
    EXPECT_EQ(activeFile(ticket), path("out/") + out.first());
    // The folder's ticket must name a parent, the ticket of its first job.
    EXPECT_FALSE(ticket.attribute(QStringLiteral("IJTParent")).isEmpty());
}

TEST_F(MireloElementsTest, JobDismantlerMakesJobsOfAFolderWithTheirPlaceInIt)
{
    // Folder filters on the two ways out: one lets through only jobs from a folder matching "sub",
    // the other only those that do not.
    const QString subfolders = QStringLiteral(
        "<IncludeFolderMask Subtype=\"patterns\"><![CDATA[<ValueDescription Type=\"patterns\">"
        "<Value>sub</Value></ValueDescription>]]></IncludeFolderMask>");
    const QString notSub = QStringLiteral(
        "<ExcludeFolderMask Subtype=\"patterns\"><![CDATA[<ValueDescription Type=\"patterns\">"
        "<Value>sub</Value></ValueDescription>]]></ExcludeFolderMask>");
    // The dismantler opens up to 2 levels of subfolders and attaches hierarchy information to each
    // job.
    writeFlows(folder("1", "In", "<Path>in</Path>")
               + element("2", "JobDismantler", "Open",
                         field("SubfolderLevels", "2") + field("AttachHierarchyInfo", "Yes")
                             + field("IncludeJobName", "Yes"))
               + folder("3", "Sub", "<Path>sub</Path>") + folder("4", "Rest", "<Path>rest</Path>")
               + connection("5", "Move", "", "1", "2")
               + connection("6", "Filter", "from sub", "2", "3", subfolders)
               + connection("7", "Filter", "not from sub", "2", "4", notSub));
    // The folder is built under a dot name beside in/ and then renamed into it, so it arrives
    // whole in one step.
    const QString hidden = path(".Order");
    QDir().mkpath(hidden + QStringLiteral("/sub/deeper"));
    ASSERT_TRUE(writeFile(hidden + QStringLiteral("/a.pdf"), "a"));
    ASSERT_TRUE(writeFile(hidden + QStringLiteral("/sub/b.pdf"), "b"));
    ASSERT_TRUE(writeFile(hidden + QStringLiteral("/sub/deeper/c.pdf"), "c"));
    // Called with no names so that in/ exists for the rename below.
    drop(QStringLiteral("in"), {});
    ASSERT_TRUE(QDir().rename(hidden, path("in/Order")));
    drop(QStringLiteral("in"), {QStringLiteral("single.pdf")});
    runOnce();

    // A job from no subfolder passes every folder filter (it is moved into one folder and
    // copied into the other); one from "sub" passes only the filter that includes it.
    EXPECT_EQ(plainNames(path("sub")),
              (QStringList {QStringLiteral("a.pdf"), QStringLiteral("b.pdf"), QStringLiteral("deeper"),
                            QStringLiteral("single.pdf")}));
    EXPECT_EQ(plainNames(path("rest")), (QStringList {QStringLiteral("a.pdf"), QStringLiteral("single.pdf")}));
    // Dismantling must leave nothing behind in the element's queue.
    EXPECT_EQ(entries(queue("Open")), QStringList());
    for (const QString &name : entries(path("sub"))) {
        const QString plain = kJobName.match(name).captured(1);
        if (plain != QLatin1String("b.pdf") && plain != QLatin1String("deeper"))
            continue;
        const QDomElement ticket = ticketOf(name);
        ASSERT_FALSE(ticket.isNull()) << qPrintable(name);
        EXPECT_FALSE(ticket.attribute(QStringLiteral("IJTParent")).isEmpty());
        // The ticket of each job taken from sub records where it lay in the opened folder, here
        // "/Order/sub".
        EXPECT_EQ(ticket.firstChildElement(QStringLiteral("Master"))
                      .firstChildElement(QStringLiteral("LocationPath"))
                      .text(),
                  QStringLiteral("/Order/sub"));
    }
    for (const QString &name : entries(path("sub"))) {
        // "deeper" leaves as one folder job, with c.pdf still inside it.
        if (name.endsWith(QLatin1String("_deeper"))) {
            EXPECT_EQ(entries(path("sub/") + name), QStringList {QStringLiteral("c.pdf")});
        }
    }
}

TEST_F(MireloElementsTest, ArchiveFilesByDayAndNeverOverwrites)
{
    // Archived jobs are filed into a folder named after the current day.
    writeFlows(folder("1", "In", "<Path>in</Path>")
               + element("2", "ArchiveHierarchy", "Archive", "<Path>archive</Path>")
               + connection("3", "Move", "", "1", "2"));
    drop(QStringLiteral("in"), {QStringLiteral("x.pdf")});
    runOnce();
    // The same name arrives again in a second run, and it must get " (2)" instead of replacing the
    // first copy.
    drop(QStringLiteral("in"), {QStringLiteral("x.pdf")});
    runOnce();
    const QString day = path("archive/") + QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
    EXPECT_EQ(entries(day), (QStringList {QStringLiteral("x (2).pdf"), QStringLiteral("x.pdf")}));
    // Archiving must take the jobs out of in/ entirely.
    EXPECT_EQ(entries(path("in")), QStringList());
}

TEST_F(MireloElementsTest, RecycleBinUsesTheTrashOrKeepsTheLatestJobs)
{
    // XDG_DATA_HOME is pointed into the test directory, so the system trash used by "Trash" is
    // xdg/Trash. The old value is kept so it can be restored.
    const QByteArray before = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", path("xdg").toUtf8());
    // "Trash" uses the system recycle bin. "Keep" stores jobs itself and keeps only the 2 newest.
    writeFlowsFile(
        flow("1", "Trash",
             folder("1", "In", "<Path>in</Path>") + element("2", "RecycleBin", "Bin")
                 + connection("3", "Move", "", "1", "2"))
        + flow("2", "Keep",
               folder("1", "In", "<Path>in2</Path>")
                   + element("2", "RecycleBin", "Bin",
                             field("SystemRecBin", "No") + field("SaveNrOfJobs", "2"))
                   + connection("3", "Move", "", "1", "2")));
    // gone.pdf is dropped once and handled by the first of the four runs.
    drop(QStringLiteral("in"), {QStringLiteral("gone.pdf")});
    // One job per run, old0 to old3, so "Keep" has to drop the older ones as new ones arrive.
    for (int i = 0; i < 4; ++i) {
        drop(QStringLiteral("in2"), {QStringLiteral("old%1.pdf").arg(i)});
        runOnce();
        QThread::msleep(20); // distinct modification times
    }
    // The environment is restored before the checks, whether or not the variable was set before.
    if (before.isNull())
        qunsetenv("XDG_DATA_HOME");
    else
        qputenv("XDG_DATA_HOME", before);
    EXPECT_EQ(entries(path("xdg/Trash/files")), QStringList {QStringLiteral("gone.pdf")});
    // The trash keeps a .trashinfo record next to the file, starting with the "[Trash Info]"
    // header and the original path.
    EXPECT_TRUE(readFile(path("xdg/Trash/info/gone.pdf.trashinfo")).startsWith("[Trash Info]\nPath="));
    const QString store = flowFolder(QStringLiteral("Keep"), QStringLiteral("2")) + QStringLiteral("/Bin");
    // Of the four jobs, only the two latest by modification time remain.
    EXPECT_EQ(plainNames(store), (QStringList {QStringLiteral("old2.pdf"), QStringLiteral("old3.pdf")}));
}

TEST_F(MireloElementsTest, HostileScriptExpressionsFailTheirJobAndTheServerRunsOn)
{
    // Short scan intervals and a 300 ms script limit, so runaway scripts are stopped quickly.
    writeSettings(QStringLiteral("ScanFolderEveryMilliseconds=20\nProcessFileOnlyAfterMilliseconds=30\n"),
                  QStringLiteral("[Processing]\nScriptTimeLimitMilliseconds=300\n"));
    // Each expression must fail only its own job: an endless loop, unbounded recursion, a huge
    // string, a string that keeps doubling, a syntax error and a thrown error.
    const char *const hostile[] = {
        "(function () { while (true) {} })()",
        "(function f(n) { return f(n + 1) + 1; })(0)",
        "'x'.repeat(1 << 30)",
        "(function () { var s = 'x'; while (true) s = s + s; })()",
        "job.name +",
        "(function () { throw new Error('boom'); })()",
    };
    QString flows;
    int n = 0;
    for (const char *expression : hostile) {
        const QString id = QString::number(++n);
        flows += flow(id, QStringLiteral("H") + id,
                      folder("1", "In", QStringLiteral("<Path>in%1</Path>").arg(id))
                          + element("2", "Rename", "Name it",
                                    script("ReplaceBody", QLatin1String(expression)))
                          + folder("3", "Out", QStringLiteral("<Path>out%1</Path>").arg(id))
                          + connection("4", "Move", "", "1", "2")
                          + connection("5", "Move", "", "2", "3"));
        drop(QStringLiteral("in") + id, {QStringLiteral("job.pdf")});
    }
    // A flow with a working script, run alongside the others, shows that the server still
    // processes jobs while the hostile ones fail.
    flows += flow(QStringLiteral("99"), QStringLiteral("Honest"),
                  folder("1", "In", "<Path>honest</Path>")
                      + element("2", "Rename", "Name it", script("ReplaceBody", "'ok-' + job.body"))
                      + folder("3", "Out", "<Path>honestout</Path>")
                      + connection("4", "Move", "", "1", "2") + connection("5", "Move", "", "2", "3"));
    drop(QStringLiteral("honest"), {QStringLiteral("a.pdf"), QStringLiteral("b.pdf")});
    writeFlowsFile(flows);
    runOnce();

    EXPECT_EQ(plainNames(path("honestout")), (QStringList {QStringLiteral("ok-a.pdf"), QStringLiteral("ok-b.pdf")}));
    // No hostile flow may deliver its job.
    for (int i = 1; i <= n; ++i)
        EXPECT_EQ(entries(path(QStringLiteral("out%1").arg(i))), QStringList()) << i;
    // One problem file per hostile expression, six in all.
    EXPECT_EQ(plainNames(problemFiles()).size(), n);
    // The whole log is read, and it must hold at least one evaluation error per hostile
    // expression.
    const ToolRun all = log();
    EXPECT_GE(int(all.out.count(QStringLiteral("Error while evaluating a script expression: "))), n)
        << qPrintable(all.out);
}

// Jobs pass an assembler, a balancer and a priority queue while the server is killed at
// moments spread over the batch; after a last clean run every job is in exactly one
// place, whole, and the assembled folders hold exactly their jobs.
TEST_F(MireloElementsTest, KilledWhileAssemblingBalancingAndOrderingLosesAndDoublesNothing)
{
    // Fast scanning, so each short life of the server gets real work done before it is killed.
    writeSettings(
        QStringLiteral("ScanFolderEveryMilliseconds=15\nProcessFileOnlyAfterMilliseconds=10\n"),
        QStringLiteral("[Processing]\nSavingLogMessages=Off\n"));
    // A takes jobs until it holds what the flow lets it, a limit raised before every
    // start; the others go to the assembler.
    auto writeFlowsFor = [this](int kill) {
        // The limit on A is 5 + 3 × kill: 5 at the first start and 50 at the sixteenth, so A keeps
        // taking jobs as the batches grow.
        writeFlows(folder("1", "In", "<Path>in</Path>")
                   + element("2", "PriorityQueue", "Order",
                             script("Priority", "job.name.length % 6 + 1"))
                   + element("3", "FileBalancer", "Spread") + folder("4", "A", "<Path>a</Path>")
                   + element("6", "JobAssembler", "Gather", field("CompleteJobFileNumber", "4"))
                   + folder("7", "Out", "<Path>out</Path>") + connection("8", "Move", "", "1", "2")
                   + connection("9", "Move", "", "2", "3")
                   + connection("10", "Move", "", "3", "4",
                                field("MaxFileCount", QString::number(5 + kill * 3)))
                   + connection("11", "Move", "", "3", "6", field("Priority", "2"))
                   + connection("12", "Move", "", "6", "7"));
    };
    drop(QStringLiteral("in"), {});
    const int jobs = 160;
    const int kills = 16;
    QSet<QString> originals;
    for (int kill = 0; kill < kills; ++kill) {
        // 160 jobs over 16 kills gives batches of ten: kill 2 writes job020 to job029.
        for (int i = kill * jobs / kills; i < (kill + 1) * jobs / kills; ++i) {
            const QString name = QStringLiteral("job%1.pdf").arg(i, 3, 10, QLatin1Char('0'));
            originals.insert(name);
            // Each job holds its own name, so its content can be told apart.
            ASSERT_TRUE(writeFile(path(QStringLiteral("in/") + name), name.toUtf8()));
        }
        writeFlowsFor(kill);
        // The server is started directly instead of through runOnce, so that it can be killed
        // while it works.
        QProcess server;
        server.setWorkingDirectory(m_dir.path());
        server.start(QStringLiteral(MIRELO_PATH),
                     {QStringLiteral("--settings"), settingsFile(), flowsFile()});
        ASSERT_TRUE(server.waitForStarted());
        // Kill moments are spread from 40 to 339 ms: kill 1 waits 40 + 137 = 177 ms, kill 3 waits
        // 40 + 411 % 300 = 151 ms.
        QThread::msleep(40 + (kill * 137) % 300);
        ::kill(pid_t(server.processId()), SIGKILL);
        server.waitForFinished();
    }
    // A last clean run lets the server finish or settle whatever the kills left behind.
    runOnce();

    EXPECT_EQ(entries(path("in")), QStringList());
    EXPECT_EQ(entries(problemFiles()), QStringList());
    QStringList seen = plainNames(path("a"));
    const QString assembly = queue("Gather") + QStringLiteral("/.assembly");
    for (const QString &job : entries(path("out"))) {
        const QStringList inside = plainNames(path("out/") + job);
        // Every completed assembly must hold exactly 4 jobs, however often it was interrupted.
        EXPECT_EQ(inside.size(), 4) << qPrintable(job);
        seen += inside;
    }
    // Assemblies still open under .assembly count as places where jobs wait.
    for (const QString &open : entries(assembly))
        seen += plainNames(assembly + QLatin1Char('/') + open);
    // Whatever waits in the queues is still a job, once.
    for (const char *element : {"Order", "Spread", "Gather"})
        seen += plainNames(queue(QLatin1String(element)));
    // The set collapses duplicates, so a smaller size means some job was found in two places.
    QSet<QString> unique(seen.cbegin(), seen.cend());
    EXPECT_EQ(unique.size(), seen.size()) << "a job is in two places";
    // Comparing with every name written proves that no job was lost either.
    EXPECT_EQ(unique, originals);
}

} // namespace
