/*
 * Runs the metadata elements. The three pickups attach an XML, JDF or XMP dataset to the job's
 * ticket, the XSLT transform turns the job file into a new file by a stylesheet, and the export
 * writes a ticket dataset out as a file. step() chooses among these by element().type, and
 * pickup() chooses further by the element's pickup mode. Failures go through failed(), which logs
 * and returns a Fail outcome. New files go out through goesOnAs(), which picks the connections and
 * lists one output each, the file kept in a work folder named after the job. readValue() reads a
 * single value out of a ticket's dataset for the script evaluator, by the dataset's own type.
 */
#include "elements/metadatahandler.h"

#include "elements/names.h"
#include "flowplan.h"
#include "road/connectionchooser.h"

#include "files/filefilter.h"
#include "files/filehandler.h"
#include "flow/flow.h"
#include "flow/flowobject.h"
#include "flow/xmlkey.h"
#include "flow/xmlvalues.h"
#include "metadata/embeddedxmp.h"
#include "metadata/jdfmetadata.h"
#include "metadata/metadatamanager.h"
#include "metadata/xmlmetadata.h"
#include "metadata/xmpmetadata.h"
#include "metadata/xslttransform.h"
#include "tickets/filemanager.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <memory>

using namespace CVCore;

namespace
{

const QString kMetadataModule = QStringLiteral("Metadata");
// Operation names for the log; failed() logs every one of them under the Metadata module except
// kTransform.
const QString kAttach = QStringLiteral("MDPickup::AttachDataset");
const QString kFindDataset = QStringLiteral("MDPickup::FindDataset");
const QString kFindAsset = QStringLiteral("MDPickup::FindAsset");
const QString kCheckMetadata = QStringLiteral("MDPickup::CheckMetadata");
const QString kTransform = QStringLiteral("XSLT:Process file");

// A job name split into its unique prefix and the rest.
struct JobName
{
    QString prefix;
    QString plain;
};

// The prefix is whatever fileNameWithoutPrefix() drops from the front, so for a name without one
// the prefix is empty and `plain` is the whole name.
JobName jobName(const QString &path)
{
    const QString name = QFileInfo(path).fileName();
    JobName out;
    out.plain = FileManager::instance()->fileNameWithoutPrefix(name);
    // The plain name is the end of the full name, so the prefix is the leading part whose length
    // is the difference of the two sizes.
    out.prefix = name.left(name.size() - out.plain.size());
    return out;
}

// Drops the extension splitName() finds; isFolder is passed on so a folder name is split by that
// function's rule for folders.
QString bodyOf(const QString &plain, bool isFolder)
{
    QString body;
    QString extension;
    splitName(plain, isFolder, body, extension);
    return body;
}

// `path` lies in `folder` or below it, both resolved (symlinks, "..").
bool isInside(const QString &path, const QString &folder)
{
    // canonicalFilePath() is empty for a path that does not exist, so a missing file or folder is
    // never inside.
    const QString resolved = QFileInfo(path).canonicalFilePath();
    const QString root = QFileInfo(folder).canonicalFilePath();
    // The added slash keeps a sibling such as /in2/x from passing for /in; the folder itself does
    // not count as inside itself.
    return !resolved.isEmpty() && !root.isEmpty() && resolved.startsWith(root + QLatin1Char('/'));
}

// The file `reference` names in `folder` (or below it): the file itself, or a job there
// whose name behind its unique prefix is the one named (files that wait in a folder of
// the flow carry their prefix). Empty when there is none inside the folder.
QString findAsset(const QString &reference, const QString &folder)
{
    // A relative reference is taken from the folder; an absolute one stands as it is but must
    // still resolve inside the folder.
    const QString candidate
        = QDir::isAbsolutePath(reference) ? reference : QDir(folder).filePath(reference);
    const QFileInfo info(candidate);
    // The named file itself wins when it exists under the folder after links and ".." are
    // resolved.
    if (info.isFile() && isInside(candidate, folder))
        return info.canonicalFilePath();
    // Otherwise the parent of the named file must be the folder or lie below it, or nothing is
    // searched.
    const QString parent = info.absolutePath();
    const QString root = QFileInfo(folder).canonicalFilePath();
    const QString resolvedParent = QFileInfo(parent).canonicalFilePath();
    if (root.isEmpty() || resolvedParent.isEmpty()
        || (resolvedParent != root && !resolvedParent.startsWith(root + QLatin1Char('/'))))
        return QString();
    const QString wanted = info.fileName();
    // Only files, in name order, so when several jobs carry the same plain name with different
    // prefixes the first by name is taken.
    const QStringList entries = QDir(parent).entryList(QDir::Files, QDir::Name);
    for (const QString &entry : entries) {
        // Only entries with a unique prefix qualify, and their plain name must equal the wanted
        // name: for a.pdf, a prefixed a.pdf matches, while a prefixed a.pdf.bak does not.
        if (FileManager::instance()->fileNameWithoutPrefix(entry) != wanted
            || FileManager::getPrefix(entry).isEmpty())
            continue;
        const QString path = QDir(parent).filePath(entry);
        // Checked again per entry, since the entry may be a link that leads out of the folder.
        if (isInside(path, folder))
            return QFileInfo(path).canonicalFilePath();
    }
    return QString();
}

// JDF and XMP datasets answer every kind with a getter of their own.
template<typename Dataset>
QVariant readTyped(Dataset &dataset, const QString &path, ScriptEvaluator::MetadataKind kind)
{
    using Kind = ScriptEvaluator::MetadataKind;
    // Each getter gets a null second argument; a kind not handled here gives an empty QVariant.
    switch (kind) {
    case Kind::String:
        return dataset.getString(path, nullptr);
    case Kind::Number:
        return dataset.getNumber(path, nullptr);
    case Kind::Boolean:
        return dataset.getBoolean(path, nullptr);
    case Kind::Date:
        return dataset.getDate(path, nullptr);
    }
    return QVariant();
}

} // namespace

