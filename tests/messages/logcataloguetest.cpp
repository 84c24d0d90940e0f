/*
 * Tests for the job-log message catalogue behind ILogInterface::formatMessage and formatModule,
 * which turn a record's type, module and operation into user-facing text and place its argument
 * into that text. A table of cases fixes the text for each module group and the fall-back to the
 * plain operation word. Other tests cover how the argument is inserted, the shape of the keys from
 * messageCatalogueKeys, translation through an installed QTranslator, the severityWord mapping,
 * the shortcut overloads that forward to sendLogMessage, and formatting from several threads at
 * once. The helpers record and format build a LogRecord from Latin-1 strings, so each case fits on
 * one line.
 */
#include "messages/iloginterface.h"
#include "messages/logmessage.h"
#include "messages/messagecatalogue_p.h"

#include <QCoreApplication>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTranslator>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace CVCore;

namespace
{

// Fills only the four fields the cases vary; every other LogRecord field keeps its default value.
LogRecord record(const char *type, const char *module, const char *operation,
                 const QString &argument = QString())
{
    LogRecord r;
    r.type = QString::fromLatin1(type);
    r.module = QString::fromLatin1(module);
    r.operation = QString::fromLatin1(operation);
    r.argument = argument;
    return r;
}

// Shortcut that builds the record and formats it in one step.
QString format(const char *type, const char *module, const char *operation,
               const QString &argument = QString())
{
    return ILogInterface::formatMessage(record(type, module, operation, argument));
}

// One row of kFormatCases. type, module and operation are read as Latin-1 and argument and
// expected as UTF-8, matching the conversions in the FormatMessage test.
struct FormatCase
{
    const char *type;
    const char *module;
    const char *operation;
    const char *argument;
    const char *expected;
};

// One case per module group against the texts as users know them, plus the fall-backs.
const FormatCase kFormatCases[] = {
    // Operation alone, under no module and under any module
    {"info", "", "Copy", "", "File or folder was copied to destination folder"},
    {"info", "FTP", "Copy", "", "File or folder was copied to destination folder"},
    {"warning", "Name", "Remove", "busy", "Warning while removing file or folder: busy"},
    {"error", "", "Initialization", "no license", "Can't initialize: no license"},
    {"error", "", "Terminate", "signal 9", "Configurator was terminated: signal 9"},
    // Module groups
    {"info", "Control", "Load plugins", "Zip", "Configurator Zip was loaded"},
    {"error", "Control", "AlertConnect", "refused", "Alert can't be sent. Connect error: refused"},
    {"info", "Control", "AcceptClient", "", "ZARVELclient accepted"},
    {"error", "ScripterControl", "ScripterStartup", "x", "Failed to start Scripter"},
    {"info", "ScripterControl", "Script run up", "hello world", "hello world"},
    {"error", "Move", "Calculate", "x", "File priority can not be calculated"},
    {"error", "Email", "Receive:Delete", "gone", "Receiving: can't delete message from host: gone"},
    {"warning", "Email", "Compress", "full", "Warning while compressed job folder: full"},
    {"info", "FTP", "Send:Upload", "a.pdf", "Uploading: file or folder uploaded"},
    {"error", "FTP", "Send:Upload", "550 denied",
     "Uploading: can't upload file or folder: 550 denied"},
    {"error", "FTP", "Receive:Clean up", "x", "Downloading: can't cleaned up: x"},
    {"info", "FTP", "Receive:Set proxy info", "", "Downloading: proxy settings was set"},
    {"error", "Metadata", "MDPickup::AttachDataset", "x", "Failed to attach metadata to asset"},
    {"info", "PDFspy", "MDPickup::AttachDataset", "", "Metadata was attached to asset"},
    {"error", "Acrobat", "Script done", "line 3", "Script error: line 3"},
    {"error", "Illustrator", "Script done", "line 3", "Script returns error: line 3"},
    {"warning", "InDesign", "Script done", "w", "Warning while execution script: w"},
    {"progress", "Distiller", "Distill", "42 %", "42 %"},
    {"info", "Distiller", "Distill", "x", "File was distilled"},
    {"warning", "Photoshop", "Minimize", "ignored", "Warning while minimizing Photoshop"},
    {"info", "Pitstop Server", "Pitstop:Process file", "a.pdf", "Processing pdf file: a.pdf"},
    {"info", "pdfInspektor", "Start", "", "pdfInspektor started"},
    {"error", "PDFspy", "Start", "missing", "Can't start PDFspy: missing"},
    // Types without a text keep the operation word
    {"start", "", "Copy", "x", "Copy"},
    {"end", "Control", "Start flow", "x", "Start flow"},
    {"progress", "", "Copy", "x", "Copy"},
    {"progress", "FTP", "Send:Upload", "x", "Send:Upload"},
    {"info", "", "Terminate", "x", "Terminate"},
    {"warning", "Control", "Process flow", "x", "Process flow"},
    {"error", "Control", "CleanUp", "x", "CleanUp"},
    {"", "", "Copy", "", "Copy"},
    // Unknown words, wrong module, case: all exact
    {"info", "Name", "Renamed to b.pdf", "x", "Renamed to b.pdf"},
    {"info", "Client", "Connected", "", "Connected"},
    {"info", "Email", "Send:Upload", "", "Send:Upload"},
    {"info", "", "Start flow", "", "Start flow"},
    {"info", "", "copy", "", "copy"},
    {"Info", "", "Copy", "", "Copy"},
    {"info", "ftp", "Send:Upload", "", "Send:Upload"},
    {"info", "FTP", "Send:Upload ", "", "Send:Upload"},
    {"info", "Nowhere", "Nothing", "", "Nothing"},
    // White space: simplified after the argument went in
    {"info", "Name", "  Rename   the\tfile  ", "", "Rename the file"},
    {"error", "Control", "Start flow", "", "Flow can't be started:"},
    {"error", "Control", "Start flow", "  bad\n\n  flow ", "Flow can't be started: bad flow"},
};

TEST(LogCatalogueTest, FormatMessage)
{
    for (const FormatCase &c : kFormatCases) {
        // The table rows have no names, so the trace labels a failure with the row's type, module
        // and operation.
        SCOPED_TRACE(
            QStringLiteral("%1 | %2 | %3")
                .arg(QLatin1String(c.type), QLatin1String(c.module), QLatin1String(c.operation))
                .toStdString());
        EXPECT_EQ(format(c.type, c.module, c.operation, QString::fromUtf8(c.argument)),
                  QString::fromUtf8(c.expected));
    }
}

TEST(LogCatalogueTest, ArgumentIsInsertedOnceAndLiterally)
{
    const QString argument = QStringLiteral("50%1 %2 %L1 done");
    // The markers %1, %2 and %L1 inside the argument stay as written: the argument is placed into
    // the text once and never scanned again.
    EXPECT_EQ(format("warning", "", "Copy", argument),
              QStringLiteral("Warning while copying file or folder: 50%1 %2 %L1 done"));
    // For an operation whose whole text is the argument, the argument comes back unchanged,
    // markers and all.
    EXPECT_EQ(format("info", "ScripterControl", "Script run up", QStringLiteral("%1%1")),
              QStringLiteral("%1%1"));
    // A text without a place marker ignores the argument, even one with markers in it.
    EXPECT_EQ(format("error", "", "Copy", QStringLiteral("%1")),
              QStringLiteral("File or folder can't be copied to destination folder"));
}

// The command-line applications share their wording; only the name in "Start" differs.
TEST(LogCatalogueTest, ApplicationModulesFollowOnePattern)
{
    // name is the word shown in the Start texts and can differ from the module key: PDFCreator
    // shows as "PDF Creator". error is the one text that varies between applications, with %1
    // where the argument goes.
    struct Application
    {
        const char *module;
        const char *name;
        const char *operation;
        const char *error;
    };
    const Application applications[] = {
        {"pdfColorConvert", "pdfColorConvert", "Convert", "Error while processing file: %1"},
        {"pdfCorrect", "pdfCorrect", "Correct", "Error while processing file: %1"},
        {"PDF Enhancer", "PDF Enhancer", "Enhance", "File can't be processed: %1"},
        {"pdfInspektor", "pdfInspektor", "Inspect", "File can't be processed: %1"},
        {"PDFCreator", "PDF Creator", "Create", "File can't be processed: %1"},
        {"PDFServerToolkit", "PDF Server Toolkit", "Distill", "File can't be processed: %1"},
        {"PDFspy", "PDFspy", "Spy", "File can't be processed: %1"},
        {"FlightCheck", "FlightCheck", "Flight check", "File can't be processed: %1"},
    };
    // One argument is used for every type, so the cases that drop it show which texts have no
    // place marker.
    const QString arg = QStringLiteral("exit 3");
    for (const Application &a : applications) {
        SCOPED_TRACE(a.module);
        const QString name = QLatin1String(a.name);
        // The info text for Start drops the argument: it is only the name followed by " started".
        EXPECT_EQ(format("info", a.module, "Start", arg), name + QLatin1String(" started"));
        EXPECT_EQ(format("warning", a.module, "Start", arg),
                  QStringLiteral("Warning while starting %1: exit 3").arg(name));
        EXPECT_EQ(format("error", a.module, "Start", arg),
                  QStringLiteral("Can't start %1: exit 3").arg(name));
        // The info text for the application's own operation drops the argument as well.
        EXPECT_EQ(format("info", a.module, a.operation, arg), QStringLiteral("File was processed"));
        EXPECT_EQ(format("warning", a.module, a.operation, arg),
                  QStringLiteral("Warning while processing file: exit 3"));
        // Built from the row's pattern with QString::arg, so "exit 3" takes the place of %1.
        EXPECT_EQ(format("error", a.module, a.operation, arg),
                  QString::fromLatin1(a.error).arg(arg));
    }
}

TEST(LogCatalogueTest, CatalogueHas109DistinctKeys)
{
    // Each key is a module and operation pair. An empty module means the operation matches under
    // any module: in the table, "Copy" under FTP gives the same text as under no module.
    const QList<QPair<QString, QString>> keys = messageCatalogueKeys();
    EXPECT_EQ(keys.size(), 109);
    // Building a set from the list finds duplicates: if both sizes are 109, no pair occurs twice.
    const QSet<QPair<QString, QString>> distinct(keys.cbegin(), keys.cend());
    EXPECT_EQ(distinct.size(), 109);
    // The size reported by the catalogue must agree with the length of its key list.
    EXPECT_EQ(messageCatalogueSize(), 109);

    // The groups with and without a module share no operation word; otherwise an entry
    // could match twice and the result would depend on the order of the look-ups.
    QSet<QString> alone;
    // Collects the operation words of the keys that have no module.
    for (const auto &key : keys) {
        if (key.first.isEmpty())
            alone.insert(key.second);
    }
    // Sixteen distinct operation words are registered with no module.
    EXPECT_EQ(alone.size(), 16);
    for (const auto &key : keys) {
        if (!key.first.isEmpty()) {
            EXPECT_FALSE(alone.contains(key.second)) << key.second.toStdString();
        }
    }
}

// Rules every key obeys: each has a text for some type, none for "start" or "end", only one
// has a progress text, and the transfer modules prefix the direction.
TEST(LogCatalogueTest, EveryKeyFollowsTheCatalogueRules)
{
    // One fixed argument, so a text can be compared with the bare operation word whether or not it
    // includes the argument.
    const QString arg = QStringLiteral("ARG");
    int progressTexts = 0;
    for (const auto &key : messageCatalogueKeys()) {
        const QString &module = key.first;
        const QString &operation = key.second;
        SCOPED_TRACE((module + QLatin1Char('|') + operation).toStdString());
        // Formats the current key under the given type, keeping module, operation and argument
        // fixed.
        auto formatted = [&](const char *type) {
            LogRecord r;
            r.type = QLatin1String(type);
            r.module = module;
            r.operation = operation;
            r.argument = arg;
            return ILogInterface::formatMessage(r);
        };

        QStringList texts;
        for (const char *type : {"info", "warning", "error"}) {
            const QString text = formatted(type);
            // A result equal to the operation word is the fall-back, which means the catalogue has
            // no text for that type.
            if (text != operation)
                texts.append(text);
        }
        // Each key must give a text for at least one of info, warning and error.
        EXPECT_FALSE(texts.isEmpty());
        EXPECT_EQ(formatted("start"), operation);
        EXPECT_EQ(formatted("end"), operation);
        // Counts the keys that have their own progress text; in the table that is Distiller with
        // Distill, whose progress text is just the argument.
        if (formatted("progress") != operation)
            ++progressTexts;

        // The prefix is chosen from module and direction: Email uses Receiving and Sending, FTP
        // uses Downloading and Uploading. Every other key leaves it empty and is not checked.
        QString prefix;
        if (module == QLatin1String("Email") && operation.startsWith(QLatin1String("Receive:")))
            prefix = QStringLiteral("Receiving: ");
        else if (module == QLatin1String("Email") && operation.startsWith(QLatin1String("Send:")))
            prefix = QStringLiteral("Sending: ");
        else if (module == QLatin1String("FTP") && operation.startsWith(QLatin1String("Receive:")))
            prefix = QStringLiteral("Downloading: ");
        else if (module == QLatin1String("FTP") && operation.startsWith(QLatin1String("Send:")))
            prefix = QStringLiteral("Uploading: ");
        // Each transfer key must give all three texts, and every one of them must begin with its
        // prefix.
        if (!prefix.isEmpty()) {
            EXPECT_EQ(texts.size(), 3);
            for (const QString &text : texts)
                EXPECT_TRUE(text.startsWith(prefix)) << text.toStdString();
        }
    }
    EXPECT_EQ(progressTexts, 1);
}

TEST(LogCatalogueTest, FormatModule)
{
    // Names in the formatModule table are replaced. Any other name, including one that differs
    // only in case or white space, and the empty string, come back unchanged.
    const struct
    {
        const char *module;
        const char *expected;
    } cases[] = {
        {"Email", "Email send/receive"},
        {"Control", "Server control"},
        {"Name", "Naming files"},
        {"XSLT transform", "XSLT transform"},
        {"Pitstop Server", "PitStop Server"},
        {"pdfInspektor", "callas pdfInspektor"},
        // Not in the table: unchanged, white space included
        {"Metadata", "Metadata"},
        {"email", "email"},
        {"  Odd  word ", "  Odd  word "},
        {"", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ILogInterface::formatModule(QString::fromLatin1(c.module)),
                  QString::fromLatin1(c.expected))
            << c.module;
    }
}

// Shows what passes through translation: upper-cases every text of the catalogue's context.
class UpperCaseTranslator : public QTranslator
{
public:
    // Overridden to report that the translator holds translations.
    bool isEmpty() const override { return false; }
    // Only the context "QObject" is changed. Any other context gets an empty string, which Qt
    // treats as having no translation.
    QString translate(const char *context, const char *sourceText, const char *, int) const override
    {
        if (qstrcmp(context, "QObject") != 0)
            return QString();
        return QString::fromUtf8(sourceText).toUpper();
    }
};

TEST(LogCatalogueTest, TextsAreTranslatedBeforeTheArgumentGoesIn)
{
    UpperCaseTranslator translator;
    // Installed only for the four calls below and removed before the checks, which then compare
    // the captured strings.
    ASSERT_TRUE(QCoreApplication::installTranslator(&translator));
    const QString upload = format("error", "FTP", "Send:Upload", QStringLiteral("550 denied"));
    const QString unknown = format("info", "Name", "renamed", QString());
    const QString module = ILogInterface::formatModule(QStringLiteral("Email"));
    const QString unknownModule = ILogInterface::formatModule(QStringLiteral("Metadata"));
    QCoreApplication::removeTranslator(&translator);

    // Only the catalogue text is upper-cased; "550 denied" stays as given because the argument
    // goes in after translation.
    EXPECT_EQ(upload, QStringLiteral("UPLOADING: CAN'T UPLOAD FILE OR FOLDER: 550 denied"));
    // An operation with no catalogue entry comes back as given, so the fall-back word is not
    // translated.
    EXPECT_EQ(unknown, QStringLiteral("renamed"));
    EXPECT_EQ(module, QStringLiteral("EMAIL SEND/RECEIVE"));
    // A module name outside the table is likewise not translated.
    EXPECT_EQ(unknownModule, QStringLiteral("Metadata"));
}

TEST(LogCatalogueTest, SeverityWords)
{
    EXPECT_EQ(severityWord(SevInfo), QStringLiteral("info"));
    EXPECT_EQ(severityWord(SevWarning), QStringLiteral("warning"));
    EXPECT_EQ(severityWord(SevError), QStringLiteral("error"));
    EXPECT_EQ(severityWord(SevStart), QStringLiteral("start"));
    EXPECT_EQ(severityWord(SevProgress), QStringLiteral("progress"));
    EXPECT_EQ(severityWord(SevEnd), QStringLiteral("end"));
    // The value 6 is past SevEnd and maps to "info".
    EXPECT_EQ(severityWord(static_cast<Severity>(6)), QStringLiteral("info"));
}

// Records what the shortcuts hand to the one virtual operation that writes.
class CallRecorder : public ILogInterface
{
public:
    // Keeps a copy of each message together with the severity and the output pointer exactly as
    // the shortcut passed them.
    struct Call
    {
        LogMessage message;
        Severity severity;
        QString *output;
    };
    QList<Call> calls;

