/*
 * Tests how a file's Mac type and creator are read and then mapped to a PC extension through the
 * PcExchange table singleton. The fixture writes a correspondence table into a temporary folder
 * but loads it only when a test calls table(). TearDown releases the singleton, so each test
 * starts without one. The helpers build the two byte blocks a type can come from: a companion file
 * named "._" plus the file's name, and a block stored in a user extended attribute. The
 * expectations show getFileInfo preferring the attribute.
 */
#include "files/fileextensionmanager.h"
#include "files/pcexchange.h"

#include "common/testutil.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <sys/xattr.h>

using namespace CVCore;
using CorvaneTest::MessageRecorder;
using CorvaneTest::Report;
using CorvaneTest::writeFile;

namespace
{

// Extended-attribute name under which setStream stores the block; the tests create it themselves,
// so a file system without user attributes only makes the stream test skip.
const char kStreamAttribute[] = "user.DosStream.AFP_AfpInfo:$DATA";
// Message texts are matched exactly, spelling included, so any change in the reported wording
// makes the finds below come back empty.
const QString kNoTable
    = QStringLiteral("Can't find mac file type/ pc extension correspondence table");
const QString kNoExtension = QStringLiteral("Can't find corresponding extension");
const QString kBadTable
    = QStringLiteral("Can't read mac file types / extension correspondance table");

// Records at several depths, fallbacks before and after exact ones, an empty
// extension and a record without type.
const char kTable[] = R"(<?xml version="1.0"?>
<Records>
    <Record Program="Acrobat" Type="PDF " Creator="????" PCExtension=".pdf"/>
    <Group>
        <Record Program="Caro" Type="PDF " Creator="CARO" PCExtension=".pdf2"/>
        <Sub><Record Program="Text" Type="TEXT" Creator="????" PCExtension=".txt"/></Sub>
    </Group>
    <Record Program="Plain text" Type="TEXT" Creator="????" PCExtension=".text"/>
    <Record Program="Lower" Type="pdf " Creator="CARO" PCExtension=".lower"/>
    <Record Program="Nothing" Type="NONE" Creator="????" PCExtension=""/>
    <Record Program="Typeless" Creator="????" PCExtension=".typeless"/>
    <Record Program="Disk Copy" Type="dImg" Creator="dCpy" PCExtension=".dmg"/>
</Records>
)";

// Writes value as four big-endian bytes, the byte order both block builders need; for example
// be32(9) gives 00 00 00 09.
QByteArray be32(quint32 value)
{
    QByteArray bytes(4, '\0');
    qToBigEndian(value, bytes.data());
    return bytes;
}

// A companion whose only entry is the Finder information "type + creator".
QByteArray companionFor(const QByteArray &typeAndCreator)
{
    // Layout: two 32-bit header values, 16 filler bytes, an entry count of 1 in two bytes, then
    // one entry descriptor of id 9, offset 38 and length 32. The offset is the 26 header bytes
    // plus the 12-byte descriptor, so the data starts right after it; the length covers the 8
    // bytes of type and creator and 24 zero bytes.
    return be32(0x00051607) + be32(0x00020000) + QByteArray(16, ' ') + QByteArray("\0\1", 2)
        + be32(9) + be32(38) + be32(32) + typeAndCreator + QByteArray(24, '\0');
}

// The AFP info block the file server keeps: "AFP\0", version, file id, backup date,
// then the 32 bytes of Finder information.
QByteArray afpInfoFor(const QByteArray &typeAndCreator)
{
    // Four 4-byte fields come before the 32 bytes, so type and creator sit at bytes 16 to 23 and
    // the whole block is 52 bytes; cutting it to 23 bytes loses the creator's last byte.
    return QByteArray("AFP\0", 4) + be32(0x00010000) + be32(0) + be32(0x80000000) + typeAndCreator
        + QByteArray(24 + 4, '\0');
}

