#ifndef MIRELO_JOBLOGREADER_H
#define MIRELO_JOBLOGREADER_H

#include <QDateTime>
#include <QString>

class QTextStream;

// Which entries of the job log to print; empty or invalid members do not filter.
struct JobLogFilter
{
    QString flow;
    QString job; // a job id (five digits) or a job name with its unique prefix
    QDateTime since;
    QDateTime until;
};

// Prints the job log of a log database in human-readable form, one entry per line,
// each sentence made by the message catalogue. Opens the database read-only, so it
// can run beside a server that is writing it and never adds entries of its own.
bool printJobLog(const QString &databaseFile, const JobLogFilter &filter, QTextStream &out,
                 QString &error);

// A point in time from the command line: "yyyy-MM-dd[ hh:mm[:ss]]" (local time) or an
// age such as "90s", "30m", "2h", "1d" before now. Invalid when unreadable.
QDateTime parseTimeArgument(const QString &text);

#endif // MIRELO_JOBLOGREADER_H
