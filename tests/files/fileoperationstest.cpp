/*
 * Runs FileHandler's copy, move, delete, rename, access-check, link, problem-file and recycle-bin
 * operations on real files in a per-test temporary folder, and checks both the results and the
 * reports and log entries they produce. The anonymous-namespace helpers build byte patterns, fork
 * children (optionally running as user nobody), read modes, change owners and open parent folders
 * to other users. The fixture sets FileHandler's retry interval to 1 before each test. Afterwards
 * it clears the log interface, restores the interval to 500 and drops the "flow" strip folders,
 * because these are static settings shared by every test. Several tests fork a child to run the
 * operation, learn its progress through a pipe or the size of the hidden file, and kill it at a
 * chosen point.
 */
#include "files/filehandler.h"
#include "communication/alertmanager.h"
#include "messages/iloginterface.h"
#include "watch/watchfolder.h"
#include "watch/watchfoldermanager.h"

#include "common/testutil.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace CVCore;
using namespace CorvaneTest;

namespace {

// Hidden and system entries are listed too, so leftovers under a hidden name show. Sorting by name
// keeps comparisons with QStringList literals stable.
QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                  QDir::Name);
}

// Bytes that differ at every offset, so a shifted or partial copy shows.
QByteArray pattern(int size, char seed)
{
    // The buffer is left uninitialized because the loop below writes every byte.
    QByteArray data(size, Qt::Uninitialized);
    // The i * 31 term alone repeats every 256 bytes, so i >> 12 adds 1 per 4096-byte block. Offset
    // 0 holds seed and offset 4096 holds seed + 1, so a copy shifted by a block still differs.
    // Patterns with seeds 1 and 2 differ at every offset.
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 31 + seed + (i >> 12)) & 0xff);
    return data;
}

