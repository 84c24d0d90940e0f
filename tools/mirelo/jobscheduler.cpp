/*
 * Runs a fixed pool of job threads that take arrivals (a handler and a path) from one queue and
 * walk each down the road. A path is claimed in PathClaims before it is queued. Its claim is
 * released when its step ends, or when drain() or stop() drops it, so one path is never queued or
 * in work twice. One mutex guards the queue, the per-handler in-work counts and the count of
 * outside-program steps. m_wake wakes threads for an arrival or for stop; m_settled tells start()
 * that a thread got ready and tells drain() that a step ended.
 */
#include "jobscheduler.h"

#include <algorithm>

#include "elements/elementhandler.h"
#include "road/jobroad.h"
#include "road/pathclaims.h"
#include "runningflow.h"

// Example: threads 2 and externalLimit 3 give a limit of 3 and max(2, 3 + 1) = 4 threads; threads
// 0 and externalLimit 0 give a limit of 1 and 2 threads.
JobScheduler::JobScheduler(JobRoad &road, PathClaims &claims, int threads, int externalLimit)
    : m_road(road), m_claims(claims), m_externalLimit(qMax(1, externalLimit)),
      m_threadCount(qMax(qMax(1, threads), m_externalLimit + 1))
{
}

JobScheduler::~JobScheduler()
{
    stop();
}

void JobScheduler::start(const std::function<void()> &threadStart)
{
    std::unique_lock<std::mutex> locker(m_mutex);
    // m_started is never reset, so a second start(), or one after stop(), does nothing.
    if (m_started || m_stopping)
        return;
    m_started = true;
    for (int i = 0; i < m_threadCount; ++i) {
        m_threads.emplace_back([this, threadStart] {
            if (threadStart)
                threadStart();
            {
                std::lock_guard<std::mutex> ready(m_mutex);
                ++m_threadsReady;
            }
            m_settled.notify_all();
            work();
        });
    }
    // The wait releases m_mutex, which each thread needs in order to count itself ready.
    m_settled.wait(locker, [this] { return m_threadsReady == m_threadCount; });
}

void JobScheduler::stop()
{
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        m_stopping = true;
        for (const Arrival &arrival : m_arrivals)
            m_claims.release(arrival.path);
        m_arrivals.clear();
    }
    m_wake.notify_all();
    for (std::thread &thread : m_threads)
        thread.join();
    m_threads.clear();
}

void JobScheduler::submit(const std::shared_ptr<ElementHandler> &handler, const QString &path)
{
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        if (m_stopping || !m_claims.claim(path))
            return;
        m_arrivals.push_back(Arrival {handler, path});
    }
    m_wake.notify_one();
}

void JobScheduler::drain(const QSet<const ElementHandler *> &handlers)
{
    std::unique_lock<std::mutex> locker(m_mutex);
    for (auto it = m_arrivals.begin(); it != m_arrivals.end();) {
        if (handlers.contains(it->handler.get())) {
            m_claims.release(it->path);
            it = m_arrivals.erase(it);
        } else {
            ++it;
        }
    }
    m_settled.wait(locker, [&] {
        for (const ElementHandler *handler : handlers) {
            if (m_inWork.count(handler) != 0)
                return false;
        }
        return true;
    });
}

bool JobScheduler::isIdle() const
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return m_arrivals.empty() && m_inWork.empty();
}

std::deque<JobScheduler::Arrival>::iterator JobScheduler::nextArrival()
{
    if (m_externalInWork < m_externalLimit)
        return m_arrivals.begin();
    return std::find_if(m_arrivals.begin(), m_arrivals.end(), [](const Arrival &arrival) {
        return !arrival.handler->runsOutsidePrograms();
    });
}

void JobScheduler::work()
{
    FlowClones clones; // this thread's own copies of the flows
    for (;;) {
        Arrival arrival;
        {
            std::unique_lock<std::mutex> locker(m_mutex);
            // The predicate asks nextArrival() again, so a thread held back by the outside-program
            // limit sleeps on while the only queued steps are outside programs.
            m_wake.wait(locker, [this] { return m_stopping || nextArrival() != m_arrivals.end(); });
            // Arrivals still queued at stop are left to stop(), which has already released their
            // claims and cleared the queue.
            if (m_stopping)
                return;
            const auto next = nextArrival();
            arrival = std::move(*next);
            m_arrivals.erase(next);
            // Counted before the lock is dropped, so a drain() of this handler waits for this step
            // even while it runs unlocked.
            ++m_inWork[arrival.handler.get()];
            if (arrival.handler->runsOutsidePrograms())
                ++m_externalInWork;
        }
        // A stopped handler's step is skipped, but its claim and in-work count are still released
        // below.
        if (!arrival.handler->isStopped())
            m_road.run(*arrival.handler, arrival.path, clones);
        {
            std::lock_guard<std::mutex> locker(m_mutex);
            m_claims.release(arrival.path);
            if (--m_inWork[arrival.handler.get()] == 0)
                m_inWork.erase(arrival.handler.get());
            if (arrival.handler->runsOutsidePrograms())
                --m_externalInWork;
        }
        m_settled.notify_all();
        // A place for an outside program's step came free.
        if (arrival.handler->runsOutsidePrograms())
            m_wake.notify_all();
        // The handler may go once its last step is over; not while this thread holds it.
        arrival.handler.reset();
    }
}
