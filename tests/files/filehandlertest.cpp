#include "files/filehandler.h"

#include "common/testutil.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace CVCore;
using CorvaneTest::MessageRecorder;
using CorvaneTest::readFile;
using CorvaneTest::Report;
using CorvaneTest::writeFile;

namespace
{

const QString kOrigin = QStringLiteral("FileHandler::saveDomElement");

// A document of `count` records; `tag` makes two documents of the same shape differ in
// every record, so that any mix of the two shows.
QDomDocument makeDocument(int count, const QString &tag)
{
    QDomDocument document;
    document.appendChild(document.createProcessingInstruction(
        QStringLiteral("xml"), QStringLiteral("version=\"1.0\" encoding=\"UTF-8\"")));
    QDomElement root = document.createElement(QStringLiteral("Records"));
    root.setAttribute(QStringLiteral("tag"), tag);
    document.appendChild(root);
    for (int i = 0; i < count; ++i) {
        QDomElement record = document.createElement(QStringLiteral("Record"));
        record.setAttribute(QStringLiteral("id"), i);
        record.setAttribute(QStringLiteral("tag"), tag);
        QDomElement value = document.createElement(QStringLiteral("Value"));
        value.appendChild(document.createTextNode(
            QStringLiteral("%1 record %2 of a document big enough to be written in parts")
                .arg(tag)
                .arg(i)));
        record.appendChild(value);
        root.appendChild(record);
    }
    return document;
}

bool parses(const QByteArray &data)
{
    QDomDocument document;
    return document.setContent(data);
}

// The names in `folder`, hidden ones included.
QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Runs `body` in a forked child and returns its exit code, or -1 when it did not exit
// normally. The child leaves through _exit, so nothing of the test program (GoogleTest,
// leak checks, the temporary folders) runs twice.
int runInChild(const std::function<int()> &body)
{
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    if (pid < 0)
        return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class FileHandlerTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    QString path(const QString &name) const { return m_dir.filePath(name); }

    QTemporaryDir m_dir;
};

} // namespace

// ---------------------------------------------------------------------------------------
// saveDomElement: the successful paths

TEST_F(FileHandlerTest, SaveCreatesThenReplacesAndLeavesNoHiddenFile)
{
    QDomDocument document;
    ASSERT_TRUE(document.setContent(QByteArray("<Flow name=\"Größe\"><Element id=\"1\"><Empty/>"
                                               "<Text>a &amp; b</Text></Element></Flow>")));
    const QByteArray expected = "<Flow name=\"Größe\">\n"
                                "    <Element id=\"1\">\n"
                                "        <Empty/>\n"
                                "        <Text>a &amp; b</Text>\n"
                                "    </Element>\n"
                                "</Flow>\n";
    const QString target = path(QStringLiteral("flow.xml"));
    MessageRecorder recorder;

    ASSERT_TRUE(FileHandler::saveDomElement(&document, target));
    EXPECT_EQ(readFile(target), expected);
    EXPECT_EQ(entries(m_dir.path()), QStringList {QStringLiteral("flow.xml")});

    // Saved again: the same bytes, the file replaced.
    ASSERT_TRUE(FileHandler::saveDomElement(&document, target));
    EXPECT_EQ(readFile(target), expected);
    EXPECT_EQ(entries(m_dir.path()), QStringList {QStringLiteral("flow.xml")});

    // A reader that has the old file open keeps reading the old file: the new one is
    // put in place by name, never written into the file being read.
    QFile reader(target);
    ASSERT_TRUE(reader.open(QIODevice::ReadOnly));
    QDomDocument other = makeDocument(3, QStringLiteral("other"));
    ASSERT_TRUE(FileHandler::saveDomElement(&other, target));
    EXPECT_EQ(reader.readAll(), expected);
    EXPECT_EQ(readFile(target), other.toByteArray(4));
    EXPECT_EQ(entries(m_dir.path()), QStringList {QStringLiteral("flow.xml")});

    EXPECT_TRUE(recorder.reports().isEmpty());
}

// Threads saving into one folder share its flushes; none may return before a flush
// that began after its own rename, and none may be left waiting.
TEST_F(FileHandlerTest, ConcurrentSavesIntoOneFolderAllCompleteWhole)
{
    const int threads = 8;
    const int saves = 25;
    std::vector<std::thread> savers;
    std::atomic<int> failures {0};
    for (int t = 0; t < threads; ++t) {
        savers.emplace_back([&, t] {
            for (int i = 0; i < saves; ++i) {
                QDomDocument document = makeDocument(3, QStringLiteral("t%1-%2").arg(t).arg(i));
                if (!FileHandler::saveDomElement(
                        &document, path(QStringLiteral("saved%1-%2.xml").arg(t).arg(i))))
                    ++failures;
            }
        });
    }
    for (std::thread &saver : savers)
        saver.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(entries(m_dir.path()).size(), threads * saves);
    EXPECT_EQ(readFile(path(QStringLiteral("saved7-24.xml"))),
              makeDocument(3, QStringLiteral("t7-24")).toByteArray(4));
}

