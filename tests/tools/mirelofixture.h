/*
 * Gives each test a private temporary folder holding a settings.ini and a flows.xml for one mirelo
 * server, and runs the server binary in that folder as a child process. Static builders return XML
 * text: flow() wraps Object elements made by folder(), connection() and element(), whose fields
 * come from lights(), patterns(), script() and field(). writeFlows() or writeFlowsFile() then
 * write the file. mirelo(), once() and log() run the binary to its end and go through m_runAs once
 * runAsNobody() has filled it, while startServer() leaves it running. ticketFile(), ticketOf(),
 * activeFile(), entries() and plainNames() read what the server left under dataRoot().
 */
#ifndef CORVANE_MIRELOFIXTURE_H
#define CORVANE_MIRELOFIXTURE_H

// A folder with a settings file and a flows file for one mirelo server, and the helpers
// that write flows, run the server as a process and read what it left behind.

#include "common/testutil.h"

#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace CorvaneTest {


// Splits a job name the server made: an underscore, five digits or capitals, an underscore, then
// the plain name as group 1. For example "_AB12C_brochure.pdf" gives "brochure.pdf", and
// ticketFile() takes "AB12C" as the id; a name without that prefix does not match.
const QRegularExpression kJobName(QStringLiteral("^_[0-9A-Z]{5}_(.+)$"));

// Outcome of one process after finish(): the exit code, or -1 when the process crashed or was
// killed, and whatever was still unread on stdout and stderr, decoded as UTF-8.
struct ToolRun
{
    int exitCode = -1;
    QString out;
    QString err;
};

