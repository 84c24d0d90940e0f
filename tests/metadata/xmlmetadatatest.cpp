#include "metadata/xmlmetadata.h"
#include "common/testutil.h"

#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace CVCore;
using namespace CorvaneTest;

namespace
{

const QString kOrderNs = QStringLiteral("urn:corvane:test:order");
const QString kCustomerNs = QStringLiteral("urn:corvane:test:customer");

// Lets a test see whether a document is held.
class ProbedXml : public XMLMetadata
{
public:
    using XMLMetadata::XMLMetadata;
    bool loaded()
    {
        QMutexLocker locker(&m_mutex);
        return isLoaded();
    }
};

bool writeDocument(const QString &path, const QByteArray &text)
{
    // Replaced in one step, as the system saves datasets: a new file under the same name.
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.commit();
}

QString describe(const QList<Report> &reports)
{
    QStringList lines;
    for (const Report &report : reports) {
        QStringList extra;
        for (const auto &pair : report.extra)
            extra << pair.first + QLatin1Char('=') + pair.second;
        lines << report.message + QStringLiteral(" @ ") + report.origin + QStringLiteral(" [")
                + extra.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    return lines.join(QLatin1Char('\n'));
}

TEST(XmlMetadata, DefaultMapHoldsTheNamespacesElementsUse)
{
    XMLMetadata dataset(dataPath("metadata_order.xml"));
    // Before anything is loaded (a parse of its own) and with the document loaded (taken
    // from it): the same prefixes, and not the declaration no element uses.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::unique_ptr<PrefixMap> map(dataset.createDefaultMap());
        ASSERT_TRUE(map);
        EXPECT_EQ(map->size(), 2);
        EXPECT_EQ(map->get(QString()), kOrderNs);
        EXPECT_EQ(map->get("c"), kCustomerNs);
        EXPECT_FALSE(map->contains("unused"));
        EXPECT_EQ(dataset.evalToString("string(//c:customer/@id)", nullptr), "C-3");
    }
}

TEST(XmlMetadata, EvaluatesWithTheDocumentsPrefixesOrAGivenMap)
{
    enum Prefixes { Document, Order, OrderAndEmptyUri };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        const char *expression;
        Prefixes prefixes;
        EvalType type;
        QVariant expected;
        const char *error; // libxml2's words in the report's "Error", or null: no report
    };
    const Case cases[] = {
        // The default namespace is collected under the empty prefix, which XPath 1.0
        // cannot name: an unprefixed step looks for elements in no namespace.
        {"/order/@id", Document, EvalString, QString(), nullptr},
        {"/o:order/@id", Document, EvalString, QString(), "Undefined namespace prefix"},
        {"/o:order/@id", Order, EvalString, QString("A-17"), nullptr},
        {"//c:name", Document, EvalString, QString("Müller & Söhne"), nullptr},
        // A given map replaces the document's prefixes.
        {"//c:name", Order, EvalString, QString(), "Undefined namespace prefix"},
        {"", Document, EvalString, QString(), nullptr},
        {"//o:item[@sku='P-1']/o:price", Order, EvalNumber, 12.5, nullptr},
        {"//o:item[@sku='P-2']/o:price", Order, EvalNumber, nan, nullptr},
        {"sum(//o:quantity)", Order, EvalNumber, 5.0, nullptr},
        {"//o:item[", Order, EvalNumber, 0.0, "Invalid"},
        {"//o:missing", Order, EvalBoolean, false, nullptr},
        {"//o:rush = 'true'", Order, EvalBoolean, true, nullptr},
        {"//o:rush = 'true' and", Order, EvalBoolean, false, "Invalid"},
        // An entry without a URI is left out; the others still count.
        {"count(/o:order/o:item)", OrderAndEmptyUri, EvalNumber, 2.0, nullptr},
        {"/o:order/x:note", OrderAndEmptyUri, EvalBoolean, false, "Undefined namespace prefix"},
    };

