#ifndef MIRELO_DISKSPACE_H
#define MIRELO_DISKSPACE_H

#include <QString>

// Whether a write into `folder` that needs about `needed` bytes fails for lack of space:
// the file system has less than that free for this user, or a small probe write is
// refused for a full disk or an exhausted quota (which the free-space figures do not
// show). Asked after a save or move failed, to tell a full disk, which passes, from a
// fault that does not. A missing folder is asked of its nearest existing parent.
bool lacksSpace(const QString &folder, qint64 needed);

#endif // MIRELO_DISKSPACE_H
