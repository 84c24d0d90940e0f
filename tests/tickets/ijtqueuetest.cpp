/*
 * Tests the ticket queue: tickets are queued per flow, taken out in batches by getExecutableIJTs,
 * and handed back by finishing, suspending or discarding them. The helpers build a ticket whose
 * active file name is "/jobs/" plus a short name, and names() strips that prefix so a batch
 * compares as a plain list. The tests cover batch order across flows and action types, retry times
 * of suspended tickets, the rules and reports for adding, clearing and removing flows, and who
 * owns a ticket the queue does not take. A multi-threaded run feeds the queue with saved tickets
 * named by the file manager. Every test adds a flow before queuing its tickets.
 */
#include "tickets/ijtqueue.h"

#include "common/testutil.h"
#include "tickets/countmanager.h"
#include "tickets/filemanager.h"
#include "tickets/ijt.h"

#include <QDateTime>
#include <QDir>
#include <QMutex>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace CVCore;
using namespace CorvaneTest;

namespace {

// A ticket of `flow` whose active action has `type`; its file name says which it is.
IJT *ticket(const QString &flow, const QString &type, const QString &name = QString())
{
    // The action gets id "1" and is made active, so `type` is what the queue sees as the ticket's
    // active action type.
    IJT *t = IJT::createEmptyIJT();
    t->setFlowId(flow);
    t->addAction("1", "/src/" + name, type, "Normal");
    t->setActiveActionId("1");
    t->setActiveFileName("/jobs/" + name);
    return t;
}

QStringList names(const QList<IJT *> &tickets)
{
    QStringList result;
    // mid(6) drops the six characters of "/jobs/", so "/jobs/a1" becomes "a1".
    for (const IJT *t : tickets)
        result << t->getActiveFileName().mid(6);
    return result;
}

// Hands every ticket back as finished.
void finish(IJTQueue &queue, const QList<IJT *> &tickets)
{
    // A ticket that was not handed out for execution would fail here.
    for (IJT *t : tickets)
        EXPECT_TRUE(queue.finilizeExecutableIJT(t));
}

} // namespace

TEST(IJTQueueTest, BatchesTakeTheOldestTicketPerFlowAndTypeAndRotateTheFlows)
{
    IJTQueue queue;
    ASSERT_TRUE(queue.addFlowIJT("A"));
    ASSERT_TRUE(queue.addFlowIJT("B"));
    for (const char *name : { "a1", "a2", "a3" })
        queue.addIJT(ticket("A", "Folder", name));
    queue.addIJT(ticket("A", "FTPSend", "a-ftp"));
    for (const char *name : { "b1", "b2", "b3" })
        queue.addIJT(ticket("B", "Folder", name));
    EXPECT_EQ(queue.numberActiveIJTs(), 7);

    // A first, then B first, then A again; within a flow by action type.
    QList<IJT *> batch = queue.getExecutableIJTs();
    // One oldest ticket per flow and action type: A has FTPSend and Folder tickets and B has only
    // Folder tickets, so the batch holds three.
    EXPECT_EQ(names(batch), (QStringList{ "a-ftp", "a1", "b1" }));
    finish(queue, batch);
    batch = queue.getExecutableIJTs();
    // A has no FTPSend ticket left, so each flow gives one Folder ticket, and this time B is
    // listed first.
    EXPECT_EQ(names(batch), (QStringList{ "b2", "a2" }));
    finish(queue, batch);
    batch = queue.getExecutableIJTs();
    EXPECT_EQ(names(batch), (QStringList{ "a3", "b3" }));
    // The count includes tickets that were handed out and not yet returned.
    EXPECT_EQ(queue.numberActiveIJTs(), 2); // both executing
    finish(queue, batch);
    EXPECT_TRUE(queue.getExecutableIJTs().isEmpty());
    EXPECT_EQ(queue.numberActiveIJTs(), 0);
}

