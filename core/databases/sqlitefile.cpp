#include "databases/sqlitefile_p.h"
#include "messages/messagelog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <cstdio>

namespace CVCore {

namespace {

// QSQLITE's open() succeeds on any file; a foreign or damaged one shows only at the
// first statement. The header names the format, and quick_check reads every page, so
// a truncated file is found here rather than in the middle of the run. An empty file
// is no database either: it holds nothing worth keeping.
bool looksUsable(QSqlDatabase &db, const QString &path, bool existed)
{
    // SQLite creates a new file empty, so only a file that was there before must
    // carry the header.
    if (existed) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly) || file.read(16) != QByteArray("SQLite format 3", 16))
            return false;
    }
    QSqlQuery probe(db);
    if (!probe.exec(QStringLiteral("PRAGMA quick_check")) || !probe.next())
        return false;
    return probe.value(0).toString() == QLatin1String("ok");
}

// The companions SQLite keeps beside a database: the write-ahead log and its index,
// and the rollback journal. They belong to the file they were written for.
const char *const kCompanionSuffixes[] = { "-wal", "-shm", "-journal" };

bool renameFile(const QString &from, const QString &to)
{
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

// Sets the damaged database `path` aside as `backup`, its companions first: a log left
// beside a new file of the same name could be taken for its own, and the backup is only
// complete with its log. Companions of an older backup that the new one has not are
// removed, so that none is ever applied to the wrong file.
bool moveAside(const QString &path, const QString &backup)
{
    for (const char *suffix : kCompanionSuffixes) {
        const QString companion = path + QLatin1String(suffix);
        const QString target = backup + QLatin1String(suffix);
        if (QFileInfo::exists(companion)) {
            if (!renameFile(companion, target))
                return false;
        } else if (QFileInfo::exists(target) && !QFile::remove(target)) {
            return false;
        }
    }
    return renameFile(path, backup);
}

// In write-ahead-log mode a commit appends to the log and flushes it once, where the
// rollback journal costs four flushes and a file deletion; readers in other processes
// keep reading while the log is written. A file system that cannot share the log's
// memory index answers with another mode, which is kept.
void useWriteAheadLog(QSqlDatabase &db, const QString &path, const QString &origin)
{
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("PRAGMA journal_mode = WAL")) || !query.next()) {
        logWarning(QStringLiteral("Can't switch database to write-ahead logging"), origin,
                   QStringLiteral("File name"), path, QStringLiteral("Error message"),
                   query.lastError().text());
        return;
    }
    const QString mode = query.value(0).toString();
    if (mode.compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0) {
        logWarning(QStringLiteral("Database keeps its journal mode: write-ahead logging is not "
                                  "possible here"),
                   origin, QStringLiteral("File name"), path, QStringLiteral("Journal mode"), mode);
    }
}

} // namespace

QString sqliteBackupPath(const QString &path)
{
    return path + QStringLiteral(".backup");
}

QString sqliteRecreatedNotice(const QString &kind, const QString &path)
{
    return QStringLiteral("the %1 database %2 was damaged; it was moved to %3 and a new one "
                          "was created")
        .arg(kind, QDir::toNativeSeparators(path),
             QDir::toNativeSeparators(sqliteBackupPath(path)));
}

SqliteOpenResult openSqliteFile(QSqlDatabase &db, const QString &path, const QString &origin)
{
    db.setDatabaseName(path);
    const bool existed = QFileInfo::exists(path);
    if (db.open() && looksUsable(db, path, existed)) {
        useWriteAheadLog(db, path, origin);
        return SqliteOpened;
    }
    db.close();

    SqliteOpenResult result = SqliteOpened;
    if (existed) {
        // An older backup gives way to the newer one: the file being set aside now is
        // the one somebody may want to look at.
        const QString backup = sqliteBackupPath(path);
        if (!moveAside(path, backup)) {
            logError(QStringLiteral("Can't backup old database file"), origin,
                     QStringLiteral("File name"), path);
            return SqliteFailed;
        }
        // Said here, before the new file exists: should the creation fail, the report
        // still tells where the old contents went.
        logError(QStringLiteral("Damaged database file was moved aside; a new one is created"),
                 origin, QStringLiteral("File name"), path, QStringLiteral("Moved to"), backup);
        result = SqliteRecreated;
    }
    if (!db.open() || !looksUsable(db, path, false)) {
        logError(QStringLiteral("Can't open database"), origin, QStringLiteral("Error message"),
                 db.lastError().text());
        db.close();
        return SqliteFailed;
    }
    useWriteAheadLog(db, path, origin);
    return result;
}

} // namespace CVCore
