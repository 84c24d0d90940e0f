#include "script/scriptevaluator.h"

#include "messages/iloginterface.h"
#include "messages/messagelog.h"
#include "tickets/filemanager.h"
#include "tickets/ijt.h"

#include <QFileInfo>
#include <QHash>
#include <QJSEngine>
#include <QJSValue>
#include <QObject>

#include <algorithm>
#include <optional>

using namespace CVCore;

namespace
{

// The largest string (UTF-16 units: 64 MiB) and array that the guarded built-ins make or
// walk in one step. No honest expression comes near them.
constexpr int kMaxChars = 1 << 25;
constexpr int kMaxElements = 1 << 24;
// Compiled expressions kept per engine; a server's flows hold far fewer distinct texts.
constexpr int kCacheSize = 256;

const QString kModule = QStringLiteral("ScripterControl");
const QString kOperation = QStringLiteral("Evaluating a script expression");

// Runs once per engine, before any expression: caps the built-ins that do unbounded work
// in one native step (no interruption lands inside them, and some exhaust the stack on deep
// input), removes what expressions have no use for, freezes everything a script could
// reach so that evaluations cannot see each other, and returns the runner.
//
// The runner makes the job from its fields, calls the compiled text and turns its value
// into text inside a try, so that thrown values of any kind, and user code run by String(),
// stay under the watchdog and come back as text. The engine's interruption cannot be
// caught: an interrupted runner returns the engine's error instead of its pair.
const char kPrelude[] = R"JS(
(function (global, host, maxChars, maxElements) {
    "use strict";
    var defineProperty = Object.defineProperty;
    var getOwnPropertyDescriptor = Object.getOwnPropertyDescriptor;
    var getPrototypeOf = Object.getPrototypeOf;
    var ownKeys = Reflect.ownKeys;
    var freeze = Object.freeze;
    var isArray = Array.isArray;
    var trunc = Math.trunc;

    function tooLarge() {
        throw new RangeError("result too large");
    }
    function integer(value) {
        var number = trunc(Number(value));
        return number === number ? number : 0;
    }
    function lengthOf(object) {
        return object === null || object === undefined ? 0 : integer(Object(object).length);
    }
    function text(value, name) {
        if (value === null || value === undefined)
            throw new TypeError("String.prototype." + name + " called on null or undefined");
        return String(value);
    }
    function replace(object, key, make) {
        defineProperty(object, key, { value: make(object[key]) });
    }

    replace(String.prototype, "repeat", function (original) {
        return function repeat(count) {
            var string = text(this, "repeat");
            if (string.length * integer(count) > maxChars)
                tooLarge();
            return original.call(string, count);
        };
    });
    ["padStart", "padEnd"].forEach(function (name) {
        replace(String.prototype, name, function (original) {
            return function (length, filler) {
                var string = text(this, name);
                var target = integer(length);
                if (target > maxChars && target > string.length)
                    tooLarge();
                return original.call(string, length, filler);
            };
        });
    });
    replace(String.prototype, "split", function (original) {
        return function split(separator, limit) {
            var string = text(this, "split");
            if (string.length > maxElements && (limit === undefined || (limit >>> 0) > maxElements))
                tooLarge();
            return original.call(string, separator, limit);
        };
    });

    // Every array method walks the whole length, holes included (a sparse array of a
    // billion holes costs nothing to make). join and toString also recurse into nested
    // arrays natively; going through these functions puts the engine's call depth limit on
    // that recursion.
    var arrayPrototype = Array.prototype;
    Object.getOwnPropertyNames(arrayPrototype).forEach(function (name) {
        var original = arrayPrototype[name];
        if (name === "constructor" || typeof original !== "function")
            return;
        replace(arrayPrototype, name, function () {
            if (name === "join") {
                return function join(separator) {
                    var length = lengthOf(this);
                    var between = separator === undefined ? "," : String(separator);
                    if (length > maxElements || (length - 1) * between.length > maxChars)
                        tooLarge();
                    return original.call(this, between);
                };
            }
            if (name === "concat") {
                return function concat() {
                    var length = lengthOf(this);
                    for (var i = 0; i < arguments.length; ++i) {
                        if (isArray(arguments[i]))
                            length += lengthOf(arguments[i]);
                    }
                    if (length > maxElements)
                        tooLarge();
                    return original.apply(this, arguments);
                };
            }
            return function () {
                if (lengthOf(this) > maxElements)
                    tooLarge();
                return original.apply(this, arguments);
            };
        });
    });
    defineProperty(arrayPrototype, Symbol.iterator, { value: arrayPrototype.values });
    replace(Array, "from", function (original) {
        return function from(items) {
            if (lengthOf(items) > maxElements)
                tooLarge();
            return original.apply(this, arguments);
        };
    });
    replace(JSON, "stringify", function (original) {
        return function stringify(value, replacer, space) {
            if (isArray(replacer)) {
                if (isArray(value) && value.length > maxElements)
                    tooLarge();
                return original.call(JSON, value, replacer, space);
            }
            var filter = typeof replacer === "function" ? replacer : null;
            return original.call(JSON, value, function (key, item) {
                if (filter)
                    item = filter.call(this, key, item);
                if (isArray(item) && item.length > maxElements)
                    tooLarge();
                return item;
            }, space);
        };
    });

    // Raw memory outside the engine's heap, and proxies, whose chains the engine follows
    // by native recursion without a depth limit.
    ownKeys(global).forEach(function (name) {
        if (typeof name === "string"
            && /^(?:\w+Array|ArrayBuffer|SharedArrayBuffer|DataView|Atomics|Proxy)$/.test(name))
            delete global[name];
    });

    function privateData(key) {
        return host.privateData(String(key));
    }
    function metadata(dataset, path) {
        return host.metadata(String(dataset), String(path));
    }

    // Everything reachable from the global object, and the prototypes only syntax reaches.
    var seen = new Set();
    var pending = [global, privateData, metadata, [].keys(), new Map().keys(), new Set().keys(),
                   ""[Symbol.iterator](), function* () {}, (function* () {})()];
    while (pending.length > 0) {
        var object = pending.pop();
        if (object === null || (typeof object !== "object" && typeof object !== "function")
            || seen.has(object))
            continue;
        seen.add(object);
        pending.push(getPrototypeOf(object));
        ownKeys(object).forEach(function (key) {
            var property = getOwnPropertyDescriptor(object, key);
            if ("value" in property) {
                pending.push(property.value);
            } else {
                pending.push(property.get);
                pending.push(property.set);
            }
        });
        freeze(object);
    }

    function makeJob(fields) {
        fields.privateData = privateData;
        fields.metadata = metadata;
        fields.getString = metadata;
        fields.submitPoint = fields.submitPoint;
        for (var i = 0; i < fields.emails.length; ++i) {
            freeze(fields.emails[i].addresses);
            freeze(fields.emails[i]);
        }
        freeze(fields.emails);
        freeze(fields.emailAddresses);
        return freeze(fields);
    }
    function describe(error) {
        try {
            var message = String(error);
            var line = error !== null && typeof error === "object" ? error.lineNumber : undefined;
            return typeof line === "number" ? "line " + line + ": " + message : message;
        } catch (inner) {
            return "an exception that cannot be shown as text";
        }
    }
    return function run(compiled, fields, body) {
        try {
            var value = compiled(makeJob(fields), body);
            return [true, value === undefined || value === null ? "" : String(value)];
        } catch (error) {
            return [false, describe(error)];
        }
    };
})
)JS";

