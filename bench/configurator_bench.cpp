// The job frame of the configurators delivering one 256 MB output to two data connections
// and a report to a log connection, against `cp` of the same file twice, and against `cp`
// and `sync` of each copy (see README).

#include "configurators/iconfigurator.h"
#include "flow/flow.h"
#include "flow/xmlkey.h"
#include "flow/xmlvalues.h"
#include "messages/messagehandler.h"
#include "tickets/countmanager.h"
#include "tickets/filemanager.h"
#include "tickets/ijt.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

#include <unistd.h>

using namespace CVCore;

namespace
{

constexpr qint64 kBytes = 256LL << 20;

// Hands on a big output made beforehand (linked into the job's temporary folder, so the
// frame's copies are all that is timed) and a small report.
class BenchConfigurator : public IConfigurator
{
public:
    explicit BenchConfigurator(QString big) : m_big(std::move(big)) { readyForUse = true; }
    QString getName() override { return QStringLiteral("Bench"); }
    void recoverFromException() override { }
    void terminatePluginImpl() override { }

protected:
    JobResult executeJobImplCustomPart(const Flow *, const IJT *, IJTAction, JobContext *context,
                                       ILogInterface *) override
    {
        const QString output = QDir(context->tempFolder).filePath(QStringLiteral("out.pdf"));
        const QString report = QDir(context->tempFolder).filePath(QStringLiteral("report.txt"));
        // A hard link: the output is a real file of that size, made without copying.
        if (::link(QFile::encodeName(m_big).constData(), QFile::encodeName(output).constData()) != 0)
            QFile::copy(m_big, output);
        QFile file(report);
        file.open(QIODevice::WriteOnly);
        file.write("no hit\n");
        file.close();
        context->resultLevel = 0;
        context->outputFiles = {output};
        context->outputNames = {QStringLiteral("job.pdf")};
        context->logFiles = {report};
        context->logNames = {QStringLiteral("job_report.txt")};
        return JobDone;
    }

private:
    const QString m_big;
};

struct Setup
{
    QTemporaryDir dir;
    QString big;
    std::unique_ptr<CountManager> counters;
    std::unique_ptr<Flow> flow;

