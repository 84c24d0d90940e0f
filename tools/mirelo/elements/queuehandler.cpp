/*
 * Runs the shared queue-folder inbox. start creates the folder, offers every queued job at once
 * and starts a QueueTimer. Each period the timer calls tick, under the element's step lock when
 * there is one, and then offerQueue. offerQueue hands jobs to the host unless the board reports
 * them not taken or waiting for space.
 */
#include "elements/queuehandler.h"

#include "elements/names.h"
#include "road/jobboard.h"

#include "watch/timerthread.h"

#include <QDir>

using namespace CVCore;

class QueueTimer : public TimerThread
{
public:
    QueueTimer(QueueHandler &handler, int interval) : TimerThread(interval), m_handler(handler) { }

protected:
    void onTimer() override
    {
        // A handler already stopped skips both tick and the queue read.
        if (m_handler.isStopped())
            return;
        // The element's step lock, when it has one, is held for tick, so tick is excluded the same
        // way as the lock's other holders.
        if (QMutex *lock = m_handler.stepLock()) {
            QMutexLocker locker(lock);
            m_handler.tick();
        } else {
            m_handler.tick();
        }
        m_handler.offerQueue(m_handler.retriesWaitingJobs());
    }

private:
    QueueHandler &m_handler;
};

QueueHandler::QueueHandler(HandlerHost &host, std::shared_ptr<const RunningFlow> flow,
                           const ElementPlan &element)
    : ElementHandler(host, std::move(flow), element)
{ }

QueueHandler::~QueueHandler()
{
    stop();
}

bool QueueHandler::start(QString &error)
{
    if (!QDir().mkpath(element().folder)) {
        error = QStringLiteral("Couldn't create the folder %1").arg(element().folder);
        return false;
    }
    // The queue is offered with all set before the timer starts, so jobs left from an earlier run
    // are handed over too.
    offerQueue(true);
    m_timer = std::make_unique<QueueTimer>(*this, m_host.scanPeriodMs());
    m_timer->start();
    return true;
}

void QueueHandler::stop()
{
    ElementHandler::stop();
    if (m_timer)
        m_timer->stop();
}

QString QueueHandler::workFolder(const QString &jobName) const
{
    // The ".work" component has a hidden name, so kJobEntries never lists it as a job.
    return QDir(element().folder).filePath(QStringLiteral(".work/") + jobName);
}

QStringList QueueHandler::queuedJobs() const
{
    const QDir folder(element().folder);
    // Sorting by name puts the oldest prefix first; cleanPath gives each path a normalized form.
    const QStringList names = folder.entryList(kJobEntries, QDir::Name);
    QStringList jobs;
    jobs.reserve(names.size());
    for (const QString &name : names)
        jobs.append(QDir::cleanPath(folder.filePath(name)));
    return jobs;
}

void QueueHandler::offerQueue(bool all)
{
    for (const QString &path : queuedJobs()) {
        // Checked for each entry, so a stop ends a long hand-over loop early.
        if (isStopped())
            return;
        JobBoard &board = m_host.board();
        if (board.isNotTaken(path) || board.isWaitingForSpace(path))
            continue;
        // Waiting jobs are re-offered only when all is set; other jobs are offered on every pass.
        if (all || !board.isWaiting(path))
            m_host.jobArrived(shared_from_this(), path);
    }
}
