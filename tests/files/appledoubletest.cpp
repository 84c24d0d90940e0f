/*
 * Tests the AppleDouble parser of "._" companion files: getDotUnderScore locates a companion
 * beside an existing file, getMacFileType reads type and creator from the Finder information entry
 * (id 9), and the big-endian byte helpers underneath both. Inputs are real corpus files, skipped
 * when no corpus is present, or headers built by companion(): 4 bytes magic, 4 version, 16 filler
 * and a 2-byte entry count (26 bytes), followed by 12-byte descriptors. Every refused input must
 * yield exactly one error report with the expected message and kOrigin. Each accepted input must
 * yield none.
 */
#include "files/appledouble.h"

#include "common/testutil.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace CVCore;
using CorvaneTest::MessageRecorder;
using CorvaneTest::Report;
using CorvaneTest::writeFile;

namespace
{

// The expected report for each header field that cannot be read, in the order the parser reads
// them. kOrigin is where every such report must come from.
const QString kMagicError = QStringLiteral("Can't read magic number from appledouble file");
const QString kVersionError = QStringLiteral("Invalid version of appledouble file");
const QString kFillerError = QStringLiteral("Invalid filler in the appledouble file");
const QString kCountError = QStringLiteral("Can't read entries number in the appledouble file");
const QString kEntryError = QStringLiteral("Can't read version number of the entry");
const QString kOffsetError = QStringLiteral("Can't read offset of the entry");
const QString kFinderInfoError
    = QStringLiteral("Invalid finder information entry in the appledouble file");
const QString kOrigin = QStringLiteral("DotUnderscoreParser::getMacFileType");

// Two bytes, most significant first, the byte order of every number in the format.
QByteArray be16(quint16 value)
{
    QByteArray bytes(2, '\0');
    qToBigEndian(value, bytes.data());
    return bytes;
}

QByteArray be32(quint32 value)
{
    QByteArray bytes(4, '\0');
    qToBigEndian(value, bytes.data());
    return bytes;
}

// One descriptor: entry id, offset of its data from the start of the file, and data length.
struct Entry
{
    quint32 id;
    quint32 offset;
    quint32 length;
};

// A companion header with the given descriptors; `payload` follows the table.
QByteArray companion(const QList<Entry> &entries, const QByteArray &payload = QByteArray(),
                     quint32 magic = 0x00051607, quint32 version = 0x00020000)
{
    // 4 + 4 + 16 + 2 gives the 26-byte header; the filler literal is exactly 16 characters. The
    // count is cut to 16 bits, so tests can announce more entries than they supply.
    QByteArray data = be32(magic) + be32(version) + QByteArray("Mac OS X        ")
        + be16(quint16(entries.size()));
    for (const Entry &entry : entries)
        data += be32(entry.id) + be32(entry.offset) + be32(entry.length);
    return data + payload;
}

// A well-formed companion: a real name (3), the Finder information "PDF CARO" (9)
// and an empty resource fork (2), laid out the way macOS writes them.
QByteArray goodCompanion()
{
    // 26 + 3 * 12 = 62. The 8-byte name then sits at 62..70, the 32-byte Finder information at
    // 70..102, and the empty resource fork at 102, which is also the file size.
    const quint32 table = 26 + 3 * 12;
    const QByteArray name("brochure");
    // The first 8 bytes give type "PDF " and creator "CARO", and the remaining 24 are zero.
    QByteArray finder = QByteArray("PDF CARO") + QByteArray(24, '\0');
    return companion({{3, table, quint32(name.size())},
                      {9, table + quint32(name.size()), quint32(finder.size())},
                      {2, table + quint32(name.size() + finder.size()), 0}},
                     name + finder);
}

class AppleDoubleTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    // A failed write is recorded without stopping the test, and the path is returned either way.
    QString write(const QString &name, const QByteArray &data)
    {
        const QString path = m_dir.filePath(name);
        EXPECT_TRUE(writeFile(path, data));
        return path;
    }

    QTemporaryDir m_dir;
};

// Exposes the byte helpers, which the format's readers and writers share.
class ByteIo : public AppleDouble
{
public:
    using AppleDouble::read2Bytes;
    using AppleDouble::read4Bytes;
    using AppleDouble::readString;
    using AppleDouble::write2Bytes;
    using AppleDouble::write4Bytes;
};

} // namespace

