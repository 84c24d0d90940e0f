// The server against hostile input: flow shapes refused at load: dangerous watched folders, cycles, one folder under two names.

#include "mirelofixture.h"

#include <sys/stat.h>

#include <functional>

using namespace CorvaneTest;

namespace
{

class HostileShapesTest;

// One flows file (or flows path) the server must refuse in part or whole. Every folder
// lies in the test folder: a server that failed to refuse would move only test files.
struct ShapeCase
{
    const char *name;
    // Writes the flows and makes the folders and files of the case, inside the test folder.
    std::function<void(HostileShapesTest &)> setup;
    const char *flowsPath; // relative to the test folder; null: the fixture's flows file
    int exitCode;
    QStringList reports; // parts of stderr, in any order
    QStringList stay; // files that must still be where they were put
    QStringList arrive; // "folder/name": a job from `name` must have reached `folder`
    QStringList absent = {}; // "folder/name": no job from `name` may have reached `folder`
};

// Names the case in test reports instead of dumping its bytes.
void PrintTo(const ShapeCase &c, std::ostream *os)
{
    *os << c.name;
}

class HostileShapesTest : public MireloFixture, public ::testing::WithParamInterface<ShapeCase>
{
public:
    using MireloFixture::connection;
    using MireloFixture::folder;
    using MireloFixture::path;
    using MireloFixture::patterns;
    using MireloFixture::flow;
    using MireloFixture::writeFlows;
    using MireloFixture::writeFlowsFile;

    // Writes a file of the test folder, making its folder.
    void put(const QString &file, const QByteArray &content = "job")
    {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path(file)).path()));
        ASSERT_TRUE(writeFile(path(file), content));
    }
    static QString at(const QString &relative)
    {
        return QStringLiteral("<Path>%1</Path>").arg(relative);
    }
    // A flow of two folders, "A" at `a` and "B" at `b`, joined A -> B (and B -> A when
    // `back` is given: the connection type of the way back).
    void writeTwo(const QString &a, const QString &b,
                  const QString &forward = QStringLiteral("Move"), const QString &back = QString(),
                  const QString &forwardFields = QString(), const QString &backFields = QString())
    {
        QString objects = folder(QStringLiteral("1"), QStringLiteral("A"), at(a))
            + folder(QStringLiteral("2"), QStringLiteral("B"), at(b))
            + connection(QStringLiteral("10"), forward, QStringLiteral("Forward"),
                         QStringLiteral("1"), QStringLiteral("2"), forwardFields);
        if (!back.isEmpty()) {
            objects += connection(QStringLiteral("11"), back, QStringLiteral("Back"),
                                  QStringLiteral("2"), QStringLiteral("1"), backFields);
        }
        writeFlows(objects);
    }
};

const QString kNothingWatched
    = QStringLiteral("No watched folder was started: nothing will arrive");

