/*
 * Unit tests pin down how CVMessage keeps its text, level, origin and an ordered list of key/value
 * pairs, and how its internal cursor over those pairs moves. The helper remainingPairs drains the
 * cursor from wherever it stands, so each check depends on how many getNextExtraInfo calls came
 * before it. threePairMessage and kThreePairs give a fixed three-pair message and its expected
 * contents, and slices of kThreePairs show how far a cursor has moved. Further tests cover copy
 * construction versus assignment, the rewinding done by addExtraInfo and beginExtraInfo, and
 * handleMessage with and without an IMessageHandler, where AddressHandler records the object it
 * received.
 */
#include "messages/cvmessage.h"
#include "messages/messagehandler.h"

#include <QList>
#include <QPair>
#include <QString>

#include <gtest/gtest.h>

using namespace CVCore;

namespace
{

using Pairs = QList<QPair<QString, QString>>;

// Reads the pairs from wherever the cursor stands, without rewinding.
Pairs remainingPairs(CVMessage &message)
{
    // The loop runs until getNextExtraInfo returns false. With no beginExtraInfo call first, a
    // message that was already read yields only the pairs after its cursor, possibly none.
    Pairs pairs;
    QString key;
    QString value;
    while (message.getNextExtraInfo(key, value))
        pairs.append(qMakePair(key, value));
    return pairs;
}

// Built fresh on each call so every test starts with an unread cursor. The repeated "File name"
// key shows that pairs are kept as a list rather than a map.
CVMessage threePairMessage()
{
    CVMessage message(QStringLiteral("Failed remove xml file"), MessError,
                      QStringLiteral("FileHandler::saveDomElement"));
    message.addExtraInfo(QStringLiteral("File name"), QStringLiteral("/in/a.xml"));
    message.addExtraInfo(QStringLiteral("File name"), QStringLiteral("/in/b.xml"));
    message.addExtraInfo(QStringLiteral("Error string"), QStringLiteral("denied"));
    return message;
}

// Expected contents of threePairMessage in insertion order.
const Pairs kThreePairs = {
    {QStringLiteral("File name"), QStringLiteral("/in/a.xml")},
    {QStringLiteral("File name"), QStringLiteral("/in/b.xml")},
    {QStringLiteral("Error string"), QStringLiteral("denied")},
};

// Remembers the address of the message it saw, to show that no copy was handed on.
class AddressHandler : public IMessageHandler
{
public:
    // Drains the pairs inside the call, so pairs shows where the cursor stood when handleMessage
    // passed the message on.
    void handleMessage(CVMessage &message) override
    {
        seen = &message;
        pairs = remainingPairs(message);
    }

    // Stays null until handleMessage runs; it is then compared with the sender's address.
    CVMessage *seen = nullptr;
    Pairs pairs;
};

} // namespace

TEST(CVMessageTest, KeepsTextLevelOriginAndPairsInOrderWithDuplicatesAndEmptyStrings)
{
    CVMessage message(QStringLiteral("Query failed"), MessWarning,
                      QStringLiteral("LogManagerThread::getLogRecords"));
    // Text, level and origin come back exactly as passed to the constructor.
    EXPECT_EQ(message.getMessage(), QStringLiteral("Query failed"));
    EXPECT_EQ(message.getMessageLevel(), MessWarning);
    EXPECT_EQ(message.getMessageOrigin(), QStringLiteral("LogManagerThread::getLogRecords"));

    // The message itself does not filter: filtering empty pairs is the log functions' job.
    message.addExtraInfo(QStringLiteral("b"), QStringLiteral("2"));
    message.addExtraInfo(QString(), QStringLiteral("no key"));
    message.addExtraInfo(QStringLiteral("a"), QString());
    message.addExtraInfo(QStringLiteral("b"), QStringLiteral("2"));
    const Pairs expected = {{QStringLiteral("b"), QStringLiteral("2")},
                            {QString(), QStringLiteral("no key")},
                            {QStringLiteral("a"), QString()},
                            {QStringLiteral("b"), QStringLiteral("2")}};
    // All four pairs come back verbatim and in insertion order: an empty key, an empty value and
    // an exact duplicate are each kept.
    EXPECT_EQ(remainingPairs(message), expected);
}

TEST(CVMessageTest, NextExtraInfoAtTheEndReturnsFalseAndLeavesArgumentsAlone)
{
    CVMessage empty(QStringLiteral("x"), MessInform, QStringLiteral("A::b"));
    QString key = QStringLiteral("key before");
    QString value = QStringLiteral("value before");
    // A message with no pairs returns false at once and must not write to key or value, so a
    // caller's defaults survive a failed read.
    EXPECT_FALSE(empty.getNextExtraInfo(key, value));
    EXPECT_EQ(key, QStringLiteral("key before"));
    EXPECT_EQ(value, QStringLiteral("value before"));

    // Draining all three pairs first leaves the cursor at the end for the reads below.
    CVMessage message = threePairMessage();
    ASSERT_EQ(remainingPairs(message), kThreePairs);
    key = QStringLiteral("key before");
    value = QStringLiteral("value before");
    // Asked twice: the cursor must not run past the end and wrap or crash.
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(message.getNextExtraInfo(key, value));
        EXPECT_EQ(key, QStringLiteral("key before"));
        EXPECT_EQ(value, QStringLiteral("value before"));
    }
}

