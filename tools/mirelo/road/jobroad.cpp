#include "road/jobroad.h"

#include "elements/elementhandler.h"
#include "road/connectionchooser.h"
#include "road/diskspace.h"
#include "road/jobboard.h"
#include "road/pathclaims.h"
#include "script/scriptevaluator.h"

#include "files/filehandler.h"
#include "flow/flowobject.h"
#include "flow/xmlkey.h"
#include "flow/xmlvalues.h"
#include "messages/logmanager.h"
#include "messages/messagelog.h"
#include "tickets/filemanager.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <QObject>

#include <algorithm>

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

// The same for the outputs of a step (one line per output index and connection), so a
// step run again after a stop delivers under the names of the first run.
QString outputPlanKey(const QString &elementId)
{
    return QStringLiteral("MireloOutputsFrom") + elementId;
}

// Set in a job's ticket before the step's last output continues the job: the file the job
// had at the element, which the road removes next. A stop in between leaves it there, with
// a ticket that names the continuation; the next start recognises it by this.
const QString kLeftBehindKey = QStringLiteral("MireloLeftBehind");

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

// Where the ticket's file lies (or would): its folder may not exist yet.
QString ticketFolder(const IJT &ticket)
{
    return QFileInfo(ticket.getFileName(true)).absolutePath();
}

} // namespace

JobRoad::JobRoad(JobBoard &board, PathClaims &claims) : m_board(board), m_claims(claims) { }

void JobRoad::run(ElementHandler &handler, const QString &announced, FlowClones &clones)
{
    // Held until the job has left: the element decides with what the others left behind.
    QMutexLocker stepLocker(handler.stepLock());
    const QString path = handler.stepLock()
        ? handler.chooseJob(announced, clones.flowFor(handler.flow()))
        : announced;
    Job job;
    walk(handler, path, clones, job);
    if (!job.spaceFolder.isEmpty()) {
        if (m_board.waitForSpace(JobBoard::SpaceWait {handler.shared_from_this(), job.path,
                                                      job.spaceFolder, job.spaceNeeded})) {
            logError(QStringLiteral("No space left for jobs: they wait where they are and are "
                                    "tried again"),
                     QStringLiteral("JobRoad::run"), QStringLiteral("Folder"), job.spaceFolder,
                     QStringLiteral("Job"), job.path);
        }
    } else {
        const QString regained = m_board.spaceWaitEnded(path);
        if (!regained.isEmpty()) {
            logWarning(QStringLiteral("There is space for jobs again: the jobs that waited go on"),
                       QStringLiteral("JobRoad::run"), QStringLiteral("Folder"), regained);
        }
    }
    if (!job.renamedClaim.isEmpty())
        m_claims.release(job.renamedClaim);
}

void JobRoad::walk(ElementHandler &handler, const QString &path, FlowClones &clones, Job &job)
{
    if (!QFileInfo::exists(path))
        return; // gone since it was announced: moved by hand, or announced twice
    job.waitedFor = m_board.waitingReason(path);
    m_board.setWaiting(path, false);
    job.flow = handler.flow();
    job.element = &handler.element();
    job.flowClone = clones.flowFor(job.flow);
    QString error;
    const bool taken = take(handler, path, job, error);
    if (job.leftBehind) {
        if (!FileHandler::remove(job.path, true)) {
            logWarning(QStringLiteral("The file a job left behind could not be removed"),
                       QStringLiteral("JobRoad::walk"), QStringLiteral("File"), job.path);
        }
        return;
    }
    if (!taken) {
        // Not even named: the job log has no ticket to speak of, only this element.
        job.path = cleanAbsolute(path);
        if (!job.log)
            job.log.reset(LogManager::instance()->createLogInterface(
                job.element->logModule, job.flow->plan().flowName, job.element->name, false));
        fail(job, error);
        return;
    }
    // Expressions evaluated for this job report their errors in its job log.
    const ScriptLogScope scripts(job.log.get());
    const StepOutcome outcome = handler.step(job);
    switch (outcome.kind) {
    case StepOutcome::Forward:
        deliver(job, outcome);
        break;
    case StepOutcome::Consumed:
        if (!outcome.deliverTo.isEmpty()) {
            deliverOut(job, outcome);
            break;
        }
        if (job.ticketUnsaved)
            saveTicket(job, job.ticket.get(), job.path);
        m_board.jobDone();
        break;
    case StepOutcome::Stay:
        stay(job, outcome.reason);
        break;
    case StepOutcome::Fail:
        fail(job, outcome.reason);
        break;
    case StepOutcome::Outputs:
        deliverOutputs(job, outcome);
        break;
    }
    if (!outcome.workFolder.isEmpty())
        QDir(outcome.workFolder).removeRecursively();
}