// Runs `body` in a forked child, as user nobody when `asNobody`, and returns its exit code
// (-1 when it did not exit normally).
int runInChild(bool asNobody, const std::function<int()> &body)
{
    // The child leaves through _exit, so the test program's destructors and exit handlers run only
    // once, in the parent.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Supplementary groups and the gid are dropped before the uid, because once the uid is no
        // longer root they can no longer be changed. Exit code 100 marks a failed switch, and
        // callers assert against it.
        if (asNobody && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(100);
        ::_exit(body());
    }
    // A failed fork is reported like an abnormal end, as -1.
    if (pid < 0)
        return -1;
    int status = 0;
    // waitpid is retried when a signal interrupts it, so the status is read only after the child
    // has really ended.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int modeOf(const QString &path)
{
    struct stat st;
    // lstat reads the entry itself, so a link reports its own mode. The 07777 mask keeps the
    // permission, setuid, setgid and sticky bits and drops the file type; -1 when lstat fails.
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

bool chownPath(const QString &path, uid_t uid)
{
    // lchown changes a link rather than its target, and the same id is used for the owner and the
    // group.
    return ::lchown(QFile::encodeName(path).constData(), uid, uid) == 0;
}

// Lets other users reach `path`: the test program's own temporary folders above it are
// private. False when a folder further up still keeps user nobody out.
bool openAncestorsForOthers(const QString &path)
{
    // root is the parent of the temporary path, so with a temporary path of "/a/b" it is "/a". The
    // loop climbs from path through each parent up to and including root.
    const QString root = QDir::tempPath().section('/', 0, -2);
    for (QString folder = path; folder == root || folder.startsWith(root + '/');
         folder = QFileInfo(folder).absolutePath()) {
        struct stat st;
        const QByteArray native = QFile::encodeName(folder);
        // 0011 adds only search permission for group and others: nobody can pass through these
        // folders but not list them.
        if (::stat(native.constData(), &st) == 0)
            ::chmod(native.constData(), (st.st_mode & 07777) | 0011);
    }
    const QByteArray native = QFile::encodeName(path);
    // The check runs as nobody in a child, because only that user's own access(X_OK) proves the
    // path can be reached.
    return runInChild(true, [&] { return ::access(native.constData(), X_OK) == 0 ? 0 : 1; }) == 0;
}

// Kills and reaps a child process when a test leaves early.
struct ChildGuard
{
    // A pid of zero or below disarms the guard; a test sets it to -1 once it has reaped the child
    // itself.
    pid_t pid;
    ~ChildGuard()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// True only when both stat calls succeed and the two lie on one device. Callers then skip
// cross-device moves, since these need a second device.
bool sameDeviceAsShm(const QString &path)
{
    struct stat here;
    struct stat there;
    return ::stat(QFile::encodeName(path).constData(), &here) == 0 && ::stat("/dev/shm", &there) == 0
            && here.st_dev == there.st_dev;
}

class FileOperationsTest : public ::testing::Test
{
protected:
    // An invalid temporary folder fails the test before any operation can write elsewhere.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // A short interval keeps tests that drive FileHandler through its delete retries from
        // waiting at the normal pace.
        FileHandler::setRetryIntervalForTesting(1);
    }
    void TearDown() override
    {
        FileHandler::setLogInterface(nullptr);
        FileHandler::setRetryIntervalForTesting(500);
        // Without this, a strip folder registered by one test would keep renaming copies in the
        // tests after it.
        FileHandler::removeStripFolders(QStringLiteral("flow"));
    }

    QString path(const QString &name) const { return m_dir.filePath(name); }
    // The path is returned even when mkpath fails; callers then fail on their own writes into it.
    QString mkdir(const QString &name) const
    {
        QDir().mkpath(path(name));
        return path(name);
    }

    QTemporaryDir m_dir;
};

} // namespace

// ---------------------------------------------------------------------------------------
// Copy and move: the final name only ever holds a complete entry

TEST_F(FileOperationsTest, CopyFileShowsNothingUnderTheFinalNameBeforeItIsComplete)
{
    // The 32 MiB source is large enough that the copy lasts long enough for the watcher to poll
    // many times.
    const QByteArray data = pattern(32 << 20, 1);
    const QString source = path("in/a.pdf");
    const QString target = mkdir("out") + "/a.pdf";
    ASSERT_TRUE(QDir().mkpath(path("in")));
    ASSERT_TRUE(writeFile(source, data));
    // The older file is 14 bytes long, which is why the watcher accepts that size.
    ASSERT_TRUE(writeFile(target, "an older a.pdf"));
    RecordingLog log;
    FileHandler::setLogInterface(&log);
    MessageRecorder recorder;

    // A watcher polling the final name as fast as it can while the copy runs.
    std::atomic<bool> done{ false };
    std::atomic<int> partial{ 0 };
    // A missing file reads as size 0. The only sizes allowed are 0, the older file's 14 bytes and
    // the complete size; anything else counts as a partial file seen under the final name.
    std::thread watcher([&] {
        while (!done) {
            const qint64 size = QFileInfo(target).size();
            if (size != 0 && size != 14 && size != data.size())
                ++partial;
        }
    });
    QString out;
    // copyFile returns the name actually used in out, which here is the requested target.
    const bool copied = FileHandler::copyFile(source, target, out);
    done = true;
    watcher.join();
    ASSERT_TRUE(copied);
    EXPECT_EQ(partial, 0);
    EXPECT_EQ(out, target);
    EXPECT_EQ(readFile(target), data);
    EXPECT_EQ(entries(path("out")), QStringList{ "a.pdf" });
    // Replacing an existing destination gives a "Destination file already exists" report and
    // exactly one warning in the job log, attributed to module Move, operation Copy.
    EXPECT_TRUE(recorder.contains("Destination file already exists"));
    const auto logged = log.taken();
    ASSERT_EQ(logged.size(), 1);
    EXPECT_EQ(logged[0].first.module, "Move");
    EXPECT_EQ(logged[0].first.operation, "Copy");
    EXPECT_EQ(logged[0].first.file, "a.pdf");
    EXPECT_EQ(logged[0].first.folder, path("out"));
    EXPECT_EQ(logged[0].second, SevWarning);
}

TEST_F(FileOperationsTest, CompanionFilesTravelWithTheirFile)
{
    // A "._" companion belongs to the file of the same name without that prefix.
    const QString in = mkdir("in");
    const QString out = mkdir("out");
    ASSERT_TRUE(writeFile(in + "/a.pdf", "data"));
    ASSERT_TRUE(writeFile(in + "/._a.pdf", "mac info"));

    EXPECT_TRUE(FileHandler::copy(in + "/a.pdf", out + "/copy.pdf"));
    EXPECT_EQ(readFile(out + "/._copy.pdf"), QByteArray("mac info"));

    // The third argument is true here and in the other rename calls, and the companion moves with
    // the file, leaving in empty.
    EXPECT_TRUE(FileHandler::rename(in + "/a.pdf", out + "/moved.pdf", true));
    EXPECT_EQ(readFile(out + "/._moved.pdf"), QByteArray("mac info"));
    EXPECT_EQ(entries(in), QStringList());

    // The companion of the removed file goes with it, while removeDotUnderscore removes only the
    // companion and keeps moved.pdf.
    EXPECT_TRUE(FileHandler::remove(out + "/copy.pdf", true));
    EXPECT_FALSE(QFileInfo::exists(out + "/._copy.pdf"));
    EXPECT_TRUE(FileHandler::removeDotUnderscore(out + "/moved.pdf"));
    EXPECT_EQ(entries(out), QStringList{ "moved.pdf" });

    // In a folder copy the companion comes once, with its file: no "overwritten" report.
    const QString job = mkdir("job");
    ASSERT_TRUE(writeFile(job + "/p.pdf", "p"));
    ASSERT_TRUE(writeFile(job + "/._p.pdf", "mac p"));
    // A companion with no file of its own is still copied, once, as a plain entry.
    ASSERT_TRUE(writeFile(job + "/._orphan", "no file of its own"));
    MessageRecorder recorder;
    EXPECT_TRUE(FileHandler::copy(job, out + "/job"));
    EXPECT_EQ(entries(out + "/job"), (QStringList{ "._orphan", "._p.pdf", "p.pdf" }));
    EXPECT_FALSE(recorder.contains("Destination file already exists"));
}

TEST_F(FileOperationsTest, MovesAcrossDevicesCopyThenDelete)
{
    // /dev/shm serves as a second device, and the test is skipped when it is missing or on the
    // same device as the temporary folder.
    QTemporaryDir shm(QStringLiteral("/dev/shm/corvane-move-XXXXXX"));
    if (!shm.isValid() || sameDeviceAsShm(m_dir.path()))
        GTEST_SKIP() << "no second device at /dev/shm";
    const QString job = mkdir("job");
    ASSERT_TRUE(writeFile(job + "/a.pdf", "a"));
    ASSERT_TRUE(QDir().mkpath(job + "/sub"));
    ASSERT_TRUE(writeFile(job + "/sub/b.pdf", "b"));
    ASSERT_TRUE(writeFile(path("c.pdf"), "c"));
    ASSERT_TRUE(writeFile(path("._c.pdf"), "mac c"));

    QString out;
    // A folder move across devices copies the whole tree and then deletes the source.
    EXPECT_TRUE(FileHandler::rename(job, shm.filePath("job"), out, true));
    EXPECT_EQ(out, shm.filePath("job"));
    EXPECT_EQ(readFile(shm.filePath("job/sub/b.pdf")), QByteArray("b"));
    EXPECT_TRUE(FileHandler::rename(path("c.pdf"), shm.filePath("c.pdf"), true));
    EXPECT_EQ(readFile(shm.filePath("._c.pdf")), QByteArray("mac c"));
    // An empty source folder shows that the moved file's companion left with it.
    EXPECT_EQ(entries(m_dir.path()), QStringList());
    EXPECT_EQ(entries(shm.path()), (QStringList{ "._c.pdf", "c.pdf", "job" }));

    // A copy that fails leaves neither the final name nor a hidden remainder, and an
    // older file under the final name is left alone.
    ASSERT_TRUE(writeFile(path("d.pdf"), "d"));
    ASSERT_TRUE(writeFile(shm.filePath("d.pdf"), "older d"));
    MessageRecorder recorder;
    // The destination folder is missing, so the copy fails. The source must stay, and the
    // unrelated "older d" under the final name must be untouched.
    EXPECT_FALSE(FileHandler::rename(path("d.pdf"), shm.filePath("missing/d.pdf"), true));
    EXPECT_TRUE(recorder.contains("Failed to copy file"));
    EXPECT_EQ(readFile(path("d.pdf")), QByteArray("d"));
    EXPECT_EQ(readFile(shm.filePath("d.pdf")), QByteArray("older d"));
}

// A copy, or a move to another device, killed at any point leaves the data complete at
// the destination or still complete at the source, and never a partial file under a
// final name.
TEST_F(FileOperationsTest, KilledCopyOrMoveNeverLosesDataNorLeavesAHalfFile)
{
    QTemporaryDir shm(QStringLiteral("/dev/shm/corvane-kill-XXXXXX"));
    // Without a second device every round is a copy, and moves are not exercised.
    const bool crossDevice = shm.isValid() && !sameDeviceAsShm(m_dir.path());
    // A 64 MiB file gives the kill time to land while the hidden copy is still being written.
    const int size = 64 << 20;
    const QByteArray data = pattern(size, 7);
    const QString source = path("in/big.pdf");
    ASSERT_TRUE(QDir().mkpath(path("in")));
    ASSERT_TRUE(writeFile(source, data));
    // Complete means the right length and the right bytes at its start, middle and end.
    const auto complete = [&](const QString &file) {
        QFile f(file);
        if (f.size() != size || !f.open(QIODevice::ReadOnly))
            return false;
        for (qint64 at : { qint64(0), qint64(size / 2), qint64(size - 65536) }) {
            f.seek(at);
            if (f.read(65536) != data.mid(int(at), 65536))
                return false;
        }
        return true;
    };

    // The budget caps the whole test at 40 s, so a slow machine runs fewer of the 20 rounds.
    const QDeadlineTimer budget(40000);
    int rounds = 0;
    int interrupted = 0; // rounds killed while the hidden copy was being written
    for (int round = 0; round < 20 && !budget.hasExpired(); ++round, ++rounds) {
        SCOPED_TRACE(round);
        // Odd rounds move into /dev/shm when a second device exists; all other rounds copy into
        // out.
        const bool move = crossDevice && round % 2 == 1;
        const QString folder = move ? shm.path() : mkdir("out");
        const QString target = folder + "/big.pdf";
        const QString hidden = FileHandler::hiddenPath(target);
        // Remains of the previous round are removed so that they cannot satisfy the size test
        // early.
        QFile::remove(target);
        QFile::remove(hidden);
        // Kill once the hidden copy has reached 0 %, 10 %, ... 90 % or once the operation
        // said it was done (the last steps: rename, removal of the source).
        const qint64 threshold = qint64(size) * (round / 2 % 10) / 10;
        // The threshold is round / 2 % 10 tenths of the size: rounds 0 and 1 use 0, rounds 6 and 7
        // use 30 %, and rounds 18 and 19 use 90 %. The pipe carries 'y' or 'n' once the operation
        // returns.
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            // After reporting, the child pauses so that the kill, not its own exit, ends it.
            const bool ok = move ? FileHandler::rename(source, target, true)
                                 : FileHandler::copy(source, target);
            (void)!::write(fds[1], ok ? "y" : "n", 1);
            ::pause();
            ::_exit(0);
        }
        ::close(fds[1]);
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        // reply stays 0 when the child is killed before the operation returns.
        char reply = 0;
        // Waiting stops on the child's reply, on the hidden file passing the threshold or, for a
        // threshold of 0, on the hidden file merely appearing. The 10000 cap bounds a round that
        // never reaches any of these.
        waitFor([&] {
            return ::read(fds[0], &reply, 1) == 1 || QFileInfo(hidden).size() > threshold
                    || (threshold == 0 && QFileInfo::exists(hidden));
        }, 10000);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
        ::close(fds[0]);
        // Only 'n' fails here: being killed mid-way is expected, but the operation reporting
        // failure is not.
        EXPECT_NE(reply, 'n');

        // A hidden file left behind means the kill landed while the hidden copy was being written.
        if (QFileInfo::exists(hidden))
            ++interrupted;
        const bool atTarget = QFileInfo::exists(target);
        if (atTarget) {
            ASSERT_TRUE(complete(target)) << "a partial file under the final name";
        }
        if (QFileInfo::exists(source)) {
            ASSERT_TRUE(complete(source)) << "the source was damaged";
        } else {
            // The source may be gone only after a move whose target exists; otherwise the data
            // would exist nowhere.
            ASSERT_TRUE(move && atTarget) << "the data is lost";
        }
        // Back to the start for the next round.
        if (!QFileInfo::exists(source)) {
            // A completed move is moved back so the next round starts with the source in place. A
            // copy's target is simply removed at the start of the next round.
            ASSERT_TRUE(FileHandler::rename(target, source, true));
        }
    }
    // At least six rounds and one kill inside a copy are needed, or the check says too little.
    EXPECT_GE(rounds, 6);
    EXPECT_GT(interrupted, 0) << "no kill landed inside a copy";
}

