// The built-in element templates: every type loads, carries its fixed fields, hands its
// injected fields to the connections leaving it, and every template file is complete.

#include "flow/flow.h"
#include "flow/flowobject.h"

#include <QDirIterator>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QTextStream>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace CVCore;

namespace
{

// Checks the built-in element and connection templates, read as Qt resources under kRoot, against
// a hand-written table of expected values and against structural rules. elementRows drives the
// first two tests, which load each type through FlowObject's static template cache
// (getStaticObject, getStaticConnection) and compare fields and properties. The server-name test
// clears that static cache with finalize before every load and relies on ServerNameGuard to
// restore the name and clear the cache again afterwards. The file test bypasses the cache, walking
// every resource file with QDirIterator and parsing it with QDomDocument.
const QString kRoot = QStringLiteral(":/Ostrel/Resources/Flow/");

// Expected values for one element type. A null QString means "absent" and differs from an empty
// one: the tests compare with isNull, so a field with an empty value does not match a null column.
struct ElementRow
{
    // Forms the resource file name xml_<type>Defaults.xml and is the key passed to
    // getStaticObject.
    QString type;
    // Subfolder under kRoot that holds the type's template files.
    QString group;
    // Compared with the element's LocalizedTagName property.
    QString displayName;
    QString category; // null: the template has no "Category"
    // Compared with the LogModuleName field.
    QString logModule;
    QString connectionType; // null: no outgoing connections of a fixed kind
    QString count; // null: no "Count"
    bool hasInjected; // its base is always the element's connection type
    // Field names, in order, that this element's outgoing connection has beyond the plain
    // connection. The list can be empty while hasInjected is true (JobAssembler): the injected
    // file then exists but adds no named fields.
    QStringList injectedFields;
};

// Shared by the JobDismantler, SubmitHierarchy and FTPReceive rows, whose Filter connections gain
// both folder masks.
const QStringList kFolderMasks = {"IncludeFolderMask", "ExcludeFolderMask"};

// Built once on first call as a function-local static and shared by two tests. Its 25 rows match
// the 25 element Defaults files counted in EveryTemplateFileIsComplete, and its 18 rows with
// hasInjected set match the 18 injected files.
const std::vector<ElementRow> &elementRows()
{
    // Brace entries follow the member order of ElementRow, and each {} gives a null QString or an
    // empty list.
    static const std::vector<ElementRow> rows = {
        {"Application", "Basics", "Application", "genericapp", "Move", "NoOp", "unlim", false, {}},
        {"ArchiveHierarchy", "Basics", "Archive Hierarchy", "consumer", "Move", {}, {}, false, {}},
        {"Folder", "Basics", "Folder", "folder", "Move", {}, {}, false, {}},
        {"JobAssembler", "Basics", "Job Assembler", "processor", "Move", "Filter", {}, true, {}},
        {"JobDismantler",
         "Basics",
         "Job Dismantler",
         "processor",
         "Move",
         "Filter",
         {},
         true,
         kFolderMasks},
        {"SubmitHierarchy",
         "Basics",
         "Submit Hierarchy",
         "producer",
         "Move",
         "Filter",
         {},
         true,
         kFolderMasks},
        {"Checkpoint", "Communication", "Checkpoint", "processor", "Client", "Move", {}, true, {}},
        {"FTPReceive", "Communication", "FTP Receive", "producer", "FTP", "Filter", "unlim", true,
         kFolderMasks},
        {"FTPSend", "Communication", "FTP Send", "consumer", "FTP", {}, {}, false, {}},
        {"MailReceive",
         "Communication",
         "Mail Receive",
         "producer",
         "Email",
         "Move",
         "1",
         true,
         {}},
        {"MailSend", "Communication", "Mail Send", "consumer", "Email", {}, {}, false, {}},
        {"SubmitPoint",
         "Communication",
         "Submit Point",
         "producer",
         "Client",
         "Filter",
         {},
         true,
         {}},
        {"Compress", "Tools", "Compress", "processor", "Compress", "Move", "1", true, {}},
        {"FileBalancer",
         "Tools",
         "File Balancer",
         "processor",
         "Move",
         "Move",
         "unlim",
         true,
         {"Priority", "MaxFileCount", "MaxFolderSize", "AlternateFolder", "AllowFrom", "AllowTo"}},
        {"FileType", "Tools", "File Type", "processor", "Name", "Move", "1", true, {}},
        {"PriorityQueue", "Tools", "Priority Queue", "processor", "Move", "Move", "1", true, {}},
        {"RecycleBin", "Tools", "Recycle bin", "consumer", "Move", {}, {}, false, {}},
        {"Rename", "Tools", "Rename", "processor", "Name", "Move", "1", true, {}},
        {"ScriptElement", "Tools", "ScriptElement", {}, "ScriptElement", {}, {}, false, {}},
        {"Uncompress", "Tools", "Uncompress", "processor", "Compress", "Move", "1", true, {}},
        {"ExportMetadata",
         "Metadata",
         "ExportMetadata",
         "processor",
         "ExportMetadata",
         "TrafficLight",
         "unlim",
         true,
         {"Success", "Warning", "Error"}},
        {"JDFPickup", "Metadata", "JDF Pickup", "processor", "Metadata", "Move", "1", true, {}},
        {"XMLPickup", "Metadata", "XML Pickup", "processor", "Metadata", "Move", "1", true, {}},
        {"XMPPickup", "Metadata", "XMP Pickup", "processor", "Metadata", "Move", "1", true, {}},
        {"XSLTTransform",
         "Metadata",
         "XSLT Transform",
         "processor",
         "XSLT transform",
         "Move",
         "1",
         true,
         {}},
    };
    return rows;
}

// Keeps the order of getFields, so the tests compare field sequences and not just sets.
QStringList fieldNames(const FlowObject &object)
{
    QStringList names;
    for (const FlowObjectField &field : object.getFields())
        names.append(field.getName());
    return names;
}

// Visible fields whose designer help is deliberately left out, as "template:field";
// "template:*" exempts every field of a template.
bool tooltipExempt(const QString &templateName, const QString &field)
{
    // For example, the file xml_CheckpointDefaults.xml yields the template name
    // CheckpointDefaults, so its field Name is looked up as "CheckpointDefaults:Name" and is
    // exempt.
    static const QSet<QString> exempt = {
        "SubmitPointDefaults:*",
        "ExportMetadataInjected:*",
        "CheckpointDefaults:Name",
        "CheckpointDefaults:MultipleOutputs",
        "CheckpointDefaults:DisplayMetadata",
        "CheckpointDefaults:DisplayMetadataFields",
        "PriorityQueueDefaults:Priority",
        "UncompressDefaults:RemoveRedundantFolders",
    };
    // The wildcard key is tried first, then the exact template:field key.
    return exempt.contains(templateName + ":*") || exempt.contains(templateName + ":" + field);
}

// Empties the template caches and restores the product name, so that later tests read
// the plain templates again.
class ServerNameGuard
{
public:
    // Saves the current name before clearing, so each guarded test starts from an empty template
    // cache.
    ServerNameGuard() : m_saved(FlowObject::mServerName) { FlowObject::finalize(); }
    ~ServerNameGuard()
    {
        // Clears again before restoring the name, so templates loaded under a test name are not
        // served to later tests.
        FlowObject::finalize();
        FlowObject::setServerName(m_saved);
    }

private:
    QString m_saved;
};

} // namespace

