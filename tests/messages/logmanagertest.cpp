/*
 * These tests drive the log manager singleton against a SQLite file in a temporary folder. They
 * cover a new file's start entry, detecting an end without a stop, setting damaged files aside,
 * write-ahead-log reading, deferred commits, field defaults, reading back and deleting entries,
 * statistics, job progress XML, threads and shutdown. Each test opens the manager through the
 * fixture and logs through BaseLog or an ILogInterface from createLogInterface. close() then shuts
 * the manager down so readRows can read the file with a connection of its own. TearDown finalizes
 * the singleton after every test, including a failed one.
 */
#include "common/testutil.h"
#include "flow/flow.h"
#include "messages/baselog.h"
#include "messages/iloginterface.h"
#include "messages/logmanager.h"
#include "tickets/ijt.h"

#include <QDir>
#include <QDomDocument>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

using namespace CVCore;
using namespace CorvaneTest;

namespace {

// Reads the file with a connection of the test's own, after the manager closed it.
struct Row
{
    // Every column comes back as text, and a null column reads as an empty string. The two flags
    // keep null apart from an empty value for module and user.
    QString type, module, operation, argument, ticket, flow, element, folder, file;
    bool moduleNull = false;
    bool userNull = false;
};

// Returns the rows of logmessages in id order, or an empty list when the file does not open. The
// inner block destroys the query and the connection handle before removeDatabase, so the
// connection named "check" is not in use when it is removed and can be added again by the next
// call.
QList<Row> readRows(const QString &path)
{
    QList<Row> rows;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("check"));
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery query(db);
            query.exec(QStringLiteral("select type, module, operation, argument, ticket, flow, "
                                      "element, folder, file, user from logmessages order by id"));
            while (query.next()) {
                // The nine strings follow the order of the select list. Column 9, user, is only
                // checked for null.
                Row row{ query.value(0).toString(), query.value(1).toString(),
                         query.value(2).toString(), query.value(3).toString(),
                         query.value(4).toString(), query.value(5).toString(),
                         query.value(6).toString(), query.value(7).toString(),
                         query.value(8).toString() };
                row.moduleNull = query.value(1).isNull();
                row.userNull = query.value(9).isNull();
                rows.append(row);
            }
        }
    }
    // Runs after the block has ended, so no handle to "check" is still alive.
    QSqlDatabase::removeDatabase(QStringLiteral("check"));
    return rows;
}

class LogManagerTest : public ::testing::Test
{
protected:
    // Every test writes below m_dir, so nothing can run without it.
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    // Runs even after a test that already called close(), so a second finalize in a row must be
    // harmless.
    void TearDown() override { LogManager::finalize(); }

    // EXPECT rather than ASSERT: a wrong result is reported but the test goes on. The manager is
    // returned either way.
    LogManager *open(DatabaseOpenRes expected = DatabaseOpened)
    {
        LogManager *manager = LogManager::instance();
        EXPECT_EQ(manager->setDatabaseFiles(m_dir.path()), expected);
        return manager;
    }
    // Closes the database so that the test can read the file itself.
    void close()
    {
        // The manager's connection is closed before the singleton goes away, and only after both
        // can a test's own connection read the file.
        LogManager::instance()->closeDatabase();
        LogManager::finalize();
    }
    // The name the manager gives its file inside the folder, as the first test checks through
    // getDatabaseFile.
    QString dbPath() const { return m_dir.filePath("ServerLogs.db3"); }

    QTemporaryDir m_dir;
};

} // namespace

TEST_F(LogManagerTest, NewDatabaseHasTheTablesAndTheStartEntry)
{
    // Made before open so that any report raised while opening is caught.
    MessageRecorder recorder;
    LogManager *manager = open(DatabaseOpened);
    EXPECT_EQ(manager->getDatabaseFile(), dbPath());
    close();
    // A brand-new file opens without a single report.
    EXPECT_TRUE(recorder.reports().isEmpty());
    const auto rows = readRows(dbPath());
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].type, "start");
    EXPECT_EQ(rows[0].module, "Control");
    EXPECT_EQ(rows[0].operation, "Server start");
}

