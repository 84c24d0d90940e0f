#ifndef CVCORE_SUBJECT_H
#define CVCORE_SUBJECT_H

#include "corvanecore_global.h"

#include <QSet>
#include <QString>

#include <mutex>

namespace CVCore {

class Subject;

// An entry of a watched folder that is never a job, and why. Every reason tells the user
// what to do.
struct RefusedEntry
{
    // The path as the rest of the system names it (a name that is not UTF-8 decoded with
    // its faulty bytes replaced), and the same path for people, such bytes as \xNN.
    QString path;
    QString displayPath;
    QString reason;
};

// Implemented by the host: receives the events of a watch folder on the watch thread.
// Events: 0 generic, 1 stopped, 2 new item, 3 item removed, 4 item changed, 5 scan
// started, 6 scan finished; for 2 to 4 `data` points to a QString with the absolute path.
// 7 entry refused: an entry the folder will never report as an item (see RefusedEntry,
// to which `data` points), sent once while the entry stays; 8 refusal ended: the entry
// went or can be taken now, `data` points to the QString RefusedEntry::path.
class CORVANECORE_EXPORT Observer
{
public:
    virtual ~Observer() = default;
    virtual void update(Subject *subject, int event, void *data) = 0;
};

// Keeps observers (not owned) and notifies them. An observer may add, remove or notify
// from inside update(): observers removed during a notification stop receiving events at
// once and leave the set when the outermost notification ends. Events 2 to 4 of a blocked
// file are held back by the file registry and delivered when the file is unblocked.
class CORVANECORE_EXPORT Subject
{
public:
    enum Event {
        EventGeneric = 0,
        EventStopped = 1,
        EventNewItem = 2,
        EventItemRemoved = 3,
        EventItemChanged = 4,
        EventScanStarted = 5,
        EventScanFinished = 6,
        EventEntryRefused = 7,
        EventRefusalEnded = 8
    };

    Subject() = default;
    Subject(const Subject &) = delete;
    Subject &operator=(const Subject &) = delete;
    // Forgets the events held back for this subject, so that an unblock after the
    // subject is gone never calls into freed memory.
    virtual ~Subject();

    virtual void addObserver(Observer &observer);
    virtual void removeObserver(Observer &observer);
    virtual void removeObservers();
    virtual void notifyObservers(int event, void *data);
    virtual void notifyObservers();
    virtual void notifyObserversImpl(int event, void *data);

    int countObservers();

private:
    QSet<Observer *> m_sObservers;        // guarded by m_observerLock
    QSet<Observer *> m_sRemovedObservers; // guarded by m_observerLock
    bool m_bNotifying = false;            // guarded by m_observerLock
    // Re-entrant: an observer may add, remove or notify from inside update().
    std::recursive_mutex m_observerLock;
};

} // namespace CVCore

#endif // CVCORE_SUBJECT_H