TEST_F(FileHandlerTest, SaveOverAStaleHiddenFileOfAnEarlierCrash)
{
    const QString target = path(QStringLiteral("ticket.xml"));
    ASSERT_TRUE(writeFile(FileHandler::hiddenPath(target),
                          QByteArray(100000, 'x') + "left by a killed writer"));
    QDomDocument document = makeDocument(2, QStringLiteral("fresh"));
    ASSERT_TRUE(FileHandler::saveDomElement(&document, target));
    EXPECT_EQ(readFile(target), document.toByteArray(4));
    EXPECT_EQ(entries(m_dir.path()), QStringList {QStringLiteral("ticket.xml")});
}

// Hidden names of long names fit one name of the file system (255 bytes), are cut on a
// character boundary, keep the name's head and stay distinct; short ones are unchanged.
TEST_F(FileHandlerTest, HiddenNamesFitTheFileSystem)
{
    const QString e = QStringLiteral("\u00e9");
    const QString euro = QStringLiteral("\u20ac");
    const QStringList names
        = {QStringLiteral("a.pdf"),
           QStringLiteral("a").repeated(251),
           QStringLiteral("a").repeated(252),
           QStringLiteral("_00001_") + QStringLiteral("b").repeated(248),
           e.repeated(125),
           QStringLiteral("x") + e.repeated(125),
           euro.repeated(84) + QStringLiteral("y"),
           QStringLiteral("_del_") + QStringLiteral("c").repeated(250) + QStringLiteral("42")};
    QSet<QString> seen;
    for (const QString &name : names) {
        const QString hidden = FileHandler::hiddenName(name);
        const QByteArray bytes = QFile::encodeName(hidden);
        EXPECT_LE(bytes.size(), FileHandler::kNameMax) << qPrintable(name);
        EXPECT_TRUE(FileHandler::isUtf8Name(bytes)) << qPrintable(name);
        EXPECT_TRUE(hidden.startsWith(FileHandler::hiddenPrefix() + name.left(20)));
        if (QFile::encodeName(FileHandler::hiddenPrefix() + name).size() <= FileHandler::kNameMax) {
            EXPECT_EQ(hidden, FileHandler::hiddenPrefix() + name);
        }
        EXPECT_FALSE(seen.contains(hidden)) << qPrintable(name);
        seen.insert(hidden);
        // A file of that name can be made where the plain hidden name could not.
        EXPECT_TRUE(writeFile(path(hidden), "x")) << qPrintable(name);
    }
    EXPECT_EQ(FileHandler::displayName(QByteArray("caf\xe9-\xff\xc3\xa9.pdf")),
              QStringLiteral("caf\\xE9-\\xFF\u00e9.pdf"));
}

// ---------------------------------------------------------------------------------------
// renameFE

TEST_F(FileHandlerTest, RenameMovesFilesAndFoldersButNeverOntoAnExistingEntry)
{
    MessageRecorder recorder;
    const QString source = path(QStringLiteral("source.pdf"));
    ASSERT_TRUE(writeFile(source, "source"));

    // Onto an existing file and onto an existing folder: both left as they were.
    const QString existingFile = path(QStringLiteral("existing.pdf"));
    ASSERT_TRUE(writeFile(existingFile, "existing"));
    EXPECT_FALSE(FileHandler::renameFE(source, existingFile));
    EXPECT_EQ(readFile(source), QByteArray("source"));
    EXPECT_EQ(readFile(existingFile), QByteArray("existing"));

    const QString existingFolder = path(QStringLiteral("folder"));
    ASSERT_TRUE(QDir().mkpath(existingFolder));
    EXPECT_FALSE(FileHandler::renameFE(source, existingFolder));
    EXPECT_EQ(readFile(source), QByteArray("source"));
    EXPECT_TRUE(QFileInfo(existingFolder).isDir());
    EXPECT_TRUE(entries(existingFolder).isEmpty());

    // A folder onto an existing empty folder would be allowed by plain rename(2).
    const QString otherFolder = path(QStringLiteral("other"));
    ASSERT_TRUE(QDir().mkpath(otherFolder + QStringLiteral("/inner")));
    EXPECT_FALSE(FileHandler::renameFE(otherFolder, existingFolder));
    EXPECT_TRUE(QFileInfo(otherFolder + QStringLiteral("/inner")).isDir());

    // A missing source.
    EXPECT_FALSE(FileHandler::renameFE(path(QStringLiteral("missing")), path(QStringLiteral("x"))));
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("x"))));

    // The plain cases.
    const QString moved = path(QStringLiteral("folder/moved.pdf"));
    EXPECT_TRUE(FileHandler::renameFE(source, moved));
    EXPECT_FALSE(QFileInfo::exists(source));
    EXPECT_EQ(readFile(moved), QByteArray("source"));
    EXPECT_TRUE(FileHandler::renameFE(otherFolder, path(QStringLiteral("renamed"))));
    EXPECT_TRUE(QFileInfo(path(QStringLiteral("renamed/inner"))).isDir());

    EXPECT_TRUE(recorder.reports().isEmpty());
}

