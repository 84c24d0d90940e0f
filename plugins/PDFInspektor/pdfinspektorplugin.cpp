/*
 * Runs one preflight job: executeJobImplCustomPart copies the job's source file into the temporary
 * folder, reads the report settings from the configurator object, runs the external program with a
 * time-out and turns its exit code into a result level, log entries and output files. The helpers
 * in the anonymous namespace turn the configured report type and language into program arguments,
 * and an exit code into its meaning. Between calls the object keeps only the program path (with
 * readyForUse) and the abort flag, which abortWork sets from another thread and each job clears
 * after its run.
 */
#include "pdfinspektorplugin.h"

#include "configurators/externalprogram.h"
#include "files/filehandler.h"
#include "flow/flow.h"
#include "flow/xmlkey.h"
#include "flow/xmlvalues.h"
#include "messages/iloginterface.h"
#include "messages/messagelog.h"
#include "tickets/filemanager.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

using namespace CVCore;

namespace
{

// Origin and key passed with every message-chain entry this file writes, together with the
// plugin's name.
const QString kOrigin = QStringLiteral("PDFInspektorPlugin::executeJobImplCustomPart");
const QString kPluginKey = QStringLiteral("Plugin");
// Fallback time-out of 24 hours in milliseconds, used when the configured time-out cannot be read.
constexpr qint64 kDayMs = 24LL * 60 * 60 * 1000;
// Number of times the program is started before the job gives up. Only a start failure is retried.
constexpr int kStartAttempts = 5;

// The report argument and the report's extension for a ReportType.
struct ReportKind
{
    QString argument;
    QString extension;
};

// Maps the configured report type to the program's --report value and the report's extension. An
// unknown or empty type gets the plain text report. The integrated profile is appended only for a
// layer report whose layer profile equals the long literal below. For example, "XML" gives {"XML",
// "xml"}.
ReportKind reportKind(const QString &type, const QString &layerProfile, const QString &integrated)
{
    const QString txt = QStringLiteral("txt");
    const QString pdf = QStringLiteral("pdf");
    if (type == QLatin1String("Text - long"))
        return {QStringLiteral("TXT,LONG,CRLF"), txt};
    if (type == QLatin1String("Compact"))
        return {QStringLiteral("COMPACT,CRLF"), txt};
    if (type == QLatin1String("XML"))
        return {QStringLiteral("XML"), QStringLiteral("xml")};
    if (type == QLatin1String("PDF mask"))
        return {QStringLiteral("PDFMASK"), pdf};
    if (type == QLatin1String("PDF comments"))
        return {QStringLiteral("PDFCOMMENTS"), pdf};
    if (type == QLatin1String("PDF layer")) {
        if (layerProfile
            == QLatin1String("Integrated, you must select 'Will always hit.kfp' in Preflight "
                             "profile")) {
            return {QStringLiteral("PDFLAYER,") + integrated, pdf};
        }
        return {QStringLiteral("PDFLAYER"), pdf};
    }
    return {QStringLiteral("TXT,CRLF"), txt};
}

// What an exit code of the preflight program means: the argument of the job log's
// "Inspect" entry, the report to the message chain and, for a verdict, the traffic-light
// level (-1: no verdict, the program failed).
struct ExitMeaning
{
    int code;
    const char *argument;
    const char *report;
    int level;
};

// Codes 0 and 1 carry an empty argument, so the Inspect entry for them has no text. Codes 2 and 3
// raise the level to 1 and 2, and the negative codes give no verdict.
const ExitMeaning kExitMeanings[] = {
    {0, "", "pdfInspektor: returns successfully (no hit has been found)", 0},
    {1, "", "pdfInspektor: returns successfully (hits with severity 'info' found)", 0},
    {2, QT_TRANSLATE_NOOP("PDFInspektorPlugin", "Hits with severity 'warning' found"),
     "pdfInspektor: returns successfully (hits with severity 'warning' found)", 1},
    {3, QT_TRANSLATE_NOOP("PDFInspektorPlugin", "Hits with severity 'error' found"),
     "pdfInspektor: returns successfully (hits with severity 'error' found)", 2},
    {-1, QT_TRANSLATE_NOOP("PDFInspektorPlugin", "Command line syntax error"),
     "pdfInspektor: Command line syntax error", -1},
    {-2, QT_TRANSLATE_NOOP("PDFInspektorPlugin", "Command line error"),
     "pdfInspektor: Command line error", -1},
    {-3, QT_TRANSLATE_NOOP("PDFInspektorPlugin", "Internal application error"),
     "pdfInspektor: Internal error (pdfInspektor3 CLI error)", -1},
    {-4, QT_TRANSLATE_NOOP("PDFInspektorPlugin", "Internal application error"),
     "pdfInspektor: Internal error (subsystem error)", -1},
};
// Used for any exit code not in the table. Its code field is never compared.
const ExitMeaning kUnknownExit {0, QT_TRANSLATE_NOOP("PDFInspektorPlugin", "Unknown error"),
                                "Unknown error", -1};
// Used when the program died from a signal, in place of a table lookup.
const ExitMeaning kCrashed {0,
                            QT_TRANSLATE_NOOP("PDFInspektorPlugin", "Internal application error"),
                            "pdfInspektor: the program crashed", -1};

// Linear search of the table. For example, 3 gives level 2, and 7 gives kUnknownExit with level
// -1.
const ExitMeaning &exitMeaning(int code)
{
    for (const ExitMeaning &meaning : kExitMeanings) {
        if (meaning.code == code)
            return meaning;
    }
    return kUnknownExit;
}

// Turns the configured language name into the code passed to --reportlang. Any name not in the
// table, including an empty one, gives "en".
QString languageCode(const QString &language)
{
    static const QHash<QString, QString> codes {
        {QStringLiteral("Danish"), QStringLiteral("da")},
        {QStringLiteral("German"), QStringLiteral("de")},
        {QStringLiteral("English"), QStringLiteral("en")},
        {QStringLiteral("Spanish"), QStringLiteral("es")},
        {QStringLiteral("Finnish"), QStringLiteral("fi")},
        {QStringLiteral("French"), QStringLiteral("fr")},
        {QStringLiteral("Italian"), QStringLiteral("it")},
        {QStringLiteral("Japanese"), QStringLiteral("ja")},
        {QStringLiteral("Korean"), QStringLiteral("ko")},
        {QStringLiteral("Dutch"), QStringLiteral("nl")},
        {QStringLiteral("Norwegian"), QStringLiteral("no")},
        {QStringLiteral("Portuguese"), QStringLiteral("pt")},
        {QStringLiteral("Svedish"), QStringLiteral("sv")},
    };
    return codes.value(language, QStringLiteral("en"));
}

} // namespace