TEST_F(FileOperationsTest, RenameLocksTheWatchFoldersForTheRename)
{
    // The rename goes into hot in the first pass and out of it in the second, so locks on both the
    // destination side and the source side are checked.
    const QString hot = mkdir("hot");
    const QString other = mkdir("other");
    ASSERT_TRUE(writeFile(other + "/a.pdf", "a"));
    WatchFolder watch(hot);
    WatchFolderManager::instance()->registerWatchFolder(&watch);

    for (const bool intoHot : { true, false }) {
        SCOPED_TRACE(intoHot);
        const QString from = intoHot ? other + "/a.pdf" : hot + "/a.pdf";
        const QString to = intoHot ? hot + "/a.pdf" : other + "/a.pdf";
        // The lock is taken before the mover thread starts, so the rename must wait for it.
        watch.lock();
        std::atomic<bool> done{ false };
        std::thread mover([&] {
            FileHandler::rename(from, to, true);
            done = true;
        });
        // Held up while the scan holds the lock ...
        EXPECT_FALSE(waitFor([&] { return done.load(); }, 200));
        // While the lock is held, the source is still in place.
        EXPECT_TRUE(QFileInfo::exists(from));
        watch.unlock();
        // ... and done at once after.
        EXPECT_TRUE(waitFor([&] { return done.load(); }));
        mover.join();
        EXPECT_TRUE(QFileInfo::exists(to));
    }
    // The watch is unregistered before it goes out of scope, so the manager keeps no pointer to
    // it.
    WatchFolderManager::instance()->uregisterWatchFolder(&watch);
}