// For each row, checks that the files exist, then the loaded template's properties, its fixed
// fields and its field order.
TEST(BuiltInTemplatesTest, EveryElementTypeHasItsFixedFields)
{
    for (const ElementRow &row : elementRows()) {
        SCOPED_TRACE(row.type.toStdString());
        const QString prefix = kRoot + row.group + "/xml_" + row.type;
        EXPECT_TRUE(QFile::exists(prefix + "Defaults.xml"));
        // The Injected file must exist exactly for the rows marked hasInjected.
        EXPECT_EQ(QFile::exists(prefix + "Injected.xml"), row.hasInjected);

        // The pointer comes from FlowObject's static lookup, and the test never deletes it.
        FlowObject *object = FlowObject::getStaticObject(row.type);
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(object->getProperty("Class"), "object");
        EXPECT_EQ(object->getProperty("LocalizedTagName"), row.displayName);
        EXPECT_EQ(object->getType(), row.type);
        // ScriptElement is the one row with a null category, so for it both the value and hasField
        // must show absence.
        EXPECT_EQ(object->getField("Category", false).getValue(), row.category);
        EXPECT_EQ(object->hasField("Category"), !row.category.isNull());
        EXPECT_EQ(object->getFieldAsString("LogModuleName"), row.logModule);
        const FlowObjectField connection = object->getField("ConnectionType", false);
        EXPECT_EQ(connection.isNull(), row.connectionType.isNull());
        EXPECT_EQ(connection.getValue(), row.connectionType);
        // For example, Application expects "unlim" and MailReceive expects "1"; rows with a null
        // count require the property to be absent.
        EXPECT_EQ(connection.getProperty("Count"), row.count);
        EXPECT_EQ(connection.hasProperty("Count"), !row.count.isNull());

        // Fixed fields first, then the name, the element's own fields, the position.
        QStringList expectedHead = {"Type"};
        // For example, Folder gives Type, Category, LogModuleName, Name, while Application adds
        // ConnectionType before Name.
        if (!row.category.isNull())
            expectedHead << "Category";
        expectedHead << "LogModuleName";
        if (!row.connectionType.isNull())
            expectedHead << "ConnectionType";
        expectedHead << "Name";
        const QStringList names = fieldNames(*object);
        // The extra 2 reserves room for Xpos and Ypos, so both mid calls below stay within range.
        ASSERT_GE(names.size(), expectedHead.size() + 2);
        EXPECT_EQ(names.mid(0, expectedHead.size()), expectedHead);
        EXPECT_EQ(names.mid(names.size() - 2), QStringList({"Xpos", "Ypos"}));
        // The set is no smaller than the list only when no field name repeats.
        EXPECT_EQ(QSet<QString>(names.begin(), names.end()).size(), names.size());
        for (const char *position : {"Xpos", "Ypos"}) {
            const FlowObjectField field = object->getField(position);
            EXPECT_EQ(field.getValue(), "0");
            EXPECT_EQ(field.getProperty("Default"), "0");
            EXPECT_EQ(field.getProperty("Type"), "number");
            EXPECT_EQ(field.getProperty("Editor"), "hide");
        }
        // Only the metadata export declares, and denies, driving another application.
        EXPECT_EQ(object->getField("Type").hasProperty("Uses3rdPartyApplication"),
                  row.type == "ExportMetadata");
        // Holds for every row, including ExportMetadata, which carries the property on its Type
        // field.
        EXPECT_FALSE(object->uses3rdPartyApplication());
    }
}

