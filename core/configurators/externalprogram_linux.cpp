#include "configurators/externalprogram_p.h"

#include <QDeadlineTimer>
#include <QProcess>

#include <algorithm>
#include <csignal>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

namespace CVCore::ProgramGroup
{

namespace
{

// How long one wait for the program's end may take while the grace runs.
const int kWaitSliceMs = 100;

// kill() reads 0 as "my own group" and 1 as init's: a leader id that small never comes
// from a program this process started, and signalling it would hit the wrong processes.
bool signalGroup(qint64 leader, int signalNumber)
{
    if (leader <= 1)
        return false;
    return ::kill(-static_cast<pid_t>(leader), signalNumber) == 0;
}

// Waits until the program has ended or `ms` have passed (negative: no limit). True when
// it has ended.
bool waitUntilEnded(int ms, const std::function<bool(int)> &waitForEnd)
{
    const QDeadlineTimer deadline(ms < 0 ? qint64(-1) : qint64(ms));
    for (;;) {
        const qint64 left = deadline.remainingTime();
        const int slice = left < 0 ? kWaitSliceMs : int(std::min<qint64>(left, kWaitSliceMs));
        if (waitForEnd(slice))
            return true;
        if (deadline.hasExpired())
            return false;
    }
}

} // namespace

void runInOwnGroup(QProcess &process)
{
    // Runs in the child between fork and exec, so only async-signal-safe calls. Should it
    // fail the child stays in our group, and every later kill(-pid) finds no group of
    // that id and reaches nobody: ours is never signalled.
    //
    // The program also ends with the thread that started it: a server that is killed
    // (SIGKILL, no clean-up) must not leave programs working on for jobs that the next
    // start runs again.
    process.setChildProcessModifier([] {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    });
}

void endGroup(QProcess &process, qint64 leader, int graceMs,
              const std::function<bool(int)> &waitForEnd)
{
    if (process.state() == QProcess::NotRunning)
        return;
    signalGroup(leader, SIGTERM);
    // The rest of the group had the same SIGTERM; whatever of it still runs once the
    // program itself has gone is work left behind and is not waited for.
    waitUntilEnded(std::max(graceMs, 0), waitForEnd);
    signalGroup(leader, SIGKILL);
    // A program that moved itself into another group is still our child, and its id
    // cannot have been given to another process while it is not reaped.
    if (process.state() != QProcess::NotRunning)
        process.kill();
    waitUntilEnded(-1, waitForEnd);
}

void killLeftovers(qint64 leader)
{
    // While any member of the group lives, zombies included, the kernel hands its id to
    // no new process, so this reaches only what the program left behind. Only when the
    // group is empty and the id has been taken again in the moments since the program
    // was reaped, by a process that leads a group of its own, could it reach another.
    signalGroup(leader, SIGKILL);
}

int crashSignal(const QProcess &process)
{
    // On Unix, QProcess keeps the signal number from the wait status in exitCode() when
    // the program was ended by a signal.
    const int signalNumber = process.exitCode();
    return signalNumber > 0 && signalNumber < NSIG ? signalNumber : 0;
}

} // namespace CVCore::ProgramGroup
