/*
 * Runs the fixed job frame of IConfigurator and the folder delivery it uses by default.
 * executeJobImpl first checks the ticket's active action, the configurator element, its outgoing
 * connections, the source file and the temporary folder. It then calls the plug-in's
 * executeJobImplCustomPart, which fills a JobContext with a result level and files. Each data
 * file, and then the log, goes through deliverOne to every traffic-light connection whose light
 * for that level is on. The temporary files are then removed, and the source is either flagged for
 * the problem files, moved there, or removed. FolderJobDelivery does the copying: it blocks the
 * target in the FileManager while it copies the file and writes a ticket for the copy.
 */
#include "configurators/iconfigurator.h"

#include "configurators/jobdelivery.h"
#include "files/filehandler.h"
#include "flow/flow.h"
#include "flow/xmlkey.h"
#include "flow/xmlvalues.h"
#include "messages/iloginterface.h"
#include "messages/messagelog.h"
#include "tickets/filemanager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

namespace CVCore
{

namespace
{

const QString kOrigin = QStringLiteral("IConfigurator::executeJobImpl");

// The light of `level` on `connection` is on for files of `kind`: the light field reads
// "Yes" and is not kept for the other kind by its AvailableFor property.
bool lightIsOn(const FlowObject &connection, int level, const QString &kind)
{
    // Level 2 picks the error light, 1 the warning light, and any other value the success light.
    // For example, a resultLevel of 1 reads the WARNING field of the connection.
    const QString light
        = level == 2 ? XMLKey::ERROR_ : (level == 1 ? XMLKey::WARNING : XMLKey::SUCCESS);
    const FlowObjectField field = connection.getField(light, true);
    // A light that is missing, or set to anything but YES, counts as off.
    if (field.isNull() || connection.getFieldAsString(light) != XMLValues::YES)
        return false;
    const QString keptFor = field.getProperty(XMLKey::AVAILABLEFOR);
    // AvailableFor names the one kind a light is kept for. For data files the light is on unless
    // it is kept for LOG; for any other kind it is on unless it is kept for DATA. An empty
    // property leaves it on for both kinds.
    return kind == XMLValues::DATA ? keptFor != XMLValues::LOG : keptFor != XMLValues::DATA;
}

bool isTrafficLight(const FlowObject &connection, const QString &kind)
{
    // Only traffic-light connections whose TRAFFICTYPE equals the kind carry files of that kind.
    return connection.getType() == XMLValues::CONNECTION_TRAFFICLIGHT
        && connection.getFieldAsString(XMLKey::TRAFFICTYPE) == kind;
}

} // namespace

// Returning true makes an error-level result (level 2) move the source to the problem files,
// unless a delivery has already failed.
bool IConfigurator::shouldMoveSourceFileToProblemOnLogError()
{
    return true;
}

JobResult IConfigurator::executeJobImpl(const Flow *flow, const IJT *ticket, ILogInterface *log)
{
    const QString name = getName();
    const QString pluginKey = QStringLiteral("Plugin");
    // Every frame error is logged with the plug-in's name under the Plugin key, plus at most one
    // optional key/value pair.
    auto report = [&](const QString &message, const QString &key = QString(),
                      const QString &value = QString()) {
        logError(message, kOrigin, pluginKey, name, key, value);
    };
    {
        // The file manager is set lazily under the mutex, so a plug-in that initPlugin gave none
        // still has one for the naming done in deliverOne.
        QMutexLocker locker(&mutex);
        if (!fileManager)
            fileManager = FileManager::instance();
    }

    // A null ticket is treated like one without an active action.
    const IJTAction action = ticket ? ticket->getActiveAction() : IJTAction();
    if (action.isNull()) {
        report(QStringLiteral("Missing ActiveAction in IJT"));
        return JobFailed;
    }
    JobContext context;
    const QString objectId = action.getProperty(XMLKey::OBJECTID);
    context.configuratorObject = flow->getFlowObject(objectId);
    if (context.configuratorObject.isNull()) {
        report(QStringLiteral("Missing Configurator object in the flow"));
        return JobFailed;
    }
    // A configurator with no outgoing connection has nowhere to deliver, so the job fails before
    // the plug-in runs.
    const QList<FlowObject> connections = flow->getOutgoingConnections(objectId);
    if (connections.isEmpty()) {
        report(QStringLiteral("Configurator does not have output folders"));
        return JobFailed;
    }
    const QString source = action.getProperty(XMLKey::SOURCEFILENAME);
    if (source.isEmpty() || !QFileInfo::exists(source)) {
        report(QStringLiteral("Input file does not exists"), QStringLiteral("File name"), source);
        return JobFailed;
    }
    context.sourceFile = source;
    const QString temp = action.getProperty(XMLKey::TEMPSERVERFOLDER);
    if (temp.isEmpty() || !QFileInfo(temp).isDir()) {
        report(QStringLiteral("Temporary directory does not exists"), QStringLiteral("Temp dir"),
               temp);
        return JobFailed;
    }
    context.tempFolder = temp;

    // The plug-in step runs only after every check has passed. If it fails, nothing is delivered
    // or removed here, and finalizeJobExecution moves the source.
    if (executeJobImplCustomPart(flow, ticket, action, &context, log) == JobFailed)
        return JobFailed;

    // The text log is written in the temporary folder as "<configurator>_<base>.log" but delivered
    // as "<base>.log". For example, source a.b.pdf gives a.b.log.
    const QString logBase = QFileInfo(source).completeBaseName() + QStringLiteral(".log");
    const QString textLog = QDir(temp).filePath(name + QLatin1Char('_') + logBase);
    const int level = context.resultLevel;
    JobDelivery &delivery = jobDelivery();
    // This flag turns on at the first copy attempt of the whole job, whether or not that attempt
    // succeeds. So only that copy continues the ticket, and every later copy gets a child ticket
    // and a fresh name.
    bool delivered = false;
    QString failure; // the first delivery that failed: the source then goes to problem files

    auto deliverOne = [&](const QString &file, const QString &fileName,
                          const FlowObject &connection, const FlowObject &destination) {
        OutputCopy copy;
        copy.file = file;
        copy.level = level;
        // Elements without a folder of their own (processing elements of a host's queue)
        // are reached by their id.
        if (!destination.getField(XMLKey::PATH).isNull())
            copy.folder = destination.getFolderPath();
        copy.connectionId = connection.getId();
        copy.destinationId = destination.getId();
        if (delivered) {
            // Reports are named without a unique prefix: there is none to strip then.
            copy.name = fileManager->generateFileName(
                fileName, !FileManager::getPrefix(fileName).isEmpty(), false);
        } else {
            copy.name = fileName;
            copy.continuation = true;
            delivered = true;
        }
        QString used;
        QString error;
        // An empty name counts as a failed copy, and the delivery is not called for it.
        const bool ok = !copy.name.isEmpty() && delivery.deliver(copy, ticket, used, error);
        // When the delivery reports no path, the messages name the planned target instead.
        if (used.isEmpty())
            used = QDir(copy.folder).filePath(copy.name);
        const QFileInfo from(file);
        const QFileInfo to(used);
        LogMessage message;
        message.operation = QStringLiteral("Copy");
        message.folder = from.absolutePath();
        message.file = fileManager->fileNameWithoutPrefix(from.fileName());
        message.outfolder = to.absolutePath();
        message.outfile = fileManager->fileNameWithoutPrefix(to.fileName());
        if (!ok) {
            if (log)
                log->sendLogMessage(message, SevError, &lastErrorText);
            logError(QStringLiteral("Failed copy file to output folder"), kOrigin, pluginKey, name,
                     QStringLiteral("Source file"), file, QStringLiteral("Destination file"), used,
                     error.isEmpty() ? QString() : QStringLiteral("Reason"), error);
            // Only the first failure's reason is kept. It later becomes lastErrorText if none is
            // set, and it sends the source to the problem files.
            if (failure.isEmpty())
                failure = error.isEmpty()
                    ? QObject::tr("The file %1 could not be copied to %2").arg(file, used)
                    : error;
            return;
        }
        // Success is logged only when the delivery says its copies are final; otherwise the copy
        // stays silent here.
        if (!delivery.copiesAreFinal())
            return;
        if (log)
            log->sendLogMessage(message, SevInfo);
        logInform(QStringLiteral("File was copied to output folder"), kOrigin, pluginKey, name,
                  QStringLiteral("Source file"), file, QStringLiteral("Destination file"), used);
    };

    // The element behind a connection; null, reported, when the flow lacks it.
    auto destinationOf = [&](const FlowObject &connection) {
        const FlowObject destination
            = flow->getFlowObject(connection.getFieldAsString(XMLKey::DESTOBJECT));
        if (destination.isNull())
            report(QStringLiteral("Missing plugin output folder in the flow"));
        return destination;
    };

    // Data files first: the first copy of the whole job continues its ticket.
    for (const FlowObject &connection : connections) {
        // Each output file goes through every data connection whose light is on, so one file can
        // be copied several times. Names are matched by index; a missing name comes back empty,
        // which fails that copy.
        for (int i = 0; i < context.outputFiles.size(); ++i) {
            if (!isTrafficLight(connection, XMLValues::DATA)
                || !lightIsOn(connection, level, XMLValues::DATA)) {
                continue;
            }
            // The missing-destination report is made once per output file on a connection that is
            // lit.
            const FlowObject destination = destinationOf(connection);
            if (destination.isNull())
                continue;
            deliverOne(context.outputFiles.at(i), context.outputNames.value(i), connection,
                       destination);
        }
    }
    for (const FlowObject &connection : connections) {
        if (!isTrafficLight(connection, XMLValues::LOG))
            continue;
        // A log connection to nowhere is reported whatever its lights.
        const FlowObject destination = destinationOf(connection);
        // Log connections are handled after all data files, so a report continues the ticket only
        // when no data copy was attempted.
        if (destination.isNull() || !lightIsOn(connection, level, XMLValues::LOG))
            continue;
        if (!context.logText.isEmpty()) {
            // The text is written afresh, truncating the file, for each log connection that is on.
            QFile file(textLog);
            if (!file.open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::Truncate)) {
                report(QStringLiteral("Error opening file log"));
                continue;
            }
            {
                QTextStream stream(&file);
                stream << context.logText;
            }
            file.close();
            deliverOne(textLog, logBase, connection, destination);
        } else {
            for (int i = 0; i < context.logFiles.size(); ++i)
                deliverOne(context.logFiles.at(i), context.logNames.value(i), connection,
                           destination);
        }
    }

