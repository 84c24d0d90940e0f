// Making a dataset in the datasets folder: a free name, the copy of the picked-up file, the
// object of its type. Timed in an empty folder, with 1 000 datasets of other jobs present,
// and with 1 000 datasets of the same job name (the counter walks past each of them),
// against a plain copy of the same file to a name known in advance.

#include "files/filehandler.h"
#include "metadata/metadata.h"
#include "metadata/metadatamanager.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

using namespace CVCore;

namespace {

struct Folder
{
    QTemporaryDir dir;
    QString datasets;
    QString source;

    // `others` datasets of other jobs, `same` of the job "JOB".
    Folder(int others, int same)
    {
        datasets = dir.filePath("Datasets");
        QDir().mkpath(datasets);
        source = dir.filePath("ticket.jdf");
        QFile file(source);
        file.open(QIODevice::WriteOnly);
        file.write(QByteArray("<JDF xmlns=\"http://www.CIP4.org/JDFSchema_1_1\" JobID=\"1\">")
                   + QByteArray(4000, ' ') + "</JDF>");
        file.close();
        for (int i = 0; i < others; ++i)
            QFile(datasets + QStringLiteral("/%1000.jdf").arg(i, 5, 36, QChar('0'))).open(QIODevice::WriteOnly);
        for (int i = 0; i < same; ++i)
            QFile(datasets + QStringLiteral("/JOB%1.jdf").arg(i, 3, 10, QChar('0'))).open(QIODevice::WriteOnly);
        MetadataManager::instance()->setDatasetsFolder(datasets);
    }
};

void createDataset(benchmark::State &state)
{
    Folder folder(int(state.range(0)), int(state.range(1)));
    for (auto _ : state) {
        std::unique_ptr<Metadata> made(
            MetadataManager::instance()->createDataset("JOB", MetadataJDF, folder.source));
        if (!made) {
            state.SkipWithError("no dataset");
            break;
        }
        state.PauseTiming();
        QFile::remove(made->getPath());
        state.ResumeTiming();
    }
}
BENCHMARK(createDataset)
    ->ArgNames({"others", "same"})
    ->Args({0, 0})
    ->Args({1000, 0})
    ->Args({0, 1000})
    ->Unit(benchmark::kMicrosecond);

// The anchor: the file copied (hidden name, flush, rename) to a name known in advance.
void plainCopy(benchmark::State &state)
{
    Folder folder(1000, 0);
    const QString target = folder.datasets + "/JOB000.jdf";
    for (auto _ : state) {
        if (!FileHandler::copy(folder.source, target)) {
            state.SkipWithError("copy failed");
            break;
        }
        state.PauseTiming();
        QFile::remove(target);
        state.ResumeTiming();
    }
}
BENCHMARK(plainCopy)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    MetadataManager::finalize();
    return 0;
}
