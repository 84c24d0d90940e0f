// The server against hostile input: clear reports: odd flows paths, damaged log database, full disks, claimed folders.

#include "mirelofixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QSysInfo>

#include <csignal>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace CorvaneTest;

namespace
{

using HostileReportsTest = MireloFixture;

// A small tmpfs mounted for the length of a test: a real full file system without
// filling the machine's disk. Mounting needs root (CI runs as root); elsewhere the test
// is skipped.
class SmallDisk
{
public:
    explicit SmallDisk(const QString &folder) : m_folder(folder)
    {
        QDir().mkpath(folder);
        m_mounted = QProcess::execute(QStringLiteral("mount"),
                                      {QStringLiteral("-t"), QStringLiteral("tmpfs"),
                                       QStringLiteral("-o"), QStringLiteral("size=256k"),
                                       QStringLiteral("tmpfs"), folder})
            == 0;
    }
    ~SmallDisk()
    {
        if (m_mounted)
            QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), m_folder});
    }
    bool isMounted() const { return m_mounted; }
    // Fills the disk up to the last byte with one file.
    void fill() const
    {
        QFile filler(fillerPath());
        if (!filler.open(QIODevice::WriteOnly))
            return;
        const QByteArray block(4096, 'f');
        while (filler.write(block) == block.size() && filler.flush()) { }
    }
    void free() const { QFile::remove(fillerPath()); }

private:
    QString fillerPath() const { return m_folder + QStringLiteral("/filler"); }

    const QString m_folder;
    bool m_mounted = false;
};


// A damaged database is set aside and a new one made; the server starts, and both the
// technical report (stderr) and the first entry of the new job log say where the old
// file went, so the entries that seem lost can be looked for.
TEST_F(HostileReportsTest, DamagedDatabaseIsReportedOnStderrAndInTheNewJobLog)
{
    QByteArray truncatedHeader("SQLite format 3", 16);
    truncatedHeader += QByteArray(20, '\x01');
    const struct
    {
        const char *name;
        const char *file;
        QByteArray bytes;
        const char *what; // the database's name in the job-log entry
    } cases[] = {
        {"garbage log database", "ServerLogs.db3", QByteArray(5000, '\x5a'), "log database"},
        {"truncated log database header", "ServerLogs.db3", truncatedHeader, "log database"},
        {"garbage job database", "JobDatabase.db3", QByteArray("not a database at all"),
         "job database"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString databases = dataRoot() + QStringLiteral("/Databases");
        QDir(databases).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(databases));
        const QString damaged = databases + QLatin1Char('/') + QLatin1String(c.file);
        ASSERT_TRUE(writeFile(damaged, c.bytes));
        writeFlows(folder("1", "In", "<Path>in</Path>") + folder("2", "Out", "<Path>out</Path>")
                   + connection("3", "Move", "All", "1", "2"));

        const ToolRun run = once();
        ASSERT_EQ(run.exitCode, 0) << qPrintable(run.out + run.err);
        const QString backup = damaged + QStringLiteral(".backup");
        EXPECT_EQ(readFile(backup), c.bytes);
        EXPECT_TRUE(run.err.contains(QStringLiteral("mirelo: error: Damaged database file was "
                                                    "moved aside")))
            << qPrintable(run.err);
        EXPECT_TRUE(run.err.contains(QStringLiteral("Moved to: ") + backup)) << qPrintable(run.err);

        const ToolRun shown = log();
        ASSERT_EQ(shown.exitCode, 0) << qPrintable(shown.err);
        const QStringList lines = shown.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        ASSERT_FALSE(lines.isEmpty());
        const QString expected = QStringLiteral("Warning starting server: the %1 %2 was damaged; "
                                                "it was moved to %3 and a new one was created")
                                     .arg(QLatin1String(c.what), damaged, backup);
        // The log database's own report opens the new file; the job database is opened
        // after the log, so its report follows the start entry.
        const int at = QLatin1String(c.file) == QLatin1String("ServerLogs.db3") ? 0 : 1;
        ASSERT_GT(lines.size(), at);
        EXPECT_TRUE(lines.at(at).contains(expected)) << qPrintable(shown.out);
        EXPECT_TRUE(lines.at(at).contains(QStringLiteral("warning"))) << qPrintable(shown.out);
    }
}