TEST_F(FileOperationsTest, ConcurrentCopiesToOneNameNeverMixTheirFiles)
{
    // Two jobs whose names become equal in a strip folder.
    const QString strip = mkdir("strip");
    // Copies into a strip folder drop the name's prefix, so both sources below end up as a.pdf.
    FileHandler::addStripFolder("flow", strip);
    const QByteArray first = pattern(2 << 20, 1);
    const QByteArray second = pattern(2 << 20, 2);
    ASSERT_TRUE(writeFile(path("_00001_a.pdf"), first));
    ASSERT_TRUE(writeFile(path("_00002_a.pdf"), second));
    std::atomic<int> failures{ 0 };
    auto copier = [&](const QString &source) {
        for (int i = 0; i < 15; ++i) {
            // Each thread copies 15 times, so the two copies overlap on the shared name.
            if (!FileHandler::copy(source, strip + "/" + QFileInfo(source).fileName()))
                ++failures;
        }
    };
    std::thread a(copier, path("_00001_a.pdf"));
    std::thread b(copier, path("_00002_a.pdf"));
    int seen = 0;
    // The 200 reads run while both copiers work. An empty read is accepted, but a mixed or partial
    // content fails at once.
    while (seen < 200) {
        const QByteArray now = readFile(strip + "/a.pdf");
        ASSERT_TRUE(now.isEmpty() || now == first || now == second) << "mixed or partial";
        ++seen;
    }
    a.join();
    b.join();
    EXPECT_EQ(failures, 0);
    // Only a.pdf is left, with no hidden remains from either copier.
    EXPECT_EQ(entries(strip), QStringList{ "a.pdf" });
}

TEST_F(FileOperationsTest, StripFoldersDropThePrefixUnlessTheSourceWouldBeHit)
{
    const QString strip = mkdir("strip");
    FileHandler::addStripFolder("flow", strip);
    // Registering the same folder twice for one flow is accepted, and the results below are those
    // of a single registration.
    FileHandler::addStripFolder("flow", strip);
    ASSERT_TRUE(writeFile(path("_00001_a.pdf"), "a"));
    QString out;
    // The prefix "_00001_" is dropped in the strip folder, and out reports the stripped name.
    EXPECT_TRUE(FileHandler::copy(path("_00001_a.pdf"), strip + "/_00001_a.pdf", out));
    EXPECT_EQ(out, strip + "/a.pdf");
    // The rename also strips the prefix and replaces the a.pdf made by the copy, so one entry
    // remains.
    EXPECT_TRUE(FileHandler::rename(path("_00001_a.pdf"), strip + "/_00001_a.pdf", out, true));
    EXPECT_EQ(out, strip + "/a.pdf");
    EXPECT_EQ(entries(strip), QStringList{ "a.pdf" });

    // Within the strip folder itself the stripped name would be the source: kept.
    ASSERT_TRUE(writeFile(strip + "/_00002_b.pdf", "b"));
    ASSERT_TRUE(writeFile(strip + "/b.pdf", "b without prefix"));
    MessageRecorder recorder;
    QString copied;
    // Stripping "_00002_b.pdf" inside the strip folder would give b.pdf, the source itself. The
    // prefix is therefore kept and a "Turnover between flows expected" report is made.
    EXPECT_TRUE(FileHandler::copyFile(strip + "/b.pdf", strip + "/_00002_b.pdf", copied));
    EXPECT_EQ(copied, strip + "/_00002_b.pdf");
    EXPECT_TRUE(recorder.contains("Turnover between flows expected"));

    // Once the folder is no longer a strip folder, the prefix is kept.
    FileHandler::removeStripFolders("flow");
    EXPECT_TRUE(FileHandler::copy(strip + "/b.pdf", strip + "/_00003_b.pdf", out));
    EXPECT_EQ(out, strip + "/_00003_b.pdf");
    // An empty flow id is reported with "Flow Id is empty".
    FileHandler::addStripFolder(QString(), strip);
    EXPECT_TRUE(recorder.contains("Flow Id is empty"));
}

// ---------------------------------------------------------------------------------------
// Deletion

