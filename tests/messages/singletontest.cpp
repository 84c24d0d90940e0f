#include "common/testutil.h"
#include "messages/singleton_p.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

using namespace CVCore;
using namespace CorvaneTest;

namespace {

constexpr int kThreads = 8;

std::atomic<int> g_asking{ 0 }; // threads that have called instance() this round
std::atomic<int> g_built{ 0 };
std::atomic<int> g_destroyed{ 0 };

// Its constructor holds on until every racing thread has asked for the instance, so
// that a holder that lets two threads build would be caught every time, not by luck.
class Counted
{
public:
    Counted()
    {
        ++g_built;
        waitFor([] { return g_asking.load() == kThreads; }, 2000);
    }
    ~Counted() { ++g_destroyed; }
};

Singleton<Counted> g_counted;

Counted *countedInstance()
{
    ++g_asking;
    return g_counted.instance([] { return new Counted; });
}

void finalizeCounted()
{
    g_counted.finalize([](Counted *object) { delete object; });
}

} // namespace

// Racing threads get one object; finalize() destroys it and the next round builds a
// fresh one, again exactly once.
TEST(SingletonTest, RacingThreadsBuildOneObjectPerLife)
{
    const int rounds = 5;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        g_asking = 0;
        EXPECT_EQ(g_counted.get(), nullptr);
        const std::vector<Counted *> seen = raceOnThreads(countedInstance, kThreads);
        EXPECT_EQ(g_built.load(), round + 1);
        EXPECT_EQ(g_destroyed.load(), round);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), seen.front()), kThreads);
        EXPECT_EQ(g_counted.get(), seen.front());
        finalizeCounted();
        EXPECT_EQ(g_destroyed.load(), round + 1);
    }
    finalizeCounted(); // nothing left to destroy
    EXPECT_EQ(g_destroyed.load(), rounds);
}

// replace() puts a new object in place of the old one, which it destroys first.
TEST(SingletonTest, ReplaceDestroysTheOldObjectFirst)
{
    Singleton<int> holder;
    std::vector<int> destroyed;
    const auto destroy = [&destroyed](int *value) {
        destroyed.push_back(*value);
        delete value;
    };
    int *first = holder.replace([] { return new int(1); }, destroy);
    EXPECT_EQ(holder.get(), first);
    EXPECT_EQ(holder.instance([] { return new int(99); }), first);
    int *second = holder.replace(
        [&destroyed] {
            EXPECT_EQ(destroyed.size(), 1u); // the old one is gone before the new one is built
            return new int(2);
        },
        destroy);
    EXPECT_EQ(*holder.get(), 2);
    EXPECT_EQ(holder.get(), second);
    holder.finalize(destroy);
    EXPECT_EQ(destroyed, (std::vector<int>{ 1, 2 }));
    EXPECT_EQ(holder.get(), nullptr);
}
