/*
 * Tests ExternalProgram, which runs a program with a list of arguments and returns a Result
 * holding a status, exit code, signal, captured output, a truncation flag and an error string.
 * Settings for the working folder, the grace period and the output cap are made before run(),
 * which takes a time-out in milliseconds and an optional abort flag. Many cases run /bin/sh
 * scripts that print their own process id and that of a background child, then check through /proc
 * that both are gone after a time-out, an abort or a normal exit. A final case covers the parsing
 * of time-outs given in seconds.
 */
#include "configurators/externalprogram.h"

#include "common/testutil.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <time.h>

using CVCore::ExternalProgram;
using Result = CVCore::ExternalProgram::Result;

namespace
{

// The helper program is found through EXITWITH_PATH, which the build defines; it prints each
// argument on its own line and exits with the first one as its status.
const QString kExitWith = QStringLiteral(EXITWITH_PATH);

// Running, and not a zombie that has ended and waits to be reaped.
bool isAlive(qint64 pid)
{
    // In /proc/<pid>/stat the command name sits in parentheses, followed by a space and a state
    // letter; the last ')' is searched because the name may contain one. For "123 (sleep) S ...",
    // close is 10 and the state 'S' is at 12. A process that has been reaped has no file, so it
    // reads as empty and counts as not alive.
    const QByteArray stat = CorvaneTest::readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const qsizetype close = stat.lastIndexOf(')');
    return close >= 0 && close + 2 < stat.size() && stat.at(close + 2) != 'Z';
}

bool goneSoon(qint64 pid)
{
    // Polls for up to 2000 ms.
    return CorvaneTest::waitFor([pid] { return !isAlive(pid); }, 2000);
}

// The process ids a script printed with `echo $$ $!`; anything else is left out, so a
// missing id shows in the count.
QList<qint64> printedIds(const QByteArray &output)
{
    QList<qint64> ids;
    // simplified() turns newlines and runs of blanks into single spaces, so "123 456\n" gives 123
    // and 456; words that are not numbers, and numbers that are not positive, are dropped.
    for (const QByteArray &word : output.simplified().split(' ')) {
        bool ok = false;
        const qint64 id = word.toLongLong(&ok);
        if (ok && id > 0)
            ids.append(id);
    }
    return ids;
}

ExternalProgram shell(const QString &script)
{
    // The script is passed as a single argument to -c.
    return ExternalProgram(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script});
}

class ExitCodeTest : public ::testing::TestWithParam<int>
{
};

// Exit statuses are read as signed 8-bit numbers: exit(-1) arrives as -1, not as 255.
TEST_P(ExitCodeTest, ArrivesAsTheProgramGaveIt)
{
    const int code = GetParam();
    ExternalProgram program(kExitWith, {QString::number(code)});
    const Result result = program.run(-1);
    ASSERT_EQ(result.status, Result::Finished) << qPrintable(result.errorString);
    EXPECT_EQ(result.exitCode, code);
    // The helper echoes its one argument, so the output is the code followed by a newline.
    EXPECT_EQ(result.output, QByteArray::number(code) + '\n');
    EXPECT_FALSE(result.outputTruncated);
}

INSTANTIATE_TEST_SUITE_P(Codes, ExitCodeTest, ::testing::Values(0, 1, 2, 3, -1, -2, -3, -4, 7));

// No shell sees the arguments: quotes, a leading dash, shell words and blanks all reach
// the program as they were given.
TEST(ExternalProgramTest, ArgumentsReachTheProgramUnchanged)
{
    // The first argument is the exit status the helper returns; the empty string must arrive as an
    // empty argument, which shows up as an empty line.
    const QStringList arguments = {QStringLiteral("0"),
                                   QStringLiteral("-rf"),
                                   QStringLiteral("--output=x"),
                                   QStringLiteral("file \"quoted\" 'too'.pdf"),
                                   QStringLiteral("$HOME"),
                                   QStringLiteral("*"),
                                   QStringLiteral("a; echo b | cat > c"),
                                   QStringLiteral("  blanks  "),
                                   QString(),
                                   QStringLiteral("Grüße.txt")};
    ExternalProgram program(kExitWith, arguments);
    const Result result = program.run(30000);
    ASSERT_EQ(result.status, Result::Finished) << qPrintable(result.errorString);
    EXPECT_EQ(QString::fromUtf8(result.output), arguments.join(u'\n') + u'\n');
}