    MessageRecorder recorder;
    XMLMetadata dataset(dataPath("metadata_order.xml"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expression);
        recorder.clear();
        PrefixMap given({{"o", kOrderNs}});
        if (c.prefixes == OrderAndEmptyUri)
            given.put("x", QString());
        PrefixMap *map = c.prefixes == Document ? nullptr : &given;
        const QString expression = QString::fromUtf8(c.expression);
        switch (c.type) {
        case EvalString:
            EXPECT_EQ(dataset.evalToString(expression, map), c.expected.toString());
            break;
        case EvalNumber: {
            const double number = dataset.evalToNumber(expression, map);
            if (std::isnan(c.expected.toDouble()))
                EXPECT_TRUE(std::isnan(number)) << number;
            else
                EXPECT_DOUBLE_EQ(number, c.expected.toDouble());
            break;
        }
        case EvalBoolean:
            EXPECT_EQ(dataset.evalToBoolean(expression, map), c.expected.toBool());
            break;
        }
        const QList<Report> reports = recorder.reports();
        if (!c.error) {
            EXPECT_TRUE(reports.isEmpty()) << qPrintable(describe(reports));
            continue;
        }
        ASSERT_EQ(reports.size(), 1) << qPrintable(describe(reports));
        EXPECT_EQ(reports[0].message, "Failed to evaluate XPath expression");
        EXPECT_EQ(reports[0].level, CVCore::MessError);
        EXPECT_EQ(reports[0].origin, "Metadata::evalXPath");
        EXPECT_EQ(reports[0].value("XPath expression"), expression);
        EXPECT_TRUE(reports[0].value("Error").contains(QString::fromUtf8(c.error)))
            << qPrintable(reports[0].value("Error"));
    }
}

// Every way a dataset can fail to load: the typed evaluations give their neutral values,
// the load says why and the evaluation that needed it says so too.
TEST(XmlMetadata, AFailedLoadIsReportedAndGivesNeutralValues)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString malformed = dir.filePath("malformed.xml");
    ASSERT_TRUE(writeFile(malformed, "<order id=\"1\">\n  <item>\n</order>\n"));
    const QString empty = dir.filePath("empty.xml");
    ASSERT_TRUE(writeFile(empty, QByteArray()));
    const QString folder = dir.filePath("folder.xml");
    ASSERT_TRUE(QDir().mkpath(folder));
    // Sparse: the size is what counts, the bytes are never read.
    const QString huge = dir.filePath("huge.xml");
    {
        QFile file(huge);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(64 * 1024 * 1024 + 1));
    }

    struct Case
    {
        QString path;
        const char *message;
        const char *error; // part of the report's "Error", or null when it has none
    };
    const Case cases[] = {
        {dir.filePath("absent.xml"), "Dataset file does not exist", nullptr},
        {malformed, "Failed open xml file", "line 3"},
        {empty, "Failed open xml file", "empty"},
        {folder, "Failed open xml file", "directory"},
        {huge, "Failed open xml file", "larger than 64 MB"},
        // Refused before anything is expanded or read: the bomb already by libxml2's
        // loop check, the external entity for declaring one.
        {dataPath("metadata_entity_bomb.xml"), "Failed open xml file", "entit"},
        {dataPath("metadata_external_entity.xml"), "Failed open xml file", "declares entities"},
    };

    MessageRecorder recorder;
    for (const Case &c : cases) {
        SCOPED_TRACE(qPrintable(QFileInfo(c.path).fileName()));
        recorder.clear();
        ProbedXml dataset(c.path);
        EXPECT_EQ(dataset.evalToString("string(/order)", nullptr), QString());
        EXPECT_EQ(dataset.evalToNumber("count(/order)", nullptr), 0.0);
        EXPECT_FALSE(dataset.evalToBoolean("/order", nullptr));
        EXPECT_FALSE(dataset.loaded());

        // Each evaluation tries again: a file may appear or be repaired meanwhile.
        const QList<Report> reports = recorder.reports();
        ASSERT_EQ(reports.size(), 6) << qPrintable(describe(reports));
        for (int i = 0; i < reports.size(); i += 2) {
            EXPECT_EQ(reports[i].message, QString::fromUtf8(c.message));
            EXPECT_EQ(reports[i].origin, "LIBXMLMetadata::load");
            EXPECT_EQ(reports[i].value("File name"), c.path);
            if (c.error) {
                EXPECT_TRUE(reports[i].value("Error").contains(QString::fromUtf8(c.error)))
                    << qPrintable(reports[i].value("Error"));
            }
            EXPECT_EQ(reports[i + 1].message, "Failed to load XML document");
            EXPECT_EQ(reports[i + 1].origin, "Metadata::evalXPath");
            EXPECT_EQ(reports[i + 1].value("File name"), c.path);
        }
        for (const Report &report : reports) {
            for (const auto &pair : report.extra)
                EXPECT_FALSE(pair.second.contains("root:")) << qPrintable(pair.second);
        }
    }
}

