// Timings of the watch folders and the file copy: one steady-state scan of a folder of
// 1 000 to 200 000 files (the cost every scan period pays when nothing changes; the time
// per item should stay flat as the folder grows), the delay from the last write of a file
// to its event 2, and the throughput of FileHandler::copyFile. The
// figures to compare with are `find DIR -maxdepth 1 -printf '%s %T@\n'` on the same folder
// and `cp` of the same file (see README).

#include "files/filehandler.h"
#include "watch/watchfolder.h"

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace CVCore;

namespace
{

QTemporaryDir &tempDir()
{
    static QTemporaryDir dir;
    return dir;
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

// A folder of `count` small files, made once per process.
QString folderOfFiles(int count)
{
    const QString folder = tempDir().filePath(QStringLiteral("files%1").arg(count));
    if (!QDir(folder).exists()) {
        QDir().mkpath(folder);
        for (int i = 0; i < count; ++i)
            writeFile(folder + QStringLiteral("/job%1.pdf").arg(i, 5, 10, QLatin1Char('0')), "%PDF-1.4");
    }
    return folder;
}

void BM_SteadyStateScan(benchmark::State &state)
{
    const QString folder = folderOfFiles(int(state.range(0)));
    BasicWatchFolder::setCheckSizeThenMovePeriodForTesting(0);
    WatchFolder watch(folder);
    // Until every file is reported: from then on a scan finds nothing to do.
    for (int i = 0; i < 3; ++i)
        watch.checkFolder();
    for (auto _ : state)
        watch.checkFolder();
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["items"] = watch.getNumberOfItems();
}
BENCHMARK(BM_SteadyStateScan)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->Arg(200000)
    ->Unit(benchmark::kMillisecond);

class Latch : public Observer
{
public:
    void update(Subject *, int event, void *) override
    {
        if (event == Subject::EventNewItem)
            reported = true;
    }
    std::atomic<bool> reported{ false };
};

// From the close of the last write to event 2, for a scan period and a stability period
// (arguments 0 and 1, in milliseconds) and with change notifications off or on (argument
// 2): 10 ms / 100 ms, then the 1 s / 1 s and the default 5 s / 5 s of a server. Polling
// alone needs the stability period plus up to two scan periods; with notifications the
// stability period and a little more.
void BM_LastWriteToEvent(benchmark::State &state)
{
    const int scanMs = int(state.range(0));
    const int stableMs = int(state.range(1));
    const bool notified = state.range(2) != 0;
    const QString folder = tempDir().filePath(
            QStringLiteral("latency%1_%2_%3").arg(scanMs).arg(stableMs).arg(int(notified)));
    QDir().mkpath(folder);
    BasicWatchFolder::setCheckSizeThenMovePeriodForTesting(unsigned(stableMs));
    WatchFolder watch(folder);
    watch.setRefreshTimeout(scanMs);
    watch.setUseNotifications(notified);
    Latch latch;
    watch.addObserver(latch);
    watch.start();
    int n = 0;
    for (auto _ : state) {
        latch.reported = false;
        const QString file = folder + QStringLiteral("/job%1.pdf").arg(n++);
        // Arrivals at no fixed phase of the scan period.
        std::this_thread::sleep_for(std::chrono::milliseconds((n * 337) % (scanMs + 1)));
        writeFile(file, QByteArray(64 * 1024, 'x'));
        QElapsedTimer timer;
        timer.start();
        while (!latch.reported)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        QFile::remove(file);
    }
    watch.stop();
}
BENCHMARK(BM_LastWriteToEvent)
    ->ArgNames({ "scan", "stable", "notified" })
    ->Args({ 10, 100, 0 })
    ->Args({ 10, 100, 1 })
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LastWriteToEvent)
    ->ArgNames({ "scan", "stable", "notified" })
    ->Args({ 1000, 1000, 0 })
    ->Args({ 1000, 1000, 1 })
    ->Args({ 5000, 5000, 0 })
    ->Args({ 5000, 5000, 1 })
    ->UseManualTime()
    ->Iterations(6)
    ->Unit(benchmark::kMillisecond);

void BM_CopyFile(benchmark::State &state)
{
    const qint64 size = state.range(0) << 20;
    const QString source = tempDir().filePath(QStringLiteral("big.bin"));
    if (QFileInfo(source).size() != size) {
        QByteArray block(1 << 20, Qt::Uninitialized);
        for (int i = 0; i < block.size(); ++i)
            block[i] = char(i * 131);
        QFile file(source);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        for (qint64 written = 0; written < size; written += block.size())
            file.write(block);
    }
    const QString target = tempDir().filePath(QStringLiteral("copy.bin"));
    for (auto _ : state) {
        QString out;
        if (!FileHandler::copyFile(source, target, out))
            state.SkipWithError("copy failed");
        state.PauseTiming();
        QFile::remove(target);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_CopyFile)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
