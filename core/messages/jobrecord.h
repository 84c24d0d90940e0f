#ifndef CVCORE_JOBRECORD_H
#define CVCORE_JOBRECORD_H

#include "corvanecore_global.h"

#include <QDateTime>
#include <QString>

namespace CVCore
{

// The context and progress of one running job, kept in memory while the job's log object
// lives. The context fills the empty fields of every entry written for the job; a copy is
// what changeJobParameters passes.
struct JobRecord
{
    QString module; // module word of the job's entries
    QString ticket; // the job's unique file prefix
    QString flow;
    QString element;
    QString folder; // absolute path of the folder of the job's source file
    QString file; // source file name without its prefix
    QDateTime started; // when the log object was created
    QString progressLabel;
    int progressValue = -1; // -1 until a value arrives, then 0 to 100
    bool shown = false; // whether the job is listed in the progress information
};

} // namespace CVCore

#endif // CVCORE_JOBRECORD_H
