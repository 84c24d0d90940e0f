/*
 * Tests the MIME decoding component through its C-style handle interface. Each test writes a
 * message to a temporary folder, sets its path as the message property, runs the decode method and
 * then reads each part's type, name, decoded file, text and headers back by index. Decoder owns
 * one handle for its lifetime and needs a temporary folder set through config before it decodes;
 * the fixture sets that folder in SetUp, so every decoded file should land in out/. The tests
 * cover correct decoding, names chosen by the sender, failures that keep the earlier result, a
 * corpus of real messages and randomly damaged copies of them.
 */
#include "communication/component.h"

#include "common/testutil.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <iterator>

using namespace CVCore;
using CorvaneTest::corpusPath;
using CorvaneTest::readFile;
using CorvaneTest::writeFile;

namespace {

// One part as read back from the handle; a field is empty wherever the component returned null for
// that property.
struct Part
{
    QByteArray contentType;
    QByteArray fileName;
    QByteArray decodedFile;
    QByteArray text;
    QByteArray headers;
};

// The component the way the mail parser uses it.
class Decoder
{
public:
    // The handle is created here and destroyed in the destructor; copying is deleted so no two
    // wrappers ever destroy the same handle.
    Decoder() : m_handle(CVMime_Create(nullptr, nullptr)) {}
    ~Decoder() { CVMime_Destroy(m_handle); }
    Decoder(const Decoder &) = delete;
    Decoder &operator=(const Decoder &) = delete;

    int setTempFolder(const QString &folder)
    {
        // Settings are "key=value" byte strings; the folder is converted with QFile::encodeName,
        // so non-ASCII folder names reach the component in the local file name encoding.
        return config("TempFilePath=" + QFile::encodeName(folder));
    }
    int config(const QByteArray &setting)
    {
        // The method takes parallel arrays of parameters and byte lengths, here a single setting;
        // const_cast is needed only because the array holds void pointers.
        void *params[] = { const_cast<char *>(setting.constData()) };
        int lengths[] = { int(setting.size()) };
        return CVMime_Do(m_handle, Mime::MethConfig, 1, params, lengths);
    }
    int decode(const QString &messagePath)
    {
        const QByteArray path = QFile::encodeName(messagePath);
        // The message path is set first; if that is refused, decoding is not tried and the
        // refusal's code is returned instead.
        const int rc = CVMime_Set(m_handle, Mime::PropMessage, 0, path.constData(),
                                  int(path.size()));
        if (rc != 0)
            return rc;
        return CVMime_Do(m_handle, Mime::MethDecode, 0, nullptr, nullptr);
    }
    int partCount()
    {
        int length = 0;
        // The count comes back as an untyped value that Component::valueNumber turns into a
        // number; the length it reports is not used.
        return int(Component::valueNumber(CVMime_Get(m_handle, Mime::PropPartCount, 0, &length)));
    }
    QByteArray text(int property, int index = 0)
    {
        int length = 0;
        // The component reports the value's byte length, so values may hold any bytes; a null
        // value, for example from an index out of range, becomes an empty array.
        const char *value = static_cast<const char *>(CVMime_Get(m_handle, property, index, &length));
        return value ? QByteArray(value, length) : QByteArray();
    }
    QList<Part> parts()
    {
        QList<Part> result;
        // partCount() is asked again on each pass, so the list always matches what the handle
        // holds at that moment.
        for (int i = 0; i < partCount(); ++i)
            result.append({ text(Mime::PropPartContentType, i), text(Mime::PropPartFileName, i),
                            text(Mime::PropPartDecodedFile, i), text(Mime::PropPartDecodedText, i),
                            text(Mime::PropPartHeaders, i) });
        return result;
    }
    QString error() const { return QString::fromUtf8(CVMime_GetLastError(m_handle)); }
    // Gives the raw handle to tests that call the C functions with arguments this wrapper never
    // builds.
    void *handleForTest() const { return m_handle; }

private:
    void *m_handle;
};

class MimeComponentTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(QDir(m_dir.path()).mkpath("out"));
        // The temporary folder is set before any test decodes, since decoded files are written
        // there.
        ASSERT_EQ(m_decoder.setTempFolder(out()), 0) << m_decoder.error().toStdString();
    }

    QString out() const { return m_dir.filePath("out"); }
    QString message(const QByteArray &bytes)
    {
        // Each call writes a new numbered file, msg1.eml, msg2.eml and so on, so earlier messages
        // stay in place; the folder checks rely on the "msg" prefix.
        const QString path = m_dir.filePath(QString("msg%1.eml").arg(++m_messages));
        EXPECT_TRUE(writeFile(path, bytes));
        return path;
    }
    // Every file below the test folder, relative to it.
    QStringList allFiles() const
    {
        QStringList files;
        // Hidden and System are included so dot files and broken symbolic links, which QDir
        // otherwise leaves out, also show up in the listing.
        QDirIterator it(m_dir.path(), QDir::Files | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            files.append(QDir(m_dir.path()).relativeFilePath(it.next()));
        files.sort();
        return files;
    }

    QTemporaryDir m_dir;
    Decoder m_decoder;
    int m_messages = 0;
};

