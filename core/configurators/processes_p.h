#ifndef CVCORE_PROCESSES_P_H
#define CVCORE_PROCESSES_P_H

#include "corvanecore_global.h"

#include <QList>
#include <QString>

// The running processes as the process functions of the plug-ins see them, read from
// /proc. Only processes of the server's own (effective) user count: the server never
// looks at, let alone signals, another user's programs.
namespace CVCore::Processes
{

// The ids of the live processes whose program is `executableName`, compared
// case-insensitively with the base name of /proc/PID/exe (a " (deleted)" suffix ignored),
// or, where that link cannot be read, with the base name of argv[0]. Zombies and this
// process itself are skipped. At most 8192 processes are looked at. `enumerated` is set
// to false when /proc cannot be listed.
CORVANECORE_EXPORT QList<qint64> findByName(const QString &executableName, bool *enumerated);

// Ends one process: SIGTERM, then up to `graceMs` for it to go, then SIGKILL. True when
// the process is gone (or a zombie) afterwards.
CORVANECORE_EXPORT bool terminate(qint64 pid, int graceMs);

} // namespace CVCore::Processes

#endif // CVCORE_PROCESSES_P_H