// One folder, two servers with different data roots: the folder belongs to whoever claims
// it first while that server lives. A second server refuses it, naming the holder;
// the claim of a server killed outright is taken over with a note; a clean stop frees
// the folder without any.
TEST_F(HostileReportsTest, AWatchedFolderIsClaimedByOneServer)
{
    enum FirstServer { Running, Killed, Stopped };
    const struct
    {
        const char *name;
        FirstServer first;
        bool secondTakesJobs;
        const char *secondReport; // in the second server's stderr; empty: no report at all
    } cases[] = {
        {"first server runs", Running, false, "is skipped: its folder %1 is claimed by the "
                                              "server of data root %2 (host %3, process %4)"},
        {"first server was killed", Killed, true,
         "The claim of a server that no longer runs was taken over (MireloServer::startFlow); "
         "Folder: %1; Previous holder: the server of data root %2 (host %3, process %4)"},
        {"first server stopped", Stopped, true, ""},
    };
    writeFlows(folder("1", "In", "<Path>in</Path>") + folder("2", "Out", "<Path>out</Path>")
               + connection("3", "Move", "All", "1", "2"));
    const QString other = path(QStringLiteral("other.ini"));
    ASSERT_TRUE(writeFile(other, "[ApplicationData]\nApplicationDataRoot=other\n[Testing]\n"
                                 "ScanFolderEveryMilliseconds=20\n"
                                 "ProcessFileOnlyAfterMilliseconds=30\n"));
    const QString in = path(QStringLiteral("in"));
    const QString claim = in + QStringLiteral("/.~#~mirelo.claim");
    ASSERT_TRUE(QDir().mkpath(in));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QProcess first;
        QString out;
        ASSERT_TRUE(startServer(first, out)) << qPrintable(out);
        const qint64 pid = first.processId();
        ASSERT_TRUE(QFileInfo::exists(claim));
        EXPECT_TRUE(readFile(claim).contains(QStringLiteral("Pid=%1\n").arg(pid).toUtf8()));
        if (c.first == Killed) {
            ::kill(pid_t(pid), SIGKILL);
            finish(first, 10000);
        } else if (c.first == Stopped) {
            first.terminate();
            ASSERT_EQ(finish(first, 20000).exitCode, 0);
            EXPECT_FALSE(QFileInfo::exists(claim)) << "a clean stop leaves no claim";
        }

        ASSERT_TRUE(writeFile(path("in/job.pdf"), "job"));
        const ToolRun second = mirelo(
            {QStringLiteral("--settings"), other, QStringLiteral("--once"), flowsFile()});
        // Refused its only watched folder, a run of --once has nothing to do: exit 1.
        EXPECT_EQ(second.exitCode, c.secondTakesJobs ? 0 : 1)
            << qPrintable(second.out + second.err);
        if (*c.secondReport) {
            const QString expected = QString::fromLatin1(c.secondReport)
                                         .arg(in, dataRoot(), QSysInfo::machineHostName())
                                         .arg(pid);
            EXPECT_TRUE(second.err.contains(expected)) << qPrintable(second.err);
        } else {
            EXPECT_EQ(second.err, QString());
        }
        // The second server leaves no claim behind; a live first one keeps its own.
        EXPECT_EQ(QFileInfo::exists(claim), c.first == Running);
        const QStringList taken = entries(path("out"));
        if (c.secondTakesJobs) {
            ASSERT_EQ(taken.size(), 1) << qPrintable(second.out);
            EXPECT_TRUE(QFileInfo::exists(path("other/Tickets")));
        } else {
            // The first server, still running, takes the job itself.
            ASSERT_TRUE(waitFor([&] { return entries(path("out")).size() == 1; }, 10000))
                << qPrintable(out + second.out);
            EXPECT_EQ(first.state(), QProcess::Running);
            first.terminate();
            EXPECT_EQ(finish(first, 20000).exitCode, 0);
        }
        for (const QString &name : entries(path("out")))
            QFile::remove(path("out/") + name);
    }
}