// Collects the folders assets may be taken from: the element's own queue folder first, then the
// folder of every other element with a route to this one, added once however many routes it has.
// Elements without a folder are skipped. pickupReferredAsset searches them in this order.
MetadataHandler::MetadataHandler(HandlerHost &host, std::shared_ptr<const RunningFlow> flow,
                                 const ElementPlan &element)
    : QueueHandler(host, flow, element)
{
    m_inputFolders.append(element.folder);
    for (const ElementPlan &source : flow->plan().elements) {
        if (source.folder.isEmpty() || source.id == element.id)
            continue;
        for (const RoutePlan &route : source.routes) {
            if (route.destinationId == element.id) {
                m_inputFolders.append(source.folder);
                break;
            }
        }
    }
}

// Only the three pickup types; transform and export are told apart in step().
bool MetadataHandler::isPickup() const
{
    const QString &type = element().type;
    return type == XMLValues::XMLPICKUP || type == XMLValues::JDFPICKUP
        || type == XMLValues::XMPPICKUP;
}

// JDF and XMP pickups give their own types; the XML pickup, and any other type, gives MetadataXML.
int MetadataHandler::datasetType() const
{
    const QString &type = element().type;
    if (type == XMLValues::JDFPICKUP)
        return MetadataJDF;
    if (type == XMLValues::XMPPICKUP)
        return MetadataXMP;
    return MetadataXML;
}

// Any type that is neither a pickup nor the XSLT transform is handled as the export.
StepOutcome MetadataHandler::step(Job &job)
{
    if (isPickup())
        return pickup(job);
    if (element().type == XMLValues::XSLTTRANSFORM)
        return transform(job);
    return exportDataset(job);
}

