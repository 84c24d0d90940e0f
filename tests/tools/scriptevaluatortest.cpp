/*
 * Checks ScriptEvaluator against a job as the server leaves it. SetUp points the ticket folder
 * into a temporary directory, writes a real file under a unique name and builds a ticket for it.
 * Each test then makes its own evaluator with a time limit in milliseconds. Most tests call run(),
 * whose Result carries ok, value and error. Others call evaluate(), which returns only text and
 * sends failures to the log scope or the message chain. The tests cover job fields, text forms,
 * error lines, isolation between evaluations, compile eviction, metadata readers, threads, hostile
 * scripts, logging and the installed instance.
 */
#include "script/scriptevaluator.h"

#include "common/testutil.h"
#include "files/filefilter.h"
#include "flow/flow.h"
#include "flow/flowobject.h"
#include "flow/xmlkey.h"
#include "flow/xmlvalues.h"
#include "tickets/ijt.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

using namespace CVCore;
using CorvaneTest::MessageRecorder;
using CorvaneTest::RecordingLog;

namespace
{

using TicketPtr = std::unique_ptr<IJT>;

// A job as the server leaves it: a real file under its unique name in a temporary folder,
// with a ticket that went through a submit point and an element.
class ScriptEvaluatorTest : public ::testing::Test
{
protected:
    // An ASSERT failing here ends the test before its body runs, so no test sees an invalid folder
    // or a missing file.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // Tickets are kept inside the temporary folder, so nothing outside it is touched and all
        // of it goes away with m_dir.
        IJT::setDir(m_dir.filePath("Tickets"));
        // The expected values come from this name: job.id reads "0000A", job.body "Report.Final"
        // and job.extension "PDF". The split is made at the last dot.
        m_path = m_dir.filePath("_0000A_Report.Final.PDF");
        // The file must exist on disk; the folder test creates its path with mkpath instead, and
        // there job.isFolder reads true.
        ASSERT_TRUE(CorvaneTest::writeFile(m_path, "%PDF-1.4"));
        m_ticket = makeTicket(m_path, "alice");
    }

    // Static, so a test can build a second ticket for another user or for a folder path next to
    // the fixture's own.
    static TicketPtr makeTicket(const QString &path, const QString &user)
    {
        TicketPtr ticket(IJT::createEmptyIJT());
        ticket->setActiveFileName(path);
        ticket->setOriginalFileName("Report.Final.PDF");
        ticket->setOriginalPath("in/Report.Final.PDF");
        ticket->setFlowName("Print");
        ticket->setLocationPath("/Intake/Check");
        ticket->setJobState("Prepress");
        // The fourth field is the user and the third the submit point, as "alice|Web portal" in
        // the first test shows.
        ticket->setSubmitInfo(IJFSubmitInfo {"note", "2024-05-01T10:00:00", "Web portal", user});
        IJTAction action = ticket->addAction("3", path, "Folder", XMLValues::NORMAL);
        // A high priority reads as the number 2. A missing ticket gives the normal priority, which
        // the "03" result below shows is 3.
        action.setProperty(XMLKey::PRIORITYIJT, XMLValues::HIGHIJT);
        ticket->setActiveActionId(action.getProperty(XMLKey::ID_));
        // The first entry lists "b" before "a". job.emails keeps that order, while
        // job.emailAddresses gives "a,b" once each, sorted and without the repeat. YES and NO
        // become true and false.
        QList<EmailInfo> emails {{"b@example.com; a@example.com", "Hello", XMLValues::YES},
                                 {"a@example.com", "Again", XMLValues::NO}};
        ticket->addEmailInfo(emails);
        // Only "Customer" is set, so job.privateData('Missing') reads as the empty string.
        ticket->setPrivateData("Customer", "ACME");
        return ticket;
    }

    // Members are destroyed in reverse order, so the ticket goes before the temporary folder it
    // points into.
    QTemporaryDir m_dir;
    QString m_path;
    TicketPtr m_ticket;
};

// expected is a QString so a case can use m_path. In the hostile test an empty expected marks a
// case that must not fail.
struct Case
{
    const char *expression;
    QString expected;
};