// A reload that restarts a changed flow keeps its folders' claims: nothing is refused,
// the claim file stays this server's, and jobs flow on.
TEST_F(HostileReportsTest, AReloadKeepsItsOwnClaims)
{
    const QString demo = flow(QStringLiteral("1"), QStringLiteral("Demo"),
                              folder("1", "In", "<Path>in</Path>")
                                  + folder("2", "Out", "<Path>out</Path>")
                                  + connection("3", "Move", "%1", "1", "2"));
    writeFlowsFile(demo.arg(QStringLiteral("First")));
    QDir(m_dir.path()).mkpath(QStringLiteral("in"));
    QProcess server;
    server.setProcessChannelMode(QProcess::MergedChannels);
    QString out;
    ASSERT_TRUE(startServer(server, out)) << qPrintable(out);
    const QByteArray claimed = readFile(path("in/.~#~mirelo.claim"));
    ASSERT_FALSE(claimed.isEmpty());

    writeFlowsFile(demo.arg(QStringLiteral("Renamed")));
    ::kill(pid_t(server.processId()), SIGHUP);
    ASSERT_TRUE(waitForOutput(server, out, QStringLiteral("1 stopped, 1 started"))) << qPrintable(out);
    EXPECT_FALSE(out.contains(QStringLiteral("skipped"))) << qPrintable(out);
    EXPECT_EQ(readFile(path("in/.~#~mirelo.claim")), claimed);
    ASSERT_TRUE(writeFile(path("in/a.pdf"), "a"));
    ASSERT_TRUE(waitFor([&] { return entries(path("out")).size() == 1; }, 10000)) << qPrintable(out);

    server.terminate();
    ASSERT_TRUE(server.waitForFinished(20000));
    EXPECT_EQ(server.exitCode(), 0);
    EXPECT_FALSE(QFileInfo::exists(path("in/.~#~mirelo.claim")));
}

// Watched folders are open to users: what is planted under the claim's name is never
// written through. The element is refused with the reason, and a link's target keeps
// its bytes.
TEST_F(HostileReportsTest, APlantedClaimFileIsNeverWrittenThrough)
{
    const struct
    {
        const char *name;
        std::function<bool(const QByteArray &claim, const QByteArray &target)> plant;
        const char *reason;
    } cases[] = {
        {"symlink to a file outside",
         [](const QByteArray &claim, const QByteArray &target) {
             return ::symlink(target.constData(), claim.constData()) == 0;
         },
         "Too many levels of symbolic links"},
        {"FIFO", [](const QByteArray &claim, const QByteArray &) {
             return ::mkfifo(claim.constData(), 0644) == 0;
         },
         "it is not a regular file"},
    };
    writeFlows(folder("1", "In", "<Path>in</Path>") + folder("2", "Out", "<Path>out</Path>")
               + connection("3", "Move", "All", "1", "2"));
    const QByteArray claim = QFile::encodeName(path(QStringLiteral("in/.~#~mirelo.claim")));
    const QByteArray target = QFile::encodeName(path(QStringLiteral("precious.txt")));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("in"))));
        ASSERT_TRUE(writeFile(QFile::decodeName(target), "precious"));
        ASSERT_TRUE(c.plant(claim, target));
        const ToolRun run = once();
        EXPECT_EQ(run.exitCode, 1) << qPrintable(run.out + run.err);
        EXPECT_TRUE(run.err.contains(QStringLiteral("Element \"In\" (id 1)")))
            << qPrintable(run.err);
        EXPECT_TRUE(run.err.contains(QLatin1String(c.reason))) << qPrintable(run.err);
        EXPECT_EQ(readFile(QFile::decodeName(target)), QByteArray("precious"));
        ASSERT_EQ(::unlink(claim.constData()), 0);
    }
}