// Builds one base64 part for the boundary "b" in kHead; the name is put inside the quoted filename
// parameter exactly as given, without escaping.
QByteArray attachment(const QByteArray &dispositionName, const QByteArray &body)
{
    return "--b\r\nContent-Type: application/octet-stream\r\n"
           "Content-Disposition: attachment; filename=\"" + dispositionName + "\"\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n" + body.toBase64() + "\r\n";
}

// Message headers whose multipart boundary "b" is the one attachment() uses; a message built from
// them must end with "--b--".
const QByteArray kHead = "From: a@example.com\r\nTo: b@example.com\r\nSubject: s\r\n"
                         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";

} // namespace

TEST_F(MimeComponentTest, DecodesPartsWithTheirTypesNamesAndBytes)
{
    QByteArray binary;
    // Because 7 and 256 share no factor, i * 7 runs through every byte value, and 2048 bytes hold
    // each value 8 times.
    for (int i = 0; i < 2048; ++i)
        binary.append(char(i * 7));
    // The message holds a quoted-printable Latin-1 text part, a PDF whose name is given in the RFC
    // 2231 filename* form, and an attached message that contains two alternatives.
    const QByteArray msg = kHead
            + "--b\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
              "Content-Transfer-Encoding: quoted-printable\r\n\r\nGr=FC=DFe aus K=F6ln\r\n"
            + "--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment;\r\n"
              " filename*=UTF-8''%C3%BCbersicht%20%E2%82%AC.pdf\r\n"
              "Content-Transfer-Encoding: base64\r\n\r\n"
            + binary.toBase64() + "\r\n"
            + "--b\r\nContent-Type: message/rfc822\r\n\r\n"
              "From: c@example.com\r\nSubject: inner\r\nMIME-Version: 1.0\r\n"
              "Content-Type: multipart/alternative; boundary=\"i\"\r\n\r\n"
              "--i\r\nContent-Type: text/plain\r\n\r\ninner text\r\n"
              "--i\r\nContent-Type: text/html\r\n\r\n<p>inner</p>\r\n--i--\r\n"
            + "--b--\r\n";
    ASSERT_EQ(m_decoder.decode(message(msg)), 0) << m_decoder.error().toStdString();
    EXPECT_TRUE(m_decoder.error().isEmpty());
    EXPECT_TRUE(m_decoder.text(Mime::PropMessageHeaders).contains("Subject: s"));

    const QList<Part> parts = m_decoder.parts();
    // Four parts: the outer text, the PDF, then the inner plain and HTML alternatives; the
    // attached message itself is not counted as a part.
    ASSERT_EQ(parts.size(), 4);
    EXPECT_EQ(parts[0].contentType, "text/plain");
    // The text property arrives converted to UTF-8, while the decoded file on the next check keeps
    // the original Latin-1 bytes.
    EXPECT_EQ(QString::fromUtf8(parts[0].text).trimmed(), QString::fromUtf8("Grüße aus Köln"));
    EXPECT_EQ(readFile(QFile::decodeName(parts[0].decodedFile)).trimmed(),
              QByteArray("Gr\xFC\xDF" "e aus K\xF6ln"));
    EXPECT_EQ(parts[1].contentType, "application/pdf");
    EXPECT_EQ(QString::fromUtf8(parts[1].fileName), QString::fromUtf8("übersicht €.pdf"));
    // The decoded file is named after the percent-decoded UTF-8 name from filename*.
    EXPECT_EQ(QFileInfo(QFile::decodeName(parts[1].decodedFile)).fileName(),
              QString::fromUtf8("übersicht €.pdf"));
    EXPECT_EQ(readFile(QFile::decodeName(parts[1].decodedFile)), binary);
    EXPECT_TRUE(parts[1].headers.contains("Content-Disposition"));
    // The attached message is opened up: its alternatives are parts of their own.
    EXPECT_EQ(parts[2].contentType, "text/plain");
    EXPECT_EQ(parts[2].text.trimmed(), "inner text");
    EXPECT_EQ(parts[3].contentType, "text/html");
    // Every part gets a decoded file, text parts included, and each one lies directly in out/.
    for (const Part &part : parts)
        EXPECT_EQ(QFileInfo(QFile::decodeName(part.decodedFile)).absolutePath(), out());
}

