#ifndef CVCORE_LOGMESSAGE_H
#define CVCORE_LOGMESSAGE_H

#include "corvanecore_global.h"

#include <QDateTime>
#include <QString>

namespace CVCore
{

// One job log entry as it is written: the words module, operation and argument plus the
// job's context. The log database stores the words, not a finished sentence; an empty
// field means "not given" (a job log fills the empty context fields of its own job).
struct LogMessage
{
    QString module;
    QString operation;
    QString argument;
    QString ticket;
    QString flow;
    QString element;
    QString user;
    QString folder;
    QString outfolder;
    QString file;
    QString outfile;
};

// What kind of entry it is. The word of each value is what the log database stores in its
// type column and what the message catalogue matches, so the words never change.
// A fixed underlying type: a stored or passed value outside the list is still a value
// (stored as "info"), not undefined behaviour.
enum Severity : int { SevInfo = 0, SevWarning, SevError, SevStart, SevProgress, SevEnd };

// The stored word of a severity; a value outside the enumeration is stored as "info".
inline QString severityWord(Severity severity)
{
    switch (severity) {
    case SevInfo:
        break;
    case SevWarning:
        return QStringLiteral("warning");
    case SevError:
        return QStringLiteral("error");
    case SevStart:
        return QStringLiteral("start");
    case SevProgress:
        return QStringLiteral("progress");
    case SevEnd:
        return QStringLiteral("end");
    }
    return QStringLiteral("info");
}

// One stored entry as read back from the log database, oldest first.
struct LogRecord
{
    int id = 0;
    QString itemtime; // the time stamp text as stored, "yyyy-MM-ddThh:mm:ss.zzzZ"
    QDateTime time; // the same time stamp, parsed
    QString type; // stored severity word
    QString module;
    QString flow;
    QString element;
    QString file;
    QString operation;
    QString argument;
    QString ticket;
};

} // namespace CVCore

#endif // CVCORE_LOGMESSAGE_H
