#include "databases/sqlitefile_p.h"
#include "messages/messagelog.h"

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

} // namespace

SqliteOpenResult openSqliteFile(QSqlDatabase &db, const QString &path, const QString &origin)
{
    db.setDatabaseName(path);
    const bool existed = QFileInfo::exists(path);
    if (db.open() && looksUsable(db, path, existed))
        return SqliteOpened;
    db.close();

    SqliteOpenResult result = SqliteOpened;
    if (existed) {
        // An older backup gives way to the newer one: the file being set aside now is
        // the one somebody may want to look at.
        const QString backup = path + QStringLiteral(".backup");
        if (std::rename(QFile::encodeName(path).constData(), QFile::encodeName(backup).constData())
            != 0) {
            logError(QStringLiteral("Can't backup old database file"), origin,
                     QStringLiteral("File name"), path);
            return SqliteFailed;
        }
        result = SqliteRecreated;
    }
    if (!db.open() || !looksUsable(db, path, false)) {
        logError(QStringLiteral("Can't open database"), origin, QStringLiteral("Error message"),
                 db.lastError().text());
        db.close();
        return SqliteFailed;
    }
    return result;
}

} // namespace CVCore