TEST_F(FileHandlerTest, RenameAcrossDevicesFailsWithoutCopying)
{
    QTemporaryDir other(QStringLiteral("/dev/shm/corvane-filehandler-XXXXXX"));
    if (!other.isValid())
        GTEST_SKIP() << "no /dev/shm here";
    struct stat here;
    struct stat there;
    ASSERT_EQ(::stat(QFile::encodeName(m_dir.path()).constData(), &here), 0);
    ASSERT_EQ(::stat(QFile::encodeName(other.path()).constData(), &there), 0);
    if (here.st_dev == there.st_dev)
        GTEST_SKIP() << "the temporary folder and /dev/shm are on one device";

    const QString source = path(QStringLiteral("a.pdf"));
    ASSERT_TRUE(writeFile(source, "content"));
    const QString destination = other.filePath(QStringLiteral("a.pdf"));
    EXPECT_FALSE(FileHandler::renameFE(source, destination));
    EXPECT_EQ(readFile(source), QByteArray("content"));
    EXPECT_FALSE(QFileInfo::exists(destination));
}

// ---------------------------------------------------------------------------------------
// saveDomElement: failures

TEST_F(FileHandlerTest, SaveThatCannotOpenTheHiddenFileReportsAndCreatesNothing)
{
    struct Case
    {
        const char *name;
        bool withDocument;
        QString target;
    };
    const Case cases[] = {
        {"folder missing", true, path(QStringLiteral("missing/flow.xml"))},
        {"no document", false, path(QStringLiteral("flow.xml"))},
    };
    QDomDocument document = makeDocument(2, QStringLiteral("a"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MessageRecorder recorder;
        EXPECT_FALSE(FileHandler::saveDomElement(c.withDocument ? &document : nullptr, c.target));
        const QList<Report> reports = recorder.find(QStringLiteral("Failed save xml file"));
        ASSERT_EQ(reports.size(), 1);
        EXPECT_EQ(reports[0].level, MessError);
        EXPECT_EQ(reports[0].origin, kOrigin);
        EXPECT_EQ(reports[0].value(QStringLiteral("File name")), c.target);
        EXPECT_FALSE(reports[0].value(QStringLiteral("Error string")).isEmpty());
        EXPECT_TRUE(entries(m_dir.path()).isEmpty());
    }
}

TEST_F(FileHandlerTest, SaveOntoAFolderFailsAndLeavesTheFolderAlone)
{
    const QString target = path(QStringLiteral("flow.xml"));
    ASSERT_TRUE(QDir().mkpath(target));
    ASSERT_TRUE(writeFile(target + QStringLiteral("/inside.txt"), "inside"));

    MessageRecorder recorder;
    QDomDocument document = makeDocument(2, QStringLiteral("a"));
    EXPECT_FALSE(FileHandler::saveDomElement(&document, target));
    EXPECT_TRUE(QFileInfo(target).isDir());
    EXPECT_EQ(entries(target), QStringList {QStringLiteral("inside.txt")});
    EXPECT_EQ(readFile(target + QStringLiteral("/inside.txt")), QByteArray("inside"));

    const QList<Report> reports = recorder.reports();
    EXPECT_FALSE(reports.isEmpty());
    for (const Report &report : reports) {
        EXPECT_EQ(report.origin, kOrigin) << qPrintable(report.message);
        EXPECT_EQ(report.level, MessError) << qPrintable(report.message);
    }
}

TEST_F(FileHandlerTest, SaveThatFailsWhileWritingKeepsThePreviousFile)
{
    const QString target = path(QStringLiteral("counters.xml"));
    QDomDocument previous = makeDocument(1, QStringLiteral("previous"));
    ASSERT_TRUE(FileHandler::saveDomElement(&previous, target));
    const QByteArray before = readFile(target);
    ASSERT_LT(before.size(), 4096);

    // The child may only grow files up to 4 KiB: the write of a 100 KiB document fails
    // half-way with EFBIG (SIGXFSZ ignored, so the write returns the error).
    QDomDocument large = makeDocument(1000, QStringLiteral("large"));
    const int code = runInChild([&] {
        struct rlimit limit = {4096, 4096};
        if (::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || ::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 100;
        MessageRecorder recorder;
        const bool saved = FileHandler::saveDomElement(&large, target);
        int result = saved ? 1 : 0;
        for (const Report &report : recorder.find(QStringLiteral("Failed save xml file"))) {
            if (report.origin == kOrigin && report.value(QStringLiteral("File name")) == target
                && !report.value(QStringLiteral("Error string")).isEmpty()) {
                result |= 2;
            }
        }
        return result;
    });
    ASSERT_NE(code, 100) << "could not limit the file size";
    EXPECT_EQ(code & 1, 0) << "the save reported success";
    EXPECT_EQ(code & 2, 2) << "no \"Failed save xml file\" report";
    EXPECT_EQ(readFile(target), before);
    EXPECT_EQ(entries(m_dir.path()), QStringList {QStringLiteral("counters.xml")});
}

TEST_F(FileHandlerTest, KilledSaveLeavesOneCompleteVersion)
{
    // Two documents of over 1 MB that differ in every record. A child saves them in
    // turn until it is killed; whenever that happens, the target must hold one of them
    // whole.
    QDomDocument first = makeDocument(8000, QStringLiteral("alpha"));
    QDomDocument second = makeDocument(8400, QStringLiteral("beta"));
    const QString target = path(QStringLiteral("job.xml"));
    const QString hidden = FileHandler::hiddenPath(target);

    // The reference bytes, made by the same operation.
    ASSERT_TRUE(FileHandler::saveDomElement(&second, target));
    const QByteArray secondBytes = readFile(target);
    ASSERT_TRUE(FileHandler::saveDomElement(&first, target));
    const QByteArray firstBytes = readFile(target);
    ASSERT_GT(firstBytes.size(), 1000000);
    ASSERT_TRUE(parses(firstBytes) && parses(secondBytes));

    // Fifteen rounds, but never more than 20 s in all: a slow machine runs fewer.
    const QDeadlineTimer budget(20000);
    const auto remaining
        = [&] { return int(qBound(qint64(0), budget.remainingTime(), qint64(8000))); };
    int rounds = 0;
    int sawFirst = 0;
    int sawSecond = 0;
    for (int round = 0; round < 15 && !budget.hasExpired(); ++round, ++rounds) {
        SCOPED_TRACE(round);
        // Each round kills at another point: after 0, 1 or 2 complete saves, once the
        // hidden file of the next one has reached a given share of its size (0 % to
        // 100 %, the last meaning "written, being synced or renamed").
        const int savesBefore = round % 3;
        const qint64 threshold = secondBytes.size() * ((round * 7) % 11) / 10;
        QFile::remove(hidden); // an earlier round's remains would trigger the kill early

        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            // Bounded, in case the parent is gone and nobody kills us.
            for (int n = 0; n < 200; ++n) {
                QDomDocument &document = n % 2 == 0 ? second : first;
                if (!FileHandler::saveDomElement(&document, target))
                    ::_exit(2);
                if (::write(fds[1], "s", 1) != 1)
                    ::_exit(3);
            }
            ::_exit(4);
        }
        ::close(fds[1]);
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);

        int completed = 0;
        const auto drainPipe = [&] {
            char buffer[64];
            ssize_t n;
            while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
                completed += int(n);
        };
        CorvaneTest::waitFor(
            [&] {
                drainPipe();
                return completed >= savesBefore;
            },
            remaining());
        const int reached = completed;
        CorvaneTest::waitFor(
            [&] {
                drainPipe();
                return completed > reached || QFileInfo(hidden).size() >= threshold;
            },
            remaining());
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
        ::close(fds[0]);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the child ended by itself, status " << status;

        // Equal to a reference that parses, so it parses too.
        const QByteArray bytes = readFile(target);
        ASSERT_TRUE(bytes == firstBytes || bytes == secondBytes)
            << "target holds " << bytes.size() << " bytes, a mix or a partial file";
        (bytes == firstBytes ? sawFirst : sawSecond) += 1;
    }
    EXPECT_GE(rounds, 3) << "too slow to interrupt the save often enough";
    // Both versions showed up, so the kills did land between saves as well.
    EXPECT_GT(sawFirst, 0);
    EXPECT_GT(sawSecond, 0);
}