StepOutcome MetadataHandler::failed(Job &job, const QString &operation, const QString &reason)
{
    // Transform failures are logged under the XSLT transform module, all others under Metadata.
    const QString module
        = operation == kTransform ? QStringLiteral("XSLT transform") : kMetadataModule;
    job.log->sendLogMessageForModule(module, operation, reason, SevError);
    StepOutcome outcome;
    outcome.kind = StepOutcome::Fail;
    outcome.reason = reason;
    return outcome;
}

// The caller owns the returned filter; null when neither the element's flow object nor the type's
// static defaults give one for `field`.
IFileFilter *MetadataHandler::metadataFilter(Job &job, const QString &field) const
{
    if (IFileFilter *own
        = FileFilter::getMetadataFilter(job.flowClone->getFlowObject(element().id), field)) {
        return own;
    }
    // A flows file may leave the field out: the element's defaults apply then.
    const FlowObject *defaults = FlowObject::getStaticObject(element().type);
    return defaults ? FileFilter::getMetadataFilter(*defaults, field) : nullptr;
}

bool MetadataHandler::attach(Job &job, const QString &datasetName, const QString &file,
                             QString &error, bool announce, const QByteArray &content)
{
    // The caller owns the dataset object; on any failure below it is taken off the ticket again
    // and its file removed, so a failed attach leaves the ticket as it was.
    std::unique_ptr<Metadata> dataset(job.ticket->createDataset(datasetName, datasetType(), file));
    if (!dataset) {
        error = QObject::tr("the dataset %1 could not be made from %2")
                    .arg(datasetName, file.isEmpty() ? QObject::tr("the packet") : file);
        return false;
    }
    // An embedded packet has no file of its own: its bytes go to the dataset's path through
    // QSaveFile, which leaves no partial file under that name when the write fails.
    if (file.isEmpty()) {
        QSaveFile save(dataset->getPath());
        if (!save.open(QIODevice::WriteOnly) || save.write(content) != content.size()
            || !save.commit()) {
            job.ticket->removeDataset(datasetName);
            QFile::remove(dataset->getPath());
            error = QObject::tr("the dataset %1 could not be written: %2")
                        .arg(dataset->getPath(), save.errorString());
            return false;
        }
    }
    // A dataset the element cannot read is no dataset: better the problem files now than
    // routes that silently find nothing later.
    if (!dataset->hasValidData()) {
        job.ticket->removeDataset(datasetName);
        QFile::remove(dataset->getPath());
        error = QObject::tr("%1 is not a valid %2 document")
                    .arg(QFileInfo(file).fileName(), dataset->getModel());
        return false;
    }
    // Marks the ticket as changed in memory and not yet saved.
    job.ticketUnsaved = true;
    // pickupReferredAsset passes false and logs the attach only after its asset is found.
    if (announce)
        job.log->sendLogMessageForModule(kMetadataModule, kAttach, datasetName, SevInfo);
    return true;
}

StepOutcome MetadataHandler::pickup(Job &job)
{
    const FlowObject object = job.flowClone->getFlowObject(element().id);
    // The name may draw on ticket values; when it comes out empty, extensionOf() gives the default
    // name for the dataset type.
    QString datasetName
        = object.getFieldAsString(XMLKey::MD_DATASETNAME, job.ticket.get()).trimmed();
    if (datasetName.isEmpty())
        datasetName = MetadataManager::extensionOf(datasetType());
    // Any other mode, an empty field included, picks up alongside.
    const QString mode = object.getFieldAsString(XMLKey::MD_PICKUPMODE);
    if (mode == XMLValues::PICKUPMODE_INJOBFOLDER)
        return pickupInJobFolder(job, datasetName);
    if (mode == XMLValues::PICKUPMODE_REFERSTO)
        return pickupReferredAsset(job, datasetName);
    if (mode == XMLValues::PICKUPMODE_EMBEDDEDIN)
        return pickupEmbedded(job, datasetName);
    return pickupAlongside(job, datasetName);
}

