// Timings of the job log and the counters: entries per second through
// LogManager::addLogItem (one and four threads, synchronous OFF and FULL) against the
// same inserts through the sqlite3 C API, reading 100 000 entries back, and counter
// numbers per second, each written to the disk.

#include "messages/baselog.h"
#include "messages/logmanager.h"
#include "tickets/countmanager.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <thread>
#include <vector>

using namespace CVCore;

namespace {

QTemporaryDir &tempDir()
{
    static QTemporaryDir dir;
    return dir;
}

LogMessage sampleMessage(int i)
{
    LogMessage message;
    message.operation = QStringLiteral("Copy");
    message.argument = QStringLiteral("brochure-%1.pdf").arg(i);
    message.folder = QStringLiteral("/srv/hot/in");
    message.file = QStringLiteral("brochure-%1.pdf").arg(i);
    message.outfolder = QStringLiteral("/srv/hot/out");
    return message;
}

// A log database of its own per benchmark, in a fresh folder.
LogManager *openLog(const QString &name, LogMessaging mode)
{
    LogManager::finalize();
    const QString folder = tempDir().filePath(name);
    QDir().mkpath(folder);
    QFile::remove(folder + QStringLiteral("/ServerLogs.db3"));
    LogManager *manager = LogManager::instance();
    manager->setDatabaseFiles(folder);
    manager->setLogMessaging(mode);
    return manager;
}

void BM_AddLogItem(benchmark::State &state)
{
    const auto mode = static_cast<LogMessaging>(state.range(0));
    const int threads = int(state.range(1));
    LogManager *manager = openLog(QStringLiteral("add-%1-%2").arg(mode).arg(threads), mode);
    const int perThread = 2000 / threads;
    for (auto _ : state) {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([manager, perThread] {
                BaseLog log(manager, QStringLiteral("Move"));
                for (int i = 0; i < perThread; ++i)
                    log.sendLogMessage(sampleMessage(i), SevInfo, nullptr);
            });
        }
        for (auto &worker : workers)
            worker.join();
    }
    state.SetItemsProcessed(state.iterations() * perThread * threads);
    manager->closeDatabase();
    LogManager::finalize();
}
BENCHMARK(BM_AddLogItem)
        ->Args({ LogMessagingOff, 1 })
        ->Args({ LogMessagingOff, 4 })
        ->Args({ LogMessagingFull, 1 })
        ->Args({ LogMessagingFull, 4 })
        ->ArgNames({ "full", "threads" })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();

// The baseline: one prepared insert executed per entry, autocommit, one thread.
void BM_SqliteInsert(benchmark::State &state)
{
    const bool full = state.range(0) != 0;
    const QByteArray path = QFile::encodeName(tempDir().filePath(
            QStringLiteral("baseline-%1.db3").arg(full ? "full" : "off")));
    std::remove(path.constData());
    sqlite3 *db = nullptr;
    sqlite3_open(path.constData(), &db);
    sqlite3_exec(db,
                 "create table logmessages (id integer primary key autoincrement, itemtime text "
                 "not null, type text not null, module text, operation text, argument text, "
                 "ticket text, flow text, element text, user text, folder text, outfolder text, "
                 "file text, outfile text)",
                 nullptr, nullptr, nullptr);
    sqlite3_exec(db, full ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = OFF", nullptr,
                 nullptr, nullptr);
    sqlite3_stmt *insert = nullptr;
    sqlite3_prepare_v2(db,
                       "insert into logmessages (itemtime, type, module, operation, argument, "
                       "ticket, flow, element, user, folder, outfolder, file, outfile) values "
                       "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       -1, &insert, nullptr);
    const int perRound = 2000;
    for (auto _ : state) {
        for (int i = 0; i < perRound; ++i) {
            const LogMessage message = sampleMessage(i);
            const QByteArray time = QDateTime::currentDateTime()
                                            .toString(QStringLiteral("yyyy-MM-ddThh:mm:ss.zzzZ"))
                                            .toUtf8();
            const QByteArray operation = message.operation.toUtf8();
            const QByteArray argument = message.argument.toUtf8();
            const QByteArray folder = message.folder.toUtf8();
            const QByteArray outfolder = message.outfolder.toUtf8();
            const QByteArray file = message.file.toUtf8();
            sqlite3_bind_text(insert, 1, time.constData(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 2, "info", -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 3, "Move", -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 4, operation.constData(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 5, argument.constData(), -1, SQLITE_TRANSIENT);
            for (int column = 6; column <= 9; ++column)
                sqlite3_bind_null(insert, column);
            sqlite3_bind_text(insert, 10, folder.constData(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 11, outfolder.constData(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 12, file.constData(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_null(insert, 13);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
    }
    state.SetItemsProcessed(state.iterations() * perRound);
    sqlite3_finalize(insert);
    sqlite3_close(db);
}
BENCHMARK(BM_SqliteInsert)->Arg(0)->Arg(1)->ArgName("full")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetLogRecords(benchmark::State &state)
{
    LogManager *manager = openLog(QStringLiteral("read"), LogMessagingOff);
    BaseLog log(manager, QStringLiteral("Move"));
    for (int i = 0; i < 100000; ++i)
        log.sendLogMessage(sampleMessage(i), SevInfo, nullptr);
    const QDateTime since = QDateTime::currentDateTime().addDays(-1);
    QList<LogRecord> records;
    for (auto _ : state) {
        manager->getLogRecords(since, records);
        benchmark::DoNotOptimize(records.size());
    }
    state.counters["records"] = double(records.size());
    manager->closeDatabase();
    LogManager::finalize();
}
BENCHMARK(BM_GetLogRecords)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_CounterIds(benchmark::State &state)
{
    CountManager counters;
    counters.setFileName(tempDir().filePath(QStringLiteral("Counters.xml")));
    for (auto _ : state)
        benchmark::DoNotOptimize(counters.getNextFilePrefix());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CounterIds)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!tempDir().isValid()) {
        std::fprintf(stderr, "database_bench: cannot create a temporary folder\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    LogManager::finalize();
    return 0;
}