// A listening socket on 127.0.0.1 that only counts whether anybody connected.
class Listener
{
public:
    Listener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), length) != 0
            || ::listen(m_fd, 8) != 0
            || ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
    }
    ~Listener()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int port() const { return m_port; }
    // A connection that was made is waiting in the backlog: no need to wait for one.
    bool connected() const
    {
        pollfd entry {m_fd, POLLIN, 0};
        return ::poll(&entry, 1, 0) > 0;
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

TEST(XmlMetadata, ExternalEntitiesOverTheNetworkAreNotFetched)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    Listener server;
    ASSERT_NE(server.port(), 0);
    const QByteArray base = "http://127.0.0.1:" + QByteArray::number(server.port());
    const QString path = dir.filePath("network_entity.xml");
    ASSERT_TRUE(writeFile(path,
                          "<?xml version=\"1.0\"?>\n"
                          "<!DOCTYPE order [\n"
                          "  <!ENTITY % remote SYSTEM \""
                              + base
                              + "/remote.dtd\">\n"
                                "  %remote;\n"
                                "  <!ENTITY customer SYSTEM \""
                              + base
                              + "/customer.xml\">\n"
                                "]>\n"
                                "<order><customer>&customer;</customer></order>\n"));

    MessageRecorder recorder;
    XMLMetadata dataset(path);
    EXPECT_EQ(dataset.evalToString("string(/order/customer)", nullptr), QString());
    EXPECT_FALSE(dataset.hasValidData());
    const QList<Report> refused = recorder.find("Failed open xml file");
    ASSERT_FALSE(refused.isEmpty());
    EXPECT_EQ(refused[0].origin, "LIBXMLMetadata::load");
    // A fetch would have connected while the parse ran, before load() returned.
    EXPECT_FALSE(server.connected());
}

TEST(XmlMetadata, HasValidDataLeavesNothingLoaded)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString malformed = dir.filePath("malformed.xml");
    ASSERT_TRUE(writeFile(malformed, "<order><item></order>"));

    MessageRecorder recorder;
    ProbedXml valid(dataPath("metadata_order.xml"));
    ASSERT_EQ(valid.evalToString("string(//c:name)", nullptr), "Müller & Söhne");
    ASSERT_TRUE(valid.loaded());
    EXPECT_TRUE(valid.hasValidData());
    EXPECT_FALSE(valid.loaded());
    EXPECT_TRUE(recorder.reports().isEmpty()) << qPrintable(describe(recorder.reports()));
    // Loaded again on demand.
    EXPECT_EQ(valid.evalToString("string(//c:name)", nullptr), "Müller & Söhne");

    ProbedXml broken(malformed);
    EXPECT_FALSE(broken.hasValidData());
    EXPECT_FALSE(broken.loaded());
    const QList<Report> reports = recorder.reports();
    ASSERT_EQ(reports.size(), 1) << qPrintable(describe(reports));
    EXPECT_EQ(reports[0].message, "Failed open xml file");
    EXPECT_EQ(reports[0].value("File name"), malformed);
    EXPECT_FALSE(reports[0].value("Error").isEmpty());
}

// The parsed document answers until the dataset is loaded again; its default prefixes
// are those of the document the expression runs on, while createDefaultMap() reads the
// file as it is now.
TEST(XmlMetadata, TheLoadedDocumentAnswersUntilTheFileIsLoadedAgain)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("order.xml");
    ASSERT_TRUE(writeDocument(path, readFile(dataPath("metadata_order.xml"))));
    const QString other = dir.filePath("other.xml");
    ASSERT_TRUE(writeDocument(other, "<order id=\"B-2\"/>"));

    MessageRecorder recorder;
    XMLMetadata dataset(path);
    ASSERT_EQ(dataset.evalToString("string(//c:name)", nullptr), "Müller & Söhne");

    // The same size on purpose: only the file's identity tells the versions apart.
    QByteArray replaced = readFile(path);
    replaced.replace("xmlns:c=", "xmlns:k=").replace("<c:", "<k:").replace("</c:", "</k:");
    replaced.replace("Müller", "Mayer!!"); // same length in UTF-8
    ASSERT_EQ(replaced.size(), readFile(path).size());
    ASSERT_TRUE(writeDocument(path, replaced));

    EXPECT_EQ(dataset.evalToString("string(//c:name)", nullptr), "Müller & Söhne");
    std::unique_ptr<PrefixMap> now(dataset.createDefaultMap());
    EXPECT_EQ(now->get("k"), kCustomerNs);
    EXPECT_FALSE(now->contains("c"));
    EXPECT_TRUE(recorder.reports().isEmpty()) << qPrintable(describe(recorder.reports()));

    ASSERT_TRUE(dataset.loadFromFile(path));
    EXPECT_EQ(dataset.evalToString("string(//k:name)", nullptr), "Mayer!! & Söhne");
    EXPECT_EQ(dataset.evalToString("string(//c:name)", nullptr), QString());
    EXPECT_EQ(recorder.find("Failed to evaluate XPath expression").size(), 1);

    ASSERT_TRUE(dataset.loadFromFile(other));
    EXPECT_EQ(dataset.evalToString("string(/order/@id)", nullptr), "B-2");
    EXPECT_EQ(dataset.getDatasetName(), "other.xml");
}

