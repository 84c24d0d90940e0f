/*
 * Keeps the server's log in an SQLite file and the records of running jobs in memory. Every
 * database action is handed to m_pThread->request as a lambda with an event type, and only those
 * lambdas use the connection named kConnection and the prepared insert statement. Entries take a
 * two-step path. addLogItem fills in defaults under m_mutex, then commitEntry queues them under
 * m_commitMutex, where one caller at a time writes the whole queue as a batch while the others
 * wait for their sequence number. Job records are issued by createLogInterface, updated through
 * the BaseLog calls and removed by finalizeJob.
 */
#include "messages/logmanager.h"
#include "databases/databasethread.h"
#include "databases/sqlitefile_p.h"
#include "flow/flow.h"
#include "flow/flowobject.h"
#include "flow/xmlkey.h"
#include "messages/baselog.h"
#include "messages/messagelog.h"
#include "messages/singleton_p.h"
#include "tickets/filemanager.h"
#include "tickets/ijt.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QDomDocument>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

namespace CVCore {

namespace {

// Name of the SQL connection that the database thread is created with and that every database
// lambda below looks up.
const QString kConnection = QStringLiteral("LogConnection");
// Stamps are written and compared as text, since queries select and delete by comparing itemtime
// strings; the fixed width and field order make text order match time order.
const QString kStampFormat = QStringLiteral("yyyy-MM-ddThh:mm:ss.zzzZ");

// Request event types (QEvent::User + n).
enum LogRequest {
    JobStateEvent = 1001,
    FolderStatEvent = 1002,
    LogJobEvent = 1003,
    LogSenderEvent = 1004,
    DeleteLogEvent = 1005,
    DeleteStatEvent = 1006,
    SetDatabaseEvent = 1007,
    CloseDatabaseEvent = 1008,
    StopLogEvent = 1010,
    SetLogMessagingEvent = 1011,
    GetLogRecordsEvent = 1012
};

QString stamp(const QDateTime &time)
{
    return time.toString(kStampFormat);
}

// Reads a stored stamp; the fixed layout is parsed by position, because the generic
// format parser dominates the cost of reading a large log.
QDateTime parseStamp(const QString &text)
{
    // Reads `count` digits starting at `from` into value, returning false at the first non-digit
    // so the fast path gives way.
    const auto digits = [&text](int from, int count, int &value) {
        value = 0;
        for (int i = from; i < from + count; ++i) {
            const ushort c = text.at(i).unicode();
            if (c < '0' || c > '9')
                return false;
            value = value * 10 + (c - '0');
        }
        return true;
    };
    int year, month, day, hour, minute, second, msec;
    // The text must have exactly 24 characters, with the separators at positions 4, 7, 10, 13, 16,
    // 19 and 23 and digits in the fields between. The year sits at 0 to 3, the month at 5 and 6,
    // and so on up to the milliseconds at 20 to 22.
    if (text.size() == 24 && text.at(4) == QLatin1Char('-') && text.at(7) == QLatin1Char('-')
        && text.at(10) == QLatin1Char('T') && text.at(13) == QLatin1Char(':')
        && text.at(16) == QLatin1Char(':') && text.at(19) == QLatin1Char('.')
        && text.at(23) == QLatin1Char('Z') && digits(0, 4, year) && digits(5, 2, month)
        && digits(8, 2, day) && digits(11, 2, hour) && digits(14, 2, minute)
        && digits(17, 2, second) && digits(20, 3, msec)) {
        const QDate date(year, month, day);
        const QTime time(hour, minute, second, msec);
        // A field out of range, such as month 13, falls through to the generic parser instead of
        // building an invalid value here.
        if (date.isValid() && time.isValid())
            return QDateTime(date, time);
    }
    // Text of any other shape goes through the generic parser with the same format.
    return QDateTime::fromString(text, kStampFormat);
}

QString translated(const char *text)
{
    return QCoreApplication::translate("QObject", text);
}

// An empty field is stored as NULL.
// The bound value is a copy of its own: the prepared statement keeps it until the next
// entry, long after the calling thread has let go of its strings, and a buffer shared
// across the two threads through Qt's (not instrumented) library would look like a
// race to ThreadSanitizer.
QVariant textOrNull(const QString &text)
{
    // The null QVariant keeps the string type, so the driver binds an SQL NULL for the column.
    return text.isEmpty() ? QVariant(QMetaType(QMetaType::QString))
                          : QVariant(QString(text.constData(), text.size()));
}

QString defaulted(const QString &value, const QString &fallback)
{
    return value.isEmpty() ? fallback : value;
}

// The message with the defaults of its entry filled in: a job's context, or the
// sender name as the module of a module entry.
LogMessage withJobDefaults(LogMessage message, const JobRecord &record)
{
    // Only empty fields take the job's values, so a message naming its own file keeps it; user,
    // outfolder and outfile have no job default and stay as given.
    message.module = defaulted(message.module, record.module);
    message.ticket = defaulted(message.ticket, record.ticket);
    message.flow = defaulted(message.flow, record.flow);
    message.element = defaulted(message.element, record.element);
    message.folder = defaulted(message.folder, record.folder);
    message.file = defaulted(message.file, record.file);
    return message;
}

void reportQueryError(const char *text, const QString &origin, const QSqlQuery &query)
{
    logError(QString::fromLatin1(text), origin, QStringLiteral("Error message"),
             query.lastError().text());
}

// Writes a marker entry under the module "Control"; openLogDatabase relies on these to tell a
// clean stop from an interrupted run. On failure it reports the query error and returns false.
bool insertControlEntry(const QString &connection, const QString &type, const QString &operation,
                        const QString &origin, const QString &argument = QString())
{
    QSqlQuery query(QSqlDatabase::database(connection, false));
    query.prepare(QStringLiteral("insert into logmessages (itemtime, type, module, operation, "
                                 "argument) values (:itemtime, :type, :module, :operation, "
                                 ":argument)"));
    query.bindValue(QStringLiteral(":itemtime"), stamp(QDateTime::currentDateTime()));
    query.bindValue(QStringLiteral(":type"), type);
    query.bindValue(QStringLiteral(":module"), QStringLiteral("Control"));
    query.bindValue(QStringLiteral(":operation"), operation);
    query.bindValue(QStringLiteral(":argument"), textOrNull(argument));
    if (query.exec())
        return true;
    reportQueryError("Failed to add message into database", origin, query);
    return false;
}

// "Full": every commit is flushed to the disk before the entry's call returns (one
// flush of the write-ahead log). "Off": nothing is flushed; a killed server still loses
// nothing, as every write has reached the kernel, but a crash of the system may.
void applyLogMessaging(LogMessaging mode)
{
    QSqlQuery query(QSqlDatabase::database(kConnection, false));
    // Any mode other than LogMessagingOff ends up as FULL.
    const QString statement = QStringLiteral("PRAGMA synchronous = ")
            + (mode == LogMessagingOff ? QStringLiteral("OFF") : QStringLiteral("FULL"));
    if (!query.exec(statement)) {
        reportQueryError("Failed to set log messaging type",
                         QStringLiteral("LogManager::setLogMessaging"), query);
    }
}

DatabaseOpenRes openLogDatabase(const QString &path, LogMessaging mode)
{
    const QString origin = QStringLiteral("LogManager::setDatabaseFiles");
    // An empty folder given to setDatabaseFiles arrives here as an empty path and fails before the
    // connection is touched.
    if (path.isEmpty())
        return DatabaseOpenFailed;
    QSqlDatabase db = QSqlDatabase::database(kConnection, false);
    bool recreated = false;
    switch (openSqliteFile(db, path, origin)) {
    case SqliteOpened:
        break;
    case SqliteRecreated:
        recreated = true;
        break;
    case SqliteFailed:
        return DatabaseOpenFailed;
    }
    // The mode chosen before (or for an earlier file) holds from the first entry on.
    applyLogMessaging(mode);

    // The table list is read once, before anything is created, and the logmessages check below
    // relies on the same list.
    const QStringList tables = db.tables();
    const struct
    {
        const char *name;
        const char *statement;
    } statistics[] = {
        { "folderstat", "create table folderstat (folder text not null unique, first text not null, "
                        "last text not null, count integer not null, totaltime integer not null)" },
        { "jobstate", "create table jobstate (state text not null unique, first text not null, "
                      "last text not null, count integer not null, totaltime integer not null)" },
    };
    // A missing statistics table is created on its own; its unique key column is what lets
    // updateStatistics replace the one row per key.
    for (const auto &table : statistics) {
        if (tables.contains(QLatin1String(table.name)))
            continue;
        QSqlQuery query(db);
        if (!query.exec(QLatin1String(table.statement))) {
            reportQueryError("Failed to create table in database", origin, query);
            return DatabaseOpenFailed;
        }
    }

    DatabaseOpenRes result = DatabaseOpened;
    QSqlQuery query(db);
    if (tables.contains(QStringLiteral("logmessages"))) {
        // In SQLite, a bare column next to max() takes its value from the row holding the maximum,
        // so type and module here are those of the newest entry.
        if (!query.exec(QStringLiteral("select max(id), type, module from logmessages"))) {
            reportQueryError("Failed to get messages from database",
                             QStringLiteral("LogManager::getLogItems"), query);
            return DatabaseOpenFailed;
        }
        // The previous run ended cleanly only when its last entry is the stop entry.
        const bool stopped = query.next() && query.value(1).toString() == QLatin1String("end")
                && query.value(2).toString() == QLatin1String("Control");
        // An existing but empty table still yields one row of NULLs, so it also counts as not
        // closed.
        result = stopped ? DatabaseOpened : DatabaseNotClosed;
    } else if (!query.exec(QStringLiteral(
                       "create table logmessages (id integer primary key autoincrement, itemtime "
                       "text not null, type text not null, module text, operation text, argument "
                       "text, ticket text, flow text, element text, user text, folder text, "
                       "outfolder text, file text, outfile text)"))) {
        reportQueryError("Failed to create table in database", origin, query);
        return DatabaseOpenFailed;
    }
    // The first entry of the new file says why the entries before it are not there:
    // whoever reads the log after a damage looks here first, not in the technical log.
    if (recreated) {
        // A warning entry comes first when the file had to be recreated.
        insertControlEntry(kConnection, severityWord(SevWarning), QStringLiteral("StartUp"), origin,
                           sqliteRecreatedNotice(QStringLiteral("log"), path));
    }
    // Every open writes a start entry, so the next open finds "end" last only if stopServerLog ran
    // after this one.
    insertControlEntry(kConnection, QStringLiteral("start"), QStringLiteral("Server start"),
                       QStringLiteral("LogManager::startServerLog"));
    return result;
}

} // namespace

Singleton<LogManager> LogManager::m_pInstance;

LogManager::LogManager() : m_pThread(new DatabaseThread(kConnection))
{
    m_pThread->startAndWait();
}

LogManager::~LogManager()
{
    qDeleteAll(m_mJobRecords);
    m_mJobRecords.clear();
    // The prepared statement belongs to the connection, which the thread closes last.
    m_pThread->request(CloseDatabaseEvent, [this] { dropInsertQuery(); });
    delete m_pThread; // quits the event loop if still running and joins
}

LogManager *LogManager::instance()
{
    // The manager is created lazily on first use through the Singleton helper.
    return m_pInstance.instance([] { return new LogManager; });
}

void LogManager::finalize()
{
    m_pInstance.finalize([](LogManager *manager) { delete manager; });
}

// Opens or creates ServerLogs.db3 in the folder and returns how that went: failed, opened after a
// clean stop, or opened after a run that did not write its stop entry. The path and mode are
// copied under m_mutex so the lambda works on fixed values.
DatabaseOpenRes LogManager::setDatabaseFiles(const QString &folder)
{
    QMutexLocker locker(&m_mutex);
    m_sDatabaseFile = folder.isEmpty()
            ? QString()
            : QDir(folder).absoluteFilePath(QStringLiteral("ServerLogs.db3"));
    const QString path = m_sDatabaseFile;
    const LogMessaging mode = m_eLogMessaging;
    DatabaseOpenRes result = DatabaseOpenFailed;
    m_pThread->request(SetDatabaseEvent, [&] {
        // The statement prepared for the previous file is dropped first, so the next entry
        // prepares one on the new file.
        dropInsertQuery();
        result = openLogDatabase(path, mode);
    });
    return result;
}

QString LogManager::getDatabaseFile() const
{
    QMutexLocker locker(&m_mutex);
    return m_sDatabaseFile;
}

void LogManager::setLogMessaging(LogMessaging mode)
{
    QMutexLocker locker(&m_mutex);
    // Values other than Off and Full are ignored and the previous mode stays.
    if (mode != LogMessagingOff && mode != LogMessagingFull)
        return;
    // Kept so that a later setDatabaseFiles applies the same mode to the file it opens.
    m_eLogMessaging = mode;
    m_pThread->request(SetLogMessagingEvent, [mode] {
        // Without an open database the mode waits for setDatabaseFiles().
        if (QSqlDatabase::database(kConnection, false).isOpen())
            applyLogMessaging(mode);
    });
}

void LogManager::stopServerLog()
{
    // Whatever was logged before the stop comes before the stop entry.
    flushEntries();
    QMutexLocker locker(&m_mutex);
    m_pThread->request(StopLogEvent, [] {
        // This "end" entry is what openLogDatabase looks for as the last row on the next start.
        insertControlEntry(kConnection, QStringLiteral("end"), QStringLiteral("Server stop"),
                           QStringLiteral("LogManager::stopServerLog"));
    });
}

void LogManager::closeDatabase()
{
    QMutexLocker locker(&m_mutex);
    // The insert statement is released before the connection is closed.
    m_pThread->request(CloseDatabaseEvent, [this] { dropInsertQuery(); });
    m_pThread->close(CloseDatabaseEvent);
}

// Deletes log entries older than the given number of seconds, or all of them when seconds is -1,
// then compacts the file.
void LogManager::deleteLogItems(int seconds)
{
    QMutexLocker locker(&m_mutex);
    m_pThread->request(DeleteLogEvent, [seconds] {
        const QString origin = QStringLiteral("LogManager::deleteLogItems");
        QSqlDatabase db = QSqlDatabase::database(kConnection, false);
        QSqlQuery query(db);
        bool ok;
        if (seconds == -1) {
            ok = query.exec(QStringLiteral("delete from logmessages"));
        } else {
            // The cutoff has no milliseconds, so a stored stamp in the same second compares as
            // larger and is kept. With a cutoff ending "10:00:05", an entry at "10:00:05.300Z"
            // stays.
            query.prepare(QStringLiteral("delete from logmessages where itemtime < :itemtime"));
            // Compared as text with the stored stamps, like the driver's ISO form of a
            // date-time value.
            query.bindValue(QStringLiteral(":itemtime"),
                            QDateTime::currentDateTime().addSecs(-seconds).toString(
                                    QStringLiteral("yyyy-MM-ddThh:mm:ss")));
            ok = query.exec();
        }
        if (!ok)
            reportQueryError("Failed to delete messages from database", origin, query);
        // VACUUM runs even after a failed delete and shrinks the file to the rows that remain.
        QSqlQuery vacuum(db);
        if (!vacuum.exec(QStringLiteral("VACUUM")))
            reportQueryError("Failed to clean up database", origin, vacuum);
    });
}

void LogManager::deleteStatisticsItems()
{
    QMutexLocker locker(&m_mutex);
    m_pThread->request(DeleteStatEvent, [] {
        QSqlDatabase db = QSqlDatabase::database(kConnection, false);
        // Each table is emptied by its own statement, so a failure on one still lets the other be
        // cleared.
        for (const char *statement : { "delete from folderstat", "delete from jobstate" }) {
            QSqlQuery query(db);
            if (!query.exec(QLatin1String(statement))) {
                reportQueryError("Failed to delete messages from database",
                                 QStringLiteral("LogManager::deleteStatisticsItems"), query);
            }
        }
    });
}

// Keeps one row per key. The first stamp is kept from the existing row, last becomes now, count
// grows by one, and totaltime grows by the seconds since `since`. For example, a row with count 2
// and totaltime 30, with `since` ten seconds ago, becomes count 3 and totaltime 40. When there is
// no row, or the select fails, the counts start from zero and first is `since`.
void LogManager::updateStatistics(const QString &connection, const QString &table,
                                  const QString &column, const QString &key,
                                  const QDateTime &since, const QString &origin)
{
    QSqlDatabase db = QSqlDatabase::database(connection, false);
    QString first = stamp(since);
    qint64 count = 0;
    qint64 totaltime = 0;
    QSqlQuery select(db);
    // The column and table names are put into the text rather than bound, because SQL parameters
    // can carry only values.
    select.prepare(QStringLiteral("select %1, first, last, count, totaltime from %2 where %1 = :%1")
                           .arg(column, table));
    select.bindValue(QLatin1Char(':') + column, key);
    if (!select.exec()) {
        reportQueryError("Failed to select message from database", origin, select);
    } else if (select.next()) {
        first = select.value(1).toString();
        count = select.value(3).toLongLong();
        totaltime = select.value(4).toLongLong();
    }
    const QDateTime now = QDateTime::currentDateTime();
    QSqlQuery insert(db);
    // "insert or replace" overwrites the existing row through the unique key column instead of
    // adding a second one.
    insert.prepare(QStringLiteral("insert or replace into %2 (%1, first, last, count, totaltime) "
                                  "values (:%1, :first, :last, :count, :totaltime)")
                           .arg(column, table));
    insert.bindValue(QLatin1Char(':') + column, key);
    insert.bindValue(QStringLiteral(":first"), first);
    insert.bindValue(QStringLiteral(":last"), stamp(now));
    insert.bindValue(QStringLiteral(":count"), count + 1);
    insert.bindValue(QStringLiteral(":totaltime"), totaltime + since.secsTo(now));
    if (!insert.exec())
        reportQueryError("Failed to add message to database", origin, insert);
}

void LogManager::addJobStateItem(const QString &state, const QDateTime &since)
{
    QMutexLocker locker(&m_mutex);
    m_pThread->request(JobStateEvent, [&] {
        updateStatistics(kConnection, QStringLiteral("jobstate"), QStringLiteral("state"), state,
                         since, QStringLiteral("LogManager::addJobStateItem"));
    });
}

void LogManager::addFolderStatItem(const QString &folder, const QDateTime &since)
{
    QMutexLocker locker(&m_mutex);
    m_pThread->request(FolderStatEvent, [&] {
        updateStatistics(kConnection, QStringLiteral("folderstat"), QStringLiteral("folder"),
                         folder, since, QStringLiteral("LogManager::addFolderStatItem"));
    });
}

// Replaces `records` with every entry stamped strictly after `after`, in id order; when the query
// fails, the list comes back empty.
void LogManager::getLogRecords(const QDateTime &after, QList<LogRecord> &records)
{
    QMutexLocker locker(&m_mutex);
    const QString afterText = stamp(after);
    QList<LogRecord> rows;
    // Rows are collected in a local list inside the lambda and copied out afterwards.
    m_pThread->request(GetLogRecordsEvent, [&] {
        QSqlQuery query(QSqlDatabase::database(kConnection, false));
        // Forward only, since each row is read once, which lets the driver skip keeping rows for
        // scrolling back.
        query.setForwardOnly(true);
        query.prepare(QStringLiteral("select id, itemtime, type, module, flow, element, file, "
                                     "operation, argument, ticket from logmessages where "
                                     "itemtime>:itemtime order by id"));
        query.bindValue(QStringLiteral(":itemtime"), afterText);
        if (!query.exec()) {
            reportQueryError("Failed to select messages from database",
                             QStringLiteral("LogManagerThread::getLogRecords"), query);
            return;
        }
        while (query.next()) {
            LogRecord record;
            record.id = query.value(0).toString().toInt();
            record.itemtime = query.value(1).toString();
            // The stored text is kept as it is in itemtime and parsed once into time.
            record.time = parseStamp(record.itemtime);
            record.type = query.value(2).toString();
            record.module = query.value(3).toString();
            record.flow = query.value(4).toString();
            record.element = query.value(5).toString();
            record.file = query.value(6).toString();
            record.operation = query.value(7).toString();
            record.argument = query.value(8).toString();
            record.ticket = query.value(9).toString();
            rows.append(record);
        }
    });
    records = rows;
}

// Dropping is enough to reset, as the next insertEntry prepares the statement again.
void LogManager::dropInsertQuery()
{
    delete m_pInsertQuery;
    m_pInsertQuery = nullptr;
}

void LogManager::insertEntry(const PendingEntry &entry)
{
    const Severity severity = entry.severity;
    const LogMessage &message = entry.message;
    // The statement is prepared once and reused for every entry until dropInsertQuery.
    if (!m_pInsertQuery) {
        m_pInsertQuery = new QSqlQuery(QSqlDatabase::database(kConnection, false));
        m_pInsertQuery->prepare(QStringLiteral(
                "insert into logmessages (itemtime, type, module, operation, argument, ticket, "
                "flow, element, user, folder, outfolder, file, outfile) values (:itemtime, :type, "
                ":module, :operation, :argument, :ticket, :flow, :element, :user, :folder, "
                ":outfolder, :file, :outfile)"));
    }
    QSqlQuery &query = *m_pInsertQuery;
    // Positional binds follow the column order of the prepared statement, from itemtime at 0 to
    // outfile at 12. The stamp is the time the entry was queued, not written, so a batch keeps the
    // times of its callers.
    query.bindValue(0, stamp(entry.time));
    query.bindValue(1, severityWord(severity));
    query.bindValue(2, textOrNull(message.module));
    query.bindValue(3, textOrNull(message.operation));
    query.bindValue(4, textOrNull(message.argument));
    query.bindValue(5, textOrNull(message.ticket));
    query.bindValue(6, textOrNull(message.flow));
    query.bindValue(7, textOrNull(message.element));
    query.bindValue(8, textOrNull(message.user));
    query.bindValue(9, textOrNull(message.folder));
    query.bindValue(10, textOrNull(message.outfolder));
    query.bindValue(11, textOrNull(message.file));
    query.bindValue(12, textOrNull(message.outfile));
    const bool ok = query.exec();
    // finish resets the statement so it is not left active until the next entry.
    query.finish();
    if (!ok) {
        reportQueryError("Failed to add message into database",
                         QStringLiteral("LogManager::addLogItem"), query);
        // A statement prepared on a database that went away is of no further use.
        dropInsertQuery();
    }
}

// Builds the text returned through `output`: a heading, then one translated label and the entry's
// value per line for all thirteen fields. The labels are only marked for translation in the table
// and are translated here at call time. The time shown is taken now, so it can differ slightly
// from the stamp that commitEntry stores.
QString LogManager::composeEntryText(Severity severity, const LogMessage &message) const
{
    const struct
    {
        const char *label;
        QString value;
    } lines[] = {
        { QT_TRANSLATE_NOOP("QObject", "ItemTime: "), stamp(QDateTime::currentDateTime()) },
        { QT_TRANSLATE_NOOP("QObject", "Type: "), severityWord(severity) },
        { QT_TRANSLATE_NOOP("QObject", "Module: "), message.module },
        { QT_TRANSLATE_NOOP("QObject", "Operation: "), message.operation },
        { QT_TRANSLATE_NOOP("QObject", "Argument: "), message.argument },
        { QT_TRANSLATE_NOOP("QObject", "Ticket: "), message.ticket },
        { QT_TRANSLATE_NOOP("QObject", "Flow: "), message.flow },
        { QT_TRANSLATE_NOOP("QObject", "Element: "), message.element },
        { QT_TRANSLATE_NOOP("QObject", "User: "), message.user },
        { QT_TRANSLATE_NOOP("QObject", "Folder: "), message.folder },
        { QT_TRANSLATE_NOOP("QObject", "OutFolder: "), message.outfolder },
        { QT_TRANSLATE_NOOP("QObject", "File: "), message.file },
        { QT_TRANSLATE_NOOP("QObject", "OutFile: "), message.outfile },
    };
    QString text = translated("Message parameters:\n");
    for (const auto &line : lines)
        text += translated(line.label) + line.value + QLatin1Char('\n');
    return text;
}

void LogManager::addLogItem(unsigned jobId, Severity severity, const LogMessage &message,
                            QString *output)
{
    QMutexLocker locker(&m_mutex);
    // An unknown id writes nothing and leaves `output` as it was.
    const JobRecord *record = m_mJobRecords.value(jobId);
    if (!record) {
        logError(QStringLiteral("Unknown JobRecord Id"), QStringLiteral("LogManager::addLogItem"),
                 QStringLiteral("JobRecord Id"), QString::number(jobId));
        return;
    }
    const LogMessage entry = withJobDefaults(message, *record);
    if (output)
        *output = composeEntryText(severity, entry);
    // The lock is released before the entry is committed, so waiting for the database never holds
    // m_mutex, which every job record and progress call needs.
    locker.unlock();
    commitEntry(LogJobEvent, severity, entry);
}

void LogManager::addLogItem(const QString &sender, Severity severity, const LogMessage &message,
                            QString *output)
{
    QMutexLocker locker(&m_mutex);
    LogMessage entry = message;
    // Module entries take the sender name as module only when the message names no module.
    entry.module = defaulted(entry.module, sender);
    if (output)
        *output = composeEntryText(severity, entry);
    locker.unlock();
    commitEntry(LogSenderEvent, severity, entry);
}

// Queues one entry and waits until it is written, unless the calling thread is deferring commits.
// Each entry gets a sequence number from m_nQueuedEntries, and waitCommitted returns once
// m_nCommittedEntries has reached it.
void LogManager::commitEntry(int eventType, Severity severity, const LogMessage &message)
{
    std::unique_lock<std::mutex> lock(m_commitMutex);
    m_pendingEntries.push_back(PendingEntry {severity, message, QDateTime::currentDateTime()});
    const quint64 mine = ++m_nQueuedEntries;
    // A deferring thread only queues; its entries are written by the next commit of any thread or
    // by endDeferredCommits.
    if (m_deferringThread == std::this_thread::get_id())
        return;
    waitCommitted(lock, mine, eventType);
}

// Only one thread writes at a time. Say entries 1 to 3 are queued and thread A starts: it takes
// all three, writes them and sets the committed count to 3. Thread B, which queued entry 4
// meanwhile, waits on m_commitDone. It then finds 3 below 4 and writes the batch holding entry 4
// itself.
void LogManager::waitCommitted(std::unique_lock<std::mutex> &lock, quint64 upTo, int eventType)
{
    while (m_nCommittedEntries < upTo) {
        if (m_bCommitting) {
            m_commitDone.wait(lock);
            continue;
        }
        m_bCommitting = true;
        std::vector<PendingEntry> batch;
        // The queue is swapped out under the lock, so entries queued during the write form the
        // next batch.
        batch.swap(m_pendingEntries);
        const quint64 queued = m_nQueuedEntries;
        lock.unlock();
        // The thread object lives as long as the manager; after closeDatabase() the
        // request returns at once and the entries are dropped, as single entries were.
        m_pThread->request(eventType, [this, &batch] {
            QSqlDatabase db = QSqlDatabase::database(kConnection, false);
            // A single entry or a closed database skips the transaction, and a single insert
            // commits on its own.
            const bool grouped = batch.size() > 1 && db.isOpen() && db.transaction();
            for (const PendingEntry &entry : batch)
                insertEntry(entry);
            if (grouped && !db.commit()) {
                logError(QStringLiteral("Failed to add message into database"),
                         QStringLiteral("LogManager::addLogItem"), QStringLiteral("Error message"),
                         db.lastError().text());
                db.rollback();
            }
        });
        lock.lock();
        // The count taken with the batch, not upTo, is recorded, since the batch may hold entries
        // of other threads. Entries count as committed once handled, whether or not their inserts
        // succeeded.
        m_nCommittedEntries = queued;
        m_bCommitting = false;
        m_commitDone.notify_all();
    }
}

// Waits until every entry queued so far has been handled, writing the batch itself if no other
// thread is.
void LogManager::flushEntries()
{
    std::unique_lock<std::mutex> lock(m_commitMutex);
    waitCommitted(lock, m_nQueuedEntries, LogSenderEvent);
}

void LogManager::beginDeferredCommits()
{
    std::lock_guard<std::mutex> lock(m_commitMutex);
    // One thread at a time can defer; a second call moves the deferral to the new thread.
    m_deferringThread = std::this_thread::get_id();
}

void LogManager::endDeferredCommits()
{
    {
        std::lock_guard<std::mutex> lock(m_commitMutex);
        // Only the deferring thread can end its deferral; a call from any other thread changes
        // nothing and flushes nothing.
        if (m_deferringThread != std::this_thread::get_id())
            return;
        m_deferringThread = std::thread::id();
    }
    // Entries queued during the deferral are written now, as one batch when there are several.
    flushEntries();
}

// --- Job records -------------------------------------------------------------------

unsigned LogManager::issueJobId(const JobRecord &record)
{
    // Called with m_mutex held by both createLogInterface overloads. The record is copied onto the
    // heap and owned by m_mJobRecords until finalizeJob or the destructor frees it.
    const unsigned id = ++m_nLastJobId;
    m_mJobRecords.insert(id, new JobRecord(record));
    return id;
}

ILogInterface *LogManager::createLogInterface(const QString &module, const IJT *ticket,
                                              const Flow *flow)
{
    // Without a ticket or a flow there is no job, so the module name becomes the sender name of a
    // module log and no record or progress is kept.
    if (!ticket || !flow)
        return new SynchronizedLog(new BaseLog(this, module));
    // Read outside the manager's lock: the ticket and the flow report through the
    // message chain when something is missing.
    const IJTAction action = ticket->getActiveAction();
    const QString source = action.getProperty(XMLKey::SOURCEFILENAME);
    const QFileInfo sourceInfo(source);
    JobRecord record;
    record.module = module;
    if (!source.isEmpty()) {
        // The ticket is the prefix of the source file name, and the file is the same name without
        // it; with no source file both stay empty, as does the folder.
        record.ticket = FileManager::getPrefix(sourceInfo.fileName());
        record.file = FileManager::instance()->fileNameWithoutPrefix(sourceInfo.fileName());
        record.folder = sourceInfo.absolutePath();
    }
    record.flow = flow->getFlowName();
    const FlowObject element = flow->getFlowObject(action.getProperty(XMLKey::OBJECTID));
    // An object id that names no object in the flow leaves the element empty.
    if (!element.isNull())
        record.element = element.getFieldAsString(XMLKey::NAME);
    record.started = QDateTime::currentDateTime();
    record.progressLabel = translated("Preparing for the job execution...");
    record.progressValue = -1;
    // Jobs created from a ticket are listed in the progress information.
    record.shown = true;
    QMutexLocker locker(&m_mutex);
    return new SynchronizedLog(new BaseLog(this, issueJobId(record)));
}

ILogInterface *LogManager::createLogInterface(const QString &module, const QString &flow,
                                              const QString &element, bool shown)
{
    QMutexLocker locker(&m_mutex);
    JobRecord record;
    record.module = module;
    record.flow = flow;
    record.element = element;
    record.started = QDateTime::currentDateTime();
    record.progressLabel = translated("Preparing for the job execution...");
    record.progressValue = -1;
    record.shown = shown;
    // Unlike the ticket overload, this record has no ticket, folder or file, and `shown` decides
    // whether it appears in the progress information.
    return new SynchronizedLog(new BaseLog(this, issueJobId(record)));
}

void LogManager::changeJobParameters(unsigned jobId, const JobRecord &record)
{
    QMutexLocker locker(&m_mutex);
    JobRecord *stored = m_mJobRecords.value(jobId);
    if (!stored) {
        logError(QStringLiteral("Unknown JobRecord Id"), QStringLiteral("LogManager::changeJobName"),
                 QStringLiteral("JobRecord Id"), QString::number(jobId));
        return;
    }
    // Only non-empty fields replace stored ones, and started only when it is set; progress and the
    // shown flag are not changed here.
    stored->module = defaulted(record.module, stored->module);
    stored->ticket = defaulted(record.ticket, stored->ticket);
    stored->flow = defaulted(record.flow, stored->flow);
    stored->element = defaulted(record.element, stored->element);
    stored->folder = defaulted(record.folder, stored->folder);
    stored->file = defaulted(record.file, stored->file);
    if (!record.started.isNull())
        stored->started = record.started;
}

void LogManager::addProgressInfo(unsigned jobId, ProgressType type, const QVariant &value)
{
    QMutexLocker locker(&m_mutex);
    JobRecord *stored = m_mJobRecords.value(jobId);
    if (!stored) {
        logError(QStringLiteral("Unknown JobRecord Id"), QStringLiteral("LogManager::addProgressInfo"),
                 QStringLiteral("JobRecord Id"), QString::number(jobId));
        return;
    }
    if (type == ProgressTypeLabel) {
        stored->progressLabel = value.toString();
        return;
    }
    // Progress types other than label and value are ignored.
    if (type != ProgressTypeValue)
        return;
    // Worked cases: 150 becomes 100 and 40 becomes 40. A 0 becomes 0 only while no positive value
    // has arrived, so a stored 40 stays 40.
    const uint progress = value.toUInt();
    if (progress > 100)
        stored->progressValue = 100;
    else if (progress >= 1)
        stored->progressValue = int(progress);
    else if (stored->progressValue < 1)
        stored->progressValue = 0; // turns the initial -1 into 0, never resets a value
}

void LogManager::finalizeJob(unsigned jobId)
{
    QMutexLocker locker(&m_mutex);
    // Taking the record out means later entries, progress or changes for this id are refused as
    // unknown.
    JobRecord *stored = m_mJobRecords.take(jobId);
    if (!stored) {
        logError(QStringLiteral("Unknown JobRecord Id"), QStringLiteral("LogManager::finalizeJob"),
                 QStringLiteral("JobRecord Id"), QString::number(jobId));
        return;
    }
    delete stored;
}

// Returns an XML document with one item per job whose shown flag is set. Each item holds the job's
// context as attributes, the start stamp and the progress value (-1 before any arrives), with the
// progress label as its text.
QString LogManager::getProgressInfo()
{
    QMutexLocker locker(&m_mutex);
    QDomDocument document;
    QDomElement root = document.createElement(XMLKey::PROGRESSINFO);
    document.appendChild(root);
    for (auto it = m_mJobRecords.cbegin(); it != m_mJobRecords.cend(); ++it) {
        const JobRecord *record = it.value();
        if (!record->shown)
            continue;
        QDomElement item = document.createElement(XMLKey::PROGRESSITEM);
        item.setAttribute(XMLKey::MODULE, record->module);
        item.setAttribute(XMLKey::TICKET, record->ticket);
        item.setAttribute(XMLKey::FLOWNAME, record->flow);
        item.setAttribute(XMLKey::ELEMENTNAME, record->element);
        item.setAttribute(XMLKey::FOLDERNAME, record->folder);
        item.setAttribute(XMLKey::FILENAME, record->file);
        item.setAttribute(XMLKey::TIMESTAMP, stamp(record->started));
        item.setAttribute(XMLKey::PROGRESSVALUE, QString::number(record->progressValue));
        item.appendChild(document.createTextNode(record->progressLabel));
        root.appendChild(item);
    }
    // Indented by one space per level.
    return document.toString(1);
}

} // namespace CVCore