// For every element that has a fixed connection type, compares that connection's fields with the
// plain connection's fields.
TEST(BuiltInTemplatesTest, ConnectionsCarryExactlyTheInjectedFields)
{
    for (const ElementRow &row : elementRows()) {
        // Skips ArchiveHierarchy, Folder, FTPSend, MailSend, RecycleBin and ScriptElement, which
        // have no connection type.
        if (row.connectionType.isNull())
            continue;
        SCOPED_TRACE((row.type + " " + row.connectionType).toStdString());
        if (row.hasInjected) {
            QFile file(kRoot + row.group + "/xml_" + row.type + "Injected.xml");
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            QDomDocument document;
            ASSERT_TRUE(document.setContent(&file));
            // The injected file's root attributes tie it to its element and to the connection type
            // it extends.
            EXPECT_EQ(document.documentElement().attribute("ObjectType"), row.type);
            EXPECT_EQ(document.documentElement().attribute("Base"), row.connectionType);
        }

        // A Folder injects nothing: its connections are the plain connection templates.
        FlowObject *plain = FlowObject::getStaticConnection("Folder", row.connectionType);
        FlowObject *connection = FlowObject::getStaticConnection(row.type, row.connectionType);
        ASSERT_NE(plain, nullptr);
        ASSERT_NE(connection, nullptr);
        EXPECT_EQ(connection->getProperty("Class"), "connection");
        EXPECT_EQ(connection->getType(), row.connectionType);
        // Injected fields must follow all plain fields, in file order. For example, FileBalancer's
        // Move connection is the plain Move fields followed by Priority through AllowTo.
        EXPECT_EQ(fieldNames(*connection), fieldNames(*plain) + row.injectedFields);
    }
}