StepOutcome MetadataHandler::pickupAlongside(Job &job, const QString &datasetName)
{
    std::unique_ptr<IFileFilter> filter(metadataFilter(job, XMLKey::MD_FILETYPES));
    // A file whose name behind its unique prefix the element's file types pass.
    auto isDataset = [&filter](const QString &path) {
        return filter && !QFileInfo(path).isDir()
            && filter->matches(QFileInfo(jobName(path).plain));
    };
    const JobName own = jobName(job.path);
    StepOutcome outcome;
    if (isDataset(job.path)) {
        // A dataset file: its asset takes it. When the asset waits here already, it is
        // offered again now rather than at the next period.
        const QString body = bodyOf(own.plain, false);
        // Every other waiting job that is no dataset and whose body or whole plain name matches is
        // announced to the host again.
        for (const QString &path : queuedJobs()) {
            const JobName other = jobName(path);
            if (path == job.path || isDataset(path))
                continue;
            // An asset that is a folder is split by the folder rule before its body is compared.
            if (bodyOf(other.plain, QFileInfo(path).isDir()) == body || other.plain == body)
                m_host.jobArrived(shared_from_this(), path);
        }
        outcome.kind = StepOutcome::Stay;
        outcome.reason = QObject::tr("the dataset waits for its asset");
        return outcome;
    }
    // An asset: its dataset has the same name body, or its whole name as body.
    const QString body = bodyOf(own.plain, QFileInfo(job.path).isDir());
    for (const QString &path : queuedJobs()) {
        const JobName other = jobName(path);
        if (path == job.path || !isDataset(path))
            continue;
        const QString otherBody = bodyOf(other.plain, false);
        // The asset report.pdf takes report.xml (same body) or report.pdf.xml (body equal to the
        // asset's whole plain name).
        if (otherBody != body && otherBody != own.plain)
            continue;
        QString error;
        // The first match in queue order is taken; other datasets with the same body stay for
        // another asset.
        if (!attach(job, datasetName, path, error))
            return failed(job, kAttach, error);
        // The dataset file's job ends here: what it carried is the asset's dataset now.
        if (!FileHandler::remove(path, true)) {
            job.log->sendLogMessageForModule(kMetadataModule, QStringLiteral("Remove"), path,
                                             SevWarning);
        }
        // The default outcome, the one the folder step uses to hand a job on as it is.
        return outcome;
    }
    outcome.kind = StepOutcome::Stay;
    outcome.reason = QObject::tr("the asset waits for its dataset");
    return outcome;
}

// Attaches the first file in name order within the job folder that passes the element's file
// filters, no deeper than the search depth.
StepOutcome MetadataHandler::pickupInJobFolder(Job &job, const QString &datasetName)
{
    if (!QFileInfo(job.path).isDir()) {
        return failed(job, kFindDataset,
                      QObject::tr("the job is no job folder, so it holds no dataset"));
    }
    const FlowObject object = job.flowClone->getFlowObject(element().id);
    std::unique_ptr<IFileFilter> filter(metadataFilter(job, XMLKey::MD_FILEFILTERS));
    bool ok = false;
    // A depth field that is missing, unreadable or below 1 counts as 1, which means only files
    // directly in the job folder.
    const int depth = qMax(1, object.getFieldAsInt(XMLKey::MD_SEARCHDEPTH, &ok, job.ticket.get()));
    QStringList candidates;
    const QDir root(job.path);
    // Links are not followed: a job folder must not lead the search out of itself.
    QDirIterator it(job.path, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        const QString relative = root.relativeFilePath(path);
        // Depth counts slashes in the relative path: with depth 2, "a.xml" (0) and "sub/a.xml" (1)
        // pass, "sub/deep/a.xml" (2) does not. Links to files are skipped as well.
        if (info.isSymLink() || relative.count(QLatin1Char('/')) >= depth)
            continue;
        if (filter && filter->matches(info))
            candidates.append(relative);
    }
    if (candidates.isEmpty()) {
        return failed(job, kFindDataset,
                      QObject::tr("no file of the job folder within %n level(s) matches the "
                                  "element's file filters",
                                  nullptr, depth));
    }
    // Sorting makes the choice independent of the directory's order: "a/x.xml" sorts before
    // "b.xml" and is taken.
    candidates.sort();
    QString error;
    if (!attach(job, datasetName, root.filePath(candidates.first()), error))
        return failed(job, kAttach, error);
    return StepOutcome();
}

