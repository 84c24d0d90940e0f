#ifndef MIRELO_NAMINGHANDLER_H
#define MIRELO_NAMINGHANDLER_H

#include "elements/queuehandler.h"

// Rename and File Type: the job goes on under a new name made from the element's fields
// (which may be script expressions, evaluated for each job). The unique prefix stays, so
// the job keeps its identity and its ticket; only the part after it changes. A name that
// would leave the folder, hide, be too long, or take the name of a job already waiting
// where it goes is refused, and the job goes to the problem files with the reason.
//
// Rename: "ReplaceFull" gives the whole name (it overrides "ReplaceBody" and
// "ReplaceExt"), "ReplaceBody" the part before the extension, "ReplaceExt" the extension;
// then "AddPrefix" goes in front of the body and "AddSuffix" after it. Empty fields keep
// what the job had.
// File Type: "FileType" names the type by its extension ("pdf", ".pdf") or by a Mac file
// type of the type table ("PDF "); the job's extension becomes the type's.
class NamingHandler : public QueueHandler
{
public:
    using QueueHandler::QueueHandler;

    StepOutcome step(Job &job) override;

private:
    // The new plain name (without prefix), or empty with `refusal` set.
    QString renamed(Job &job, const QString &plain, bool isFolder, QString &refusal) const;
    QString typed(Job &job, const QString &plain, bool isFolder, QString &refusal) const;
};

#endif // MIRELO_NAMINGHANDLER_H
