#ifndef CVCORE_SQLITEFILE_P_H
#define CVCORE_SQLITEFILE_P_H

#include <QString>

class QSqlDatabase;

namespace CVCore {

enum SqliteOpenResult { SqliteOpened, SqliteRecreated, SqliteFailed };

// Opens the SQLite file `path` on `db` (a connection of the calling thread) and puts
// it in write-ahead-log mode (kept across opens; warned of where the file system
// refuses it). A file that is not a usable SQLite database (foreign bytes, truncated,
// empty) is moved aside under its name followed by ".backup", together with its
// "-wal", "-shm" and "-journal" companions, and a new database is created in its
// place; that is reported at error level ("Damaged database file was moved aside"),
// since whatever the file held is no longer seen by the server. Failures are reported
// with `origin` ("Can't backup old database file", "Can't open database").
SqliteOpenResult openSqliteFile(QSqlDatabase &db, const QString &path, const QString &origin);

// Where openSqliteFile() sets the damaged database `path` aside.
QString sqliteBackupPath(const QString &path);

// The job-log sentence for a user about the damaged `kind` ("log", "job") database
// `path` that openSqliteFile() set aside.
QString sqliteRecreatedNotice(const QString &kind, const QString &path);

} // namespace CVCore

#endif // CVCORE_SQLITEFILE_P_H