// Extracts the XMP packet from the job file with the default outside program and attaches its
// bytes as the dataset.
StepOutcome MetadataHandler::pickupEmbedded(Job &job, const QString &datasetName)
{
    if (QFileInfo(job.path).isDir())
        return failed(job, kFindDataset, QObject::tr("a job folder carries no embedded XMP"));
    QByteArray packet;
    QString error;
    // The host's timeout capped at one hour, then raised to at least one second: 30 s gives 30000
    // ms, 7200 s gives 3600000 ms, 0 gives 1000 ms.
    const qint64 timeoutMs = qMin<qint64>(m_host.externalProgramTimeoutSecs(), 3600) * 1000;
    const EmbeddedXmp::Result found = EmbeddedXmp::extract(
        EmbeddedXmp::defaultProgram(), job.path, packet, error, qMax<qint64>(timeoutMs, 1000));
    // A file without a packet and an extraction that failed both fail the job, with different
    // reasons.
    if (found == EmbeddedXmp::NotFound)
        return failed(job, kFindDataset, QObject::tr("the file carries no XMP packet"));
    if (found == EmbeddedXmp::Failed)
        return failed(job, kFindDataset, error);
    if (!attach(job, datasetName, QString(), error, true, packet))
        return failed(job, kAttach, error);
    return StepOutcome();
}

