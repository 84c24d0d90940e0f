// Timings of turning stored job log entries into sentences, as the log view does for every
// row it shows: a mix of types, modules and arguments resembling a busy server's log, with
// a share of entries whose words the catalogue does not know.

#include "messages/iloginterface.h"
#include "messages/logmessage.h"

#include <QCoreApplication>
#include <QList>
#include <QString>

#include <benchmark/benchmark.h>

#include <cstddef>

using namespace CVCore;

namespace
{

LogRecord entry(const char *type, const char *module, const char *operation,
                const char *argument = "")
{
    LogRecord r;
    r.type = QString::fromLatin1(type);
    r.module = QString::fromLatin1(module);
    r.operation = QString::fromLatin1(operation);
    r.argument = QString::fromUtf8(argument);
    return r;
}

// 32 entries: mostly info, some warnings and errors, job start/progress/end markers, and
// words outside the catalogue (naming, client connections, plug-in modules).
QList<LogRecord> realisticMix()
{
    return {
        entry("start", "FTP", "Send:Upload"),
        entry("info", "FTP", "Send:Connect", "ftp.example.com"),
        entry("info", "FTP", "Send:Login"),
        entry("progress", "FTP", "Send:Upload", "40"),
        entry("info", "FTP", "Send:Upload", "brochure_0412.pdf"),
        entry("end", "FTP", "Send:Upload"),
        entry("info", "", "Copy"),
        entry("info", "", "Move"),
        entry("warning", "", "Copy", "target exists, renamed to brochure_0412_1.pdf"),
        entry("error", "", "Remove"),
        entry("info", "Control", "Start flow", "Prepress"),
        entry("info", "Control", "Load plugins", "Zip"),
        entry("error", "Control", "Start flow", "input folder /data/in/Prepress is missing"),
        entry("info", "Email", "Receive:Connect"),
        entry("info", "Email", "Receive:Receive"),
        entry("warning", "Email", "Receive:Delete", "message 17 is locked"),
        entry("info", "Email", "Send:Send"),
        entry("error", "Email", "Send:Connect", "Connection refused"),
        entry("info", "Name", "Renamed to  job_0412.pdf "),
        entry("info", "Client", "Client connected from 10.0.0.7"),
        entry("start", "Distiller", "Distill"),
        entry("progress", "Distiller", "Distill", "Page 3 of 12"),
        entry("info", "Distiller", "Distill"),
        entry("end", "Distiller", "Distill"),
        entry("info", "Compress", "Compress"),
        entry("error", "Compress", "Uncompress", "CRC error in member 3"),
        entry("info", "Pitstop Server", "Pitstop:Process file", "proof_A4.pdf"),
        entry("warning", "Metadata", "MDPickup::FindAsset", "no asset named 'cover'"),
        entry("info", "ScripterControl", "Script run up", "Script started in 12 ms"),
        entry("info", "PlugInX", "Converted"),
        entry("error", "", "Terminate", "exit code 137"),
        entry("info", "", "StartUp"),
    };
}

void BM_FormatMessageMix(benchmark::State &state)
{
    const QList<LogRecord> records = realisticMix();
    std::size_t characters = 0;
    for (auto _ : state) {
        for (const LogRecord &record : records) {
            const QString text = ILogInterface::formatMessage(record);
            characters += std::size_t(text.size());
            benchmark::DoNotOptimize(text.constData());
        }
    }
    state.SetItemsProcessed(state.iterations() * records.size());
    benchmark::DoNotOptimize(characters);
}
BENCHMARK(BM_FormatMessageMix);

// The cheapest path: a word the catalogue does not know comes back as it is.
void BM_FormatMessageUnknown(benchmark::State &state)
{
    const LogRecord record = entry("info", "PlugInX", "Converted");
    for (auto _ : state)
        benchmark::DoNotOptimize(ILogInterface::formatMessage(record));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatMessageUnknown);

void BM_FormatModule(benchmark::State &state)
{
    const QList<QString> modules = {QStringLiteral("FTP"), QStringLiteral("Email"),
                                    QStringLiteral("Control"), QStringLiteral("PlugInX")};
    for (auto _ : state) {
        for (const QString &module : modules)
            benchmark::DoNotOptimize(ILogInterface::formatModule(module));
    }
    state.SetItemsProcessed(state.iterations() * modules.size());
}
BENCHMARK(BM_FormatModule);

} // namespace

int main(int argc, char **argv)
{
    // Translation goes through the application object, as it does in the server.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