TEST_F(ScriptEvaluatorTest, ReadsTheJobAndGivesResultsAsText)
{
    // A limit of 5000 ms, far above what any case here needs.
    ScriptEvaluator evaluator(5000);
    const std::vector<Case> cases = {
        // The job, read from the ticket.
        {"job.name", "_0000A_Report.Final.PDF"},
        {"job.uniqueName", "_0000A_Report.Final.PDF"},
        {"job.body + '|' + job.extension", "Report.Final|PDF"},
        {"job.path", m_path},
        {"job.isFolder", "false"},
        {"job.id", "0000A"},
        {"job.originalName + '|' + job.originalPath", "Report.Final.PDF|in/Report.Final.PDF"},
        {"job.user + '|' + job.submitPoint", "alice|Web portal"},
        {"typeof job.priority + ' ' + job.priority", "number 2"},
        {"job.state + '|' + job.location + '|' + job.flow", "Prepress|/Intake/Check|Print"},
        {"job.privateData('Customer') + '|' + job.privateData('Missing')", "ACME|"},
        {"job.emails.map(function (e) { return e.addresses.join('+') + ':' + e.body + ':' "
         "+ e.html; }).join(' ')",
         "b@example.com+a@example.com:Hello:true a@example.com:Again:false"},
        {"job.emailAddresses.join(',')", "a@example.com,b@example.com"},
        {"job.metadata('Xml', '/a') + '|' + job.getString('Xml', '/a')", "|"},
        // Text forms of results.
        {"1 + 2", "3"},
        {"2.0 * 3", "6"},
        {"3 / 2", "1.5"},
        {"1e21", "1e+21"},
        {"1 > 2", "false"},
        {"undefined", ""},
        {"null", ""},
        {"[1, 'a']", "1,a"},
        {"({ toString: function () { return 'custom'; } })", "custom"},
        {"", ""},
        // Statements: the value of the last statement that has one.
        {"var p = 3;\nif (job.user == 'alice')\n    p = 1;\np", "1"},
        {"var unused = 3;", ""},
        {"job.name.endsWith('.PDF'); // why not", "true"},
        // Own properties over those of the frozen built-ins.
        {"var o = {};\no.toString = function () { return 'mine'; };\nvar e = new Error('x');\n"
         "e.name = 'Custom';\no + ' ' + e",
         "mine Custom: x"},
        {"job.name.toLowerCase().endsWith(\".pdf\") && job.user == \"alice\" ? \"1\" : \"3\"", "1"},
    };
    // One evaluator serves every case in turn, so a case that left state behind would show up in
    // the ones after it.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expression);
        const ScriptEvaluator::Result result = evaluator.run(c.expression, m_ticket.get());
        // On failure the error text is printed, which names the line and the kind of error.
        EXPECT_TRUE(result.ok) << result.error.toStdString();
        EXPECT_EQ(result.value, c.expected);
    }
}

TEST_F(ScriptEvaluatorTest, JobFoldersAndMissingTickets)
{
    ScriptEvaluator evaluator(5000);
    // A folder has no extension: "Order.2024" stays whole as the body and the extension is empty,
    // giving "true|Order.2024||0000B".
    const QString folder = m_dir.filePath("_0000B_Order.2024");
    ASSERT_TRUE(QDir().mkpath(folder));
    TicketPtr ticket = makeTicket(folder, "bob");
    EXPECT_EQ(
        evaluator.run("[job.isFolder, job.body, job.extension, job.id].join('|')", ticket.get())
            .value,
        "true|Order.2024||0000B");
    // Without a ticket every field is empty and the priority normal.
    const ScriptEvaluator::Result result
        = evaluator.run("job.name + job.user + job.emails.length + job.priority", nullptr);
    // Trace: "" + "" + 0 gives "0", and "0" + 3 gives "03", so the empty fields, the zero email
    // count and priority 3 all show.
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.value, "03");
}