TEST(IJTQueueTest, SuspendedTicketsWaitForTheirRetryTime)
{
    IJTQueue queue;
    ASSERT_TRUE(queue.addFlowIJT("A"));
    IJT *later = ticket("A", "FTPSend", "later");
    later->addActionParameters("WaitTimeForRetry",
                               QString::number(QDateTime::currentSecsSinceEpoch() + 60));
    queue.addIJT(later);
    queue.addIJT(ticket("A", "FTPSend", "now"));
    queue.addIJT(ticket("A", "FTPSend", "third"));

    QList<IJT *> batch = queue.getExecutableIJTs();
    // The ticket is handed out although its retry time lies ahead, so the time is not checked when
    // a ticket is first queued.
    ASSERT_EQ(names(batch), QStringList{ "later" });
    EXPECT_TRUE(queue.suspendExecutableIJT(batch[0]));
    batch = queue.getExecutableIJTs();
    ASSERT_EQ(names(batch), QStringList{ "now" });
    EXPECT_TRUE(queue.suspendExecutableIJT(batch[0]));

    // Puts back only the suspended tickets that are due: "now" has no retry time, and "later"
    // waits 60 more seconds.
    queue.addSuspendedIJTs();
    // "now" is first in line again, ahead of "third"; "later" stays suspended.
    batch = queue.getExecutableIJTs();
    EXPECT_EQ(names(batch), QStringList{ "now" });
    finish(queue, batch);
    batch = queue.getExecutableIJTs();
    EXPECT_EQ(names(batch), QStringList{ "third" });
    finish(queue, batch);
    EXPECT_TRUE(queue.getExecutableIJTs().isEmpty());
    // The one still counted is "later", so suspended tickets count as active.
    EXPECT_EQ(queue.numberActiveIJTs(), 1);

    // Once its time has passed it comes back too.
    IJT *due = ticket("A", "FileBalancer", "due");
    // A retry time one second in the past makes the ticket due at once.
    due->addActionParameters("WaitTimeForRetry", QString::number(QDateTime::currentSecsSinceEpoch() - 1));
    queue.addIJT(due);
    batch = queue.getExecutableIJTs();
    ASSERT_EQ(names(batch), QStringList{ "due" });
    EXPECT_TRUE(queue.suspendExecutableIJT(batch[0]));
    queue.addSuspendedIJTs();
    batch = queue.getExecutableIJTs();
    EXPECT_EQ(names(batch), QStringList{ "due" });
    finish(queue, batch);
    // The destructor releases the ticket still suspended ("later").
    EXPECT_FALSE(queue.finilizeExecutableIJT(ticket("A", "Folder", "never-queued")));
}