TEST(XmlMetadata, XPathErrorsReachTheReportNotStderr)
{
    struct Case
    {
        const char *expression;
        const char *error;
    };
    const Case cases[] = {
        {"//[", "Invalid expression"},
        {"//zz:order", "Undefined namespace prefix"},
        {"no-such-function(/order)", "Unregistered function"},
    };
    MessageRecorder recorder;
    XMLMetadata dataset(dataPath("metadata_order.xml"));
    testing::internal::CaptureStderr();
    for (const Case &c : cases)
        EXPECT_EQ(dataset.evalToString(QString::fromUtf8(c.expression), nullptr), QString());
    const std::string stderrText = testing::internal::GetCapturedStderr();
    EXPECT_EQ(stderrText, "");

    const QList<Report> reports = recorder.find("Failed to evaluate XPath expression");
    ASSERT_EQ(reports.size(), 3) << qPrintable(describe(recorder.reports()));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(reports[i].value("XPath expression"), QString::fromUtf8(cases[i].expression));
        EXPECT_TRUE(reports[i].value("Error").contains(QString::fromUtf8(cases[i].error)))
            << qPrintable(reports[i].value("Error"));
    }
}

// libxml2 keeps its error handlers per thread: what goes wrong in one thread's evaluation
// shows in that evaluation's report, never in another's, and never on stderr.
TEST(XmlMetadata, XPathErrorsOfEachThreadReachThatThreadsReport)
{
    MessageRecorder recorder;
    std::atomic<int> next {0};
    testing::internal::CaptureStderr();
    const std::vector<QString> asked = raceOnThreads([&] {
        const bool syntax = next++ % 2 == 0;
        const QString expression
            = syntax ? QStringLiteral("//order[") : QStringLiteral("//zz:order");
        XMLMetadata dataset(dataPath("metadata_order.xml"));
        for (int i = 0; i < 20; ++i)
            dataset.evalToString(expression, nullptr);
        return expression;
    });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    const QList<Report> reports = recorder.find("Failed to evaluate XPath expression");
    ASSERT_EQ(reports.size(), int(asked.size()) * 20);
    for (const Report &report : reports) {
        const QString expected = report.value("XPath expression") == "//order["
            ? QStringLiteral("Invalid")
            : QStringLiteral("Undefined namespace prefix");
        EXPECT_TRUE(report.value("Error").contains(expected))
            << qPrintable(report.value("XPath expression") + ": " + report.value("Error"));
    }
}

TEST(XmlMetadata, OneDatasetServesManyThreads)
{
    MessageRecorder recorder;
    ProbedXml dataset(dataPath("metadata_order.xml"));
    PrefixMap map({{"o", kOrderNs}});
    std::atomic<int> next {0};
    // int, not bool: the threads write their results side by side.
    const std::vector<int> results = raceOnThreads([&] {
        const int me = next++;
        bool right = true;
        for (int i = 0; i < 50; ++i) {
            // Unloads under the others' feet: each evaluation must load again as needed.
            if (me == 0 && i % 10 == 0)
                right = right && dataset.hasValidData();
            right = right && dataset.evalToString("string(//c:name)", nullptr) == "Müller & Söhne";
            right = right && dataset.evalToNumber("sum(//o:quantity)", &map) == 5.0;
            right = right && dataset.evalToBoolean("/o:order/o:rush", &map);
        }
        return right ? 1 : 0;
    });
    for (size_t t = 0; t < results.size(); ++t)
        EXPECT_EQ(results[t], 1) << "thread " << t;
    EXPECT_TRUE(recorder.reports().isEmpty()) << qPrintable(describe(recorder.reports()));
}

} // namespace

// A document attached to a dataset replaces what an earlier evaluation had parsed.
TEST(XmlMetadataAttach, EvaluationsReadTheAttachedDocument)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("Order000.xml");
    ASSERT_TRUE(writeDocument(path, "<order><id>1</id></order>"));
    XMLMetadata dataset(path);
    ASSERT_EQ(dataset.evalToString("/order/id", nullptr), "1");
    QDomDocument document;
    ASSERT_TRUE(document.setContent(QByteArray("<order><id>2</id></order>")));
    ASSERT_TRUE(dataset.attachQDomDocument(&document));
    EXPECT_EQ(dataset.evalToString("/order/id", nullptr), "2");
}