TEST_F(ScriptEvaluatorTest, ErrorsNameTheLine)
{
    ScriptEvaluator evaluator(5000);
    const std::vector<Case> cases = {
        {"throw new Error('boom')", "line 1: Error: boom"},
        {"\n\nmissingName + 1", "line 3: ReferenceError: missingName is not defined"},
        {"var a = 1;\nfoo(", "line 2: SyntaxError: Expected token `)'"},
        {"throw 'plain text'", "plain text"},
        // No globals by accident.
        {"undeclared = 1;\nundeclared", "line 2: ReferenceError: undeclared is not defined"},
    };
    // A thrown plain string is reported as it stands, without a line prefix. A failed run always
    // leaves value empty.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expression);
        const ScriptEvaluator::Result result = evaluator.run(c.expression, m_ticket.get());
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, c.expected);
        EXPECT_TRUE(result.value.isEmpty());
    }
}

TEST_F(ScriptEvaluatorTest, EvaluationsCannotChangeWhatTheNextOneSees)
{
    ScriptEvaluator evaluator(5000);
    // Each attempt tries to change shared state: the job object, a built-in prototype or the
    // global object. Their results are ignored.
    const char *attempts[] = {
        "job.name = 'other'",
        "job.emails[0].addresses.push('x@example.com')",
        "String.prototype.trim = function () { return 'changed'; }",
        "Object.prototype.injected = 1",
        "Array.prototype.push(7)",
        "this.leaked = 1",
        "leaked = 1",
        "Array.prototype.join = null",
    };
    for (const char *attempt : attempts)
        evaluator.run(attempt, m_ticket.get());
    // A declared variable works inside its own evaluation, but it must not reach the next one.
    EXPECT_TRUE(evaluator.run("var declared = 2; declared", m_ticket.get()).ok);
    // Array.prototype.push(7) would put 7 at index 0 of the prototype, and [, ][0] would then read
    // it. Empty text there, and the 2 addresses at the end, show no attempt took effect.
    const ScriptEvaluator::Result after = evaluator.run(
        "[' a '.trim(), typeof ({}).injected, [, ][0], typeof leaked, typeof declared, job.name,"
        " [1, 2].join('+'), job.emails[0].addresses.length].join('|')",
        m_ticket.get());
    EXPECT_EQ(after.value, "a|undefined||undefined|undefined|_0000A_Report.Final.PDF|1+2|2")
        << after.error.toStdString();
    // Within one evaluation the job does not change either.
    EXPECT_EQ(evaluator
                  .run("job.name = 'other'; job.emails[0].addresses.length = 0;"
                       " job.name + job.emails[0].addresses.length",
                       m_ticket.get())
                  .value,
              "_0000A_Report.Final.PDF2");
}

// More distinct texts than an engine keeps compiled: the evicted ones compile again.
TEST_F(ScriptEvaluatorTest, ManyDistinctExpressions)
{
    ScriptEvaluator evaluator(5000);
    // The second round repeats the first 600 texts after the engine has seen all of them, so
    // dropped entries must compile again and give the same results.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 600; ++i) {
            const ScriptEvaluator::Result result
                = evaluator.run(QStringLiteral("%1 + job.priority").arg(i), m_ticket.get());
            // The expected value is i + 2 because job.priority is 2; for example "5 +
            // job.priority" gives "7". ASSERT stops at the first wrong one instead of reporting up
            // to 1200.
            ASSERT_EQ(result.value, QString::number(i + 2)) << result.error.toStdString();
        }
    }
}

