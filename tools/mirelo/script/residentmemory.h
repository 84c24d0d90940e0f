#ifndef MIRELO_RESIDENTMEMORY_H
#define MIRELO_RESIDENTMEMORY_H

#include <QtGlobal>

// The memory of this process that is in RAM, in bytes; -1 when the system does not say.
// Cheap enough to ask a few dozen times a second; any thread may ask.
qint64 residentBytes();

#endif // MIRELO_RESIDENTMEMORY_H