TEST_F(FileOperationsTest, MissingPathsAreWarningsForRemovalAndErrorsOtherwise)
{
    MessageRecorder recorder;
    // Removing a missing path counts as success and gives only a warning.
    EXPECT_TRUE(FileHandler::remove(path("missing"), true));
    EXPECT_EQ(recorder.find("File does not exists").first().level, MessWarning);
    recorder.clear();
    EXPECT_FALSE(FileHandler::copy(path("missing"), path("x")));
    EXPECT_FALSE(FileHandler::rename(path("missing"), path("x"), true));
    EXPECT_FALSE(FileHandler::renameAddPrefix(path("missing"), "x"));
    // Copy, rename and renameAddPrefix of a missing path each fail with exactly one error report,
    // in the order they were called.
    const auto reports = recorder.reports();
    ASSERT_EQ(reports.size(), 3);
    for (const Report &report : reports)
        EXPECT_EQ(report.level, MessError);
    EXPECT_EQ(reports[0].origin, "FileHandler::copy");
    EXPECT_EQ(reports[1].origin, "FileHandler::rename");
    EXPECT_EQ(reports[2].message, "File or folder does not exists");
    EXPECT_EQ(entries(m_dir.path()), QStringList());
}

TEST_F(FileOperationsTest, FolderGoesOutOfViewFirstAndAFailedDeletionIsNotASuccess)
{
    // Entries owned by two users can only be set up by root.
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to set up files of two users";
    // A folder of user nobody holding a subfolder of root's that nobody may not empty,
    // and a file of root's in a sticky folder with a companion of nobody's.
    ASSERT_EQ(::chmod(QFile::encodeName(m_dir.path()).constData(), 0777), 0);
    if (!openAncestorsForOthers(m_dir.path()))
        GTEST_SKIP() << "user nobody cannot reach the temporary folder";
    const QString job = mkdir("job");
    ASSERT_TRUE(writeFile(job + "/a.pdf", "a"));
    ASSERT_TRUE(QDir().mkpath(job + "/locked"));
    ASSERT_TRUE(writeFile(job + "/locked/root.pdf", "root's"));
    // nobody owns job and a.pdf but not locked or root.pdf. It can therefore remove a.pdf but can
    // neither empty nor remove locked.
    ASSERT_TRUE(chownPath(job, 65534) && chownPath(job + "/a.pdf", 65534));
    const QString sticky = mkdir("sticky");
    // In a folder with the sticky bit (01777), nobody may delete only its own entries. kept.pdf is
    // root's and stays, while its companion is nobody's.
    ASSERT_EQ(::chmod(QFile::encodeName(sticky).constData(), 01777), 0);
    ASSERT_TRUE(writeFile(sticky + "/kept.pdf", "root's"));
    ASSERT_TRUE(writeFile(sticky + "/._kept.pdf", "mac info"));
    ASSERT_TRUE(chownPath(sticky + "/._kept.pdf", 65534));

    // The child can only pass back an exit code, so each outcome is a bit: 1 for removeFolder
    // succeeding, 2 for removeFile succeeding, 4 for the wrong retry and error counts, 8 for a
    // missing subfolder report.
    const int code = runInChild(true, [&] {
        MessageRecorder recorder;
        int result = 0;
        if (FileHandler::removeFolder(job))
            result |= 1;
        // Taken before removeFile runs, this finds the attempt-19 report of the folder deletion
        // alone.
        const auto attempts = recorder.find("Failed to delete file. Will try again after an "
                                            "interval. ( Attempt number 19)");
        if (FileHandler::removeFile(sticky + "/kept.pdf"))
            result |= 2;
        int numbered = 0;
        for (const Report &report : recorder.reports()) {
            if (report.message.startsWith("Failed to delete file. Will try again"))
                ++numbered;
        }
        // Two failed deletions must give 40 numbered retry reports, 20 per file, and one final
        // "Failed to remove file" report each.
        if (numbered != 40 || attempts.size() != 1 || recorder.find("Failed to remove file").size() != 2)
            result |= 4;
        if (!recorder.contains("Can't remove subfolder"))
            result |= 8;
        return result;
    });
    ASSERT_NE(code, 100) << "could not become nobody";
    EXPECT_EQ(code & 1, 0) << "a deletion that left files behind reported success";
    EXPECT_EQ(code & 2, 0);
    EXPECT_EQ(code & 4, 0) << "not 20 numbered attempts and a final error per file";
    EXPECT_EQ(code & 8, 0);
    // Out of view: the original name is gone, what is left waits under a hidden name.
    EXPECT_FALSE(QFileInfo::exists(job));
    // The folder is renamed to the hidden prefix plus "_del_job" before its contents are deleted,
    // so its remains are found under that name.
    const QStringList left = entries(m_dir.path()).filter(FileHandler::hiddenPrefix() + "_del_job");
    ASSERT_EQ(left.size(), 1);
    EXPECT_TRUE(QFileInfo::exists(path(left.first())));
    // The file that stays keeps its companion.
    EXPECT_EQ(readFile(sticky + "/._kept.pdf"), QByteArray("mac info"));

    // The next deletion takes the remains away.
    EXPECT_TRUE(FileHandler::remove(path(left.first()), true));
    // As root, cleanupFolder can now empty sticky of kept.pdf and its companion.
    EXPECT_TRUE(FileHandler::cleanupFolder(sticky));
    EXPECT_EQ(entries(sticky), QStringList());
    // Only sticky is left, showing that the "_del_job" remains were removed by the remove call
    // above.
    EXPECT_EQ(entries(m_dir.path()), QStringList{ "sticky" });
}

