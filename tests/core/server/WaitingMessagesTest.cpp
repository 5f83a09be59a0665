// The clients' messages that wait on the network thread: each connection's
// in the order it sent them, the connections in turn, and no more kept than
// the limits allow.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/server/WaitingMessages.h"

namespace {

using Tav::WaitingMessages;

// Every message in these tests carries this one address, so Take can check that Front hands back
// the address given to Add.
const Net::SystemAddress kAddress(0x7F000002, 5000);

// Adds the text's bytes as one message of connection guid; the result says whether the limits let
// it in.
bool Add(WaitingMessages& waiting, uint64_t guid, const std::string& text) {
    return waiting.Add(Net::Guid(guid), kAddress, reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

std::string Take(WaitingMessages& waiting, uint64_t guid) {
    const WaitingMessages::Message* front = waiting.Front(Net::Guid(guid));
    if (!front) return "<none>";
    std::string text(front->bytes.begin(), front->bytes.end());
    EXPECT_EQ(front->guid, Net::Guid(guid));
    EXPECT_EQ(front->address, kAddress);
    waiting.PopFront(Net::Guid(guid));
    return text;
}

TEST(WaitingMessages, EachConnectionKeepsItsOrderAndTheConnectionsTakeTurns) {
    // The limits are, in order, messages per connection, bytes per connection and bytes of all
    // connections together.
    WaitingMessages waiting({100, 1000, 10000});
    EXPECT_TRUE(waiting.Empty());
    for (const char* text : {"a1", "a2", "a3"}) ASSERT_TRUE(Add(waiting, 1, text));
    ASSERT_TRUE(Add(waiting, 2, "b1"));
    ASSERT_TRUE(Add(waiting, 3, "c1"));
    EXPECT_EQ(waiting.Connections(), 3u);
    // Five messages of two bytes each: 5 x 2 = 10.
    EXPECT_EQ(waiting.AllBytes(), 10u);

    // Turns go round, whatever each connection does in its turn.
    std::vector<uint64_t> turns;
    // NextTurn takes no message, so four turns over three connections wrap back to 1.
    for (int i = 0; i < 4; ++i) turns.push_back(waiting.NextTurn().g);
    EXPECT_EQ(turns, (std::vector<uint64_t>{1, 2, 3, 1}));
    EXPECT_EQ(Take(waiting, 1), "a1");
    EXPECT_EQ(Take(waiting, 2), "b1");
    EXPECT_FALSE(waiting.Has(Net::Guid(2))) << "a connection without messages has no turn";
    // Connection 2 lost its turn when b1 was taken, so it now comes after 3 and 1.
    ASSERT_TRUE(Add(waiting, 2, "b2"));  // comes back at the end of the turns
    turns.clear();
    for (int i = 0; i < 3; ++i) turns.push_back(waiting.NextTurn().g);
    EXPECT_EQ(turns, (std::vector<uint64_t>{3, 1, 2}));
    EXPECT_EQ(Take(waiting, 1), "a2");
    EXPECT_EQ(Take(waiting, 1), "a3");
    EXPECT_EQ(Take(waiting, 1), "<none>");

    // A disconnect forgets everything of its connection.
    waiting.Drop(Net::Guid(3));
    EXPECT_FALSE(waiting.Has(Net::Guid(3)));
    // With 1 emptied and 3 dropped, only 2 is left, so each turn is 2; its two bytes are all that
    // remain.
    EXPECT_EQ(waiting.NextTurn().g, 2u);
    EXPECT_EQ(waiting.NextTurn().g, 2u);
    EXPECT_EQ(waiting.AllBytes(), 2u);
    EXPECT_EQ(Take(waiting, 2), "b2");
    EXPECT_TRUE(waiting.Empty());
    EXPECT_EQ(waiting.AllBytes(), 0u);
}

TEST(WaitingMessages, AConnectionKeepsNoMoreThanItsLimits) {
    struct Case {
        const char* what;
        WaitingMessages::Limits limits;
        std::vector<size_t> lengths;  // added in turn; the last one is refused
    };
    const std::vector<Case> cases = {
        {"messages", {3, 1000, 10000}, {1, 1, 1, 1}},
        {"bytes", {100, 10, 10000}, {4, 6, 1}},
        {"one message beyond the bytes", {100, 10, 10000}, {11}},
    };
    for (const Case& c : cases) {
        WaitingMessages waiting(c.limits);
        // All lengths but the last go in; the last must be refused without changing the counts.
        for (size_t i = 0; i + 1 < c.lengths.size(); ++i)
            ASSERT_TRUE(Add(waiting, 1, std::string(c.lengths[i], 'x'))) << c.what;
        const size_t messages = waiting.MessagesOf(Net::Guid(1)), bytes = waiting.BytesOf(Net::Guid(1));
        EXPECT_FALSE(Add(waiting, 1, std::string(c.lengths.back(), 'x'))) << c.what;
        EXPECT_EQ(waiting.MessagesOf(Net::Guid(1)), messages) << c.what << ": nothing was kept of it";
        EXPECT_EQ(waiting.BytesOf(Net::Guid(1)), bytes) << c.what;
        // The 11-byte message is over any connection's 10-byte limit, so connection 2 gets a
        // single byte instead.
        EXPECT_TRUE(Add(waiting, 2, std::string(c.lengths.back() > 10 ? 1 : c.lengths.back(), 'x')))
            << c.what << ": another connection has limits of its own";
    }
}

TEST(WaitingMessages, AllConnectionsTogetherTellWhoKeepsTheMost) {
    // 30 + 50 + 20 = 100 stays within the total of 120; another 30 makes 130. Connection 1 then
    // holds the most, 60 bytes. Once it is dropped, 70 remain and connection 2's 50 is the most.
    WaitingMessages waiting({100, 100, 120});
    ASSERT_TRUE(Add(waiting, 1, std::string(30, 'x')));
    ASSERT_TRUE(Add(waiting, 2, std::string(50, 'x')));
    ASSERT_TRUE(Add(waiting, 3, std::string(20, 'x')));
    EXPECT_FALSE(waiting.OverAllBytes());
    ASSERT_TRUE(Add(waiting, 1, std::string(30, 'x')));
    EXPECT_TRUE(waiting.OverAllBytes());
    EXPECT_EQ(waiting.Largest(), Net::Guid(1));
    waiting.Drop(Net::Guid(1));
    EXPECT_FALSE(waiting.OverAllBytes());
    EXPECT_EQ(waiting.Largest(), Net::Guid(2));
}

}  // namespace