bool JobRoad::ticketExists(const QString &jobId) const
{
    const QString name = IJT::formatFileName(QStringLiteral("_%1_A").arg(jobId), false);
    const QString folder = IJT::getIJTSubdir(name);
    return !folder.isEmpty() && QFileInfo::exists(QDir(folder).filePath(name));
}

bool JobRoad::take(ElementHandler &handler, const QString &path, Job &job, QString &error)
{
    FileManager *files = FileManager::instance();
    const FlowPlan &plan = job.flow->plan();
    const ElementPlan &element = *job.element;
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
            if (!here && elsewhere.exists()
                && ticket->getPrivateData(kLeftBehindKey) == cleanAbsolute(path)) {
                job.path = cleanAbsolute(path);
                job.leftBehind = true;
                return false;
            }
            if (here || !elsewhere.exists()
                || FileManager::getPrefix(elsewhere.fileName()) != jobId) {
                job.path = cleanAbsolute(path);
                job.original = ticket->getOriginalFileName();
                if (job.original.isEmpty())
                    job.original = files->fileNameWithoutPrefix(name);
                if (!here || ticket->getFlowId() != plan.flowId) {
                    ticket->setFlowInfo(plan.flowId, plan.flowName);
                    arrive(job, ticket.get(), element.id, job.path);
                    job.ticketUnsaved = true;
                }
                job.log.reset(LogManager::instance()->createLogInterface(
                    element.logModule, ticket.get(), job.flowClone));
                job.ticket = std::move(ticket);
                return true;
            }
        }
        renumber = true;
    }

    // A new job. A name that carries a unique prefix without a ticket keeps it only when
    // this server may have given it just before it stopped: the counter is saved before
    // a name is used, so every id it handed out lies at or below it and is never issued
    // again. A prefix above the counter (a user's file named like a job, a file from
    // another server) was never issued here and would be later, to another job: such a
    // name is the user's own, kept whole as the original name behind a new prefix.
    const bool foreign = !jobId.isEmpty() && !renumber && !files->jobIdWasIssued(jobId);
    job.original = foreign ? name : files->fileNameWithoutPrefix(name);
    QString jobName = name;
    if (jobId.isEmpty() || renumber || foreign) {
        jobName = files->generateFileName(name, renumber, true);
        if (jobName.isEmpty()) {
            error = QObject::tr("No unique name could be given to the job");
            return false;
        }
        const qsizetype length = QFile::encodeName(jobName).size();
        if (length > FileHandler::kNameMax) {
            // The name itself fits, but not with the unique prefix: the job cannot be
            // named, yet it gets its id and a ticket, which go with it to the problem
            // files folder.
            error = QObject::tr("name too long: %1 bytes with the unique prefix, the limit is %2 "
                                "bytes; shorten the name")
                        .arg(length)
                        .arg(FileHandler::kNameMax);
            logError(QStringLiteral("name too long"), QStringLiteral("JobRoad::take"),
                     QStringLiteral("Name"), name, QStringLiteral("Length"),
                     QString::number(length), QStringLiteral("Limit"),
                     QString::number(FileHandler::kNameMax), QStringLiteral("Element"),
                     element.name);
            job.path = cleanAbsolute(path);
            job.unnamedId = FileManager::getPrefix(jobName);
            job.ticket.reset(IJT::createEmptyIJT());
            job.ticket->setFlowInfo(plan.flowId, plan.flowName);
            job.ticket->setOriginalFileName(job.original);
            job.ticket->setOriginalPath(job.original);
            arrive(job, job.ticket.get(), element.id, job.path);
            job.log.reset(LogManager::instance()->createLogInterface(
                element.logModule, job.ticket.get(), job.flowClone));
            return false;
        }
        job.path = cleanAbsolute(info.dir().filePath(jobName));
        if (m_claims.claim(job.path))
            job.renamedClaim = job.path;
        if (!FileHandler::renameAddPrefix(path, jobName)) {
            error = QObject::tr("The job could not be renamed to %1").arg(jobName);
            return false;
        }
        handler.jobRenamed(job.path);
    } else {
        job.path = cleanAbsolute(path);
    }

    // The ticket is saved once, when the road knows where the job goes next.
    job.ticket.reset(IJT::createEmptyIJT());
    job.ticket->setFlowInfo(plan.flowId, plan.flowName);
    job.ticket->setOriginalFileName(job.original);
    // The path inside the job, which folder filters read: a job dropped into a folder
    // is at the top of its own tree.
    job.ticket->setOriginalPath(job.original);
    arrive(job, job.ticket.get(), element.id, job.path);
    job.ticketUnsaved = true;
    job.log.reset(LogManager::instance()->createLogInterface(element.logModule, job.ticket.get(),
                                                             job.flowClone));
    if (jobName != name) {
        job.log->sendLogMessageOpWithArg(QStringLiteral("Rename"), jobName, SevInfo);
        m_board.printStep(plan.flowName, element.name, name, QStringLiteral("named ") + jobName);
    }
    return true;
}

