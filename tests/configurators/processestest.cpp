#include "configurators/processes_p.h"

#include "common/testutil.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace Processes = CVCore::Processes;

namespace
{

// The state letter of /proc/PID/stat, 0 when the process has gone.
char stateOf(qint64 pid)
{
    const QByteArray stat = CorvaneTest::readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const qsizetype close = stat.lastIndexOf(')');
    return close >= 0 && close + 2 < stat.size() ? stat.at(close + 2) : 0;
}

// A copy of this test program made with fork(), so it runs under the test program's
// name: one that waits to be killed, or one that exits at once and, never reaped until
// the end of the test, stays a zombie.
class ForkedChild
{
public:
    explicit ForkedChild(bool exitAtOnce) : m_pid(::fork())
    {
        if (m_pid == 0) {
            if (exitAtOnce)
                ::_exit(0);
            for (;;)
                ::pause();
        }
    }
    ~ForkedChild()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    ForkedChild(const ForkedChild &) = delete;
    ForkedChild &operator=(const ForkedChild &) = delete;

    pid_t pid() const { return m_pid; }

private:
    const pid_t m_pid;
};

TEST(ProcessesTest, FindsAProgramByItsNameInAnyCase)
{
    QProcess sleeper;
    sleeper.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    ASSERT_TRUE(sleeper.waitForStarted());

    for (const char *name : {"sleep", "SLEEP", "sLeEp"}) {
        SCOPED_TRACE(name);
        bool enumerated = false;
        const QList<qint64> found = Processes::findByName(QString::fromLatin1(name), &enumerated);
        EXPECT_TRUE(enumerated);
        EXPECT_TRUE(found.contains(sleeper.processId()));
    }
    sleeper.kill();
    sleeper.waitForFinished();
}

TEST(ProcessesTest, NameNoProcessHasFindsNothing)
{
    bool enumerated = false;
    EXPECT_TRUE(
        Processes::findByName(QStringLiteral("no-program-is-called-this"), &enumerated).isEmpty());
    EXPECT_TRUE(enumerated);
}

// A zombie has ended even though its entry is still there; and a caller that ends what
// it finds must never find the server itself.
TEST(ProcessesTest, ListsNeitherZombiesNorItself)
{
    const QString name = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    const ForkedChild live(false);
    const ForkedChild zombie(true);
    ASSERT_GT(live.pid(), 0);
    ASSERT_GT(zombie.pid(), 0);
    ASSERT_TRUE(CorvaneTest::waitFor([&] { return stateOf(zombie.pid()) == 'Z'; }));

    bool enumerated = false;
    const QList<qint64> found = Processes::findByName(name, &enumerated);
    EXPECT_TRUE(enumerated);
    EXPECT_TRUE(found.contains(live.pid())) << "a live copy is found under the same name";
    EXPECT_FALSE(found.contains(zombie.pid()));
    EXPECT_FALSE(found.contains(qint64(::getpid())));
}

TEST(ProcessesTest, TerminateEscalatesToKillOnlyWhenTermIsIgnored)
{
    struct Case
    {
        const char *name;
        const char *script;
        int graceMs;
        bool ignoresTerm;
    };
    const Case cases[] = {
        {"honours SIGTERM", "echo ready; exec sleep 30", 5000, false},
        {"ignores SIGTERM", "trap '' TERM; echo ready; while :; do sleep 0.05; done", 250, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QProcess program;
        program.start(QStringLiteral("/bin/sh"),
                      {QStringLiteral("-c"), QString::fromLatin1(c.script)});
        // "ready" comes after the trap, so SIGTERM is ignored by then.
        ASSERT_TRUE(program.waitForReadyRead(5000));
        ASSERT_EQ(program.readAll(), "ready\n");

        QElapsedTimer clock;
        clock.start();
        EXPECT_TRUE(Processes::terminate(program.processId(), c.graceMs));
        const qint64 elapsed = clock.elapsed();
        if (c.ignoresTerm)
            EXPECT_GE(elapsed, c.graceMs);
        else
            EXPECT_LT(elapsed, c.graceMs / 2);
        ASSERT_TRUE(program.waitForFinished(2000));
        EXPECT_EQ(program.exitStatus(), QProcess::CrashExit);
    }
}

// kill() would read 0 as this process's whole group.
TEST(ProcessesTest, TerminateRefusesNonProcessesAndItself)
{
    EXPECT_FALSE(Processes::terminate(0, 100));
    EXPECT_FALSE(Processes::terminate(::getpid(), 100));
}

} // namespace
