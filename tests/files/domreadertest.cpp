#include "files/domreader.h"

#include "common/testutil.h"

#include <QBuffer>
#include <QDomDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace CVCore;
using namespace CorvaneTest;

namespace
{

QByteArray nested(int depth)
{
    return QByteArray("<a>").repeated(depth) + QByteArray("</a>").repeated(depth);
}

} // namespace

// Every DOM load goes through the depth check: the limit itself passes, one level more is
// refused before the DOM is built (a parse of 100 000 levels would overflow the stack or
// take minutes), with the file name and the limit, whatever form the input has.
TEST(DomReaderTest, DocumentsNestedTooDeeplyAreRefusedBeforeTheDomIsBuilt)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const struct
    {
        const char *name;
        QByteArray xml;
        bool accepted;
    } cases[] = {
        {"at the limit", nested(MaxXmlDepth), true},
        {"one level more", nested(MaxXmlDepth + 1), false},
        {"deep but never closed", QByteArray("<a>").repeated(100000), false},
        {"100 000 levels", nested(100000), false},
        // A deep text inside CDATA is text, not elements: what parses it later checks it.
        {"deep inside CDATA", "<a><![CDATA[" + nested(1000) + "]]></a>", true},
    };
    enum Input { Text, Bytes, Device };
    for (const auto &c : cases) {
        for (const Input input : {Text, Bytes, Device}) {
            SCOPED_TRACE(std::string(c.name) + " / input " + std::to_string(int(input)));
            EXPECT_EQ(xmlDepthWithinLimit(c.xml), c.accepted);
            MessageRecorder recorder;
            QDomDocument document;
            bool parsed = false;
            switch (input) {
            case Text:
                parsed = parseDomDocument(document, QString::fromUtf8(c.xml), true, "Test::load",
                                          "in.xml");
                break;
            case Bytes:
                parsed = parseDomDocument(document, c.xml, true, "Test::load", "in.xml");
                break;
            case Device: {
                QBuffer buffer;
                buffer.setData(c.xml);
                ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
                parsed = parseDomDocument(document, &buffer, true, "Test::load", "in.xml");
                break;
            }
            }
            const auto reports = recorder.find("XML nested too deeply");
            if (c.accepted) {
                EXPECT_TRUE(parsed);
                EXPECT_TRUE(reports.isEmpty());
                continue;
            }
            EXPECT_FALSE(parsed);
            EXPECT_TRUE(document.isNull());
            ASSERT_EQ(reports.size(), 1);
            EXPECT_EQ(reports.first().level, CVCore::MessError);
            EXPECT_EQ(reports.first().origin, "Test::load");
            EXPECT_EQ(reports.first().value("File name"), "in.xml");
            EXPECT_EQ(reports.first().value("Limit"), QString::number(MaxXmlDepth));
        }
    }
}

// A document that is merely broken still gets the parser's own report with its position.
TEST(DomReaderTest, ShallowBrokenDocumentsKeepTheParseError)
{
    MessageRecorder recorder;
    QDomDocument document;
    EXPECT_FALSE(parseDomDocument(document, QByteArray("<a><b></a>"), true, "Test::load"));
    EXPECT_FALSE(recorder.contains("XML nested too deeply"));
    ASSERT_TRUE(recorder.contains("Parse error"));
    EXPECT_EQ(recorder.find("Parse error").first().value("Line"), "1");
}