    Setup()
    {
        for (const char *folder : {"tickets", "A", "B", "Reports", "in", "temp", "problems"})
            QDir(dir.path()).mkpath(QString::fromLatin1(folder));
        big = dir.filePath(QStringLiteral("big.pdf"));
        QFile file(big);
        file.open(QIODevice::WriteOnly);
        QByteArray block(1 << 20, '\0');
        for (int i = 0; i < block.size(); ++i)
            block[i] = char((i * 131) ^ (i >> 7));
        for (qint64 written = 0; written < kBytes; written += block.size())
            file.write(block);
        file.close();
        IJT::setDir(dir.filePath(QStringLiteral("tickets")));
        counters = std::make_unique<CountManager>();
        counters->setFileName(dir.filePath(QStringLiteral("Counters.xml")));
        FileManager::instance()->setCountManager(counters.get());
        auto folder = [this](int id, const char *name) {
            return QStringLiteral("<Object Id=\"%1\" Class=\"object\"><Fields><Type>Folder</Type>"
                                  "<Name>%2</Name><Path>%3</Path></Fields></Object>")
                .arg(id)
                .arg(QString::fromLatin1(name), dir.filePath(QString::fromLatin1(name)));
        };
        auto light = [](int id, int to, const char *kind) {
            return QStringLiteral("<Object Id=\"%1\" Class=\"connection\"><Fields><Type>"
                                  "TrafficLight</Type><Sourceobject>3</Sourceobject><Destobject>%2"
                                  "</Destobject><TrafficType>%3</TrafficType><Success>Yes</Success>"
                                  "<Warning>Yes</Warning><Error>Yes</Error></Fields></Object>")
                .arg(id)
                .arg(to)
                .arg(QString::fromLatin1(kind));
        };
        flow.reset(Flow::openFromString(
            QStringLiteral("<Data Id=\"1\"><Header><Fields><Name>Bench</Name></Fields></Header>"
                           "<Object Id=\"3\" Class=\"object\"><Fields><Type>Bench</Type>"
                           "<Name>Tool</Name></Fields></Object>")
            + folder(4, "A") + folder(5, "B") + folder(6, "Reports") + light(10, 4, "Data")
            + light(11, 5, "Data") + light(12, 6, "Log") + QStringLiteral("</Data>")));
    }
    ~Setup()
    {
        FileManager::instance()->setCountManager(nullptr);
        IJT::setDir(QString());
    }
    void clear()
    {
        for (const char *folder : {"A", "B", "Reports", "problems"}) {
            QDir destination(dir.filePath(QString::fromLatin1(folder)));
            for (const QString &name : destination.entryList(QDir::Files | QDir::Hidden))
                destination.remove(name);
        }
    }
};

Setup &setup()
{
    static Setup instance;
    return instance;
}

void BM_FrameDeliversToTwoDataAndOneLogConnection(benchmark::State &state)
{
    Setup &s = setup();
    BenchConfigurator plugin(s.big);
    for (auto _ : state) {
        state.PauseTiming();
        s.clear();
        const QString source = s.dir.filePath(QStringLiteral("in/job.pdf"));
        QFile(source).open(QIODevice::WriteOnly);
        std::unique_ptr<IJT> ticket(IJT::createEmptyIJT());
        IJTAction action = ticket->addAction(QStringLiteral("3"), source, QStringLiteral("Bench"),
                                             XMLValues::NORMAL);
        action.setProperty(XMLKey::TEMPSERVERFOLDER, s.dir.filePath(QStringLiteral("temp")));
        ticket->setActiveActionId(action.getProperty(XMLKey::ID_));
        plugin.acquirePlugin();
        plugin.initJobExecution(ticket.get(), s.dir.filePath(QStringLiteral("problems")));
        state.ResumeTiming();
        const JobResult result = plugin.executeJob(s.flow.get(), ticket.get(), nullptr);
        plugin.finalizeJobExecution(result, nullptr);
        plugin.releasePlugin();
        if (result != JobDone || QDir(s.dir.filePath(QStringLiteral("B"))).isEmpty())
            state.SkipWithError("the job was not delivered");
    }
    state.SetBytesProcessed(state.iterations() * 2 * kBytes);
}
BENCHMARK(BM_FrameDeliversToTwoDataAndOneLogConnection)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

void BM_CpTwice(benchmark::State &state)
{
    Setup &s = setup();
    for (auto _ : state) {
        state.PauseTiming();
        s.clear();
        state.ResumeTiming();
        for (const char *folder : {"A", "B"})
            QProcess::execute(QStringLiteral("cp"),
                              {s.big, s.dir.filePath(QString::fromLatin1(folder))});
    }
    state.SetBytesProcessed(state.iterations() * 2 * kBytes);
}
BENCHMARK(BM_CpTwice)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The frame's copies reach the disk before they take their names (a crash never leaves a
// half copy under a job's name); this is cp with the same promise.
void BM_CpTwiceAndSync(benchmark::State &state)
{
    Setup &s = setup();
    for (auto _ : state) {
        state.PauseTiming();
        s.clear();
        state.ResumeTiming();
        for (const char *folder : {"A", "B"}) {
            const QString target = s.dir.filePath(QString::fromLatin1(folder) + "/big.pdf");
            QProcess::execute(QStringLiteral("cp"), {s.big, target});
            QProcess::execute(QStringLiteral("sync"), {target});
        }
    }
    state.SetBytesProcessed(state.iterations() * 2 * kBytes);
}
BENCHMARK(BM_CpTwiceAndSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    MessageHandlerManager::finalize();
    return 0;
}
