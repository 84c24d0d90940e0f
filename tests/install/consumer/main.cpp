// Reads a built-in element template (a resource compiled into the library) and formats a
// job-log entry through the message catalogue, through the installed headers.
#include "flow/flowobject.h"
#include "messages/iloginterface.h"
#include "messages/messagehandler.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const CVCore::FlowObject *folder
        = CVCore::FlowObject::getStaticObject(QStringLiteral("Folder"));
    CVCore::LogRecord record;
    record.type = CVCore::severityWord(CVCore::SevWarning);
    record.operation = QStringLiteral("Move");
    record.argument = QStringLiteral("held by \"Proofs\"");
    std::printf("Folder Path: %s\n",
                folder ? qPrintable(folder->getFieldAsString(QStringLiteral("Path"))) : "(none)");
    std::printf("log: %s\n", qPrintable(CVCore::ILogInterface::formatMessage(record)));
    CVCore::FlowObject::finalize();
    CVCore::MessageHandlerManager::finalize();
    return folder ? 0 : 1;
}
