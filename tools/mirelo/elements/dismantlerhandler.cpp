/*
 * Takes a job folder apart into separate jobs in the element's own queue. A job whose ticket
 * carries this element's mark is a piece made here: the mark is cleared and the job passes on
 * untouched. Files and symlinks pass on in the same way. For a folder, collect gathers the pieces
 * down to "SubfolderLevels". Each piece gets a unique name and a marked child ticket with its
 * location and e-mail info; it is then moved into the element's folder and announced to the host.
 * After all pieces are out, the emptied folder is removed and the job is consumed.
 */
#include "elements/dismantlerhandler.h"

#include "elements/names.h"
#include "flowplan.h"
#include "road/jobboard.h"

#include "files/filehandler.h"
#include "flow/flow.h"
#include "flow/xmlkey.h"
#include "tickets/filemanager.h"
#include "tickets/ijt.h"

#include <QDir>
#include <QFileInfo>

#include <memory>

using namespace CVCore;

namespace
{

QString dismantledKey(const QString &elementId)
{
    // The key holds the element id, so the mark of one dismantler is never read as another's.
    return QStringLiteral("MireloDismantledBy") + elementId;
}

struct Piece
{
    QString path; // absolute
    QString relative; // inside the job folder, "/"-separated
};

// The entries that become jobs: files down to `levels` levels, folders at that depth.
void collect(const QString &folder, const QString &relative, int level, int levels,
             QList<Piece> &pieces)
{
    const QDir dir(folder);
    // Sorting by name makes the pieces, and so the new jobs, come in name order.
    const QFileInfoList entries = dir.entryInfoList(kJobEntries, QDir::Name);
    for (const QFileInfo &entry : entries) {
        const QString inside = relative.isEmpty() ? entry.fileName()
                                                  : relative + QLatin1Char('/') + entry.fileName();
        // With levels 2 and "a/b/c.pdf", "a" is entered at level 1, but "b" at level 2 becomes the
        // piece "a/b" as it is. Symlinked folders are never entered.
        if (entry.isDir() && !entry.isSymLink() && level < levels)
            collect(entry.absoluteFilePath(), inside, level + 1, levels, pieces);
        else
            pieces.append(Piece {entry.absoluteFilePath(), inside});
    }
}

} // namespace

