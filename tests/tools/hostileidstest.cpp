// The server against hostile input: job ids and tickets: damaged counters and tickets, forged prefixes, deep XML.

#include "mirelofixture.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QMap>
#include <QSet>

using namespace CorvaneTest;

namespace
{

QString masterText(const QDomElement &ticket, const QString &item)
{
    return ticket.firstChildElement(QStringLiteral("Master")).firstChildElement(item).text();
}

class HostileIds : public MireloFixture
{
protected:
    QString tickets() const { return dataRoot() + QStringLiteral("/Tickets"); }

    // Every ticket file with its bytes, by its path inside the tickets folder.
    QMap<QString, QByteArray> ticketFiles() const
    {
        QMap<QString, QByteArray> files;
        QDirIterator it(tickets(), {QStringLiteral("*.ijt")}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            files.insert(QDir(tickets()).relativeFilePath(file), readFile(file));
        }
        return files;
    }
    static QStringList ids(const QStringList &jobNames)
    {
        QStringList result;
        for (const QString &name : jobNames)
            result.append(name.mid(1, 5));
        return result;
    }
    // A first run that leaves `names` as jobs with tickets in the end point "mid".
    void leaveJobsInMid(const QStringList &names)
    {
        writeFlows(folder("1", "In", "<Path>in</Path>") + folder("2", "Mid", "<Path>mid</Path>")
                   + connection("3", "Move", "", "1", "2"));
        ASSERT_TRUE(QDir(m_dir.path()).mkpath(QStringLiteral("in")));
        for (const QString &name : names)
            ASSERT_TRUE(writeFile(path(QStringLiteral("in/") + name), name.toUtf8()));
        const ToolRun first = once();
        ASSERT_EQ(first.exitCode, 0) << qPrintable(first.out + first.err);
        ASSERT_EQ(entries(path(QStringLiteral("mid"))).size(), names.size());
    }
    // The jobs in "mid" go on to "out" from now on.
    void sendMidToOut()
    {
        writeFlows(folder("1", "Mid", "<Path>mid</Path>") + folder("2", "Out", "<Path>out</Path>")
                   + connection("3", "Move", "", "1", "2"));
    }
};

// ---- A damaged counters file while live jobs exist -------------------------------------

struct CountersCase
{
    const char *name;
    // Damages the counters file (path given).
    std::function<void(const QString &)> damage;
    const char *report; // in the "Damage" value
};

void PrintTo(const CountersCase &c, std::ostream *os)
{
    *os << c.name;
}

class HostileCounters : public HostileIds, public ::testing::WithParamInterface<CountersCase>
{
};

// Ids restarted at 1 and new jobs' tickets overwrote those of live jobs: now the counter
// is rebuilt from the tickets, nothing is overwritten and the damage is an error.
TEST_P(HostileCounters, NewJobsGetFreshIdsAndLiveTicketsStayWhole)
{
    const CountersCase &c = GetParam();
    leaveJobsInMid({QStringLiteral("a.pdf"), QStringLiteral("b.pdf"), QStringLiteral("c.pdf")});
    const QStringList liveIds = ids(entries(path(QStringLiteral("mid"))));
    const QMap<QString, QByteArray> before = ticketFiles();
    ASSERT_EQ(before.size(), 3);

    c.damage(dataRoot() + QStringLiteral("/Counters.xml"));
    ASSERT_TRUE(writeFile(path(QStringLiteral("in/d.pdf")), "d"));
    ASSERT_TRUE(writeFile(path(QStringLiteral("in/e.pdf")), "e"));
    const ToolRun second = once();
    ASSERT_EQ(second.exitCode, 0) << qPrintable(second.out + second.err);

    const QStringList jobs = entries(path(QStringLiteral("mid")));
    ASSERT_EQ(jobs.size(), 5) << qPrintable(jobs.join(QLatin1Char(' ')));
    const QStringList all = ids(jobs);
    EXPECT_EQ(QSet<QString>(all.cbegin(), all.cend()).size(), 5) << qPrintable(all.join(' '));
    const QMap<QString, QByteArray> after = ticketFiles();
    for (auto it = before.cbegin(); it != before.cend(); ++it)
        EXPECT_EQ(after.value(it.key()), it.value()) << qPrintable(it.key());
    EXPECT_EQ(after.size(), 5);
    for (const QString &job : jobs) {
        if (liveIds.contains(job.mid(1, 5)))
            continue;
        EXPECT_EQ(activeFile(ticketOf(job)), path(QStringLiteral("mid/")) + job);
    }
    EXPECT_TRUE(second.err.contains(QStringLiteral("The counters file is damaged")))
        << qPrintable(second.err);
    EXPECT_TRUE(second.err.contains(QString::fromLatin1(c.report))) << qPrintable(second.err);
    EXPECT_TRUE(second.err.contains(QStringLiteral("Rebuilt to: 3"))) << qPrintable(second.err);
}

void writeCounters(const QString &file, const QByteArray &bytes)
{
    ASSERT_TRUE(writeFile(file, bytes));
}

INSTANTIATE_TEST_SUITE_P(
    Damage, HostileCounters,
    ::testing::Values(
        CountersCase {"deleted", [](const QString &file) { ASSERT_TRUE(QFile::remove(file)); },
                      "The file is missing"},
        CountersCase {"empty", [](const QString &file) { writeCounters(file, QByteArray()); },
                      "The file is empty"},
        CountersCase {"truncated",
                      [](const QString &file) { writeCounters(file, readFile(file).left(60)); },
                      "not well-formed XML"},
        CountersCase {"garbage",
                      [](const QString &file) { writeCounters(file, "\x13\x37 garbage \xff"); },
                      "not well-formed XML"},
        CountersCase {"out of range",
                      [](const QString &file) {
                          writeCounters(file,
                                        "<Counters><LastFilePrefix>99999999999</LastFilePrefix>"
                                        "<LastFlowId>0</LastFlowId></Counters>");
                      },
                      "LastFilePrefix 99999999999 is above the largest value"}),
    [](const ::testing::TestParamInfo<CountersCase> &info) {
        return QString::fromLatin1(info.param.name)
            .replace(QLatin1Char(' '), QLatin1Char('_'))
            .toStdString();
    });

// ---- A damaged ticket of a job in a watched folder -------------------------------------

struct TicketCase
{
    const char *name;
    QByteArray ticket;
    const char *report; // besides "Damaged job ticket set aside"
};

void PrintTo(const TicketCase &c, std::ostream *os)
{
    *os << c.name;
}

class HostileTickets : public HostileIds, public ::testing::WithParamInterface<TicketCase>
{
};

// Asking for a damaged ticket deadlocked the server (the damaged file was removed through
// the file operations, which call back into the registry under its lock), and a deep one
// crashed it: now `--once` ends, the job goes on with a new id and ticket, and the damaged
// file is kept aside as <id>.ijt.damaged.
TEST_P(HostileTickets, TheJobGoesOnWithANewTicketAndTheDamagedOneIsKeptAside)
{
    const TicketCase &c = GetParam();
    leaveJobsInMid({QStringLiteral("a.pdf")});
    const QString job = entries(path(QStringLiteral("mid"))).first();
    const QString ticket = ticketFile(job);
    ASSERT_TRUE(QFileInfo::exists(ticket));
    ASSERT_TRUE(writeFile(ticket, c.ticket));
    sendMidToOut();

    QElapsedTimer timer;
    timer.start();
    const ToolRun run = mirelo(
        {QStringLiteral("--settings"), settingsFile(), QStringLiteral("--once"), flowsFile()},
        20000);
    ASSERT_EQ(run.exitCode, 0) << "after " << timer.elapsed()
                               << " ms: " << qPrintable(run.out + run.err);

    const QStringList out = entries(path(QStringLiteral("out")));
    ASSERT_EQ(out.size(), 1) << qPrintable(run.out + run.err);
    EXPECT_EQ(kJobName.match(out.first()).captured(1), QStringLiteral("a.pdf"));
    EXPECT_NE(out.first().mid(1, 5), job.mid(1, 5));
    const QDomElement fresh = ticketOf(out.first());
    ASSERT_FALSE(fresh.isNull());
    EXPECT_EQ(activeFile(fresh), path(QStringLiteral("out/")) + out.first());
    EXPECT_EQ(masterText(fresh, QStringLiteral("OriginalFileName")), QStringLiteral("a.pdf"));
    EXPECT_FALSE(QFileInfo::exists(ticket));
    EXPECT_EQ(readFile(ticket + QStringLiteral(".damaged")), c.ticket);
    EXPECT_TRUE(run.err.contains(QStringLiteral("Damaged job ticket set aside")))
        << qPrintable(run.err);
    EXPECT_TRUE(run.err.contains(ticket)) << qPrintable(run.err);
    EXPECT_TRUE(run.err.contains(QString::fromLatin1(c.report))) << qPrintable(run.err);
}

INSTANTIATE_TEST_SUITE_P(
    Damage, HostileTickets,
    ::testing::Values(
        TicketCase {"empty", QByteArray(), "The file is empty"},
        TicketCase {"truncated", "<?xml version=\"1.0\"?>\n<IJT IJTState=\"Moved\"><Master><Act",
                    "Not well-formed XML"},
        TicketCase {"garbage", "\x13\x37 not a ticket \xff\xfe", "Not well-formed XML"},
        TicketCase {"deep",
                    "<IJT>" + QByteArray("<a>").repeated(30000) + QByteArray("</a>").repeated(30000)
                        + "</IJT>",
                    "XML nested too deeply"}),
    [](const ::testing::TestParamInfo<TicketCase> &info) { return std::string(info.param.name); });

// ---- Names that only look like jobs of this server -------------------------------------

// A prefixed name whose id the counter never issued took that id, and the counter issued
// it again later to another job. Such a name is the user's: it gets a new prefix and is
// kept whole as the original name. A prefix the counter did issue (a name given just
// before a stop, before its ticket) keeps its name.
TEST_F(HostileIds, PrefixesNeverIssuedHereGetNewNames)
{
    const struct
    {
        const char *dropped;
        bool renamed;
        const char *original;
    } cases[] = {
        {"_0000Z_evil.pdf", true, "_0000Z_evil.pdf"}, // 35, above the counter's 10
        {"_0000a_lower.pdf", true, "_0000a_lower.pdf"}, // 10, but not this server's spelling
        {"_00003_kept.pdf", false, "kept.pdf"}, // issued before a stop, no ticket yet
    };
    writeFlows(folder("1", "In", "<Path>in</Path>") + folder("2", "Out", "<Path>out</Path>")
               + connection("3", "Move", "", "1", "2"));
    ASSERT_TRUE(QDir(dataRoot()).mkpath(QStringLiteral(".")));
    ASSERT_TRUE(writeFile(dataRoot() + QStringLiteral("/Counters.xml"),
                          "<Counters><LastFilePrefix>10</LastFilePrefix><LastFlowId>0</LastFlowId>"
                          "<JobAssemblers/></Counters>"));
    ASSERT_TRUE(QDir(m_dir.path()).mkpath(QStringLiteral("in")));
    for (const auto &c : cases)
        ASSERT_TRUE(writeFile(path(QStringLiteral("in/")) + c.dropped, c.dropped));

    const ToolRun run = once();
    ASSERT_EQ(run.exitCode, 0) << qPrintable(run.out + run.err);
    const QStringList out = entries(path(QStringLiteral("out")));
    ASSERT_EQ(out.size(), 3) << qPrintable(out.join(' '));
    QSet<QString> seen;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dropped);
        const QString dropped = QString::fromLatin1(c.dropped);
        QString job;
        for (const QString &name : out) {
            if (readFile(path(QStringLiteral("out/")) + name) == dropped.toUtf8())
                job = name;
        }
        ASSERT_FALSE(job.isEmpty());
        seen.insert(job.mid(1, 5).toUpper());
        if (c.renamed) {
            EXPECT_EQ(job.mid(7), dropped);
            EXPECT_GT(job.mid(1, 5).toULongLong(nullptr, 36), 10u);
        } else {
            EXPECT_EQ(job, dropped);
        }
        const QDomElement ticket = ticketOf(job);
        ASSERT_FALSE(ticket.isNull());
        EXPECT_EQ(masterText(ticket, QStringLiteral("OriginalFileName")),
                  QString::fromLatin1(c.original));
    }
    EXPECT_EQ(seen.size(), 3);
    // No ticket was made under the forged ids.
    EXPECT_FALSE(QFileInfo::exists(tickets() + QStringLiteral("/0/0000Z.ijt")));
    EXPECT_FALSE(QFileInfo::exists(tickets() + QStringLiteral("/0/0000a.ijt")));
}