TEST_F(ScriptEvaluatorTest, MetadataGoesThroughTheReaderWithItsKind)
{
    ScriptEvaluator evaluator(5000);
    using Kind = ScriptEvaluator::MetadataKind;
    // The reader gets the ticket, the dataset, the path and the kind asked for. Without a reader,
    // as in the first test, metadata reads as "".
    evaluator.setMetadataReader(
        [](IJT &ticket, const QString &dataset, const QString &path, Kind kind) -> QVariant {
            // An invalid QVariant stands for nothing to read. Each getter turns it into "" or
            // null, as the last case checks.
            if (path == "none")
                return QVariant();
            switch (kind) {
            case Kind::String:
                // A number passed as the path arrives as text: getString('Jdf', 7) gives
                // "Jdf:7:Print".
                return dataset + ':' + path + ':' + ticket.getFlowName();
            case Kind::Number:
                // getNumber returns a number, so 12.5 * 2 gives "25".
                return 12.5;
            case Kind::Boolean:
                return true;
            case Kind::Date:
                // A UTC time, so toISOString gives "2007-05-12T08:30:00.000Z" whatever the
                // machine's time zone is.
                return QDateTime(QDate(2007, 5, 12), QTime(8, 30), Qt::UTC);
            }
            return QVariant();
        });
    const struct
    {
        const char *expression;
        const char *expected;
    } cases[] = {
        {"job.metadata('Xml', '/order/id') + ' ' + job.getString('Jdf', 7)",
         "Xml:/order/id:Print Jdf:7:Print"},
        {"job.getNumber('Jdf', '@Amount') * 2", "25"},
        {"job.getBoolean('Jdf', '@Rush') === true", "true"},
        {"job.getDate('Jdf', '@End').toISOString()", "2007-05-12T08:30:00.000Z"},
        // Nothing to read: "" for strings, null for the others.
        {"JSON.stringify([job.getString('J', 'none'), job.getNumber('J', 'none'), "
         "job.getBoolean('J', 'none'), job.getDate('J', 'none')])",
         "[\"\",null,null,null]"},
    };
    // The expression is printed with any mismatch, since the cases carry no trace.
    for (const auto &c : cases) {
        const ScriptEvaluator::Result result = evaluator.run(c.expression, m_ticket.get());
        EXPECT_EQ(result.value, c.expected) << c.expression << " " << result.error.toStdString();
    }
}

// Each thread has its own engine: an evaluation that never ends on one thread neither
// blocks nor disturbs the evaluations of another, and both threads' jobs stay apart.
TEST_F(ScriptEvaluatorTest, ThreadsEvaluateAtOnce)
{
    // A short limit, so the endless loop on the other thread ends within the test.
    ScriptEvaluator evaluator(1000);
    TicketPtr bob = makeTicket(m_path, "bob");
    ScriptEvaluator::Result endless;
    // endless is written on this thread and read only after the join below.
    std::thread stuck([&] { endless = evaluator.run("while (true) {}", m_ticket.get()); });
    // results holds each racing thread's returned text. Empty text means every evaluation matched.
    const auto results = CorvaneTest::raceOnThreads(
        [&] {
            QString wrong;
            // Alternating the two tickets would show a job leaking from one evaluation or thread
            // into another. The loop stops at the first mismatch.
            for (int i = 0; i < 200 && wrong.isEmpty(); ++i) {
                const bool even = i % 2 == 0;
                const QString expected = even ? "alice" : "bob";
                const ScriptEvaluator::Result result
                    = evaluator.run("job.user", even ? m_ticket.get() : bob.get());
                if (result.value != expected)
                    wrong = result.value + " " + result.error;
            }
            return wrong;
        },
        2);
    stuck.join();
    for (const QString &wrong : results)
        EXPECT_TRUE(wrong.isEmpty()) << wrong.toStdString();
    EXPECT_FALSE(endless.ok);
    // The timeout message names the limit in milliseconds.
    EXPECT_TRUE(endless.error.contains("longer than 1000 ms")) << endless.error.toStdString();
}