StepOutcome DismantlerHandler::step(Job &job)
{
    StepOutcome outcome;
    const QString mark = dismantledKey(element().id);
    if (job.ticket->getPrivateData(mark) == QLatin1String("1")) {
        // Clearing the mark lets it act only once, on the piece's own first pass.
        job.ticket->setPrivateData(mark, QString());
        return outcome; // a piece of a folder taken apart here: it goes on
    }
    const QFileInfo info(job.path);
    if (!info.isDir() || info.isSymLink())
        return outcome;

    const FlowObject object = job.flowClone->getFlowObject(element().id);
    // Zero or a negative value still takes one level.
    const int levels = qMax(1, object.getFieldAsInt(XMLKey::SUBFOLDERLEVELS));
    const bool hierarchy = object.getFieldAsBool(XMLKey::ATTACHHIERARCHYINFO) != 0;
    const bool withName = object.getFieldAsBool(XMLKey::INCLUDEDISMANTLERNAME) != 0;
    const bool withJob = object.getFieldAsBool(XMLKey::INCLUDEJOBNAME) != 0;
    const int keepLevels = qMax(0, object.getFieldAsInt(XMLKey::INCLUDESUBFOLDERSLEVEL));
    const bool top = object.getFieldAsBool(XMLKey::INCLUDETOPSUBFOLDERS) != 0;
    const bool keepExisting = object.getFieldAsBool(XMLKey::KEEPEXISTINGINFO) != 0;
    FileManager *files = FileManager::instance();
    const QString jobName = files->fileNameWithoutPrefix(info.fileName());

    QList<Piece> pieces;
    collect(job.path, QString(), 1, levels, pieces);
    const FlowPlan &plan = flow()->plan();
    for (const Piece &piece : std::as_const(pieces)) {
        if (isStopped())
            break; // the rest is taken apart at the next start
        const QString name = QFileInfo(piece.path).fileName();
        const QString plain = files->fileNameWithoutPrefix(name);
        const QString refusal = nameRefusal(plain);
        const QString newName
            = refusal.isEmpty() ? files->generateFileName(plain, true, true) : QString();
        // A refused name, a name that could not be made unique, or one longer than the name limit
        // in encoded bytes fails the whole job.
        if (newName.isEmpty() || QFile::encodeName(newName).size() > FileHandler::kNameMax) {
            outcome.kind = StepOutcome::Fail;
            outcome.reason
                = QStringLiteral("%1 in the job folder can't become a job: %2")
                      .arg(piece.relative,
                           refusal.isEmpty() ? QStringLiteral("no unique name") : refusal);
            return outcome;
        }
        const QString target = QDir(element().folder).filePath(newName);
        std::unique_ptr<IJT> child(job.ticket->createChild());
        child->setFlowInfo(plan.flowId, plan.flowName);
        child->setOriginalFileName(plain);
        child->setOriginalPath(piece.relative);
        child->setState(Moved);
        QStringList folders = piece.relative.split(QLatin1Char('/'));
        // What is left are the piece's enclosing subfolders, outermost first.
        folders.removeLast();
        if (hierarchy) {
            QStringList kept = folders;
            if (kept.size() > keepLevels)
                kept = top ? kept.mid(0, keepLevels) : kept.mid(kept.size() - keepLevels);
            if (withJob)
                kept.prepend(jobName);
            if (withName)
                kept.prepend(element().name);
            // With both names included, element "Split", job "Order" and kept [y, z], this gives
            // "/Split/Order/y/z".
            QString location = QStringLiteral("/") + kept.join(QLatin1Char('/'));
            const QString existing = child->getLocationPath();
            // An existing location other than "/" is kept in front; if nothing was kept, it stands
            // alone.
            if (keepExisting && !existing.isEmpty() && existing != QLatin1String("/"))
                location = existing + (kept.isEmpty() ? QString() : location);
            child->setLocationPath(location);
        }
        // The e-mail info of the deepest subfolder the element names.
        for (auto it = folders.crbegin(); it != folders.crend(); ++it) {
            // The search runs from the deepest folder outward, and the first folder with e-mail
            // info wins.
            QList<EmailInfo> emails = object.getEmailInfo(*it);
            if (!emails.isEmpty()) {
                child->addEmailInfo(emails);
                break;
            }
        }
        // The mark makes the piece pass straight on when its own step comes.
        child->setPrivateData(dismantledKey(element().id), QStringLiteral("1"));
        // Named and ticketed first: a stop before the move leaves only a ticket that
        // names no file, which the clean-up removes in time.
        QString out;
        QString reason;
        if (!files->setFileIJT(target, child.get())
            || !FileHandler::rename(piece.path, target, out, false, &reason)) {
            outcome.kind = StepOutcome::Fail;
            outcome.reason = QStringLiteral("%1 could not be taken out of the job folder: %2")
                                 .arg(piece.relative, reason);
            return outcome;
        }
        m_host.board().printStep(plan.flowName, element().name, info.fileName(),
                                 QStringLiteral("%1 -> %2").arg(piece.relative, newName));
        // The piece is handed to the host as a newly arrived job of this element.
        m_host.jobArrived(shared_from_this(), QDir::cleanPath(target));
    }
    if (isStopped()) {
        // Staying keeps the folder, so its remaining pieces are taken apart at the next start.
        outcome.kind = StepOutcome::Stay;
        outcome.reason = QStringLiteral("the server stops");
        return outcome;
    }
    // What is left are the emptied subfolders (and hidden files no job takes).
    if (!FileHandler::removeFolder(job.path)) {
        outcome.kind = StepOutcome::Fail;
        outcome.reason = QStringLiteral("the emptied job folder could not be removed");
        return outcome;
    }
    job.log->sendLogMessageOpWithArg(QStringLiteral("JobDismantler"), QString(), SevInfo);
    // The pieces are now the jobs, so the folder job itself ends here.
    outcome.kind = StepOutcome::Consumed;
    return outcome;
}
