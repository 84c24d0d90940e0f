/*
 * Implements the shortcut senders and the two static formatters of the log interface. Each
 * shortcut fills a fresh LogMessage with just the fields it is given and hands it to the virtual
 * sendLogMessage, so the concrete log object supplies everything left empty. formatMessage and
 * formatModule work on stored words. They look the words up in the message catalogue, translate
 * the found text in the "QObject" context, and fall back to the words themselves when the
 * catalogue has nothing.
 */
#include "messages/iloginterface.h"

#include "messages/messagecatalogue_p.h"

#include <QCoreApplication>
#include <QLatin1Char>
#include <QLatin1String>

#include <utility>

namespace CVCore
{

ILogInterface::~ILogInterface() = default;

void ILogInterface::sendLogMessageForModule(const QString &module, const QString &operation,
                                            const QString &argument, Severity severity,
                                            QString *output)
{
    LogMessage message;
    message.module = module;
    message.operation = operation;
    message.argument = argument;
    // Fields not set here stay empty, which is what lets a job log fill them from the job's
    // context.
    sendLogMessage(message, severity, output);
}

void ILogInterface::sendLogMessageOpWithArg(const QString &operation, const QString &argument,
                                            Severity severity, QString *output)
{
    LogMessage message;
    message.operation = operation;
    message.argument = argument;
    sendLogMessage(message, severity, output);
}

void ILogInterface::sendLogMessageOpWithArg(const QString &operation, const QString &argument,
                                            const QString &file, Severity severity, QString *output)
{
    LogMessage message;
    message.operation = operation;
    message.argument = argument;
    message.file = file;
    sendLogMessage(message, severity, output);
}

void ILogInterface::sendLogMessageOpWithArg(const QString &operation, const QString &argument,
                                            const QString &file, const QString &folder,
                                            const QString &outfile, const QString &outfolder,
                                            Severity severity, QString *output)
{
    LogMessage message;
    message.operation = operation;
    message.argument = argument;
    message.file = file;
    message.folder = folder;
    message.outfile = outfile;
    message.outfolder = outfolder;
    sendLogMessage(message, severity, output);
}

QString ILogInterface::formatMessage(const LogRecord &record)
{
    // The lookup keys on type, module and operation together; null means the catalogue has no text
    // for that combination.
    const char *text = messageCatalogueText(record.type, record.module, record.operation);
    // The fallback only collapses whitespace, so an operation "  Copy   file " is shown as "Copy
    // file".
    if (!text)
        return record.operation.simplified();

    // Translated before the argument goes in, so the translation sees the catalogue text
    // and the argument is never looked up or re-scanned for place markers.
    QString result = QCoreApplication::translate("QObject", text);
    // The argument is placed only when the text has a %1 marker. A text "Moved %1" with argument
    // "a.pdf" gives "Moved a.pdf", and a text without a marker is shown without the argument.
    if (result.contains(QLatin1String("%1")))
        result = result.arg(record.argument, 0, QLatin1Char(' '));
    // simplified also collapses runs of whitespace and line breaks inside the inserted argument.
    return std::move(result).simplified();
}

QString ILogInterface::formatModule(const QString &module)
{
    const char *name = moduleDisplayName(module);
    // A module word with no display name is returned untranslated.
    return name ? QCoreApplication::translate("QObject", name) : module;
}

} // namespace CVCore