TEST_F(FileOperationsTest, CheckAccessSeesWritersAlsoWhereLeasesAreRefused)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to run the two sides as user nobody";
    // The temporary folder is opened to all, so that user nobody can reach job.
    ASSERT_EQ(::chmod(QFile::encodeName(m_dir.path()).constData(), 0777), 0);
    if (!openAncestorsForOthers(m_dir.path()))
        GTEST_SKIP() << "user nobody cannot reach the temporary folder";
    const QString job = mkdir("job");
    ASSERT_TRUE(QDir().mkpath(job + "/empty/deeper"));
    ASSERT_TRUE(writeFile(job + "/a.pdf", "root's file, writable by all"));
    ASSERT_EQ(::chmod(QFile::encodeName(job + "/a.pdf").constData(), 0666), 0);
    // With no writer, the check succeeds on the folder and on a folder holding only empty
    // subfolders.
    EXPECT_TRUE(FileHandler::checkAccess(job));
    EXPECT_TRUE(FileHandler::checkAccess(job + "/empty"));

    // A writer of user nobody; the check, also as nobody, may not take a lease on a file of
    // root's and has to find the writer among the open descriptors.
    int ready[2];
    // ready carries 'y' once the writer has the file open; go lets the writer exit.
    int go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(1);
        // A change of user makes the process undumpable, which hides its descriptors
        // from other processes of the same user; a real writer started as nobody is not.
        ::prctl(PR_SET_DUMPABLE, 1);
        // The file is opened for writing with O_APPEND, so the check has a writer to find and the
        // content is not truncated.
        const int fd = ::open(QFile::encodeName(job + "/a.pdf").constData(), O_WRONLY | O_APPEND);
        (void)!::write(ready[1], fd >= 0 ? "y" : "n", 1);
        char c;
        (void)!::read(go[0], &c, 1);
        ::_exit(0);
    }
    // If an ASSERT below leaves the test early, the guard kills and reaps the writer.
    ChildGuard guard{ writer };
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    // As root, the check finds the open writer through a lease.
    EXPECT_FALSE(FileHandler::checkAccess(job)); // root: the lease sees the writer
    // The child returns 1 when the check passes; 0 means that, as nobody, it still found the
    // writer among the open descriptors.
    EXPECT_EQ(runInChild(true, [&] { return FileHandler::checkAccess(job) ? 1 : 0; }), 0);
    (void)!::write(go[1], "g", 1);
    ::waitpid(writer, nullptr, 0);
    // The writer has already been reaped, so the guard is disarmed.
    guard.pid = -1;
    // With the writer gone, the same check as nobody passes.
    EXPECT_EQ(runInChild(true, [&] { return FileHandler::checkAccess(job) ? 1 : 0; }), 1);
    EXPECT_TRUE(FileHandler::checkAccess(job));
}

// ---------------------------------------------------------------------------------------
// Links: every operation stays inside the tree it was given

TEST_F(FileOperationsTest, LinksAreHandledAsLinksAndNeverFollowed)
{
    // The outside folder is the target of the links; nothing done in job may change it.
    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());
    ASSERT_TRUE(writeFile(outside.filePath("secret.pdf"), "outside"));
    // Mode 0400 makes a change through a link show up as a changed mode or content.
    ASSERT_EQ(::chmod(QFile::encodeName(outside.filePath("secret.pdf")).constData(), 0400), 0);
    ASSERT_TRUE(QDir().mkpath(outside.filePath("folder")));
    ASSERT_TRUE(writeFile(outside.filePath("folder/inner.pdf"), "inner"));
    // This checks content and mode, the two things following a link could alter.
    const auto outsideIntact = [&] {
        return readFile(outside.filePath("secret.pdf")) == "outside"
                && readFile(outside.filePath("folder/inner.pdf")) == "inner"
                && modeOf(outside.filePath("secret.pdf")) == 0400;
    };

    const QString job = mkdir("job");
    ASSERT_TRUE(writeFile(job + "/real.pdf", "real"));
    ASSERT_TRUE(QFile::link(outside.filePath("secret.pdf"), job + "/file-link.pdf"));
    ASSERT_TRUE(QFile::link(outside.filePath("folder"), job + "/folder-link"));
    // loop points at job itself, so following it would recurse without end.
    ASSERT_TRUE(QFile::link(job, job + "/loop"));

    // Counting and searching: links neither counted nor followed (the loop ends).
    EXPECT_EQ(FileHandler::getFileCount(job), 1);
    // Only real.pdf is counted: 4 bytes and one file.
    EXPECT_EQ(FileHandler::getByteCount(job), 4);
    EXPECT_EQ(FileHandler::findFileDepthFirst(job, "inner.pdf", 0, 0), QString());
    EXPECT_EQ(FileHandler::findFileDepthFirst(job, "secret.pdf", 0, 0), QString());

    // Copying: links come out as links to the same place; nothing is read through them.
    EXPECT_TRUE(FileHandler::copy(job, path("copy")));
    EXPECT_TRUE(QFileInfo(path("copy/file-link.pdf")).isSymLink());
    // The copied link points at the same absolute place as the original.
    EXPECT_EQ(QFile::symLinkTarget(path("copy/folder-link")), outside.filePath("folder"));
    EXPECT_TRUE(QFileInfo(path("copy/loop")).isSymLink());
    EXPECT_EQ(readFile(path("copy/real.pdf")), QByteArray("real"));

    // Moving and removing a link moves or removes the link alone.
    EXPECT_TRUE(FileHandler::rename(job + "/file-link.pdf", path("moved-link.pdf"), true));
    EXPECT_TRUE(QFileInfo(path("moved-link.pdf")).isSymLink());
    EXPECT_TRUE(FileHandler::remove(path("moved-link.pdf"), true));
    // Removing job removes folder-link and loop as links without entering them.
    EXPECT_TRUE(FileHandler::remove(job, true));
    EXPECT_TRUE(FileHandler::remove(path("copy"), true));
    EXPECT_TRUE(outsideIntact());
    EXPECT_EQ(entries(m_dir.path()), QStringList());

    // A dangling link exists for removal.
    ASSERT_TRUE(QFile::link(path("nowhere"), path("dangling")));
    // A dangling link does not exist by QFileInfo::exists, yet remove still finds and deletes it.
    EXPECT_TRUE(FileHandler::remove(path("dangling"), true));
    EXPECT_FALSE(QFileInfo(path("dangling")).isSymLink());
}