// Statements run through a direct eval: their completion value is the result, and strict
// mode keeps their declarations inside the eval and turns assignments to undeclared names
// into errors instead of globals. The eval itself must be called from sloppy code: the
// engine runs an eval called from strict code as a global one. "void 0" gives statements
// that have no value (declarations only) the value undefined, not the directive's text.
const char kStatements[] = R"JS((function (job) {
    return eval("\"use strict\";void 0;" + arguments[1]);
}))JS";

// The ticket's answers to job.privateData and job.metadata, for the evaluation running on
// this thread's engine; both are set only while it runs.
class JobAccess : public QObject
{
    Q_OBJECT
public:
    IJT *ticket = nullptr;
    std::shared_ptr<const ScriptEvaluator::MetadataReader> reader;

    Q_INVOKABLE QString privateData(const QString &key) const
    {
        return ticket ? ticket->getPrivateData(key) : QString();
    }
    Q_INVOKABLE QString metadata(const QString &dataset, const QString &path) const
    {
        return ticket && reader && *reader ? (*reader)(*ticket, dataset, path) : QString();
    }
};

// Compiled texts, the most recently used first.
class CompiledCache
{
public:
    QJSValue find(const QString &text)
    {
        const auto found = m_entries.find(text);
        if (found == m_entries.end())
            return QJSValue();
        m_order.splice(m_order.begin(), m_order, found->second);
        return found->first;
    }
    void insert(const QString &text, const QJSValue &compiled)
    {
        if (int(m_order.size()) >= kCacheSize) {
            m_entries.remove(m_order.back());
            m_order.pop_back();
        }
        m_order.push_front(text);
        m_entries.insert(text, { compiled, m_order.begin() });
    }

private:
    std::list<QString> m_order;
    QHash<QString, std::pair<QJSValue, std::list<QString>::iterator>> m_entries;
};

