#ifndef CVCORE_ILOGINTERFACE_H
#define CVCORE_ILOGINTERFACE_H

#include "corvanecore_global.h"
#include "messages/jobrecord.h"
#include "messages/logmessage.h"

#include <QString>

namespace CVCore
{

// What elements, configurators and the server write the job log through: one object per
// job or per module, handed out (and owned by the caller) by the log manager. Entries are
// written as words (module, operation, argument) plus the job's context; the static
// formatMessage and formatModule turn stored words into the sentences users see and may be
// called from any thread.
class CORVANECORE_EXPORT ILogInterface
{
public:
    virtual ~ILogInterface();

    // The order of these operations is part of the binary interface of plug-ins: new ones
    // go at the end.
    virtual void setProgressValue(unsigned char value) = 0;
    // `output`, when not null, receives the full entry text as the log database composes it.
    virtual void sendLogMessage(const LogMessage &message, Severity severity,
                                QString *output = nullptr)
        = 0;
    virtual void setProgressLabel(const QString &label) = 0;
    virtual void changeJobParameters(const JobRecord &record) = 0;

    // Shortcuts: each sets only the named fields and leaves the rest, module included, to the
    // log object's own context.
    void sendLogMessageForModule(const QString &module, const QString &operation,
                                 const QString &argument, Severity severity,
                                 QString *output = nullptr);
    void sendLogMessageOpWithArg(const QString &operation, const QString &argument,
                                 Severity severity, QString *output = nullptr);
    void sendLogMessageOpWithArg(const QString &operation, const QString &argument,
                                 const QString &file, Severity severity, QString *output = nullptr);
    // Note the order: the output file comes before the output folder.
    void sendLogMessageOpWithArg(const QString &operation, const QString &argument,
                                 const QString &file, const QString &folder, const QString &outfile,
                                 const QString &outfolder, Severity severity,
                                 QString *output = nullptr);

    // The translated sentence of a stored entry; the operation word when the catalogue has
    // no text for the entry's module, operation and type.
    static QString formatMessage(const LogRecord &record);
    // The translated display name of a module word; an unknown word comes back unchanged.
    static QString formatModule(const QString &module);
};

} // namespace CVCore

#endif // CVCORE_ILOGINTERFACE_H