TEST_F(AppleDoubleTest, ReadsTypeAndCreatorOfRealCompanions)
{
    // The corpus is optional, so these cases skip rather than fail when it is missing.
    const QString corpus = CorvaneTest::corpusPath(QStringLiteral("appledouble"));
    if (corpus.isEmpty() || !QDir(corpus).exists())
        GTEST_SKIP() << "no corpus";

    // finderInfoSize is the length of the whole Finder information entry. It can exceed 32, as in
    // the 3760-byte entries with an appended block.
    const struct
    {
        const char *file;
        QString type;
        QString creator;
        int finderInfoSize;
    } cases[] = {
        // macOS-written, Finder information with the "ATTR" block appended
        {"ciderpress2/._Release.Notes", "TEXT", "pdos", 3760},
        // a ProDOS type encoded in the HFS type: bytes above 0x7f, kept as Latin-1
        {"ciderpress2/._GSHK", QString::fromLatin1("p\xB3\xDB\x07"), "pdos", 3760},
        {"ciderpress2/._Installer Disk 1.image", "dImg", "dCpy", 32},
        // header files named otherwise: the parser does not care about the name
        {"ciderpress2/%alt-ext1", "ABCD", "EFGH", 32},
        {"ciderpress2/alt-ext2.rsrc", "IJKL", "MNOP", 32},
        // zip-made companions whose Finder information is all zero
        {"libarchive/apple_double_dir/._test_file", QString(4, QChar(0)), QString(4, QChar(0)),
         0x46},
        {"libarchive/__MACOSX/._file3", QString(4, QChar(0)), QString(4, QChar(0)), 0xed},
    };
    // Each file gets its own recorder, so any stray report is pinned to that file.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        MessageRecorder recorder;
        FinderInfo info;
        ASSERT_TRUE(AppleDouble::getMacFileType(QDir(corpus).filePath(c.file), &info));
        EXPECT_EQ(info.fileType, c.type);
        EXPECT_EQ(info.creator, c.creator);
        EXPECT_EQ(info.finderInfo.size(), c.finderInfoSize);
        EXPECT_TRUE(recorder.reports().isEmpty());
    }

    MessageRecorder recorder;
    FinderInfo info;
    // A file with a bad magic yields exactly one report and leaves fileType empty.
    EXPECT_FALSE(
        AppleDouble::getMacFileType(QDir(corpus).filePath("ciderpress2/._not_adf"), &info));
    EXPECT_TRUE(info.fileType.isEmpty());
    ASSERT_EQ(recorder.reports().size(), 1);
    EXPECT_EQ(recorder.reports().first().message, kMagicError);
    EXPECT_EQ(recorder.reports().first().origin, kOrigin);
}

TEST_F(AppleDoubleTest, FindsTheCompanionNextToTheFileOnly)
{
    const QString corpus = CorvaneTest::corpusPath(QStringLiteral("appledouble"));
    if (corpus.isEmpty() || !QDir(corpus).exists())
        GTEST_SKIP() << "no corpus";
    const QDir dir(corpus);

    // A companion is found only as "._" plus the file's name in the same folder, and is returned
    // as an absolute path.
    EXPECT_EQ(AppleDouble::getDotUnderScore(dir.filePath("ciderpress2/Release.Notes")),
              dir.absoluteFilePath("ciderpress2/._Release.Notes"));
    // The companion exists but the file itself does not.
    EXPECT_EQ(AppleDouble::getDotUnderScore(dir.filePath("ciderpress2/gshk.docs")), QString());
    // Other naming schemes and the __MACOSX folder of zips are not companions here.
    EXPECT_EQ(AppleDouble::getDotUnderScore(dir.filePath("ciderpress2/alt-ext1")), QString());
    EXPECT_EQ(AppleDouble::getDotUnderScore(dir.filePath("libarchive/file3")), QString());
}

