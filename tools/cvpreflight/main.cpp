// cvpreflight: checks a PDF file against a preflight profile and writes a report.
//
//   cvpreflight [--noprogress] [--reportlang=LL] [--report=TYPE[,MODIFIER...],PATH] PROFILE FILE
//
// The server's job threads run it with an argument list (no shell) and take stdout as the
// job's log, so every failure prints one line there. PROFILE and FILE are always the last
// two arguments, whatever they look like; options are only read before them. Exit codes:
// 0..3 the worst severity found (none, info, warning, error); -1 a syntax error on the
// command line; -2 a command-line error (profile, report type, input file); -3 an internal
// error (the report cannot be written). See docs/cvpreflight.md.

#include "annotatedcopy.h"
#include "atomicfile.h"
#include "checks.h"
#include "documentscan.h"
#include "profile.h"
#include "reports.h"
#include "texts.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <exception>
#include <new>

namespace
{

// Negative exit codes; the non-negative ones are the worst severity that run returns, so the two
// ranges never overlap.
enum ExitCode { SyntaxError = -1, CommandError = -2, InternalError = -3 };

// None means no --report was given; PdfMask and PdfLayer are parsed, but run rejects them before
// any work.
enum class ReportKind { None, Text, Compact, Xml, PdfMask, PdfComments, PdfLayer };

struct ReportRequest
{
    ReportKind kind = ReportKind::None;
    // The type keyword as written, kept for error messages.
    QString kindName;
    bool full = false; // LONG
    // Set by CRLF; only TXT, COMPACT and XML accept it.
    bool crlf = false;
    QString path;
};

struct Options
{
    // Cleared by --noprogress; when false the scan prints no "Progress:" lines.
    bool progress = true;
    // Raw text after --reportlang=, passed to Texts unchecked; empty when the option is absent.
    QString language;
    ReportRequest report;
    QString profile;
    QString file;
};

// Flushes after every line so each one reaches the job log before the next step runs or the
// process exits.
void say(const QString &line)
{
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Returns its code so callers can write "return fail(...)"; every message carries the
// "cvpreflight:" prefix.
int fail(int code, const QString &reason)
{
    say(QStringLiteral("cvpreflight: %1").arg(reason));
    return code;
}

const char kUsage[]
    = "Usage: cvpreflight [--noprogress] [--reportlang=LL] [--report=TYPE[,MODIFIER...],PATH] "
      "PROFILE FILE\n"
      "Checks the PDF FILE against the preflight PROFILE (XML) and writes a report.\n"
      "Report types: TXT (LONG), COMPACT, XML, PDFCOMMENTS; modifiers: LONG, CRLF.\n"
      "Exit codes: 0 no hit, 1 info, 2 warning, 3 error, -1 syntax error,\n"
      "-2 command-line error, -3 internal error.\n";

// "TXT,LONG,CRLF,/out/report.txt": keywords first, the rest is the path, which may hold
// commas itself. A word is only a keyword when a comma follows it, so a file named "XML"
// can still be the path.
bool parseReport(const QString &value, ReportRequest *request, QString *error)
{
    static const struct
    {
        const char *name;
        ReportKind kind;
    } kinds[] = {
        {"TXT", ReportKind::Text},
        {"COMPACT", ReportKind::Compact},
        {"XML", ReportKind::Xml},
        {"PDFMASK", ReportKind::PdfMask},
        {"PDFCOMMENTS", ReportKind::PdfComments},
        {"PDFLAYER", ReportKind::PdfLayer},
    };
    // Modifiers are only collected here; whether they fit is checked after the loop, once the type
    // is known, so "LONG,TXT,path" is accepted like "TXT,LONG,path".
    QStringList modifiers;
    qsizetype at = 0;
    // The first word that is neither a type nor a modifier, or the text after the last comma,
    // starts the path. Example: "TXT,LONG,/out/a,b.txt" takes TXT and LONG, stops at "/out/a", and
    // the path is "/out/a,b.txt".
    for (;;) {
        const qsizetype comma = value.indexOf(QLatin1Char(','), at);
        if (comma < 0)
            break;
        const QString word = value.mid(at, comma - at);
        bool known = false;
        for (const auto &kind : kinds) {
            if (word == QLatin1String(kind.name)) {
                // Repeating one type ("TXT,TXT,path") is allowed; only two different types are an
                // error.
                if (request->kind != ReportKind::None && request->kindName != word) {
                    *error = QStringLiteral("--report names two report types, %1 and %2")
                                 .arg(request->kindName, word);
                    return false;
                }
                request->kind = kind.kind;
                request->kindName = word;
                known = true;
            }
        }
        for (const char *modifier : {"LONG", "CRLF", "FONTNAMES", "ICCNAMES", "SPOTNAMES"}) {
            if (word == QLatin1String(modifier)) {
                modifiers.append(word);
                known = true;
            }
        }
        if (!known)
            break;
        at = comma + 1;
    }
    request->path = value.mid(at);
    // A lone type word such as "--report=XML" has no comma, so the loop took it as the path; this
    // gives the clearer "no report path" message instead of "names no report type".
    if (request->kind == ReportKind::None && !value.contains(QLatin1Char(','))) {
        for (const auto &kind : kinds) {
            if (value == QLatin1String(kind.name)) {
                *error = QStringLiteral("--report=%1 has no report path").arg(value);
                return false;
            }
        }
    }
    if (request->kind == ReportKind::None) {
        *error = QStringLiteral("--report=%1 names no report type (TXT, COMPACT, XML, PDFMASK, "
                                "PDFCOMMENTS, PDFLAYER)")
                     .arg(value);
        return false;
    }
    // Catches a trailing comma: "TXT," takes TXT and leaves an empty path.
    if (request->path.isEmpty()) {
        *error = QStringLiteral("--report=%1 has no report path").arg(value);
        return false;
    }
    for (const QString &modifier : modifiers) {
        bool fits = false;
        if (modifier == QLatin1String("LONG")) {
            request->full = true;
            fits = request->kind == ReportKind::Text;
        } else if (modifier == QLatin1String("CRLF")) {
            request->crlf = true;
            fits = request->kind == ReportKind::Text || request->kind == ReportKind::Compact
                || request->kind == ReportKind::Xml;
        } else {
            // FONTNAMES, ICCNAMES and SPOTNAMES fit only PDFLAYER.
            fits = request->kind == ReportKind::PdfLayer;
        }
        if (!fits) {
            *error = QStringLiteral("--report: %1 does not go with %2")
                         .arg(modifier, request->kindName);
            return false;
        }
    }
    return true;
}

bool parseArguments(const QStringList &arguments, Options *options, QString *error)
{
    // PROFILE and FILE are taken from the end unconditionally, so an option placed second to last
    // is read as the profile path.
    if (arguments.size() < 2) {
        *error = QStringLiteral(
            "too few arguments: PROFILE and FILE must be the last two (see --help)");
        return false;
    }
    options->profile = arguments.at(arguments.size() - 2);
    options->file = arguments.at(arguments.size() - 1);
    bool haveReport = false;
    // Only the arguments before the last two are options; any other word there, including a bare
    // path, is an error.
    for (qsizetype i = 0; i < arguments.size() - 2; ++i) {
        const QString &argument = arguments.at(i);
        if (argument == QLatin1String("--noprogress")) {
            options->progress = false;
        } else if (argument.startsWith(QLatin1String("--reportlang="))) {
            // 13 and 9 below are the lengths of the "--reportlang=" and "--report=" prefixes.
            options->language = argument.mid(13);
        } else if (argument.startsWith(QLatin1String("--report="))) {
            if (haveReport) {
                *error = QStringLiteral("--report given twice");
                return false;
            }
            haveReport = true;
            if (!parseReport(argument.mid(9), &options->report, error))
                return false;
        } else {
            *error = QStringLiteral("unknown option \"%1\"").arg(argument);
            return false;
        }
    }
    return true;
}

// The data output beside the input: "<folder>/<complete base name>_x.pdf".
QString dataOutputPath(const QString &input)
{
    const QFileInfo info(input);
    // completeBaseName drops only the last suffix: "/in/job.v2.pdf" gives "/in/job.v2_x.pdf"; a
    // bare "job.pdf" has the path ".", giving "./job_x.pdf".
    return info.path() + QLatin1Char('/') + info.completeBaseName() + QStringLiteral("_x.pdf");
}

// False with error set when the report cannot be written; run maps that to the internal-error exit
// code.
bool writeReport(const Options &options, const ReportData &data, DocumentScan &scan, QString *error)
{
    const ReportRequest &report = options.report;
    if (report.kind == ReportKind::PdfComments) {
        // A damaged input gets no data output: the job must not carry on with it.
        const bool damaged
            = data.facts.openState != OpenState::Opened || data.facts.damageCount > 0;
        // Filled by writeAnnotatedCopy and printed only when it succeeded.
        QString note;
        const bool ok
            = writeAnnotatedCopy(scan.pdf(), data.hits, data.texts, report.path,
                                 damaged ? QString() : dataOutputPath(options.file), &note, error);
        if (ok && !note.isEmpty())
            say(QStringLiteral("cvpreflight: %1").arg(note));
        return ok;
    }
    QByteArray bytes;
    switch (report.kind) {
    case ReportKind::Text:
        bytes = textReport(data, report.full, report.crlf);
        break;
    case ReportKind::Compact:
        bytes = compactReport(data, report.crlf);
        break;
    case ReportKind::Xml:
        bytes = xmlReport(data, report.crlf);
        break;
    // PdfMask and PdfLayer are refused in run and None never gets here, so nothing is written on
    // this path.
    default:
        return true;
    }
    AtomicFile file(report.path);
    // The chain stops at the first failing step, which leaves its reason in error, so commit runs
    // only after a complete write.
    return file.open(error) && file.write(bytes, error) && file.commit(error);
}

int run(int argc, char **argv)
{
    QStringList arguments;
    // QFile::decodeName converts from the local 8-bit file-name encoding, so the paths work with
    // QFileInfo and QFile.
    for (int i = 1; i < argc; ++i)
        arguments.append(QFile::decodeName(argv[i]));
    // --help, -h and --version count only as the sole argument; with anything else they go through
    // normal parsing.
    if (arguments.size() == 1
        && (arguments.front() == QLatin1String("--help")
            || arguments.front() == QLatin1String("-h"))) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (arguments.size() == 1 && arguments.front() == QLatin1String("--version")) {
        say(QStringLiteral("cvpreflight " CORVANE_VERSION));
        return 0;
    }

    Options options;
    QString error;
    if (!parseArguments(arguments, &options, &error))
        return fail(SyntaxError, error);
    // Rejected after the syntax check but before the profile is read, with the command-line exit
    // code.
    if (options.report.kind == ReportKind::PdfMask || options.report.kind == ReportKind::PdfLayer)
        return fail(
            CommandError,
            QStringLiteral("report type %1 is not supported yet").arg(options.report.kindName));

    Profile profile;
    if (!Profile::load(options.profile, &profile, &error))
        return fail(CommandError, error);

    const QFileInfo input(options.file);
    if (!input.exists())
        return fail(CommandError, QStringLiteral("input file %1 does not exist").arg(options.file));
    if (!input.isFile())
        return fail(CommandError, QStringLiteral("input file %1 is not a file").arg(options.file));
    // Opening and closing the input at once turns a permission problem into a command-line error
    // before any scan starts.
    QFile readable(options.file);
    if (!readable.open(QIODevice::ReadOnly))
        return fail(CommandError,
                    QStringLiteral("Couldn't open input file %1: %2")
                        .arg(options.file, readable.errorString()));
    readable.close();

    DocumentScan scan;
    scan.open(options.file);
    // -1 matches no step, so the first progress callback always prints.
    int shownStep = -1;
    scan.scan(ScanRequest::forProfile(profile), [&](int done, int total) {
        if (!options.progress || total <= 0)
            return;
        // At most eleven lines whatever the page count.
        const int step = int(qint64(done) * 10 / total);
        if (step != shownStep) {
            shownStep = step;
            say(QStringLiteral("Progress: %1% (page %2 of %3)")
                    .arg(step * 10)
                    .arg(done)
                    .arg(total));
        }
    });

    const Texts texts(options.language);
    const std::vector<Hit> hits = evaluate(profile, scan.facts(), texts);
    // The worst severity is both the exit code and the result shown in every report.
    const int worst = worstSeverity(hits);
    const ReportData data {
        profile, options.file, scan.facts(), hits, worst, texts, QDateTime::currentDateTime()};
    // A failed report ends the run with -3 and no result line.
    if (options.report.kind != ReportKind::None && !writeReport(options, data, scan, &error))
        return fail(InternalError, error);
    say(resultLine(data));
    return worst;
}

} // namespace

int main(int argc, char **argv)
{
    // bad_alloc must be caught before std::exception, from which it derives, or the out-of-memory
    // message would never print; each path still prints one line.
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc &) {
        return fail(InternalError, QStringLiteral("internal error: out of memory"));
    } catch (const std::exception &e) {
        return fail(InternalError,
                    QStringLiteral("internal error: %1").arg(QString::fromLocal8Bit(e.what())));
    } catch (...) {
        return fail(InternalError, QStringLiteral("internal error"));
    }
}
