// Script expressions on the host's evaluator against the same decision written in C++:
// a priority chosen from the job's name and submitting user, the kind of expression a
// connection or a priority field holds. The evaluator reuses its thread's engine and the
// compiled expression; every evaluation reads the job afresh from the ticket, and so does
// the C++ version. Also: the same logic as statements (run through eval, compiled each
// time) and a constant, which shows the fixed cost of one evaluation.

#include "coresession.h"
#include "flow/xmlkey.h"
#include "flow/xmlvalues.h"
#include "script/scriptevaluator.h"
#include "tickets/ijt.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

using namespace CVCore;

namespace
{

struct Setup
{
    QTemporaryDir dir;
    std::unique_ptr<IJT> ticket;
    ScriptEvaluator evaluator {5000};
};

Setup &setup()
{
    static Setup s;
    static const bool ready = [] {
        const QString path = s.dir.filePath(QStringLiteral("_0000A_Report.PDF"));
        QFile file(path);
        if (!s.dir.isValid() || !file.open(QIODevice::WriteOnly))
            return false;
        s.ticket.reset(IJT::createEmptyIJT());
        s.ticket->setActiveFileName(path);
        s.ticket->setOriginalFileName(QStringLiteral("Report.PDF"));
        s.ticket->setFlowName(QStringLiteral("Print"));
        s.ticket->setSubmitInfo(
            {QString(), QString(), QStringLiteral("Web portal"), QStringLiteral("alice")});
        IJTAction action = s.ticket->addAction(QStringLiteral("3"), path, QStringLiteral("Folder"),
                                               XMLValues::NORMAL);
        s.ticket->setActiveActionId(action.getProperty(XMLKey::ID_));
        return true;
    }();
    if (!ready)
        std::abort();
    return s;
}

void runScript(benchmark::State &state, const QString &expression, const QString &expected)
{
    Setup &s = setup();
    for (auto _ : state) {
        const ScriptEvaluator::Result result = s.evaluator.run(expression, s.ticket.get());
        if (result.value != expected) {
            state.SkipWithError(qPrintable(result.value + QLatin1Char(' ') + result.error));
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ScriptExpression(benchmark::State &state)
{
    runScript(state,
              QStringLiteral("job.name.toLowerCase().endsWith(\".pdf\") && job.user == \"alice\" "
                             "? \"1\" : \"3\""),
              QStringLiteral("1"));
}
BENCHMARK(BM_ScriptExpression)->Unit(benchmark::kMicrosecond);

void BM_ScriptStatements(benchmark::State &state)
{
    runScript(state,
              QStringLiteral("var p = \"3\";\nif (job.name.toLowerCase().endsWith(\".pdf\") && "
                             "job.user == \"alice\")\n    p = \"1\";\np"),
              QStringLiteral("1"));
}
BENCHMARK(BM_ScriptStatements)->Unit(benchmark::kMicrosecond);

void BM_ScriptConstant(benchmark::State &state)
{
    runScript(state, QStringLiteral("\"1\""), QStringLiteral("1"));
}
BENCHMARK(BM_ScriptConstant)->Unit(benchmark::kMicrosecond);

// The same decision in C++, reading the same fields from the ticket each time.
void BM_SameLogicInCpp(benchmark::State &state)
{
    Setup &s = setup();
    for (auto _ : state) {
        const QString name = QFileInfo(s.ticket->getActiveFileName()).fileName();
        IJFSubmitInfo submit;
        s.ticket->getSubmitInfo(submit);
        QString result = name.toLower().endsWith(QLatin1String(".pdf"))
                && submit.userName == QLatin1String("alice")
            ? QStringLiteral("1")
            : QStringLiteral("3");
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SameLogicInCpp)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    CoreSession::finalizeSingletons();
    return 0;
}
