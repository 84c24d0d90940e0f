#ifndef MIRELO_JOBSCHEDULER_H
#define MIRELO_JOBSCHEDULER_H

#include <QSet>
#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

class ElementHandler;
class JobRoad;
class PathClaims;

// The job threads. Handlers hand over the jobs that reached their inbox (a path and the
// handler); a bounded set of threads takes them in order and walks each down the road.
// Watch threads therefore only notice, and long steps (outside programs, transfers)
// never hold up a folder scan.
//
// start(), stop() and drain() are called on the server's main thread; submit() on any.
// stop() returns once every thread has ended: a step in work finishes, arrivals not yet
// taken are dropped (they are still where they were announced, and the next start finds
// them again).
class JobScheduler
{
public:
    // `externalLimit`: how many steps that run outside programs may be in work at once;
    // the threads are at least one more, so other jobs always have one.
    JobScheduler(JobRoad &road, PathClaims &claims, int threads, int externalLimit = 1);
    ~JobScheduler();

    JobScheduler(const JobScheduler &) = delete;
    JobScheduler &operator=(const JobScheduler &) = delete;

    // `threadStart` runs first on every job thread; start() returns once each has run it
    // (a job thread prepares what it keeps for itself, before any job is handed over).
    void start(const std::function<void()> &threadStart = {});
    void stop();

    // Queues the job at `path` for `handler`; dropped when the path is already queued or
    // in work, or after stop().
    void submit(const std::shared_ptr<ElementHandler> &handler, const QString &path);
    // Drops the queued arrivals of `handlers` and waits until none of their steps is in
    // work: after a reload, only the new handlers of a flow see its jobs.
    void drain(const QSet<const ElementHandler *> &handlers);
    // Nothing queued and nothing in work.
    bool isIdle() const;

private:
    struct Arrival
    {
        std::shared_ptr<ElementHandler> handler;
        QString path;
    };

    void work();
    // The first arrival a thread may take now (an outside program's step only while
    // fewer than the limit are in work); end() when there is none. Under m_mutex.
    std::deque<Arrival>::iterator nextArrival();

    JobRoad &m_road;
    PathClaims &m_claims;
    const int m_externalLimit;
    const int m_threadCount;
    int m_externalInWork = 0;
    mutable std::mutex m_mutex; // guards everything below but the threads
    std::condition_variable m_wake; // an arrival, or stop
    std::condition_variable m_settled; // a step ended
    std::deque<Arrival> m_arrivals;
    std::unordered_map<const ElementHandler *, int> m_inWork; // steps per handler
    bool m_stopping = false;
    bool m_started = false;
    int m_threadsReady = 0; // threads that ran their start function
    std::vector<std::thread> m_threads; // started and joined on the main thread
};

#endif // MIRELO_JOBSCHEDULER_H