    // The other virtual functions are left empty so the class can be created.
    void setProgressValue(unsigned char) override { }
    void sendLogMessage(const LogMessage &message, Severity severity, QString *output) override
    {
        calls.append({message, severity, output});
    }
    void setProgressLabel(const QString &) override { }
    void changeJobParameters(const JobRecord &) override { }
};

// Field order matches the column comment above the expected table in ShortcutsFillOnlyTheirFields.
QStringList fields(const LogMessage &m)
{
    return {m.module, m.operation, m.argument,  m.ticket, m.flow,   m.element,
            m.user,   m.folder,    m.outfolder, m.file,   m.outfile};
}

TEST(LogCatalogueTest, ShortcutsFillOnlyTheirFields)
{
    CallRecorder log;
    QString output;
    const QString op = QStringLiteral("op");
    const QString arg = QStringLiteral("arg");
    const QString file = QStringLiteral("a.pdf");

    log.sendLogMessageForModule(QStringLiteral("FTP"), op, arg, SevWarning, &output);
    // This overload takes no output and passes null, as outputs[1] expects.
    log.sendLogMessageOpWithArg(op, arg, SevError);
    log.sendLogMessageOpWithArg(op, arg, file, SevStart, &output);
    // The arguments after the severity-less part go file, folder, outfile, outfolder: "/in" lands
    // in folder, "b.pdf" in outfile and "/out" in outfolder.
    log.sendLogMessageOpWithArg(op, arg, file, QStringLiteral("/in"), QStringLiteral("b.pdf"),
                                QStringLiteral("/out"), SevEnd, &output);
    ASSERT_EQ(log.calls.size(), 4);

    // module, operation, argument, ticket, flow, element, user, folder, outfolder, file, outfile
    const QStringList expected[] = {
        {"FTP", "op", "arg", "", "", "", "", "", "", "", ""},
        {"", "op", "arg", "", "", "", "", "", "", "", ""},
        {"", "op", "arg", "", "", "", "", "", "", "a.pdf", ""},
        {"", "op", "arg", "", "", "", "", "/in", "/out", "a.pdf", "b.pdf"},
    };
    const Severity severities[] = {SevWarning, SevError, SevStart, SevEnd};
    // The output pointer is forwarded as given, not replaced with one of the recorder's own.
    QString *outputs[] = {&output, nullptr, &output, &output};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(fields(log.calls[i].message), expected[i]);
        EXPECT_EQ(log.calls[i].severity, severities[i]);
        EXPECT_EQ(log.calls[i].output, outputs[i]);
    }
}