// A job folder is copied with one open folder per level, not per folder, so that a wide
// tree does not run the process out of descriptors; a leftover deeper than a path can
// name is removed folder by folder from its parent, not by its full path.
TEST_F(FileOperationsTest, WideAndDeepTreesAreCopiedAndRemoved)
{
    const QString job = mkdir("job");
    // There are 100 subfolders, far more than the spare descriptors allowed below.
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(writeFile(mkdir(QStringLiteral("job/sub%1").arg(i)) + "/page.pdf", "p"));
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The listing of /proc/self/fd counts the descriptors open now.
    const rlim_t inUse = rlim_t(QDir("/proc/self/fd").entryList(QDir::Files | QDir::System).size());
    struct rlimit low = saved;
    // Only 32 descriptors are left spare, fewer than the 100 subfolders, so holding one per folder
    // would fail.
    low.rlim_cur = inUse + 32;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const bool copied = FileHandler::copy(job, path("copy"));
    // The limit is restored before the results are checked, so a failed copy does not leave the
    // test program short of descriptors.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_TRUE(copied);
    EXPECT_EQ(entries(path("copy")).size(), 100);
    EXPECT_EQ(readFile(path("copy/sub99/page.pdf")), QByteArray("p"));

    ASSERT_TRUE(makeTreeDeeperThanPathMax(QFile::encodeName(path(".~#~_del_deep"))));
    // The single deep leftover is removed, so the returned count is 1.
    EXPECT_EQ(FileHandler::removeLeftovers(m_dir.path(), 0, {}), 1);
    EXPECT_FALSE(QFileInfo::exists(path(".~#~_del_deep")));
}

// ---------------------------------------------------------------------------------------
// Renaming in place, problem files, recycle bin, helpers

TEST_F(FileOperationsTest, RenameAddPrefixRenamesInPlaceOnly)
{
    ASSERT_TRUE(writeFile(path("a.pdf"), "a"));
    ASSERT_TRUE(writeFile(path("._a.pdf"), "mac a"));
    // The companion is renamed along with the file, to "._" plus the new name.
    EXPECT_TRUE(FileHandler::renameAddPrefix(path("a.pdf"), "_00001_a.pdf"));
    EXPECT_EQ(entries(m_dir.path()), (QStringList{ ".__00001_a.pdf", "_00001_a.pdf" }));

    const QString job = mkdir("job");
    ASSERT_TRUE(writeFile(job + "/x.pdf", "x"));
    // A folder can be renamed in place as well, and its contents follow.
    EXPECT_TRUE(FileHandler::renameAddPrefix(job, "_00002_job"));
    EXPECT_EQ(readFile(path("_00002_job/x.pdf")), QByteArray("x"));

    // Names that would leave the folder are refused.
    mkdir("sub");
    ASSERT_TRUE(writeFile(path("sub/b.pdf"), "b"));
    // Names that contain a separator, point to the folder itself or its parent, or are empty are
    // refused, and the file stays untouched.
    for (const char *name : { "../b.pdf", "..", ".", "", "x/b.pdf" }) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(FileHandler::renameAddPrefix(path("sub/b.pdf"), name));
        EXPECT_EQ(readFile(path("sub/b.pdf")), QByteArray("b"));
    }
    // Nothing was moved up into the parent by "../b.pdf".
    EXPECT_FALSE(QFileInfo::exists(path("b.pdf")));
}

TEST_F(FileOperationsTest, ProblemFilesAreMovedLoggedAndAlerted)
{
    RecordingLog log;
    const QString problems = mkdir("problems");
    ASSERT_TRUE(writeFile(path("_0000A_bad.pdf"), "bad"));

    // No folder for problem files: the job log says so and the file stays.
    FileHandler::moveProblemFile(path("_0000A_bad.pdf"), path("none"), "boom", &log);
    // A missing folder for problem files gives one error in the job log, naming the file without
    // its "_0000A_" prefix.
    ASSERT_EQ(log.taken().size(), 1);
    EXPECT_EQ(log.taken()[0].first.argument, "Folder for problem files does not exist");
    EXPECT_EQ(log.taken()[0].first.file, "bad.pdf");
    EXPECT_EQ(log.taken()[0].second, SevError);
    EXPECT_TRUE(QFileInfo::exists(path("_0000A_bad.pdf")));

    // An alert is queued; the alert thread, without a mail server, says that it had one to
    // send.
    RecordingLog alertLog;
    // The alert manager is set to accept messages and given a recipient group, so moving a problem
    // file queues an alert.
    AlertManager *alerts = AlertManager::instance();
    AlertSettings settings;
    settings.acceptMessages = true;
    settings.recipientGroups.append({ { QStringLiteral("admin@example.org") }, QStringLiteral("Hi") });
    alerts->setAlertSettings(settings);
    alerts->setLogInterface(&alertLog);
    // A short pass period makes the alert thread act well within the wait below.
    alerts->setPassPeriodForTesting(20);

    // The moved file keeps its full name, prefix included.
    FileHandler::moveProblemFile(path("_0000A_bad.pdf"), problems, "boom", &log);
    EXPECT_EQ(entries(problems), QStringList{ "_0000A_bad.pdf" });
    ASSERT_EQ(log.taken().size(), 2);
    // The successful move is logged as operation MoveProblemFile at info level, with an empty
    // argument.
    EXPECT_EQ(log.taken()[1].first.operation, "MoveProblemFile");
    EXPECT_TRUE(log.taken()[1].first.argument.isEmpty());
    EXPECT_EQ(log.taken()[1].second, SevInfo);
    alerts->start();
    EXPECT_TRUE(waitFor([&] { return !alertLog.taken().isEmpty(); }));
    // The singleton is finalized so that its thread does not outlive the test.
    AlertManager::finalize();

    MessageRecorder recorder;
    // A problem file that does not exist is only reported.
    FileHandler::moveProblemFile(path("gone.pdf"), problems, QString(), &log);
    EXPECT_TRUE(recorder.contains("Problem file does not exist"));
}