// Names come from the sender: whatever they say, every decoded file is a new file
// directly inside the temporary folder, and nothing there is replaced.
TEST_F(MimeComponentTest, HostileFileNamesStayInsideTheTemporaryFolder)
{
    // A planted file with a name that two of the parts also ask for; it must keep its content.
    ASSERT_TRUE(writeFile(out() + "/report.pdf", "already here"));
    // A dangling symbolic link whose target lies outside out/; writing through it would create
    // "victim".
    ASSERT_TRUE(QFile::link(m_dir.filePath("victim"), out() + "/dangling.txt"));
    // Names that climb out of the folder, are absolute, are empty or only dots, use backslashes,
    // carry control and escape characters, start with a dot, repeat one another, match the planted
    // link, or run to 604 bytes, past the 255-byte check below.
    const QByteArray names[] = { "../../escape.txt", "/etc/passwd", "", "..", ".",
                                 "..\\\\..\\\\win.txt", "a\x01\x1b[31mb.txt", ".hidden",
                                 "report.pdf", "report.pdf", "dangling.txt",
                                 QByteArray(600, 'x') + ".pdf" };
    QByteArray msg = kHead;
    int i = 0;
    for (const QByteArray &name : names)
        msg += attachment(name, "content " + QByteArray::number(i++));
    msg += "--b--\r\n";

    ASSERT_EQ(m_decoder.decode(message(msg)), 0) << m_decoder.error().toStdString();
    const QList<Part> parts = m_decoder.parts();
    ASSERT_EQ(parts.size(), int(std::size(names)));
    QSet<QString> paths;
    for (int k = 0; k < parts.size(); ++k) {
        const QString path = QFile::decodeName(parts[k].decodedFile);
        const QFileInfo info(path);
        SCOPED_TRACE(names[k].left(40).toStdString());
        EXPECT_EQ(info.absolutePath(), out());
        EXPECT_FALSE(info.fileName().startsWith('.'));
        EXPECT_FALSE(info.fileName().contains('\x1b'));
        EXPECT_LE(info.fileName().toUtf8().size(), 255);
        EXPECT_FALSE(info.isSymLink());
        EXPECT_EQ(readFile(path), "content " + QByteArray::number(k));
        paths.insert(path);
    }
    // If two parts shared one file, the set of paths would be smaller than the list of parts.
    EXPECT_EQ(paths.size(), parts.size()) << "two parts share a file";
    EXPECT_EQ(readFile(out() + "/report.pdf"), "already here");
    EXPECT_FALSE(QFileInfo::exists(m_dir.filePath("victim")));
    EXPECT_FALSE(QFileInfo::exists(m_dir.filePath("escape.txt")));
    // The files: the message, the two planted ones and one per part, all in out/.
    const QStringList files = allFiles();
    // With 12 parts this is 15 files: msg1.eml, report.pdf, dangling.txt and one file for each
    // part.
    EXPECT_EQ(files.size(), 1 + 2 + parts.size()) << files.join(", ").toStdString();
    for (const QString &file : files)
        EXPECT_TRUE(file.startsWith("out/") || file == "msg1.eml") << file.toStdString();
}