class FileExtensionManagerTest : public ::testing::Test
{
protected:
    // Only the table file is written here; the first block of
    // ExtensionNeedsTheTableAndAMatchingRecord relies on no instance existing until a test calls
    // table().
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(writeFile(m_dir.filePath("table.xml"), kTable));
    }
    // Releasing here keeps an instance created by one test from leaking into the next, whose
    // expectations depend on whether a table is loaded.
    void TearDown() override { PcExchange::release(); }

    // The file is written inside the temporary folder and its full path returned; a failed write
    // is only an EXPECT, so the test carries on.
    QString file(const QString &name, const QByteArray &data = "data")
    {
        const QString path = m_dir.filePath(name);
        EXPECT_TRUE(writeFile(path, data));
        return path;
    }

    // False (and the test is skipped by the caller) where the file system keeps no
    // user extended attributes.
    bool setStream(const QString &path, const QByteArray &value)
    {
        // setxattr returns 0 on success and -1 otherwise; flags of 0 create the attribute or
        // replace an existing one.
        return ::setxattr(QFile::encodeName(path).constData(), kStreamAttribute, value.constData(),
                          size_t(value.size()), 0)
            == 0;
    }

    // Loads the fixture's table as the current instance; calling it again replaces the previous
    // instance, which the unreadable-table test relies on.
    PcExchange *table() { return PcExchange::createPcExchange(m_dir.filePath("table.xml")); }

    QTemporaryDir m_dir;
};

} // namespace

TEST_F(FileExtensionManagerTest, TableMapsTypeAndCreatorExactlyOrThroughTheLastFallback)
{
    MessageRecorder recorder;
    const PcExchange *exchange = table();
    ASSERT_EQ(PcExchange::instance(), exchange);
    const struct
    {
        const char *type;
        const char *creator;
        const char *extension; // null: no extension
    } cases[] = {
        {"PDF ", "CARO", ".pdf2"}, // exact, after a fallback
        {"PDF ", "ACRO", ".pdf"}, // fallback
        {"PDF ", "????", ".pdf"},
        {"TEXT", "ttxt", ".text"}, // the later fallback replaces the earlier
        {"pdf ", "CARO", ".lower"},
        {"Pdf ", "CARO", nullptr}, // case-sensitive
        {"PDF", "CARO", nullptr}, // no trimming
        {"dImg", "dCpy", ".dmg"},
        {"dImg", "xxxx", nullptr}, // no fallback for this type
        {"NONE", "abcd", nullptr}, // a fallback with an empty extension
        {"", "", nullptr}, // never the record without a type
        {"", "????", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.type) + "/" + c.creator);
        // Preset so that a failed lookup can be seen to leave the out value untouched.
        QString extension = QStringLiteral("unchanged");
        EXPECT_EQ(exchange->findExtension(QString::fromLatin1(c.type),
                                          QString::fromLatin1(c.creator), extension),
                  c.extension != nullptr);
        EXPECT_EQ(extension, c.extension ? QString::fromLatin1(c.extension) : "unchanged");
    }

    QString extension;
    // The one-argument overload looks up by the Program attribute and is case-sensitive: "Caro"
    // gives ".pdf2", "caro" gives nothing.
    EXPECT_TRUE(exchange->findExtension(QStringLiteral("Caro"), extension));
    EXPECT_EQ(extension, ".pdf2");
    EXPECT_FALSE(exchange->findExtension(QStringLiteral("caro"), extension));

    QString type;
    QString creator;
    // The reverse lookup ignores the case of the extension, so ".PDF2" finds the Caro record and
    // ".Txt" a TEXT record.
    EXPECT_TRUE(exchange->findFileTypeAndCreator(QStringLiteral(".PDF2"), type, creator));
    EXPECT_EQ(type, "PDF ");
    EXPECT_EQ(creator, "CARO");
    EXPECT_TRUE(exchange->findFileTypeAndCreator(QStringLiteral(".Txt"), type, creator));
    EXPECT_EQ(type, "TEXT");
    EXPECT_FALSE(exchange->findFileTypeAndCreator(QStringLiteral(".doc"), type, creator));

    // Program names come in document order, with nested records included at their place.
    EXPECT_EQ(exchange->getAllEntries(),
              QStringList({"Acrobat", "Caro", "Text", "Plain text", "Lower", "Nothing", "Typeless",
                           "Disk Copy"}));
    // A well-formed table produces no messages at all.
    EXPECT_TRUE(recorder.reports().isEmpty());
}