// One thread's engine. Values of an engine must go before the engine does, and the access
// object after it: the members are declared in the opposite order.
struct ThreadEngine
{
    JobAccess access;
    std::unique_ptr<QJSEngine> engine;
    QJSValue runner;
    QJSValue statements;
    CompiledCache cache;
    bool busy = false;
};

thread_local std::unique_ptr<ThreadEngine> t_engine;
thread_local ILogInterface *t_log = nullptr;

std::unique_ptr<ThreadEngine> makeThreadEngine(QString &error)
{
    auto engine = std::make_unique<ThreadEngine>();
    engine->engine = std::make_unique<QJSEngine>();
    QJSEngine &js = *engine->engine;
    QJSEngine::setObjectOwnership(&engine->access, QJSEngine::CppOwnership);
    engine->statements = js.evaluate(QString::fromUtf8(kStatements));
    const QJSValue prelude = js.evaluate(QString::fromUtf8(kPrelude));
    engine->runner = prelude.call(
        { js.globalObject(), js.newQObject(&engine->access), kMaxChars, kMaxElements });
    if (!engine->statements.isCallable() || !engine->runner.isCallable()) {
        error = QStringLiteral("the script engine could not be set up: %1")
                    .arg(engine->runner.isCallable() ? engine->statements.toString()
                                                     : engine->runner.toString());
        return nullptr;
    }
    return engine;
}

// The text as a function of (job, body): as an expression when it compiles as one, else
// the statements' function. The expression starts on the first line, so the engine's line
// numbers are the text's own; the line break lets a trailing // comment end.
QJSValue compile(ThreadEngine &engine, const QString &text)
{
    QJSValue compiled = engine.cache.find(text);
    if (!compiled.isUndefined())
        return compiled;
    compiled = engine.engine->evaluate(QStringLiteral("(function (job) { \"use strict\"; return (")
                                       + text + QStringLiteral("\n); })"));
    if (!compiled.isCallable())
        compiled = engine.statements;
    engine.cache.insert(text, compiled);
    return compiled;
}

QJSValue stringArray(QJSEngine &engine, const QStringList &list)
{
    QJSValue array = engine.newArray(uint(list.size()));
    for (int i = 0; i < list.size(); ++i)
        array.setProperty(quint32(i), list.at(i));
    return array;
}