// The job file is a dataset that names its asset. The asset is found in the input folders, copied
// into the job's work folder and sent on under its own name with the job's prefix, carrying the
// dataset.
StepOutcome MetadataHandler::pickupReferredAsset(Job &job, const QString &datasetName)
{
    if (QFileInfo(job.path).isDir())
        return failed(job, kCheckMetadata, QObject::tr("a job folder is no dataset"));
    // The dataset first: the asset path is an expression that reads it. (A step run again
    // after a stop makes it again; the first copy is left to the clean-up.)
    QString error;
    // Attached before the asset path is read, because that field is evaluated against the ticket
    // and may read the dataset.
    if (!attach(job, datasetName, job.path, error, false))
        return failed(job, kAttach, error);
    const FlowObject object = job.flowClone->getFlowObject(element().id);
    QString reference = object.getFieldAsString(XMLKey::MD_ASSETPATH, job.ticket.get()).trimmed();
    if (reference.isEmpty())
        return failed(job, kFindAsset, QObject::tr("the dataset names no asset"));
    // A file: URL becomes a local path; any other text stays as it is.
    const QUrl url(reference);
    if (url.isLocalFile())
        reference = url.toLocalFile();
    // A path holding a NUL character is refused before it reaches any file call.
    if (reference.contains(QChar(0)))
        return failed(job, kFindAsset, QObject::tr("the asset path is not a file name"));

    // Only inside the element's input: a dataset from outside must not pull in any file of
    // the server it likes.
    QString asset;
    // The first input folder that holds the asset wins, the element's own folder first.
    for (const QString &folder : std::as_const(m_inputFolders)) {
        asset = findAsset(reference, folder);
        if (!asset.isEmpty())
            break;
    }
    StepOutcome outcome;
    if (asset.isEmpty()) {
        // Judged by the cleaned path text alone: the asset is outside when it names no place under
        // any input folder. Example: "../etc/x" from /in cleans to /etc/x, so the job fails
        // instead of waiting.
        const bool outside = std::none_of(m_inputFolders.cbegin(), m_inputFolders.cend(),
                                          [&](const QString &folder) {
                                              const QString named = QDir::isAbsolutePath(reference)
                                                  ? reference
                                                  : QDir(folder).filePath(reference);
                                              return QDir::cleanPath(named).startsWith(
                                                  QDir::cleanPath(folder) + QLatin1Char('/'));
                                          });
        if (outside) {
            return failed(
                job, kFindAsset,
                QObject::tr("the asset %1 is outside the element's input").arg(reference));
        }
        // It may still be on its way. The dataset is made again when the job is looked at
        // next: one left here for every look would pile up.
        const std::unique_ptr<Metadata> attached(job.ticket->getDataset(datasetName));
        if (attached)
            QFile::remove(attached->getPath());
        job.ticket->removeDataset(datasetName);
        outcome.kind = StepOutcome::Stay;
        outcome.reason = QObject::tr("the dataset waits for its asset %1").arg(reference);
        return outcome;
    }
    // A dataset that resolves to its own job file cannot name itself as its asset.
    if (asset == QFileInfo(job.path).canonicalFilePath())
        return failed(job, kFindAsset, QObject::tr("the dataset names itself as its asset"));

    const JobName own = jobName(job.path);
    const QString assetName = jobName(asset).plain;
    // The work folder is named after the job's file name, so a step run again finds a copy made
    // before.
    const QString work = workFolder(QFileInfo(job.path).fileName());
    const QString copy = QDir(work).filePath(QStringLiteral("asset"));
    // A copy made before a stop is whole (it reached its name in one step): use it, since
    // with "Delete asset" the original may be gone.
    if (!QFileInfo::exists(copy)) {
        QString out;
        if (!QDir().mkpath(work) || !FileHandler::copy(asset, copy, out, &error))
            return failed(job, kFindAsset,
                          QObject::tr("the asset %1 could not be copied: %2").arg(asset, error));
        if (object.getFieldAsBool(XMLKey::MD_DELETEASSET, job.ticket.get()) == 1
            && !FileHandler::remove(asset, true)) {
            job.log->sendLogMessageForModule(kMetadataModule, QStringLiteral("Remove"), asset,
                                             SevWarning);
        }
    }
    // The ticket's original name becomes the asset's plain name, and the result keeps the dataset
    // job's prefix: that prefix followed by report.pdf.
    job.ticket->setOriginalFileName(assetName);
    job.log->sendLogMessageForModule(kMetadataModule, kFindAsset, assetName, SevInfo);
    job.log->sendLogMessageForModule(kMetadataModule, kAttach, datasetName, SevInfo);
    return goesOnAs(copy, own.prefix + assetName, LevelSuccess, work);
}

// Sends `file` on under `name` by the connections chooseRoutes() picks for `level`: no connection
// fails the job, a held choice makes it stay with the holders in its reason, otherwise each
// connection gets one output.
StepOutcome MetadataHandler::goesOnAs(const QString &file, const QString &name, int level,
                                      const QString &work)
{
    StepOutcome outcome;
    outcome.workFolder = work;
    const RouteChoice choice
        = chooseRoutes(element(), level, FileKind::Data, [](const RoutePlan &) { return true; });
    if (choice.routes.isEmpty()) {
        outcome.kind = StepOutcome::Fail;
        outcome.reason = QObject::tr("no connection takes the result");
        return outcome;
    }
    if (choice.waits()) {
        outcome.kind = StepOutcome::Stay;
        outcome.reason = QObject::tr("held by %1").arg(choice.held.join(QStringLiteral(", ")));
        return outcome;
    }
    outcome.kind = StepOutcome::Outputs;
    outcome.level = level;
    // Further routes take copies as jobs of their own; the job itself goes last.
    for (qsizetype i = 1; i < choice.routes.size(); ++i) {
        const QString childName = FileManager::instance()->generateFileName(
            FileManager::instance()->fileNameWithoutPrefix(name), false, true);
        outcome.outputs.append(
            StepOutput {file, childName, choice.routes.at(i)->connectionId, false});
    }
    // The first connection takes the job itself under `name`; it is appended last, with the flag
    // that marks the job.
    outcome.outputs.append(StepOutput {file, name, choice.routes.first()->connectionId, true});
    return outcome;
}

