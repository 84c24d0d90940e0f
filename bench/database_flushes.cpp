// Does N things of one kind on a fresh folder and nothing else: log entries (saving
// "Full" or "Off") or job ids. Run under `strace -f -c -e trace=fsync,fdatasync` once
// with N and once with 0: the difference divided by N is what one of them costs in
// flushes (bench/database_flushes.sh does exactly that).

#include "messages/baselog.h"
#include "messages/logmanager.h"
#include "tickets/countmanager.h"

#include <QCoreApplication>
#include <QDir>

#include <cstdio>
#include <cstring>

using namespace CVCore;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: database_flushes log-full|log-off|ids COUNT FOLDER\n");
        return 2;
    }
    const char *what = argv[1];
    const int count = std::atoi(argv[2]);
    const QString folder = QString::fromLocal8Bit(argv[3]);
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "database_flushes: cannot create %s\n", argv[3]);
        return 1;
    }
    if (std::strcmp(what, "ids") == 0) {
        CountManager counters;
        if (!counters.setFileName(QDir(folder).filePath(QStringLiteral("Counters.xml"))))
            return 1;
        for (int i = 0; i < count; ++i)
            counters.getNextFilePrefix();
        return 0;
    }
    const bool full = std::strcmp(what, "log-full") == 0;
    if (!full && std::strcmp(what, "log-off") != 0)
        return 2;
    LogManager *manager = LogManager::instance();
    if (manager->setDatabaseFiles(folder) == DatabaseOpenFailed)
        return 1;
    manager->setLogMessaging(full ? LogMessagingFull : LogMessagingOff);
    {
        BaseLog log(manager, QStringLiteral("Move"));
        LogMessage message;
        message.operation = QStringLiteral("Copy");
        message.folder = QStringLiteral("/srv/hot/in");
        for (int i = 0; i < count; ++i) {
            message.file = QStringLiteral("brochure-%1.pdf").arg(i);
            log.sendLogMessage(message, SevInfo, nullptr);
        }
    }
    manager->closeDatabase();
    LogManager::finalize();
    return 0;
}
