/*
 * Steps for two elements that take jobs out of the flow. ArchiveHandler::step builds a folder from
 * the element's store and the ticket's location path, picks a free name there and returns Consumed
 * with that path as deliverTo, or Fail when no name is free. RecycleBinHandler::start reads its
 * measures from a flow clone under the lock; step either moves the job to the system trash itself
 * or prunes the bin's own folder and delivers the job there. prune also runs from tick, with no
 * job arriving.
 */
#include "elements/archivehandler.h"

#include "elements/names.h"
#include "flowplan.h"
#include "road/jobboard.h"

#include "files/filehandler.h"
#include "flow/flow.h"
#include "flow/xmlkey.h"
#include "messages/messagelog.h"
#include "tickets/filemanager.h"
#include "tickets/ijt.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <algorithm>

using namespace CVCore;

StepOutcome ArchiveHandler::step(Job &job)
{
    StepOutcome outcome;
    const FlowObject object = job.flowClone->getFlowObject(element().id);
    // A negative level count counts as zero, which files the job straight into the store.
    const int levels = qMax(0, object.getFieldAsInt(XMLKey::SUBFOLDERLEVELS));
    QStringList tree = job.ticket->getLocationPath().split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // The date stands in only when the ticket has no location path, and then it counts as one
    // level; with SubfolderLevels 0 it is not used.
    if (tree.isEmpty())
        tree.append(QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")));
    QDir folder(element().store);
    // Levels beyond the path's depth are dropped: with 3 levels and the location "A/B", the job
    // goes two folders deep, named from A and B.
    for (int i = 0; i < qMin(levels, int(tree.size())); ++i)
        folder.setPath(folder.filePath(folderNameFrom(tree.at(i))));
    const QString name = QFileInfo(job.path).fileName();
    const QString filed
        = element().strip ? FileManager::instance()->fileNameWithoutPrefix(name) : name;
    const QString free = freeName(folder.path(), filed);
    if (free.isEmpty()) {
        outcome.kind = StepOutcome::Fail;
        outcome.reason = QStringLiteral("no free name for %1 in %2").arg(filed, folder.path());
        return outcome;
    }
    outcome.kind = StepOutcome::Consumed;
    // This step only chooses the path; the job is delivered there through deliverTo.
    outcome.deliverTo = QDir::cleanPath(folder.filePath(free));
    return outcome;
}

bool RecycleBinHandler::start(QString &error)
{
    {
        QMutexLocker locker(&m_lock);
        const std::unique_ptr<Flow> clone = flow()->cloneFlow();
        const FlowObject object = clone->getFlowObject(element().id);
        m_system = object.getFieldAsBool(XMLKey::SYSTEMRECBIN) != 0;
        m_strip = object.getFieldAsBool(XMLKey::STRIPUNIKNAME) != 0;
        m_keepJobs = qMax(0, object.getFieldAsInt(XMLKey::SAVENROFJOBS));
        m_keepMegabytes = qMax(0.0, object.getFieldAsDouble(XMLKey::SAVEMBOFJOBS));
        m_keepHours = qMax(0.0, object.getFieldAsDouble(XMLKey::SAVEHOURSOFJOBS));
    }
    return QueueHandler::start(error);
}

StepOutcome RecycleBinHandler::step(Job &job)
{
    StepOutcome outcome;
    outcome.kind = StepOutcome::Consumed;
    const QString name = QFileInfo(job.path).fileName();
    if (!m_system) {
        // The arriving job's size, at least 1 byte, makes prune count it as the newest job, so the
        // store is trimmed before the job comes in.
        prune(qMax<qint64>(1, FileHandler::getByteCount(job.path)));
        outcome.deliverTo = QDir(element().store).filePath(name);
        return outcome;
    }
    const QString inBin = m_strip ? FileManager::instance()->fileNameWithoutPrefix(name) : name;
    job.ticket->setState(Moved);
    if (!FileHandler::moveToRecycleBin(job.path, inBin)) {
        outcome.kind = StepOutcome::Fail;
        outcome.reason = QStringLiteral("The job could not be moved to the recycle bin");
        return outcome;
    }
    job.log->sendLogMessageOpWithArg(QStringLiteral("Remove"), QString(), SevInfo);
    m_host.board().printStep(flow()->plan().flowName, element().name, name,
                             QStringLiteral("-> recycle bin"));
    return outcome;
}

void RecycleBinHandler::prune(qint64 arriving)
{
    if (m_system || (m_keepJobs == 0 && m_keepMegabytes <= 0 && m_keepHours <= 0))
        return;
    QDir store(element().store);
    QFileInfoList jobs = store.entryInfoList(kJobEntries);
    // Newest first: the measures keep the latest jobs.
    std::sort(jobs.begin(), jobs.end(), [](const QFileInfo &a, const QFileInfo &b) {
        return a.lastModified() > b.lastModified();
    });
    const QDateTime now = QDateTime::currentDateTime();
    qint64 bytes = arriving;
    // With a job arriving, each stored job is one place further from the newest: with SaveNrOfJobs
    // 3, the count keeps only the two newest stored jobs.
    const int newer = arriving > 0 ? 1 : 0;
    for (int i = 0; i < jobs.size(); ++i) {
        const QFileInfo &job = jobs.at(i);
        // Sizes add up newest first, so once the running total passes the MB limit, every older
        // job fails the size test too.
        bytes += qMax<qint64>(0, FileHandler::getByteCount(job.absoluteFilePath()));
        const bool byCount = m_keepJobs > 0 && i + newer < m_keepJobs;
        const bool bySize = m_keepMegabytes > 0 && double(bytes) <= m_keepMegabytes * 1024 * 1024;
        // Age comes from each job's modification time; SaveHoursOfJobs 1.5 keeps jobs modified
        // within the last 5400000 ms.
        const bool byAge
            = m_keepHours > 0 && job.lastModified().msecsTo(now) < qint64(m_keepHours * 3600000);
        if (byCount || bySize || byAge)
            continue;
        // A failed delete is only logged; the job stays and is tried again at the next prune.
        if (!FileHandler::remove(job.absoluteFilePath(), false)) {
            logWarning(QStringLiteral("Can't remove a job from the recycle bin"),
                       QStringLiteral("RecycleBinHandler::prune"), QStringLiteral("Job"),
                       job.absoluteFilePath());
        }
    }
}