TEST(CVMessageTest, AddingAPairAndBeginExtraInfoRewindTheCursor)
{
    CVMessage message(QStringLiteral("x"), MessError, QStringLiteral("A::b"));
    message.addExtraInfo(QStringLiteral("k1"), QStringLiteral("v1"));
    message.addExtraInfo(QStringLiteral("k2"), QStringLiteral("v2"));

    QString key;
    QString value;
    // This read moves the cursor past k1, so without a rewind the next drain would give only k2
    // and k3.
    ASSERT_TRUE(message.getNextExtraInfo(key, value));
    EXPECT_EQ(key, QStringLiteral("k1"));

    // Half-way through, a new pair goes to the end and iteration starts over.
    message.addExtraInfo(QStringLiteral("k3"), QStringLiteral("v3"));
    const Pairs all = {{QStringLiteral("k1"), QStringLiteral("v1")},
                       {QStringLiteral("k2"), QStringLiteral("v2")},
                       {QStringLiteral("k3"), QStringLiteral("v3")}};
    // Getting k1 back proves that addExtraInfo reset the cursor to the first pair.
    EXPECT_EQ(remainingPairs(message), all);

    // Rewinds after the previous drain left the cursor at the end.
    message.beginExtraInfo();
    EXPECT_EQ(remainingPairs(message), all);
}

TEST(CVMessageTest, CopyStartsAtFirstPairWhileAssignmentTakesOverTheCursor)
{
    CVMessage source = threePairMessage();
    QString key;
    QString value;
    ASSERT_TRUE(source.getNextExtraInfo(key, value));
    // Two reads put the source cursor on the third pair; the copy and the assignment below show
    // which one keeps that position.
    ASSERT_TRUE(source.getNextExtraInfo(key, value));

    CVMessage copy(source);
    EXPECT_EQ(copy.getMessage(), source.getMessage());
    EXPECT_EQ(copy.getMessageLevel(), source.getMessageLevel());
    EXPECT_EQ(copy.getMessageOrigin(), source.getMessageOrigin());
    // Copy construction starts at the first pair regardless of where the source cursor stood.
    EXPECT_EQ(remainingPairs(copy), kThreePairs);

    CVMessage assigned(QStringLiteral("other"), MessInform, QStringLiteral("Other::op"));
    // This pair must vanish: assignment replaces the pair list rather than appending to it.
    assigned.addExtraInfo(QStringLiteral("gone"), QStringLiteral("soon"));
    assigned = source;
    EXPECT_EQ(assigned.getMessage(), source.getMessage());
    EXPECT_EQ(assigned.getMessageLevel(), MessError);
    EXPECT_EQ(assigned.getMessageOrigin(), source.getMessageOrigin());
    // Assignment takes over the source cursor, so only the third pair is left to read.
    EXPECT_EQ(remainingPairs(assigned), Pairs {kThreePairs.last()});

    // Neither copy nor assignment shares state with the source.
    EXPECT_EQ(remainingPairs(source), Pairs {kThreePairs.last()});
    // If the copy shared its list with source, this pair would appear when source is rewound and
    // drained below.
    copy.addExtraInfo(QStringLiteral("only"), QStringLiteral("in copy"));
    source.beginExtraInfo();
    EXPECT_EQ(remainingPairs(source), kThreePairs);
}

TEST(CVMessageTest, HandleMessageWithoutHandlerThrowsACopy)
{
    CVMessage message = threePairMessage();
    QString key;
    QString value;
    ASSERT_TRUE(message.getNextExtraInfo(key, value));

    bool caught = false;
    try {
        // A null handler makes handleMessage throw a CVMessage. Catching by reference lets the
        // test compare the thrown object's address with the original's.
        message.handleMessage(nullptr);
    } catch (CVMessage &thrown) {
        caught = true;
        EXPECT_NE(&thrown, &message);
        EXPECT_EQ(thrown.getMessage(), message.getMessage());
        EXPECT_EQ(thrown.getMessageLevel(), message.getMessageLevel());
        EXPECT_EQ(thrown.getMessageOrigin(), message.getMessageOrigin());
        // A copy starts at the first pair, whatever the original's cursor was.
        EXPECT_EQ(remainingPairs(thrown), kThreePairs);
    }
    // Without this check, a call that threw nothing would pass, since the checks in the catch
    // block would never run.
    EXPECT_TRUE(caught);
    // The original is left as it was.
    EXPECT_EQ(remainingPairs(message), Pairs(kThreePairs.begin() + 1, kThreePairs.end()));
}

TEST(CVMessageTest, HandleMessageWithHandlerPassesTheMessageItself)
{
    CVMessage message = threePairMessage();
    AddressHandler handler;
    // With a handler the message is passed by reference and not thrown, so the handler sees the
    // same object with its cursor still on the first pair.
    EXPECT_NO_THROW(message.handleMessage(&handler));
    EXPECT_EQ(handler.seen, &message);
    EXPECT_EQ(handler.pairs, kThreePairs);
}
