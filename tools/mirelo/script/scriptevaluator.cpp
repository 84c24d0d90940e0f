#include "script/scriptevaluator.h"

#include "script/residentmemory.h"

#include "messages/iloginterface.h"
#include "messages/messagelog.h"
#include "tickets/filemanager.h"
#include "tickets/ijt.h"

#include <QFileInfo>
#include <QHash>
#include <QJSEngine>
#include <QJSValue>
#include <QObject>
#include <QRegularExpression>

#include <algorithm>

using namespace CVCore;

namespace
{

// The largest string (UTF-16 units: 64 MiB) and array that the guarded built-ins make or
// walk in one step. No honest expression comes near them.
constexpr int kMaxChars = 1 << 25;
constexpr int kMaxElements = 1 << 20;
// Groups nested deeper in a regular expression are refused: its compiler recurses once per
// level without a limit (100 000 levels overflow a thread's stack).
constexpr int kMaxNesting = 256;
// Compiled expressions kept per engine; a server's flows hold far fewer distinct texts.
constexpr int kCacheSize = 256;
// While evaluations run, the watchdog looks at the process's memory this often, and stops
// an evaluation during which it grew by more than kMaxGrowth. Evaluations shorter than a
// look cost nothing.
constexpr std::chrono::milliseconds kMemoryLook(20);
constexpr qint64 kMaxGrowth = qint64(512) << 20;

const QString kModule = QStringLiteral("ScripterControl");
const QString kOperation = QStringLiteral("Evaluating a script expression");

// The ticket's answers to job.privateData and job.metadata, for the evaluation running on
// this thread's engine; both are set only while it runs. It stands before the scripts'
// raw strings below: moc loses its way in them and would not see it after them.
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
    // An invalid variant reaches the script as undefined; the prelude turns it into null.
    Q_INVOKABLE QVariant metadata(const QString &dataset, const QString &path, int kind) const
    {
        if (!ticket || !reader || !*reader)
            return QVariant();
        return (*reader)(*ticket, dataset, path, static_cast<ScriptEvaluator::MetadataKind>(kind));
    }
};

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
(function (global, host, maxChars, maxElements, maxNesting) {
    "use strict";
    var defineProperty = Object.defineProperty;
    var getOwnPropertyDescriptor = Object.getOwnPropertyDescriptor;
    var getPrototypeOf = Object.getPrototypeOf;
    var ownKeys = Reflect.ownKeys;
    var freeze = Object.freeze;
    var isFrozen = Object.isFrozen;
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
    // that recursion. And the engine's own methods change frozen arrays (Array.prototype
    // itself included, which every array reads its holes through), so the changing ones
    // check first.
    var arrayPrototype = Array.prototype;
    var mutators = ["push", "pop", "shift", "unshift", "splice", "reverse", "sort", "fill",
                    "copyWithin"];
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
            var mutates = mutators.indexOf(name) >= 0;
            return function () {
                if (lengthOf(this) > maxElements)
                    tooLarge();
                if (mutates && isFrozen(this))
                    throw new TypeError("Array.prototype." + name + ": the array is read-only");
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
    // The regular expression compiler recurses once per group and has no depth limit of
    // its own; patterns made from strings are checked here, literals by refusal().
    var NativeRegExp = RegExp;
    function checkPattern(pattern) {
        var source = String(pattern);
        var depth = 0;
        for (var i = 0; i < source.length; ++i) {
            var c = source.charCodeAt(i);
            if (c === 92) // backslash
                ++i;
            else if (c === 40 && ++depth > maxNesting) // (
                throw new SyntaxError("regular expression nested more than " + maxNesting
                                      + " levels deep");
            else if (c === 41 && depth > 0) // )
                --depth;
        }
        return source;
    }
    var RegExpStandIn = function RegExp(pattern, flags) {
        if (pattern instanceof NativeRegExp)
            return new NativeRegExp(pattern, flags);
        return new NativeRegExp(pattern === undefined ? undefined : checkPattern(pattern), flags);
    };
    ownKeys(NativeRegExp).forEach(function (key) {
        if (getOwnPropertyDescriptor(NativeRegExp, key).get) {
            defineProperty(RegExpStandIn, key, { get: function () {
                return NativeRegExp[key];
            } });
        }
    });
    RegExpStandIn.prototype = NativeRegExp.prototype;
    defineProperty(NativeRegExp.prototype, "constructor", { value: RegExpStandIn });
    global.RegExp = RegExpStandIn;
    if (typeof NativeRegExp.prototype.compile === "function") {
        replace(NativeRegExp.prototype, "compile", function (original) {
            return function compile(pattern, flags) {
                if (pattern instanceof NativeRegExp)
                    return original.call(this, pattern, flags);
                return original.call(this, pattern === undefined ? undefined
                                                                 : checkPattern(pattern), flags);
            };
        });
    }
    // These make a regular expression of a pattern that is no object.
    [["match", Symbol.match], ["matchAll", Symbol.matchAll], ["search", Symbol.search]]
        .forEach(function (entry) {
            var name = entry[0];
            if (typeof String.prototype[name] !== "function")
                return;
            replace(String.prototype, name, function (original) {
                return function (pattern) {
                    var string = text(this, name);
                    if (pattern === null || pattern === undefined
                        || ((typeof pattern === "object" || typeof pattern === "function")
                            && pattern[entry[1]] !== undefined && pattern[entry[1]] !== null))
                        return original.call(string, pattern);
                    return original.call(string, checkPattern(pattern));
                };
            });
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
    // No code from strings: every text that runs is checked for strict mode first (see
    // refusal()), and eval and the function constructors would let a script make code that
    // was never checked.
    function refuse() {
        throw new EvalError("code from strings is not available in script expressions");
    }
    [Function.prototype, getPrototypeOf(function* () {})].forEach(function (prototype) {
        var standIn = function () {
            refuse();
        };
        defineProperty(standIn, "prototype", { value: prototype });
        defineProperty(prototype, "constructor", { value: standIn });
        if (prototype === Function.prototype)
            global.Function = standIn;
    });
    global.eval = refuse;

    function privateData(key) {
        return host.privateData(String(key));
    }
    function metadataReader(kind) {
        return function (dataset, path) {
            var value = host.metadata(String(dataset), String(path), kind);
            if (value === undefined || value === null)
                return kind === 0 ? "" : null;
            return value;
        };
    }
    var metadata = metadataReader(0);
    var getNumber = metadataReader(1);
    var getBoolean = metadataReader(2);
    var getDate = metadataReader(3);

    // On frozen built-ins, an assignment such as o.toString = f or error.name = "Custom",
    // to an object that only inherits the property, would be ignored. These common ones
    // become accessors whose setter gives the object a property of its own.
    function allowOverride(object, key) {
        var value = object[key];
        defineProperty(object, key, {
            get: function () {
                return value;
            },
            set: function (replacement) {
                if (this === object)
                    throw new TypeError("built-in objects are read-only");
                defineProperty(this, key, { value: replacement, writable: true,
                                            enumerable: true, configurable: true });
            }
        });
    }
    ["constructor", "toString", "toLocaleString", "valueOf", "hasOwnProperty", "isPrototypeOf",
     "propertyIsEnumerable"].forEach(function (key) {
        allowOverride(Object.prototype, key);
    });
    [Error, EvalError, RangeError, ReferenceError, SyntaxError, TypeError, URIError]
        .forEach(function (type) {
            ["constructor", "name", "message", "toString"].forEach(function (key) {
                if (getOwnPropertyDescriptor(type.prototype, key))
                    allowOverride(type.prototype, key);
            });
        });

    // Everything reachable from the global object, and the prototypes only syntax reaches.
    var seen = new Set();
    var pending = [global, privateData, metadata, getNumber, getBoolean, getDate, [].keys(), new Map().keys(), new Set().keys(),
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

    // The job, from the fields in the order jobArguments() gives them. Built here as one
    // literal: setting the fields one by one from C++ costs several times the evaluation.
    var noEmails = freeze([]);
    function makeJob(name, path, isFolder, body, extension, id, originalName, originalPath,
                     user, submitPoint, priority, state, location, flow, emails) {
        var addresses = noEmails;
        if (emails === undefined) {
            emails = noEmails;
        } else {
            var all = [];
            for (var i = 0; i < emails.length; ++i) {
                all.push.apply(all, emails[i].addresses);
                freeze(emails[i].addresses);
                freeze(emails[i]);
            }
            freeze(emails);
            addresses = freeze(all.sort().filter(function (address, index) {
                return index === 0 || address !== all[index - 1];
            }));
        }
        return freeze({
            name: name,
            uniqueName: name,
            path: path,
            isFolder: isFolder,
            body: body,
            extension: extension,
            id: id,
            originalName: originalName,
            originalPath: originalPath,
            user: user,
            submitPoint: submitPoint,
            priority: priority,
            state: state,
            location: location,
            flow: flow,
            emails: emails,
            emailAddresses: addresses,
            privateData: privateData,
            metadata: metadata,
            getString: metadata,
            getNumber: getNumber,
            getBoolean: getBoolean,
            getDate: getDate
        });
    }
    // The line only when it is one of the script's own: an error of the built-ins guarded
    // above names a line of this prelude.
    var preludeFile = (function () {
        try {
            null.x;
        } catch (error) {
            return error.fileName;
        }
    })();
    function describe(error) {
        try {
            var message = String(error);
            if (error === null || typeof error !== "object")
                return message;
            var line = error.lineNumber;
            if (error.fileName !== preludeFile && typeof line === "number" && line > 0)
                return "line " + line + ": " + message;
            return message;
        } catch (inner) {
            return "an exception that cannot be shown as text";
        }
    }
    return function run(compiled, text, name, path, isFolder, body, extension, id,
                        originalName, originalPath, user, submitPoint, priority, state,
                        location, flow, emails) {
        try {
            var job = makeJob(name, path, isFolder, body, extension, id, originalName,
                              originalPath, user, submitPoint, priority, state, location, flow,
                              emails);
            var value = compiled(job, text);
            return [true, value === undefined || value === null ? "" : String(value)];
        } catch (error) {
            return [false, describe(error)];
        }
    };
})
)JS";

// Statements run through a direct eval, so that the value of the last statement is the
// result; their declarations stay inside the call. It is made once per engine with the
// engine's own eval (a direct eval needs a binding named eval that holds it), before the
// prelude takes eval away from scripts. Arrow functions, because they have no arguments
// object whose callee would hand a script this function, and "var eval;" in front of the
// text (on its first line, so lines keep their numbers) hides the engine's eval from the
// statements themselves.
const char kStatements[] = "((eval) => (job, body) => eval(\"var eval;\" + body))";

// A text made ready to run: its function of (job, body), or why it may not run.
struct Compiled
{
    QJSValue function;
    QString refusal;
};

// Compiled texts, the most recently used first.
class CompiledCache
{
public:
    const Compiled *find(const QString &text)
    {
        const auto found = m_entries.find(text);
        if (found == m_entries.end())
            return nullptr;
        m_order.splice(m_order.begin(), m_order, found->second);
        return &found->first;
    }
    const Compiled *insert(const QString &text, const Compiled &compiled)
    {
        if (int(m_order.size()) >= kCacheSize) {
            m_entries.remove(m_order.back());
            m_order.pop_back();
        }
        m_order.push_front(text);
        return &m_entries.insert(text, {compiled, m_order.begin()})->first;
    }

private:
    std::list<QString> m_order;
    QHash<QString, std::pair<Compiled, std::list<QString>::iterator>> m_entries;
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
thread_local quint64 t_failures = 0;

std::unique_ptr<ThreadEngine> makeThreadEngine(QString &error)
{
    auto engine = std::make_unique<ThreadEngine>();
    engine->engine = std::make_unique<QJSEngine>();
    QJSEngine &js = *engine->engine;
    QJSEngine::setObjectOwnership(&engine->access, QJSEngine::CppOwnership);
    engine->statements = js.evaluate(QString::fromUtf8(kStatements))
                             .call({js.globalObject().property(QStringLiteral("eval"))});
    const QJSValue prelude = js.evaluate(QString::fromUtf8(kPrelude), QStringLiteral("prelude"));
    engine->runner = prelude.call(
        {js.globalObject(), js.newQObject(&engine->access), kMaxChars, kMaxElements, kMaxNesting});
    if (!engine->statements.isCallable() || !engine->runner.isCallable()) {
        error = QStringLiteral("the script engine could not be set up: %1")
                    .arg(engine->runner.isCallable() ? engine->statements.toString()
                                                     : engine->runner.toString());
        return nullptr;
    }
    return engine;
}

// Why a text may not run, or nothing. Strict mode is refused: the engine makes calls in
// tail position of strict functions tail calls, and a function that does nothing but call
// itself that way is a loop in which the engine never looks at its interruption (the thread
// would be lost for good). A text turns strict only through a "use strict" directive,
// written as it is, or a class. Parentheses nested deeper than kMaxNesting are refused for
// the regular expression literals among them (the engine's parser limits its own depth).
QString refusal(const QString &text)
{
    static const QRegularExpression strict(QStringLiteral(
        "([\"'])use strict\\1|\\bclass\\b\\s*(?:[A-Za-z_$][\\w$]*\\s*)?(?:extends\\b|\\{)"));
    if (strict.match(text).hasMatch()) {
        return QStringLiteral("strict mode (\"use strict\", classes) is not available in script "
                              "expressions");
    }
    int depth = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('\\')) {
            ++i;
        } else if (c == QLatin1Char('(') && ++depth > kMaxNesting) {
            return QStringLiteral("parentheses nested more than %1 levels deep").arg(kMaxNesting);
        } else if (c == QLatin1Char(')') && depth > 0) {
            --depth;
        }
    }
    return QString();
}

// The text as a function of (job, body): as an expression when it compiles as one, else
// the statements' function. The expression starts on the first line, so the engine's line
// numbers are the text's own; the line break lets a trailing // comment end. Expressions
// run in sloppy mode: a script cannot change the frozen objects either way, it is only not
// told so.
const Compiled &compile(ThreadEngine &engine, const QString &text)
{
    if (const Compiled *cached = engine.cache.find(text))
        return *cached;
    Compiled compiled;
    compiled.refusal = refusal(text);
    if (compiled.refusal.isEmpty()) {
        compiled.function = engine.engine->evaluate(QStringLiteral("(function (job) { return (")
                                                    + text + QStringLiteral("\n); })"));
        if (!compiled.function.isCallable())
            compiled.function = engine.statements;
    }
    return *engine.cache.insert(text, compiled);
}

QJSValue stringArray(QJSEngine &engine, const QStringList &list)
{
    QJSValue array = engine.newArray(uint(list.size()));
    for (int i = 0; i < list.size(); ++i)
        array.setProperty(quint32(i), list.at(i));
    return array;
}

// The job's fields, read once from the ticket, in the order of the runner's parameters
// from `name` on. The active file name is the job's full path; a ticket that names no
// file, or only a name, has no path.
QJSValueList jobArguments(QJSEngine &engine, IJT *ticket)
{
    const QString active = ticket ? ticket->getActiveFileName() : QString();
    const QFileInfo info(active);
    const QString name = active.isEmpty() ? QString() : info.fileName();
    const QString path = info.isAbsolute() ? active : QString();
    const bool folder = !path.isEmpty() && info.isDir();
    const QString plain = FileManager::instance()->fileNameWithoutPrefix(name);
    // A folder has no extension: "Order.2024" is the name of a job folder, not a file type.
    const qsizetype dot = folder ? -1 : plain.lastIndexOf(QLatin1Char('.'));
    QJSValueList arguments {name,
                            path,
                            folder,
                            dot > 0 ? plain.left(dot) : plain,
                            dot > 0 ? plain.mid(dot + 1) : QString(),
                            FileManager::getPrefix(name)};
    if (!ticket) {
        arguments << plain << QString() << QString() << QString() << int(NormalIJT) << QString()
                  << QString() << QString();
        return arguments;
    }
    const QString original = ticket->getOriginalFileName();
    IJFSubmitInfo submit;
    ticket->getSubmitInfo(submit);
    arguments << (original.isEmpty() ? plain : original) << ticket->getOriginalPath()
              << submit.userName << submit.object << int(ticket->getActiveActionIJTPriority())
              << ticket->getJobState() << ticket->getLocationPath() << ticket->getFlowName();
    const QList<Email> emails = ticket->getEmailList();
    if (emails.isEmpty())
        return arguments;
    QJSValue list = engine.newArray(uint(emails.size()));
    for (int i = 0; i < emails.size(); ++i) {
        // The ticket keeps an entry's addresses as one text joined with "; "; the blanks
        // are no part of the addresses.
        QStringList addresses = emails.at(i).addresses;
        for (QString &address : addresses)
            address = address.trimmed();
        addresses.removeAll(QString());
        QJSValue email = engine.newObject();
        email.setProperty(QStringLiteral("addresses"), stringArray(engine, addresses));
        email.setProperty(QStringLiteral("body"), emails.at(i).body);
        email.setProperty(QStringLiteral("html"), emails.at(i).useHtml);
        list.setProperty(quint32(i), email);
    }
    arguments << list;
    return arguments;
}

// An expression in a report: its first 200 characters are enough to find it.
QString excerpt(const QString &expression)
{
    return expression.size() <= 200 ? expression : expression.left(200) + QStringLiteral("...");
}

} // namespace

ScriptEvaluator::ScriptEvaluator(int timeLimitMs)
    : m_timeLimitMs(std::max(1, timeLimitMs)), m_watchdog([this] { watchLoop(); })
{ }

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
    ++t_failures;
    if (t_log) {
        t_log->sendLogMessageForModule(
            kModule, kOperation, QStringLiteral("%1 (%2)").arg(result.error, context), SevError);
    } else {
        logError(QStringLiteral("Error while evaluating a script expression"),
                 QStringLiteral("ScriptEvaluator::evaluate"), QStringLiteral("Error"), result.error,
                 QStringLiteral("Context"), context, QStringLiteral("Expression"),
                 excerpt(expression));
    }
    return QString();
}