TEST_F(FileExtensionManagerTest, UnreadableTableGivesAnEmptyInstanceAndAReport)
{
    const struct
    {
        const char *what;
        QString path;
        QString key;
    } cases[] = {
        {"missing", m_dir.filePath("missing.xml"), "File name"},
        {"malformed", file("bad.xml", "<Records><Record Type=\"PDF \"></Records>"), "Line"},
        {"a folder", m_dir.path(), "File name"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        table(); // a good one first: it must be replaced, not kept
        MessageRecorder recorder;
        // Whatever the failure, a non-null but empty instance is returned and installed. The
        // single report carries File name when the path can't be opened and Line for a parse
        // error.
        const PcExchange *exchange = PcExchange::createPcExchange(c.path);
        ASSERT_NE(exchange, nullptr);
        EXPECT_EQ(PcExchange::instance(), exchange);
        EXPECT_TRUE(exchange->getAllEntries().isEmpty());
        QString extension;
        EXPECT_FALSE(exchange->findExtension("PDF ", "CARO", extension));
        const QList<Report> reports = recorder.find(kBadTable);
        ASSERT_EQ(reports.size(), 1);
        EXPECT_EQ(reports.first().origin, "PcExchange::PcExchange");
        EXPECT_FALSE(reports.first().value(c.key).isEmpty());
        // Exactly one message per failed load, with nothing else alongside it.
        EXPECT_EQ(recorder.reports().size(), 1);
    }
    PcExchange::release();
    // After release the singleton pointer is null again.
    EXPECT_EQ(PcExchange::instance(), nullptr);
}

// Each file gets a different source of type and creator. The expectations show the stream winning
// over the companion, a zeroed stream giving way to the companion, and all-zero, truncated or
// absent data giving no information.
TEST_F(FileExtensionManagerTest, TypeComesFromTheStreamBeforeTheCompanion)
{
    const QString both = file("both");
    // Only the first attribute write may skip the test; once it has succeeded the later writes
    // must succeed too, hence the ASSERTs.
    if (!setStream(both, afpInfoFor("PDF CARO")))
        GTEST_SKIP() << "no user extended attributes here";
    file("._both", companionFor("TEXTttxt"));
    const QString streamOnly = file("streamonly");
    ASSERT_TRUE(setStream(streamOnly, afpInfoFor("dImgdCpy")));
    // The server writes a zeroed block for files of no known type: the companion
    // still counts then.
    const QString zeroStream = file("zerostream");
    ASSERT_TRUE(setStream(zeroStream, afpInfoFor(QByteArray(8, '\0'))));
    file("._zerostream", companionFor("TEXTttxt"));
    // Too short to hold the type; a samba-style trailing NUL is harmless.
    const QString shortStream = file("shortstream");
    // 23 bytes end one byte before the end of type and creator, so neither is reported.
    ASSERT_TRUE(setStream(shortStream, afpInfoFor("PDF CARO").left(23)));
    const QString paddedStream = file("paddedstream");
    // One extra byte after the 52-byte block still lets the type be read.
    ASSERT_TRUE(setStream(paddedStream, afpInfoFor("PDF ACRO") + QByteArray(1, '\0')));
    const QString companionOnly = file("companiononly");
    file("._companiononly", companionFor("PDF ACRO"));
    const QString zeroCompanion = file("zerocompanion");
    // A companion whose type and creator are all zeros gives no information.
    file("._zerocompanion", companionFor(QByteArray(8, '\0')));
    const QString brokenCompanion = file("brokencompanion");
    // 30 bytes keep the 26-byte header and only 4 bytes of the entry descriptor, so the entry
    // can't be read.
    file("._brokencompanion", companionFor("PDF CARO").left(30));
    const QString plain = file("plain.pdf");

    const struct
    {
        QString path;
        const char *type; // null: no information
        const char *creator;
    } cases[] = {
        {both, "PDF ", "CARO"},
        {streamOnly, "dImg", "dCpy"},
        {zeroStream, "TEXT", "ttxt"},
        {shortStream, nullptr, nullptr},
        {paddedStream, "PDF ", "ACRO"},
        {companionOnly, "PDF ", "ACRO"},
        {zeroCompanion, nullptr, nullptr},
        {brokenCompanion, nullptr, nullptr},
        {plain, nullptr, nullptr},
        {m_dir.filePath("missing"), nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        QString type;
        QString creator;
        // On false both out values stay empty; QString::fromLatin1(nullptr) gives a null QString,
        // which compares equal to an empty one.
        EXPECT_EQ(FileExtensionManager::getFileInfo(c.path, type, creator), c.type != nullptr);
        EXPECT_EQ(type, QString::fromLatin1(c.type));
        EXPECT_EQ(creator, QString::fromLatin1(c.creator));
    }
}

// Without a loaded table, only a file that does have a type produces a warning. With the table, a
// type without a matching record gives a different warning naming the file.
TEST_F(FileExtensionManagerTest, ExtensionNeedsTheTableAndAMatchingRecord)
{
    const QString pdf = file("brochure");
    file("._brochure", companionFor("PDF CARO"));
    const QString unknown = file("odd");
    file("._odd", companionFor("ZZZZzzzz"));
    const QString plain = file("plain.pdf");

    {
        // Without a table the files with a type are reported, the others are not.
        MessageRecorder recorder;
        QString extension;
        EXPECT_FALSE(FileExtensionManager::getExtension(pdf, extension));
        // plain.pdf has neither companion nor stream, so it fails quietly and adds no second
        // report.
        EXPECT_FALSE(FileExtensionManager::getExtension(plain, extension));
        const QList<Report> reports = recorder.find(kNoTable);
        ASSERT_EQ(reports.size(), 1);
        EXPECT_EQ(reports.first().level, MessWarning);
        EXPECT_EQ(reports.first().origin, "WatchFolderObserver::update");
        EXPECT_EQ(recorder.reports().size(), 1);
    }

    table();
    MessageRecorder recorder;
    QString extension;
    EXPECT_TRUE(FileExtensionManager::getExtension(pdf, extension));
    EXPECT_EQ(extension, ".pdf2");
    EXPECT_FALSE(FileExtensionManager::getExtension(plain, extension));
    EXPECT_TRUE(recorder.reports().isEmpty());

    EXPECT_FALSE(FileExtensionManager::getExtension(unknown, extension));
    const QList<Report> reports = recorder.find(kNoExtension);
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports.first().level, MessWarning);
    EXPECT_EQ(reports.first().value("File name"), unknown);
}

TEST_F(FileExtensionManagerTest, RealCompanionMapsThroughTheTable)
{
    const QString corpus = CorvaneTest::corpusPath(QStringLiteral("appledouble/ciderpress2"));
    // An empty corpus path or a missing folder skips the test rather than failing it.
    if (corpus.isEmpty() || !QDir(corpus).exists())
        GTEST_SKIP() << "no corpus";
    table();
    QString extension;
    // Only the TEXT fallback records give ".text", and the later one wins, so the companion must
    // yield type TEXT.
    EXPECT_TRUE(
        FileExtensionManager::getExtension(QDir(corpus).filePath("Release.Notes"), extension));
    EXPECT_EQ(extension, ".text");
}
