/*
 * Checks which flow elements take files in and which can pass a file on, using flows built from
 * XML text rather than data files. The helpers produce Object fragments: plain elements,
 * connections that always lead to destination 99, and Hold and IncludeMask fields. makeFlow wraps
 * these fragments in a Data document with a header. The first test walks a table of cases on
 * element 1 and then asks the connections and the header directly. The second test writes real
 * files and asks which of them an element, its connections and the header can transmit.
 */
#include "flow/flow.h"
#include "flow/flowobject.h"

#include "common/testutil.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

using namespace CVCore;

namespace
{

using FlowPtr = std::unique_ptr<Flow>;

// The fields text goes into the Fields element unescaped, so callers pass ready XML such as a
// Category element, or an empty string for an element with no fields.
QString element(const QString &id, const QString &fields)
{
    return QStringLiteral("<Object Id=\"%1\" Class=\"object\"><Fields>%2</Fields></Object>")
        .arg(id, fields);
}

// Only the source, the type and the extra fields vary between calls. Destination 99 matches no
// object in these tests.
QString connection(const QString &id, const QString &source, const QString &type,
                   const QString &fields = QString())
{
    return QStringLiteral("<Object Id=\"%1\" Class=\"connection\"><Fields><Type>%2</Type>"
                          "<Sourceobject>%3</Sourceobject><Destobject>99</Destobject>%4"
                          "</Fields></Object>")
        .arg(id, type, source, fields);
}

QString hold(const QString &value)
{
    return QStringLiteral("<Hold>%1</Hold>").arg(value);
}

// The inner ValueDescription is HTML-escaped, so the IncludeMask field holds it as text and not as
// child elements.
QString includePatterns(const QString &pattern)
{
    return QStringLiteral("<IncludeMask>%1</IncludeMask>")
        .arg(QStringLiteral("<ValueDescription Type=\"patterns\"><Value>%1</Value>"
                            "</ValueDescription>")
                 .arg(pattern)
                 .toHtmlEscaped());
}

// EXPECT_NE is used here because gtest's ASSERT macros can only return from void functions, so
// each caller repeats the check with ASSERT_NE before using the flow.
FlowPtr makeFlow(const QString &objects)
{
    FlowPtr flow(
        Flow::openFromString("<Data Id=\"1\"><Header><Fields><Name>Routing</Name></Fields></Header>"
                             + objects + "</Data>"));
    EXPECT_NE(flow, nullptr);
    return flow;
}

} // namespace

