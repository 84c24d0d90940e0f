// Job tickets: saving and reopening a full ticket, and taking batches from a busy
// ticket queue. Run by hand on a quiet machine: build-rel/bench/tickets_bench
#include "coresession.h"
#include "tickets/ijt.h"
#include "tickets/ijtqueue.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

using namespace CVCore;

namespace {

// A ticket as a busy flow leaves it: 20 actions, 5 datasets, 10 private entries.
std::unique_ptr<IJT> fullTicket()
{
    // Starts from an empty ticket and uses setters, then edits the DOM directly to add dataset and
    // private-data elements, which no setter here provides.
    std::unique_ptr<IJT> ticket(IJT::createEmptyIJT());
    ticket->setActiveFileName(QStringLiteral("/srv/flows/Proof/In/_0A1B3_Broschüre Herbst.pdf"));
    ticket->setOriginalFileName(QStringLiteral("Broschüre Herbst.pdf"));
    ticket->setOriginalPath(QStringLiteral("Kunden/Müller/2026"));
    ticket->setLocationPath(QStringLiteral("/Kunden/Müller"));
    ticket->setJobState(QStringLiteral("Preflight"));
    ticket->setFlowInfo(QStringLiteral("12"), QStringLiteral("Proof"));
    // Action ids run from "3" to "22"; i = 0 gives id "3" and the path ".../step0/_0A1B3_x.pdf".
    for (int i = 0; i < 20; ++i)
        ticket->addAction(QString::number(i + 3), QStringLiteral("/srv/flows/Proof/step%1/_0A1B3_x.pdf").arg(i),
                          QStringLiteral("Folder"), QStringLiteral("Normal"));
    // "20" is the action added at i = 17, so the active action sits inside the list rather than at
    // its end.
    ticket->setActiveActionId(QStringLiteral("20"));
    // QDom handles share their nodes instead of copying them; the elements below are appended
    // through this handle.
    QDomDocument document = ticket->document();
    // If the root has no Datasets child, this is a null element, and appendChild on it does
    // nothing, so the five entries would be lost without any error.
    QDomElement datasets = document.documentElement().firstChildElement(QStringLiteral("Datasets"));
    for (int i = 0; i < 5; ++i) {
        QDomElement entry = document.createElement(QStringLiteral("DatasetEntry"));
        entry.setAttribute(QStringLiteral("DatasetName"), QStringLiteral("Set%1").arg(i));
        entry.setAttribute(QStringLiteral("FileName"), QStringLiteral("/srv/datasets/0A1B3_%1.xml").arg(i));
        entry.setAttribute(QStringLiteral("Type"), QStringLiteral("XML"));
        datasets.appendChild(entry);
    }
    // Built detached and then appended as the last child of the root.
    QDomElement userData = document.createElement(QStringLiteral("UserData"));
    for (int i = 0; i < 10; ++i) {
        QDomElement entry = document.createElement(QStringLiteral("UserDataElem"));
        entry.setAttribute(QStringLiteral("UserDataKey"), QStringLiteral("key%1").arg(i));
        entry.appendChild(document.createTextNode(QStringLiteral("value number %1").arg(i)));
        userData.appendChild(entry);
    }
    document.documentElement().appendChild(userData);
    return ticket;
}

void BM_TicketSaveAndReopen(benchmark::State &state)
{
    QTemporaryDir dir;
    // The ticket directory is process-wide: it points at this run's temporary folder and is
    // cleared at the end, so nothing writes there after the folder is removed.
    IJT::setDir(dir.path());
    std::unique_ptr<IJT> ticket = fullTicket();
    for (auto _ : state) {
        if (!ticket->save()) {
            state.SkipWithError("save failed");
            break;
        }
        // Opened under "0A1B3.ijt", the id that also prefixes the active file name; if save writes
        // under another name, open returns null and the run stops with an error.
        std::unique_ptr<IJT> back(IJT::open(QStringLiteral("0A1B3.ijt"), false));
        if (!back) {
            state.SkipWithError("open failed");
            break;
        }
        // Reading one field and passing it to DoNotOptimize keeps the reopened ticket from
        // counting as unused.
        benchmark::DoNotOptimize(back->getActiveActionType());
    }
    state.SetItemsProcessed(state.iterations());
    IJT::setDir(QString());
}
BENCHMARK(BM_TicketSaveAndReopen)->Unit(benchmark::kMicrosecond);

// 100 flows with 100 waiting tickets each, over five action types. Each call takes a
// batch (one ticket per flow and type); the batch is put back untimed.
void BM_GetExecutableIJTs(benchmark::State &state)
{
    // Built once before the timed loop: 100 flows × 100 tickets = 10 000 tickets, 20 of each type
    // in every flow.
    IJTQueue queue;
    const QString types[] = { "Folder", "FTPSend", "Move", "PDFCorrect", "Mail" };
    for (int f = 0; f < 100; ++f) {
        const QString flow = QString::number(f + 1);
        queue.addFlowIJT(flow);
        for (int t = 0; t < 100; ++t) {
            IJT *ticket = IJT::createEmptyIJT();
            ticket->setFlowId(flow);
            ticket->addAction(QStringLiteral("1"), QStringLiteral("/x"), types[t % 5], QStringLiteral("Normal"));
            ticket->setActiveActionId(QStringLiteral("1"));
            queue.addIJT(ticket);
        }
    }
    // Running sum of batch sizes, used for the per-call average.
    qint64 taken = 0;
    for (auto _ : state) {
        const QList<IJT *> batch = queue.getExecutableIJTs();
        taken += batch.size();
        // Suspending every taken ticket and adding them back restores the full queue, so each
        // timed call starts from the same state.
        state.PauseTiming();
        for (IJT *ticket : batch)
            queue.suspendExecutableIJT(ticket);
        queue.addSuspendedIJTs();
        state.ResumeTiming();
    }
    // qMax keeps the divisor at least 1 when no iteration ran.
    state.counters["tickets_per_call"] =
            benchmark::Counter(double(taken) / double(qMax<qint64>(1, state.iterations())));
}
BENCHMARK(BM_GetExecutableIJTs)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Singletons are finalized only after every benchmark, and with it every ticket, has finished.
    CoreSession::finalizeSingletons();
    return 0;
}
