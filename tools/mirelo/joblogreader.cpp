#include "joblogreader.h"

#include "messages/iloginterface.h"
#include "messages/logmessage.h"
#include "tickets/filemanager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTextStream>
#include <QUrl>

using namespace CVCore;

namespace
{

// The log database's own time stamp form (local time, T and Z literal), so that the
// text comparison in SQL orders as the times do.
const QString kStampFormat = QStringLiteral("yyyy-MM-ddThh:mm:ss.zzzZ");
const QString kConnection = QStringLiteral("MireloJobLogReader");

// Whether the file's header says write-ahead-log mode (read and write versions 2).
bool inWalMode(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray header = file.read(20);
    return header.size() == 20 && header.at(18) == 2 && header.at(19) == 2;
}

} // namespace

QDateTime parseTimeArgument(const QString &text)
{
    const QString value = text.trimmed();
    static const QRegularExpression age(QStringLiteral("^(\\d+)([smhd])$"));
    const QRegularExpressionMatch match = age.match(value);
    if (match.hasMatch()) {
        const qint64 amount = match.captured(1).toLongLong();
        const QChar unit = match.captured(2).at(0);
        const qint64 seconds = unit == QLatin1Char('s') ? amount
            : unit == QLatin1Char('m')                  ? amount * 60
            : unit == QLatin1Char('h')                  ? amount * 3600
                                                        : amount * 86400;
        return QDateTime::currentDateTime().addSecs(-seconds);
    }
    for (const char *format : {"yyyy-MM-dd hh:mm:ss", "yyyy-MM-ddThh:mm:ss", "yyyy-MM-dd hh:mm",
                               "yyyy-MM-ddThh:mm", "yyyy-MM-dd"}) {
        const QDateTime time = QDateTime::fromString(value, QLatin1String(format));
        if (time.isValid())
            return time;
    }
    return QDateTime();
}

bool printJobLog(const QString &databaseFile, const JobLogFilter &filter, QTextStream &out,
                 QString &error)
{
    if (!QFileInfo(databaseFile).isFile()) {
        error = QStringLiteral("There is no job log yet: %1 does not exist").arg(databaseFile);
        return false;
    }
    bool ok = true;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), kConnection);
        // A database in write-ahead-log mode that no server holds open has no log
        // ("-wal") and no index ("-shm") beside it. A read-only connection would create
        // both, owned by whoever reads, and leave them there: a server running as
        // another user could then not open its own database, and a reader without
        // write access to the folder is refused. The file then holds every entry and is
        // read as it stands. (A server starting during the read writes its log aside;
        // the read sees the entries from before.) While a server runs, or after it was
        // killed, the log is there and is read through it.
        if (inWalMode(databaseFile) && !QFileInfo::exists(databaseFile + QStringLiteral("-wal"))) {
            db.setConnectOptions(
                QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_OPEN_URI;QSQLITE_BUSY_TIMEOUT=5000"));
            db.setDatabaseName(QUrl::fromLocalFile(QFileInfo(databaseFile).absoluteFilePath())
                                   .toString(QUrl::FullyEncoded)
                               + QStringLiteral("?immutable=1"));
        } else {
            db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=5000"));
            db.setDatabaseName(databaseFile);
        }
        QString sql = QStringLiteral(
            "select itemtime, type, module, flow, element, file, operation, argument, ticket, "
            "outfolder, outfile from logmessages where 1 = 1");
        if (!filter.flow.isEmpty())
            sql += QStringLiteral(" and flow = :flow");
        QString jobId = FileManager::getPrefix(filter.job);
        if (jobId.isEmpty())
            jobId = filter.job;
        if (!jobId.isEmpty())
            sql += QStringLiteral(" and upper(ticket) = upper(:ticket)");
        if (filter.since.isValid())
            sql += QStringLiteral(" and itemtime >= :since");
        if (filter.until.isValid())
            sql += QStringLiteral(" and itemtime <= :until");
        sql += QStringLiteral(" order by id");
        QSqlQuery query(db);
        if (!db.open() || !query.prepare(sql)) {
            error = QStringLiteral("Couldn't read the job log %1: %2")
                        .arg(databaseFile,
                             db.isOpen() ? query.lastError().text() : db.lastError().text());
            ok = false;
        } else {
            if (!filter.flow.isEmpty())
                query.bindValue(QStringLiteral(":flow"), filter.flow);
            if (!jobId.isEmpty())
                query.bindValue(QStringLiteral(":ticket"), jobId);
            if (filter.since.isValid())
                query.bindValue(QStringLiteral(":since"), filter.since.toString(kStampFormat));
            if (filter.until.isValid())
                query.bindValue(QStringLiteral(":until"), filter.until.toString(kStampFormat));
            if (!query.exec()) {
                error = QStringLiteral("Couldn't read the job log %1: %2")
                            .arg(databaseFile, query.lastError().text());
                ok = false;
            }
            while (ok && query.next()) {
                LogRecord record;
                record.itemtime = query.value(0).toString();
                record.time = QDateTime::fromString(record.itemtime, kStampFormat);
                record.type = query.value(1).toString();
                record.module = query.value(2).toString();
                record.flow = query.value(3).toString();
                record.element = query.value(4).toString();
                record.file = query.value(5).toString();
                record.operation = query.value(6).toString();
                record.argument = query.value(7).toString();
                record.ticket = query.value(8).toString();
                const QString outfolder = query.value(9).toString();
                const QString outfile = query.value(10).toString();

                QString where = record.flow.isEmpty() ? ILogInterface::formatModule(record.module)
                    : record.element.isEmpty()
                    ? record.flow
                    : QStringLiteral("%1 / %2").arg(record.flow, record.element);
                QString job;
                if (!record.ticket.isEmpty())
                    job = QStringLiteral("_%1_%2").arg(record.ticket, record.file);
                else
                    job = record.file;
                QString line
                    = QStringLiteral("%1  %2  %3")
                          .arg(record.time.isValid()
                                   ? record.time.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"))
                                   : record.itemtime)
                          .arg(record.type, -8)
                          .arg(where);
                if (!job.isEmpty())
                    line += QStringLiteral("  ") + job;
                line += QStringLiteral(": ") + ILogInterface::formatMessage(record);
                if (!outfolder.isEmpty() || !outfile.isEmpty())
                    line += QStringLiteral(" -> ") + QDir(outfolder).filePath(outfile);
                out << line << '\n';
            }
        }
    }
    QSqlDatabase::removeDatabase(kConnection);
    return ok;
}
