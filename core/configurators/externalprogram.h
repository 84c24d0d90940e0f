#ifndef CVCORE_EXTERNALPROGRAM_H
#define CVCORE_EXTERNALPROGRAM_H

#include "corvanecore_global.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>

namespace CVCore
{

// Runs one outside program to its end on the calling thread, the way every configurator
// starts its tool: from an argument list (never a shell: a file name may hold `"` or begin
// with `-`), in a process group of its own, under a time-out, with its output read as it
// comes and capped. Only the group this object started is ever signalled: a time-out or an
// abort ends that group (SIGTERM, a grace, then SIGKILL), never other processes that run
// the same program for other jobs. Needs no event loop.
class CORVANECORE_EXPORT ExternalProgram
{
public:
    struct Result
    {
        enum Status {
            Finished, // the program exited by itself: exitCode holds its verdict
            FailedToStart, // not found, not executable, or exec failed
            TimedOut, // the time-out passed; the group was ended
            Crashed, // ended by a signal (never a verdict: a signal number is not an exit code)
            Aborted // the abort flag was raised; the group was ended
        };
        Status status = FailedToStart;
        // Finished only: the exit status read as a signed 8-bit value, so that exit(-2)
        // arrives as -2 and not as 254.
        int exitCode = 0;
        int signal = 0; // Crashed: the signal that ended the program
        // Standard output and standard error, merged, as they came. Past the cap the first
        // half and the last half of the cap are kept, with a marker line between them.
        QByteArray output;
        bool outputTruncated = false;
        QString errorString; // why it failed to start, timed out or crashed, for reports
    };

    explicit ExternalProgram(const QString &program, const QStringList &arguments = {});

    void setWorkingDirectory(const QString &folder) { m_workingDirectory = folder; }
    // Bytes of output kept (default 1 MiB).
    void setOutputCap(qint64 bytes) { m_outputCap = bytes; }
    // How long a program may take to end after SIGTERM before it gets SIGKILL (default 5 s).
    void setGraceMs(int ms) { m_graceMs = ms; }

    // Starts the program and waits for its end, at most `timeoutMs` (0: it must have ended
    // at once; negative: no limit). `abort`, when given, is polled at least every 100 ms;
    // raising it ends the program promptly (Aborted).
    Result run(qint64 timeoutMs, const std::atomic<bool> *abort = nullptr);

    // A time-out given in whole seconds as decimal text, in milliseconds. A text that is
    // not a decimal integer, a negative number, or one whose milliseconds overflow is not
    // a number: `ok` is false and the result is 0.
    static qint64 timeoutFromSeconds(const QString &text, bool *ok);

private:
    QString m_program;
    QStringList m_arguments;
    QString m_workingDirectory;
    qint64 m_outputCap = 1 << 20;
    int m_graceMs = 5000;
};

} // namespace CVCore

#endif // CVCORE_EXTERNALPROGRAM_H
