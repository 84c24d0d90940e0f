// The server against hostile input: entries the server cannot take: special files, unreadable entries, non-UTF-8 and over-long names.

#include "mirelofixture.h"

#include <QDateTime>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <climits>
#include <functional>
#include <ostream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

using namespace CorvaneTest;

namespace
{

const QByteArray kBadName("caf\xe9-\xff.pdf"); // Latin-1 bytes: not UTF-8
// The reasons the server gives for entries it will not take. Tests find them in its error output
// and in the log.
const QString kSpecial = QStringLiteral("not a regular file or folder");
const QString kBadUtf8 = QStringLiteral("name is not valid UTF-8: rename it");
const QString kDenied = QStringLiteral("cannot read: permission denied");

// Converts a path to the local file-name bytes that the POSIX calls below need.
QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

// Outcome of making an entry: made, or why the test cannot run here.
struct Made
{
    // `ok` defaults to true, so `Made {}` means the entry was made.
    bool ok = true;
    QString skip;
};

Made skipped(const QString &why)
{
    return Made {false, why};
}

Made makeFifo(const QByteArray &path)
{
    // A named pipe. If the call fails, the case is skipped instead of failed.
    return ::mkfifo(path.constData(), 0644) == 0 ? Made {} : skipped(QStringLiteral("mkfifo"));
}

Made makeSocket(const QByteArray &path)
{
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // sun_path must keep room for the terminating zero that the zeroed address supplies, hence
    // `>=`.
    if (size_t(path.size()) >= sizeof address.sun_path)
        return skipped(QStringLiteral("socket path too long"));
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool bound
        = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    if (fd >= 0)
        ::close(fd); // the entry stays after the socket is closed
    return bound ? Made {} : skipped(QStringLiteral("cannot bind a UNIX socket"));
}

Made makeDevice(const QByteArray &path)
{
    // The null device's numbers; needs CAP_MKNOD, which containers often drop.
    if (::mknod(path.constData(), S_IFCHR | 0644, makedev(1, 3)) != 0)
        return skipped(QStringLiteral("mknod is not permitted here"));
    return {};
}

bool isRoot()
{
    // The effective user id is checked, since that is what file permission checks use.
    return ::geteuid() == 0;
}

// Whether an entry exists, links not followed.
bool lexists(const QByteArray &path)
{
    struct stat st;
    // lstat does not follow links, so a dangling symlink still counts as existing.
    return ::lstat(path.constData(), &st) == 0;
}

// Every name in a tree (as the file system holds it), relative to `root`.
void rawTree(const QByteArray &root, const QByteArray &relative, QList<QByteArray> &names)
{
    // A folder that cannot be opened is skipped silently; only entries reported as DT_DIR are
    // descended.
    DIR *dir = ::opendir((root + relative).constData());
    if (!dir)
        return;
    while (struct dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        // Each name begins with '/', for example "/job/.~#~x", so a test for "/.~#~" matches only
        // at the start of a name.
        names.append(relative + '/' + name);
        if (entry->d_type == DT_DIR)
            rawTree(root, relative + '/' + name, names);
    }
    ::closedir(dir);
}

QList<QByteArray> hiddenLeftovers(const QStringList &folders)
{
    QList<QByteArray> found;
    for (const QString &folder : folders) {
        QList<QByteArray> names;
        rawTree(native(folder), QByteArray(), names);
        for (const QByteArray &name : std::as_const(names)) {
            // Finds any entry at any depth whose name begins with ".~#~", the hidden prefix the
            // leftover test uses for the server's temporary entries.
            if (name.contains("/.~#~"))
                found.append(native(folder) + name);
        }
    }
    return found;
}

// Removes the entries of the open folder `fd` (taken over) by their bytes, at any depth:
// relative to their folder, names never grow into paths too long to pass.
void removeRawEntries(int fd)
{
    // fdopendir takes over `fd`, and closedir closes it. When fdopendir fails, the descriptor is
    // closed here.
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    while (struct dirent *entry = ::readdir(dir)) {
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        // Unlinking is tried first. When it fails, the entry is treated as a folder: it is opened
        // with mode 0755 restored, emptied recursively, then removed.
        if (::unlinkat(::dirfd(dir), name, 0) == 0)
            continue;
        ::fchmodat(::dirfd(dir), name, 0755, 0);
        // O_NOFOLLOW means a link is never descended into; the open fails on anything that is not
        // a folder.
        const int sub = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (sub >= 0)
            removeRawEntries(sub);
        ::unlinkat(::dirfd(dir), name, AT_REMOVEDIR);
    }
    ::closedir(dir);
}

// Removes a tree byte for byte: QTemporaryDir's removal cannot name entries whose names
// are not UTF-8, nor reach below PATH_MAX, and would leave them behind.
void removeRawTree(const QString &root)
{
    // The root is opened without following links and emptied; rmdir then removes the now empty
    // folder.
    const int fd = ::open(native(root).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd >= 0)
        removeRawEntries(fd);
    ::rmdir(native(root).constData());
}

// A chain of folders below `top` whose deepest path is longer than PATH_MAX, made one
// level at a time (no single call could name it whole), with a file at the bottom.
Made makeDeepTree(const QByteArray &top)
{
    // Skips instead of failing when the deep chain cannot be made on this file system.
    return makeTreeDeeperThanPathMax(top, "bottom.pdf")
        ? Made {}
        : skipped(QStringLiteral("the file system refuses the depth"));
}

// A temporary folder under /dev/shm, removed whatever names it holds.
struct ShmDir
{
    // The pattern places the temporary folder under /dev/shm. The destructor removes it byte by
    // byte, because it may hold names that QString cannot carry.
    explicit ShmDir(const char *pattern) : dir(QString::fromLatin1(pattern)) { }
    ~ShmDir()
    {
        if (dir.isValid())
            removeRawTree(dir.path());
    }
    QTemporaryDir dir;
};

// A cross-device destination: /dev/shm, when it is another file system than the tests'.
bool crossDeviceFolder(const QString &here, const QTemporaryDir &shm)
{
    struct stat a;
    struct stat b;
    // A second device exists only when the test folder and /dev/shm report different st_dev
    // values. An invalid temporary folder or a failed stat also gives false, and the calling test
    // then skips.
    return shm.isValid() && ::stat(native(here).constData(), &a) == 0 && ::stat("/dev/shm", &b) == 0
        && a.st_dev != b.st_dev;
}

class HostileEntriesTest : public MireloFixture
{
protected:
    // Read permissions removed by the cases are restored first, so the tree can be walked and
    // removed by its bytes.
    void TearDown() override
    {
        // Permissions back, then every entry by its bytes.
        ::chmod(native(in() + QStringLiteral("/secret.pdf")).constData(), 0644);
        ::chmod(native(in() + QStringLiteral("/closed")).constData(), 0755);
        removeRawTree(m_dir.path());
    }
    // The watched folder of every flow in these tests, under the fixture's directory.
    QString in() const { return path(QStringLiteral("in")); }
    // The flow In -> Out (a Move), with Out at `out`.
    void writeMoveFlow(const QString &out)
    {
        // Folder In has the relative Path "in". Connection 3 is a Move named "m" from In (1) to
        // Out (2).
        writeFlows(
            folder(QStringLiteral("1"), QStringLiteral("In"), QStringLiteral("<Path>in</Path>"))
            + folder(QStringLiteral("2"), QStringLiteral("Out"),
                     QStringLiteral("<Path>%1</Path>").arg(out))
            + connection(QStringLiteral("3"), QStringLiteral("Move"), QStringLiteral("m"),
                         QStringLiteral("1"), QStringLiteral("2")));
    }
    // Used to require that a reason appears exactly once, not merely somewhere.
    static int count(const QString &text, const QString &part) { return int(text.count(part)); }
};

// ---- Entries in a watched folder that are never jobs ----------------------------------

struct SpecialEntryCase
{
    const char *label;
    // Makes the entry in the watched folder `in`; `outside` is a folder beyond the flow.
    std::function<Made(const QString &in, const QString &outside)> make;
    QString reason;
    // Set for cases that rely on permission bits, which root ignores.
    bool needsNonRoot;
    // The entry must still exist, unchanged, after the run; it is kept as bytes so non-UTF-8 names
    // survive.
    QByteArray entryName; // what stays in the folder
};

// Lets gtest print a case by its label.
void PrintTo(const SpecialEntryCase &entry, std::ostream *os)
{
    *os << entry.label;
}

class SpecialEntries : public HostileEntriesTest,
                       public ::testing::WithParamInterface<SpecialEntryCase>
{
};

// Links, pipes, sockets and devices get the special-entry reason; a non-UTF-8 name and unreadable
// entries each get their own.
const SpecialEntryCase kSpecialEntries[] = {
    {"SymlinkToFile",
     [](const QString &in, const QString &outside) {
         // The link's target lies outside the flow; the test later checks that its content is
         // still "target".
         writeFile(outside + QStringLiteral("/target.pdf"), "target");
         return ::symlink(native(outside + QStringLiteral("/target.pdf")).constData(),
                          native(in + QStringLiteral("/link.pdf")).constData())
                 == 0
             ? Made {}
             : skipped(QStringLiteral("symlink"));
     },
     kSpecial, false, "link.pdf"},
    {"DanglingSymlink",
     [](const QString &in, const QString &) {
         // An absolute target that does not exist, so the link dangles.
         return ::symlink("/nonexistent/nothing.pdf",
                          native(in + QStringLiteral("/gone.pdf")).constData())
                 == 0
             ? Made {}
             : skipped(QStringLiteral("symlink"));
     },
     kSpecial, false, "gone.pdf"},
    {"Fifo",
     [](const QString &in, const QString &) {
         return makeFifo(native(in + QStringLiteral("/pipe")));
     },
     kSpecial, false, "pipe"},
    {"UnixSocket",
     [](const QString &in, const QString &) {
         return makeSocket(native(in + QStringLiteral("/sock")));
     },
     kSpecial, false, "sock"},
    {"DeviceNode",
     [](const QString &in, const QString &) {
         return makeDevice(native(in + QStringLiteral("/null")));
     },
     kSpecial, false, "null"},
    {"NonUtf8Name",
     [](const QString &in, const QString &) {
         const QByteArray file = native(in) + '/' + kBadName;
         // O_EXCL makes creation fail if the name already exists.
         const int fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
         if (fd < 0)
             return skipped(QStringLiteral("the file system refuses the name"));
         const bool written = ::write(fd, "x", 1) == 1;
         ::close(fd);
         return written ? Made {} : skipped(QStringLiteral("write"));
     },
     kBadUtf8, false, kBadName},
    {"UnreadableFile",
     [](const QString &in, const QString &) {
         const QString file = in + QStringLiteral("/secret.pdf");
         writeFile(file, "secret");
         ::chmod(native(file).constData(), 0);
         return Made {};
     },
     kDenied, true, "secret.pdf"},
    {"UnreadableFolder",
     [](const QString &in, const QString &) {
         const QString job = in + QStringLiteral("/closed");
         QDir().mkpath(job);
         writeFile(job + QStringLiteral("/a.pdf"), "a");
         ::chmod(native(job).constData(), 0);
         return Made {};
     },
     kDenied, true, "closed"},
    {"UnreadableSubfolder",
     [](const QString &in, const QString &) {
         // Only the inner folder is unreadable, yet the whole job "half" is refused even though
         // a.pdf can be read.
         const QString job = in + QStringLiteral("/half");
         QDir().mkpath(job + QStringLiteral("/inner"));
         writeFile(job + QStringLiteral("/a.pdf"), "a");
         writeFile(job + QStringLiteral("/inner/b.pdf"), "b");
         ::chmod(native(job + QStringLiteral("/inner")).constData(), 0);
         return Made {};
     },
     kDenied, true, "half"},
};

// After one run the server must exit 0 and report the reason once, naming element In. Its summary
// must show one entry not taken, the log must mention the reason once, the entry must stay, and
// nothing may reach Out.
TEST_P(SpecialEntries, AreReportedOnceCountedAndLeftAlone)
{
    const SpecialEntryCase &entry = GetParam();
    ASSERT_TRUE(QDir().mkpath(in()));
    const QString outside = path(QStringLiteral("outside"));
    ASSERT_TRUE(QDir().mkpath(outside));
    const Made made = entry.make(in(), outside);
    if (!made.ok)
        GTEST_SKIP() << qPrintable(made.skip);
    writeMoveFlow(QStringLiteral("out"));
    // Root reads every entry: the server runs as an ordinary user instead.
    if (entry.needsNonRoot && isRoot() && !runAsNobody())
        GTEST_SKIP() << "root reads every entry, and no other user can run the server here";

    const ToolRun run = once();
    // Built from bytes so that a non-UTF-8 name is checked exactly as it was made.
    const QByteArray kept = native(in()) + '/' + entry.entryName;

    ASSERT_EQ(run.exitCode, 0) << "--once did not end\n" << qPrintable(run.out + run.err);
    EXPECT_EQ(count(run.err, QStringLiteral("The entry is not taken: ") + entry.reason), 1)
        << qPrintable(run.err);
    EXPECT_TRUE(run.err.contains(QStringLiteral("Element: In"))) << qPrintable(run.err);
    EXPECT_TRUE(run.out.contains(QStringLiteral("waiting: 0, not taken: 1")))
        << qPrintable(run.out);
    const ToolRun log = this->log();
    EXPECT_EQ(count(log.out, entry.reason), 1) << qPrintable(log.out);
    EXPECT_TRUE(lexists(kept)) << "the entry was touched";
    EXPECT_TRUE(entries(path(QStringLiteral("out"))).isEmpty());
    // Only the symlink case made a target with content "target"; in every other case no target
    // exists and an empty read is expected.
    EXPECT_EQ(readFile(outside + QStringLiteral("/target.pdf")),
              QByteArray(std::strcmp(entry.label, "SymlinkToFile") == 0 ? "target" : ""));
}

// Each instance is named after its case label.
INSTANTIATE_TEST_SUITE_P(Kinds, SpecialEntries, ::testing::ValuesIn(kSpecialEntries),
                         [](const auto &info) { return std::string(info.param.label); });

// ---- Job folders holding such entries, copied and moved across devices ----------------

struct JobFolderCase
{
    const char *label;
    std::function<Made(const QByteArray &jobFolder)> make;
    QByteArray entry; // relative to the job folder
    // When false, the whole job must land in problem files instead.
    bool arrives; // the job arrives whole; otherwise it goes to problem files, whole
    // Defaults to the special-entry reason; the deep tree expects "path too long" instead.
    QString reason = kSpecial; // why it did not arrive
};

void PrintTo(const JobFolderCase &entry, std::ostream *os)
{
    *os << entry.label;
}

// Each case runs in two modes: copied to two folders, or moved across devices.
class JobFolders : public HostileEntriesTest,
                   public ::testing::WithParamInterface<std::tuple<JobFolderCase, bool>>
{
};

// A non-UTF-8 name and a relative symlink travel with the job. A pipe, a socket, a device or a
// tree deeper than PATH_MAX send the whole job to problem files.
const JobFolderCase kJobFolders[] = {
    {"NonUtf8Name",
     [](const QByteArray &job) {
         const int fd = ::open((job + "/sub/" + kBadName).constData(), O_WRONLY | O_CREAT, 0644);
         if (fd < 0)
             return skipped(QStringLiteral("the file system refuses the name"));
         // Five known bytes, which the arrival check reads back through the raw name.
         const bool written = ::write(fd, "\x01\x02raw", 5) == 5;
         ::close(fd);
         return written ? Made {} : skipped(QStringLiteral("write"));
     },
     "sub/" + kBadName, true},
    {"Symlink",
     [](const QByteArray &job) {
         // Relative to sub, "../a.pdf" points at the job's own a.pdf.
         return ::symlink("../a.pdf", (job + "/sub/link.pdf").constData()) == 0
             ? Made {}
             : skipped(QStringLiteral("symlink"));
     },
     "sub/link.pdf", true},
    {"Fifo", [](const QByteArray &job) { return makeFifo(job + "/sub/pipe"); }, "sub/pipe", false},
    {"UnixSocket", [](const QByteArray &job) { return makeSocket(job + "/sub/sock"); }, "sub/sock",
     false},
    {"DeviceNode", [](const QByteArray &job) { return makeDevice(job + "/sub/null"); }, "sub/null",
     false},
    {"TreeDeeperThanPathMax", [](const QByteArray &job) { return makeDeepTree(job + "/sub/deep"); },
     "sub/deep", false, QStringLiteral("path too long")},
};

// With `copied`, the flow sends the job to two folders on the same device (a move and a
// copy); without, it moves the job to a folder on another device (copy, then delete).
TEST_P(JobFolders, ArriveWholeOrStayWholeWithTheReason)
{
    const JobFolderCase &entry = std::get<0>(GetParam());
    const bool copied = std::get<1>(GetParam());
    // Made in both modes; in copied mode it is not a destination, only removed again.
    ShmDir shmDir("/dev/shm/corvane-entries-XXXXXX");
    const QTemporaryDir &shm = shmDir.dir;
    // Only the cross-device mode needs /dev/shm to be a separate device.
    if (!copied && !crossDeviceFolder(m_dir.path(), shm))
        GTEST_SKIP() << "no second device at /dev/shm";
    const QString job = in() + QStringLiteral("/job");
    ASSERT_TRUE(QDir().mkpath(job + QStringLiteral("/sub")));
    ASSERT_TRUE(writeFile(job + QStringLiteral("/a.pdf"), "a"));
    // The hostile entry is made in job/sub, next to a regular a.pdf, so the test can check that
    // the job stays whole.
    const Made made = entry.make(native(job));
    if (!made.ok)
        GTEST_SKIP() << qPrintable(made.skip);

    QStringList destinations;
    if (copied) {
        // Two Moves from one source send the job to both One and Two.
        destinations = {path(QStringLiteral("one")), path(QStringLiteral("two"))};
        writeFlows(
            folder(QStringLiteral("1"), QStringLiteral("In"), QStringLiteral("<Path>in</Path>"))
            + folder(QStringLiteral("2"), QStringLiteral("One"), QStringLiteral("<Path>one</Path>"))
            + folder(QStringLiteral("3"), QStringLiteral("Two"), QStringLiteral("<Path>two</Path>"))
            + connection(QStringLiteral("4"), QStringLiteral("Move"), QStringLiteral("m1"),
                         QStringLiteral("1"), QStringLiteral("2"))
            + connection(QStringLiteral("5"), QStringLiteral("Move"), QStringLiteral("m2"),
                         QStringLiteral("1"), QStringLiteral("3")));
    } else {
        destinations = {shm.path()};
        writeMoveFlow(shm.path());
    }

    const ToolRun run = once();
    ASSERT_EQ(run.exitCode, 0) << qPrintable(run.out + run.err);
    const QString problems = dataRoot() + QStringLiteral("/Problem files");
    if (entry.arrives) {
        EXPECT_TRUE(entries(in()).isEmpty()) << qPrintable(run.out + run.err);
        for (const QString &destination : std::as_const(destinations)) {
            const QStringList jobs = entries(destination);
            ASSERT_EQ(jobs.size(), 1) << qPrintable(destination + run.out + run.err);
            // Built as bytes, since the entry's name may not survive a QString.
            const QByteArray arrived
                = native(destination + QLatin1Char('/') + jobs.first()) + '/' + entry.entry;
            EXPECT_TRUE(lexists(arrived)) << arrived.constData();
            if (entry.entry.endsWith(kBadName)) {
                // Read by bytes: the name does not survive a QString.
                char data[8] = {};
                const int fd = ::open(arrived.constData(), O_RDONLY);
                ASSERT_GE(fd, 0);
                EXPECT_EQ(::read(fd, data, sizeof data), 5);
                ::close(fd);
                EXPECT_EQ(QByteArray(data, 5), QByteArray("\x01\x02raw", 5));
            }
        }
        EXPECT_TRUE(entries(problems).isEmpty());
    } else {
        for (const QString &destination : std::as_const(destinations))
            EXPECT_TRUE(entries(destination).isEmpty()) << qPrintable(destination);
        // Exactly one job is in problem files, still holding both the hostile entry and a.pdf.
        const QStringList failed = entries(problems);
        ASSERT_EQ(failed.size(), 1) << qPrintable(run.out + run.err);
        const QByteArray whole = native(problems + QLatin1Char('/') + failed.first());
        EXPECT_TRUE(lexists(whole + '/' + entry.entry));
        EXPECT_EQ(readFile(QFile::decodeName(whole) + QStringLiteral("/a.pdf")), QByteArray("a"));
        EXPECT_TRUE(run.out.contains(entry.reason)) << qPrintable(run.out);
        EXPECT_TRUE(run.out.contains(QStringLiteral("in problem files: 1")));
        // The failed job's ticket names the job's name in problem files as its active file.
        EXPECT_TRUE(activeFile(ticketOf(failed.first())).endsWith(failed.first()));
    }
    // No hidden ".~#~" entry may remain in the source, the destinations or problem files.
    EXPECT_TRUE(hiddenLeftovers(destinations + QStringList {in(), problems}).isEmpty())
        << hiddenLeftovers(destinations + QStringList {in(), problems}).value(0).constData();
}

INSTANTIATE_TEST_SUITE_P(Kinds, JobFolders,
                         ::testing::Combine(::testing::ValuesIn(kJobFolders), ::testing::Bool()),
                         [](const auto &info) {
                             // Instance names look like "FifoCopied" or "FifoMovedAcrossDevices".
                             return std::string(std::get<0>(info.param).label)
                                 + (std::get<1>(info.param) ? "Copied" : "MovedAcrossDevices");
                         });

// ---- Long names ------------------------------------------------------------------------

struct LongNameCase
{
    const char *label;
    QString name;
    // When false, the job goes to problem files with the reason "name too long" and a ticket.
    bool processed; // otherwise: "name too long", in problem files with a ticket
};

// Builds a name of exactly `bytes` UTF-8 bytes, ending in ".pdf". Units fill bytes-4 and 'x' pads
// the rest. Example: 247 with "€" (3 bytes) gives 243/3 = 81 units, 243 bytes and no padding, so
// 247 bytes in all.
QString nameOfBytes(int bytes, const QString &unit = QStringLiteral("a"))
{
    const int unitBytes = int(unit.toUtf8().size());
    QString name = unit.repeated((bytes - 4) / unitBytes);
    name += QStringLiteral("x").repeated(bytes - 4 - int(name.toUtf8().size()));
    return name + QStringLiteral(".pdf");
}

void PrintTo(const LongNameCase &entry, std::ostream *os)
{
    *os << entry.label;
}

class LongNames : public HostileEntriesTest, public ::testing::WithParamInterface<LongNameCase>
{
};

// The server adds a 7-byte unique prefix and the limit is 255. So 248 + 7 = 255 still fits and 249
// + 7 = 256 does not; the multi-byte cases show that bytes are counted, not characters.
const LongNameCase kLongNames[] = {
    {"Bytes245", nameOfBytes(245), true},
    {"Bytes248", nameOfBytes(248), true},
    {"Bytes246TwoByteCharacters", nameOfBytes(246, QStringLiteral("\u00e9")), true},
    {"Bytes247ThreeByteCharacters", nameOfBytes(247, QStringLiteral("\u20ac")), true},
    {"Bytes249", nameOfBytes(249), false},
    {"Bytes255", nameOfBytes(255), false},
};

TEST_P(LongNames, AreProcessedOrGoToProblemFilesWithATicket)
{
    const LongNameCase &entry = GetParam();
    ShmDir shmDir("/dev/shm/corvane-names-XXXXXX");
    const QTemporaryDir &shm = shmDir.dir;
    // Across devices the job is copied under a hidden name first, which must fit too.
    const bool cross = crossDeviceFolder(m_dir.path(), shm);
    // When another device exists, Out is placed there, so the job's temporary hidden name must fit
    // too.
    const QString out = cross ? shm.path() : path(QStringLiteral("out"));
    ASSERT_TRUE(QDir().mkpath(in()));
    ASSERT_TRUE(writeFile(in() + QLatin1Char('/') + entry.name, "long"));
    // A job folder holding the long name, as well: the copy walks into it.
    if (entry.processed) {
        ASSERT_TRUE(QDir().mkpath(in() + QStringLiteral("/folder")));
        ASSERT_TRUE(writeFile(in() + QStringLiteral("/folder/") + entry.name, "inside"));
    }
    writeMoveFlow(out);

    const ToolRun run = once();
    ASSERT_EQ(run.exitCode, 0) << qPrintable(run.out + run.err);
    const QString problems = dataRoot() + QStringLiteral("/Problem files");
    if (entry.processed) {
        const QStringList arrived = entries(out);
        // The file and the folder job both arrive. Group 1 of kJobName gives the name without the
        // unique prefix.
        ASSERT_EQ(arrived.size(), 2) << qPrintable(run.out + run.err);
        for (const QString &name : arrived) {
            const QRegularExpressionMatch match = kJobName.match(name);
            ASSERT_TRUE(match.hasMatch()) << qPrintable(name);
            if (match.captured(1) == QStringLiteral("folder"))
                EXPECT_EQ(readFile(out + QLatin1Char('/') + name + QLatin1Char('/') + entry.name),
                          QByteArray("inside"));
            else
                EXPECT_EQ(match.captured(1), entry.name);
            // Every job that arrives has a ticket.
            EXPECT_FALSE(ticketOf(name).isNull()) << qPrintable(name);
        }
        EXPECT_TRUE(entries(problems).isEmpty());
    } else {
        // The job keeps its own name in problem files, since no prefix fits.
        EXPECT_EQ(entries(problems), QStringList {entry.name}) << qPrintable(run.out + run.err);
        // For example, a 249-byte name gives "256 bytes with the unique prefix".
        EXPECT_TRUE(run.out.contains(QStringLiteral("name too long: %1 bytes with the unique "
                                                    "prefix, the limit is 255 bytes")
                                         .arg(entry.name.toUtf8().size() + 7)))
            << qPrintable(run.out);
        // The ticket goes with it, under the job id the name could not carry.
        const QStringList tickets = QDir(dataRoot() + QStringLiteral("/Tickets"))
                                        .entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        // Every ticket file in every ticket folder is parsed until one gives the job's path in
        // problem files as its active file.
        bool found = false;
        for (const QString &sub : tickets) {
            const QString folder = dataRoot() + QStringLiteral("/Tickets/") + sub;
            for (const QString &file : QDir(folder).entryList(QDir::Files)) {
                QDomDocument document;
                ASSERT_TRUE(document.setContent(readFile(folder + QLatin1Char('/') + file)));
                found = found
                    || activeFile(document.documentElement())
                        == problems + QLatin1Char('/') + entry.name;
            }
        }
        EXPECT_TRUE(found) << "no ticket names the job in problem files";
    }
    EXPECT_TRUE(entries(in()).isEmpty());
    EXPECT_TRUE(hiddenLeftovers({in(), out, problems}).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Lengths, LongNames, ::testing::ValuesIn(kLongNames),
                         [](const auto &info) { return std::string(info.param.label); });

// ---- Leftovers of failed steps ---------------------------------------------------------

TEST_F(HostileEntriesTest, StaleLeftoversGoAtStartFreshOnesAndUsersFilesStay)
{
    // Fast scanning and settling, and leftovers count as stale only after 60 seconds, so an
    // hour-old time is stale and a fresh one is not.
    writeSettings(QStringLiteral("ScanFolderEveryMilliseconds=20\n"
                                 "ProcessFileOnlyAfterMilliseconds=30\n"
                                 "LeftoverAgeMilliseconds=60000\n"));
    const QString out = path(QStringLiteral("out"));
    ASSERT_TRUE(QDir().mkpath(in()) && QDir().mkpath(out));
    struct Leftover
    {
        QString path;
        bool stale;
        bool stays;
    };
    // Only stale entries with the server's ".~#~" prefix and a leftover form are removed. A fresh
    // one, a user's hidden file, ".~other" and the claim file all stay, even though most of them
    // are an hour old.
    const QList<Leftover> leftovers = {
        {in() + QStringLiteral("/.~#~_del_job42"), true, false}, // a half-deleted folder
        {out + QStringLiteral("/.~#~_00001_a.pdf"), true, false}, // a half-made copy
        {out + QStringLiteral("/.~#~_00002_b.pdf"), false, true}, // another server at work
        {out + QStringLiteral("/.user-hidden.pdf"), true, true}, // a user's own hidden file
        {in() + QStringLiteral("/.~other"), true, true},
        // the claim of a server that has watched this folder for an hour
        {out + QStringLiteral("/.~#~mirelo.claim"), true, true},
    };
    // One hour back, well beyond the 60-second leftover age.
    const qint64 hourAgo = QDateTime::currentSecsSinceEpoch() - 3600;
    for (const Leftover &leftover : leftovers) {
        // The "_del_" leftover is a folder with content, like a deletion left half done; the
        // others are plain files.
        if (leftover.path.contains(QStringLiteral("_del_"))) {
            ASSERT_TRUE(QDir().mkpath(leftover.path + QStringLiteral("/sub")));
            ASSERT_TRUE(writeFile(leftover.path + QStringLiteral("/sub/x.pdf"), "x"));
        } else {
            ASSERT_TRUE(writeFile(leftover.path, "part"));
        }
        if (leftover.stale) {
            // Both access and modification times are set one hour back. AT_SYMLINK_NOFOLLOW sets
            // the times of a link itself rather than its target.
            const struct timespec times[2] = {{hourAgo, 0}, {hourAgo, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, native(leftover.path).constData(), times,
                                  AT_SYMLINK_NOFOLLOW),
                      0);
        }
    }
    writeMoveFlow(QStringLiteral("out"));

    const ToolRun run = once();
    ASSERT_EQ(run.exitCode, 0) << qPrintable(run.out + run.err);
    // Each entry must exist after the run exactly when it is expected to stay.
    for (const Leftover &leftover : leftovers)
        EXPECT_EQ(lexists(native(leftover.path)), leftover.stays) << qPrintable(leftover.path);
}

} // namespace
