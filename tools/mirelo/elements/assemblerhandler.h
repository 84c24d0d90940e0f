#ifndef MIRELO_ASSEMBLERHANDLER_H
#define MIRELO_ASSEMBLERHANDLER_H

#include "elements/queuehandler.h"

#include <QMap>
#include <QMutex>

#include <memory>

// Job Assembler: collects the jobs that reach it into a job folder and sends the folder
// on as one job once it is complete.
//
// An assembly in progress lives in the element's queue under a hidden folder
// (".assembly/<key>"), with a small state file beside it that is written before anything
// it describes is done, so a server stopped at any moment finds it again as it was:
// every job is either still waiting in the queue or inside the assembly, never both,
// never neither. The folder is named by "JobFolderName" (a script expression may build
// it from the first job), where a run of "?" becomes the element's next number from the
// counters file, as many digits as there are question marks.
//
// "MergeByFileName" keeps one assembly per name body (the name without prefix and
// extension); otherwise all jobs go into one. An assembly is complete when it holds
// "CompleteJobFileNumber" files, when "CompleteJobInterval" minutes have passed since it
// began, or when "JobCopmplete" (a script expression) says so for the job just added.
// With none of these set, an assembly is complete once no job has come for two scan
// periods and none waits in the queue: what arrives together leaves together.
// "SubfolderLevels" levels of each job's hierarchy location become subfolders inside the
// job folder, "StripUnikName" removes the unique prefixes of the files placed in it.
//
// The complete folder gets a unique name and a ticket (a child of its first job's
// ticket) and goes back into the queue, marked, so that its next step sends it on.
class AssemblerHandler : public QueueHandler
{
public:
    using QueueHandler::QueueHandler;

    bool start(QString &error) override;
    StepOutcome step(Job &job) override;
    QMutex *stepLock() override { return &m_lock; }

    // The hidden folder of the open assemblies inside a queue.
    static QString assembliesFolderName() { return QStringLiteral(".assembly"); }

protected:
    void tick() override;

private:
    struct Assembly
    {
        QString key;
        QString name; // the job folder's name, without prefix
        QString parent; // the job id of its first job
        qint64 created = 0; // ms since the epoch
        qint64 added = 0; // when the last job went in
        QString target; // once completing: the name it leaves under
    };

    QString storeFolder() const;
    QString folderOf(const QString &key) const;
    QString stateFile(const QString &key) const;
    bool readState(const QString &key, Assembly &assembly) const;
    bool writeState(const Assembly &assembly) const;
    QMap<QString, Assembly> openAssemblies() const;
    // Starts an assembly for `job`: its name, its state. Empty with `error` on failure.
    bool begin(Job &job, const QString &key, Assembly &assembly, QString &error);
    // Moves the complete assembly into the queue as a new job and hands it on.
    void complete(Assembly assembly);
    bool completeByRule(const Assembly &assembly, qint64 now, bool jobsWaiting) const;
    int filesIn(const QString &folder) const;

    QMutex m_lock;
    // The completion rules, read once at start.
    int m_fileNumber = 0;
    int m_intervalMinutes = 0;
    bool m_hasCompleteField = false;
    bool m_merge = false;
    int m_levels = 0;
    bool m_strip = false;
    // The element's own clone of the flow, for the timer's work (m_lock).
    std::unique_ptr<CVCore::Flow> m_flow;
};

#endif // MIRELO_ASSEMBLERHANDLER_H
