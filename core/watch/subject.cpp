/*
 * Keeps a set of observers under a re-entrant lock and notifies each of them. notifyObservers()
 * first asks the file registry whether the absolute path of a new, removed or changed item is
 * blocked, and drops the event if so. Otherwise notifyObserversImpl() walks a copy of the set.
 * Removals during a walk are only marked, and the outermost walk applies them before clearing the
 * notifying flag.
 */
#include "watch/subject.h"
#include "messages/messagelog.h"
#include "tickets/filemanager.h"

#include <QFileInfo>
#include <QList>
#include <QString>

namespace CVCore {

Subject::~Subject()
{
    FileManager::forgetSubject(this);
}

void Subject::addObserver(Observer &observer)
{
    std::lock_guard<std::recursive_mutex> locker(m_observerLock);
    m_sObservers.insert(&observer);
    // Adding back an observer that was removed during a walk cancels its pending removal, so it
    // stays in the set.
    m_sRemovedObservers.remove(&observer);
}

void Subject::removeObserver(Observer &observer)
{
    std::lock_guard<std::recursive_mutex> locker(m_observerLock);
    if (m_bNotifying)
        m_sRemovedObservers.insert(&observer);
    else
        m_sObservers.remove(&observer);
}

void Subject::removeObservers()
{
    std::lock_guard<std::recursive_mutex> locker(m_observerLock);
    if (m_bNotifying)
        m_sRemovedObservers.unite(m_sObservers);
    else
        m_sObservers.clear();
}

void Subject::notifyObservers(int event, void *data)
{
    if (data && (event == EventNewItem || event == EventItemRemoved || event == EventItemChanged)) {
        // The path is made absolute, so the registry sees the same key for a relative and an
        // absolute name of one file.
        const QString path = QFileInfo(*static_cast<const QString *>(data)).absoluteFilePath();
        if (FileManager::instance()->isBlocked(path, this, event)) {
            logInform(QStringLiteral("File is blocked. Suspend its handling"),
                      QStringLiteral("Subject::notifyObservers"), QStringLiteral("File name"), path);
            return;
        }
    }
    notifyObserversImpl(event, data);
}

void Subject::notifyObservers()
{
    notifyObservers(EventGeneric, nullptr);
}

void Subject::notifyObserversImpl(int event, void *data)
{
    std::lock_guard<std::recursive_mutex> locker(m_observerLock);
    // A nested call from inside update() finds the flag set, so it neither applies pending
    // removals nor clears the flag.
    const bool outermost = !m_bNotifying;
    m_bNotifying = true;
    // A copy: an observer added during the notification must not change the walk.
    const QList<Observer *> observers = m_sObservers.values();
    for (Observer *observer : observers) {
        if (!m_sRemovedObservers.contains(observer))
            observer->update(this, event, data);
    }
    if (outermost) {
        for (Observer *observer : std::as_const(m_sRemovedObservers))
            m_sObservers.remove(observer);
        m_sRemovedObservers.clear();
        m_bNotifying = false;
    }
}

int Subject::countObservers()
{
    std::lock_guard<std::recursive_mutex> locker(m_observerLock);
    return int(m_sObservers.size());
}

} // namespace CVCore
