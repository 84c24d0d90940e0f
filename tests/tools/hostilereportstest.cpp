// The server against hostile input: clear reports: odd flows paths, damaged log database, full disks, claimed folders.

#include "mirelofixture.h"

#include <QDir>
#include <QFile>

using namespace CorvaneTest;

namespace
{

using HostileReportsTest = MireloFixture;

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

} // namespace