TEST(FlowRoutingTest, HeldConnectionsStopFilesAtTheirProcessor)
{
    const QString processor = QStringLiteral("<Category>processor</Category>");
    const QString producer = QStringLiteral("<Category>producer</Category>");
    const QString consumer = QStringLiteral("<Category>consumer</Category>");
    // Each case sets element 1's fields and the connections in the flow, and gives the acceptFile
    // result expected for element 1.
    const struct
    {
        const char *what;
        QString category;
        QString connections; // leaving element 1
        // The expected acceptFile result for element 1, the only element asked in the loop.
        bool elementAccepts;
    } cases[] = {
        {"no outgoing connection", processor, QString(), true},
        {"a free Move", processor, connection("10", "1", "Move", hold("No")), true},
        {"a held Move", processor, connection("10", "1", "Move", hold("Yes")), false},
        {"a held Filter", producer, connection("10", "1", "Filter", hold("Yes")), false},
        {"one held among free ones", processor,
         connection("10", "1", "Move") + connection("11", "1", "Filter", hold("Yes")), false},
        {"Hold is read exactly", processor, connection("10", "1", "Move", hold("yes")), true},
        {"a held TrafficLight is not read", processor,
         connection("10", "1", "TrafficLight", hold("Yes")), true},
        {"a consumer takes files in whatever follows", consumer,
         connection("10", "1", "Move", hold("Yes")), true},
        {"an element without category", QString(), connection("10", "1", "Move", hold("Yes")),
         true},
        {"a held connection of another element does not count", processor,
         connection("10", "2", "Move", hold("Yes")), true},
        // The built-in Folder template gives the category "folder".
        {"a Folder element by its template", "<Type>Folder</Type>",
         connection("10", "1", "Move", hold("Yes")), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Element 2 is always present, so a connection with source 2 starts at a real element and
        // is not counted for element 1.
        FlowPtr flow = makeFlow(element("1", c.category) + element("2", QString()) + c.connections);
        ASSERT_NE(flow, nullptr);
        EXPECT_EQ(flow->getFlowObject("1").acceptFile(), c.elementAccepts);
    }

    // The connections themselves.
    FlowPtr flow = makeFlow(
        connection("10", "1", "Move", hold("Yes")) + connection("11", "1", "Filter", hold("No"))
        + connection("12", "1", "TrafficLight", hold("Yes")) + connection("13", "1", "Filter"));
    ASSERT_NE(flow, nullptr);
    // A held Move connection refuses files. A Filter with Hold "No" accepts them, and a held
    // TrafficLight accepts them because its Hold is not read.
    EXPECT_FALSE(flow->getFlowObject("10").acceptFile());
    EXPECT_TRUE(flow->getFlowObject("11").acceptFile());
    EXPECT_TRUE(flow->getFlowObject("12").acceptFile());
    // A Filter connection without its own Hold field takes the template's "No".
    EXPECT_TRUE(flow->getFlowObject("13").acceptFile());
    // The header is no element.
    EXPECT_TRUE(flow->getHeader().acceptFile());
}

TEST(FlowRoutingTest, AnElementTransmitsWhenOneOfItsConnectionsDoes)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The files exist on disk so the QFileInfo objects describe real files with their suffixes.
    ASSERT_TRUE(CorvaneTest::writeFile(dir.filePath("a.txt"), "x"));
    ASSERT_TRUE(CorvaneTest::writeFile(dir.filePath("a.doc"), "x"));
    const QFileInfo text(dir.filePath("a.txt"));
    const QFileInfo other(dir.filePath("a.doc"));

    FlowPtr flow = makeFlow(element("1", "<Category>processor</Category>") + element("2", QString())
                            + element("3", "<Category>processor</Category>")
                            + connection("10", "1", "Filter", includePatterns("*.pdf"))
                            + connection("11", "1", "Filter", includePatterns("*.txt"))
                            // held connections still tell where a file could go
                            + connection("12", "3", "Move", hold("Yes")));
    ASSERT_NE(flow, nullptr);
    const FlowObject source = flow->getFlowObject("1");
    // Connection 11's "*.txt" mask lets a.txt through, and one matching connection is enough for
    // element 1.
    EXPECT_TRUE(source.canTransmitFile(text, QString(), false));
    // a.doc matches neither "*.pdf" nor "*.txt", so no connection of element 1 transmits it.
    EXPECT_FALSE(source.canTransmitFile(other, QString(), false));
    // Connection 10 answers for its own "*.pdf" mask, so it refuses a.txt even though its source
    // element transmits it.
    EXPECT_FALSE(flow->getFlowObject("10").canTransmitFile(text, QString(), false));
    EXPECT_TRUE(flow->getFlowObject("11").canTransmitFile(text, QString(), false));

    // No outgoing connection: nowhere to go, though the element takes files in.
    const FlowObject sink = flow->getFlowObject("2");
    EXPECT_FALSE(sink.canTransmitFile(text, QString(), false));
    EXPECT_TRUE(sink.acceptFile());

    // Element 3 can still route a.doc through its held Move, which has no include mask, although
    // it refuses incoming files.
    EXPECT_TRUE(flow->getFlowObject("3").canTransmitFile(other, QString(), false));
    EXPECT_FALSE(flow->getFlowObject("3").acceptFile());
    // The header has no outgoing connections, so it transmits nothing.
    EXPECT_FALSE(flow->getHeader().canTransmitFile(text, QString(), false));
}
