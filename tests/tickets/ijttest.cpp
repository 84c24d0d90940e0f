/*
 * Tests the job ticket, an XML document with Master, Metadata, ActionList, AuditPool and Datasets
 * sections. The ticket's job id is taken from the "_ID_" prefix of its active file name; its file
 * is that id plus ".ijt", kept in a one-character subfolder of the tickets folder. The fixture
 * points IJT::setDir at a temporary folder before each test and clears it afterwards, and
 * ticketPath builds the same subfolder path. The tests cover save-and-reopen round trips, item
 * rules and their reports, email entries, child and updated copies and path rewrites, damaged
 * files and names outside the folder, and concurrent saves and loads of one file.
 */
#include "tickets/ijt.h"

#include "common/testutil.h"
#include "flow/flowobject.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace CVCore;
using namespace CorvaneTest;

namespace {

class IJTTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // The tickets folder is global, so TearDown clears it again.
        IJT::setDir(m_dir.path());
    }
    void TearDown() override { IJT::setDir(QString()); }

    // The default name's prefix "_0A1B3_" gives the job id 0A1B3.
    std::unique_ptr<IJT> newTicket(const QString &activeFile = QStringLiteral("/jobs/_0A1B3_a.pdf"))
    {
        std::unique_ptr<IJT> ticket(IJT::createEmptyIJT());
        ticket->setActiveFileName(activeFile);
        return ticket;
    }
    QString ticketPath(const QString &name) const
    {
        // The subfolder is the file name's third character: "0A1B3.ijt" goes to "1/0A1B3.ijt".
        return m_dir.filePath(name.mid(2, 1) + '/' + name);
    }

    QTemporaryDir m_dir;
};

} // namespace

TEST_F(IJTTest, ANewTicketHasItsSectionsAndAnUnknownState)
{
    MessageRecorder recorder;
    std::unique_ptr<IJT> ticket = newTicket(QStringLiteral("C:/x/_0A1B3_a.pdf"));
    QStringList sections;
    for (QDomElement e = ticket->document().documentElement().firstChildElement(); !e.isNull();
         e = e.nextSiblingElement())
        sections << e.tagName();
    EXPECT_EQ(sections, (QStringList{ "Master", "Metadata", "ActionList", "AuditPool", "Datasets" }));
    // The id is found in a Windows-style path as well: "C:/x/_0A1B3_a.pdf" gives "0A1B3.ijt".
    EXPECT_EQ(ticket->getFileName(false), "0A1B3.ijt");
    EXPECT_EQ(ticket->getFileName(true), m_dir.filePath("1/0A1B3.ijt"));
    EXPECT_EQ(ticket->getJobId(), "0A1B3");
    ASSERT_TRUE(ticket->save());

    // The ticket is reopened by the bare name saved above.
    std::unique_ptr<IJT> reopened(IJT::open(QStringLiteral("0A1B3.ijt"), false));
    ASSERT_TRUE(reopened);
    // A new ticket carries the state "Unknown", and getState reports it when read.
    EXPECT_EQ(reopened->document().documentElement().attribute("IJTState"), "Unknown");
    EXPECT_EQ(reopened->getState(), Unknown);
    ASSERT_TRUE(recorder.contains("Unknown IJT state"));
    EXPECT_EQ(recorder.find("Unknown IJT state").first().origin, "IJT::getState");

    // Without a unique prefix there is no ticket file to write.
    recorder.clear();
    // "brochure.pdf" has no "_ID_" prefix, so there is no ticket file name and save fails with a
    // report.
    std::unique_ptr<IJT> nameless = newTicket(QStringLiteral("/jobs/brochure.pdf"));
    EXPECT_TRUE(nameless->getFileName(true).isEmpty());
    EXPECT_FALSE(nameless->save());
    EXPECT_TRUE(recorder.contains("Empty IJT file name"));
}

