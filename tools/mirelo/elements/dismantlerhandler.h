#ifndef MIRELO_DISMANTLERHANDLER_H
#define MIRELO_DISMANTLERHANDLER_H

#include "elements/queuehandler.h"

// Job Dismantler: takes a job folder apart. The files of the folder, and of its
// subfolders down to "SubfolderLevels" levels (1: the folder itself), become jobs of
// their own; a folder below that depth travels on whole, as a job folder. Each new job
// gets a ticket that is a child of the folder's ticket, with the path it had inside the
// folder as its original path (which the "IncludeFolderMask" and "ExcludeFolderMask" of
// the element's connections match against), the e-mail info the element keeps for its
// subfolder, and, with "AttachHierarchyInfo", a hierarchy location made of the
// dismantler's name ("IncludeDismantlerName"), the folder's name ("IncludeJobName") and
// "IncludeSubfolderLevels" subfolder names, the top ones or, without
// "SaveTopSubfolders", the deepest; "KeepExistingInfo" appends to the location the job
// had instead of replacing it. A plain file passes unchanged.
//
// Every new job is given its name and ticket before it leaves the folder, one at a time,
// so a stop part way leaves each file either in the folder or in the queue as a job,
// and the next start takes the folder apart further.
class DismantlerHandler : public QueueHandler
{
public:
    using QueueHandler::QueueHandler;

    StepOutcome step(Job &job) override;
};

#endif // MIRELO_DISMANTLERHANDLER_H