// Scripts that never end, recurse without end or ask for gigabytes end as failures within
// the time limit (plus the last step that was running), without taking the process down;
// the same thread's engine then evaluates as before. Run on a thread of its own, like
// the server's job threads.
TEST_F(ScriptEvaluatorTest, HostileScriptsEndAsFailures)
{
    const int limitMs = 1000;
    ScriptEvaluator evaluator(limitMs);
    const QString timeout = "longer than 1000 ms";
    const QString tooLarge = "RangeError: result too large";
    // An expected text may hold alternatives separated by '|'; a case passes if the error contains
    // any one of them.
    const std::vector<Case> cases = {
        {"while (true) {}", timeout},
        {"for (;;) { try { for (;;) {} } catch (e) {} }", timeout},
        {"({ toString: function () { for (;;) {} } })", timeout},
        {"function f() { return f(); } f()", "RangeError: Maximum call stack size exceeded"},
        // Strict mode makes that recursion a loop the engine never interrupts, and code from
        // strings would escape the check for it.
        {"'use strict'; function f() { return f(); } f()", "strict mode"},
        {"class A { static f() { return A.f(); } } A.f()", "strict mode"},
        {"eval('1 + 1')", "EvalError"},
        {"new Function('return 1')()", "EvalError"},
        {"(function* () {}).constructor('yield 1')", "EvalError"},
        // Building the nesting alone may take the whole limit on a loaded machine.
        {"var a = []; for (var i = 0; i < 1e6; ++i) a = [a]; String(a)",
         "RangeError: Maximum call stack size exceeded|" + timeout},
        {"'x'.repeat(1 << 30)", tooLarge},
        {"'x'.padStart(1 << 30)", tooLarge},
        // Stopped by time or, on a fast machine, by the memory it takes.
        {"var s = 'x'; while (true) s += s;", "and was stopped"},
        {"new Array(1e9).join('x')", tooLarge},
        {"new Array(1e9).map(function (x) { return x; })", tooLarge},
        {"JSON.stringify([new Array(1e8)])", tooLarge},
        {"typeof Uint8Array + typeof ArrayBuffer + typeof Proxy",
         QString()}, // not failures: absent
        {"1 +", "SyntaxError"},
        {"throw new Error('boom')", "line 1: Error: boom"},
    };
    // All cases run on one new thread, so they share that thread's engine, as the comment above
    // the test says.
    std::thread worker([&] {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.expression);
            QElapsedTimer timer;
            timer.start();
            const ScriptEvaluator::Result result = evaluator.run(c.expression, m_ticket.get());
            const qint64 elapsed = timer.elapsed();
            // An empty expected means the names are simply absent: three typeof results of
            // "undefined", joined.
            if (c.expected.isEmpty()) {
                EXPECT_EQ(result.value, "undefinedundefinedundefined");
            } else {
                EXPECT_FALSE(result.ok);
                const QStringList expected = c.expected.split('|');
                EXPECT_TRUE(std::any_of(expected.cbegin(), expected.cend(),
                                        [&](const QString &e) { return result.error.contains(e); }))
                    << result.error.toStdString();
            }
            // Three times the limit leaves room for the step that was running when the limit
            // passed.
            EXPECT_LT(elapsed, 3 * limitMs);
            // After every hostile case a plain evaluation on the same thread must still give
            // "alice1".
            const ScriptEvaluator::Result next = evaluator.run("job.user + 1", m_ticket.get());
            EXPECT_EQ(next.value, "alice1") << next.error.toStdString();
        }
        // A function run often is compiled to machine code, whose loops stop as well.
        for (int i = 0; i < 4; ++i) {
            QElapsedTimer timer;
            timer.start();
            EXPECT_FALSE(evaluator.run("(function () { while (true) {} })()", m_ticket.get()).ok);
            EXPECT_LT(timer.elapsed(), 3 * limitMs);
        }
    });
    worker.join();
}

