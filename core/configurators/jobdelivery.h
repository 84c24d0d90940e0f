#ifndef CVCORE_JOBDELIVERY_H
#define CVCORE_JOBDELIVERY_H

#include "corvanecore_global.h"

#include <QString>

namespace CVCore
{

class IJT;
class ILogInterface;

// One file a configurator's job hands on over one of its connections.
struct OutputCopy
{
    QString file; // the file made for the job (in its temporary folder)
    QString name; // the name it is delivered under
    QString folder; // the folder of the destination element
    QString connectionId;
    QString destinationId;
    // The first copy a job delivers continues the job's own ticket; every further copy
    // (already given a unique name of its own) is a new child job.
    bool continuation = false;
    int level = 0; // the traffic-light level of the job's result the copy follows
};

// Where a configurator's job goes: its outputs to the elements behind its connections,
// its source out of the flow or to the problem files folder. The job frame decides what
// goes where; a delivery carries it out. The built-in one, FolderJobDelivery, writes
// straight into the destination folders; a host with its own record of jobs supplies
// another (ICorvanePlugin::setJobDelivery) that keeps that record right.
class CORVANECORE_EXPORT JobDelivery
{
public:
    virtual ~JobDelivery();
    // Delivers `copy` for the job of `ticket`. `used` receives the path the copy took
    // (or will take); false, with `error`, when it could not be delivered.
    virtual bool deliver(const OutputCopy &copy, const IJT *ticket, QString &used, QString &error)
        = 0;
    // True when deliver() puts the copy in its place, which the frame then reports in the
    // job log; false for a delivery that only takes the copy over and reports the copy
    // itself once it is made.
    virtual bool copiesAreFinal() const { return true; }
    // The job's source leaves the flow. False when it could not be removed.
    virtual bool removeSource(const QString &path) = 0;
    // The job's source goes to the problem files folder, with the reason.
    virtual void moveSourceToProblemFiles(const QString &path, const QString &problemFolder,
                                          const QString &reason, ILogInterface *log)
        = 0;
};

// Copies into the destination folder, held back from the watch folders until the copy's
// ticket is registered under the name the copy really took.
class CORVANECORE_EXPORT FolderJobDelivery : public JobDelivery
{
public:
    bool deliver(const OutputCopy &copy, const IJT *ticket, QString &used, QString &error) override;
    bool removeSource(const QString &path) override;
    void moveSourceToProblemFiles(const QString &path, const QString &problemFolder,
                                  const QString &reason, ILogInterface *log) override;
};

} // namespace CVCore

#endif // CVCORE_JOBDELIVERY_H
