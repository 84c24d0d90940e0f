/*
 * Tests FlowObjectField, a handle over one DOM element whose tag is the field name, whose first
 * child is the value and whose attributes are the properties. Each test parses a small XML snippet
 * into a FieldDocument and works on the field wrapped around its root element. The tests cover how
 * setValue swaps the value child between text and CDATA, that copies share one element, that a
 * null field reads empty and refuses writes with a report, how properties are edited, and when the
 * Opaque flag counts as set.
 */
#include "flow/flowobjectfield.h"

#include "common/testutil.h"

#include <QDomDocument>

#include <gtest/gtest.h>

#include <vector>

using namespace CVCore;
using CorvaneTest::MessageRecorder;
using CorvaneTest::Report;

namespace
{

// A document holding one field element parsed from `xml`.
struct FieldDocument
{
    // A parse failure marks the test failed but construction goes on, leaving the field on the
    // null document element.
    explicit FieldDocument(const QString &xml)
    {
        EXPECT_TRUE(document.setContent(xml));
        field = FlowObjectField(document.documentElement());
    }

    // Declared before the field, so it is destroyed after it; the field points at an element
    // inside this document.
    QDomDocument document;
    FlowObjectField field;
};

} // namespace

TEST(FlowObjectFieldTest, SetValueReplacesTheFirstChildByTextOrCdata)
{
    FieldDocument doc("<Script Type=\"string\">old text</Script>");
    FlowObjectField &field = doc.field;
    EXPECT_EQ(field.getName(), "Script");
    EXPECT_EQ(field.getValue(), "old text");

    // A plain value becomes a text node, so markup characters are escaped when the document is
    // serialized.
    field.setValue("a < b && c");
    EXPECT_EQ(field.getValue(), "a < b && c");
    QDomNode child = field.element().firstChild();
    EXPECT_TRUE(child.isText());
    EXPECT_FALSE(child.isCDATASection());
    EXPECT_EQ(field.element().childNodes().count(), 1);
    EXPECT_TRUE(doc.document.toString().contains("a &lt; b &amp;&amp; c"));

    // With true the value is stored as CDATA, so the markup stays unescaped; the old text node is
    // replaced, leaving a single child.
    field.setValue("<ValueDescription Type=\"scriptexp\"/>", true);
    child = field.element().firstChild();
    EXPECT_TRUE(child.isCDATASection());
    EXPECT_EQ(field.element().childNodes().count(), 1);
    EXPECT_EQ(field.getValue(), "<ValueDescription Type=\"scriptexp\"/>");
    EXPECT_TRUE(
        doc.document.toString().contains("<![CDATA[<ValueDescription Type=\"scriptexp\"/>]]>"));
    // Properties are untouched by value changes.
    EXPECT_EQ(field.getProperty("Type"), "string");

    // A field without any content gets its first value.
    FieldDocument empty("<Name/>");
    // An element with no children gets the value appended instead of replacing anything.
    empty.field.setValue("Folder");
    EXPECT_EQ(empty.field.getValue(), "Folder");
    EXPECT_EQ(empty.field.element().childNodes().count(), 1);
}

TEST(FlowObjectFieldTest, CopiesAreHandlesOnTheSameElement)
{
    FieldDocument doc("<Hold>No</Hold>");
    // The copy wraps the same element, so a write through either handle shows in the other.
    FlowObjectField copy(doc.field);
    copy.setValue("Yes");
    EXPECT_EQ(doc.field.getValue(), "Yes");
    // A default-constructed field is null until assignment makes it wrap the same element.
    FlowObjectField assigned;
    assigned = doc.field;
    assigned.setProperty("Default", "No");
    EXPECT_EQ(doc.field.getProperty("Default"), "No");
    EXPECT_EQ(assigned.element(), doc.field.element());
}

TEST(FlowObjectFieldTest, NullFieldReadsEmptyAndRefusesWrites)
{
    MessageRecorder recorder;
    FlowObjectField field;
    EXPECT_TRUE(field.isNull());
    EXPECT_TRUE(field.getName().isEmpty());
    EXPECT_TRUE(field.getValue().isEmpty());
    EXPECT_TRUE(field.getProperty("Type").isEmpty());
    EXPECT_FALSE(field.hasProperty("Type"));
    EXPECT_TRUE(field.propertyNames().isEmpty());
    // Every read on a null field gives an empty or false result and none of them reports anything.
    EXPECT_FALSE(field.isOpaque());
    EXPECT_TRUE(recorder.reports().isEmpty());

    // A write on a null field is refused with exactly one error naming setValue as origin, and the
    // value stays empty.
    field.setValue("lost");
    const QList<Report> reports = recorder.find("Can't set value of the field without document");
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports[0].level, MessError);
    EXPECT_EQ(reports[0].origin, "FlowObjectField::setValue");
    EXPECT_TRUE(field.getValue().isEmpty());

    // The CDATA path is refused the same way, raising the report count to two.
    field.setValue("lost", true);
    EXPECT_EQ(recorder.find("Can't set value of the field without document").size(), 2);
}

TEST(FlowObjectFieldTest, Properties)
{
    FieldDocument doc("<IncludeMask Type=\"filefilter\" Subtype=\"all\">All Files</IncludeMask>");
    FlowObjectField &field = doc.field;
    EXPECT_TRUE(field.hasProperty("Subtype"));
    EXPECT_EQ(field.getProperty("Subtype"), "all");
    EXPECT_TRUE(field.getProperty("Validate").isEmpty());

    // setProperty adds an attribute that is missing and overwrites one that exists.
    field.setProperty("Validate", "Yes");
    field.setProperty("Subtype", "patterns");
    EXPECT_EQ(field.getProperty("Subtype"), "patterns");
    QStringList names = field.propertyNames();
    names.sort();
    EXPECT_EQ(names, QStringList({"Subtype", "Type", "Validate"}));

    field.removeProperty("Type");
    EXPECT_FALSE(field.hasProperty("Type"));
    // Removing an absent property changes nothing: Subtype and Validate remain.
    field.removeProperty("NotThere");
    EXPECT_EQ(field.propertyNames().size(), 2);
    EXPECT_EQ(field.getValue(), "All Files");
}

TEST(FlowObjectFieldTest, OpaqueOnlyWhenTheFlagSaysTrue)
{
    struct Case
    {
        QString xml;
        bool opaque;
    };
    // The value "true" counts in any letter case, but the attribute name must be exactly "Opaque";
    // any other value, an empty one or a missing attribute gives false.
    const std::vector<Case> cases = {
        {"<F Opaque=\"true\"/>", true},  {"<F Opaque=\"TRUE\"/>", true},
        {"<F Opaque=\"True\"/>", true},  {"<F Opaque=\"false\"/>", false},
        {"<F Opaque=\"yes\"/>", false},  {"<F Opaque=\"\"/>", false},
        {"<F opaque=\"true\"/>", false}, {"<F/>", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.xml.toStdString());
        FieldDocument doc(c.xml);
        EXPECT_EQ(doc.field.isOpaque(), c.opaque);
    }
}