void JobRoad::arrive(Job &job, IJT *ticket, const QString &elementId, const QString &path) const
{
    const ElementPlan *element = job.flow->plan().element(elementId);
    // The job's priority (a priority queue sets it) goes with it from element to element.
    const IJTAction previous
        = ticket->getActiveActionId().isEmpty() ? IJTAction() : ticket->getActiveAction();
    IJTAction action = ticket->addAction(elementId, path, element ? element->type : QString(),
                                         XMLValues::NORMAL);
    if (!previous.isNull() && !previous.getProperty(XMLKey::PRIORITYIJT).isEmpty())
        action.setProperty(XMLKey::PRIORITYIJT, previous.getProperty(XMLKey::PRIORITYIJT));
    ticket->setActiveActionId(action.getProperty(XMLKey::ID_));
    if (element) {
        const QString &state = element->jobState;
        if (!state.isEmpty() && state != ticket->getJobState()) {
            const QString previous = ticket->getJobState();
            if (!previous.isEmpty() && ticket->getJobStateTime().isValid())
                LogManager::instance()->addJobStateItem(previous, ticket->getJobStateTime());
            ticket->setJobState(state);
        }
        QList<EmailInfo> emails = element->emails;
        if (!emails.isEmpty())
            ticket->addEmailInfo(emails);
        if (element->attachHierarchy) {
            QString location = ticket->getLocationPath();
            if (location.isEmpty())
                location = QStringLiteral("/");
            ticket->setLocationPath(element->includeFolderName
                                        ? QStringLiteral("/") + element->name + location
                                        : location + QStringLiteral("/") + element->name);
        }
    }
    ticket->setTimeStamp(QDateTime::currentDateTime().toString(kFlowTimeFormat), kArrivedLabel);
}

bool JobRoad::saveTicket(Job &job, IJT *ticket, const QString &path) const
{
    // The result of this very save: a ticket file that exists may be an older save.
    const bool saved = FileManager::instance()->setFileIJT(path, ticket);
    if (saved && ticket == job.ticket.get())
        job.ticketUnsaved = false;
    return saved;
}

void JobRoad::countFolderTime(const Job &job) const
{
    if (!job.element->miniStat)
        return;
    QString label;
    const QDateTime since
        = QDateTime::fromString(job.ticket->getTimeStamp(label), kFlowTimeFormat);
    if (label == kArrivedLabel && since.isValid())
        LogManager::instance()->addFolderStatItem(job.element->folder, since);
}

