/*
 * Exercises the dataset manager singleton and the ticket class against a fresh temporary folder
 * per test: naming and creating dataset files, opening them by plain name, deleting unreferenced
 * ones, building email and field-list documents, and linking datasets to tickets. Before each test
 * the fixture points the manager's datasets folder and the ticket folder into the temporary
 * directory, and afterwards it resets both to empty. Because of this reset, the shared singleton
 * never keeps a path to a deleted folder. Most checks go through the file system or through
 * messages captured by a MessageRecorder, matched by message text, origin and extra values.
 */
#include "common/testutil.h"
#include "metadata/metadatamanager.h"
#include "tickets/ijt.h"

#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <libxml/parser.h>

#include <gtest/gtest.h>

#include <memory>
#include <set>

using namespace CVCore;
using namespace CorvaneTest;

namespace {

class MetadataManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // An invalid temporary directory would make every later path meaningless, so the ASSERT
        // aborts the test before any folder is set.
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(QDir(m_dir.path()).mkpath("datasets"));
        ASSERT_TRUE(QDir(m_dir.path()).mkpath("tickets"));
        m_datasets = m_dir.filePath("datasets");
        // Must happen before any create or open call, since the manager resolves every dataset
        // name against this folder.
        MetadataManager::instance()->setDatasetsFolder(m_datasets);
        IJT::setDir(m_dir.filePath("tickets"));
    }
    void TearDown() override
    {
        // The manager is a process-wide singleton, so leaving it on the soon-deleted temporary
        // folder would leak into the next test.
        MetadataManager::instance()->setDatasetsFolder(QString());
        IJT::setDir(QString());
    }

    // Only builds the path; whether the file exists is up to the test.
    QString dataset(const QString &name) const { return m_datasets + '/' + name; }
    QStringList datasetFiles() const
    {
        // Sorted by name so equality with a QStringList literal does not depend on directory
        // order.
        return QDir(m_datasets).entryList(QDir::Files, QDir::Name);
    }
    std::unique_ptr<Metadata> create(const QString &name, MetadataType type,
                                     const QString &source = QString())
    {
        // The caller owns the returned dataset; a failed creation gives null, which the tests
        // check as false.
        return std::unique_ptr<Metadata>(
                MetadataManager::instance()->createDataset(name, type, source));
    }
    // Whether libxml2 (what reads datasets back) accepts the file.
    static bool wellFormed(const QString &path)
    {
        // NONET keeps the parser off the network, and the other two flags silence its error and
        // warning output, so only the returned document tells success.
        xmlDocPtr doc = xmlReadFile(path.toUtf8().constData(), nullptr,
                                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        xmlFreeDoc(doc);
        return doc != nullptr;
    }

    QTemporaryDir m_dir;
    QString m_datasets;
};

TEST_F(MetadataManagerTest, NamesCountUpFromZeroAndTakeTheFirstFreeOne)
{
    // Each call finds the first unused three-digit suffix, and the file stays on disk, so the next
    // call moves on: Order000, Order001, Order002.
    for (const char *expected : {"Order000.xml", "Order001.xml", "Order002.xml"}) {
        std::unique_ptr<Metadata> made = create("Order", MetadataXML);
        ASSERT_TRUE(made);
        EXPECT_EQ(made->getDatasetName(), expected);
        EXPECT_EQ(made->getType(), MetadataXML);
        EXPECT_TRUE(QFileInfo::exists(made->getPath()));
    }
    // Freeing the lowest number shows the search starts at zero again rather than continuing after
    // the highest name used.
    ASSERT_TRUE(QFile::remove(dataset("Order000.xml")));
    EXPECT_EQ(create("Order", MetadataXML)->getDatasetName(), "Order000.xml");
    // The counter is per full file name, extension included, so Order000.jdf is free even while
    // Order000.xml exists.
    EXPECT_EQ(create("Order", MetadataJDF)->getDatasetName(), "Order000.jdf");
    EXPECT_EQ(create("Order", MetadataXMP)->getModel(), "XMP");

    // A thousand and beyond: no padding any more.
    for (int i = 3; i < 1000; ++i)
        ASSERT_TRUE(writeFile(dataset(QStringLiteral("Big%1.xml").arg(i, 3, 10, QChar('0'))), ""));
    // Together with the loop above this fills Big000 through Big999, all 1000 three-digit names,
    // so the only free number left is 1000, written unpadded.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(writeFile(dataset(QStringLiteral("Big00%1.xml").arg(i)), ""));
    EXPECT_EQ(create("Big", MetadataXML)->getDatasetName(), "Big1000.xml");
}