// The first close has no stopServerLog, so a start is the last entry and the second open answers
// DatabaseNotClosed. The stop logged before the second close makes the third open a plain
// DatabaseOpened.
TEST_F(LogManagerTest, AnUncleanEndIsToldAtTheNextStart)
{
    open(DatabaseOpened);
    close();
    open(DatabaseNotClosed); // the last entry is a start, not a stop
    LogManager::instance()->stopServerLog();
    close();
    open(DatabaseOpened);
    close();

    // An existing but empty log table tells the same: nobody stopped it.
    QFile::remove(dbPath());
    {
        // Builds a table with the manager's columns but no rows, so the file opens as a database
        // and the log is merely empty.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("make"));
        db.setDatabaseName(dbPath());
        ASSERT_TRUE(db.open());
        QSqlQuery(db).exec(QStringLiteral(
                "create table logmessages (id integer primary key autoincrement, itemtime text not "
                "null, type text not null, module text, operation text, argument text, ticket "
                "text, flow text, element text, user text, folder text, outfolder text, file "
                "text, outfile text)"));
    }
    // The handle is out of scope by now, so "make" can be removed.
    QSqlDatabase::removeDatabase(QStringLiteral("make"));
    // No entry at all counts as no stop.
    open(DatabaseNotClosed);
}

// A file that is not a usable database is set aside and a new one takes its place.
TEST_F(LogManagerTest, DamagedDatabaseFilesAreSetAside)
{
    // The stop makes the captured good file one that closed cleanly, so only the damage differs
    // between cases.
    open(DatabaseOpened);
    LogManager::instance()->stopServerLog();
    close();
    const QByteArray good = readFile(dbPath());
    // With more than 4096 bytes, the truncated case keeps more than 4096 / 2 + 100 = 2148 bytes, a
    // file cut partway rather than almost nothing.
    ASSERT_GT(good.size(), 4096);

    const struct
    {
        const char *name;
        QByteArray content;
    } cases[] = {
        { "garbage", QByteArray(8192, '\x5a') },
        { "truncated", good.left(good.size() / 2 + 100) },
        { "empty", QByteArray() },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeFile(dbPath(), c.content));
        // A backup left by the previous case would otherwise be compared with this case's content.
        QFile::remove(dbPath() + ".backup");
        open(DatabaseOpened);
        close();
        EXPECT_EQ(readFile(dbPath() + ".backup"), c.content);
        // The new file opens with the reason why older entries are not in it.
        const auto rows = readRows(dbPath());
        // The warning comes first and names where the old file went, then the usual start entry.
        ASSERT_EQ(rows.size(), 2);
        EXPECT_EQ(rows[0].type, "warning");
        EXPECT_EQ(rows[0].operation, "StartUp");
        EXPECT_TRUE(rows[0].argument.contains(dbPath() + ".backup")) << qPrintable(rows[0].argument);
        EXPECT_EQ(rows[1].operation, "Server start");
    }
}