// A job that finds no space where it must go waits where it is, is tried again on a
// period while the server runs, and goes on once space is freed, without a restart and
// without passing through the problem files. The shortage is reported once when it
// begins and once when it ends, not at every retry.
TEST_F(HostileReportsTest, JobsWaitingForSpaceGoOnWhenSpaceIsFreed)
{
    const struct
    {
        const char *name;
        const char *disk; // where the small disk is mounted
        const char *out; // Path of the destination
        int failedWrites; // "No space left on device" reports for the whole run
    } cases[] = {
        {"destination full", "full", "full", 1},
        {"tickets folder full", "data/Tickets", "out", 1},
        // The counters file (the job is named all the same), the ticket and the progress
        // file each fail once; the job log goes on without the entries it cannot store.
        {"data root full", "data", "out", 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        m_dir.swap(dir); // every case on fresh folders
        writeSettings(QStringLiteral("ScanFolderEveryMilliseconds=20\n"
                                     "ProcessFileOnlyAfterMilliseconds=30\n"
                                     "NoSpaceRetryEveryMilliseconds=100\n"));
        const SmallDisk disk(path(QLatin1String(c.disk)));
        if (!disk.isMounted())
            GTEST_SKIP() << "a tmpfs cannot be mounted here (needs root)";
        writeFlows(folder("1", "In", "<Path>in</Path>")
                   + folder("2", "Out", QStringLiteral("<Path>%1</Path>").arg(c.out))
                   + connection("3", "Move", "All", "1", "2"));
        ASSERT_TRUE(QDir().mkpath(path("in")));
        QProcess server;
        QString out;
        ASSERT_TRUE(startServer(server, out)) << qPrintable(out);
        disk.fill();
        ASSERT_TRUE(writeFile(path("in/job.pdf"), QByteArray(8192, 'j')));
        ASSERT_TRUE(waitForOutput(server, out, QStringLiteral("the job waits and is tried again")))
            << qPrintable(out);
        // Many retry periods pass; the job neither moves nor goes to the problem files.
        EXPECT_FALSE(waitFor(
            [&] { return !entries(path(c.out)).filter(QStringLiteral("job.pdf")).isEmpty(); },
            1000));
        ASSERT_EQ(entries(path("in")).size(), 1);
        EXPECT_EQ(kJobName.match(entries(path("in")).first()).captured(1), QStringLiteral("job.pdf"));
        EXPECT_EQ(entries(dataRoot() + QStringLiteral("/Problem files")), QStringList());

        disk.free();
        ASSERT_TRUE(waitForOutput(server, out, QStringLiteral("-> Out"), 10000)) << qPrintable(out);
        EXPECT_EQ(entries(path("in")), QStringList());
        server.terminate();
        const ToolRun stopped = finish(server, 20000);
        EXPECT_EQ(stopped.exitCode, 0);
        out += stopped.out;
        EXPECT_EQ(out.count(QStringLiteral("the job waits and is tried again")), 1) << qPrintable(out);
        EXPECT_EQ(stopped.err.count(QStringLiteral("mirelo: error: No space left for jobs")), 1)
            << qPrintable(stopped.err);
        // A retry looks at the free space first: the failed attempt is not repeated while
        // the disk stays full, nor its reports.
        EXPECT_LE(stopped.err.count(QStringLiteral("No space left on device")), c.failedWrites)
            << qPrintable(stopped.err);
        EXPECT_EQ(stopped.err.count(QStringLiteral("mirelo: warning: There is space for jobs again")),
                  1)
            << qPrintable(stopped.err);
        EXPECT_TRUE(out.contains(QStringLiteral("jobs done: 1, in problem files: 0")))
            << qPrintable(out);
        m_dir.swap(dir);
    }
}

} // namespace