    // Temporary files are removed whether or not their delivery worked; a failed removal is only a
    // warning.
    auto removeQuietly = [&](const QString &path) {
        if (QFileInfo::exists(path) && !FileHandler::remove(path, true)) {
            logWarning(QStringLiteral("Failed remove file"), kOrigin, pluginKey, name,
                       QStringLiteral("File name"), path);
        }
    };
    for (const QString &file : std::as_const(context.outputFiles))
        removeQuietly(file);
    for (const QString &file : std::as_const(context.logFiles))
        removeQuietly(file);
    removeQuietly(textLog);

    // A copy that could not be made would be lost with the source: the source is kept
    // and goes to the problem files folder with the reason instead.
    if (!failure.isEmpty()) {
        if (lastErrorText.isEmpty())
            lastErrorText = failure;
        // The move itself is left to finalizeJobExecution, which reads this flag, while the job
        // still returns JobDone.
        moveSourceToProblemFiles = true;
    } else if (shouldMoveSourceFileToProblemOnLogError() && level == 2) {
        // An error-level result with every delivery made moves the source right away, with the
        // current error text as the reason.
        delivery.moveSourceToProblemFiles(sourceFilePath, problemFilesFolder, lastErrorText, log);
    } else if (QFileInfo::exists(source) && !delivery.removeSource(source)) {
        logWarning(QStringLiteral("Failed remove file"), kOrigin, pluginKey, name,
                   QStringLiteral("File name"), source);
    }
    // JobDone is returned even after failed deliveries; the problem-files move carries the
    // failure.
    return JobDone;
}