// What a killed server leaves: the file and its write-ahead log, holding entries the
// file has not taken in yet. When such a file is damaged, its log and the log's index
// go aside with it: the backup stays complete, and nothing of it reaches the new file.
TEST_F(LogManagerTest, ADamagedDatabaseTakesItsLogAlongWhenSetAside)
{
    open();
    {
        // Twenty entries in a scope of their own leave content in the write-ahead log while the
        // manager still holds the file open.
        BaseLog log(LogManager::instance(), QStringLiteral("Control"));
        for (int i = 0; i < 20; ++i)
            log.sendLogMessageOpWithArg("Start flow", "before", SevInfo);
    }
    // Read before close, because a clean close takes the log back into the file and removes both
    // companions.
    const QByteArray wal = readFile(dbPath() + "-wal");
    const QByteArray shm = readFile(dbPath() + "-shm");
    ASSERT_FALSE(wal.isEmpty());
    ASSERT_FALSE(shm.isEmpty());
    close();
    // Damages the main file and puts the old companions back beside it, as a killed server would
    // leave them.
    const QByteArray damaged(8192, '\x5a');
    ASSERT_TRUE(writeFile(dbPath(), damaged));
    ASSERT_TRUE(writeFile(dbPath() + "-wal", wal));
    ASSERT_TRUE(writeFile(dbPath() + "-shm", shm));
    // Left by an older backup; it must not pass for the journal of the new one.
    ASSERT_TRUE(writeFile(dbPath() + ".backup-journal", "older"));

    MessageRecorder recorder;
    open(DatabaseOpened);
    QList<LogRecord> records;
    // Two records, the StartUp warning and the start entry: none of the twenty entries from the
    // old log reach the new file.
    LogManager::instance()->getLogRecords(QDateTime::currentDateTime().addDays(-1), records);
    EXPECT_EQ(records.size(), 2);
    close();
    // One report, at error level, naming the damaged file and where it went.
    const QList<Report> reports = recorder.reports();
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports[0].level, MessError);
    EXPECT_EQ(reports[0].value(QStringLiteral("Moved to")), dbPath() + ".backup");
    EXPECT_EQ(readFile(dbPath() + ".backup"), damaged);
    EXPECT_EQ(readFile(dbPath() + ".backup-wal"), wal);
    EXPECT_EQ(readFile(dbPath() + ".backup-shm"), shm);
    // The stale journal is gone, so it cannot be taken for the journal of the new backup.
    EXPECT_FALSE(QFileInfo::exists(dbPath() + ".backup-journal"));
    const auto rows = readRows(dbPath());
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].operation, "StartUp");
    EXPECT_EQ(rows[1].operation, "Server start");
}

// A reader with a read-only connection of its own (as `mirelo log` opens it) sees each
// entry as soon as its call has returned, while the manager keeps the file open in
// write-ahead-log mode; a clean close takes the log back into the file.
TEST_F(LogManagerTest, ReadOnlyReadersSeeEveryEntryWhileTheLogIsOpen)
{
    LogManager *manager = open();
    // Full messaging here, so each entry passes through the usual path before the reader looks.
    manager->setLogMessaging(LogMessagingFull);
    BaseLog log(manager, QStringLiteral("Control"));
    {
        QSqlDatabase reader = QSqlDatabase::addDatabase("QSQLITE", "reader");
        // Read-only, like the external reader described above. It still sees the manager's
        // committed entries.
        reader.setConnectOptions("QSQLITE_OPEN_READONLY");
        reader.setDatabaseName(dbPath());
        ASSERT_TRUE(reader.open());
        QSqlQuery query(reader);
        ASSERT_TRUE(query.exec("PRAGMA journal_mode"));
        ASSERT_TRUE(query.next());
        EXPECT_EQ(query.value(0).toString(), "wal");
        // The count is 1 + i because of the start entry: for i = 2, 3 rows with max "2". max
        // compares text, which matches the newest entry only while i stays below 10, since "10"
        // sorts before "9".
        for (int i = 1; i <= 3; ++i) {
            log.sendLogMessageOpWithArg("Start flow", QString::number(i), SevInfo);
            ASSERT_TRUE(query.exec("select count(*), max(argument) from logmessages"));
            ASSERT_TRUE(query.next());
            EXPECT_EQ(query.value(0).toInt(), 1 + i);
            EXPECT_EQ(query.value(1).toString(), QString::number(i));
        }
    }
    // The reader handle and its query have left their scope, so the connection can go.
    QSqlDatabase::removeDatabase("reader");
    close();
    EXPECT_FALSE(QFileInfo::exists(dbPath() + "-wal"));
    EXPECT_FALSE(QFileInfo::exists(dbPath() + "-shm"));
    // The start entry and the three numbered ones survive the fold into the file.
    EXPECT_EQ(readRows(dbPath()).size(), 4);
}

