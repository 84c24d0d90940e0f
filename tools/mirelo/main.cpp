// mirelo: the headless server host. Runs the flows of a flows file: watches the folder
// behind every Folder element, names and tickets each arriving job and moves it along
// the element's connections, printing one line per job step. `mirelo log` prints the
// job log, `mirelo status` the progress document of a running server, `mirelo reload`
// makes a running server read its flows file again.

#include "consolehandler.h"
#include "joblogreader.h"
#include "mireloserver.h"
#include "mirelosettings.h"
#include "servicenotify.h"

#include "coresession.h"
#include "messages/messagehandler.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QSocketNotifier>
#include <QTextStream>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

using namespace CVCore;

namespace
{

// ExitUsage is for command-line errors; ExitNotRunning is for status and reload when no server
// holds the lock of the data root.
enum ExitCode { ExitOk = 0, ExitFailed = 1, ExitUsage = 2, ExitNotRunning = 3 };

// The write end is used by onSignal and the read end by the QSocketNotifier in runServer; both
// stay -1 until installSignalHandlers creates the pipe.
int g_signalPipe[2] = {-1, -1};

const char kStopByte = 1;
const char kReloadByte = 2;

// Only async-signal-safe work here: the event loop reads the pipe and acts.
void onSignal(int signal)
{
    // SIGHUP asks for a reload; SIGINT and SIGTERM, the only other signals installed, ask for a
    // stop.
    const char byte = signal == SIGHUP ? kReloadByte : kStopByte;
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[1], &byte, 1);
}

bool installSignalHandlers()
{
    // O_CLOEXEC keeps the pipe out of any program the process executes; O_NONBLOCK keeps the
    // handler's write from blocking and lets the notifier's read loop end once the pipe is empty.
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes system calls interrupted by these signals resume instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    // A reader that goes away (mirelo ... | head) must not end the server half-way.
    std::signal(SIGPIPE, SIG_IGN);
    // Any failed install makes runServer end with ExitFailed.
    return ::sigaction(SIGINT, &action, nullptr) == 0
        && ::sigaction(SIGTERM, &action, nullptr) == 0
        && ::sigaction(SIGHUP, &action, nullptr) == 0;
}

int usage(const QString &text)
{
    std::fprintf(stderr, "mirelo: %s; see --help\n", qPrintable(text));
    return ExitUsage;
}