// ---- Deep flows files ------------------------------------------------------------------

// A flows file 100 000 levels deep did not load in 40 s; one nested in a field crashed the
// parser. Both are refused at once with the depth message.
TEST_F(HostileIds, DeepFlowsFilesAreRefusedQuickly)
{
    const QByteArray deep
        = QByteArray("<a>").repeated(100000) + QByteArray("</a>").repeated(100000);
    const struct
    {
        const char *name;
        QByteArray flows;
        int exitCode;
    } cases[] = {
        {"the whole file", "<TarselFlows>" + deep + "</TarselFlows>", 1},
        {"inside a flow", "<TarselFlows><Data Id=\"1\">" + deep + "</Data></TarselFlows>", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeFile(flowsFile(), c.flows));
        QElapsedTimer timer;
        timer.start();
        const ToolRun run = mirelo(
            {QStringLiteral("--settings"), settingsFile(), QStringLiteral("--once"), flowsFile()},
            20000);
        EXPECT_EQ(run.exitCode, c.exitCode) << qPrintable(run.out + run.err);
        EXPECT_LT(timer.elapsed(), 10000);
        EXPECT_TRUE(run.err.contains(QStringLiteral("XML nested too deeply")))
            << qPrintable(run.err);
        EXPECT_TRUE(run.err.contains(flowsFile())) << qPrintable(run.err);
        EXPECT_TRUE(run.err.contains(QStringLiteral("Limit: 256"))) << qPrintable(run.err);
    }
}

