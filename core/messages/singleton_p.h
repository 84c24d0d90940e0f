#ifndef CVCORE_SINGLETON_P_H
#define CVCORE_SINGLETON_P_H

#include <atomic>
#include <mutex>
#include <utility>

namespace CVCore {

// The one instance of a process-wide manager (the static m_pInstance of LogManager,
// JobDBManager, FileManager, ...). instance() builds the object at most once, under a
// mutex: threads that race for the first instance wait for the one being built instead
// of each building their own, because a second database manager would take over the
// first one's connection name and remove it on its way out. Once built, the object is
// found with one acquire load and no lock. finalize() destroys it under the same mutex,
// so a later instance() builds a fresh one only after the old one is gone.
//
// The factory and the deleter come from the owning class, whose constructor and
// destructor may be private. Neither may call instance() of the same singleton (the
// mutex is not recursive); using other singletons is fine as long as no two build each
// other. Constant-initialised, so it is usable before and after static constructors run.
template<typename T> class Singleton
{
public:
    constexpr Singleton() noexcept = default;

    Singleton(const Singleton &) = delete;
    Singleton &operator=(const Singleton &) = delete;

    // The object, built by `create()` (which returns a new T) when there is none.
    template<typename Create> T *instance(Create &&create)
    {
        if (T *object = m_object.load(std::memory_order_acquire))
            return object;
        std::lock_guard<std::mutex> locker(m_mutex);
        T *object = m_object.load(std::memory_order_relaxed);
        if (!object) {
            object = std::forward<Create>(create)();
            m_object.store(object, std::memory_order_release);
        }
        return object;
    }

    // The object, or null when none is built; never builds one.
    T *get() const { return m_object.load(std::memory_order_acquire); }

    // Destroys the current object (if any) and puts `create()` in its place.
    template<typename Create, typename Destroy> T *replace(Create &&create, Destroy &&destroy)
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        if (T *old = m_object.exchange(nullptr, std::memory_order_acq_rel))
            std::forward<Destroy>(destroy)(old);
        T *object = std::forward<Create>(create)();
        m_object.store(object, std::memory_order_release);
        return object;
    }

    // Destroys the object with `destroy(object)`; the next instance() builds a new one.
    // The pointer is cleared first, so code that runs while the object is destroyed
    // (its threads ending) finds no half-destroyed object through get().
    template<typename Destroy> void finalize(Destroy &&destroy)
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        if (T *old = m_object.exchange(nullptr, std::memory_order_acq_rel))
            std::forward<Destroy>(destroy)(old);
    }

private:
    std::atomic<T *> m_object {nullptr};
    std::mutex m_mutex; // held while the object is built, replaced or destroyed
};

} // namespace CVCore

#endif // CVCORE_SINGLETON_P_H