void JobRoad::deliver(Job &job, const StepOutcome &outcome)
{
    const QString jobName
        = outcome.newName.isEmpty() ? QFileInfo(job.path).fileName() : outcome.newName;
    // The filters judge the job as it goes on: under its new name.
    const QFileInfo info(QFileInfo(job.path).dir().filePath(jobName));
    const bool isFolder = QFileInfo(job.path).isDir();
    const bool scripted = std::any_of(job.element->routes.cbegin(), job.element->routes.cend(),
                                      [](const RoutePlan &route) { return route.scripted; });
    if (scripted && job.ticketUnsaved && !saveTicket(job, job.ticket.get(), job.path)) {
        ticketNotSaved(job, *job.ticket);
        return;
    }
    // Folder filters read the path inside the job it came from (a dismantled job folder).
    QString relativePath = job.ticket->getOriginalPath();
    if (relativePath.isEmpty())
        relativePath = job.original;
    Flow *flow = job.flowClone;
    const RouteChoice choice
        = chooseRoutes(*job.element, outcome.level, FileKind::Data, [&](const RoutePlan &route) {
              if (!outcome.onlyRoutes.isEmpty() && !outcome.onlyRoutes.contains(route.connectionId))
                  return false;
              return flow->getFlowObject(route.connectionId)
                  .canTransmitFile(info, relativePath, isFolder);
          });
    if (choice.routes.isEmpty()) {
        stay(job,
             QObject::tr("no connection passes the job (%1)")
                 .arg(choice.refused.join(QStringLiteral(", "))));
        return;
    }
    // When any passing connection holds jobs, the whole job waits: sending it on over
    // the others would lose the held route's copy.
    if (choice.waits()) {
        stay(job, QObject::tr("held by %1").arg(choice.held.join(QStringLiteral(", "))));
        return;
    }
    if (choice.routes.size() > 1 && !copyTo(job, choice.routes.mid(1), jobName))
        return;
    moveTo(job, *choice.routes.first(), jobName);
}

void JobRoad::deliverOut(Job &job, const StepOutcome &outcome)
{
    const QString target = outcome.deliverTo;
    const QString folder = QFileInfo(target).absolutePath();
    auto undo = [&outcome]() {
        for (const QString &file : outcome.deliveryFiles)
            QFile::remove(file);
    };
    countFolderTime(job);
    // Write-ahead, as for every move: the ticket names the place first. A name without
    // the unique prefix (an archive that strips it) cannot lead to the ticket: it is
    // saved under the job's id.
    job.ticket->setState(Moved);
    const QString jobId = FileManager::getPrefix(QFileInfo(job.path).fileName());
    bool saved;
    if (FileManager::getPrefix(QFileInfo(target).fileName()).isEmpty() && !jobId.isEmpty()) {
        job.ticket->setActiveFileName(target);
        job.ticket->setHiddenMark(XMLValues::NO);
        saved = job.ticket->saveForJob(jobId);
        job.ticketUnsaved = !saved;
    } else {
        saved = saveTicket(job, job.ticket.get(), target);
    }
    if (!saved) {
        undo();
        ticketNotSaved(job, *job.ticket);
        return;
    }
    QString out;
    QString reason;
    if (QFileInfo::exists(target)) {
        reason = QObject::tr("%1 exists already").arg(target);
    } else if (QDir().mkpath(folder) && FileHandler::rename(job.path, target, out, true, &reason)) {
        job.log->sendLogMessageOpWithArg(QStringLiteral("Move"), QString(), QString(), QString(),
                                         QFileInfo(out).fileName(), folder, SevInfo);
        m_board.printStep(job.flow->plan().flowName, job.element->name,
                          QFileInfo(job.path).fileName(), QStringLiteral("-> %1").arg(out));
        m_board.jobDone();
        return;
    } else if (reason.isEmpty()) {
        reason = QObject::tr("the folder %1 could not be made").arg(folder);
    }
    undo();
    if (waitsForSpace(job, folder, FileHandler::getByteCount(job.path),
                      QObject::tr("The job could not be moved to %1: %2").arg(folder, reason)))
        return;
    fail(job, QObject::tr("The job could not be moved to %1: %2").arg(folder, reason));
}

