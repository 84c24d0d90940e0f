#ifndef MIRELO_ARCHIVEHANDLER_H
#define MIRELO_ARCHIVEHANDLER_H

#include "elements/queuehandler.h"

#include <QMutex>

// Archive Hierarchy: files each job into a folder tree below its "Path" and takes it out
// of the flow. The tree is the job's hierarchy location, "SubfolderLevels" levels deep;
// a job without one is filed by the day it arrives ("yyyy-MM-dd"). "StripUnikName"
// files it under its name without the unique prefix. An archived job is never
// overwritten: a second job of the same name gets "name (2).ext", and so on.
class ArchiveHandler : public QueueHandler
{
public:
    using QueueHandler::QueueHandler;

    StepOutcome step(Job &job) override;
    // Free names are only free while no other job of the element is being filed.
    QMutex *stepLock() override { return &m_lock; }

private:
    QMutex m_lock;
};

// Recycle Bin: takes jobs out of the flow. With "SystemRecBin" they go to the user's
// trash (the freedesktop.org trash of the server's account, from which they can be
// restored), under their name without the unique prefix when "StripUnikName" says so.
// Otherwise the bin keeps them in its own folder ("Path") and deletes the oldest when
// none of "SaveNrOfJobs" (the latest N jobs), "SaveMbOfJobs" (the latest jobs up to N
// MB) and "SaveHoursOfJobs" (jobs younger than N hours) keeps them any more; a measure of
// 0 keeps nothing by itself, and with all three at 0 nothing is ever deleted.
class RecycleBinHandler : public QueueHandler
{
public:
    using QueueHandler::QueueHandler;

    bool start(QString &error) override;
    StepOutcome step(Job &job) override;
    QMutex *stepLock() override { return &m_lock; }

protected:
    void tick() override { prune(0); }

private:
    // Deletes what no measure keeps; `arriving` bytes of a job about to come in count as
    // the newest job.
    void prune(qint64 arriving);

    QMutex m_lock;
    bool m_system = true;
    bool m_strip = true;
    qint64 m_keepJobs = 0;
    double m_keepMegabytes = 0;
    double m_keepHours = 0;
};

#endif // MIRELO_ARCHIVEHANDLER_H