// The job's fields, read once from the ticket. The active file name is the job's full
// path; a ticket that names no file, or only a name, has no path.
QJSValue jobFields(QJSEngine &engine, IJT *ticket)
{
    QJSValue fields = engine.newObject();
    const QString active = ticket ? ticket->getActiveFileName() : QString();
    const QFileInfo info(active);
    const QString name = active.isEmpty() ? QString() : info.fileName();
    const QString path = info.isAbsolute() ? active : QString();
    const bool folder = !path.isEmpty() && info.isDir();
    const QString plain = FileManager::instance()->fileNameWithoutPrefix(name);
    // A folder has no extension: "Order.2024" is the name of a job folder, not a file type.
    const qsizetype dot = folder ? -1 : plain.lastIndexOf(QLatin1Char('.'));
    fields.setProperty(QStringLiteral("name"), name);
    fields.setProperty(QStringLiteral("uniqueName"), name);
    fields.setProperty(QStringLiteral("path"), path);
    fields.setProperty(QStringLiteral("isFolder"), folder);
    fields.setProperty(QStringLiteral("body"), dot > 0 ? plain.left(dot) : plain);
    fields.setProperty(QStringLiteral("extension"), dot > 0 ? plain.mid(dot + 1) : QString());
    fields.setProperty(QStringLiteral("id"), FileManager::getPrefix(name));

    IJFSubmitInfo submit;
    QList<Email> emails;
    if (ticket) {
        const QString original = ticket->getOriginalFileName();
        fields.setProperty(QStringLiteral("originalName"), original.isEmpty() ? plain : original);
        fields.setProperty(QStringLiteral("originalPath"), ticket->getOriginalPath());
        fields.setProperty(QStringLiteral("priority"), int(ticket->getActiveActionIJTPriority()));
        fields.setProperty(QStringLiteral("state"), ticket->getJobState());
        fields.setProperty(QStringLiteral("location"), ticket->getLocationPath());
        fields.setProperty(QStringLiteral("flow"), ticket->getFlowName());
        ticket->getSubmitInfo(submit);
        emails = ticket->getEmailList();
        fields.setProperty(QStringLiteral("emailAddresses"),
                           stringArray(engine, ticket->getEmailAddresses()));
    } else {
        for (const char *key : { "originalName", "originalPath", "state", "location", "flow" })
            fields.setProperty(QString::fromLatin1(key), QString());
        fields.setProperty(QStringLiteral("priority"), int(NormalIJT));
        fields.setProperty(QStringLiteral("emailAddresses"), engine.newArray());
    }
    fields.setProperty(QStringLiteral("user"), submit.userName);
    fields.setProperty(QStringLiteral("submitPoint"), submit.object);
    QJSValue list = engine.newArray(uint(emails.size()));
    for (int i = 0; i < emails.size(); ++i) {
        QJSValue email = engine.newObject();
        email.setProperty(QStringLiteral("addresses"), stringArray(engine, emails.at(i).addresses));
        email.setProperty(QStringLiteral("body"), emails.at(i).body);
        email.setProperty(QStringLiteral("html"), emails.at(i).useHtml);
        list.setProperty(quint32(i), email);
    }
    fields.setProperty(QStringLiteral("emails"), list);
    return fields;
}

// An expression in a report: its first 200 characters are enough to find it.
QString excerpt(const QString &expression)
{
    return expression.size() <= 200 ? expression : expression.left(200) + QStringLiteral("...");
}

} // namespace

ScriptEvaluator::ScriptEvaluator(int timeLimitMs)
    : m_timeLimitMs(std::max(1, timeLimitMs)), m_watchdog([this] { watchLoop(); })
{
}

ScriptEvaluator::~ScriptEvaluator()
{
    uninstall();
    {
        std::lock_guard<std::mutex> lock(m_watchMutex);
        m_stopping = true;
    }
    m_watchWake.notify_all();
    m_watchdog.join();
}

void ScriptEvaluator::install()
{
    m_pInstance = this;
}

void ScriptEvaluator::uninstall()
{
    if (m_pInstance == this)
        m_pInstance = nullptr;
}

void ScriptEvaluator::setMetadataReader(MetadataReader reader)
{
    auto shared = std::make_shared<const MetadataReader>(std::move(reader));
    std::lock_guard<std::mutex> lock(m_readerMutex);
    m_reader = std::move(shared);
}