void JobRoad::deliverOutputs(Job &job, const StepOutcome &outcome)
{
    const FlowPlan &plan = job.flow->plan();
    const QString jobName = QFileInfo(job.path).fileName();
    auto routeOf = [&job](const QString &connectionId) -> const RoutePlan * {
        for (const RoutePlan &route : job.element->routes) {
            if (route.connectionId == connectionId)
                return &route;
        }
        return nullptr;
    };

    // Write-ahead: every output's place is written into the ticket before the first one
    // is delivered. A step run again after a stop made its outputs again, and the names
    // given before hold; only the outputs not delivered yet are delivered.
    const QString key = outputPlanKey(job.element->id);
    QMap<QString, QString> places = readPlan(job.ticket->getPrivateData(key));
    QList<QPair<const StepOutput *, const RoutePlan *>> deliveries;
    QList<QString> targets;
    bool planned = false;
    for (int i = 0; i < outcome.outputs.size(); ++i) {
        const StepOutput &output = outcome.outputs.at(i);
        const RoutePlan *route = routeOf(output.connectionId);
        if (!route) {
            logWarning(QStringLiteral("An output goes over a connection that does not run"),
                       QStringLiteral("JobRoad::deliverOutputs"), QStringLiteral("Connection"),
                       output.connectionId, QStringLiteral("Job"), job.path);
            continue;
        }
        const QString placeKey = QString::number(i) + QLatin1Char('/') + output.connectionId;
        QString target = places.value(placeKey);
        if (target.isEmpty() || output.continuation) {
            target = QDir(route->destinationFolder).filePath(output.name);
            if (places.value(placeKey) != target) {
                places.insert(placeKey, target);
                planned = true;
            }
        }
        deliveries.append(qMakePair(&output, route));
        targets.append(target);
    }
    if (planned && !job.ticket->setPrivateData(key, writePlan(places))) {
        ticketNotSaved(job, *job.ticket);
        return;
    }
    if (job.ticketUnsaved && !saveTicket(job, job.ticket.get(), job.path)) {
        ticketNotSaved(job, *job.ticket);
        return;
    }

    QStringList dataTo;
    QStringList reportsTo;
    for (int i = 0; i < deliveries.size(); ++i) {
        const StepOutput &output = *deliveries.at(i).first;
        const RoutePlan &route = *deliveries.at(i).second;
        const QString &target = targets.at(i);
        (route.carries == FileKind::Log ? reportsTo : dataTo).append(route.destinationName);
        // A later output of the same file may still need it: only its last use may move it.
        const bool lastUse = std::none_of(
            deliveries.cbegin() + i + 1, deliveries.cend(),
            [&output](const auto &later) { return later.first->file == output.file; });
        const bool child = !output.continuation;
        // Made before a stop: copies and moves appear in one step.
        if (child && QFileInfo::exists(target))
            continue;
        // Write-ahead: the ticket names the output's place first. A further output is a
        // child job with a ticket of its own; the continuation is the job itself going on.
        std::unique_ptr<IJT> childTicket;
        IJT *ticket = job.ticket.get();
        if (child) {
            childTicket.reset(job.ticket->createChild());
            childTicket->setOriginalFileName(
                FileManager::instance()->fileNameWithoutPrefix(output.name));
            ticket = childTicket.get();
        } else {
            countFolderTime(job);
            job.ticket->setPrivateData(kLeftBehindKey, job.path);
        }
        ticket->setState(Moved);
        arrive(job, ticket, route.destinationId, target);
        if (!saveTicket(job, ticket, target)) {
            ticketNotSaved(job, *ticket);
            return;
        }
        QString out;
        QString reason;
        const bool done = lastUse ? FileHandler::rename(output.file, target, out, true, &reason)
                                  : FileHandler::copy(output.file, target, out, &reason);
        if (!done) {
            if (child) {
                QFile::remove(childTicket->getFileName(true));
            } else {
                // The ticket names a place the job never reached; saved here again it
                // names the source, which stays the job.
                job.ticket->setPrivateData(kLeftBehindKey, QString());
                arrive(job, job.ticket.get(), job.element->id, job.path);
                job.ticketUnsaved = true;
            }
            const QString text
                = (child ? QObject::tr("An output of the job could not be delivered to %1: %2")
                         : QObject::tr("The job could not be delivered to %1: %2"))
                      .arg(route.destinationFolder, reason);
            if (!waitsForSpace(job, route.destinationFolder, FileHandler::getByteCount(output.file),
                               text))
                fail(job, text);
            return;
        }
        job.log->sendLogMessageOpWithArg(child ? QStringLiteral("Copy") : QStringLiteral("Move"),
                                         QString(), QString(), QString(), QFileInfo(out).fileName(),
                                         route.destinationFolder, SevInfo);
        if (route.endPoint)
            m_board.jobDone();
        arrived(job, route, out);
    }
    // Every output is where it goes: the source leaves the flow.
    if (QFileInfo::exists(job.path) && !FileHandler::remove(job.path, true)) {
        logWarning(QStringLiteral("The job's source could not be removed"),
                   QStringLiteral("JobRoad::deliverOutputs"), QStringLiteral("File"), job.path);
    }
    QString line = QStringLiteral("-> \"%1\"").arg(outcome.verdict);
    QStringList where;
    if (!dataTo.isEmpty())
        where.append(dataTo.join(QStringLiteral(", ")));
    if (!reportsTo.isEmpty())
        where.append(QStringLiteral("report -> ") + reportsTo.join(QStringLiteral(", ")));
    if (!where.isEmpty())
        line += QStringLiteral(" (%1)").arg(where.join(QStringLiteral("; ")));
    m_board.printStep(plan.flowName, job.element->name, jobName, line);
}