// A thread that defers its commits (the start of many flows) does not wait for the disk
// per entry: its entries reach the file together, in their order, when it ends the
// deferral. Another thread's entry is still on the disk when its call returns, and
// takes the queued ones along, so the file never shows them out of order.
TEST_F(LogManagerTest, DeferredCommitsReachTheFileTogetherAndOthersStillWait)
{
    LogManager *manager = open();
    manager->setLogMessaging(LogMessagingFull);
    BaseLog log(manager, QStringLiteral("Control"));
    {
        QSqlDatabase reader = QSqlDatabase::addDatabase("QSQLITE", "reader");
        reader.setConnectOptions("QSQLITE_OPEN_READONLY");
        reader.setDatabaseName(dbPath());
        ASSERT_TRUE(reader.open());
        QSqlQuery query(reader);
        // Only entries with an argument are listed. The start entry has none, as the three-item
        // list at the join shows.
        const auto stored = [&query] {
            QStringList arguments;
            // A failed query gives an empty list, which the checks then read as nothing stored.
            if (query.exec("select argument from logmessages where argument is not null "
                           "order by id")) {
                while (query.next())
                    arguments << query.value(0).toString();
            }
            return arguments;
        };

        // Deferral is begun on the test thread, and the entries queued after it stay off the disk.
        manager->beginDeferredCommits();
        log.sendLogMessageOpWithArg("Start flow", "deferred 1", SevInfo);
        log.sendLogMessageOpWithArg("Start flow", "deferred 2", SevInfo);
        EXPECT_EQ(stored(), QStringList());
        // This thread did not defer, so its call returns only once its entry is stored, with the
        // two queued ones written ahead of it.
        std::thread other([manager] {
            BaseLog job(manager, QStringLiteral("Control"));
            job.sendLogMessageOpWithArg("Start flow", "other thread", SevInfo);
        });
        other.join();
        EXPECT_EQ(stored(), QStringList({"deferred 1", "deferred 2", "other thread"}));
        log.sendLogMessageOpWithArg("Start flow", "deferred 3", SevInfo);
        // The third deferred entry is queued again, so the count stays at 3.
        EXPECT_EQ(stored().size(), 3);
        manager->endDeferredCommits();
        // Ending the deferral writes the queued entry in place after the other thread's.
        EXPECT_EQ(stored(), QStringList({"deferred 1", "deferred 2", "other thread", "deferred 3"}));
        // Ended: every call waits again.
        log.sendLogMessageOpWithArg("Start flow", "after", SevInfo);
        // 5 = the four before it plus "after", visible at once.
        EXPECT_EQ(stored().size(), 5);
    }
    QSqlDatabase::removeDatabase("reader");
    close();
}

TEST_F(LogManagerTest, UnwritableFolderFailsToOpen)
{
    MessageRecorder recorder;
    LogManager *manager = LogManager::instance();
    // A folder that does not exist cannot hold the file, and the failure is reported.
    EXPECT_EQ(manager->setDatabaseFiles(m_dir.filePath("missing/folder")), DatabaseOpenFailed);
    EXPECT_TRUE(recorder.contains("Can't open database"));
    // An empty path fails as well. Only the first call's report is checked.
    EXPECT_EQ(manager->setDatabaseFiles(QString()), DatabaseOpenFailed);
}

