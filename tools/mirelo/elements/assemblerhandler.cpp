/*
 * Gathers jobs into job folders in a store folder under the element's folder, each beside a
 * key.state file of name=value lines (name, parent prefix, created and added times, and the target
 * once completion begins). step moves each job into the folder for its key, one "current" folder
 * or one per file-name body when merging, opening one through begin when none is open. Completion
 * comes from a file count, an age, a yes from the job-complete field or idleness, checked in step
 * and tick; complete tickets the folder, moves it into the element's folder and hands it back as a
 * new job.
 */
#include "elements/assemblerhandler.h"

#include "elements/names.h"
#include "flowplan.h"
#include "road/jobboard.h"
#include "script/scriptevaluator.h"

#include "files/filehandler.h"
#include "flow/flow.h"
#include "flow/xmlkey.h"
#include "flow/xmlvalues.h"
#include "messages/logmanager.h"
#include "messages/messagelog.h"
#include "tickets/countmanager.h"
#include "tickets/filemanager.h"
#include "tickets/ijt.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>

using namespace CVCore;

namespace
{

// Key of the single assembly used when jobs are not merged by name.
const QString kCurrent = QStringLiteral("current");
const QString kStateSuffix = QStringLiteral(".state");

// The mark a complete job folder carries in its ticket: its next step sends it on.
QString assembledKey(const QString &elementId)
{
    // The element id in the key keeps the marks of two assemblers on one ticket apart.
    return QStringLiteral("MireloAssembledBy") + elementId;
}

bool isYes(const QString &text)
{
    const QString t = text.trimmed().toLower();
    // Accepts yes, true or 1 in any case and with surrounding space; anything else, the empty
    // string included, means not complete.
    return t == QLatin1String("yes") || t == QLatin1String("true") || t == QLatin1String("1");
}

} // namespace

bool AssemblerHandler::start(QString &error)
{
    {
        QMutexLocker locker(&m_lock);
        m_flow = flow()->cloneFlow();
        const FlowObject object = m_flow->getFlowObject(element().id);
        m_fileNumber = qMax(0, object.getFieldAsInt(XMLKey::COMPLETEJOBFILENUMBER));
        m_intervalMinutes = qMax(0, object.getFieldAsInt(XMLKey::COMPLETEJOBINTERVAL));
        const QString complete = object.getFieldAsString(XMLKey::JOBCOMPLETE).trimmed();
        // An empty field or "No" counts as no field, which lets the idle rule in completeByRule
        // apply.
        m_hasCompleteField
            = !complete.isEmpty() && complete.compare(XMLValues::NO, Qt::CaseInsensitive) != 0;
        m_merge = object.getFieldAsBool(XMLKey::MERGEJOBSBYFILENAMES) != 0;
        m_levels = qMax(0, object.getFieldAsInt(XMLKey::SUBFOLDERLEVELS));
        m_strip = object.getFieldAsBool(XMLKey::STRIPUNIKNAME) != 0;
    }
    // The store folder must exist before begin writes any state file into it.
    if (!QDir().mkpath(storeFolder())) {
        error = QStringLiteral("Couldn't create the folder %1").arg(storeFolder());
        return false;
    }
    return QueueHandler::start(error);
}

QString AssemblerHandler::storeFolder() const
{
    return QDir(element().folder).filePath(assembliesFolderName());
}

QString AssemblerHandler::folderOf(const QString &key) const
{
    return QDir(storeFolder()).filePath(key);
}

QString AssemblerHandler::stateFile(const QString &key) const
{
    return folderOf(key) + kStateSuffix;
}

bool AssemblerHandler::readState(const QString &key, Assembly &assembly) const
{
    QFile file(stateFile(key));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // At most 64 KiB is read; lines past that size are never seen.
    const QByteArray data = file.read(64 * 1024);
    assembly = Assembly {};
    assembly.key = key;
    for (const QByteArray &line : data.split('\n')) {
        const int equals = line.indexOf('=');
        // Lines with no '=' or an empty name are skipped and unknown names ignored; a number that
        // does not parse reads as 0.
        if (equals <= 0)
            continue;
        const QByteArray name = line.left(equals);
        const QString value = QString::fromUtf8(line.mid(equals + 1));
        if (name == "name")
            assembly.name = value;
        else if (name == "parent")
            assembly.parent = value;
        else if (name == "created")
            assembly.created = value.toLongLong();
        else if (name == "added")
            assembly.added = value.toLongLong();
        else if (name == "target")
            assembly.target = value;
    }
    // A state without a name counts as no assembly, so step begins a fresh one under the same key.
    return !assembly.name.isEmpty();
}

