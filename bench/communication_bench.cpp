// Unique-prefix handling, and FTP transfers over loopback against the curl command-line
// client on the same server. Run by hand on a quiet machine:
//   build-rel/bench/communication_bench
#include "coresession.h"
#include "communication/component.h"
#include "tickets/filemanager.h"

#include "common/testservers.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

using namespace CVCore;

namespace {

QStringList sampleNames()
{
    // A realistic mix: most names in the flows carry a prefix, some do not, a few
    // look like one but are not.
    QStringList names;
    for (int i = 0; i < 1000; ++i) {
        switch (i % 5) {
        case 0: names << QStringLiteral("brochure %1.pdf").arg(i); break;
        case 1: names << QStringLiteral("_0000A_x").replace(4, 1, QChar('0' + i % 10)); break;
        case 4: names << QStringLiteral("_0A1B3x.pdf"); break;
        default: names << QStringLiteral("_%1_job %2.pdf").arg(i + 100000, 5, 36, QChar('0')).arg(i);
        }
    }
    return names;
}

void BM_GetPrefix(benchmark::State &state)
{
    const QStringList names = sampleNames();
    for (auto _ : state)
        for (const QString &name : names)
            benchmark::DoNotOptimize(FileManager::getPrefix(name));
    state.SetItemsProcessed(state.iterations() * names.size());
}
BENCHMARK(BM_GetPrefix);

void BM_FileNameWithoutPrefix(benchmark::State &state)
{
    const QStringList names = sampleNames();
    FileManager &manager = *FileManager::instance();
    for (auto _ : state)
        for (const QString &name : names)
            benchmark::DoNotOptimize(manager.fileNameWithoutPrefix(name));
    state.SetItemsProcessed(state.iterations() * names.size());
}
BENCHMARK(BM_FileNameWithoutPrefix);

void BM_FilePathWithoutPrefix(benchmark::State &state)
{
    QStringList paths;
    for (const QString &name : sampleNames())
        paths << QStringLiteral("/srv/flows/Proof/Input/") + name;
    FileManager &manager = *FileManager::instance();
    for (auto _ : state)
        for (const QString &path : paths)
            benchmark::DoNotOptimize(manager.filePathWithoutPrefix(path, true));
    state.SetItemsProcessed(state.iterations() * paths.size());
}
BENCHMARK(BM_FilePathWithoutPrefix);

// One FTP server and a 100 MB file for all transfer benchmarks.
struct FtpFixture
{
    QTemporaryDir root;
    QTemporaryDir local;
    CorvaneTest::ServerProcess server;
    QString source;
    QString failure;
    static constexpr qint64 Size = 100 * 1024 * 1024;

    FtpFixture()
    {
        source = local.filePath("source.bin");
        QFile file(source);
        if (!file.open(QIODevice::WriteOnly)) {
            failure = "cannot write the source file";
            return;
        }
        QByteArray block(1 << 20, '\0');
        for (int i = 0; i < block.size(); ++i)
            block[i] = char((i * 2654435761u) >> 24);
        for (qint64 written = 0; written < Size; written += block.size())
            file.write(block);
        file.close();
        QFile::copy(source, root.filePath("remote.bin"));
        if (!CorvaneTest::startFtpServer(server, root.path()))
            failure = server.error();
    }
    QString url(const QString &name) const
    {
        return QStringLiteral("ftp://user:pass@127.0.0.1:%1/%2").arg(server.port()).arg(name);
    }
};

FtpFixture &fixture()
{
    static FtpFixture instance;
    return instance;
}

void *connectedFtp(FtpFixture &f)
{
    void *ftp = CVFtp_Create(nullptr, nullptr);
    const QByteArray host = "127.0.0.1:" + QByteArray::number(f.server.port());
    CVFtp_Set(ftp, Ftp::PropRemoteHost, 0, host.constData(), int(host.size()));
    CVFtp_Set(ftp, Ftp::PropUser, 0, "user", 4);
    CVFtp_Set(ftp, Ftp::PropPassword, 0, "pass", 4);
    CVFtp_Do(ftp, Ftp::MethLogon, 0, nullptr, nullptr);
    return ftp;
}

void transfer(benchmark::State &state, bool upload)
{
    FtpFixture &f = fixture();
    if (!f.failure.isEmpty()) {
        state.SkipWithError(f.failure.toUtf8().constData());
        return;
    }
    void *ftp = connectedFtp(f);
    const QByteArray localFile = QFile::encodeName(upload ? f.source : f.local.filePath("down.bin"));
    const QByteArray remoteFile = upload ? "up.bin" : "remote.bin";
    CVFtp_Set(ftp, Ftp::PropLocalFile, 0, localFile.constData(), int(localFile.size()));
    CVFtp_Set(ftp, Ftp::PropRemoteFile, 0, remoteFile.constData(), int(remoteFile.size()));
    for (auto _ : state) {
        if (CVFtp_Do(ftp, upload ? Ftp::MethUpload : Ftp::MethDownload, 0, nullptr, nullptr) != 0) {
            state.SkipWithError(CVFtp_GetLastError(ftp));
            break;
        }
    }
    CVFtp_Do(ftp, Ftp::MethLogoff, 0, nullptr, nullptr);
    CVFtp_Destroy(ftp);
    state.SetBytesProcessed(state.iterations() * FtpFixture::Size);
}

void BM_FtpUpload100MB(benchmark::State &state) { transfer(state, true); }
void BM_FtpDownload100MB(benchmark::State &state) { transfer(state, false); }
BENCHMARK(BM_FtpUpload100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_FtpDownload100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The same transfers by the curl program (one process per transfer, log-on included).
void curlTransfer(benchmark::State &state, bool upload)
{
    FtpFixture &f = fixture();
    if (!f.failure.isEmpty()) {
        state.SkipWithError(f.failure.toUtf8().constData());
        return;
    }
    const QStringList arguments = upload
            ? QStringList{ "-sS", "-T", f.source, f.url("up-curl.bin") }
            : QStringList{ "-sS", "-o", f.local.filePath("down-curl.bin"), f.url("remote.bin") };
    for (auto _ : state) {
        if (QProcess::execute("curl", arguments) != 0) {
            state.SkipWithError("curl failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * FtpFixture::Size);
}

void BM_CurlCliUpload100MB(benchmark::State &state) { curlTransfer(state, true); }
void BM_CurlCliDownload100MB(benchmark::State &state) { curlTransfer(state, false); }
BENCHMARK(BM_CurlCliUpload100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CurlCliDownload100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    CoreSession::finalizeSingletons();
    return 0;
}