// A folder with a settings file and a flows file for one server; every path the
// server touches lies inside it.
class MireloFixture : public ::testing::Test
{
protected:
    // Runs before each test body. The defaults scan every 20 ms and take a file after 30 ms so
    // tests stay short; a test that needs other values calls writeSettings() again, which replaces
    // the whole file.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        writeSettings(QStringLiteral("ScanFolderEveryMilliseconds=20\n"
                                     "ProcessFileOnlyAfterMilliseconds=30\n"));
    }

    QString path(const QString &name) const { return m_dir.filePath(name); }
    QString dataRoot() const { return path(QStringLiteral("data")); }
    QString settingsFile() const { return path(QStringLiteral("settings.ini")); }
    QString flowsFile() const { return path(QStringLiteral("flows.xml")); }

    // `extra` lands in [ApplicationData] right after the root line and `testing` under [Testing].
    // `extra` may open further sections such as [Processing], which then sit before [Testing]. The
    // two-argument arg() fills %1 and %2 in one pass, so a percent sign inside either value is not
    // replaced again.
    void writeSettings(const QString &testing, const QString &extra = QString())
    {
        // An ASSERT in a void helper returns only from the helper: the failure is recorded, but
        // the calling test goes on.
        ASSERT_TRUE(writeFile(settingsFile(),
                              QStringLiteral("[ApplicationData]\nApplicationDataRoot=data\n%1\n"
                                             "[Testing]\n%2")
                                  .arg(extra, testing)
                                  .toUtf8()));
    }

    // `objects` are the Object elements of one flow named "Demo".
    void writeFlows(const QString &objects)
    {
        writeFlowsFile(flow(QStringLiteral("1"), QStringLiteral("Demo"), objects));
    }
    void writeFlowsFile(const QString &flows)
    {
        ASSERT_TRUE(writeFile(flowsFile(),
                              (QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                              "<TarselFlows>\n")
                               + flows + QStringLiteral("</TarselFlows>\n"))
                                  .toUtf8()));
    }
    // %2 appears twice, so the name fills both Name and FlowFolder: flow("2", "Second", ...) gives
    // FlowFolder Second_2. `objects` goes in unescaped and must already be XML. Because the
    // multi-argument arg() does not rescan its replacements, a literal %1 inside `objects`
    // survives for a later arg().
    static QString flow(const QString &id, const QString &name, const QString &objects)
    {
        return QStringLiteral("<Data Id=\"%1\"><Header><Fields><Name>%2</Name>"
                              "<FlowFolder>%2_%1</FlowFolder></Fields></Header>%3</Data>\n")
            .arg(id, name, objects);
    }
    static QString folder(const QString &id, const QString &name, const QString &fields)
    {
        return QStringLiteral("<Object Id=\"%1\" Class=\"object\"><Fields><Type>Folder</Type>"
                              "<Name>%2</Name>%3</Fields></Object>\n")
            .arg(id, name, fields);
    }
    static QString connection(const QString &id, const QString &type, const QString &name,
                              const QString &from, const QString &to, const QString &fields = {})
    {
        return QStringLiteral("<Object Id=\"%1\" Class=\"connection\"><Fields><Type>%2</Type>"
                              "<Name>%3</Name><Sourceobject>%4</Sourceobject>"
                              "<Destobject>%5</Destobject>%6</Fields></Object>\n")
            .arg(id, type, name, from, to, fields);
    }
    static QString lights(const QString &kind, bool success, bool warning, bool error)
    {
        auto yes = [](bool on) { return on ? QStringLiteral("Yes") : QStringLiteral("No"); };
        return QStringLiteral("<TrafficType>%1</TrafficType><Success>%2</Success>"
                              "<Warning>%3</Warning><Error>%4</Error>")
            .arg(kind, yes(success), yes(warning), yes(error));
    }
    // The pattern goes unescaped into a CDATA section that itself carries ValueDescription XML, so
    // it must not contain markup characters or ]]>.
    static QString patterns(const QString &pattern)
    {
        return QStringLiteral("<IncludeMask><![CDATA[<ValueDescription Type=\"patterns\">"
                              "<Value>%1</Value></ValueDescription>]]></IncludeMask>")
            .arg(pattern);
    }

    // Waits up to timeoutMs; after that it kills the process and waits again within Qt's default
    // limit, so a hung server still yields a result. Output already read, for example by
    // waitForOutput(), is not in run.out, which is why tests join `out` with the result's out.
    static ToolRun finish(QProcess &process, int timeoutMs)
    {
        ToolRun run;
        if (!process.waitForFinished(timeoutMs)) {
            process.kill();
            process.waitForFinished();
        }
        run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        run.out = QString::fromUtf8(process.readAllStandardOutput());
        run.err = QString::fromUtf8(process.readAllStandardError());
        return run;
    }

    // Blocks until the binary ends or timeoutMs passes, and relative paths in `arguments` resolve
    // against m_dir. With m_runAs set, its first entry becomes the program, and the rest, then the
    // server path, then `arguments` become its argument list: setpriv --reuid=65534 ... --
    // MIRELO_PATH arguments.
    ToolRun mirelo(const QStringList &arguments, int timeoutMs = 30000)
    {
        QProcess process;
        process.setWorkingDirectory(m_dir.path());
        if (m_runAs.isEmpty())
            process.start(QStringLiteral(MIRELO_PATH), arguments);
        else
            process.start(m_runAs.first(),
                          m_runAs.mid(1) + QStringList {QStringLiteral(MIRELO_PATH)} + arguments);
        return finish(process, timeoutMs);
    }

    // From here on, mirelo() runs the server as the unprivileged user "nobody" (through
    // setpriv), for what a root server cannot show: root reads every entry. The test
    // folder, as it is now, is handed to that user, and the folders above it are made
    // passable. False when that cannot be done here.
    bool runAsNobody()
    {
        // Without setpriv, or when chown fails (as it does when the test is not root), the result
        // is false and m_runAs stays empty, so mirelo() keeps starting the server directly.
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        if (setpriv.isEmpty()
            || QProcess::execute(QStringLiteral("chown"),
                                 {QStringLiteral("-R"), QStringLiteral("65534:65534"),
                                  m_dir.path()})
                != 0) {
            return false;
        }
        // Starts at the parent of m_dir and climbs until cdUp() fails or the root is reached,
        // adding execute-for-others to each folder so that the other user can pass through to
        // m_dir; the root itself stays unchanged.
        for (QDir up(m_dir.path()); up.cdUp() && !up.isRoot();) {
            QFile folder(up.path());
            folder.setPermissions(folder.permissions() | QFileDevice::ExeOther);
        }
        // --clear-groups drops supplementary groups, so access rests on the given uid and gid
        // alone; -- ends setpriv's own options.
        const QStringList runAs = {setpriv, QStringLiteral("--reuid=65534"),
                                   QStringLiteral("--regid=65534"),
                                   QStringLiteral("--clear-groups"), QStringLiteral("--")};
        // The build tree may lie where that user cannot reach (a home folder).
        if (QProcess::execute(runAs.first(),
                              runAs.mid(1)
                                  + QStringList {QStringLiteral("test"), QStringLiteral("-x"),
                                                 QStringLiteral(MIRELO_PATH),
                                                 QStringLiteral("-a"), QStringLiteral("-w"),
                                                 m_dir.path()})
            != 0) {
            return false;
        }
        // Set only after both checks pass, so a false return leaves every later mirelo() call as
        // it was.
        m_runAs = runAs;
        return true;
    }
    ToolRun once()
    {
        return mirelo(
            {QStringLiteral("--settings"), settingsFile(), QStringLiteral("--once"), flowsFile()});
    }
    ToolRun log(const QStringList &filter = {})
    {
        return mirelo(
            QStringList {QStringLiteral("--settings"), settingsFile(), QStringLiteral("log")}
            + filter);
    }

    // Starts a server and waits until it runs its flows; stdout is collected in `out`.
    bool startServer(QProcess &server, QString &out, const QStringList &options = {})
    {
        // The process has to stay running, so mirelo() does not fit here, and m_runAs is not
        // applied: a server started this way runs as the test's own user. The result is false when
        // "mirelo: running" does not show within 20 seconds, and `out` then holds what arrived.
        server.setWorkingDirectory(m_dir.path());
        server.start(QStringLiteral(MIRELO_PATH),
                     QStringList {QStringLiteral("--settings"), settingsFile()} + options
                         + QStringList {flowsFile()});
        return waitForOutput(server, out, QStringLiteral("mirelo: running"));
    }
    static bool waitForOutput(QProcess &process, QString &out, const QString &text,
                              int timeoutMs = 20000)
    {
        return waitFor(
            [&] {
                // Waits at most 5 ms per check, appends whatever is readable and searches the
                // whole accumulated text, so a marker split across two reads is still found.
                // Because `out` keeps growing across calls, a later search also matches text from
                // earlier.
                process.waitForReadyRead(5);
                out += QString::fromUtf8(process.readAllStandardOutput());
                return out.contains(text);
            },
            timeoutMs);
    }

    // Visible entries of a folder, as the server sees them.
    static QStringList entries(const QString &folder)
    {
        return QDir(folder).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    }
    // The root element of the job's ticket file, null when there is none.
    QString ticketFile(const QString &jobName) const
    {
        // Takes the five characters after the first underscore as the id and places the ticket
        // under Tickets/<third id character>/<id>.ijt: "_AB12C_x.pdf" gives
        // data/Tickets/1/AB12C.ijt. A name without the prefix yields an empty path; whether the
        // file exists is not checked.
        const QString id = kJobName.match(jobName).hasMatch() ? jobName.mid(1, 5) : QString();
        if (id.isEmpty())
            return {};
        return QDir(dataRoot()).filePath(QStringLiteral("Tickets/%1/%2.ijt").arg(id.at(2)).arg(id));
    }
    // A null element when the name has no id, the read gives no bytes, or the content does not
    // parse; callers check isNull() first.
    QDomElement ticketOf(const QString &jobName) const
    {
        const QString file = ticketFile(jobName);
        if (file.isEmpty())
            return {};
        QDomDocument document;
        const QByteArray bytes = readFile(file);
        if (bytes.isEmpty() || !document.setContent(bytes))
            return {};
        return document.documentElement();
    }
    static QString activeFile(const QDomElement &ticket)
    {
        return ticket.firstChildElement(QStringLiteral("Master"))
            .firstChildElement(QStringLiteral("ActiveFileName"))
            .text();
    }

    // An element of any type, with its fields.
    static QString element(const QString &id, const QString &type, const QString &name,
                           const QString &fields = {})
    {
        return QStringLiteral("<Object Id=\"%1\" Class=\"object\"><Fields><Type>%2</Type>"
                              "<Name>%3</Name>%4</Fields></Object>\n")
            .arg(id, type, name, fields);
    }
    // A field whose value is a script expression.
    static QString script(const QString &field, const QString &expression)
    {
        // %1 both opens and closes the field tag. Unlike patterns(), the expression is
        // HTML-escaped, so && and quotes in it stay valid inside the ValueDescription XML that the
        // CDATA carries.
        return QStringLiteral("<%1 Subtype=\"scriptexp\"><![CDATA[<ValueDescription "
                              "Type=\"scriptexp\"><Value>%2</Value></ValueDescription>]]></%1>")
            .arg(field, expression.toHtmlEscaped());
    }
    static QString field(const QString &name, const QString &value)
    {
        return QStringLiteral("<%1>%2</%1>").arg(name, value.toHtmlEscaped());
    }
    QString flowFolder(const QString &flowName = QStringLiteral("Demo"),
                       const QString &id = QStringLiteral("1")) const
    {
        return dataRoot() + QStringLiteral("/Flows/%1_%2").arg(flowName, id);
    }
    QString queue(const QString &element, const QString &flowName = QStringLiteral("Demo"),
                  const QString &id = QStringLiteral("1")) const
    {
        return flowFolder(flowName, id) + QStringLiteral("/.jobs/") + element;
    }
    // The names of a folder's jobs without their unique prefixes.
    static QStringList plainNames(const QString &folder)
    {
        // Drops the prefix where kJobName matches and keeps other names whole, then sorts, so
        // tests can compare against fixed sorted lists; two jobs with one plain name both appear.
        QStringList names;
        for (const QString &name : entries(folder)) {
            const QRegularExpressionMatch match = kJobName.match(name);
            names.append(match.hasMatch() ? match.captured(1) : name);
        }
        names.sort();
        return names;
    }
    void drop(const QString &folder, const QStringList &names)
    {
        QDir().mkpath(path(folder));
        for (const QString &name : names)
            ASSERT_TRUE(writeFile(path(folder + QLatin1Char('/') + name), name.toUtf8()));
    }
    ToolRun runOnce()
    {
        const ToolRun run = once();
        // EXPECT rather than ASSERT: a failed run is recorded with its output, and the test still
        // goes on to check the folders.
        EXPECT_EQ(run.exitCode, 0) << qPrintable(run.out + run.err);
        return run;
    }
    QString problemFiles() const { return dataRoot() + QStringLiteral("/Problem files"); }

    QTemporaryDir m_dir;
    QStringList m_runAs; // the program and arguments the server is started through, if any
};

} // namespace CorvaneTest

#endif // CORVANE_MIRELOFIXTURE_H