// Applies the element's stylesheet to the job file and sends the result on, named by the job's
// body with the output type as extension: order.xml with type html becomes order.html, prefix
// kept.
StepOutcome MetadataHandler::transform(Job &job)
{
    if (QFileInfo(job.path).isDir())
        return failed(job, kTransform, QObject::tr("a job folder cannot be transformed"));
    const FlowObject object = job.flowClone->getFlowObject(element().id);
    const QString stylesheet
        = object.getFieldAsString(XMLKey::XSLTSTYLESHEET, job.ticket.get()).trimmed();
    if (stylesheet.isEmpty())
        return failed(job, kTransform, QObject::tr("the element names no stylesheet"));
    QString type = object.getFieldAsString(XMLKey::XSLTOUTPUTFILETYPE).trimmed();
    if (type.isEmpty())
        type = XMLValues::XSLTOUTPUTFILETYPEXML;

    const JobName own = jobName(job.path);
    const QString name = own.prefix + bodyOf(own.plain, false) + QLatin1Char('.') + type;
    // The new name is checked before any work; a non-empty answer is the reason to fail.
    const QString refusal = nameRefusal(name, 0);
    if (!refusal.isEmpty())
        return failed(job, kTransform, refusal);
    const QString work = workFolder(QFileInfo(job.path).fileName());
    // A result left by an earlier run is removed so the transform starts in an empty work folder.
    QDir(work).removeRecursively();
    const QString output = QDir(work).filePath(QStringLiteral("result"));
    QString error;
    if (!QDir().mkpath(work)) {
        error = QObject::tr("the work folder %1 could not be made").arg(work);
    } else if (XsltTransform::transformFile(stylesheet, job.path, output, error)) {
        job.log->sendLogMessageForModule(QStringLiteral("XSLT transform"), kTransform,
                                         QFileInfo(stylesheet).fileName(), SevInfo);
        return goesOnAs(output, name, LevelSuccess, work);
    }
    // When the folder cannot be made or the transform fails, the work folder is removed again and
    // the error logged.
    QDir(work).removeRecursively();
    return failed(job, kTransform, error);
}