QString ScriptEvaluator::evaluate(const QString &expression, IJT *ticket, const QString &context)
{
    const Result result = run(expression, ticket);
    if (result.ok)
        return result.value;
    if (t_log) {
        t_log->sendLogMessageForModule(kModule, kOperation,
                                       QStringLiteral("%1 (%2)").arg(result.error, context),
                                       SevError);
    } else {
        logError(QStringLiteral("Error while evaluating a script expression"),
                 QStringLiteral("ScriptEvaluator::evaluate"), QStringLiteral("Error"),
                 result.error, QStringLiteral("Context"), context, QStringLiteral("Expression"),
                 excerpt(expression));
    }
    return QString();
}

ScriptEvaluator::Result ScriptEvaluator::run(const QString &expression, IJT *ticket)
{
    Result result;
    if (!t_engine) {
        t_engine = makeThreadEngine(result.error);
        if (!t_engine)
            return result;
    }
    ThreadEngine &engine = *t_engine;
    // A metadata reader that evaluates expressions itself would reset the interruption
    // of the evaluation it was called from.
    if (engine.busy) {
        result.error = QStringLiteral("a script expression cannot be evaluated while another "
                                      "one runs on the same thread");
        return result;
    }
    engine.busy = true;
    {
        std::lock_guard<std::mutex> lock(m_readerMutex);
        engine.access.reader = m_reader;
    }
    engine.access.ticket = ticket;
    QJSEngine &js = *engine.engine;
    const QJSValue fields = jobFields(js, ticket);

    js.setInterrupted(false);
    const WatchHandle watch = startWatch(&js);
    const QJSValue compiled = compile(engine, expression);
    const QJSValue answer = engine.runner.call({ compiled, fields, expression });
    const bool interrupted = endWatch(watch);

    engine.access.ticket = nullptr;
    engine.access.reader.reset();
    engine.busy = false;

    if (answer.isArray()) {
        result.ok = answer.property(0).toBool();
        (result.ok ? result.value : result.error) = answer.property(1).toString();
    } else if (interrupted) {
        result.error = QStringLiteral("the evaluation took longer than %1 ms and was stopped")
                           .arg(m_timeLimitMs);
    } else {
        // Only the engine's own errors get here (the runner catches everything else).
        result.error = answer.isError() ? answer.toString()
                                        : QStringLiteral("the evaluation was ended");
    }
    return result;
}

ScriptEvaluator::WatchHandle ScriptEvaluator::startWatch(QJSEngine *engine)
{
    const auto deadline
        = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_timeLimitMs);
    std::lock_guard<std::mutex> lock(m_watchMutex);
    const WatchHandle handle = m_watches.insert(m_watches.end(), Watch { engine, deadline });
    // Every evaluation has the same limit, so a new deadline is never earlier than the one
    // the watchdog sleeps towards: only an idle watchdog needs waking. Evaluations in a row
    // thus cost no wake-up each.
    if (m_watchIdle) {
        m_watchIdle = false;
        m_watchWake.notify_one();
    }
    return handle;
}

bool ScriptEvaluator::endWatch(WatchHandle handle)
{
    std::lock_guard<std::mutex> lock(m_watchMutex);
    const bool fired = handle->fired;
    m_watches.erase(handle);
    return fired;
}

void ScriptEvaluator::watchLoop()
{
    std::unique_lock<std::mutex> lock(m_watchMutex);
    while (!m_stopping) {
        const auto now = std::chrono::steady_clock::now();
        std::optional<std::chrono::steady_clock::time_point> next;
        for (Watch &watch : m_watches) {
            if (watch.fired)
                continue;
            // The engine belongs to a thread that is inside run(): it cannot go away
            // while its watch is listed, and the interruption is thread-safe.
            if (watch.deadline <= now) {
                watch.engine->setInterrupted(true);
                watch.fired = true;
            } else if (!next || watch.deadline < *next) {
                next = watch.deadline;
            }
        }
        m_watchIdle = !next;
        if (next)
            m_watchWake.wait_until(lock, *next);
        else
            m_watchWake.wait(lock);
    }
}

ScriptLogScope::ScriptLogScope(ILogInterface *log) : m_previous(t_log)
{
    t_log = log;
}

ScriptLogScope::~ScriptLogScope()
{
    t_log = m_previous;
}

#include "scriptevaluator.moc"