int runServer(const MireloSettings &settings, ConsoleHandler *handler, const QString &flowsFile,
              bool once)
{
    QString error;
    if (!QDir().mkpath(settings.appDataRoot)) {
        std::fprintf(
            stderr,
            "mirelo: The application data root is not usable. Couldn't create the folder %s\n",
            qPrintable(settings.appDataRoot));
        return ExitFailed;
    }
    // Opened before the server starts, so a failure here ends the run before the lock of the data
    // root is taken.
    if (!handler->openLogFile(settings.logFile(), error)) {
        std::fprintf(stderr, "mirelo: %s\n", qPrintable(error));
        return ExitFailed;
    }
    // Installed before the server starts: a signal that comes during the start waits in the pipe
    // and is read once the event loop runs.
    if (!installSignalHandlers()) {
        std::fprintf(stderr, "mirelo: couldn't install the signal handlers\n");
        return ExitFailed;
    }

    MireloServer server(settings);
    // The temporary behind qPrintable lives to the end of the full expression, so its pointer
    // stays valid through the fprintf.
    std::fprintf(stdout, "mirelo %s: application data root %s%s\n",
                 qPrintable(QCoreApplication::applicationVersion()),
                 qPrintable(settings.appDataRoot),
                 settings.settingsFile.isEmpty()
                     ? " (no settings file: defaults)"
                     : qPrintable(QStringLiteral(" (settings %1)").arg(settings.settingsFile)));
    std::fflush(stdout);
    // stop() after a failed start releases whatever the start had already taken, such as the core
    // and the lock of the data root.
    if (!server.start(flowsFile, error)) {
        std::fprintf(stderr, "mirelo: %s\n", qPrintable(error));
        server.stop();
        return ExitFailed;
    }
    std::fprintf(stdout, "mirelo: running %d flow(s), %d watched folder(s)%s\n",
                 server.runningFlows(), server.watchFolderCount(),
                 server.skippedItems() > 0
                     ? qPrintable(QStringLiteral("; %1 item(s) skipped, see the reports above")
                                      .arg(server.skippedItems()))
                     : "");
    std::fflush(stdout);
    if (once && server.watchFolderCount() == 0) {
        // Nothing can arrive, so a run that ends when all is quiet did nothing: say so in
        // the exit code too. A server without --once runs on: a reload may bring folders.
        std::fprintf(stderr, "mirelo: nothing to process: no watched folder runs\n");
        server.stop();
        return ExitFailed;
    }
    // Readiness is announced only once the flows run and, with --once, after the case with nothing
    // to watch has been ruled out.
    notifyServiceManager("READY=1");

    bool stopping = false;
    // Created after the start, the notifier still fires for bytes written during it, because they
    // are still waiting in the pipe.
    QSocketNotifier notifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&stopping, &server] {
        char bytes[16];
        bool stop = false;
        bool reload = false;
        ssize_t count;
        // Reads until the pipe is empty, so several signals collapse into one stop or one reload,
        // and a stop outranks a reload read in the same batch.
        while ((count = ::read(g_signalPipe[0], bytes, sizeof bytes)) > 0) {
            for (ssize_t i = 0; i < count; ++i) {
                stop = stop || bytes[i] == kStopByte;
                reload = reload || bytes[i] == kReloadByte;
            }
        }
        // Once a stop was asked, later bytes are still read, so the notifier does not fire for
        // them again, but they are ignored.
        if (stopping)
            return;
        if (stop) {
            stopping = true;
            std::fprintf(stdout, "mirelo: stopping\n");
            std::fflush(stdout);
            notifyServiceManager("STOPPING=1");
            // quit() only ends exec(); the server is stopped after exec() returns, below, outside
            // this handler.
            QCoreApplication::quit();
            return;
        }
        if (reload) {
            notifyServiceManager("RELOADING=1");
            QString error;
            // A failed reload is only printed: the flows already running go on, so READY=1 is sent
            // either way.
            if (!server.reload(error))
                std::fprintf(stderr, "mirelo: %s\n", qPrintable(error));
            notifyServiceManager("READY=1");
        }
    });
    QTimer quietCheck;
    if (once) {
        // Cheap while jobs are in work: the scheduler says so before any folder is listed.
        quietCheck.setInterval(qBound(10, settings.scanPeriodMs() / 2, 50));
        QObject::connect(&quietCheck, &QTimer::timeout, [&server, &stopping] {
            // stopping is shared with the signal handler, so a quiet end and a stop signal never
            // both quit, and bytes arriving after a quiet end are ignored.
            if (!stopping && server.isQuiet()) {
                stopping = true;
                QCoreApplication::quit();
            }
        });
        quietCheck.start();
    }
    QCoreApplication::exec();
    quietCheck.stop();

    server.stop();
    // Read after server.stop(), when the job threads have been joined, so no job changes the
    // counts while they are printed.
    const JobBoard &board = server.jobBoard();
    std::fprintf(
        stdout,
        "mirelo: stopped; jobs done: %d, in problem files: %d, waiting: %d, not taken: %d\n",
        board.done(), board.failed(), board.waiting(), board.notTaken());
    std::fflush(stdout);
    // A stop by signal and a quiet end with --once both exit with 0.
    return ExitOk;
}

// The process id of the server running on the data root, 0 when none runs.
qint64 runningServer(const MireloSettings &settings)
{
    QLockFile lock(settings.lockFile());
    lock.setStaleLockTime(0);
    // With no lock file, or with a lock this process can take, no server runs; unlock gives back a
    // lock taken only to look.
    if (!QFile::exists(settings.lockFile()) || lock.tryLock(0)) {
        lock.unlock();
        return 0;
    }
    qint64 pid = 0;
    // pid stays 0 when the lock info can't be read, which callers treat as no server running.
    lock.getLockInfo(&pid, nullptr, nullptr);
    return pid;
}

