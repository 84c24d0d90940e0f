#ifndef MIRELO_SCRIPTEVALUATOR_H
#define MIRELO_SCRIPTEVALUATOR_H

#include "flow/iscriptexpressionevaluator.h"

#include <QString>
#include <QVariant>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

class QJSEngine;

namespace CVCore
{
class ILogInterface;
}

// The host's evaluator of script expressions (field values and filter masks written in
// JavaScript), on QJSEngine.
//
// Each thread that evaluates gets an engine of its own, made at its first evaluation and
// kept until the thread ends; expressions are compiled once per engine and kept in a
// small cache. The engine offers the language's standard objects only: no QML, no files,
// processes or network, no typed arrays or shared memory, no proxies. Its built-in objects
// and the global object are frozen, so nothing one evaluation does is seen by the next one
// on the thread. The job is a read-only object `job` made afresh for every evaluation.
//
// A text runs as an expression when it compiles as one; otherwise as statements, and then
// the value of the last statement that has one is the result. The result as text: strings
// as they are, numbers as JavaScript writes them (3, 0.5, 1e+21), booleans as "true" or
// "false", undefined and null as "".
//
// Bounds: a watchdog thread (one per evaluator) interrupts an evaluation that runs longer
// than the time limit, or while the process grows by more than 512 MiB during it (strings
// doubled in a loop: the engine's string lengths overflow past 2^31 characters, and each
// doubling copies the whole string in one step the time limit cannot cut short). The
// engine's call depth limit ends runaway recursion. The built-ins that make large strings
// or walk long arrays in one step, where no interruption can land (repeat, padStart,
// padEnd, split, the array methods, Array.from, JSON.stringify), refuse results of more
// than 2^25 characters (64 MiB) and arrays of more than 2^20 elements with RangeError
// "result too large"; regular expressions nested more than 256 groups deep are refused.
// Strict mode is refused (see refusal() in the source), and so is code made from strings
// (eval, Function), which would escape that check.
//
// Any thread may call evaluate() and run(), also several at once. install(), uninstall()
// and the destructor belong to the thread that owns the evaluator, before evaluations
// start and after they are done.
class ScriptEvaluator : public CVCore::IScriptExpressionEvaluator
{
public:
    explicit ScriptEvaluator(int timeLimitMs);
    ~ScriptEvaluator() override; // uninstalls itself if installed; stops the watchdog

    void install(); // becomes IScriptExpressionEvaluator::instance()
    void uninstall(); // instance() becomes null if it is this

    // run() plus the report of a failure: to the job log of the thread's ScriptLogScope,
    // or else through the message chain. A failed evaluation gives "".
    QString evaluate(const QString &expression, CVCore::IJT *ticket,
                     const QString &context) override;

    struct Result
    {
        bool ok = false;
        QString value;
        QString error; // "line N: ErrorType: message", or why the evaluation was ended
    };
    // Evaluates without reporting anything. A null ticket gives a job with empty fields.
    Result run(const QString &expression, CVCore::IJT *ticket);

    // How many evaluations through evaluate() have failed on the calling thread so far: a
    // caller that compares the count before and after reading a field tells a failed
    // expression from one whose result is empty.
    static quint64 failuresOnThisThread();

    // How job.getString / getNumber / getBoolean / getDate (and job.metadata, the same as
    // getString) read a value of one of the job's datasets. The reader answers a null
    // variant when there is nothing to answer (no such dataset, no such value); scripts see
    // null then, or "" for strings. Without a reader every value is null.
    enum class MetadataKind { String = 0, Number = 1, Boolean = 2, Date = 3 };
    using MetadataReader = std::function<QVariant(CVCore::IJT &ticket, const QString &dataset,
                                                  const QString &path, MetadataKind kind)>;
    void setMetadataReader(MetadataReader reader);

    ScriptEvaluator(const ScriptEvaluator &) = delete;
    ScriptEvaluator &operator=(const ScriptEvaluator &) = delete;

private:
    enum class Stop { None, Time, Memory };
    // One evaluation the watchdog keeps an eye on.
    struct Watch
    {
        QJSEngine *engine;
        std::chrono::steady_clock::time_point deadline;
        qint64 residentAtFirstLook = -1; // the process's memory when the watchdog first saw it
        Stop stop = Stop::None;
    };
    using WatchHandle = std::list<Watch>::iterator;

    WatchHandle startWatch(QJSEngine *engine);
    // Why the watchdog interrupted the evaluation, if it did.
    Stop endWatch(WatchHandle handle);
    void watchLoop();

    const int m_timeLimitMs;

    std::mutex m_readerMutex;
    std::shared_ptr<const MetadataReader> m_reader; // guarded by m_readerMutex

    std::mutex m_watchMutex;
    std::condition_variable m_watchWake;
    std::list<Watch> m_watches; // guarded by m_watchMutex
    bool m_watchIdle = false; // guarded: the watchdog waits without a deadline
    bool m_stopping = false; // guarded by m_watchMutex
    std::thread m_watchdog;
};

// While alive, errors of evaluations on this thread are written to this job log (module
// "ScripterControl", operation "Evaluating a script expression", SevError, the argument
// being the error text and where the expression comes from); without a scope they go to
// the message chain. Scopes nest; the log is not owned.
class ScriptLogScope
{
public:
    explicit ScriptLogScope(CVCore::ILogInterface *log);
    ~ScriptLogScope();

    ScriptLogScope(const ScriptLogScope &) = delete;
    ScriptLogScope &operator=(const ScriptLogScope &) = delete;

private:
    CVCore::ILogInterface *m_previous;
};

#endif // MIRELO_SCRIPTEVALUATOR_H
