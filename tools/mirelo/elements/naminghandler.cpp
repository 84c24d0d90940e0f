/*
 * Builds a job's new name. step splits off the unique prefix and asks typed or renamed for a new
 * plain name from the element's fields. It refuses the name if a script expression failed
 * meanwhile or nameRefusal objects, checks each route's destination for a clash, and then returns
 * the prefixed name as newName. renamed combines the replace, prefix and suffix fields. typed
 * takes an extension from a "*.ext" pattern, from a four-character Mac type looked up in
 * PcExchange, or from the text itself.
 */
#include "elements/naminghandler.h"

#include "elements/names.h"
#include "flowplan.h"
#include "script/scriptevaluator.h"

#include "files/pcexchange.h"
#include "flow/flow.h"
#include "flow/xmlkey.h"
#include "flow/xmlvalues.h"
#include "tickets/filemanager.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

using namespace CVCore;

namespace
{

QString withExtension(const QString &body, const QString &extension)
{
    return extension.isEmpty() ? body : body + QLatin1Char('.') + extension;
}

QString withoutDot(QString extension)
{
    // Strips every leading dot, so ".pdf" and "..pdf" both give "pdf".
    while (extension.startsWith(QLatin1Char('.')))
        extension.remove(0, 1);
    return extension;
}

} // namespace

StepOutcome NamingHandler::step(Job &job)
{
    const QFileInfo info(job.path);
    const QString current = info.fileName();
    const QString plain = FileManager::instance()->fileNameWithoutPrefix(current);
    // The prefix is whatever fileNameWithoutPrefix removed from the front. It is kept unchanged,
    // and its bytes are reserved in the length check below.
    const QString prefix = current.left(current.size() - plain.size());
    QString refusal;
    // The thread's failure count is sampled before the fields are evaluated, so any failure while
    // building the name shows as a change in the count.
    const quint64 failures = ScriptEvaluator::failuresOnThisThread();
    const QString made = element().type == XMLValues::FILETYPE
        ? typed(job, plain, info.isDir(), refusal)
        : renamed(job, plain, info.isDir(), refusal);
    StepOutcome outcome;
    // A name half made by a failed expression is no name the operator asked for.
    if (refusal.isEmpty() && ScriptEvaluator::failuresOnThisThread() != failures)
        refusal = QStringLiteral("a script expression of the element failed (see the job log)");
    if (refusal.isEmpty())
        refusal = nameRefusal(made, int(QFile::encodeName(prefix).size()));
    if (!refusal.isEmpty()) {
        outcome.kind = StepOutcome::Fail;
        outcome.reason = QStringLiteral("The job can't be renamed: %1").arg(refusal);
        return outcome;
    }
    // An unchanged name returns the default outcome, without newName and without a log entry.
    if (made == plain)
        return outcome;
    const QString name = prefix + made;
    // Unique prefixes keep jobs apart; a folder that strips them does not.
    for (const RoutePlan &route : element().routes) {
        const QDir destination(route.destinationFolder);
        // A route that strips prefixes lands the job under its plain name, so that name is checked
        // there; other routes check the prefixed name.
        const QString there = route.strip ? made : name;
        if (QFileInfo::exists(destination.filePath(there))) {
            outcome.kind = StepOutcome::Fail;
            outcome.reason = QStringLiteral("The job can't be renamed: \"%1\" exists already in %2")
                                 .arg(there, route.destinationFolder);
            return outcome;
        }
    }
    outcome.newName = name;
    job.log->sendLogMessageOpWithArg(QStringLiteral("Rename"), made, SevInfo);
    return outcome;
}

QString NamingHandler::renamed(Job &job, const QString &plain, bool isFolder,
                               QString &refusal) const
{
    // renamed never sets refusal; an unusable result, such as an empty name, is caught by
    // nameRefusal in step.
    Q_UNUSED(refusal);
    const FlowObject object = job.flowClone->getFlowObject(element().id);
    const IJT *ticket = job.ticket.get();
    auto field = [&](const QString &name) { return object.getFieldAsString(name, ticket); };
    QString body;
    QString extension;
    const QString full = field(XMLKey::REPLACEFULL);
    // When ReplaceFull is set, its value is split instead of the current name, so ReplaceBody and
    // ReplaceExt are ignored while AddPrefix and AddSuffix still apply; e.g. "a.pdf" with
    // ReplaceFull "b.txt" and AddSuffix "_v2" gives "b_v2.txt".
    splitName(full.isEmpty() ? plain : full, isFolder, body, extension);
    if (full.isEmpty()) {
        const QString newBody = field(XMLKey::REPLACEBODY);
        if (!newBody.isEmpty())
            body = newBody;
        const QString newExtension = withoutDot(field(XMLKey::REPLACEEXT));
        if (!newExtension.isEmpty())
            extension = newExtension;
    }
    // Prefix and suffix wrap only the body; e.g. "scan.tif" with ReplaceExt ".jpg" and AddPrefix
    // "x_" gives "x_scan.jpg".
    body = field(XMLKey::ADDPREFIX) + body + field(XMLKey::ADDSUFFIX);
    return withExtension(body, extension);
}

QString NamingHandler::typed(Job &job, const QString &plain, bool isFolder, QString &refusal) const
{
    const FlowObject object = job.flowClone->getFlowObject(element().id);
    const QString type = object.getFieldAsString(XMLKey::FILETYPE, job.ticket.get());
    if (type.trimmed().isEmpty() || isFolder)
        return plain; // nothing to set; a job folder has no type
    QString extension;
    // "PDF document (*.pdf)": the pattern's extension.
    static const QRegularExpression pattern(QStringLiteral("\\*\\.([^)*;\\s]+)"));
    const QRegularExpressionMatch match = pattern.match(type);
    if (match.hasMatch())
        extension = match.captured(1);
    PcExchange *table = PcExchange::instance();
    // A four-character type without a leading dot is looked up as a Mac file type, but only when
    // no pattern matched. A failed lookup falls through to using the text itself as the extension.
    if (extension.isEmpty() && table && type.size() == 4 && !type.startsWith(QLatin1Char('.'))) {
        QString found;
        if (table->findExtension(type, QStringLiteral("????"), found))
            extension = withoutDot(found);
    }
    if (extension.isEmpty())
        extension = withoutDot(type.trimmed());
    static const QRegularExpression plainExtension(QStringLiteral("^[A-Za-z0-9_+-]{1,16}$"));
    // The extension must be 1 to 16 letters, digits, underscores, plus or minus signs. Type text
    // with spaces, dots inside it or separators is therefore refused rather than appended to the
    // name.
    if (!plainExtension.match(extension).hasMatch()) {
        refusal = QStringLiteral("\"%1\" is no file type").arg(type);
        return QString();
    }
    QString body;
    QString old;
    // The old extension is dropped; e.g. "report.tif" with type "PDF document (*.pdf)" gives
    // "report.pdf".
    splitName(plain, false, body, old);
    return withExtension(body, extension);
}
