#ifndef MIRELO_RUNNINGFLOW_H
#define MIRELO_RUNNINGFLOW_H

#include "flowplan.h"

#include "flow/flow.h"

#include <QMutex>

#include <memory>
#include <unordered_map>

// A flow that runs: its plan (plain data, read by any thread) and the flow document the
// plan was built from. Filters and job logs need a Flow; a DOM document is not safe to
// read from two threads (reading a field with the template fall-back even writes into
// it), so every job thread works on a clone of its own, taken under m_cloneLock.
// Shared by the handlers and the jobs of the flow; a reload replaces it with a new one.
class RunningFlow
{
public:
    RunningFlow(FlowPlan plan, std::unique_ptr<CVCore::Flow> master, QString fingerprint)
        : m_plan(std::move(plan)), m_master(std::move(master)),
          m_fingerprint(std::move(fingerprint)), m_generation(nextGeneration())
    {
    }

    const FlowPlan &plan() const { return m_plan; }
    // The flow's text as read from the flows file, before the server resolved anything
    // in it: equal texts mean an unchanged flow on reload.
    const QString &fingerprint() const { return m_fingerprint; }
    quint64 generation() const { return m_generation; }

    std::unique_ptr<CVCore::Flow> cloneFlow() const
    {
        QMutexLocker locker(&m_cloneLock);
        return std::unique_ptr<CVCore::Flow>(m_master->clone());
    }

private:
    static quint64 nextGeneration()
    {
        static std::atomic<quint64> counter {0};
        return ++counter;
    }

    const FlowPlan m_plan;
    const std::unique_ptr<CVCore::Flow> m_master; // read only under m_cloneLock
    const QString m_fingerprint;
    const quint64 m_generation;
    mutable QMutex m_cloneLock;
};

// The flow clones of one job thread, one per running flow it has worked for. Owned by
// the thread; entries of flows that stopped running are dropped as they are noticed.
class FlowClones
{
public:
    CVCore::Flow *flowFor(const std::shared_ptr<const RunningFlow> &flow)
    {
        auto it = m_clones.find(flow->generation());
        if (it == m_clones.end()) {
            for (auto stale = m_clones.begin(); stale != m_clones.end();) {
                if (stale->second.owner.expired())
                    stale = m_clones.erase(stale);
                else
                    ++stale;
            }
            it = m_clones.emplace(flow->generation(), Clone {flow, flow->cloneFlow()}).first;
        }
        return it->second.flow.get();
    }

private:
    struct Clone
    {
        std::weak_ptr<const RunningFlow> owner;
        std::unique_ptr<CVCore::Flow> flow;
    };
    std::unordered_map<quint64, Clone> m_clones;
};

#endif // MIRELO_RUNNINGFLOW_H
