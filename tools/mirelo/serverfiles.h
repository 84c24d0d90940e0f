#ifndef MIRELO_SERVERFILES_H
#define MIRELO_SERVERFILES_H

#include "flowplan.h"

#include <QString>

// What the server asks of the file system about its flows file and folders.

// Says why the flows file cannot be read, before the XML reader opens it: a FIFO would
// block the opening for ever, a folder or device would come out as a parse error, and
// the reader stops at a NUL byte with a complaint that does not name it.
bool checkFlowsFile(const QString &path, QString &error);

// The chain of a folder as it is on disk: the resolved path and the device and inode of
// it and each parent. A part that does not exist yet keeps its path as its identity.
FolderChain fileChain(const QString &folder);

// True for a lock file that its maker left empty when it died: nothing in it, and no
// process holds the lock that a live maker takes on it before it writes.
bool lockFileAbandoned(const QString &path);
// True for a lock file whose maker is gone, whatever it holds: no process holds the lock a
// live maker keeps on it for as long as it lives. The process id written in it may belong
// to another process by now (ids are reused, quickly where the id space is small).
bool lockFileUnheld(const QString &path);

#endif // MIRELO_SERVERFILES_H