// ---- A ticket that cannot be saved -------------------------------------------------------

// The write-ahead check asked whether the ticket file exists, which an earlier save
// answers: a job whose ticket could not be saved moved all the same. Now it does not move
// to its destination; it goes to problem files with the reason. The save is made to fail
// by a folder in the place of the ticket's hidden working name, which holds for root too.
TEST_F(HostileIds, AJobWhoseTicketCannotBeSavedDoesNotMove)
{
    leaveJobsInMid({QStringLiteral("a.pdf")});
    const QString job = entries(path(QStringLiteral("mid"))).first();
    const QFileInfo ticket(ticketFile(job));
    ASSERT_TRUE(ticket.exists());
    ASSERT_TRUE(QDir(ticket.path()).mkdir(QStringLiteral(".~#~") + ticket.fileName()));
    const QByteArray before = readFile(ticket.filePath());
    sendMidToOut();

    const ToolRun run = once();
    ASSERT_EQ(run.exitCode, 0) << qPrintable(run.out + run.err);
    EXPECT_EQ(entries(path(QStringLiteral("out"))), QStringList()) << qPrintable(run.out);
    EXPECT_EQ(entries(dataRoot() + QStringLiteral("/Problem files")), QStringList {job})
        << qPrintable(run.out + run.err);
    EXPECT_TRUE(
        run.out.contains(QStringLiteral("problem files: The job ticket could not be saved")))
        << qPrintable(run.out);
    EXPECT_TRUE(run.err.contains(QStringLiteral("Can't save file IJT"))) << qPrintable(run.err);
    EXPECT_EQ(readFile(ticket.filePath()), before);
}

} // namespace