TEST_F(MetadataManagerTest, CreatingCopiesTheSourceAndRefusesWhatCannotBeADataset)
{
    const QString source = m_dir.filePath("ticket.jdf");
    ASSERT_TRUE(writeFile(source, "<JDF/>"));
    std::unique_ptr<Metadata> copy = create("J1", MetadataJDF, source);
    ASSERT_TRUE(copy);
    EXPECT_EQ(readFile(copy->getPath()), "<JDF/>");

    MessageRecorder recorder;
    // 7 is not one of the named MetadataType values, so creation is refused before a file is made.
    EXPECT_FALSE(create("J1", static_cast<MetadataType>(7)));
    EXPECT_FALSE(create("J1", MetadataXML, m_dir.filePath("missing.xml")));
    // A name that would place the file elsewhere.
    EXPECT_FALSE(create("../J1", MetadataXML));
    // Expected from the "../J1" attempt, whose name would resolve outside the datasets folder.
    EXPECT_TRUE(recorder.contains("Invalid dataset file name"));
    // Larger than a dataset may be: refused before anything is copied.
    const QString huge = m_dir.filePath("huge.xml");
    {
        QFile file(huge);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // resize sets the size without writing data; 65 MiB is above the size the test expects
        // createDataset to accept.
        ASSERT_TRUE(file.resize(65 * 1024 * 1024));
    }
    EXPECT_FALSE(create("J2", MetadataXML, huge));
    EXPECT_TRUE(recorder.contains("Failed to create dataset"));
    // Name "J1" plus counter 000 gives J1000.jdf, the copy made earlier; none of the refused calls
    // left a file behind.
    EXPECT_EQ(datasetFiles(), QStringList{"J1000.jdf"});

    // Points at a folder that was never made, so name resolution fails before any file is created.
    MetadataManager::instance()->setDatasetsFolder(m_dir.filePath("gone"));
    EXPECT_FALSE(create("J3", MetadataXML));
    const QList<Report> missing = recorder.find("Datasets folder does not exists");
    ASSERT_FALSE(missing.isEmpty());
    EXPECT_EQ(missing.last().origin, "MetadataManager::getDatasetFileName");
    EXPECT_EQ(missing.last().value("Folder path"), m_dir.filePath("gone"));
}

TEST_F(MetadataManagerTest, ThreadsCreatingTheSameNameGetDistinctFiles)
{
    // raceOnThreads returns each thread's result; a failed creation yields an empty string.
    const auto names = raceOnThreads([this] {
        std::unique_ptr<Metadata> made = create("Race", MetadataXML);
        return made ? made->getDatasetName() : QString();
    });
    const std::set<QString> distinct(names.begin(), names.end());
    // A set drops duplicates, so equal sizes mean no two threads got the same file name.
    EXPECT_EQ(distinct.size(), names.size());
    EXPECT_EQ(distinct.count(QString()), 0u);
}

