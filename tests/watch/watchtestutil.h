#ifndef CORVANE_WATCHTESTUTIL_H
#define CORVANE_WATCHTESTUTIL_H

#include "watch/subject.h"

#include <QList>
#include <QMutex>
#include <QPair>
#include <QString>

namespace CorvaneTest {

// Records every event a watch folder sends, from whatever thread it comes.
class RecordingObserver : public CVCore::Observer
{
public:
    void update(CVCore::Subject *, int event, void *data) override
    {
        QMutexLocker locker(&m_mutex);
        m_events.append(qMakePair(event, data ? *static_cast<QString *>(data) : QString()));
    }

    QList<QPair<int, QString>> events() const
    {
        // A deep copy: the watch thread keeps appending, and buffers shared through
        // Qt's (not instrumented) library look like races to ThreadSanitizer.
        QMutexLocker locker(&m_mutex);
        QList<QPair<int, QString>> copy;
        copy.reserve(m_events.size());
        for (const auto &e : m_events)
            copy.append(qMakePair(e.first, QString(e.second.constData(), e.second.size())));
        return copy;
    }
    int count(int event, const QString &path = QString()) const
    {
        int n = 0;
        for (const auto &e : events()) {
            if (e.first == event && (path.isEmpty() || e.second == path))
                ++n;
        }
        return n;
    }
    void clear()
    {
        QMutexLocker locker(&m_mutex);
        m_events.clear();
    }

private:
    mutable QMutex m_mutex; // guards m_events
    QList<QPair<int, QString>> m_events;
};

} // namespace CorvaneTest

#endif // CORVANE_WATCHTESTUTIL_H
