#include "coresession.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Every test program runs in a home of its own: nothing a test does reaches the real
// home folder, the real trash or the real settings.
class IsolatedHome
{
public:
    IsolatedHome()
    {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/corvane-test-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            std::abort();
        m_root = QString::fromLocal8Bit(pattern.c_str());
        for (const char *sub : { "home", "data", "config", "tmp" })
            QDir(m_root).mkpath(QLatin1String(sub));
        qputenv("HOME", QFile::encodeName(m_root + "/home"));
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_root + "/data"));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_root + "/config"));
        qputenv("TMPDIR", QFile::encodeName(m_root + "/tmp"));
    }
    ~IsolatedHome() { QDir(m_root).removeRecursively(); }

private:
    QString m_root;
};

class CoreEnvironment : public ::testing::Environment
{
public:
    void TearDown() override { CVCore::CoreSession::finalizeSingletons(); }
};

} // namespace

int main(int argc, char **argv)
{
    IsolatedHome home;
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new CoreEnvironment);
    return RUN_ALL_TESTS();
}