TEST_F(FileOperationsTest, RecycleBinFollowsTheTrashLayout)
{
    const QString trash = QFile::decodeName(qgetenv("XDG_DATA_HOME")) + "/Trash";
    // XDG_DATA_HOME must point under the temporary area, so the user's real trash is never
    // touched.
    ASSERT_TRUE(trash.startsWith(QDir::tempPath().section('/', 0, -2))) << "not isolated";
    ASSERT_TRUE(writeFile(path("a b.pdf"), "first"));
    EXPECT_TRUE(FileHandler::moveToRecycleBin(path("a b.pdf")));
    ASSERT_TRUE(writeFile(path("a b.pdf"), "second"));
    // A second file of the same name gets the suffix ".2". Its info file is that name plus
    // ".trashinfo", and Path writes spaces as %20.
    EXPECT_TRUE(FileHandler::moveToRecycleBin(path("a b.pdf")));
    EXPECT_FALSE(QFileInfo::exists(path("a b.pdf")));
    EXPECT_EQ(readFile(trash + "/files/a b.pdf"), QByteArray("first"));
    EXPECT_EQ(readFile(trash + "/files/a b.pdf.2"), QByteArray("second"));
    const QByteArray info = readFile(trash + "/info/a b.pdf.2.trashinfo");
    EXPECT_TRUE(info.startsWith("[Trash Info]\nPath=" + QFile::encodeName(m_dir.path()).replace(" ", "%20")
                                + "/a%20b.pdf\nDeletionDate="));
    MessageRecorder recorder;
    // A missing file fails with exactly one report.
    EXPECT_FALSE(FileHandler::moveToRecycleBin(path("missing")));
    EXPECT_EQ(recorder.reports().size(), 1);
}

TEST_F(FileOperationsTest, HelpersCountFindAndName)
{
    const QString job = mkdir("job");
    ASSERT_TRUE(QDir().mkpath(job + "/A/B"));
    ASSERT_TRUE(QDir().mkpath(job + "/empty"));
    ASSERT_TRUE(writeFile(job + "/top.pdf", "12345"));
    ASSERT_TRUE(writeFile(job + "/.hidden", "123"));
    ASSERT_TRUE(writeFile(job + "/A/Mid.PDF", "1"));
    ASSERT_TRUE(writeFile(job + "/A/B/deep.pdf", "12"));

    // For a single file the top-level count is 1.
    EXPECT_EQ(FileHandler::getTopLevelFileCount(job), 3);
    EXPECT_EQ(FileHandler::getTopLevelFileCount(job + "/top.pdf"), 1);
    // The file count is 3 (top.pdf, Mid.PDF, deep.pdf), leaving out .hidden. The byte count of 11
    // is 5 + 3 + 1 + 2, which does include it.
    EXPECT_EQ(FileHandler::getFileCount(job), 3);
    EXPECT_EQ(FileHandler::getByteCount(job), 11); // hidden files included
    // For a single file, the byte count is its size.
    EXPECT_EQ(FileHandler::getByteCount(job + "/top.pdf"), 5);

    struct Find
    {
        const char *name;
        int maxDepth;
        QString expected;
    };
    // Names match regardless of case. A maxDepth of 1 searches job and A but not A/B, 0 searches
    // every level, and hidden files are not found.
    const Find finds[] = {
        { "mid.pdf", 1, job + "/A/Mid.PDF" },
        { "deep.pdf", 1, QString() },
        { "deep.pdf", 0, job + "/A/B/deep.pdf" },
        { "DEEP.PDF", 2, job + "/A/B/deep.pdf" },
        { ".hidden", 0, QString() },
    };
    for (const Find &f : finds)
        EXPECT_EQ(FileHandler::findFileDepthFirst(job, f.name, f.maxDepth, 0), f.expected) << f.name;
    // A missing starting folder gives an empty result.
    EXPECT_EQ(FileHandler::findFileDepthFirst(path("missing"), "x", 0, 0), QString());

    const QString base = mkdir("temp");
    // When the name is already taken, a number counting from 0 is appended: a.pdf, then a.pdf0,
    // then a.pdf1.
    EXPECT_EQ(FileHandler::createTempFolderForFile("/x/a.pdf", base), base + "/a.pdf");
    EXPECT_EQ(FileHandler::createTempFolderForFile("/y/a.pdf", base), base + "/a.pdf0");
    EXPECT_EQ(FileHandler::createTempFolderForFile("/y/a.pdf", base), base + "/a.pdf1");
    // The result is the temporary path plus "/job_" and eight hex digits. It is only a name, and
    // nothing is created under it.
    const QString temp = FileHandler::getTempFilePath("job");
    EXPECT_TRUE(QRegularExpression(QRegularExpression::anchoredPattern(
                        QRegularExpression::escape(QDir::tempPath()) + "/job_[0-9a-f]{8}"))
                        .match(temp)
                        .hasMatch())
            << qPrintable(temp);
    EXPECT_FALSE(QFileInfo::exists(temp));
    EXPECT_EQ(FileHandler::localDecode(FileHandler::localEncode("Größe")), "Größe");
    // The local encoding gives the UTF-8 bytes of the name.
    EXPECT_EQ(FileHandler::toUtf8Local("Größe"), QByteArray("Gr\xc3\xb6\xc3\x9f" "e"));
}