bool AssemblerHandler::writeState(const Assembly &assembly) const
{
    // QSaveFile writes to a temporary file and replaces the state only on commit, so a reader sees
    // the old state or the new one, never half of one.
    QSaveFile file(stateFile(assembly.key));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray data;
    data += "name=" + assembly.name.toUtf8() + '\n';
    data += "parent=" + assembly.parent.toUtf8() + '\n';
    data += "created=" + QByteArray::number(assembly.created) + '\n';
    data += "added=" + QByteArray::number(assembly.added) + '\n';
    // The target is written only once complete has chosen it; its presence marks an assembly being
    // completed.
    if (!assembly.target.isEmpty())
        data += "target=" + assembly.target.toUtf8() + '\n';
    file.write(data);
    return file.commit();
}

QMap<QString, AssemblerHandler::Assembly> AssemblerHandler::openAssemblies() const
{
    QMap<QString, Assembly> assemblies;
    const QStringList states
        = QDir(storeFolder()).entryList({QLatin1Char('*') + kStateSuffix}, QDir::Files);
    for (const QString &state : states) {
        // The key is the file name without ".state": "current.state" gives "current".
        const QString key = state.left(state.size() - kStateSuffix.size());
        Assembly assembly;
        if (readState(key, assembly))
            assemblies.insert(key, assembly);
    }
    return assemblies;
}

int AssemblerHandler::filesIn(const QString &folder) const
{
    int files = 0;
    // Counts files at any depth, hidden and system ones included, but not folders; this is the
    // number m_fileNumber is tested against.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++files;
    }
    return files;
}

bool AssemblerHandler::begin(Job &job, const QString &key, Assembly &assembly, QString &error)
{
    // Script failures are counted per thread; a change across the field's evaluation means its
    // expression failed even though a string came back.
    const quint64 failures = ScriptEvaluator::failuresOnThisThread();
    QString name = job.flowClone->getFlowObject(element().id)
                       .getFieldAsString(XMLKey::JOBFOLDERNAME, job.ticket.get())
                       .trimmed();
    if (ScriptEvaluator::failuresOnThisThread() != failures) {
        error = QStringLiteral("The job folder can't be named: its script expression failed "
                               "(see the job log)");
        return false;
    }
    if (name.isEmpty())
        name = QStringLiteral("Job???");
    static const QRegularExpression marks(QStringLiteral("\\?+"));
    const QRegularExpressionMatch match = marks.match(name);
    if (match.hasMatch()) {
        CountManager *counters = m_host.counters();
        if (!counters) {
            error = QStringLiteral("the counters file is not open");
            return false;
        }
        quint64 number = counters->getNextJobID(element().id);
        if (number == 0) // a new counter starts at 0; job folders count from 1
            number = counters->getNextJobID(element().id);
        QString digits = QString::number(number);
        const int width = int(match.capturedLength());
        digits = digits.rightJustified(width, QLatin1Char('0'));
        // With three marks, the counter 1234 gives "234".
        if (digits.size() > width)
            digits = digits.right(width); // the counter runs round within the digits given
        name.replace(match.capturedStart(), width, digits);
        // Saves the counters file with the number just taken.
        counters->setCurrentJobFolder(element().id, name);
    }
    // A refused name fails the job before any state is written.
    const QString refusal = nameRefusal(name, 7);
    if (!refusal.isEmpty()) {
        error = QStringLiteral("The job folder can't be named: %1").arg(refusal);
        return false;
    }
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // parent keeps the unique prefix of the first job, which complete uses to find the parent
    // ticket; created and added both start now.
    assembly = Assembly {key, name, FileManager::getPrefix(QFileInfo(job.path).fileName()),
                         now, now,  QString()};
    // The state comes first: a folder without it is never taken for an assembly.
    if (!writeState(assembly) || !QDir().mkpath(folderOf(key))) {
        error = QStringLiteral("the assembly could not be recorded in %1").arg(storeFolder());
        return false;
    }
    return true;
}