TEST(IJTQueueTest, FlowsAreAddedClearedAndRemovedWithTheirRules)
{
    MessageRecorder recorder;
    IJTQueue queue;
    // An empty flow id is refused and reported.
    EXPECT_FALSE(queue.addFlowIJT(""));
    EXPECT_TRUE(recorder.contains("Flow Id is empty"));
    ASSERT_TRUE(queue.addFlowIJT("A"));
    // A second add of the same flow is refused, and the report names the flow.
    EXPECT_FALSE(queue.addFlowIJT("A"));
    EXPECT_EQ(recorder.find("Flow already added").first().value("Flow Id"), "A");

    // An idle flow is quiet.
    recorder.clear();
    EXPECT_FALSE(queue.containsActiveIJTs("A"));
    EXPECT_TRUE(recorder.reports().isEmpty());

    queue.addIJT(ticket("A", "Folder", "x"));
    queue.addHeldIJT(ticket("A", "Folder", "held"));
    // The held ticket is not handed out, so the batch holds only "x".
    QList<IJT *> batch = queue.getExecutableIJTs();
    ASSERT_EQ(batch.size(), 1);
    // Queued while "x" executes, so the queued, executing and held counts are each 1 in the
    // reports below.
    queue.addIJT(ticket("A", "Folder", "waiting"));
    EXPECT_TRUE(queue.containsActiveIJTs("A"));
    for (const char *text : { "Flow contains queued IJTs", "Flow contains executing IJTs",
                              "Flow contains held IJTs" })
        EXPECT_EQ(recorder.find(text).value(0).value("Number"), "1") << text;
    // A count of zero is not reported.
    EXPECT_FALSE(recorder.contains("Flow contains suspended IJTs"));

    // Removing fails while one of the flow's tickets executes.
    EXPECT_FALSE(queue.removeFlowIJT("A"));
    EXPECT_TRUE(recorder.contains("Can't remove FlowIJT with jobs being executed"));

    // Clearing deletes what waits and what is held; the executing ticket stays ours.
    queue.clearFlowIJT("A");
    EXPECT_EQ(queue.numberActiveIJTs(), 1);
    // After clearing, tickets added to the flow are deleted, so the count stays 1.
    queue.addIJT(ticket("A", "Folder", "too late")); // deleted at once
    queue.addHeldIJT(ticket("A", "Folder", "too late"));
    EXPECT_EQ(queue.numberActiveIJTs(), 1);
    EXPECT_TRUE(queue.getHeldIJTs("A").isEmpty());
    // The executing ticket can still be suspended after its flow was cleared.
    EXPECT_TRUE(queue.suspendExecutableIJT(batch[0]));
    queue.addSuspendedIJTs(); // a cleared flow's suspended tickets are deleted
    EXPECT_EQ(queue.numberActiveIJTs(), 0);
    // With no ticket left, removal succeeds; the second removal is reported.
    EXPECT_TRUE(queue.removeFlowIJT("A"));
    EXPECT_FALSE(queue.removeFlowIJT("A"));
    EXPECT_TRUE(recorder.contains("Flow is not added"));
}

TEST(IJTQueueTest, TicketsOfUnknownFlowsStayWithTheCaller)
{
    MessageRecorder recorder;
    IJTQueue queue;
    ASSERT_TRUE(queue.addFlowIJT("A"));
    std::unique_ptr<IJT> stray(ticket("Z", "Folder", "stray"));
    // The queue does not take a ticket of an unknown flow, so the unique_ptr still owns it.
    queue.addIJT(stray.get());
    EXPECT_EQ(recorder.find("IJTQueue does not contain queue for the flow").first().value("Flow Id"), "Z");
    queue.addHeldIJT(stray.get());
    EXPECT_EQ(queue.numberActiveIJTs(), 0);

    // A list keeps what was not taken over, so nothing is lost.
    QList<IJT *> list{ ticket("A", "Folder", "ok"), stray.get(), ticket("A", "Move", "ok2") };
    // addIJTs removes from the list the tickets it took over and leaves the rest.
    queue.addIJTs(list);
    EXPECT_EQ(list, QList<IJT *>{ stray.get() });
    EXPECT_EQ(queue.numberActiveIJTs(), 2);

    // Held tickets go to the caller.
    queue.addHeldIJT(ticket("A", "Folder", "h1"));
    queue.addHeldIJT(ticket("A", "Folder", "h2"));
    // getHeldIJTs hands the held tickets to the caller, which deletes them; a second call finds
    // none.
    QList<IJT *> held = queue.getHeldIJTs("A");
    EXPECT_EQ(held.size(), 2);
    qDeleteAll(held);
    EXPECT_TRUE(queue.getHeldIJTs("A").isEmpty());
    // An empty or unknown flow id gives an empty list.
    EXPECT_TRUE(queue.getHeldIJTs("").isEmpty());
    EXPECT_TRUE(queue.getHeldIJTs("Q").isEmpty());

    QList<IJT *> batch = queue.getExecutableIJTs();
    ASSERT_EQ(batch.size(), 2);
    // batch[0] is "ok", the Folder ticket, as the report below shows.
    EXPECT_TRUE(queue.discardExecutableIJT(batch[0]));
    EXPECT_EQ(recorder.find("IJT was discarded").first().value("Active file name"), "/jobs/ok"); // "Folder" comes before "Move"
    EXPECT_TRUE(queue.finilizeExecutableIJT(batch[1]));
    // The queue still holds nothing of the stray ticket; the waiting ones it released.
}