void JobRoad::arrived(const Job &job, const RoutePlan &route, const QString &path) const
{
    if (route.toQueue && m_handOn)
        m_handOn(job.flow, route.destinationId, path);
}

bool JobRoad::copyTo(Job &job, const QList<const RoutePlan *> &routes, const QString &jobName)
{
    FileManager *files = FileManager::instance();
    const FlowPlan &plan = job.flow->plan();
    // The plan of copies is kept in the ticket file, which must exist for it.
    if (job.ticketUnsaved && !saveTicket(job, job.ticket.get(), job.path)) {
        ticketNotSaved(job, *job.ticket);
        return false;
    }
    const QString key = copyPlanKey(job.element->id);
    QMap<QString, QString> copies = readPlan(job.ticket->getPrivateData(key));
    bool planned = false;
    for (const RoutePlan *route : routes) {
        if (copies.contains(route->connectionId))
            continue;
        const QString name = files->generateFileName(jobName, true, true);
        if (name.isEmpty()) {
            fail(job, QObject::tr("No unique name could be given to a copy of the job"));
            return false;
        }
        copies.insert(route->connectionId, QDir(route->destinationFolder).filePath(name));
        planned = true;
    }
    if (planned && !job.ticket->setPrivateData(key, writePlan(copies))) {
        ticketNotSaved(job, *job.ticket);
        return false;
    }

    for (const RoutePlan *route : routes) {
        const QString target = copies.value(route->connectionId);
        // A copy made before an interruption is complete (copies appear in one step);
        // a stripped name is not unique, so there the copy is simply made again over it.
        if (!route->strip && QFileInfo::exists(target))
            continue;
        std::unique_ptr<IJT> copy(job.ticket->createUpdated());
        copy->setState(Copied);
        copy->setCopiedForConnection(route->connectionId);
        arrive(job, copy.get(), route->destinationId, target);
        if (!saveTicket(job, copy.get(), target)) {
            ticketNotSaved(job, *copy);
            return false;
        }
        QString out;
        QString reason;
        if (!FileHandler::copy(job.path, target, out, &reason)) {
            QFile::remove(copy->getFileName(true));
            if (waitsForSpace(job, route->destinationFolder, FileHandler::getByteCount(job.path),
                              QObject::tr("The job could not be copied to %1: %2")
                                  .arg(route->destinationFolder, reason))) {
                return false;
            }
            job.log->sendLogMessageOpWithArg(QStringLiteral("Copy"), QString(), QString(),
                                             QString(), QFileInfo(target).fileName(),
                                             route->destinationFolder, SevError);
            fail(job,
                 QObject::tr("The job could not be copied to %1: %2")
                     .arg(route->destinationFolder, reason));
            return false;
        }
        job.log->sendLogMessageOpWithArg(QStringLiteral("Copy"), QString(), QString(), QString(),
                                         QFileInfo(out).fileName(), route->destinationFolder,
                                         SevInfo);
        m_board.printStep(
            plan.flowName, job.element->name, jobName,
            QStringLiteral("copied to %1 as %2 (%3)")
                .arg(route->destinationName, QFileInfo(out).fileName(), route->label));
        if (route->endPoint)
            m_board.jobDone();
        arrived(job, *route, out);
    }
    return true;
}

void JobRoad::moveTo(Job &job, const RoutePlan &route, const QString &jobName)
{
    const QString target = QDir(route.destinationFolder).filePath(jobName);
    countFolderTime(job);
    // Write-ahead: the ticket names the destination before the file goes there. A stop
    // in between leaves the job here with a ticket naming a place where it is not,
    // which the next start recognises.
    job.ticket->setState(Moved);
    arrive(job, job.ticket.get(), route.destinationId, target);
    if (!saveTicket(job, job.ticket.get(), target)) {
        ticketNotSaved(job, *job.ticket);
        return;
    }
    QString out;
    QString reason;
    if (!FileHandler::rename(job.path, target, out, true, &reason)) {
        if (waitsForSpace(job, route.destinationFolder, FileHandler::getByteCount(job.path),
                          QObject::tr("The job could not be moved to %1: %2")
                              .arg(route.destinationFolder, reason))) {
            return;
        }
        job.log->sendLogMessageOpWithArg(QStringLiteral("Move"), QString(), QString(), QString(),
                                         jobName, route.destinationFolder, SevError);
        fail(job,
             QObject::tr("The job could not be moved to %1: %2")
                 .arg(route.destinationFolder, reason));
        return;
    }
    job.log->sendLogMessageOpWithArg(QStringLiteral("Move"), QString(), QString(), QString(),
                                     QFileInfo(out).fileName(), route.destinationFolder, SevInfo);
    m_board.printStep(job.flow->plan().flowName, job.element->name, jobName,
                      QStringLiteral("-> %1 (%2)").arg(route.destinationName, route.label));
    if (route.endPoint)
        m_board.jobDone();
    arrived(job, route, out);
}

