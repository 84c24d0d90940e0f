#ifndef CVCORE_EXTERNALPROGRAM_P_H
#define CVCORE_EXTERNALPROGRAM_P_H

#include <QtGlobal>

#include <functional>

class QProcess;

// The operating-system side of ExternalProgram (externalprogram_linux.cpp): the process
// group each program runs in and the signals that end it.
namespace CVCore::ProgramGroup
{

// Makes the child the leader of a process group of its own before it executes the
// program, so that the group id is the program's process id and everything the program
// starts can be ended with it. Call before QProcess::start().
void runInOwnGroup(QProcess &process);

// Ends a running program and its group: SIGTERM to the group, up to `graceMs` for the
// program to end, then SIGKILL to the group and to the program. `waitForEnd(ms)` waits at
// most `ms` while it keeps reading the output and is true once the program has ended.
// Returns when the program has ended.
void endGroup(QProcess &process, qint64 leader, int graceMs,
              const std::function<bool(int)> &waitForEnd);

// Kills whatever the program left running in its group after it ended by itself.
void killLeftovers(qint64 leader);

// The signal that ended a program QProcess reports as crashed; 0 when it cannot be told.
int crashSignal(const QProcess &process);

} // namespace CVCore::ProgramGroup

#endif // CVCORE_EXTERNALPROGRAM_P_H