TEST_F(MetadataManagerTest, OpeningTakesOnlyPlainNamesOfTheFolder)
{
    ASSERT_TRUE(writeFile(dataset("A000.xml"), "<a/>"));
    // The type comes from the argument, not the extension: an .xml file opens as JDF.
    std::unique_ptr<Metadata> opened(MetadataManager::instance()->openDataset("A000.xml", MetadataJDF));
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->getType(), MetadataJDF);
    EXPECT_EQ(opened->getPath(), dataset("A000.xml"));

    MessageRecorder recorder;
    // 3 is not a named MetadataType value here, so opening fails even though the file exists.
    EXPECT_FALSE(MetadataManager::instance()->openDataset("A000.xml", static_cast<MetadataType>(3)));
    EXPECT_FALSE(MetadataManager::instance()->openDataset("", MetadataXML));
    ASSERT_TRUE(recorder.contains("Empty dataset file name"));
    EXPECT_EQ(recorder.find("Empty dataset file name").first().origin,
              "MetadataManager::openDataset");
    // Parent references, a subfolder and an absolute path are each refused, so opening only
    // resolves plain names directly inside the datasets folder.
    for (const char *name : {"../A000.xml", "..", "sub/A000.xml", "/etc/passwd"}) {
        recorder.clear();
        EXPECT_FALSE(MetadataManager::instance()->openDataset(name, MetadataXML)) << name;
        EXPECT_TRUE(recorder.contains("Invalid dataset file name")) << name;
    }
}

TEST_F(MetadataManagerTest, RemovingKeepsTheListedAndTheNewerFiles)
{
    for (const char *name : {"K000.xml", "D000.xml", "D001.jdf", "New000.xmp"})
        ASSERT_TRUE(writeFile(dataset(name), "x"));
    // One hour back, well before the cutoff of 60 seconds ago used below.
    const QDateTime old = QDateTime::currentDateTime().addSecs(-3600);
    for (const char *name : {"K000.xml", "D000.xml", "D001.jdf"}) {
        QFile file(dataset(name));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(old, QFileDevice::FileModificationTime));
    }
    // The scan began before New000.xmp was made: it may belong to a ticket not yet read.
    MessageRecorder recorder;
    // Only unlisted files older than the cutoff go: D000.xml and D001.jdf, hence the two reports;
    // K000.xml is listed and New000.xmp is newer.
    MetadataManager::instance()->removeDatasetsExcept({"K000.xml"},
                                                      QDateTime::currentDateTime().addSecs(-60));
    EXPECT_EQ(datasetFiles(), (QStringList{"K000.xml", "New000.xmp"}));
    EXPECT_EQ(recorder.find("Deleting unreferenced dataset").size(), 2);

    // With an empty list and no time given, the remaining files go too, including the recent
    // New000.xmp.
    MetadataManager::instance()->removeDatasetsExcept({});
    EXPECT_TRUE(datasetFiles().isEmpty());
}

TEST_F(MetadataManagerTest, EmailDatasetsKeepTheirOrderAndStayReadable)
{
    EmailData data;
    data.subject = "  Order 42 ";
    // A whitespace-only recipient produces no element, so only subject and body remain, as the
    // next checks expect.
    data.to = "   ";
    data.body = "\n  Dear printer,\fpage two\x01 \n";
    std::unique_ptr<QDomDocument> doc(MetadataManager::createEmailMetadata(data));
    const QDomElement root = doc->documentElement();
    EXPECT_EQ(root.tagName(), "email");
    ASSERT_EQ(root.childNodes().size(), 2);
    EXPECT_EQ(root.firstChildElement().tagName(), "subject");
    // The subject is trimmed, unlike the body below.
    EXPECT_EQ(root.firstChildElement().text(), "Order 42");
    EXPECT_EQ(root.lastChildElement().tagName(), "body");
    // Kept as given, but characters XML 1.0 forbids become U+FFFD.
    EXPECT_EQ(root.lastChildElement().text(),
              QString("\n  Dear printer,\uFFFDpage two\uFFFD \n"));

    std::unique_ptr<Metadata> made = create("Mail", MetadataXML);
    // Writing through the dataset and reading the file back with libxml2 shows that the
    // replacement characters keep the saved file parseable.
    ASSERT_TRUE(made && made->attachQDomDocument(doc.get()));
    EXPECT_TRUE(wellFormed(made->getPath()));
}

