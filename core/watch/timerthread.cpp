#include "watch/timerthread.h"

#include <chrono>

namespace CVCore {

TimerThread::TimerThread(int interval) : m_nInterval(interval) { }

TimerThread::~TimerThread()
{
    // A subclass must stop the thread in its own destructor, while onTimer() still
    // exists; this is the last resort for the base part.
    if (isRunning())
        stop();
}

void TimerThread::run()
{
    for (;;) {
        {
            std::unique_lock<std::mutex> locker(m_waitLock);
            m_wakeUp.wait_for(locker, std::chrono::milliseconds(qMax(0, m_nInterval.load())),
                              [this] { return m_bStopRequested.load(); });
            if (m_bStopRequested)
                return;
        }
        onTimer();
    }
}

void TimerThread::stop()
{
    {
        std::lock_guard<std::mutex> locker(m_waitLock);
        m_bStopRequested = true;
    }
    m_wakeUp.notify_all();
    if (QThread::currentThread() != this)
        wait();
    if (isFinished() || !isRunning()) {
        std::lock_guard<std::mutex> locker(m_waitLock);
        m_bStopRequested = false;
    }
}

} // namespace CVCore