// Input is not a pipe left open: a program that reads it ends instead of waiting.
TEST(ExternalProgramTest, ProgramReadingInputGetsEndOfFile)
{
    // cat with no arguments copies its input until end of file, so it can only finish with empty
    // output if its input is already at end of file.
    ExternalProgram program(QStringLiteral("cat"));
    const Result result = program.run(10000);
    EXPECT_EQ(result.status, Result::Finished);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(result.output.isEmpty());
}

TEST(ExternalProgramTest, CrashIsReportedWithItsSignalNotAsAnExitCode)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // The shell sends SIGSEGV to itself after printing; ulimit -c 0 turns off the core dump, and
    // the temporary working folder receives any files the run leaves.
    ExternalProgram program = shell(QStringLiteral("ulimit -c 0; echo before; kill -SEGV $$"));
    program.setWorkingDirectory(folder.path());
    const Result result = program.run(30000);
    EXPECT_EQ(result.status, Result::Crashed);
    EXPECT_EQ(result.signal, SIGSEGV);
    // A crash reports its signal and leaves the exit code at 0, while the output written before
    // the crash is kept.
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "before\n");
    EXPECT_FALSE(result.errorString.isEmpty());
}

TEST(ExternalProgramTest, ProgramThatCannotStartFailsToStart)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString notExecutable = folder.filePath(QStringLiteral("script.sh"));
    ASSERT_TRUE(CorvaneTest::writeFile(notExecutable, "#!/bin/sh\nexit 0\n"));
    // The script is readable and writable by its owner but not executable, so it fails to start
    // just like the missing path.
    ASSERT_TRUE(QFile::setPermissions(notExecutable, QFile::ReadOwner | QFile::WriteOwner));

    for (const QString &path : {folder.filePath(QStringLiteral("missing")), notExecutable}) {
        SCOPED_TRACE(path.toStdString());
        ExternalProgram program(path);
        const Result result = program.run(30000);
        EXPECT_EQ(result.status, Result::FailedToStart);
        EXPECT_TRUE(result.errorString.contains(path)) << qPrintable(result.errorString);
    }
}