// Threads issue names, save tickets and queue them while another thread takes batches
// and finishes them: every job id is issued once, every ticket comes out once, and
// the sanitizers see no leak or double delete.
TEST(IJTQueueTest, StressNamesTicketsAndTheQueue)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QDir(dir.path()).mkpath("tickets"));
    // Saved tickets go to this folder; generateFileName below needs the count manager set next.
    IJT::setDir(dir.filePath("tickets"));
    CountManager counters;
    ASSERT_TRUE(counters.setFileName(dir.filePath("Counters.xml")));
    FileManager::instance()->setCountManager(&counters);

    constexpr int Producers = 3;
    constexpr int PerProducer = 40;
    IJTQueue queue;
    for (const char *flow : { "1", "2" })
        ASSERT_TRUE(queue.addFlowIJT(flow));

    std::atomic<int> produced{ 0 };
    std::atomic<int> failures{ 0 };
    QMutex seenMutex; // guards seen
    QSet<QString> seen;
    std::vector<std::thread> threads;
    for (int p = 0; p < Producers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < PerProducer; ++i) {
                const QString name =
                        FileManager::instance()->generateFileName(QStringLiteral("job.pdf"), false);
                // (p + i) % 2 sends each producer's tickets to both flows in turn, and every third
                // ticket is a Move ticket.
                IJT *t = ticket(QString::number(1 + (p + i) % 2), i % 3 ? "Folder" : "Move", name);
                if (!t->save())
                    ++failures;
                queue.addIJT(t);
                ++produced;
            }
        });
    }
    std::thread consumer([&] {
        int finished = 0;
        bool suspendedOnce = false;
        while (finished < Producers * PerProducer) {
            // Put back due suspended tickets first, so a ticket suspended in an earlier pass is
            // handed out again.
            queue.addSuspendedIJTs();
            for (IJT *t : queue.getExecutableIJTs()) {
                const QString jobId = t->getJobId();
                // Every tenth ticket takes a detour through the suspended set.
                if (!suspendedOnce && jobId.endsWith('0')) {
                    suspendedOnce = true;
                    queue.suspendExecutableIJT(t);
                    continue;
                }
                suspendedOnce = false;
                {
                    QMutexLocker locker(&seenMutex);
                    // An empty id or one seen before counts as a failure.
                    if (jobId.isEmpty() || seen.contains(jobId))
                        ++failures;
                    seen.insert(jobId);
                }
                if (!queue.finilizeExecutableIJT(t))
                    ++failures;
                ++finished;
            }
            // While some produced tickets are not finished, loop again at once; otherwise give the
            // producers time.
            if (finished < produced.load())
                continue;
            std::this_thread::yield();
        }
    });
    for (std::thread &thread : threads)
        thread.join();
    consumer.join();
    // The count manager and the tickets folder are global; they are reset before `counters` and
    // `dir` go out of scope.
    FileManager::instance()->setCountManager(nullptr);
    IJT::setDir(QString());

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(seen.size(), Producers * PerProducer);
    EXPECT_EQ(queue.numberActiveIJTs(), 0);
    // Every ticket was saved under its own name.
    int files = 0;
    // Tickets are saved into subfolders of the tickets folder, so the files are counted in each
    // one.
    for (const QString &sub : QDir(dir.filePath("tickets")).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        files += QDir(dir.filePath("tickets/" + sub)).entryList(QDir::Files).size();
    EXPECT_EQ(files, Producers * PerProducer);
}