TEST_F(MetadataManagerTest, FieldListsFollowTheDataTypes)
{
    QList<MetadataToFill> fields(5);
    // Tag, type, format and value are trimmed; a bool value of "Yes" is expected to become "true"
    // and "no" to become "false".
    fields[0] = {" Approved ", "", "bool", "", false, false, "Yes"};
    fields[1] = {"Rush", "", "bool", "", false, false, "no"};
    // The part after "enum:" is split on newlines into the choices A and B.
    fields[2] = {"Paper", "", "enum:A\nB", "", false, false, " B "};
    fields[3] = {"PO", "", "string", " ###-### ", true, false, " 123-456 "};
    fields[4] = {"Size", "", "number", "", false, false, "3"};
    MessageRecorder recorder;
    std::unique_ptr<QDomDocument> doc(MetadataManager::createWrenfoldMetadata(fields));

    auto children = [](const QDomElement &field) {
        QStringList out;
        // The text of items would concatenate its children, so it is left blank here and the
        // choices are checked separately.
        for (QDomElement e = field.firstChildElement(); !e.isNull(); e = e.nextSiblingElement())
            out << e.tagName() + '=' + (e.tagName() == "items" ? QString() : e.text());
        return out;
    };
    const QDomElement root = doc->documentElement();
    EXPECT_EQ(root.tagName(), "field-list");
    QDomElement field = root.firstChildElement("field");
    EXPECT_EQ(children(field), (QStringList{"tag=Approved", "type=boolean", "value=true"}));
    field = field.nextSiblingElement();
    EXPECT_EQ(children(field), (QStringList{"tag=Rush", "type=boolean", "value=false"}));
    field = field.nextSiblingElement();
    EXPECT_EQ(children(field), (QStringList{"tag=Paper", "type=choice", "items=", "value=B"}));
    const QDomElement items = field.firstChildElement("items");
    EXPECT_EQ(items.firstChildElement().text(), "A");
    EXPECT_EQ(items.lastChildElement().text(), "B");
    EXPECT_EQ(items.childNodes().size(), 2);
    field = field.nextSiblingElement();
    EXPECT_EQ(children(field), (QStringList{"tag=PO", "type=string", "format=###-###",
                                            "required=true", "value=123-456"}));
    field = field.nextSiblingElement();
    // The number field gets no value element, and a report names "number" as an invalid data type.
    EXPECT_EQ(children(field), (QStringList{"tag=Size", "type=number"}));
    ASSERT_TRUE(recorder.contains("Invalid data type"));
    EXPECT_EQ(recorder.find("Invalid data type").first().value("Data type"), "number");
}