TEST_F(LogManagerTest, EntriesCarryTheirDefaultsAndEmptyFieldsAreNull)
{
    LogManager *manager = open();
    // Messaging off: the rows below show entries are still written to the file.
    manager->setLogMessaging(LogMessagingOff);
    {
        std::unique_ptr<ILogInterface> job(
                manager->createLogInterface("Email", "Brochures", "Send proofs", true));
        JobRecord context;
        context.ticket = "_0A1B3_";
        context.folder = "/hot/in";
        context.file = "brochure.pdf";
        job->changeJobParameters(context);
        QString text;
        // An empty message is still stored. With a text pointer, the call also gives back every
        // field one per line, an empty field as its name and a colon with nothing after it.
        job->sendLogMessage(LogMessage{}, SevInfo, &text);
        EXPECT_TRUE(text.startsWith("Message parameters:\nItemTime: "));
        EXPECT_TRUE(text.contains("\nModule: Email\n"));
        EXPECT_TRUE(text.contains("\nUser: \n"));
        EXPECT_TRUE(text.endsWith("\nOutFile: \n"));
        job->sendLogMessageOpWithArg("Send:Send", "smtp down", SevError);
    }
    BaseLog module(manager, QStringLiteral("FTP"));
    // A severity value outside the enum is stored as info, as checked below.
    module.sendLogMessageOpWithArg("Receive:Connect", "", static_cast<Severity>(42));
    close();

    const auto rows = readRows(dbPath());
    // The start entry, the empty job message, the error and the FTP entry.
    ASSERT_EQ(rows.size(), 4);
    const Row &job = rows[1];
    EXPECT_EQ(job.type, "info");
    EXPECT_EQ(job.module, "Email");
    EXPECT_EQ(job.ticket, "_0A1B3_");
    EXPECT_EQ(job.flow, "Brochures");
    EXPECT_EQ(job.element, "Send proofs");
    EXPECT_EQ(job.folder, "/hot/in");
    EXPECT_EQ(job.file, "brochure.pdf");
    EXPECT_TRUE(job.userNull);
    EXPECT_EQ(rows[2].type, "error");
    EXPECT_EQ(rows[2].argument, "smtp down");
    EXPECT_EQ(rows[3].type, "info"); // a severity outside the list is stored as info
    EXPECT_EQ(rows[3].module, "FTP");
}

TEST_F(LogManagerTest, RecordsAreReadBackInOrderAfterATime)
{
    LogManager *manager = open();
    BaseLog log(manager, QStringLiteral("Control"));
    // One second back, so the start entry written by open just before is counted too.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    for (int i = 0; i < 5; ++i)
        log.sendLogMessageOpWithArg("Start flow", QString::number(i), SevInfo);
    QList<LogRecord> records;
    // The list is replaced, so this placeholder must not survive in the count.
    records.append(LogRecord{}); // replaced, not appended to
    manager->getLogRecords(before, records);
    ASSERT_EQ(records.size(), 6); // the start entry and five
    for (int i = 1; i < records.size(); ++i) {
        // Ids rise strictly, so the records come back in write order.
        EXPECT_GT(records[i].id, records[i - 1].id);
        EXPECT_TRUE(records[i].time.isValid());
        // Record i carries argument i - 1 because index 0 is the start entry.
        EXPECT_EQ(records[i].argument, QString::number(i - 1));
        // The stored operation text is turned into its readable message.
        EXPECT_EQ(ILogInterface::formatMessage(records[i]), "Flow was started");
    }
    // A time one minute ahead matches nothing and empties the list that held six records.
    manager->getLogRecords(QDateTime::currentDateTime().addSecs(60), records);
    EXPECT_TRUE(records.isEmpty());
}