StepOutcome AssemblerHandler::step(Job &job)
{
    StepOutcome outcome;
    const QString mark = assembledKey(element().id);
    // The mark is cleared before the folder goes on, so if it comes back to this element it is
    // assembled like any other job.
    if (job.ticket->getPrivateData(mark) == QLatin1String("1")) {
        // A complete job folder of this element: it goes on, and may come back.
        job.ticket->setPrivateData(mark, QString());
        return outcome;
    }
    const QFileInfo info(job.path);
    const QString plain = FileManager::instance()->fileNameWithoutPrefix(info.fileName());
    QString key = kCurrent;
    // With merging, jobs whose names share a body go to one assembly; the key is "by-" and the
    // first 20 hex digits of the body's SHA-1, the same length for any body.
    if (m_merge) {
        QString body;
        QString extension;
        splitName(plain, info.isDir(), body, extension);
        key = QStringLiteral("by-")
            + QString::fromLatin1(QCryptographicHash::hash(body.toUtf8(), QCryptographicHash::Sha1)
                                      .toHex()
                                      .left(20));
    }
    Assembly assembly;
    // A state with a target is an assembly left mid-completion: it is finished first and a new one
    // begun under the same key.
    if (!readState(key, assembly) || !assembly.target.isEmpty()) {
        if (!assembly.target.isEmpty())
            complete(assembly); // left half-done by a stop: finish it first
        QString error;
        if (!begin(job, key, assembly, error)) {
            outcome.kind = StepOutcome::Fail;
            outcome.reason = error;
            return outcome;
        }
    }
    // The subfolders the job's hierarchy location asks for.
    QString inside = folderOf(key);
    if (m_levels > 0) {
        const QStringList levels
            = job.ticket->getLocationPath().split(QLatin1Char('/'), Qt::SkipEmptyParts);
        for (int i = 0; i < qMin(m_levels, int(levels.size())); ++i)
            inside = QDir(inside).filePath(folderNameFrom(levels.at(i)));
    }
    // With strip set, the job is filed under its name without the unique prefix; freeName avoids a
    // clash inside the folder.
    const QString name = freeName(inside, m_strip ? plain : info.fileName());
    QString out;
    QString reason;
    // An empty free name, a folder that cannot be made or a failed move each fail the job, and the
    // assembly stays open.
    if (name.isEmpty() || !QDir().mkpath(inside)
        || !FileHandler::rename(job.path, QDir(inside).filePath(name), out, true, &reason)) {
        outcome.kind = StepOutcome::Fail;
        outcome.reason = QStringLiteral("The job could not be added to the job folder %1: %2")
                             .arg(assembly.name, reason);
        return outcome;
    }
    // added moves forward after each job filed, so the idle rule counts from the last job.
    assembly.added = QDateTime::currentMSecsSinceEpoch();
    writeState(assembly);
    job.log->sendLogMessageOpWithArg(
        QStringLiteral("Move"), QString(), QString(), QString(), name,
        QDir(assembly.name).filePath(QDir(folderOf(key)).relativeFilePath(inside)), SevInfo);
    m_host.board().printStep(flow()->plan().flowName, element().name, info.fileName(),
                             QStringLiteral("-> job folder %1").arg(assembly.name));
    // Every file inside counts, so a job that is itself a folder of several files adds all of
    // them.
    bool done = m_fileNumber > 0 && filesIn(folderOf(key)) >= m_fileNumber;
    if (!done && m_hasCompleteField) {
        done = isYes(job.flowClone->getFlowObject(element().id)
                         .getFieldAsString(XMLKey::JOBCOMPLETE, job.ticket.get()));
    }
    if (done)
        complete(assembly);
    outcome.kind = StepOutcome::Consumed;
    return outcome;
}