const ShapeCase kCases[] = {
    {"DataRootAsSource",
     [](HostileShapesTest &t) {
         t.put(QStringLiteral("data/keep.txt"));
         t.writeTwo(QStringLiteral("data"), QStringLiteral("out"));
     },
     nullptr,
     1,
     {QStringLiteral("Element \"A\" (id 1) of flow \"Demo\" is skipped: its folder "),
      QStringLiteral("/data is the application data root"), kNothingWatched},
     {QStringLiteral("data/keep.txt")},
     {}},
    {"ParentOfDataRootAsSource",
     [](HostileShapesTest &t) {
         t.put(QStringLiteral("keep.txt"));
         t.writeTwo(QStringLiteral("."), QStringLiteral("out"));
     },
     nullptr,
     1,
     {QStringLiteral("\"A\" (id 1)"), QStringLiteral("contains the application data root"),
      kNothingWatched},
     {QStringLiteral("keep.txt"), QStringLiteral("flows.xml"), QStringLiteral("settings.ini")},
     {}},
    {"FolderInsideTickets",
     [](HostileShapesTest &t) {
         t.put(QStringLiteral("data/Tickets/x/keep.txt"));
         t.writeTwo(QStringLiteral("data/Tickets/x"), QStringLiteral("out"));
     },
     nullptr,
     1,
     {QStringLiteral("\"A\" (id 1)"),
      QStringLiteral("/data/Tickets/x lies inside the application data root")},
     {QStringLiteral("data/Tickets/x/keep.txt")},
     {}},
    {"SourceHoldingAnotherSource",
     [](HostileShapesTest &t) {
         t.put(QStringLiteral("hot/keep.txt"));
         t.put(QStringLiteral("hot/in/job.txt"));
         t.writeFlows(
             t.folder(QStringLiteral("1"), QStringLiteral("Outer"), t.at(QStringLiteral("hot")))
             + t.folder(QStringLiteral("2"), QStringLiteral("Inner"),
                        t.at(QStringLiteral("hot/in")))
             + t.folder(QStringLiteral("3"), QStringLiteral("Out"), t.at(QStringLiteral("out")))
             + t.connection(QStringLiteral("10"), QStringLiteral("Move"), QString(),
                            QStringLiteral("1"), QStringLiteral("3"))
             + t.connection(QStringLiteral("11"), QStringLiteral("Move"), QString(),
                            QStringLiteral("2"), QStringLiteral("3")));
     },
     nullptr,
     0,
     {QStringLiteral("Element \"Outer\" (id 1)"), QStringLiteral("/hot contains the folder "),
      QStringLiteral("/hot/in of \"Inner\"")},
     {QStringLiteral("hot/keep.txt")},
     {QStringLiteral("out/job.txt")}},
    {"SymlinkToAnotherSource",
     [](HostileShapesTest &t) {
         t.put(QStringLiteral("a/job.txt"));
         ASSERT_TRUE(QFile::link(t.path(QStringLiteral("a")), t.path(QStringLiteral("link"))));
         t.writeFlows(
             t.folder(QStringLiteral("1"), QStringLiteral("A"), t.at(QStringLiteral("a")))
             + t.folder(QStringLiteral("2"), QStringLiteral("B"), t.at(QStringLiteral("link")))
             + t.folder(QStringLiteral("3"), QStringLiteral("Out"), t.at(QStringLiteral("out")))
             + t.connection(QStringLiteral("10"), QStringLiteral("Move"), QString(),
                            QStringLiteral("1"), QStringLiteral("3"))
             + t.connection(QStringLiteral("11"), QStringLiteral("Move"), QString(),
                            QStringLiteral("2"), QStringLiteral("3")));
     },
     nullptr,
     0,
     {QStringLiteral("Element \"B\" (id 2)"), QStringLiteral("/link is already watched, as "),
      QStringLiteral("/a, for Demo / A")},
     {},
     {QStringLiteral("out/job.txt")}},
    {"DestinationInsideAFolderARunningFlowWatches",
     [](HostileShapesTest &t) {
         t.put(QStringLiteral("hot/job.txt"));
         t.put(QStringLiteral("src/mine.txt"));
         t.writeFlowsFile(
             t.flow(QStringLiteral("1"), QStringLiteral("Hot"),
                    t.folder(QStringLiteral("1"), QStringLiteral("In"), t.at(QStringLiteral("hot")))
                        + t.folder(QStringLiteral("2"), QStringLiteral("Done"),
                                   t.at(QStringLiteral("done")))
                        + t.connection(QStringLiteral("3"), QStringLiteral("Move"), QString(),
                                       QStringLiteral("1"), QStringLiteral("2")))
             + t.flow(QStringLiteral("2"), QStringLiteral("Later"),
                      t.folder(QStringLiteral("1"), QStringLiteral("Src"),
                               t.at(QStringLiteral("src")))
                          + t.folder(QStringLiteral("2"), QStringLiteral("Dest"),
                                     t.at(QStringLiteral("hot/out")))
                          + t.connection(QStringLiteral("3"), QStringLiteral("Move"), QString(),
                                         QStringLiteral("1"), QStringLiteral("2"))));
     },
     nullptr,
     0,
     {QStringLiteral("Element \"Dest\" (id 2) of flow \"Later\" is skipped: its folder "),
      QStringLiteral("/hot/out lies inside the folder "), QStringLiteral(" watched for Hot / In")},
     {QStringLiteral("src/mine.txt")},
     {QStringLiteral("done/job.txt")},
     // The refused folder is not left behind for the watch to take as a job.
     {QStringLiteral("done/out")}},
    {"TwoFlowsWithOneId",
     [](HostileShapesTest &t) {
         t.put(QStringLiteral("a/first.txt"));
         t.put(QStringLiteral("b/second.txt"));
         const auto oneWay = [&t](const QString &from) {
             return t.folder(QStringLiteral("1"), QStringLiteral("In"), t.at(from))
                 + t.folder(QStringLiteral("2"), QStringLiteral("Out"), t.at(QStringLiteral("out")))
                 + t.connection(QStringLiteral("3"), QStringLiteral("Move"), QString(),
                                QStringLiteral("1"), QStringLiteral("2"));
         };
         t.writeFlowsFile(t.flow(QStringLiteral("7"), QStringLiteral("First"), oneWay("a"))
                          + t.flow(QStringLiteral("7"), QStringLiteral("Second"), oneWay("b")));
     },
     nullptr,
     0,
     {QStringLiteral("Flow \"First\" is skipped: a later flow of the flows file has its id 7")},
     {QStringLiteral("a/first.txt")},
     {QStringLiteral("out/second.txt")}},
    {"EndlessLoopOfMoves",
     [](HostileShapesTest &t) {
         t.put(QStringLiteral("a/job.txt"));
         t.writeTwo(QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("Move"),
                    QStringLiteral("Move"));
     },
     nullptr,
     0,
     {QStringLiteral("Connection \"Back\" (id 11) of flow \"Demo\" is skipped: it closes the "
                     "endless loop \"A\" \u2192 \"B\" \u2192 \"A\": every connection in it passes "
                     "every job")},
     {},
     {QStringLiteral("b/job.txt")}},
    {"FilteredLoopRunsWithAWarning",
     [](HostileShapesTest &t) {
         t.put(QStringLiteral("a/job.pdf"));
         t.writeTwo(QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("Filter"),
                    QStringLiteral("Filter"), t.patterns(QStringLiteral("*.pdf")),
                    t.patterns(QStringLiteral("*.txt")));
     },
     nullptr,
     0,
     {QStringLiteral("A job can go round \"A\" \u2192 \"B\" \u2192 \"A\" for ever")},
     {},
     {QStringLiteral("b/job.pdf")}},
    {"DestinationInsideItsSource",
     [](HostileShapesTest &t) {
         t.put(QStringLiteral("in/job.txt"));
         t.writeTwo(QStringLiteral("in"), QStringLiteral("in/out"));
     },
     nullptr,
     1,
     {QStringLiteral("Element \"A\" (id 1)"), QStringLiteral("/in contains the folder "),
      QStringLiteral("/in/out of \"B\""), kNothingWatched},
     {QStringLiteral("in/job.txt")},
     {}},
    {"FlowsPathIsAFolder",
     [](HostileShapesTest &t) { t.put(QStringLiteral("flows.d/keep.txt")); },
     "flows.d",
     1,
     {QStringLiteral("/flows.d: it is a folder")},
     {},
     {}},
    {"FlowsPathIsAFifo",
     [](HostileShapesTest &t) {
         ASSERT_EQ(
             ::mkfifo(QFile::encodeName(t.path(QStringLiteral("flows.fifo"))).constData(), 0600),
             0);
     },
     "flows.fifo",
     1,
     {QStringLiteral("/flows.fifo: it is not a regular file (FIFO)")},
     {},
     {}},
    {"FlowsPathIsADevice",
     [](HostileShapesTest &) {},
     "/dev/null",
     1,
     {QStringLiteral("/dev/null: it is not a regular file (character device)")},
     {},
     {}},
    {"FlowsFileWithANulByte",
     [](HostileShapesTest &t) {
         t.put(QStringLiteral("nul.xml"),
               QByteArray("<?xml version=\"1.0\"?>\n<TarselFlows>\0</TarselFlows>\n", 51));
     },
     "nul.xml",
     1,
     {QStringLiteral("/nul.xml: it holds a NUL byte at byte offset 35")},
     {},
     {}},
};