quint64 ScriptEvaluator::failuresOnThisThread()
{
    return t_failures;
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
    QJSValueList arguments = jobArguments(js, ticket);

    js.setInterrupted(false);
    const WatchHandle watch = startWatch(&js);
    const Compiled &compiled = compile(engine, expression);
    QJSValue answer;
    if (compiled.refusal.isEmpty()) {
        arguments.prepend(expression);
        arguments.prepend(compiled.function);
        answer = engine.runner.call(arguments);
    }
    const Stop stop = endWatch(watch);

    engine.access.ticket = nullptr;
    engine.access.reader.reset();
    engine.busy = false;

    if (!compiled.refusal.isEmpty()) {
        result.error = compiled.refusal;
    } else if (answer.isArray()) {
        result.ok = answer.property(0).toBool();
        (result.ok ? result.value : result.error) = answer.property(1).toString();
    } else if (stop == Stop::Time) {
        result.error = QStringLiteral("the evaluation took longer than %1 ms and was stopped")
                           .arg(m_timeLimitMs);
    } else if (stop == Stop::Memory) {
        result.error = QStringLiteral("the evaluation took more than %1 MiB of memory and was "
                                      "stopped")
                           .arg(kMaxGrowth >> 20);
    } else {
        // Only the engine's own errors get here (the runner catches everything else).
        result.error
            = answer.isError() ? answer.toString() : QStringLiteral("the evaluation was ended");
    }
    return result;
}