bool AssemblerHandler::completeByRule(const Assembly &assembly, qint64 now, bool jobsWaiting) const
{
    // The interval counts from creation: 30 minutes is 1800000 ms.
    if (m_intervalMinutes > 0 && now - assembly.created >= qint64(m_intervalMinutes) * 60000)
        return true;
    if (m_fileNumber > 0 && filesIn(folderOf(assembly.key)) >= m_fileNumber)
        return true;
    // With no rule set, an assembly completes once no job is queued and none was filed for two
    // scan periods, e.g. 4000 ms at a 2000 ms scan period.
    if (m_fileNumber == 0 && m_intervalMinutes == 0 && !m_hasCompleteField)
        return !jobsWaiting && now - assembly.added >= 2 * qint64(m_host.scanPeriodMs());
    return false;
}

void AssemblerHandler::tick()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // The queue is looked at once per tick, so every assembly below is judged against the same
    // view.
    const bool jobsWaiting = !queuedJobs().isEmpty();
    const QMap<QString, Assembly> assemblies = openAssemblies();
    for (const Assembly &assembly : assemblies) {
        // A stop ends the tick between assemblies; the ones left are completed by a later tick or
        // step.
        if (isStopped())
            return;
        if (!assembly.target.isEmpty() || completeByRule(assembly, now, jobsWaiting))
            complete(assembly);
    }
}

void AssemblerHandler::complete(Assembly assembly)
{
    const QString folder = folderOf(assembly.key);
    FileManager *files = FileManager::instance();
    if (assembly.target.isEmpty()) {
        assembly.target = files->generateFileName(assembly.name, false, true);
        // Recorded before the ticket and the move: a stop in between completes it again
        // under the same name.
        if (assembly.target.isEmpty() || !writeState(assembly)) {
            logError(QStringLiteral("A complete job folder could not be named"),
                     QStringLiteral("AssemblerHandler::complete"), QStringLiteral("Folder"),
                     folder);
            return;
        }
    }
    const QString target = QDir(element().folder).filePath(assembly.target);
    // When neither the folder nor the target exists, the state is left as it is.
    if (!QFileInfo::exists(folder)) {
        // Moved before a stop: only the state is left to remove.
        if (QFileInfo::exists(target))
            QFile::remove(stateFile(assembly.key));
        return;
    }
    std::unique_ptr<IJT> parent(
        assembly.parent.isEmpty() ? nullptr : files->getFileIJTByPrefix(assembly.parent));
    // When the first job's ticket is still found by its prefix, the folder's ticket is its child;
    // otherwise it starts empty.
    std::unique_ptr<IJT> ticket(parent ? parent->createChild() : IJT::createEmptyIJT());
    const FlowPlan &plan = flow()->plan();
    ticket->setFlowInfo(plan.flowId, plan.flowName);
    ticket->setOriginalFileName(assembly.name);
    ticket->setOriginalPath(assembly.name);
    ticket->setState(Moved);
    // This mark makes step pass the folder on unchanged when it reaches this element.
    ticket->setPrivateData(assembledKey(element().id), QStringLiteral("1"));
    const std::unique_ptr<ILogInterface> log(LogManager::instance()->createLogInterface(
        element().logModule, ticket.get(), m_flow.get()));
    // The ticket is saved for the target path before the move; if the move then fails, the state
    // keeps its target and the next tick retries under that name.
    if (!files->setFileIJT(target, ticket.get())) {
        log->sendLogMessageOpWithArg(QStringLiteral("JobAssembler"),
                                     QStringLiteral("the job ticket could not be saved"), SevError);
        return;
    }
    QString out;
    QString reason;
    if (!FileHandler::rename(folder, target, out, false, &reason)) {
        log->sendLogMessageOpWithArg(QStringLiteral("JobAssembler"), reason, SevError);
        return;
    }
    // The state goes only after the move, so a stop before here leaves a state with a target that
    // tick or step completes again.
    QFile::remove(stateFile(assembly.key));
    log->sendLogMessageOpWithArg(QStringLiteral("JobAssembler"), QString(), SevInfo);
    m_host.board().printStep(plan.flowName, element().name, assembly.target,
                             QStringLiteral("job folder complete"));
    // While stopping, the folder is moved but not handed back as a job.
    if (!isStopped())
        m_host.jobArrived(shared_from_this(), QDir::cleanPath(target));
}