TEST_F(LogManagerTest, DeletingEntriesAndStatistics)
{
    LogManager *manager = open();
    BaseLog log(manager, QStringLiteral("Control"));
    for (int i = 0; i < 3; ++i)
        log.sendLogMessageOpWithArg("Start flow", QString(), SevInfo);
    // Entries younger than the given number of seconds stay: all four remain.
    manager->deleteLogItems(3600); // all are younger than an hour
    QList<LogRecord> records;
    manager->getLogRecords(QDateTime::currentDateTime().addDays(-1), records);
    EXPECT_EQ(records.size(), 4);
    // With -1 every entry goes, the start entry too.
    manager->deleteLogItems(-1);
    manager->getLogRecords(QDateTime::currentDateTime().addDays(-1), records);
    EXPECT_TRUE(records.isEmpty());

    const QDateTime now = QDateTime::currentDateTime();
    // Two entries of one state make one jobstate row. first keeps the earlier time, count is 2,
    // and totaltime lies in the 15 to 17 s band that fits the two ages, 10 s and 5 s, added up.
    manager->addJobStateItem("Processing", now.addSecs(-10));
    manager->addJobStateItem("Processing", now.addSecs(-5));
    manager->addFolderStatItem("/hot/in", now.addSecs(-3));
    close();

    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("stat"));
    db.setDatabaseName(dbPath());
    ASSERT_TRUE(db.open());
    {
        QSqlQuery query(db);
        ASSERT_TRUE(query.exec("select first, count, totaltime from jobstate where state = 'Processing'"));
        ASSERT_TRUE(query.next());
        EXPECT_EQ(query.value(0).toString(), now.addSecs(-10).toString("yyyy-MM-ddThh:mm:ss.zzzZ"));
        EXPECT_EQ(query.value(1).toInt(), 2);
        EXPECT_GE(query.value(2).toInt(), 15);
        EXPECT_LE(query.value(2).toInt(), 17);
        EXPECT_FALSE(query.next());
        ASSERT_TRUE(query.exec("select count from folderstat where folder = '/hot/in'"));
        ASSERT_TRUE(query.next());
        EXPECT_EQ(query.value(0).toInt(), 1);
    }
    // The handle is emptied before removeDatabase so the connection is no longer in use.
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("stat"));

    // The close above had no stopServerLog, so reopening reports DatabaseNotClosed.
    open(DatabaseNotClosed);
    LogManager::instance()->deleteStatisticsItems();
    close();
}

TEST_F(LogManagerTest, JobRecordsAndProgress)
{
    MessageRecorder recorder;
    LogManager *manager = open();
    // Raw pointer: its deletion further down is itself part of the test. The hidden job passes
    // false and is left out of the progress list.
    ILogInterface *job = manager->createLogInterface("Move", "Flow A", "Input", true);
    std::unique_ptr<ILogInterface> hidden(manager->createLogInterface("Move", "Flow A", "Hidden", false));

    QDomDocument progress;
    ASSERT_TRUE(progress.setContent(manager->getProgressInfo()));
    QDomElement item = progress.documentElement().firstChildElement("ProgressItem");
    ASSERT_FALSE(item.isNull());
    // A new job shows -1 and the preparing label until a value is set.
    EXPECT_EQ(item.attribute("ProgressValue"), "-1");
    EXPECT_EQ(item.text(), "Preparing for the job execution...");
    EXPECT_EQ(item.attribute("ElementName"), "Input");
    EXPECT_TRUE(item.nextSiblingElement("ProgressItem").isNull()); // the hidden job is not listed

    const struct
    {
        unsigned char value;
        const char *expected;
    } steps[] = { { 150, "100" }, { 0, "100" }, { 30, "30" } };
    for (const auto &step : steps) {
        job->setProgressValue(step.value);
        progress.setContent(manager->getProgressInfo());
        EXPECT_EQ(progress.documentElement().firstChildElement().attribute("ProgressValue"),
                  step.expected);
    }
    job->setProgressLabel("Bytes Transferred 10...");
    progress.setContent(manager->getProgressInfo());
    EXPECT_EQ(progress.documentElement().firstChildElement().text(), "Bytes Transferred 10...");

    // After the job is deleted, calls with this id are no longer found and are only reported, with
    // the id among the values.
    const unsigned id = 1;
    // The deleted job drops out of the progress list at once.
    delete job; // finalises the job
    progress.setContent(manager->getProgressInfo());
    EXPECT_TRUE(progress.documentElement().firstChildElement().isNull());
    manager->addProgressInfo(id, ProgressTypeValue, 5);
    manager->addLogItem(id, SevInfo, LogMessage{}, nullptr);
    const auto unknown = recorder.find("Unknown JobRecord Id");
    ASSERT_EQ(unknown.size(), 2);
    EXPECT_EQ(unknown[0].origin, "LogManager::addProgressInfo");
    EXPECT_EQ(unknown[1].origin, "LogManager::addLogItem");
    EXPECT_EQ(unknown[1].value("JobRecord Id"), "1");

    // A module log has job id 0, so each job-only call is reported and does nothing else.
    BaseLog module(manager, QStringLiteral("Control"));
    module.setProgressValue(3);
    module.setProgressLabel("x");
    module.changeJobParameters(JobRecord{});
    EXPECT_TRUE(recorder.contains("Can't set progress value. JobId is 0"));
    EXPECT_TRUE(recorder.contains("Can't set progress label. JobId is 0"));
    EXPECT_TRUE(recorder.contains("Can't change job parameters. JobId is 0"));
}