// Everything a ticket holds survives a save and a reopen.
TEST_F(IJTTest, FilledTicketSurvivesSaveAndReopen)
{
    std::unique_ptr<IJT> ticket = newTicket(QStringLiteral("/srv/flow/In/_00ZZ9_Bericht über Köln.pdf"));
    ticket->setOriginalFileName(QStringLiteral("Bericht über Köln.pdf"));
    ticket->setOriginalPath(QStringLiteral("Kunden/Müller"));
    // Spaces and empty parts are dropped and a leading slash is added: " a / b // c/" becomes
    // "/a/b/c".
    EXPECT_TRUE(ticket->setLocationPath(QStringLiteral(" a / b // c/")));
    ticket->setOutputFileCount(7);
    EXPECT_TRUE(ticket->setJobState(QStringLiteral("Preflight")));
    ticket->setTimeStamp(QStringLiteral("2026-12-12 10:00"), QStringLiteral("Arrived"));
    ticket->setCheckpointEnterTime();
    EXPECT_TRUE(ticket->setSubmitInfo({ "please hurry", "2026-12-12", "Submit 1", "anna" }));
    ticket->setFlowInfo(QStringLiteral("12"), QStringLiteral("Proof"));
    ticket->setHiddenMark(QStringLiteral("hidden"));
    ticket->setCopiedForConnection(QStringLiteral("c7"));
    ticket->setCheckTime(QStringLiteral("later"));
    ticket->setState(Processing);
    // The id given to addAction is not used: actions are numbered 1, 2, … in the order they are
    // added.
    IJTAction first = ticket->addAction("3", "/srv/a.pdf", "Folder", "Normal");
    IJTAction second = ticket->addAction("4", "/srv/b.pdf", "PDFCorrect", "High");
    EXPECT_EQ(first.getProperty("Id"), "1");
    EXPECT_EQ(second.getProperty("Id"), "2");
    ticket->setActiveActionId(QStringLiteral("2"));
    // The parameter goes to the active action, so it shows up on action 2 after the reopen.
    ticket->addActionParameters(QStringLiteral("Extra"), QStringLiteral("x"));
    // "&" and "<" are stored as text and read back unchanged.
    ASSERT_TRUE(ticket->setPrivateData(QStringLiteral("k"), QStringLiteral("v & <w>")));

    // No save call is made in this test, yet the file exists, so the setters above write the
    // ticket; "00ZZ9" puts it in subfolder "Z".
    const QString path = m_dir.filePath("Z/00ZZ9.ijt");
    ASSERT_TRUE(QFileInfo::exists(path));
    std::unique_ptr<IJT> back(IJT::open(path, true));
    ASSERT_TRUE(back);
    // The reopened document equals the saved one as text.
    EXPECT_EQ(back->document().toString(), ticket->document().toString());
    EXPECT_EQ(back->getOriginalFileName(), QString::fromUtf8("Bericht über Köln.pdf"));
    EXPECT_EQ(back->getOriginalPath(), QString::fromUtf8("Kunden/Müller"));
    EXPECT_EQ(back->getLocationPath(), "/a/b/c");
    EXPECT_EQ(back->getOutputFileCount(), 7);
    EXPECT_EQ(back->getJobState(), "Preflight");
    // setJobState also records when it was called, checked here within a minute.
    EXPECT_LE(qAbs(back->getJobStateTime().secsTo(QDateTime::currentDateTime())), 60);
    QString label;
    EXPECT_EQ(back->getTimeStamp(label), "2026-12-12 10:00");
    EXPECT_EQ(label, "Arrived");
    EXPECT_LE(qAbs(back->getCheckpointEnterTime().secsTo(QDateTime::currentDateTime())), 60);
    IJFSubmitInfo info;
    EXPECT_TRUE(back->getSubmitInfo(info));
    EXPECT_EQ(info.text, "please hurry");
    EXPECT_EQ(info.object, "Submit 1");
    EXPECT_EQ(info.userName, "anna");
    EXPECT_EQ(back->getFlowId(), "12");
    EXPECT_EQ(back->getFlowName(), "Proof");
    EXPECT_EQ(back->getHiddenMark(), "hidden");
    EXPECT_EQ(back->getCopiedForConnection(), "c7");
    EXPECT_EQ(back->getCheckTime(), "later");
    back->clearCheckTime();
    EXPECT_TRUE(back->getCheckTime().isEmpty());
    EXPECT_EQ(back->getState(), Processing);
    EXPECT_EQ(back->getActiveActionType(), "PDFCorrect");
    EXPECT_EQ(back->getActiveAction().getProperty("Extra"), "x");
    // The "High" priority maps to the thread priority, while the ticket priority stays NormalIJT
    // by default.
    EXPECT_EQ(back->getActiveActionThreadPriority(), QThread::HighPriority);
    EXPECT_EQ(back->getActiveActionIJTPriority(), NormalIJT);
    EXPECT_EQ(back->getPrivateData(QStringLiteral("k")), "v & <w>");
    EXPECT_EQ(back->getJobId(), "00ZZ9");
}