// Run on its own (as CTest does), the threads also race for the first build of the tables.
TEST(LogCatalogueTest, ConcurrentFormatting)
{
    // Covers a simplified double space, an argument holding a marker, a progress text, a start
    // fall-back and an unknown operation with extra white space.
    const QList<LogRecord> records = {
        record("info", "FTP", "Send:Upload", QStringLiteral("a.pdf")),
        record("error", "Control", "Start flow", QStringLiteral("no  input")),
        record("warning", "", "Copy", QStringLiteral("%2")),
        record("progress", "Distiller", "Distill", QStringLiteral("7")),
        record("start", "Email", "Receive:Connect"),
        record("info", "Nowhere", "  unknown  op "),
    };
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    // Each thread counts itself in and then spins until all four have arrived, so their first
    // calls overlap as closely as possible.
    std::atomic<int> ready {0};
    std::vector<QStringList> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ++ready;
            while (ready.load() < kThreads) { } // start together
            for (int round = 0; round < kRounds; ++round) {
                for (qsizetype i = 0; i < records.size(); ++i) {
                    const QString text = ILogInterface::formatMessage(records[i]);
                    // Round 0 records each text. Later rounds add a marker line only when a text
                    // differs, so the list equals expected only if every round matched the first.
                    if (round == 0)
                        results[t].append(text);
                    else if (text != results[t][i])
                        results[t].append(QStringLiteral("changed in round %1").arg(round));
                }
                // formatModule is checked in every round as well; the expected name is "FTP
                // download/upload".
                if (ILogInterface::formatModule(QStringLiteral("FTP"))
                    != QLatin1String("FTP download/upload"))
                    results[t].append(QStringLiteral("module name changed"));
            }
        });
    }
    // Join before reading results, since every thread writes only to its own list.
    for (std::thread &thread : threads)
        thread.join();

    const QStringList expected = {
        QStringLiteral("Uploading: file or folder uploaded"),
        QStringLiteral("Flow can't be started: no input"),
        QStringLiteral("Warning while copying file or folder: %2"),
        QStringLiteral("7"),
        QStringLiteral("Receive:Connect"),
        QStringLiteral("unknown op"),
    };
    // Every thread must end with exactly the six first-round texts and no added marker lines.
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(results[t], expected) << "thread " << t;
}

} // namespace