// On time-out the whole group ends, the program and what it started, after SIGTERM
// if they honour it and after SIGKILL at the end of the grace if they do not.
TEST(ExternalProgramTest, TimeOutEndsTheProgramAndWhatItStarted)
{
    const qint64 timeoutMs = 300;
    struct Case
    {
        const char *name;
        const char *script;
        int graceMs;
        bool ignoresTerm;
    };
    // The first shell waits for its background sleep; the second ignores SIGTERM and loops, so
    // only SIGKILL at the end of its 250 ms grace can end it.
    const Case cases[] = {
        {"honours SIGTERM", "sleep 30 & echo $$ $!; wait", 5000, false},
        {"ignores SIGTERM", "trap '' TERM; sleep 30 & echo $$ $!; while :; do sleep 0.05; done",
         250, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ExternalProgram program = shell(QString::fromLatin1(c.script));
        program.setGraceMs(c.graceMs);
        QElapsedTimer clock;
        clock.start();
        const Result result = program.run(timeoutMs);
        const qint64 elapsed = clock.elapsed();

        EXPECT_EQ(result.status, Result::TimedOut);
        EXPECT_FALSE(result.errorString.isEmpty());
        // ids[0] is the shell ($$) and ids[1] its background sleep ($!).
        const QList<qint64> ids = printedIds(result.output);
        ASSERT_EQ(ids.size(), 2) << result.output.constData();
        EXPECT_TRUE(goneSoon(ids[0])) << "the program";
        EXPECT_TRUE(goneSoon(ids[1])) << "its child";
        EXPECT_GE(elapsed, timeoutMs);
        if (c.ignoresTerm)
            EXPECT_GE(elapsed, timeoutMs + c.graceMs);
        else
            EXPECT_LT(elapsed, timeoutMs + c.graceMs / 2);
    }
}

TEST(ExternalProgramTest, ZeroTimeOutGivesNoTimeBeyondTheStart)
{
    ExternalProgram program(QStringLiteral("sleep"), {QStringLiteral("30")});
    program.setGraceMs(5000);
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(program.run(0).status, Result::TimedOut);
    // Staying under 2500 ms shows that neither the 30 s sleep nor the 5000 ms grace was waited
    // out.
    EXPECT_LT(clock.elapsed(), 2500);
}

TEST(ExternalProgramTest, AbortFromAnotherThreadEndsTheProgramPromptly)
{
    ExternalProgram program = shell(QStringLiteral("sleep 30 & echo $$ $!; wait"));
    program.setGraceMs(5000);
    std::atomic<bool> abort {false};
    // The flag is set from another thread after 200 ms; run() gets it as a pointer and must end
    // the group within the 1500 ms bound, well short of the 5000 ms grace.
    std::thread raiser([&abort] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        abort = true;
    });
    QElapsedTimer clock;
    clock.start();
    const Result result = program.run(20000, &abort);
    const qint64 elapsed = clock.elapsed();
    raiser.join();

    EXPECT_EQ(result.status, Result::Aborted);
    EXPECT_GE(elapsed, 200);
    EXPECT_LT(elapsed, 1500);
    const QList<qint64> ids = printedIds(result.output);
    ASSERT_EQ(ids.size(), 2) << result.output.constData();
    EXPECT_TRUE(goneSoon(ids[0]));
    EXPECT_TRUE(goneSoon(ids[1]));
}

// The same program run for another job, outside this runner, is not touched by its
// time-out.
TEST(ExternalProgramTest, TimeOutSignalsOnlyItsOwnGroup)
{
    QProcess bystander;
    // Started through QProcess, so this sleep is outside the group that run() signals.
    bystander.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    ASSERT_TRUE(bystander.waitForStarted());
    const qint64 bystanderId = bystander.processId();

    ExternalProgram program(QStringLiteral("sleep"), {QStringLiteral("30")});
    program.setGraceMs(300);
    EXPECT_EQ(program.run(200).status, Result::TimedOut);

    // The bystander must still be running after the other sleep has timed out; it is then ended
    // here so the test leaves no process behind.
    EXPECT_FALSE(bystander.waitForFinished(300));
    EXPECT_TRUE(isAlive(bystanderId));
    bystander.kill();
    bystander.waitForFinished();
}

// A background child must not outlive its job, nor keep run() waiting for the output
// pipe it still holds.
TEST(ExternalProgramTest, ChildLeftBehindIsKilledWhenTheProgramEnds)
{
    // The shell exits with 4 while its background sleep still holds the output pipe; finishing
    // under 10000 ms shows run() did not wait for that pipe to close.
    ExternalProgram program = shell(QStringLiteral("sleep 30 & echo $!; exit 4"));
    QElapsedTimer clock;
    clock.start();
    const Result result = program.run(20000);
    EXPECT_LT(clock.elapsed(), 10000);
    ASSERT_EQ(result.status, Result::Finished);
    EXPECT_EQ(result.exitCode, 4);
    const QList<qint64> ids = printedIds(result.output);
    ASSERT_EQ(ids.size(), 1) << result.output.constData();
    EXPECT_TRUE(goneSoon(ids[0]));
}

// A program that closes its output early is still waited for, and without spinning:
// the wait costs next to no processor time.
TEST(ExternalProgramTest, ProgramThatClosesItsOutputIsWaitedForQuietly)
{
    // The shell closes its standard output and error, then keeps running for 0.6 s before it
    // exits.
    ExternalProgram program = shell(QStringLiteral("echo early; exec >&- 2>&-; sleep 0.6; exit 3"));
    timespec before;
    timespec after;
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
    const Result result = program.run(20000);
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
    EXPECT_EQ(result.status, Result::Finished);
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.output, "early\n");
    const double cpuMs
        = (after.tv_sec - before.tv_sec) * 1e3 + (after.tv_nsec - before.tv_nsec) / 1e6;
    EXPECT_LT(cpuMs, 200);
}