void JobRoad::stay(Job &job, const QString &reason)
{
    if (job.ticketUnsaved)
        saveTicket(job, job.ticket.get(), job.path);
    m_board.setWaiting(job.path, true, reason);
    // Elements that retry their waiting jobs would otherwise repeat it every period.
    if (reason == job.waitedFor)
        return;
    job.log->sendLogMessageOpWithArg(QStringLiteral("Move"), reason, SevWarning);
    m_board.printStep(job.flow->plan().flowName, job.element->name,
                      QFileInfo(job.path).fileName(), QStringLiteral("stays: ") + reason);
}

void JobRoad::ticketNotSaved(Job &job, const IJT &ticket)
{
    const QString reason = &ticket == job.ticket.get()
        ? QObject::tr("The job ticket could not be saved")
        : QObject::tr("The ticket of a copy could not be saved");
    if (!waitsForSpace(job, ticketFolder(ticket), 0, reason))
        fail(job, reason);
}

bool JobRoad::waitsForSpace(Job &job, const QString &folder, qint64 needed,
                            const QString &reason)
{
    if (!lacksSpace(folder, needed))
        return false;
    job.spaceFolder = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    job.spaceNeeded = needed;
    // The job log and the console hear of it once per job, not at every retry.
    const bool retried = m_board.isWaitingForSpace(job.path);
    m_board.setWaiting(job.path, true);
    if (!retried) {
        const QString text = QObject::tr("%1: no space left in %2; the job waits and is tried "
                                         "again")
                                 .arg(reason, job.spaceFolder);
        job.log->sendLogMessageOpWithArg(QStringLiteral("Move"), text, SevWarning);
        m_board.printStep(job.flow->plan().flowName, job.element->name,
                          QFileInfo(job.path).fileName(), QStringLiteral("stays: ") + text);
    }
    return true;
}

void JobRoad::fail(Job &job, const QString &reason)
{
    const QString name = QFileInfo(job.path).fileName();
    const QString &flowName = job.flow->plan().flowName;
    job.log->sendLogMessageOpWithArg(QStringLiteral("Move"), reason, SevError);
    const QString problems = m_board.problemFilesFolder();
    FileHandler::moveProblemFile(job.path, problems, reason, job.log.get());
    const QString target = QDir(problems).filePath(name);
    if (!QFileInfo::exists(job.path) && QFileInfo::exists(target)) {
        if (job.ticket && !FileManager::getPrefix(name).isEmpty()) {
            job.ticket->setState(Failed);
            saveTicket(job, job.ticket.get(), target);
        } else if (job.ticket && !job.unnamedId.isEmpty()) {
            // No prefix in the name to find the ticket by: it is saved under the id.
            job.ticket->setState(Failed);
            job.ticket->setActiveFileName(target);
            job.ticket->setHiddenMark(XMLValues::NO);
            if (!job.ticket->saveForJob(job.unnamedId)) {
                logError(QStringLiteral("Can't save file IJT"), QStringLiteral("JobRoad::fail"),
                         QStringLiteral("Job Id"), job.unnamedId);
            }
        }
        m_board.jobFailed();
        m_board.printStep(flowName, job.element->name, name,
                          QStringLiteral("-> problem files: ") + reason);
        return;
    }
    // Not even the problem files folder takes it: it stays, and says so.
    if (job.ticket && job.ticketUnsaved)
        saveTicket(job, job.ticket.get(), job.path);
    m_board.setWaiting(job.path, true);
    m_board.printStep(flowName, job.element->name, name, QStringLiteral("stays: ") + reason);
}