TEST_F(MetadataManagerTest, TicketsNameTheirDatasetsByName)
{
    MessageRecorder recorder;
    std::unique_ptr<IJT> ticket(IJT::createEmptyIJT());
    // A ticket without an active file name has no job id to name datasets by, so creation fails
    // and the report names the dataset.
    EXPECT_FALSE(ticket->createDataset("Jdf", MetadataJDF, QString()));
    ASSERT_TRUE(recorder.contains("Failed to add dataset. Job id is empty"));
    EXPECT_EQ(recorder.find("Failed to add dataset. Job id is empty").first().value("Dataset name"),
              "Jdf");

    // The expected names show the job id is taken from the part between the underscores: 0A1B3,
    // then counter 000 and the extension.
    ticket->setActiveFileName(m_dir.filePath("_0A1B3_job.pdf"));
    const QString source = m_dir.filePath("order.jdf");
    ASSERT_TRUE(writeFile(source, "<JDF JobID=\"1\"/>"));
    std::unique_ptr<Metadata> first(ticket->createDataset("Jdf", MetadataJDF, source));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->getDatasetName(), "0A1B3000.jdf");
    // The same name again replaces the entry; the old file waits for the clean-up.
    std::unique_ptr<Metadata> second(ticket->createDataset("Jdf", MetadataJDF, source));
    // The second "Jdf" gets 0A1B3001.jdf because 0A1B3000.jdf still exists, while the XML counter
    // starts afresh at 0A1B3000.xml.
    std::unique_ptr<Metadata> xml(ticket->createDataset("Xml", MetadataXML, QString()));
    EXPECT_EQ(ticket->getDatasetNames(), (QStringList{"Jdf", "Xml"}));
    EXPECT_EQ(ticket->getDatasetsReferencedFileNames(),
              (QStringList{"0A1B3001.jdf", "0A1B3000.xml"}));
    const QDomElement entry = ticket->document()
                                      .documentElement()
                                      .firstChildElement("Datasets")
                                      .firstChildElement("DatasetEntry");
    EXPECT_EQ(entry.attribute("DatasetName"), "Jdf");
    EXPECT_EQ(entry.attribute("Type"), "JDF");

    // Lookup goes through the entry, so the replaced name resolves to the newer 0A1B3001.jdf file.
    std::unique_ptr<Metadata> found(ticket->getDataset("Jdf"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->getType(), MetadataJDF);
    EXPECT_EQ(found->getPath(), dataset("0A1B3001.jdf"));
    EXPECT_FALSE(ticket->getDataset("Nothing"));

    // A dataset made without an entry, then attached: setDataset saves the ticket.
    std::unique_ptr<Metadata> loose(ticket->createDataset("XMP"));
    // This overload takes only a type name: "XMP" is accepted, "PDF" is refused.
    ASSERT_TRUE(loose);
    EXPECT_FALSE(ticket->createDataset("PDF"));
    ASSERT_TRUE(ticket->setDataset("Xmp", loose.get()));
    // Reading the ticket back from the tickets folder shows setDataset wrote it, with the new
    // entry after the existing two.
    std::unique_ptr<IJT> saved(IJT::open("0A1B3.ijt", false));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->getDatasetNames(), (QStringList{"Jdf", "Xml", "Xmp"}));
    EXPECT_FALSE(ticket->setDataset("Null", nullptr));

    EXPECT_TRUE(ticket->removeDataset("Xml"));
    EXPECT_EQ(ticket->getDatasetNames(), (QStringList{"Jdf", "Xmp"}));
}

TEST_F(MetadataManagerTest, ATicketCannotPointOutsideTheDatasetsFolder)
{
    std::unique_ptr<IJT> ticket(IJT::createEmptyIJT());
    ticket->setActiveFileName(m_dir.filePath("_0A1B3_job.pdf"));
    QDomElement section = ticket->document().documentElement().firstChildElement("Datasets");
    // Removing the section simulates a ticket document that never had one.
    ticket->document().documentElement().removeChild(section);

    MessageRecorder recorder;
    EXPECT_TRUE(ticket->getDatasetNames().isEmpty());
    ASSERT_TRUE(recorder.contains("Missing datasets section in IJT"));
    // QDomDocument copies share their data, so entries added through doc change the ticket's own
    // document.
    QDomDocument doc = ticket->document();
    section = doc.documentElement().firstChildElement("Datasets");
    ASSERT_FALSE(section.isNull()); // made on demand
    // A relative path leaving the folder, an absolute path and an unknown type are each expected
    // to make getDataset refuse the entry.
    for (const auto &[name, file, type] :
         {std::tuple{"Escape", "../tickets/x.xml", "XML"}, std::tuple{"Abs", "/etc/hosts", "XML"},
          std::tuple{"Dat", "0A1B3000.dat", "DAT"}}) {
        QDomElement entry = doc.createElement("DatasetEntry");
        entry.setAttribute("DatasetName", name);
        entry.setAttribute("FileName", file);
        entry.setAttribute("Type", type);
        section.appendChild(entry);
        EXPECT_FALSE(ticket->getDataset(name)) << name;
    }
}

} // namespace