// Writes the ticket dataset the element names as a file and sends it on; any problem sends the job
// itself along the error connections instead.
StepOutcome MetadataHandler::exportDataset(Job &job)
{
    const FlowObject object = job.flowClone->getFlowObject(element().id);
    const QString datasetName
        = object.getFieldAsString(XMLKey::MD_DATASETNAME, job.ticket.get()).trimmed();
    const JobName own = jobName(job.path);
    const QString work = workFolder(QFileInfo(job.path).fileName());
    QString problem;
    std::unique_ptr<Metadata> dataset;
    if (datasetName.isEmpty())
        problem = QObject::tr("the element names no dataset");
    else
        dataset.reset(job.ticket->getDataset(datasetName));
    if (problem.isEmpty() && !dataset)
        problem = QObject::tr("the job has no dataset %1").arg(datasetName);

    QString name;
    if (problem.isEmpty()) {
        QString body = object.getFieldAsString(XMLKey::MD_FILENAMEBODY, job.ticket.get()).trimmed();
        // An empty body or the job-name value takes the job's own body; in the same way an empty
        // extension or the data-model value takes the dataset type's extension.
        if (body.isEmpty() || body == XMLValues::MDJOBNAME)
            body = bodyOf(own.plain, QFileInfo(job.path).isDir());
        QString extension
            = object.getFieldAsString(XMLKey::MD_FILENAMEEXTENSION, job.ticket.get()).trimmed();
        if (extension.isEmpty() || extension == XMLValues::MDDATAMODEL)
            extension = MetadataManager::extensionOf(dataset->getType());
        // Leading dots are dropped, so ".xml" and "xml" both give body.xml and never body..xml.
        while (extension.startsWith(QLatin1Char('.')))
            extension.remove(0, 1);
        name = own.prefix + body + QLatin1Char('.') + extension;
        problem = nameRefusal(name, 0);
    }
    if (problem.isEmpty()) {
        QDir(work).removeRecursively();
        const QString file = QDir(work).filePath(QStringLiteral("dataset"));
        QString out;
        QString error;
        if (QDir().mkpath(work) && FileHandler::copy(dataset->getPath(), file, out, &error)) {
            job.log->sendLogMessageForModule(QString(), QStringLiteral("Export"),
                                             FileManager::instance()->fileNameWithoutPrefix(name),
                                             SevInfo);
            return goesOnAs(file, name, LevelSuccess, work);
        }
        QDir(work).removeRecursively();
        problem = QObject::tr("the dataset could not be copied: %1").arg(error);
    }
    // The job itself follows the error lights; without one it is a problem file.
    job.log->sendLogMessageForModule(QString(), QStringLiteral("Export"), problem, SevError);
    StepOutcome outcome;
    const RouteChoice choice = chooseRoutes(element(), LevelError, FileKind::Data,
                                            [](const RoutePlan &) { return true; });
    if (choice.routes.isEmpty()) {
        outcome.kind = StepOutcome::Fail;
        outcome.reason = problem;
        return outcome;
    }
    outcome.level = LevelError;
    return outcome;
}

// Reads one value for a script from the named dataset of `ticket`; an empty QVariant stands for no
// dataset, no value, or a value that cannot be read as `kind`.
QVariant MetadataHandler::readValue(IJT &ticket, const QString &datasetName, const QString &path,
                                    ScriptEvaluator::MetadataKind kind)
{
    using Kind = ScriptEvaluator::MetadataKind;
    const std::unique_ptr<Metadata> dataset(ticket.getDataset(datasetName));
    if (!dataset)
        return QVariant();
    // Each cast follows the type the dataset reports; a type not listed gives an empty value.
    switch (dataset->getType()) {
    case MetadataJDF:
        return readTyped(*static_cast<JDFMetadata *>(dataset.get()), path, kind);
    case MetadataXMP:
        return readTyped(*static_cast<XMPMetadata *>(dataset.get()), path, kind);
    case MetadataXML: {
        auto *xml = static_cast<XMLMetadata *>(dataset.get());
        // XPath answers every kind; a date is read from the string value.
        switch (kind) {
        case Kind::String:
            return xml->evalToString(path, nullptr);
        case Kind::Number: {
            const double value = xml->evalToNumber(path, nullptr);
            // A NaN from XPath gives an empty value rather than a number.
            return std::isnan(value) ? QVariant() : QVariant(value);
        }
        case Kind::Boolean:
            return xml->evalToBoolean(path, nullptr);
        case Kind::Date: {
            const QString text = xml->evalToString(path, nullptr).trimmed();
            // Read as an ISO date first, then as ISO with milliseconds.
            QDateTime date = QDateTime::fromString(text, Qt::ISODate);
            if (!date.isValid())
                date = QDateTime::fromString(text, Qt::ISODateWithMs);
            // A value without a zone is read as UTC, not as the server's local time.
            if (date.isValid() && date.timeSpec() == Qt::LocalTime)
                date.setTimeSpec(Qt::UTC);
            // Every date is returned in UTC; text that is no ISO date gives an empty value.
            return date.isValid() ? QVariant(date.toUTC()) : QVariant();
        }
        }
        break;
    }
    }
    return QVariant();
}
