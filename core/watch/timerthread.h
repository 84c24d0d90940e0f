#ifndef CVCORE_TIMERTHREAD_H
#define CVCORE_TIMERTHREAD_H

#include "corvanecore_global.h"

#include <QThread>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace CVCore {

// A thread that calls onTimer() every interval until stopped; the host derives its
// periodic jobs from it. It waits first and acts afterwards. stop() may be called from any
// other thread: it ends the thread at once, also when it arrives during onTimer() (no
// further wait then), and joins it. The thread may be started again after a stop.
class CORVANECORE_EXPORT TimerThread : public QThread
{
public:
    explicit TimerThread(int interval);
    ~TimerThread() override;

    int getInterval() const { return m_nInterval.load(); }
    // Takes effect at the next wait.
    void setInterval(int interval) { m_nInterval = interval; }

    void stop();

protected:
    void run() override;
    virtual void onTimer() = 0;
    // For long onTimer() work that wants to give up early when stopped.
    bool isStopRequested() const { return m_bStopRequested.load(); }

private:
    std::mutex m_waitLock; // pairs with m_wakeUp; the flag is tested under it before a wait
    std::condition_variable m_wakeUp;
    std::atomic<int> m_nInterval;
    // Set by stop() until the thread has ended; never cleared by run(), so a stop that
    // comes before the thread got going is not lost.
    std::atomic<bool> m_bStopRequested{ false };
};

} // namespace CVCore

#endif // CVCORE_TIMERTHREAD_H
