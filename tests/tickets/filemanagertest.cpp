/*
 * Tests FileManager's handling of names: taking the five-character base-36 prefix from between
 * underscores, stripping it from names and paths, replacing characters not allowed in file names,
 * and the list of ignored files. Most tests work on the object that FileManager::instance()
 * returns, and MessageRecorder catches the reports each call raises so their message, origin and
 * values can be checked. The last test calls finalize() before threads race into instance(), then
 * checks that they all got one object and that its ignored-file list works under concurrent use.
 */
#include "common/testutil.h"
#include "tickets/filemanager.h"

#include <QDir>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace CVCore;
using namespace CorvaneTest;

TEST(FileManagerTest, PrefixIsFiveBase36DigitsBetweenUnderscores)
{
    const struct
    {
        const char *name;
        const char *prefix;
    } cases[] = {
        { "_0A1B3_x", "0A1B3" },
        { "_0a1b3_x", "0a1b3" },
        { "_ZZZZZ_brochure.pdf", "ZZZZZ" },
        { "_00001_a", "00001" },
        { "_00000_x", "" },      // never issued
        { "_0A1B3x.pdf", "" },   // no closing underscore
        { "_0A1B3_", "" },       // nothing behind the prefix
        { "0A1B3_x", "" },       // no opening underscore
        { "_-0001_x", "" },      // a sign is no digit
        { "_ 0001_x", "" },      // nor is a blank
        { "_0A1\xC3\xA9_x", "" }, // nor a letter outside a-z
        { "", "" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // getPrefix is static and returns either the prefix, in the letter case it was written, or
        // an empty string when the name does not fit the pattern.
        EXPECT_EQ(FileManager::getPrefix(QString::fromUtf8(c.name)), QString::fromUtf8(c.prefix));
    }
}

TEST(FileManagerTest, StrippingNamesAndPaths)
{
    MessageRecorder recorder;
    FileManager *manager = FileManager::instance();
    EXPECT_EQ(manager->fileNameWithoutPrefix("_0A1B3_report.pdf"), "report.pdf");
    EXPECT_EQ(manager->fileNameWithoutPrefix("report.pdf"), "report.pdf");
    // A name that is only a prefix has nothing left to keep, so it comes back unchanged, in line
    // with getPrefix("_0A1B3_") being empty.
    EXPECT_EQ(manager->fileNameWithoutPrefix("_0A1B3_"), "_0A1B3_");

    EXPECT_EQ(manager->filePathWithoutPrefix("/srv/in/_0A1B3_job folder", false),
              "/srv/in/job folder");
    EXPECT_TRUE(recorder.reports().isEmpty());

    // A prefix in a folder name is not the file's prefix.
    const QString relative = QStringLiteral("_0A1B3_dir/report.pdf");
    // The prefix sits on the folder, not on the file, so nothing is stripped; the path only
    // becomes absolute against the current directory. Passing true keeps this quiet.
    EXPECT_EQ(manager->filePathWithoutPrefix(relative, true), QDir::current().absoluteFilePath(relative));
    EXPECT_TRUE(recorder.reports().isEmpty());
    // Passing false gives the same path but reports the failed strip, naming the relative path as
    // it was passed.
    EXPECT_EQ(manager->filePathWithoutPrefix(relative, false), QDir::current().absoluteFilePath(relative));
    const auto reports = recorder.find("Can't strip prefix");
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports.first().origin, "FileManager::filePathWithoutPrefix");
    EXPECT_EQ(reports.first().value("File name"), relative);
}

TEST(FileManagerTest, UnallowedSymbolsBecomeUnderscores)
{
    EXPECT_EQ(FileManager::fixupUnallowedSymbols("a:b*c"), "a_b_c");
    // Each of the nine characters becomes one underscore, so the length stays the same.
    EXPECT_EQ(FileManager::fixupUnallowedSymbols("\\/:*?\"<>|"), "_________");
    // Non-ASCII letters, blanks and digits are allowed and pass through.
    EXPECT_EQ(FileManager::fixupUnallowedSymbols("Café 2026.pdf"), "Café 2026.pdf");
}

TEST(FileManagerTest, IgnoredFileAnswersTrueOnceByAbsolutePath)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    FileManager *manager = FileManager::instance();
    const QString path = dir.filePath("a.pdf");
    manager->addIgnoredFile(path);
    // The same file named through another spelling of its path.
    EXPECT_TRUE(manager->isIgnoredFile(dir.path() + "/./a.pdf"));
    // The first positive answer uses up the entry, so asking again with the plain path is false.
    EXPECT_FALSE(manager->isIgnoredFile(path));
    EXPECT_FALSE(manager->isIgnoredFile(dir.filePath("never-added")));
}

TEST(FileManagerTest, OneInstanceForThreadsThatStartAtOnce)
{
    // Dropping the instance makes the threads below race to create it.
    FileManager::finalize();
    std::vector<FileManager *> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = FileManager::instance(); });
    for (auto &thread : threads)
        thread.join();
    for (FileManager *manager : seen)
        EXPECT_EQ(manager, seen.front());

    // Every thread's ignored file is answered exactly once.
    threads.clear();
    QSet<int> answered;
    QMutex answeredMutex;
    // Each thread adds its own path and asks for it at once; 4 threads × 200 paths give 800
    // distinct keys t * 1000 + i, so any answer lost under concurrency lowers the count.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &answered, &answeredMutex] {
            for (int i = 0; i < 200; ++i) {
                const QString path = QStringLiteral("/x/%1-%2").arg(t).arg(i);
                FileManager::instance()->addIgnoredFile(path);
                if (FileManager::instance()->isIgnoredFile(path)) {
                    QMutexLocker locker(&answeredMutex);
                    answered.insert(t * 1000 + i);
                }
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(answered.size(), 800);
}