// A job log made from a ticket and its flow writes every entry with the job's context:
// prefix, file without prefix, folder, flow and element name.
TEST_F(LogManagerTest, TicketJobLogsCarryTheJobsContext)
{
    // Object 7 in the flow is the folder whose name becomes the element name.
    std::unique_ptr<Flow> flow(Flow::openFromString(
            "<Data Id=\"1\"><Header><Fields><Name>Proof flow</Name></Fields></Header>"
            "<Object Id=\"7\" Class=\"object\"><Fields><Type>Folder</Type>"
            "<Name>Preflight in</Name></Fields></Object></Data>"));
    ASSERT_TRUE(flow);
    std::unique_ptr<IJT> ticket(IJT::createEmptyIJT());
    const QString source = m_dir.filePath("In/_0A1B3_brochure.pdf");
    // The action points at object 7 with a source name that starts with a prefix between
    // underscores.
    ticket->addAction("7", source, "Folder", "Normal");
    ticket->setActiveActionId("1");

    LogManager *manager = open();
    {
        // The job's fields come from the ticket's active action and the flow, as the checks below
        // show.
        std::unique_ptr<ILogInterface> job(manager->createLogInterface("Move", ticket.get(), flow.get()));
        LogMessage message;
        message.operation = "Moved";
        job->sendLogMessage(message, SevInfo, nullptr);
        QDomDocument progress;
        ASSERT_TRUE(progress.setContent(manager->getProgressInfo()));
        const QDomElement item = progress.documentElement().firstChildElement("ProgressItem");
        // The ticket value has no underscores, the file name has lost the prefix, and the folder
        // is the source's folder.
        EXPECT_EQ(item.attribute("Ticket"), "0A1B3");
        EXPECT_EQ(item.attribute("FileName"), "brochure.pdf");
        EXPECT_EQ(item.attribute("FolderName"), m_dir.filePath("In"));
        EXPECT_EQ(item.attribute("FlowName"), "Proof flow");
        EXPECT_EQ(item.attribute("ElementName"), "Preflight in");
        EXPECT_EQ(item.attribute("Module"), "Move");

        // Without a ticket: a module log, which has no progress.
        MessageRecorder recorder;
        // No ticket: a module log. It still writes entries but has no progress.
        std::unique_ptr<ILogInterface> module(manager->createLogInterface("Control", nullptr, flow.get()));
        module->sendLogMessage(message, SevInfo, nullptr);
        module->setProgressValue(5);
        EXPECT_TRUE(recorder.contains("Can't set progress value. JobId is 0"));
    }
    close();
    const QList<Row> rows = readRows(dbPath());
    bool jobRow = false;
    bool moduleRow = false;
    // Only "Moved" rows count. The two flags prove that the job row and the module row were both
    // written.
    for (const Row &row : rows) {
        if (row.operation != "Moved")
            continue;
        if (row.module == "Move") {
            jobRow = true;
            EXPECT_EQ(row.ticket, "0A1B3");
            EXPECT_EQ(row.file, "brochure.pdf");
            EXPECT_EQ(row.folder, m_dir.filePath("In"));
            EXPECT_EQ(row.flow, "Proof flow");
            EXPECT_EQ(row.element, "Preflight in");
        } else if (row.module == "Control") {
            moduleRow = true;
        }
    }
    EXPECT_TRUE(jobRow);
    EXPECT_TRUE(moduleRow);
}