int reloadServer(const MireloSettings &settings)
{
    const qint64 pid = runningServer(settings);
    if (pid <= 0) {
        std::fprintf(stderr, "mirelo: no server runs on the application data root %s\n",
                     qPrintable(settings.appDataRoot));
        return ExitNotRunning;
    }
    // The server's onSignal turns SIGHUP into the reload byte, and its event loop then reads the
    // flows file again.
    if (::kill(pid_t(pid), SIGHUP) != 0) {
        std::fprintf(stderr, "mirelo: couldn't signal the server (process %lld): %s\n",
                     static_cast<long long>(pid), std::strerror(errno));
        return ExitFailed;
    }
    std::fprintf(stdout, "mirelo: asked the server (process %lld) to read its flows again\n",
                 static_cast<long long>(pid));
    return ExitOk;
}

int printStatus(const MireloSettings &settings)
{
    QTextStream out(stdout);
    const qint64 pid = runningServer(settings);
    const bool running = pid > 0;
    out << "mirelo is "
        << (running ? QStringLiteral("running (process %1)").arg(pid)
                    : QStringLiteral("not running"))
        << "; application data root " << settings.appDataRoot << "\n";
    QFile progress(settings.progressFile());
    // When no server runs, or its progress file can't be opened, an empty ProgressInfo element is
    // printed, so the output always ends with a document.
    if (running && progress.open(QIODevice::ReadOnly))
        out << QString::fromUtf8(progress.readAll());
    else
        out << "<ProgressInfo/>\n";
    // The exit code tells running apart from not running, whatever was printed.
    return running ? ExitOk : ExitNotRunning;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("mirelo"));
    QCoreApplication::setApplicationVersion(QStringLiteral(CORVANE_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "The server host: runs the flows of a flows file.\n"
        "\n"
        "  mirelo [run] FLOWS   watch the folders of the Folder elements and move every job\n"
        "                       along the Move and Filter connections\n"
        "  mirelo log           print the job log (filter with --flow, --job, --since, --until)\n"
        "  mirelo status        tell whether a server runs and print its progress document\n"
        "  mirelo reload        make the running server read its flows file again (SIGHUP)\n"
        "\n"
        "Settings are read from --settings FILE or, when absent, from mirelo.ini in the XDG\n"
        "config folder; without either every default applies.\n"
        "Exit codes: 0 done, 1 could not start or read, 2 wrong command line, 3 (status,\n"
        "reload) not running."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("command"),
                                 QStringLiteral("run (the default), log, status or reload."),
                                 QStringLiteral("[command]"));
    parser.addPositionalArgument(
        QStringLiteral("flows"),
        QStringLiteral("The flows file to run (root TarselFlows, or one flow)."),
        QStringLiteral("[flows]"));
    const QCommandLineOption settingsOption(QStringLiteral("settings"),
                                            QStringLiteral("The settings (INI) file."),
                                            QStringLiteral("file"));
    const QCommandLineOption onceOption(
        QStringLiteral("once"),
        QStringLiteral("Process what is there and stop when every watched folder is quiet."));
    const QCommandLineOption verboseOption(QStringLiteral("verbose"),
                                           QStringLiteral("Print informations of the core too."));
    const QCommandLineOption flowOption(QStringLiteral("flow"),
                                        QStringLiteral("log: only the entries of this flow."),
                                        QStringLiteral("name"));
    const QCommandLineOption jobOption(
        QStringLiteral("job"), QStringLiteral("log: only the entries of this job (id or name)."),
        QStringLiteral("job"));
    const QCommandLineOption sinceOption(
        QStringLiteral("since"),
        QStringLiteral(
            "log: entries from this time (yyyy-MM-dd[ hh:mm[:ss]] or an age: 30m, 2h, 1d)."),
        QStringLiteral("time"));
    const QCommandLineOption untilOption(QStringLiteral("until"),
                                         QStringLiteral("log: entries up to this time."),
                                         QStringLiteral("time"));
    parser.addOptions({settingsOption, onceOption, verboseOption, flowOption, jobOption,
                       sinceOption, untilOption});
    // parse() rather than process(): errors go through usage() with exit code 2, and help and
    // version are handled below, instead of Qt ending the process itself.
    if (!parser.parse(QCoreApplication::arguments()))
        return usage(parser.errorText());
    if (parser.isSet(QStringLiteral("help"))) {
        std::fprintf(stdout, "%s", qPrintable(parser.helpText()));
        return ExitOk;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        std::fprintf(stdout, "mirelo %s\n", qPrintable(QCoreApplication::applicationVersion()));
        return ExitOk;
    }

    QStringList args = parser.positionalArguments();
    QString command = QStringLiteral("run");
    // Only a known command word is taken off the arguments; anything else stays as the flows file
    // of the default run, so "mirelo flows.xml" runs that file, while a file named "log" would be
    // read as the command.
    if (!args.isEmpty()
        && (args.first() == QLatin1String("run") || args.first() == QLatin1String("log")
            || args.first() == QLatin1String("status")
            || args.first() == QLatin1String("reload"))) {
        command = args.takeFirst();
    }
    const bool logOptions = parser.isSet(flowOption) || parser.isSet(jobOption)
        || parser.isSet(sinceOption) || parser.isSet(untilOption);
    // run needs exactly one flows file and no log filter; every other command takes no file and no
    // --once, and only log takes a filter.
    if (command == QLatin1String("run")) {
        if (args.size() != 1)
            return usage(QStringLiteral("expected one flows file"));
        if (logOptions)
            return usage(
                QStringLiteral("--flow, --job, --since and --until belong to the log command"));
    } else {
        if (!args.isEmpty())
            return usage(QStringLiteral("%1 takes no file").arg(command));
        if (parser.isSet(onceOption))
            return usage(QStringLiteral("--once belongs to running flows"));
        if (command != QLatin1String("log") && logOptions)
            return usage(QStringLiteral("%1 takes no filter").arg(command));
    }
    JobLogFilter filter;
    filter.flow = parser.value(flowOption);
    filter.job = parser.value(jobOption);
    // Example: --since 2h gives now minus two hours; a value such as "yesterday" is invalid and
    // ends the run with exit code 2 before any settings are read.
    for (const auto &[option, target] :
         {std::pair {&sinceOption, &filter.since}, std::pair {&untilOption, &filter.until}}) {
        if (!parser.isSet(*option))
            continue;
        *target = parseTimeArgument(parser.value(*option));
        if (!target->isValid())
            return usage(QStringLiteral("unreadable time \"%1\"").arg(parser.value(*option)));
    }

    // The handler comes first: the settings and every later step may report.
    auto *handler = new ConsoleHandler(parser.isSet(verboseOption));
    MessageHandlerManager::instance().setMessageHandler(handler);

    MireloSettings settings;
    QString error;
    int result;
    if (!MireloSettings::load(parser.value(settingsOption), settings, error)) {
        std::fprintf(stderr, "mirelo: %s\n", qPrintable(error));
        result = ExitFailed;
    } else if (command == QLatin1String("log")) {
        QTextStream out(stdout);
        // The job log is always ServerLogs.db3 in the databases folder of the loaded settings.
        const QString database
            = QDir(settings.databasesFolder()).filePath(QStringLiteral("ServerLogs.db3"));
        if (!printJobLog(database, filter, out, error)) {
            // Flushed first, so the entries printed so far come before the error line when both
            // streams go to one terminal.
            out.flush();
            std::fprintf(stderr, "mirelo: %s\n", qPrintable(error));
            result = ExitFailed;
        } else {
            result = ExitOk;
        }
    } else if (command == QLatin1String("status")) {
        result = printStatus(settings);
    } else if (command == QLatin1String("reload")) {
        result = reloadServer(settings);
    } else {
        // args.first() exists here: the run branch above allowed exactly one positional argument.
        result = runServer(settings, handler, args.first(), parser.isSet(onceOption));
    }
    // Reached on every path after the message handler was set, failures included; command-line
    // errors returned before the handler existed.
    CoreSession::finalizeSingletons();
    return result;
}