TEST_F(ScriptEvaluatorTest, ErrorsGoToTheJobLogOfTheScope)
{
    ScriptEvaluator evaluator(5000);
    RecordingLog outer;
    RecordingLog inner;
    MessageRecorder recorder;
    // The count is per thread, so it is read first and only the change is compared at the end.
    const quint64 failures = ScriptEvaluator::failuresOnThisThread();
    {
        // Failures go to the innermost scope that is open at the time.
        ScriptLogScope scope(&outer);
        {
            ScriptLogScope nested(&inner);
            // evaluate() returns "" on failure; the third argument is the context added to the
            // message.
            EXPECT_EQ(evaluator.evaluate("throw new Error('boom')", m_ticket.get(), "file filter"),
                      "");
        }
        // A success writes nothing to any log.
        EXPECT_EQ(evaluator.evaluate("job.user", m_ticket.get(), "file filter"), "alice");
        // The inner scope has already ended, so this syntax error goes to the outer log.
        EXPECT_EQ(evaluator.evaluate("nothing(", m_ticket.get(), "file filter"), "");
    }
    ASSERT_EQ(inner.taken().size(), 1);
    const auto [message, severity] = inner.taken().first();
    EXPECT_EQ(message.module, "ScripterControl");
    EXPECT_EQ(message.operation, "Evaluating a script expression");
    EXPECT_EQ(message.argument, "line 1: Error: boom (file filter)");
    EXPECT_EQ(severity, SevError);
    // The record is rebuilt from the message so that the formatted line a reader of the log sees
    // can be checked.
    LogRecord record;
    record.module = message.module;
    record.operation = message.operation;
    record.argument = message.argument;
    record.type = severityWord(severity);
    EXPECT_EQ(ILogInterface::formatMessage(record),
              "Error while evaluating a script expression: line 1: Error: boom (file filter)");
    ASSERT_EQ(outer.taken().size(), 1);
    EXPECT_TRUE(outer.taken().first().first.argument.contains("SyntaxError"));
    // While a scope is open nothing reaches the message chain.
    EXPECT_TRUE(recorder.reports().isEmpty());

    // Without a scope: the message chain.
    EXPECT_EQ(evaluator.evaluate("throw new Error('boom')", m_ticket.get(), "file filter"), "");
    const QList<CorvaneTest::Report> reports
        = recorder.find("Error while evaluating a script expression");
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports.first().level, MessError);
    EXPECT_EQ(reports.first().value("Error"), "line 1: Error: boom");
    EXPECT_EQ(reports.first().value("Context"), "file filter");
    // The closed outer scope gets nothing more.
    EXPECT_EQ(outer.taken().size(), 1);
    // Callers tell a failed expression from an empty result by this count.
    EXPECT_EQ(ScriptEvaluator::failuresOnThisThread(), failures + 3);
    // An empty result that did not fail adds nothing to the count.
    EXPECT_EQ(evaluator.evaluate("''", m_ticket.get(), "file filter"), "");
    EXPECT_EQ(ScriptEvaluator::failuresOnThisThread(), failures + 3);
}

TEST_F(ScriptEvaluatorTest, InstalledEvaluatorServesFieldsAndFilters)
{
    {
        ScriptEvaluator evaluator(5000);
        ScriptEvaluator other(5000);
        evaluator.install();
        // uninstall() on an evaluator that is not installed leaves the installed one in place.
        other.uninstall(); // not the installed one: changes nothing
        ASSERT_EQ(IScriptExpressionEvaluator::instance(), &evaluator);

        std::unique_ptr<Flow> flow(Flow::openFromString(
            "<Data Id=\"1\"><Header><Fields><Name>Test flow</Name></Fields></Header>"
            "<Object Id=\"1\" Class=\"object\"><Fields><Name>Namer</Name>"
            "<Folder Subtype=\"scriptexp\" Editor=\"inline;scriptexp\"><![CDATA["
            "<ValueDescription Type=\"scriptexp\"><Value>\"Order_\" + job.user + \"_\" + "
            "job.body</Value></ValueDescription>]]></Folder>"
            "</Fields></Object></Data>"));
        ASSERT_NE(flow, nullptr);
        // The field's value is a script expression: "Order_" + "alice" + "_" + "Report.Final".
        EXPECT_EQ(flow->getFlowObject("1").getFieldAsString("Folder", m_ticket.get()),
                  "Order_alice_Report.Final");

        // A filter reads "true" as a pass.
        const QString text = m_dir.filePath("notes.txt");
        ASSERT_TRUE(CorvaneTest::writeFile(text, "x"));
        std::unique_ptr<IFileFilter> filter(
            FileFilter::getScriptexpFilter({"job.extension.toLowerCase() == \"pdf\""}));
        ASSERT_NE(filter, nullptr);
        // job.extension here reads the name of the file being checked: "PDF" lowercased passes and
        // "txt" does not.
        filter->useEmptyTicket = true;
        EXPECT_TRUE(filter->matches(QFileInfo(m_path)));
        EXPECT_FALSE(filter->matches(QFileInfo(text)));
    }
    // Once the installed evaluator is destroyed at the end of the scope, no instance remains.
    EXPECT_EQ(IScriptExpressionEvaluator::instance(), nullptr);
}

} // namespace