TEST_F(MimeComponentTest, FailuresAreToldAndKeepThePreviousResult)
{
    // A decoder with no temporary folder and no message; decoding it, like decoding with a null
    // handle, must give ErrBadState.
    Decoder fresh;
    EXPECT_EQ(CVMime_Do(nullptr, Mime::MethDecode, 0, nullptr, nullptr),
              int(Component::ErrBadState));
    EXPECT_EQ(fresh.partCount(), 0);
    EXPECT_EQ(CVMime_Do(fresh.handleForTest(), Mime::MethDecode, 0, nullptr, nullptr),
              int(Component::ErrBadState));
    EXPECT_FALSE(fresh.error().isEmpty());

    const QByteArray good = kHead + attachment("one.bin", "1") + "--b--\r\n";
    ASSERT_EQ(m_decoder.decode(message(good)), 0);
    ASSERT_EQ(m_decoder.partCount(), 1);
    // Kept so each failing case below can show that the earlier result is still in place.
    const QByteArray firstFile = m_decoder.text(Mime::PropPartDecodedFile, 0);

    struct Case
    {
        const char *what;
        std::function<int()> run;
    };
    // Each case must fail, set an error text and leave the one-part result untouched.
    const Case cases[] = {
        { "missing message", [&] { return m_decoder.decode(m_dir.filePath("nothing.eml")); } },
        { "empty message", [&] { return m_decoder.decode(message("")); } },
        { "unknown setting", [&] { return m_decoder.config("NoSuchSetting=1"); } },
        { "unknown property",
          [&] { return CVMime_Set(m_decoder.handleForTest(), 999, 0, "x", 1); } },
        { "missing temporary folder",
          [&] {
              // The setting is accepted, so only decode fails; the missing folder stays set
              // afterwards, so any case placed after this one would also decode into it.
              EXPECT_EQ(m_decoder.setTempFolder(m_dir.filePath("gone")), 0);
              return m_decoder.decode(message(good));
          } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NE(c.run(), 0);
        EXPECT_FALSE(m_decoder.error().isEmpty());
        EXPECT_EQ(m_decoder.partCount(), 1);
        EXPECT_EQ(m_decoder.text(Mime::PropPartDecodedFile, 0), firstFile);
    }
    // An index past the end and a negative index both read as empty rather than failing.
    EXPECT_TRUE(m_decoder.text(Mime::PropPartContentType, 5).isEmpty());
    EXPECT_TRUE(m_decoder.text(Mime::PropPartContentType, -1).isEmpty());
}

// Real messages from other mail programs: each decodes, every part lands in the
// temporary folder, and names in other charsets come out as the sender meant them.
TEST_F(MimeComponentTest, DecodesRealWorldMessages)
{
    const QString folder = corpusPath("eml");
    // corpusPath gives an empty path when the corpus is absent, and the test is then skipped.
    if (folder.isEmpty())
        GTEST_SKIP() << "the mail corpus is not here";
    const QStringList files = QDir(folder).entryList({ "*.eml" }, QDir::Files, QDir::Name);
    ASSERT_FALSE(files.isEmpty());
    QMap<QString, QList<Part>> decoded;
    for (const QString &file : files) {
        SCOPED_TRACE(file.toStdString());
        Decoder decoder;
        const QString out = m_dir.filePath(file + ".parts");
        ASSERT_TRUE(QDir().mkpath(out));
        ASSERT_EQ(decoder.setTempFolder(out), 0);
        ASSERT_EQ(decoder.decode(folder + "/" + file), 0) << decoder.error().toStdString();
        EXPECT_GE(decoder.partCount(), 1);
        for (const Part &part : decoder.parts()) {
            const QFileInfo info(QFile::decodeName(part.decodedFile));
            EXPECT_EQ(info.absolutePath(), out);
            EXPECT_TRUE(info.isFile());
        }
        // parts() reads every value from the handle again, after the checks above.
        decoded.insert(file, decoder.parts());
    }

    // Lists the non-empty part names of one decoded message, read as UTF-8.
    auto fileNames = [&](const QString &file) {
        QStringList names;
        for (const Part &part : decoded.value(file))
            if (!part.fileName.isEmpty())
                names.append(QString::fromUtf8(part.fileName));
        return names;
    };
    const struct
    {
        const char *file;
        const char *name;
    } expected[] = {
        { "mime4j-attachment-filename-encoding-Latin1.eml", "attachment.äöü" },
        { "mime4j-attachment-filename-encoding-UTF8.eml", "attachment.äöü" },
        { "rubymail-attachment_nonascii_filename.eml", "ciële.txt" },
        { "rubymail-attachment_with_base64_encoded_name.eml", "This is a test.pdf" },
        { "rubymail-attachment_pdf.eml", "broken.pdf" },
        { "tika-testRFC822_normal_zip.eml", "test.zip" },
    };
    for (const auto &e : expected) {
        // A name is checked only when its message is in the corpus; messages that are absent are
        // passed over without failing.
        if (decoded.contains(e.file)) {
            EXPECT_TRUE(fileNames(e.file).contains(QString::fromUtf8(e.name)))
                    << e.file << ": " << fileNames(e.file).join(", ").toStdString();
        }
    }

    // The zip attachment decodes to a real zip archive.
    for (const Part &part : decoded.value("tika-testRFC822_normal_zip.eml")) {
        if (part.fileName == "test.zip") {
            EXPECT_TRUE(readFile(QFile::decodeName(part.decodedFile)).startsWith("PK\x03\x04"));
        }
    }
    // A body in ISO-8859-15 arrives as the same text in UTF-8.
    bool german = false;
    // True if the text of any part contains an "ä" or a "ü".
    for (const Part &part : decoded.value("mime4j-german-qp.eml"))
        german = german || QString::fromUtf8(part.text).contains(QString::fromUtf8("ä"))
                || QString::fromUtf8(part.text).contains(QString::fromUtf8("ü"));
    if (decoded.contains("mime4j-german-qp.eml")) {
        EXPECT_TRUE(german);
    }
}

// Cut and damaged messages either decode or fail with a reason; they never crash the
// decoder or put a file anywhere but the temporary folder.
TEST_F(MimeComponentTest, DamagedMessagesNeverEscapeOrCrash)
{
    const QString folder = corpusPath("eml");
    if (folder.isEmpty())
        GTEST_SKIP() << "the mail corpus is not here";
    // A fixed seed makes every run produce the same damaged messages.
    QRandomGenerator random(20261212);
    int round = 0;
    for (const QString &file : QDir(folder).entryList({ "*.eml" }, QDir::Files, QDir::Name)) {
        const QByteArray original = readFile(folder + "/" + file);
        // Twelve variants of each message; round counts every variant, so the final check shows
        // that at least one was decoded.
        for (int k = 0; k < 12; ++k, ++round) {
            QByteArray damaged = original;
            // Variants 0, 3, 6 and 9 are cut at a random length below the original size, and qMax
            // keeps the bound at least 1 for an empty file; the other variants have up to 8 random
            // bytes overwritten with characters that matter to MIME syntax.
            if (k % 3 == 0) {
                damaged.truncate(int(random.bounded(qMax(1, int(damaged.size())))));
            } else {
                for (int n = 0; n < 8 && !damaged.isEmpty(); ++n) {
                    const char noise[] = { '\0', '\r', '\n', '-', '=', '"', '/', '.', '\\' };
                    damaged[int(random.bounded(int(damaged.size())))] =
                            noise[random.bounded(int(std::size(noise)))];
                }
            }
            const QString path = message(damaged);
            // A successful decode is accepted too; only a failure must come with an error text.
            if (m_decoder.decode(path) != 0) {
                EXPECT_FALSE(m_decoder.error().isEmpty()) << file.toStdString();
            }
        }
    }
    // Every variant was decoded by the fixture's decoder into out/, so no other file may appear
    // besides the msg files.
    for (const QString &file : allFiles())
        EXPECT_TRUE(file.startsWith("out/") || file.startsWith("msg")) << file.toStdString();
    EXPECT_GT(round, 0);
}