// Only the first case should receive the variant's editor for JobCopmplete; the other two must
// keep the plain "hide". Every other field must serialize identically in all cases.
TEST(BuiltInTemplatesTest, JobAssemblerVariantIsChosenForTheMaxServer)
{
    ServerNameGuard guard;
    struct Case
    {
        QString serverName;
        QString editor;
    };
    const std::vector<Case> cases = {
        {"ZARVELmax 11", "nobool;scriptexp"},
        {"ZARVEL 11", "hide"},
        {"zarvelMAX", "hide"},
    };
    QStringList firstFields;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.serverName.toStdString());
        // Without finalize, getStaticObject would return the template cached under the previous
        // name.
        FlowObject::finalize();
        FlowObject::setServerName(c.serverName);
        FlowObject *assembler = FlowObject::getStaticObject("JobAssembler");
        ASSERT_NE(assembler, nullptr);
        const FlowObjectField complete = assembler->getField("JobCopmplete");
        EXPECT_EQ(complete.getProperty("Editor"), c.editor);
        EXPECT_EQ(complete.getValue(), "No");
        EXPECT_EQ(complete.getProperty("Default"), "No");
        // The variant differs in that one field only.
        QStringList fields;
        // Each remaining field is serialized from its DOM element with no indentation, so any
        // difference in an attribute or value shows in the text.
        for (const FlowObjectField &field : assembler->getFields()) {
            if (field.getName() == "JobCopmplete")
                continue;
            QString text;
            QTextStream stream(&text);
            field.element().save(stream, 0);
            fields.append(text);
        }
        // The first case's list becomes the reference that later cases must equal.
        if (firstFields.isEmpty())
            firstFields = fields;
        EXPECT_EQ(fields, firstFields);
        // Types without a variant still load for the max server.
        EXPECT_NE(FlowObject::getStaticObject("Folder"), nullptr);
        EXPECT_NE(FlowObject::getStaticConnection("JobAssembler", "Filter"), nullptr);
    }
}