ScriptEvaluator::WatchHandle ScriptEvaluator::startWatch(QJSEngine *engine)
{
    const auto deadline
        = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_timeLimitMs);
    std::lock_guard<std::mutex> lock(m_watchMutex);
    const WatchHandle handle = m_watches.insert(m_watches.end(), Watch {engine, deadline});
    // A watchdog that is not idle looks again within kMemoryLook anyway, before any
    // deadline: only an idle one needs waking. Evaluations in a row thus cost no wake-up
    // each.
    if (m_watchIdle) {
        m_watchIdle = false;
        m_watchWake.notify_one();
    }
    return handle;
}

ScriptEvaluator::Stop ScriptEvaluator::endWatch(WatchHandle handle)
{
    std::lock_guard<std::mutex> lock(m_watchMutex);
    const Stop stop = handle->stop;
    m_watches.erase(handle);
    return stop;
}

void ScriptEvaluator::watchLoop()
{
    std::unique_lock<std::mutex> lock(m_watchMutex);
    while (!m_stopping) {
        qint64 resident = -1;
        if (!m_watches.empty()) {
            // Not under the lock: evaluations start and end meanwhile.
            lock.unlock();
            resident = residentBytes();
            lock.lock();
        }
        const auto now = std::chrono::steady_clock::now();
        bool watching = false;
        for (Watch &watch : m_watches) {
            if (watch.stop != Stop::None)
                continue;
            // The engine belongs to a thread that is inside run(): it cannot go away
            // while its watch is listed, and the interruption is thread-safe.
            if (watch.deadline <= now) {
                watch.stop = Stop::Time;
            } else if (resident >= 0 && watch.residentAtFirstLook >= 0
                       && resident - watch.residentAtFirstLook > kMaxGrowth) {
                watch.stop = Stop::Memory;
            } else {
                if (watch.residentAtFirstLook < 0)
                    watch.residentAtFirstLook = resident;
                watching = true;
                continue;
            }
            watch.engine->setInterrupted(true);
        }
        m_watchIdle = !watching;
        if (watching)
            m_watchWake.wait_until(lock, now + kMemoryLook);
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