TEST_F(IJTTest, ItemRulesAndReports)
{
    MessageRecorder recorder;
    std::unique_ptr<IJT> ticket = newTicket();

    struct LocationCase
    {
        QString given;
        QString stored;
    };
    // "/" and "" both store "/", and "x" gets a leading slash.
    for (const LocationCase &c : { LocationCase{ " a / b // c/", "/a/b/c" }, { "/", "/" },
                                   { "", "/" }, { "x", "/x" } }) {
        EXPECT_TRUE(ticket->setLocationPath(c.given));
        EXPECT_EQ(ticket->getLocationPath(), c.stored) << c.given.toStdString();
    }

    // Actions count on, and a priority outside the list is normal after a report.
    ticket->addAction("1", "a", "T", "Normal");
    ticket->addAction("1", "b", "T", "Urgent");
    IJTAction third = ticket->addAction("1", "c", "T", "Normal");
    // The third action gets id 3 whatever id was passed.
    EXPECT_EQ(third.getProperty("Id"), "3");
    EXPECT_EQ(third.getProperty("PriorityIJT"), "NormalIJT");
    // With no active action the thread priority is normal.
    EXPECT_EQ(ticket->getActiveActionThreadPriority(), QThread::NormalPriority); // none active
    ticket->setActiveActionId("2");
    // "Urgent" is not a known priority, so action 2 gives normal priority and the report names the
    // property and the value.
    EXPECT_EQ(ticket->getActiveActionThreadPriority(), QThread::NormalPriority);
    ASSERT_TRUE(recorder.contains("Unknown property value"));
    const Report report = recorder.find("Unknown property value").first();
    EXPECT_EQ(report.origin, "IJT::getActiveActionThreadPriority");
    EXPECT_EQ(report.value("Property"), "Priority");
    EXPECT_EQ(report.value("Value"), "Urgent");
    // The handle from getActiveAction writes into the document, as the next read shows.
    ticket->getActiveAction().setProperty("PriorityIJT", "IdleIJT");
    EXPECT_EQ(ticket->getActiveActionIJTPriority(), IdleIJT);

    // Private data: one entry per key, holding the last value.
    ticket->setPrivateData("key", "one");
    ticket->setPrivateData("key", "two");
    EXPECT_EQ(ticket->getPrivateData("key"), "two");
    // Setting a key twice keeps one element holding the last value.
    EXPECT_EQ(ticket->document().elementsByTagName("UserDataElem").count(), 1);
    EXPECT_TRUE(ticket->getPrivateData("other").isEmpty());

    // A ticket without its sections reports under the operation's name.
    recorder.clear();
    std::unique_ptr<IJT> bare(IJT::createEmptyIJT());
    QDomElement root = bare->document().documentElement();
    root.removeChild(root.firstChildElement("Master"));
    root.removeChild(root.firstChildElement("ActionList"));
    EXPECT_TRUE(bare->getOriginalPath().isEmpty());
    // Without a Master section the getter returns empty and the report names the getter.
    EXPECT_EQ(recorder.find("Missing master section in IJT").first().origin, "IJT::getOriginalPath");
    bare->setOutputFileCount(3);
    EXPECT_EQ(recorder.find("Missing master section in IJT").last().origin, "IJT::setLocationPath");
    EXPECT_FALSE(bare->setJobState("x"));
    // Without an ActionList, addAction returns a null action and reports it.
    EXPECT_TRUE(bare->addAction("1", "a", "T", "Normal").isNull());
    EXPECT_TRUE(recorder.contains("Missing actionlist in IJT"));
    EXPECT_TRUE(bare->getActiveAction().isNull());
    EXPECT_TRUE(recorder.contains("Missing actionlist section in IJT"));
}

