#include "folderjobs.h"

#include "files/filehandler.h"
#include "flow/flow.h"
#include "flow/flowobject.h"
#include "flow/xmlkey.h"
#include "flow/xmlvalues.h"
#include "messages/iloginterface.h"
#include "messages/logmanager.h"
#include "tickets/filemanager.h"
#include "tickets/ijt.h"
#include "watch/watchfolder.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QObject>

#include <cstdio>

using namespace CVCore;

namespace
{

const QString kArrivedLabel = QStringLiteral("Arrived");
const QString kFlowTimeFormat = QStringLiteral("dd.MM.yyyy hh:mm:ss.zzz");

QString cleanAbsolute(const QString &path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// The copies an element makes of a job are planned (names chosen) and written into the
// job's ticket before the first is made, so that a restart makes the same copies under
// the same names instead of new ones. One line per connection: id, tab, path.
QString copyPlanKey(const QString &elementId)
{
    return QStringLiteral("MireloCopiesFrom") + elementId;
}

QMap<QString, QString> readPlan(const QString &text)
{
    QMap<QString, QString> plan;
    for (const QString &line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const int tab = line.indexOf(QLatin1Char('\t'));
        if (tab > 0)
            plan.insert(line.left(tab), line.mid(tab + 1));
    }
    return plan;
}

QString writePlan(const QMap<QString, QString> &plan)
{
    QString text;
    for (auto it = plan.cbegin(); it != plan.cend(); ++it)
        text += it.key() + QLatin1Char('\t') + it.value() + QLatin1Char('\n');
    return text;
}

} // namespace

JobBoard::JobBoard(const QString &problemFilesFolder) : m_problemFilesFolder(problemFilesFolder) { }

void JobBoard::printStep(const QString &flow, const QString &element, const QString &job,
                         const QString &where)
{
    const QString line = QStringLiteral("%1  %2 / %3  %4  %5")
                             .arg(QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz")),
                                  flow, element, job, where);
    QMutexLocker locker(&m_mutex);
    std::fprintf(stdout, "%s\n", qPrintable(line));
    std::fflush(stdout);
}

void JobBoard::setWaiting(const QString &path, bool waiting)
{
    QMutexLocker locker(&m_mutex);
    if (waiting)
        m_waiting.insert(path);
    else
        m_waiting.remove(path);
}

bool JobBoard::isWaiting(const QString &path) const
{
    QMutexLocker locker(&m_mutex);
    return m_waiting.contains(path);
}

int JobBoard::waiting() const
{
    QMutexLocker locker(&m_mutex);
    return int(m_waiting.size());
}

// The job being handled: where it is, its ticket and its job log.
struct FolderJobs::Job
{
    QString path; // absolute, with the unique prefix once named
    QString original; // the name it arrived with, without prefix
    std::unique_ptr<IJT> ticket;
    std::unique_ptr<ILogInterface> log;
};

FolderJobs::FolderJobs(JobBoard *board, Flow *flow, const QString &elementId, const QString &folder,
                       const QList<Route> &routes)
    : m_board(board), m_flow(flow), m_elementId(elementId), m_folder(cleanAbsolute(folder)),
      m_routes(routes)
{
    const FlowObject element = m_flow->getFlowObject(m_elementId);
    m_elementName = element.getName();
    m_module = element.getFieldAsString(XMLKey::LOGMODULENAME);
    if (m_module.isEmpty())
        m_module = XMLValues::MOVE;
}

FolderJobs::~FolderJobs() = default;

QString FolderJobs::flowName() const
{
    return m_flow->getFlowName();
}

void FolderJobs::update(Subject *, int event, void *data)
{
    if (!data)
        return;
    const QString path = *static_cast<const QString *>(data);
    switch (event) {
    case Subject::EventNewItem:
    case Subject::EventItemChanged:
        // A stop waits for this thread: leave the rest for the next start, which finds
        // the files again.
        if (m_watchFolder && m_watchFolder->isStopRequested())
            return;
        if (QFileInfo::exists(path))
            handleItem(path);
        break;
    case Subject::EventItemRemoved:
        m_board->setWaiting(path, false);
        break;
    default:
        break;
    }
}

void FolderJobs::handleItem(const QString &path)
{
    m_board->setWaiting(path, false);
    Job job;
    QString error;
    job.ticket.reset(takeJob(path, job, error));
    if (!job.ticket) {
        // Not even named: the job log has no ticket to speak of, only this element.
        job.path = path;
        job.log.reset(
            LogManager::instance()->createLogInterface(m_module, flowName(), m_elementName, false));
        fail(job, error);
        return;
    }
    route(job);
}

bool FolderJobs::ticketExists(const QString &jobId) const
{
    const QString name = IJT::formatFileName(QStringLiteral("_%1_A").arg(jobId), false);
    const QString folder = IJT::getIJTSubdir(name);
    return !folder.isEmpty() && QFileInfo::exists(QDir(folder).filePath(name));
}

IJT *FolderJobs::takeJob(const QString &path, Job &job, QString &error)
{
    FileManager *files = FileManager::instance();
    const QFileInfo info(path);
    const QString name = info.fileName();
    const QString jobId = FileManager::getPrefix(name);
    bool renumber = false;

    if (!jobId.isEmpty() && ticketExists(jobId)) {
        std::unique_ptr<IJT> ticket(files->getFileIJT(path));
        if (ticket) {
            const QString active = ticket->getActiveFileName();
            const QFileInfo elsewhere(active);
            const bool here = cleanAbsolute(active) == cleanAbsolute(path);
            // The ticket names another place when the server stopped between writing the
            // ticket and moving the file, or someone moved the job by hand: the job is
            // here now. Only a live file under the same job id elsewhere means that this
            // one is a copy made outside the server, which becomes a job of its own.
            if (here || !elsewhere.exists()
                || FileManager::getPrefix(elsewhere.fileName()) != jobId) {
                job.path = cleanAbsolute(path);
                job.original = ticket->getOriginalFileName();
                if (job.original.isEmpty())
                    job.original = files->fileNameWithoutPrefix(name);
                job.log.reset(LogManager::instance()->createLogInterface(m_module, ticket.get(),
                                                                         m_flow.get()));
                if (!here || ticket->getFlowId() != m_flow->getId()) {
                    ticket->setFlowInfo(m_flow->getId(), m_flow->getFlowName());
                    arrive(ticket.get(), m_elementId, job.path);
                    if (!saveTicket(ticket.get(), job.path)) {
                        error = QObject::tr("The job ticket could not be saved");
                        return nullptr;
                    }
                    job.log.reset(LogManager::instance()->createLogInterface(m_module, ticket.get(),
                                                                             m_flow.get()));
                }
                return ticket.release();
            }
        }
        renumber = true;
    }

    // A new job. A name that already carries a unique prefix without a ticket was given
    // by this server just before it stopped (the counter is saved before a name is
    // used, so the number is never issued again): it keeps that name.
    job.original = files->fileNameWithoutPrefix(name);
    QString jobName = name;
    if (jobId.isEmpty() || renumber) {
        jobName = files->generateFileName(name, renumber, true);
        if (jobName.isEmpty()) {
            error = QObject::tr("No unique name could be given to the job");
            return nullptr;
        }
        if (!FileHandler::renameAddPrefix(path, jobName)) {
            error = QObject::tr("The job could not be renamed to %1").arg(jobName);
            return nullptr;
        }
        job.path = cleanAbsolute(info.dir().filePath(jobName));
        // The scan must not announce the new name as another new job.
        if (m_watchFolder)
            m_watchFolder->setKnownFile(job.path);
    } else {
        job.path = cleanAbsolute(path);
    }

    std::unique_ptr<IJT> ticket(IJT::createEmptyIJT());
    ticket->setFlowInfo(m_flow->getId(), m_flow->getFlowName());
    ticket->setOriginalFileName(job.original);
    // The path inside the job, which folder filters read: a job dropped into a folder
    // is at the top of its own tree.
    ticket->setOriginalPath(job.original);
    arrive(ticket.get(), m_elementId, job.path);
    if (!saveTicket(ticket.get(), job.path)) {
        job.log.reset(
            LogManager::instance()->createLogInterface(m_module, flowName(), m_elementName, false));
        error = QObject::tr("The job ticket could not be saved");
        return nullptr;
    }
    job.log.reset(LogManager::instance()->createLogInterface(m_module, ticket.get(), m_flow.get()));
    if (jobName != name) {
        job.log->sendLogMessageOpWithArg(QStringLiteral("Rename"), jobName, SevInfo);
        m_board->printStep(flowName(), m_elementName, name, QStringLiteral("named ") + jobName);
    }
    return ticket.release();
}

void FolderJobs::arrive(IJT *ticket, const QString &elementId, const QString &path) const
{
    const FlowObject element = m_flow->getFlowObject(elementId);
    IJTAction action = ticket->addAction(elementId, path, element.getType(), XMLValues::NORMAL);
    ticket->setActiveActionId(action.getProperty(XMLKey::ID_));

    const QString state = element.getFieldAsString(XMLKey::JOBSTATE);
    if (!state.isEmpty() && state != ticket->getJobState()) {
        const QString previous = ticket->getJobState();
        if (!previous.isEmpty() && ticket->getJobStateTime().isValid())
            LogManager::instance()->addJobStateItem(previous, ticket->getJobStateTime());
        ticket->setJobState(state);
    }
    QList<EmailInfo> emails = element.getEmailInfo();
    if (!emails.isEmpty())
        ticket->addEmailInfo(emails);
    if (element.getFieldAsBool(XMLKey::ATTACHHIERARCHYINFO)) {
        QString location = ticket->getLocationPath();
        if (location.isEmpty())
            location = QStringLiteral("/");
        const QString name = element.getName();
        ticket->setLocationPath(element.getFieldAsBool(XMLKey::INCLUDEFOLDERNAME)
                                    ? QStringLiteral("/") + name + location
                                    : location + QStringLiteral("/") + name);
    }
    ticket->setTimeStamp(QDateTime::currentDateTime().toString(kFlowTimeFormat), kArrivedLabel);
}

bool FolderJobs::saveTicket(IJT *ticket, const QString &path) const
{
    FileManager::instance()->setFileIJT(path, ticket);
    // setFileIJT reports a failed save but does not return it.
    const QString file = ticket->getFileName(true);
    return !file.isEmpty() && QFileInfo::exists(file);
}

void FolderJobs::countFolderTime(IJT *ticket) const
{
    const FlowObject element = m_flow->getFlowObject(m_elementId);
    if (!element.getFieldAsBool(XMLKey::MINISTAT))
        return;
    QString label;
    const QDateTime since = QDateTime::fromString(ticket->getTimeStamp(label), kFlowTimeFormat);
    if (label == kArrivedLabel && since.isValid())
        LogManager::instance()->addFolderStatItem(m_folder, since);
}

void FolderJobs::route(Job &job)
{
    const QFileInfo info(job.path);
    QList<const Route *> passing;
    QStringList refused;
    // "All Other Files" connections take only what none of their siblings passes, held
    // siblings included: a job for a held connection waits for it.
    for (int pass = 0; pass < 2 && passing.isEmpty(); ++pass) {
        for (const Route &route : m_routes) {
            if (route.allOtherFiles != (pass == 1))
                continue;
            const FlowObject connection = m_flow->getFlowObject(route.connectionId);
            if (connection.canTransmitFile(info, job.original, info.isDir()))
                passing.append(&route);
            else
                refused.append(route.label);
        }
    }
    if (passing.isEmpty()) {
        stay(job,
             QObject::tr("no connection passes the job (%1)")
                 .arg(refused.join(QStringLiteral(", "))));
        return;
    }
    QStringList held;
    for (const Route *route : std::as_const(passing)) {
        if (!m_flow->getFlowObject(route->connectionId).acceptFile())
            held.append(route->label);
    }
    if (!held.isEmpty()) {
        stay(job, QObject::tr("held by %1").arg(held.join(QStringLiteral(", "))));
        return;
    }
    if (passing.size() > 1 && !copyTo(job, passing.mid(1)))
        return;
    moveTo(job, *passing.first());
}

bool FolderJobs::copyTo(Job &job, const QList<const Route *> &routes)
{
    FileManager *files = FileManager::instance();
    const QString jobName = QFileInfo(job.path).fileName();
    const QString key = copyPlanKey(m_elementId);
    QMap<QString, QString> plan = readPlan(job.ticket->getPrivateData(key));
    bool planned = false;
    for (const Route *route : routes) {
        if (plan.contains(route->connectionId))
            continue;
        const QString name = files->generateFileName(jobName, true, true);
        if (name.isEmpty()) {
            fail(job, QObject::tr("No unique name could be given to a copy of the job"));
            return false;
        }
        plan.insert(route->connectionId, QDir(route->destinationFolder).filePath(name));
        planned = true;
    }
    if (planned && !job.ticket->setPrivateData(key, writePlan(plan))) {
        fail(job, QObject::tr("The job ticket could not be saved"));
        return false;
    }

    for (const Route *route : routes) {
        const QString target = plan.value(route->connectionId);
        // A copy made before an interruption is complete (copies appear in one step);
        // a stripped name is not unique, so there the copy is simply made again over it.
        if (!route->strip && QFileInfo::exists(target))
            continue;
        std::unique_ptr<IJT> copy(job.ticket->createUpdated());
        copy->setState(Copied);
        copy->setCopiedForConnection(route->connectionId);
        arrive(copy.get(), route->destinationId, target);
        if (!saveTicket(copy.get(), target)) {
            fail(job, QObject::tr("The ticket of a copy could not be saved"));
            return false;
        }
        QString out;
        if (!FileHandler::copy(job.path, target, out)) {
            QFile::remove(copy->getFileName(true));
            job.log->sendLogMessageOpWithArg(QStringLiteral("Copy"), QString(), QString(),
                                             QString(), QFileInfo(target).fileName(),
                                             route->destinationFolder, SevError);
            fail(job,
                 QObject::tr("The job could not be copied to %1").arg(route->destinationFolder));
            return false;
        }
        job.log->sendLogMessageOpWithArg(QStringLiteral("Copy"), QString(), QString(), QString(),
                                         QFileInfo(out).fileName(), route->destinationFolder,
                                         SevInfo);
        m_board->printStep(
            flowName(), m_elementName, jobName,
            QStringLiteral("copied to %1 as %2 (%3)")
                .arg(route->destinationName, QFileInfo(out).fileName(), route->label));
        if (route->endPoint)
            m_board->jobDone();
    }
    return true;
}

void FolderJobs::moveTo(Job &job, const Route &route)
{
    const QString jobName = QFileInfo(job.path).fileName();
    const QString target = QDir(route.destinationFolder).filePath(jobName);
    countFolderTime(job.ticket.get());
    // Write-ahead: the ticket names the destination before the file goes there. A stop
    // in between leaves the job here with a ticket naming a place where it is not,
    // which the next start recognises.
    job.ticket->setState(Moved);
    arrive(job.ticket.get(), route.destinationId, target);
    if (!saveTicket(job.ticket.get(), target)) {
        fail(job, QObject::tr("The job ticket could not be saved"));
        return;
    }
    QString out;
    if (!FileHandler::rename(job.path, target, out, true)) {
        job.log->sendLogMessageOpWithArg(QStringLiteral("Move"), QString(), QString(), QString(),
                                         jobName, route.destinationFolder, SevError);
        fail(job, QObject::tr("The job could not be moved to %1").arg(route.destinationFolder));
        return;
    }
    job.log->sendLogMessageOpWithArg(QStringLiteral("Move"), QString(), QString(), QString(),
                                     QFileInfo(out).fileName(), route.destinationFolder, SevInfo);
    m_board->printStep(flowName(), m_elementName, jobName,
                       QStringLiteral("-> %1 (%2)").arg(route.destinationName, route.label));
    if (route.endPoint)
        m_board->jobDone();
}

void FolderJobs::stay(Job &job, const QString &reason)
{
    job.log->sendLogMessageOpWithArg(QStringLiteral("Move"), reason, SevWarning);
    m_board->setWaiting(job.path, true);
    m_board->printStep(flowName(), m_elementName, QFileInfo(job.path).fileName(),
                       QStringLiteral("stays: ") + reason);
}

void FolderJobs::fail(Job &job, const QString &reason)
{
    const QString name = QFileInfo(job.path).fileName();
    job.log->sendLogMessageOpWithArg(QStringLiteral("Move"), reason, SevError);
    const QString problems = m_board->problemFilesFolder();
    FileHandler::moveProblemFile(job.path, problems, reason, job.log.get());
    const QString target = QDir(problems).filePath(name);
    if (!QFileInfo::exists(job.path) && QFileInfo::exists(target)) {
        if (job.ticket && !FileManager::getPrefix(name).isEmpty()) {
            job.ticket->setState(Failed);
            saveTicket(job.ticket.get(), target);
        }
        m_board->jobFailed();
        m_board->printStep(flowName(), m_elementName, name,
                           QStringLiteral("-> problem files: ") + reason);
        return;
    }
    // Not even the problem files folder takes it: it stays, and says so.
    m_board->setWaiting(job.path, true);
    m_board->printStep(flowName(), m_elementName, name, QStringLiteral("stays: ") + reason);
}