TEST_P(HostileShapesTest, RefusedWithItsReason)
{
    const ShapeCase &c = GetParam();
    c.setup(*this);
    if (HasFatalFailure())
        return;
    const QString flows = !c.flowsPath                     ? flowsFile()
        : QDir::isAbsolutePath(QLatin1String(c.flowsPath)) ? QString::fromLatin1(c.flowsPath)
                                                           : path(QLatin1String(c.flowsPath));
    // A server that loops or blocks fails by this time-out instead of hanging the test.
    const ToolRun run = mirelo(
        {QStringLiteral("--settings"), settingsFile(), QStringLiteral("--once"), flows}, 15000);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err.toStdString();
    for (const QString &report : c.reports)
        EXPECT_TRUE(run.err.contains(report)) << report.toStdString() << "\n"
                                              << run.err.toStdString();
    for (const QString &file : c.stay)
        EXPECT_TRUE(QFileInfo::exists(path(file))) << file.toStdString();
    for (const QString &arrival : c.arrive) {
        const QFileInfo expected(path(arrival));
        bool found = false;
        for (const QString &name : entries(expected.path())) {
            const QRegularExpressionMatch match = kJobName.match(name);
            found = found || (match.hasMatch() && match.captured(1) == expected.fileName());
        }
        EXPECT_TRUE(found) << arrival.toStdString() << " in "
                           << entries(expected.path()).join(QLatin1Char(' ')).toStdString();
    }
    for (const QString &absent : c.absent) {
        const QFileInfo unexpected(path(absent));
        for (const QString &name : entries(unexpected.path()))
            EXPECT_NE(kJobName.match(name).captured(1), unexpected.fileName()) << name.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, HostileShapesTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ShapeCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