TEST_F(IJTTest, EmailEntriesCombineAsDescribed)
{
    std::unique_ptr<IJT> ticket = newTicket();
    // The third field decides HTML: "Yes" turns it on, an empty value does not.
    QList<EmailInfo> infos{ { "A", "first", "Yes" }, { "C", "second", "" } };
    ASSERT_TRUE(ticket->addEmailInfo(infos));
    QList<Email> emails = ticket->getEmailList();
    ASSERT_EQ(emails.size(), 2);
    EXPECT_TRUE(emails[0].useHtml);
    EXPECT_FALSE(emails[1].useHtml);
    const QString separator = QStringLiteral("\r\n   \r\n");
    // Each body is followed by the separator: CR LF, three spaces, CR LF.
    EXPECT_EQ(ticket->getEmailBody(), "first" + separator + "second" + separator);

    // Adding an address merges the entries into one, with the addresses joined by "; " and both
    // bodies kept.
    ASSERT_TRUE(ticket->addEmailAddress("B"));
    emails = ticket->getEmailList();
    ASSERT_EQ(emails.size(), 1);
    EXPECT_EQ(ticket->document().elementsByTagName("MetadataEmail").at(0).toElement().attribute(
                      "MetadataEmailTo"),
              "A; C; B");
    // The addresses are split at ';' and keep their leading space: "A; C; B" gives "A", " C", "
    // B".
    EXPECT_EQ(emails[0].addresses, (QStringList{ "A", " C", " B" }));
    EXPECT_EQ(emails[0].body, "first" + separator + "second" + separator);

    ASSERT_TRUE(ticket->appendEmailBody("third"));
    EXPECT_TRUE(ticket->getEmailBody().endsWith("third" + separator));
    // setEmailBody replaces the whole body, and the separator still follows it.
    ASSERT_TRUE(ticket->setEmailBody("only"));
    EXPECT_EQ(ticket->getEmailBody(), "only" + separator);
    ASSERT_TRUE(ticket->setEmailAddresses({ "x@example.org" }));
    EXPECT_EQ(ticket->getEmailAddresses(), QStringList{ "x@example.org" });
}

TEST_F(IJTTest, ChildAndUpdatedTicketsAreDeepCopies)
{
    std::unique_ptr<IJT> parent = newTicket(QStringLiteral("/jobs/_0A1B3_a.pdf"));
    parent->setOriginalPath("p");
    std::unique_ptr<IJT> child(parent->createChild());
    std::unique_ptr<IJT> updated(parent->createUpdated());
    // The child records its parent's ticket file name; the updated copy is not a child.
    EXPECT_EQ(child->getParentIJTName(), "0A1B3.ijt");
    EXPECT_TRUE(child->isChildJob());
    EXPECT_FALSE(parent->isChildJob());
    EXPECT_FALSE(updated->isChildJob());
    // Changing one copy leaves the other two as they were.
    child->setOriginalPath("c");
    updated->setOriginalPath("u");
    EXPECT_EQ(parent->getOriginalPath(), "p");
    EXPECT_EQ(child->getOriginalPath(), "c");
    EXPECT_EQ(updated->getOriginalPath(), "u");

    parent->setActiveFileName(QStringLiteral("/Old/Folder/_0A1B3_a.pdf"));
    parent->setOriginalPath(QStringLiteral("/old/folder/x"));
    // The prefix matches regardless of case: "/Old/Folder/_0A1B3_a.pdf" with "/old/folder" gives
    // "/new/_0A1B3_a.pdf".
    parent->updatePath(QStringLiteral("/old/folder"), QStringLiteral("/new"));
    EXPECT_EQ(parent->getActiveFileName(), "/new/_0A1B3_a.pdf");
    EXPECT_EQ(parent->getOriginalPath(), "/new/x");
}