JobDelivery::~JobDelivery() = default;

bool FolderJobDelivery::deliver(const OutputCopy &copy, const IJT *ticket, QString &used,
                                QString &error)
{
    FileManager *files = FileManager::instance();
    const QString target = QDir(copy.folder).filePath(copy.name);
    // The target stays blocked in the FileManager for the copy and the ticket write, and is
    // unblocked on both the failure path and the success path.
    files->block(target);
    if (!FileHandler::copy(copy.file, target, used, &error)) {
        files->removeBlocked(target);
        return false;
    }
    if (used.isEmpty())
        used = target;
    // The first copy of the job gets an updated copy of the ticket; every later copy gets a child
    // ticket. The new ticket is owned here and freed on return.
    std::unique_ptr<IJT> next(copy.continuation ? ticket->createUpdated() : ticket->createChild());
    next->setState(Moved);
    // The copy may have taken another name than the target: a folder that strips the
    // unique prefix writes the name without it. The ticket names the file as it really
    // is; without a prefix to find it by, it is saved under the copy's job id.
    const QString jobId = FileManager::getPrefix(copy.name);
    if (FileManager::getPrefix(QFileInfo(used).fileName()).isEmpty() && !jobId.isEmpty()) {
        next->setActiveFileName(used);
        next->setHiddenMark(XMLValues::NO);
        if (!next->saveForJob(jobId)) {
            logError(QStringLiteral("Can't save file IJT"),
                     QStringLiteral("FolderJobDelivery::deliver"), QStringLiteral("Job Id"), jobId);
        }
    } else {
        // Otherwise the ticket is attached to the file at the path the copy really took.
        files->setFileIJT(used, next.get());
    }
    files->unblock(target);
    return true;
}

bool FolderJobDelivery::removeSource(const QString &path)
{
    return FileHandler::remove(path, true);
}

void FolderJobDelivery::moveSourceToProblemFiles(const QString &path, const QString &problemFolder,
                                                 const QString &reason, ILogInterface *log)
{
    FileHandler::moveProblemFile(path, problemFolder, reason, log);
}

} // namespace CVCore