TEST_F(AppleDoubleTest, CompanionMustBeAFileBesideAnExistingFile)
{
    // A file with no companion beside it yields an empty string.
    write("plain", "x");
    EXPECT_EQ(AppleDouble::getDotUnderScore(m_dir.filePath("plain")), QString());

    write("doc", "x");
    write("._doc", goodCompanion());
    // A relative path still gives the absolute path of the companion.
    const QString previous = QDir::currentPath();
    // Makes "doc" a path relative to the temporary folder; the previous directory is restored
    // after the check.
    ASSERT_TRUE(QDir::setCurrent(m_dir.path()));
    EXPECT_EQ(AppleDouble::getDotUnderScore("doc"), QDir(m_dir.path()).absoluteFilePath("._doc"));
    QDir::setCurrent(previous);

    write("folder", "x");
    // A directory named like a companion is not accepted.
    ASSERT_TRUE(QDir(m_dir.path()).mkdir("._folder"));
    EXPECT_EQ(AppleDouble::getDotUnderScore(m_dir.filePath("folder")), QString());
}

TEST_F(AppleDoubleTest, DamagedHeadersAreRefusedWithTheirReport)
{
    const QByteArray good = goodCompanion();
    // The first 26 bytes of good: magic, version, filler and a count of 3, with no descriptors
    // following.
    const QByteArray header = good.left(26);
    // Each cut fails at the first field it cannot finish. left(3) breaks the magic, left(4) the
    // version, left(18) leaves 10 of 16 filler bytes, left(24) and left(25) break the count.
    // left(30) holds an id without an offset, and left(34) an id and offset without a length,
    // which reports kEntryError. The "near 4 GB" case matters because 0xfffffff0 + 0x20 wraps to
    // 0x10 in 32 bits, inside the 39-byte file. In "one byte short", offset 38 plus 8 needs 46
    // bytes, but the file has 45.
    const struct
    {
        const char *what;
        QByteArray data;
        QString message; // empty: the parse succeeds
        // Empty for failures, and for a successful parse whose Finder information is under 8
        // bytes. Offset 8, length 8 reads the filler text, giving "Mac ". Entry 77 is never
        // range-checked, and entry 9 at 50 = 26 + 2 * 12 lies just past the table.
        QString type;
    } cases[] = {
        {"empty file", QByteArray(), kMagicError, {}},
        {"three bytes", good.left(3), kMagicError, {}},
        {"AppleSingle magic", companion({}, {}, 0x00051600), kMagicError, {}},
        {"little-endian magic", companion({}, {}, 0x07160500), kMagicError, {}},
        {"no version", good.left(4), kVersionError, {}},
        {"version 1", companion({}, {}, 0x00051607, 0x00010000), kVersionError, {}},
        {"short filler", good.left(18), kFillerError, {}},
        {"no entry count", good.left(24), kCountError, {}},
        {"half an entry count", good.left(25), kCountError, {}},
        {"no descriptors at all", header, kEntryError, {}},
        {"65535 entries announced, none there", good.left(24) + be16(0xffff), kEntryError, {}},
        {"descriptor cut after its id", good.left(26 + 4), kOffsetError, {}},
        {"descriptor cut after its offset", good.left(26 + 8), kEntryError, {}},
        {"last descriptor cut",
         companion({{3, 0, 0}, {2, 0, 0}}).left(26 + 2 * 12 - 1),
         kEntryError,
         {}},
        {"Finder information past the end", companion({{9, 26 + 12, 32}}), kFinderInfoError, {}},
        {"Finder information offset near 4 GB",
         companion({{9, 0xfffffff0u, 0x20}}, "x"),
         kFinderInfoError,
         {}},
        {"Finder information of 4 GB", companion({{9, 0, 0xffffffffu}}), kFinderInfoError, {}},
        {"Finder information one byte short of the file",
         companion({{9, 38, 8}}, "PDF CAR"),
         kFinderInfoError,
         {}},
        // Sound inputs at the edges of the format.
        {"no entries", companion({}), {}, {}},
        {"Finder information of 7 bytes", companion({{9, 38, 7}}, "PDF CAR"), {}, {}},
        {"Finder information of exactly 8 bytes at the end",
         companion({{9, 38, 8}}, "PDF CARO"),
         {},
         "PDF "},
        {"Finder information inside the header itself", companion({{9, 8, 8}}), {}, "Mac "},
        {"unknown entries with wild offsets are skipped",
         companion({{77, 0xffffffffu, 0xffffffffu}, {9, 50, 8}}, "PDF CARO"),
         {},
         "PDF "},
        {"well-formed", good, {}, "PDF "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Every case overwrites the same file, so nothing from an earlier case remains.
        const QString path = write("._case", c.data);
        MessageRecorder recorder;
        FinderInfo info;
        const bool ok = AppleDouble::getMacFileType(path, &info);
        // Success exactly when no message is expected. A failure gives one report, at MessError
        // level, from kOrigin.
        EXPECT_EQ(ok, c.message.isEmpty());
        EXPECT_EQ(info.fileType, c.type);
        if (c.message.isEmpty()) {
            EXPECT_TRUE(recorder.reports().isEmpty());
            continue;
        }
        ASSERT_EQ(recorder.reports().size(), 1);
        EXPECT_EQ(recorder.reports().first().message, c.message);
        EXPECT_EQ(recorder.reports().first().origin, kOrigin);
        EXPECT_EQ(recorder.reports().first().level, MessError);
    }
}

TEST_F(AppleDoubleTest, WithoutFinderInfoTargetEntriesAreNotRead)
{
    // Only the header and descriptors count when no FinderInfo is asked for.
    MessageRecorder recorder;
    // With nullptr the 4 GB Finder information length is never checked against the file, so only
    // the header and descriptors decide success.
    EXPECT_TRUE(
        AppleDouble::getMacFileType(write("._x", companion({{9, 0, 0xffffffffu}})), nullptr));
    EXPECT_TRUE(recorder.reports().isEmpty());
}

TEST_F(AppleDoubleTest, UnopenableCompanionsAreReportedWithoutBlocking)
{
    MessageRecorder recorder;
    FinderInfo info;
    const QString missing = m_dir.filePath("._missing");
    EXPECT_FALSE(AppleDouble::getMacFileType(missing, &info));
    const QString fifo = m_dir.filePath("._fifo");
    // Creates a FIFO under a companion's name; opening it must fail rather than wait.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // A FIFO with a companion's name would block a plain open until a writer came.
    EXPECT_FALSE(AppleDouble::getMacFileType(fifo, &info));
    // A directory path fails to open as well.
    EXPECT_FALSE(AppleDouble::getMacFileType(m_dir.path(), &info));

    // Each of the three failures reports this message, with the path under "File name". A total of
    // three reports shows nothing else was added.
    const QList<Report> reports = recorder.find(QStringLiteral("Can't open file for reading"));
    ASSERT_EQ(reports.size(), 3);
    EXPECT_EQ(reports.at(0).value(QStringLiteral("File name")), missing);
    EXPECT_EQ(reports.at(1).value(QStringLiteral("File name")), fifo);
    EXPECT_EQ(recorder.reports().size(), 3);
}

TEST_F(AppleDoubleTest, EveryTruncationOfAGoodCompanionFailsCleanlyUntilTheEntryFits)
{
    const QByteArray good = goodCompanion();
    // 62 + 8 + 32 = 102, which equals good.size(). Only the untruncated file succeeds; each
    // shorter cut must fail with one report.
    const int finderInfoEnd = 26 + 3 * 12 + 8 + 32;
    for (int length = 0; length <= good.size(); ++length) {
        SCOPED_TRACE(length);
        const QString path = write("._cut", good.left(length));
        MessageRecorder recorder;
        FinderInfo info;
        const bool ok = AppleDouble::getMacFileType(path, &info);
        EXPECT_EQ(ok, length >= finderInfoEnd);
        EXPECT_EQ(info.fileType, ok ? QStringLiteral("PDF ") : QString());
        EXPECT_EQ(recorder.reports().size(), ok ? 0 : 1);
    }
}

TEST_F(AppleDoubleTest, MutatedCompanionsNeverCrashAndYieldWholeFields)
{
    // Random damage to real and built companions; the sanitizers catch any read out of
    // bounds. A parse that succeeds must still give a whole type and creator.
    QList<QByteArray> seeds {goodCompanion()};
    const QString corpus = CorvaneTest::corpusPath(QStringLiteral("appledouble"));
    if (!corpus.isEmpty()) {
        for (const char *name :
             {"ciderpress2/._Installer Disk 1.image", "ciderpress2/._Release.Notes"}) {
            const QByteArray data = CorvaneTest::readFile(QDir(corpus).filePath(name));
            if (!data.isEmpty())
                seeds.append(data);
        }
    }
    // A fixed seed makes a failing round reproducible.
    QRandomGenerator random(20240611);
    const QString path = m_dir.filePath("._mutant");
    MessageRecorder recorder;
    for (int round = 0; round < 3000; ++round) {
        // Rounds cycle through the seeds, so each seed gets an equal share.
        QByteArray data = seeds.at(round % seeds.size());
        const int edits = 1 + random.bounded(6);
        for (int e = 0; e < edits && !data.isEmpty(); ++e) {
            // Edits stay in the first 120 bytes, covering the header and the descriptor table that
            // follows it.
            const int at = random.bounded(qMin<int>(int(data.size()), 120));
            switch (random.bounded(4)) {
            case 0: // a random byte in the header or descriptor table
                data[at] = char(random.bounded(256));
                break;
            case 1: // a wild 32-bit value where offsets and lengths live
                qToBigEndian(random.generate(), data.data() + qMin<int>(at, data.size() - 4));
                break;
            case 2: // cut the file
                data.truncate(random.bounded(int(data.size()) + 1));
                break;
            default: // the largest entry count
                // Offset 24 holds the entry count, written only when the whole header is present.
                if (data.size() >= 26)
                    qToBigEndian<quint16>(0xffff, data.data() + 24);
            }
        }
        ASSERT_TRUE(writeFile(path, data));
        FinderInfo info;
        // Only parses that produced a type are checked, since a short Finder information succeeds
        // with an empty type.
        if (AppleDouble::getMacFileType(path, &info) && !info.fileType.isEmpty()) {
            ASSERT_EQ(info.fileType.size(), 4);
            ASSERT_EQ(info.creator.size(), 4);
            ASSERT_GE(info.finderInfo.size(), 8);
            // The Finder information taken can never be longer than the file it came from.
            ASSERT_LE(info.finderInfo.size(), data.size());
        }
        // Reports are dropped each round so the recorder does not grow over 3000 rounds; their
        // content is not checked here.
        recorder.clear();
    }
}

TEST(AppleDoubleBytes, BigEndianHelpersRoundTripAndRefuseShortData)
{
    QBuffer buffer;
    ASSERT_TRUE(buffer.open(QIODevice::ReadWrite));
    ASSERT_TRUE(ByteIo::write2Bytes(&buffer, 0x0102));
    ASSERT_TRUE(ByteIo::write4Bytes(&buffer, 0x00051607));
    buffer.write("TEXTpdos");
    // Values are written most significant byte first, followed directly by the raw text.
    EXPECT_EQ(buffer.data(), QByteArray::fromHex("0102000516075445585470646f73"));

    buffer.seek(0);
    quint16 short16 = 0;
    quint32 long32 = 0;
    QString text;
    EXPECT_TRUE(ByteIo::read2Bytes(&buffer, short16));
    EXPECT_EQ(short16, 0x0102);
    EXPECT_TRUE(ByteIo::read4Bytes(&buffer, long32));
    EXPECT_EQ(long32, 0x00051607u);
    EXPECT_TRUE(ByteIo::readString(&buffer, 4, text));
    EXPECT_EQ(text, "TEXT");
    // Three bytes left: a whole value or nothing.
    buffer.seek(buffer.size() - 3);
    EXPECT_FALSE(ByteIo::read4Bytes(&buffer, long32));
    buffer.seek(buffer.size() - 3);
    EXPECT_FALSE(ByteIo::readString(&buffer, 4, text));
    // The failed readString left the earlier text in place.
    EXPECT_EQ(text, "TEXT");
    buffer.seek(buffer.size() - 1);
    EXPECT_FALSE(ByteIo::read2Bytes(&buffer, short16));

    QBuffer readOnly;
    ASSERT_TRUE(readOnly.open(QIODevice::ReadOnly));
    // Writing to a buffer opened read-only returns false.
    EXPECT_FALSE(ByteIo::write4Bytes(&readOnly, 1));
}