// Past the cap the first half and the last half are kept, joined by a line that says
// how much was left out.
TEST(ExternalProgramTest, LongOutputKeepsHeadAndTail)
{
    const int cap = 64 * 1024;
    const int body = 3000000;
    ExternalProgram program
        = shell(QStringLiteral("echo BEGIN; yes line | head -c %1; echo END").arg(body));
    program.setOutputCap(cap);
    const Result result = program.run(60000);
    ASSERT_EQ(result.status, Result::Finished) << qPrintable(result.errorString);

    // 3000000 bytes of "line\n" is 600000 lines, so full holds 6 + 3000000 + 4 = 3000010 bytes,
    // and the marker reports 3000010 - 65536 = 2934474 bytes left out, between the first and last
    // 32768 bytes.
    const QByteArray full = "BEGIN\n" + QByteArray("line\n").repeated(body / 5) + "END\n";
    const QByteArray marker
        = "\n[... " + QByteArray::number(full.size() - cap) + " bytes left out ...]\n";
    EXPECT_TRUE(result.outputTruncated);
    EXPECT_EQ(result.output, full.left(cap / 2) + marker + full.right(cap / 2));
}

TEST(ExternalProgramTest, EndlessOutputStaysWithinTheCap)
{
    const int cap = 4096;
    // yes writes without end, so the run can only end by time-out, and the number of bytes left
    // out cannot be known in advance; only the shape of the output is checked.
    ExternalProgram program(QStringLiteral("yes"));
    program.setOutputCap(cap);
    program.setGraceMs(300);
    const Result result = program.run(500);
    EXPECT_EQ(result.status, Result::TimedOut);
    EXPECT_TRUE(result.outputTruncated);
    EXPECT_TRUE(result.output.startsWith("y\ny\n"));
    EXPECT_TRUE(result.output.endsWith("y\n"));
    const QByteArray opening = "\n[... ";
    const QByteArray closing = " bytes left out ...]\n";
    const qsizetype open = result.output.indexOf(opening);
    // The marker starts right after the head, which is 2048 bytes, half the cap.
    ASSERT_EQ(open, cap / 2);
    const qsizetype close = result.output.indexOf(closing, open);
    ASSERT_GT(close, open);
    bool ok = false;
    const qsizetype number = open + opening.size();
    EXPECT_GT(result.output.mid(number, close - number).toLongLong(&ok), cap);
    EXPECT_TRUE(ok);
    // Exactly 2048 bytes of tail follow the marker.
    EXPECT_EQ(result.output.size() - (close + closing.size()), cap / 2);
}

TEST(ExternalProgramTest, TimeoutFromSeconds)
{
    struct Case
    {
        const char *text;
        bool ok;
        qint64 ms;
    };
    // Blanks around the number and leading zeros are accepted; 9223372036854775 s is
    // 9223372036854775000 ms, which still fits in qint64, while one second more would overflow it
    // and is refused. Signs, fractions, hexadecimal, exponents and extra words are refused as
    // well, and every refusal gives 0.
    const Case cases[] = {
        {"12", true, 12000},
        {"  7\t", true, 7000},
        {"0", true, 0},
        {"0009", true, 9000},
        {"9223372036854775", true, Q_INT64_C(9223372036854775000)},
        {"9223372036854776", false, 0},
        {"99999999999999999999999", false, 0},
        {"abc", false, 0},
        {"", false, 0},
        {"   ", false, 0},
        {"1.5", false, 0},
        {"-1", false, 0},
        {"12abc", false, 0},
        {"1 2", false, 0},
        {"0x10", false, 0},
        {"1e3", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // ok starts at the opposite of the expected value, so the check proves the function sets
        // it in both outcomes.
        bool ok = !c.ok;
        EXPECT_EQ(ExternalProgram::timeoutFromSeconds(QString::fromLatin1(c.text), &ok), c.ms);
        EXPECT_EQ(ok, c.ok);
    }
}

} // namespace