// Builds minimal stored flows and checks that a field missing from a stored object is read from
// its templates, including the injected ones.
TEST(BuiltInTemplatesTest, StoredObjectsReadMissingFieldsFromTheTemplates)
{
    // Element 1 (of the type under test) with one Move, Filter and TrafficLight connection;
    // every object holds nothing but its type and its ends.
    const auto flowFor = [](const QString &type) {
        // The element always takes Id 1, and its connections point to Destobject 9, which the flow
        // does not contain.
        QString objects = "<Object Id=\"1\" Class=\"object\"><Fields><Type>" + type
            + "</Type></Fields></Object>";
        // Ids follow the loop order, so Move gets 2, Filter 3 and TrafficLight 4.
        int id = 2;
        for (const char *connection : {"Move", "Filter", "TrafficLight"}) {
            objects
                += QStringLiteral("<Object Id=\"%1\" Class=\"connection\"><Fields><Type>%2</Type>"
                                  "<Sourceobject>1</Sourceobject><Destobject>9</Destobject>"
                                  "</Fields></Object>")
                       .arg(id++)
                       .arg(connection);
        }
        // The returned Flow is owned by the unique_ptr; a null result is caught by the ASSERT in
        // the loop.
        return std::unique_ptr<Flow>(Flow::openFromString(
            "<Data Id=\"1\"><Header><Fields><Name>Templates</Name></Fields></Header>" + objects
            + "</Data>"));
    };
    struct Case
    {
        QString type;
        QString objectId; // "1": the element; 2, 3, 4: its Move, Filter, TrafficLight connection
        QString field;
        QString value; // null: the object has no such field
    };
    const std::vector<Case> cases = {
        {"FileBalancer", "2", "Priority", "1"},
        {"FileBalancer", "2", "MaxFileCount", "0"},
        {"FileBalancer", "2", "MaxFolderSize", "0"},
        {"FileBalancer", "2", "AlternateFolder", ""},
        {"FileBalancer", "2", "AllowTo", ""},
        {"FileBalancer", "2", "Hold", "No"},
        {"SubmitHierarchy", "3", "IncludeFolderMask", "All Folders"},
        {"SubmitHierarchy", "3", "ExcludeFolderMask", "No Folders"},
        {"SubmitHierarchy", "3", "IncludeMask", "All Files"},
        {"JobDismantler", "3", "IncludeFolderMask", "All Folders"},
        {"FTPReceive", "3", "ExcludeFolderMask", "No Folders"},
        {"ExportMetadata", "4", "Success", "Yes"},
        {"ExportMetadata", "4", "TrafficType", "Data"},
        {"Folder", "3", "IncludeFolderMask", {}},
        {"Folder", "2", "Priority", {}},
        {"Folder", "1", "Path", "#automanaged#"},
        {"Folder", "1", "StripUnikName", "No"},
        {"ArchiveHierarchy", "1", "StripUnikName", "Yes"},
        {"RecycleBin", "1", "Name", "Recycle Bin"},
        {"FTPReceive", "1", "FTPPort", "21"},
        {"JobAssembler", "1", "JobFolderName", "Job???"},
        {"XSLTTransform", "1", "FileType", "xml"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE((c.type + " " + c.objectId + " " + c.field).toStdString());
        std::unique_ptr<Flow> flow = flowFor(c.type);
        ASSERT_NE(flow, nullptr);
        FlowObject object = flow->getFlowObject(c.objectId);
        // Precondition: the stored object lacks the field, so any value must come from a template.
        ASSERT_FALSE(object.hasField(c.field));
        const FlowObjectField field = object.getField(c.field);
        // For example, Folder's Filter connection (Id 3) finds no IncludeFolderMask because Folder
        // injects nothing, so the field stays null.
        EXPECT_EQ(field.isNull(), c.value.isNull());
        EXPECT_EQ(field.getValue(), c.value);
        // A successful lookup adds the template's field to the object, so hasField becomes true
        // exactly when a template supplied a value.
        EXPECT_EQ(object.hasField(c.field), !c.value.isNull());
    }

    // The pick-up patterns are value documents that read back as their pattern lists.
    for (const auto &[type, pattern] : std::vector<std::pair<QString, QString>> {
             {"JDFPickup", "*.jdf"}, {"XMLPickup", "*.xml"}, {"XMPPickup", "*.xmp"}}) {
        SCOPED_TRACE(type.toStdString());
        std::unique_ptr<Flow> flow = flowFor(type);
        ASSERT_NE(flow, nullptr);
        const FlowObject pickup = flow->getFlowObject("1");
        for (const char *name : {"MetadataFileTypes", "MetadataFileFilters"}) {
            QString valueType;
            bool ok = false;
            EXPECT_EQ(pickup.getFieldAsValues(name, valueType, &ok), QStringList {pattern});
            EXPECT_TRUE(ok);
            EXPECT_EQ(valueType, "patterns");
        }
    }
}

TEST(BuiltInTemplatesTest, EveryTemplateFileIsComplete)
{
    // For example, xml_ConnectionMoveDefaults.xml captures "Connection", "Move" and "Defaults",
    // while xml_JobAssemblerDefaults_MAX.xml captures the type "JobAssembler" and "_MAX". Any file
    // that does not match fails the ASSERT.
    const QRegularExpression fileName("^xml_(Connection)?(\\w+?)(Defaults|Injected)(_MAX)?\\.xml$");
    const QSet<QString> groups = {"Basics", "Communication", "Tools", "Metadata"};
    const QSet<QString> connectionTypes = {"Move", "Filter", "TrafficLight", "NoOp"};
    int count = 0;
    QDirIterator it(kRoot, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        SCOPED_TRACE(info.filePath().toStdString());
        ++count;
        // The parent folder must be one of the four groups.
        EXPECT_TRUE(groups.contains(info.dir().dirName()));
        const QRegularExpressionMatch match = fileName.match(info.fileName());
        ASSERT_TRUE(match.hasMatch());
        const bool isConnection = !match.captured(1).isEmpty();
        const QString type = match.captured(2);
        const bool isInjected = match.captured(3) == "Injected";

        QFile file(info.filePath());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        // Checks the raw bytes, so the exact declaration and its trailing newline are required,
        // not just parseable XML.
        EXPECT_TRUE(bytes.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"));
        QDomDocument document;
        QString error;
        int line = 0;
        // On failure, reports the parser's message and line.
        ASSERT_TRUE(document.setContent(bytes, &error, &line))
            << error.toStdString() << " at line " << line;
        const QDomElement root = document.documentElement();
        EXPECT_EQ(root.tagName(), "Object");
        // Built directly from the parsed root, without the static cache or any server-name variant
        // selection.
        const FlowObject object(root);
        if (isConnection) {
            // Connection templates may only live in Basics.
            EXPECT_EQ(info.dir().dirName(), "Basics");
            EXPECT_TRUE(connectionTypes.contains(type));
            EXPECT_EQ(root.attribute("Class"), "connection");
            EXPECT_EQ(object.getType(), type);
            // Every connection template must begin with the same five fields in this order.
            EXPECT_EQ(fieldNames(object).mid(0, 5),
                      QStringList({"Type", "Name", "Straightline", "Sourceobject", "Destobject"}));
        } else if (isInjected) {
            EXPECT_EQ(root.attribute("Class"), "injected");
            EXPECT_EQ(root.attribute("ObjectType"), type);
            EXPECT_TRUE(connectionTypes.contains(root.attribute("Base")));
            EXPECT_FALSE(root.firstChildElement("Fields").isNull());
        } else {
            EXPECT_EQ(root.attribute("Class"), "object");
            EXPECT_EQ(object.getType(), type);
            EXPECT_FALSE(root.attribute("LocalizedTagName").isEmpty());
        }

        // completeBaseName drops ".xml", remove drops "_MAX" and mid(4) drops "xml_". For example,
        // xml_JobAssemblerDefaults_MAX.xml gives JobAssemblerDefaults, the form used by the
        // tooltipExempt keys.
        const QString templateName = info.completeBaseName().remove("_MAX").mid(4);
        for (const FlowObjectField &field : object.getFields()) {
            SCOPED_TRACE(field.getName().toStdString());
            // Structured values are kept verbatim as CDATA, never as parsed markup.
            EXPECT_TRUE(field.element().firstChildElement().isNull());
            // A value that starts with "<" must be stored as a CDATA first child.
            if (field.getValue().startsWith("<")) {
                EXPECT_TRUE(field.element().firstChild().isCDATASection());
            }
            // A field without a Type must be hidden; hidden fields then skip the label and tooltip
            // checks.
            if (!field.hasProperty("Type")) {
                EXPECT_EQ(field.getProperty("Editor"), "hide");
            }
            if (field.getProperty("Editor") == "hide")
                continue;
            EXPECT_FALSE(field.getProperty("Type").isEmpty());
            EXPECT_FALSE(field.getProperty("LocalizedTagName").isEmpty());
            // Compares in both directions: a visible field without a tooltip fails unless exempt,
            // and an exempt field that has a tooltip also fails.
            EXPECT_EQ(field.getProperty("Tooltip").isEmpty(),
                      tooltipExempt(templateName, field.getName()));
        }
    }
    // Every element type, the four connection types, the injected templates and the variant.
    EXPECT_EQ(count, 25 + 4 + 18 + 1);
}

TEST(BuiltInTemplatesTest, FieldRowsSpotCheck)
{
    // One expected field, checked for its value and for its complete set of properties apart from
    // Tooltip.
    struct Row
    {
        QString sourceType; // the template, or the element a connection leaves
        QString connectionType; // empty: an element template
        QString field;
        QString type;
        QString editor;
        QString value; // null: an element without text
        QString defaultValue; // null: no "Default"; empty: Default=""
        QString dependency;
        QString dependencyValue;
        QString label;
        // Properties expected verbatim in addition to the named columns.
        QList<QPair<QString, QString>> other;
    };
    const std::vector<Row> rows = {
        {"MailReceive",
         {},
         "BaseOn",
         "enum:Sender's email address;Email account name;Message subject",
         "inline",
         "Sender's email address",
         "Sender's email address",
         "AttachHierarchyInfo",
         "Yes",
         "Base info on",
         {}},
        {"ScriptElement",
         {},
         "ScriptPackage",
         "path",
         "choosefile|Script package (*.sscript)",
         {},
         {},
         {},
         {},
         "Script package",
         {{"Validate", "notempty"}, {"Opaque", "true"}}},
        {"Folder",
         {},
         "JobState",
         "string",
         "inline",
         {},
         "",
         {},
         {},
         "Attach job state",
         {{"Validate", "No"}}},
        {"XMPPickup",
         {},
         "MetadataFileFilters",
         "filefilter",
         "types;patterns;regexp;scriptexp",
         "<ValueDescription Type=\"patterns\"><Value>*.xmp</Value></ValueDescription>",
         "*.xmp",
         "MetadataPickupMode",
         "Metadata in job folder asset",
         "Metadata file filters",
         {{"Subtype", "patterns"}, {"Validate", "Yes"}}},
        {"RecycleBin",
         {},
         "StripUnikName",
         "bool",
         "inline",
         "Yes",
         "Yes",
         "SystemRecBin",
         "Yes",
         "Strip unique name",
         {}},
        {"Checkpoint", {}, "Path", "path", "hide", "#automanaged#", {}, {}, {}, "Path", {}},
        {"JobAssembler",
         {},
         "JobCopmplete",
         "string",
         "hide",
         "No",
         "No",
         {},
         {},
         "Job is complete",
         {}},
        {"FTPReceive",
         {},
         "FTPDirectory",
         "string",
         "inline;choosedir",
         "/",
         {},
         {},
         {},
         "FTP directory",
         {{"Subtype", "choosedir"}}},
        {"SubmitHierarchy", {}, "SubfoldersHierarchy", {}, "hide", {}, {}, {}, {}, {}, {}},
        {"ExportMetadata",
         {},
         "MetadataFilenameExtension",
         "string",
         "inline;datamodel;scriptexp",
         "#datamodel#",
         {},
         {},
         {},
         "Filename extension",
         {{"Subtype", "datamodel"}}},
        {"FileBalancer",
         "Move",
         "AlternateFolder",
         "path",
         "choosefolder",
         {},
         {},
         {},
         {},
         "Alternate check folder",
         {{"Validate", "No"}}},
        {"ExportMetadata",
         "TrafficLight",
         "Error",
         "bool",
         "inline",
         "Yes",
         "Yes",
         {},
         {},
         "Error out",
         {{"AvailableFor", "Data"}}},
    };
    // For example, ScriptElement's ScriptPackage expects five properties: Validate and Opaque from
    // other, plus Type, Editor and LocalizedTagName.
    for (const Row &row : rows) {
        SCOPED_TRACE((row.sourceType + " " + row.connectionType + " " + row.field).toStdString());
        // An empty connection type selects the element template; otherwise, the connection of that
        // type leaving sourceType.
        FlowObject *object = row.connectionType.isEmpty()
            ? FlowObject::getStaticObject(row.sourceType)
            : FlowObject::getStaticConnection(row.sourceType, row.connectionType);
        ASSERT_NE(object, nullptr);
        const FlowObjectField field = object->getField(row.field, false);
        ASSERT_FALSE(field.isNull());
        EXPECT_EQ(field.getValue(), row.value);
        // The element has child nodes exactly when a value is expected. Folder's JobState has
        // none, although its Default="" attribute is still present.
        EXPECT_EQ(field.element().hasChildNodes(), !row.value.isNull());

        // The list starts from other, and each non-null column adds its property. The size
        // comparison then fails on any property the row does not list.
        QList<QPair<QString, QString>> expected = row.other;
        const auto expectProperty = [&expected](const QString &name, const QString &value) {
            if (!value.isNull())
                expected.append({name, value});
        };
        expectProperty("Type", row.type);
        expectProperty("Editor", row.editor);
        expectProperty("Default", row.defaultValue);
        expectProperty("Dependency", row.dependency);
        expectProperty("Dependencyvalue", row.dependencyValue);
        expectProperty("LocalizedTagName", row.label);
        QStringList names = field.propertyNames();
        // Tooltip is checked separately below, so it is left out of the count.
        names.removeAll("Tooltip");
        EXPECT_EQ(names.size(), expected.size()) << names.join(",").toStdString();
        for (const auto &[name, value] : expected)
            EXPECT_EQ(field.getProperty(name), value) << name.toStdString();
        // Tooltips must be missing exactly on hidden fields and on fields of ExportMetadata's
        // connections. This matches the ExportMetadataInjected:* exemption.
        const bool exempt = row.editor == "hide"
            || (row.sourceType == "ExportMetadata" && !row.connectionType.isEmpty());
        EXPECT_EQ(field.getProperty("Tooltip").isEmpty(), exempt);
    }
}