TEST_F(LogManagerTest, ThreadsLogConcurrentlyWithoutLoss)
{
    LogManager *manager = open();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread's flow name is its number, which is how records are told apart afterwards.
        threads.emplace_back([manager, t] {
            std::unique_ptr<ILogInterface> log(
                    manager->createLogInterface("Move", QString::number(t), "e", true));
            for (int i = 0; i < 100; ++i) {
                log->sendLogMessageOpWithArg("Copy", QString::number(i), SevInfo);
                // Progress updates are mixed in to race with the writes on the same job record.
                log->setProgressValue(static_cast<unsigned char>(i));
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    QList<LogRecord> records;
    manager->getLogRecords(QDateTime::currentDateTime().addDays(-1), records);
    // 401 = the start entry plus 4 × 100.
    EXPECT_EQ(records.size(), 401);
    // Entries committed together keep each thread's order, each entry once.
    QMap<QString, int> next;
    for (const LogRecord &record : records) {
        if (record.operation != QLatin1String("Copy"))
            continue;
        // next[flow] counts each thread's entries so far, so a lost, repeated or reordered entry
        // breaks the match.
        EXPECT_EQ(record.argument.toInt(), next[record.flow]++) << record.flow.toStdString();
    }
    // All four threads' flows turned up.
    EXPECT_EQ(next.size(), 4);
}

TEST_F(LogManagerTest, ClosingEndsTheThreadAndLaterCallsDoNotHang)
{
    LogManager *manager = open();
    // After closeDatabase, the calls below must return on their own.
    manager->closeDatabase();
    // Nothing answers any more; calls return instead of waiting forever.
    manager->stopServerLog();
    QList<LogRecord> records;
    // Passing an invalid time still leaves an empty list.
    manager->getLogRecords(QDateTime(), records);
    EXPECT_TRUE(records.isEmpty());
    LogManager::finalize();
    // A manager whose database was never opened goes away as well.
    LogManager::instance();
    LogManager::finalize();
}

// Threads that ask for the log at the same moment all get one manager, and it works:
// a second manager built in the race would take over the connection name and, when
// thrown away, remove the connection of the one that is kept.
TEST_F(LogManagerTest, ThreadsRacingForTheFirstInstanceShareOneWorkingManager)
{
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        MessageRecorder recorder;
        // All pointers collected from the racing threads must equal the one instance kept.
        const std::vector<LogManager *> seen = raceOnThreads([] { return LogManager::instance(); });
        LogManager *manager = LogManager::instance();
        for (LogManager *other : seen)
            EXPECT_EQ(other, manager);
        const QString folder = m_dir.filePath(QString::number(round));
        // Each round gets a folder of its own, so no round reopens an earlier file.
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_EQ(manager->setDatabaseFiles(folder), DatabaseOpened);
        BaseLog(manager, QStringLiteral("Control"))
            .sendLogMessageOpWithArg("Start flow", "raced", SevInfo);
        QList<LogRecord> records;
        manager->getLogRecords(QDateTime::currentDateTime().addDays(-1), records);
        // 2 = the start entry plus "raced". Any lost entry would show the connection broken.
        ASSERT_EQ(records.size(), 2);
        EXPECT_EQ(records.last().argument, "raced");
        // A working manager opens and writes without any report.
        EXPECT_TRUE(recorder.reports().isEmpty());
        // close() finalizes, so the next round races for a new first instance.
        close();
    }
}