PDFInspektorPlugin::PDFInspektorPlugin(QObject *parent) : QObject(parent)
{
    // Without a path from the server's settings, the preflight program that comes with
    // the server, beside it.
    setApplicationPath(QDir(QCoreApplication::applicationDirPath()).filePath(defaultProgramName()));
}

QString PDFInspektorPlugin::getName()
{
    return XMLValues::PDFINSPEKTOR;
}

QString PDFInspektorPlugin::getFullName()
{
    return QStringLiteral("callas pdfInspektor");
}

QString PDFInspektorPlugin::getApplicationPath()
{
    return m_applicationPath;
}

// readyForUse follows the path: it is true only for a non-empty path to an existing file. The job
// still checks before each run that the file is executable.
void PDFInspektorPlugin::setApplicationPath(const QString &path)
{
    m_applicationPath = path;
    readyForUse = !path.isEmpty() && QFileInfo::exists(path);
}

// The reason is ignored. The flag is read by the running ExternalProgram::run through the pointer
// the job passes in.
bool PDFInspektorPlugin::abortWork(const QString &)
{
    m_abort = true;
    return true;
}

JobResult PDFInspektorPlugin::executeJobImplCustomPart(const Flow *, const IJT *ticket,
                                                       IJTAction action, JobContext *context,
                                                       ILogInterface *log)
{
    const QString name = getName();
    // Uses the FileManager set on the object if there is one, otherwise the process-wide instance.
    FileManager *files = fileManager ? fileManager : FileManager::instance();
    // Sends an entry to the job log and, for errors, lets the log fill lastErrorText. If it stays
    // empty, the argument becomes the error text, so the first error of the job is the one kept.
    auto jobLog = [&](const QString &operation, const QString &argument, Severity severity) {
        if (log) {
            log->sendLogMessageOpWithArg(operation, argument, severity,
                                         severity == SevError ? &lastErrorText : nullptr);
        }
        if (severity == SevError && lastErrorText.isEmpty())
            lastErrorText = argument;
    };
    if (log)
        log->setProgressLabel(tr("Initializing callas pdfInspektor..."));

    // A time-out that is not a number, is negative or overflows is no reason to wait for
    // ever: it becomes a day.
    bool timeoutOk = false;
    qint64 timeoutMs = ExternalProgram::timeoutFromSeconds(
        action.getProperty(XMLKey::PLUGINTIMEOUT), &timeoutOk);
    if (!timeoutOk) {
        jobLog(QStringLiteral("Initialization"), tr("Failed define timeout, using 24h"),
               SevWarning);
        logWarning(QStringLiteral("Failed define timeout, using 24h"), kOrigin, kPluginKey, name);
        timeoutMs = kDayMs;
    }

    // The program works on a copy in the job's temporary folder.
    const QFileInfo source(context->sourceFile);
    // The copy's name is the plugin name, an underscore, the base name with its dots turned into
    // underscores, and the original suffix. For example, "a.b.pdf" becomes "<name>_a_b.pdf", and a
    // file without a suffix gets none.
    QString base = source.completeBaseName();
    base.replace(QLatin1Char('.'), QLatin1Char('_'));
    QString copyName = name + QLatin1Char('_') + base;
    if (!source.suffix().isEmpty())
        copyName += QLatin1Char('.') + source.suffix();
    const QString copyPath = QDir(context->tempFolder).filePath(copyName);
    {
        QString used;
        QString error;
        const bool copied = FileHandler::copy(source.absoluteFilePath(), copyPath, used, &error);
        LogMessage message;
        message.operation = QStringLiteral("Copy");
        message.file = files->fileNameWithoutPrefix(source.fileName());
        message.folder = source.absolutePath();
        message.outfile = copyName;
        message.outfolder = context->tempFolder;
        if (log)
            log->sendLogMessage(message, copied ? SevInfo : SevError,
                                copied ? nullptr : &lastErrorText);
        // A failed copy fails the job before any setting is read. The log entry above has already
        // carried the error.
        if (!copied) {
            logError(QStringLiteral("Failed copy file to output folder"), kOrigin, kPluginKey, name,
                     QStringLiteral("Source file"), source.absoluteFilePath(),
                     QStringLiteral("Destination file"), copyPath, QStringLiteral("Reason"), error);
            return JobFailed;
        }
        logInform(QStringLiteral("File was copied to output folder"), kOrigin, kPluginKey, name,
                  QStringLiteral("Source file"), source.absoluteFilePath(),
                  QStringLiteral("Destination file"), copyPath);
    }

    const FlowObject &element = context->configuratorObject;
    const QString profile = element.getFieldAsString(XMLKey::PREFLIGHTPROFILE, ticket);
    const QString reportType = element.getFieldAsString(XMLKey::REPORTTYPE);
    const QString layerProfile = element.getFieldAsString(XMLKey::PDFLAYERPROFILE);
    const QString integrated = element.getFieldAsString(XMLKey::INTEGRATEDPROFILE);
    const QString language = element.getFieldAsString(XMLKey::REPORTLANGUAGE);
    // The settings are checked in this order, and the first empty one fails the job with its own
    // message. A layer or integrated profile is required even for report types that do not use it.
    const std::pair<QString, QString> required[] = {
        {profile, QStringLiteral("Missing profile for pdfInspektor")},
        {reportType, QStringLiteral("Missing report type for pdfInspektor")},
        {layerProfile, QStringLiteral("Missing PDFLayerProfile for pdfInspektor")},
        {integrated, QStringLiteral("Missing IntegratedProfile for pdfInspektor")},
        {language, QStringLiteral("Missing report language for pdfInspektor")},
    };
    for (const auto &[value, message] : required) {
        if (value.isEmpty()) {
            jobLog(QStringLiteral("Initialization"), message, SevError);
            logError(message, kOrigin, kPluginKey, name);
            return JobFailed;
        }
    }

    const ReportKind kind = reportKind(reportType, layerProfile, integrated);
    // The report name keeps the source's base name unchanged (dots included), unlike the copy. For
    // "a.b.pdf" with a text report the file is "<name>_a.b_report.txt".
    const QString reportBase
        = source.completeBaseName() + QStringLiteral("_report.") + kind.extension;
    const QString reportPath
        = QDir(context->tempFolder).filePath(name + QLatin1Char('_') + reportBase);
    // The annotated copy the program may write is the copy's base name plus "_x.pdf", for example
    // "<name>_a_b_x.pdf".
    const QString maskedPath
        = QDir(context->tempFolder)
              .filePath(QFileInfo(copyPath).completeBaseName() + QStringLiteral("_x.pdf"));

    const QString program = m_applicationPath;
    // Checked on each job, since the file may have gone or lost its execute permission since
    // setApplicationPath.
    if (!QFileInfo(program).isExecutable()) {
        const QString message = tr("Application not found: %1").arg(program);
        jobLog(QStringLiteral("Start"), message, SevError);
        logError(QStringLiteral("Application not found"), kOrigin, kPluginKey, name,
                 QStringLiteral("Path"), program);
        return JobFailed;
    }
    // An argument list, not a command line: quotes or a leading "-" in a path cannot
    // become options of the program.
    const QStringList arguments {
        QStringLiteral("--noprogress"),
        QStringLiteral("--reportlang=") + languageCode(language),
        QStringLiteral("--report=") + kind.argument + QLatin1Char(',')
            + QDir::toNativeSeparators(reportPath),
        QDir::toNativeSeparators(QFileInfo(profile).absoluteFilePath()),
        QDir::toNativeSeparators(copyPath),
    };
    if (log)
        log->setProgressLabel(tr("Executing task..."));
    ExternalProgram tool(program, arguments);
    // The temporary folder is the working directory, so relative output of the program lands
    // beside the copy and the report.
    tool.setWorkingDirectory(context->tempFolder);
    ExternalProgram::Result result;
    // Up to five starts with no pause between them. A time-out, an abort, a crash or a normal
    // finish ends the loop at once.
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        result = tool.run(timeoutMs, &m_abort);
        if (result.status != ExternalProgram::Result::FailedToStart)
            break;
    }
    // Cleared after each run so that an abort reaches only the job that was running, and the next
    // job on this object starts normally.
    m_abort = false;
    switch (result.status) {
    case ExternalProgram::Result::FailedToStart:
        jobLog(QStringLiteral("Start"), tr("Error waiting for starting pdfInspektor"), SevError);
        logError(QStringLiteral("Error waiting for starting pdfInspektor"), kOrigin, kPluginKey,
                 name, QStringLiteral("Reason"), result.errorString);
        return JobFailed;
    // Both fail the job without a verdict and without the program's output.
    case ExternalProgram::Result::TimedOut:
    case ExternalProgram::Result::Aborted:
        jobLog(QStringLiteral("Start"), tr("Error waiting for finishing pdfInspektor"), SevError);
        logError(QStringLiteral("Error waiting for finishing pdfInspektor"), kOrigin, kPluginKey,
                 name, QStringLiteral("Reason"), result.errorString);
        return JobFailed;
    case ExternalProgram::Result::Crashed:
    case ExternalProgram::Result::Finished:
        break;
    }

    // The verdict. A program that crashed gave none: its signal is not an exit code.
    const ExitMeaning &meaning = result.status == ExternalProgram::Result::Crashed
        ? kCrashed
        : exitMeaning(result.exitCode);
    // The table's texts are marked with QT_TRANSLATE_NOOP under this class's context, so tr finds
    // their translations here. An empty text stays an empty string.
    const QString argument = *meaning.argument ? tr(meaning.argument) : QString();
    const QString chainText = QString::fromLatin1(meaning.report);
    const bool verdict = meaning.level >= 0;
    LogMessage inspect;
    inspect.operation = QStringLiteral("Inspect");
    inspect.argument = argument;
    inspect.outfile = files->fileNameWithoutPrefix(QFileInfo(reportPath).fileName());
    inspect.outfolder = context->tempFolder;
    // A failure of the program is an error of the job: its console output is the log.
    context->resultLevel = verdict ? meaning.level : 2;
    if (verdict) {
        if (log)
            log->sendLogMessage(inspect, SevInfo);
        logInform(chainText, kOrigin, kPluginKey, name);
        // The report is attached as a log file only when the program gave a verdict.
        context->logFiles.append(reportPath);
    } else {
        if (log)
            log->sendLogMessage(inspect, SevError, &lastErrorText);
        if (lastErrorText.isEmpty())
            lastErrorText = argument;
        // The Exit field of the message-chain entry is the signal for a crash, for example "signal
        // 11", and the numeric exit code otherwise.
        QString code = result.status == ExternalProgram::Result::Crashed
            ? QStringLiteral("signal %1").arg(result.signal)
            : QString::number(result.exitCode);
        logError(chainText, kOrigin, kPluginKey, name, QStringLiteral("Exit"), code);
        // The program's console output, decoded in the local encoding, becomes the job's log text.
        // After a crash, QProcess's error string follows it.
        context->logText = QString::fromLocal8Bit(result.output);
        if (result.status == ExternalProgram::Result::Crashed)
            context->logText += QLatin1Char('\n') + result.errorString + QLatin1Char('\n');
    }

    // A report that annotates the PDF leaves the annotated copy beside the input: it goes
    // on in place of the copy.
    QString data = copyPath;
    if (QFileInfo::exists(maskedPath)) {
        // A copy that cannot be removed is only a warning. The annotated file still goes on and
        // the copy stays in the temporary folder.
        if (!FileHandler::remove(copyPath, true)) {
            if (log)
                log->sendLogMessageOpWithArg(QStringLiteral("Remove"), QString(), copyName,
                                             SevWarning);
            logWarning(QStringLiteral("Failed remove file"), kOrigin, QStringLiteral("File name"),
                       copyPath);
        }
        data = maskedPath;
    }
    // One output file per job: the annotated copy if it exists, otherwise the plain copy.
    context->outputFiles.append(data);
    // The output keeps the source's file name, not the prefixed name of the copy in the temporary
    // folder.
    context->outputNames.append(source.fileName());
    // The report's log name lacks the plugin-name prefix that its path in the temporary folder
    // has.
    context->logNames.append(reportBase);
    return JobDone;
}