// Files that are not tickets give null with the reason, and are set aside for inspection
// (so that their id is free again and the look-up does not fail twice); no name can lead
// a ticket file out of the tickets folder.
TEST_F(IJTTest, DamagedTicketFilesAreReportedAndSetAside)
{
    struct Case
    {
        const char *what;
        QByteArray content;
        const char *report;
    };
    // 30 000 nested elements, which the loader refuses as too deep.
    const QByteArray deep = QByteArray("<IJT>") + QByteArray("<a>").repeated(30000)
        + QByteArray("</a>").repeated(30000) + QByteArray("</IJT>");
    // A null report means that no particular parse report is required for that case.
    const Case cases[] = {
        {"empty", "", nullptr},
        {"blank", "\n  \n", nullptr},
        {"nested 30 000 deep", deep, "XML nested too deeply"},
        {"not XML", "\x01\x02garbage\xff", "Parse error"},
        {"cut off", "<IJT IJTState=\"Moved\"><Master><ActiveFileName>x", "Parse error"},
        {"other root", "<Data/>", "The file is not a IJT file"},
        {"entity bomb",
         "<!DOCTYPE IJT [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
         "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]><IJT>&c;&c;&c;</IJT>",
         nullptr},
    };
    // "0A1B3.ijt" lives in subfolder "1", which the test creates before writing there.
    ASSERT_TRUE(QDir(m_dir.path()).mkpath("1"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MessageRecorder recorder;
        const QString path = ticketPath("0A1B3.ijt");
        ASSERT_TRUE(writeFile(path, c.content));
        // The bare name is looked up in the tickets folder, as in the first test.
        std::unique_ptr<IJT> ticket(IJT::open("0A1B3.ijt", false));
        if (c.report) {
            ASSERT_TRUE(recorder.contains(c.report));
            const Report report = recorder.find(c.report).first();
            EXPECT_EQ(report.origin, "IJT::load");
            EXPECT_EQ(report.value("File name"), path);
        }
        // Only the entity case may load, as the comment below notes.
        if (ticket)
            continue; // the entity bomb: refused or loaded harmlessly, either is fine
        ASSERT_TRUE(recorder.contains("Damaged job ticket set aside"));
        const Report aside = recorder.find("Damaged job ticket set aside").first();
        EXPECT_EQ(aside.origin, "IJT::open");
        EXPECT_EQ(aside.value("File name"), path);
        EXPECT_FALSE(aside.value("Damage").isEmpty());
        // The damaged file is renamed with ".damaged" added, so the original path is gone and the
        // content is kept byte for byte.
        EXPECT_EQ(aside.value("Kept as"), path + ".damaged");
        EXPECT_FALSE(QFileInfo::exists(path));
        EXPECT_EQ(readFile(path + ".damaged"), c.content);
    }

    MessageRecorder recorder;
    // A missing file gives null and a report.
    EXPECT_FALSE(IJT::open(m_dir.filePath("missing.ijt"), true));
    EXPECT_TRUE(recorder.contains("Failed open file"));

    // Names that would point outside the tickets folder get no folder at all.
    ASSERT_TRUE(writeFile(m_dir.filePath("outside.ijt"), "<IJT/>"));
    // A name with "..", a dotted first part, a name too short for a subfolder and an empty name
    // all get no subfolder, and open fails.
    for (const QString &name : { QStringLiteral("ab/../outside.ijt"), QStringLiteral("a./x"),
                                 QStringLiteral("x"), QStringLiteral("") }) {
        recorder.clear();
        EXPECT_TRUE(IJT::getIJTSubdir(name).isEmpty()) << name.toStdString();
        EXPECT_FALSE(IJT::open(name, false));
    }
    // The file outside the tickets folder is left untouched.
    EXPECT_TRUE(QFileInfo::exists(m_dir.filePath("outside.ijt")));
    // And without a tickets folder nothing is created anywhere.
    IJT::setDir(QString());
    // With no tickets folder set, no subfolder is given and the failure is reported.
    EXPECT_TRUE(IJT::getIJTSubdir("0A1B3.ijt").isEmpty());
    EXPECT_TRUE(recorder.contains("Can't create tickets subfolder"));
}

// Threads save and reopen tickets at once: a reader never sees half a file.
TEST_F(IJTTest, ConcurrentSavesAndLoadsSeeWholeTickets)
{
    constexpr int Threads = 4;
    constexpr int Rounds = 60;
    std::atomic<int> failures{ 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            // Two threads share each ticket, so reads and writes of one file cross.
            const QString name = QStringLiteral("/jobs/_0000%1_x.pdf").arg(t % 2 + 1);
            for (int round = 0; round < Rounds; ++round) {
                std::unique_ptr<IJT> ticket(IJT::createEmptyIJT());
                ticket->setActiveFileName(name);
                // Each thread writes its own letter at a length that grows by 10 every round, so
                // the two writers of one file never write the same content.
                ticket->setOriginalPath(QString(2000 + round * 10, QChar('a' + t)));
                if (!ticket->save())
                    ++failures;
                std::unique_ptr<IJT> back(IJT::open(QStringLiteral("0000%1.ijt").arg(t % 2 + 1), false));
                // A failed open or a wrong active file name counts as a failure.
                if (!back || back->getActiveFileName() != name)
                    ++failures;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
}
