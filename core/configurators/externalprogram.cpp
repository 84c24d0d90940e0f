#include "configurators/externalprogram.h"

#include "configurators/externalprogram_p.h"

#include <QDeadlineTimer>
#include <QObject>
#include <QProcess>

#include <algorithm>
#include <limits>

namespace CVCore
{

namespace
{

// A program that has not started after this long will not start.
const int kStartTimeoutMs = 30000;
// The longest wait between two looks at the abort flag and the deadline.
const int kSliceMs = 100;

// The output as it comes, kept within the cap: the first half of the cap as it came,
// and a rolling last half. Memory stays at the cap whatever the program prints.
class CappedOutput
{
public:
    explicit CappedOutput(qint64 cap)
        : m_headCap(std::max<qint64>(cap, 0) / 2), m_tailCap(std::max<qint64>(cap, 0) - m_headCap)
    { }

    void append(const QByteArray &chunk)
    {
        m_total += chunk.size();
        const char *data = chunk.constData();
        qint64 size = chunk.size();
        if (m_head.size() < m_headCap) {
            const qint64 taken = std::min(size, m_headCap - m_head.size());
            m_head.append(data, taken);
            data += taken;
            size -= taken;
        }
        if (size >= m_tailCap) {
            m_tail = QByteArray(data + size - m_tailCap, m_tailCap);
            return;
        }
        m_tail.append(data, size);
        if (m_tail.size() > m_tailCap)
            m_tail.remove(0, m_tail.size() - m_tailCap);
    }

    qint64 leftOut() const { return m_total - m_head.size() - m_tail.size(); }

    QByteArray joined() const
    {
        if (leftOut() == 0)
            return m_head + m_tail;
        return m_head + "\n[... " + QByteArray::number(leftOut()) + " bytes left out ...]\n"
            + m_tail;
    }

private:
    const qint64 m_headCap;
    const qint64 m_tailCap;
    QByteArray m_head;
    QByteArray m_tail;
    qint64 m_total = 0;
};

// Whatever way run() is left, the program and its group do not outlive it.
class GroupGuard
{
public:
    GroupGuard(QProcess &process, qint64 leader) : m_process(process), m_leader(leader) { }
    ~GroupGuard()
    {
        ProgramGroup::endGroup(m_process, m_leader, 0,
                               [this](int ms) { return m_process.waitForFinished(ms); });
    }
    GroupGuard(const GroupGuard &) = delete;
    GroupGuard &operator=(const GroupGuard &) = delete;

private:
    QProcess &m_process;
    const qint64 m_leader;
};

} // namespace

ExternalProgram::ExternalProgram(const QString &program, const QStringList &arguments)
    : m_program(program), m_arguments(arguments)
{ }

ExternalProgram::Result ExternalProgram::run(qint64 timeoutMs, const std::atomic<bool> *abort)
{
    Result result;
    // Before the process, which may still report the end of its output while it is
    // destroyed.
    bool outputClosed = false;
    QProcess process;
    process.setProgram(m_program);
    process.setArguments(m_arguments);
    if (!m_workingDirectory.isEmpty())
        process.setWorkingDirectory(m_workingDirectory);
    process.setProcessChannelMode(QProcess::MergedChannels);
    // A program that asks for input gets end of file instead of waiting for it forever.
    process.setStandardInputFile(QProcess::nullDevice());
    ProgramGroup::runInOwnGroup(process);

    // Once the program has closed its output there is nothing more to read, and a
    // waitForReadyRead() may then answer at once; from then on the loop waits for the end
    // instead, so that it never spins.
    QObject::connect(&process, &QProcess::readChannelFinished,
                     [&outputClosed] { outputClosed = true; });

    process.start();
    if (!process.waitForStarted(kStartTimeoutMs)) {
        result.status = Result::FailedToStart;
        result.errorString
            = QObject::tr("Could not start %1: %2").arg(m_program, process.errorString());
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
        return result;
    }
    const qint64 leader = process.processId();
    GroupGuard guard(process, leader);

    CappedOutput output(m_outputCap);
    // Waits at most `ms` for output or the end, one read at a time, so that no more than
    // one pipe's worth gathers outside the cap. True once the program has ended.
    const auto waitForEnd = [&](int ms) {
        if (process.state() != QProcess::NotRunning) {
            if (outputClosed)
                process.waitForFinished(ms);
            else
                process.waitForReadyRead(ms);
        }
        const QByteArray chunk = process.readAll();
        if (!chunk.isEmpty())
            output.append(chunk);
        return process.state() == QProcess::NotRunning;
    };

    // The time is counted from the start: 0 leaves the program no time beyond it.
    const QDeadlineTimer deadline(timeoutMs < 0 ? qint64(-1) : timeoutMs);
    for (;;) {
        const qint64 left = deadline.remainingTime();
        const int slice = left < 0 ? kSliceMs : int(std::min<qint64>(left, kSliceMs));
        if (waitForEnd(slice)) {
            if (process.exitStatus() == QProcess::CrashExit) {
                result.status = Result::Crashed;
                result.signal = ProgramGroup::crashSignal(process);
                result.errorString
                    = QObject::tr("%1 was ended by signal %2").arg(m_program).arg(result.signal);
            } else {
                result.status = Result::Finished;
                result.exitCode = static_cast<qint8>(process.exitCode());
            }
            ProgramGroup::killLeftovers(leader);
            break;
        }
        if (abort && abort->load()) {
            ProgramGroup::endGroup(process, leader, m_graceMs, waitForEnd);
            result.status = Result::Aborted;
            result.errorString = QObject::tr("%1 was stopped on request").arg(m_program);
            break;
        }
        if (deadline.hasExpired()) {
            ProgramGroup::endGroup(process, leader, m_graceMs, waitForEnd);
            result.status = Result::TimedOut;
            result.errorString = QObject::tr("%1 did not end within %2 ms and was stopped")
                                     .arg(m_program)
                                     .arg(timeoutMs);
            break;
        }
    }
    result.output = output.joined();
    result.outputTruncated = output.leftOut() > 0;
    return result;
}

qint64 ExternalProgram::timeoutFromSeconds(const QString &text, bool *ok)
{
    if (ok)
        *ok = false;
    const QString digits = text.trimmed();
    if (digits.isEmpty())
        return 0;
    const qint64 maxSeconds = std::numeric_limits<qint64>::max() / 1000;
    qint64 seconds = 0;
    for (const QChar c : digits) {
        if (c < u'0' || c > u'9')
            return 0;
        const int digit = c.unicode() - u'0';
        if (seconds > (maxSeconds - digit) / 10)
            return 0;
        seconds = seconds * 10 + digit;
    }
    if (ok)
        *ok = true;
    return seconds * 1000;
}

} // namespace CVCore
