// A peer's messages: Send and Receive with every reliability, broadcasts,
// large messages, sends from many threads, and the plug-ins that see them first.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "net/BitStream.h"
#include "net/Peer.h"
#include "net/PluginInterface.h"
#include "tests/net/NetTestUtil.h"

using namespace NetTest;
using Net::AddressOrGuid;
using Net::BitStream;
using Net::Guid;
using Net::SystemAddress;

namespace {

// Records every callback it gets and consumes two ids: OnReceive stops and deallocates 210 and
// ID_REPLICA_FIRST and lets every other id continue, so the test can tell what the application
// still receives.
struct RecordingPlugin : Net::PluginInterface {
    // Read with load() between Receive calls to count how many times Update ran.
    std::atomic<int> updates{0};
    std::vector<unsigned char> seen;                 // ids given to OnReceive
    std::vector<std::pair<Guid, bool>> opened;       // guid, incoming
    // Guid and reason of each closed connection, in the order they were reported.
    std::vector<std::pair<Guid, Net::LostConnectionReason>> closed;
    bool attached = false;
    void OnAttach() override { attached = true; }
    void OnDetach() override { attached = false; }
    void Update() override { ++updates; }
    Net::PluginReceiveResult OnReceive(Net::Packet* p) override {
        // Only the first byte, the message id, is kept, and the return value is chosen from it.
        seen.push_back(p->data[0]);
        return p->data[0] == 210 || p->data[0] == Net::ID_REPLICA_FIRST ? Net::RR_STOP_PROCESSING_AND_DEALLOCATE
                                                                        : Net::RR_CONTINUE_PROCESSING;
    }
    void OnNewConnection(const SystemAddress&, Guid g, bool incoming) override { opened.emplace_back(g, incoming); }
    void OnClosedConnection(const SystemAddress&, Guid g, Net::LostConnectionReason r) override {
        closed.emplace_back(g, r);
    }
};

}  // namespace

TEST(PeerMessages, MessagesOfEveryReliabilityArriveExactly) {
    Pair pair;
    const Guid serverGuid = pair.server->GetMyGUID();
    const Guid clientGuid = pair.client->GetMyGUID();
    const Net::PacketReliability kinds[] = {Net::UNRELIABLE, Net::UNRELIABLE_SEQUENCED, Net::RELIABLE,
                                            Net::RELIABLE_ORDERED, Net::RELIABLE_SEQUENCED};
    // Each reliability gets its own message id, ID_USER_PACKET_ENUM plus the enum value, so the
    // waits below match only this round's messages.
    for (Net::PacketReliability r : kinds) {
        SCOPED_TRACE(r);
        const unsigned char id = static_cast<unsigned char>(Net::ID_USER_PACKET_ENUM + r);
        const auto up = Pattern(37, id);
        const auto down = Pattern(1200, id);  // one MTU's worth
        // Where this round's messages start in each inbox, so WaitId skips those of earlier
        // rounds.
        const size_t upFrom = pair.serverIn.got.size(), downFrom = pair.clientIn.got.size();
        EXPECT_NE(SendBytes(pair.client.get(), up, r, 1, serverGuid), 0u);
        // The downward message uses channel r * 7, so each reliability also travels on a channel
        // of its own.
        EXPECT_NE(SendBytes(pair.server.get(), down, r, static_cast<char>(r * 7), clientGuid), 0u);
        const Msg* atServer = pair.serverIn.WaitId(id, kWait, upFrom);
        const Msg* atClient = pair.clientIn.WaitId(id, kWait, downFrom);
        ASSERT_TRUE(atServer && atClient);
        EXPECT_EQ(atServer->bytes, up);
        // bitSize counts bits, so the 37 bytes sent up must arrive as 296.
        EXPECT_EQ(atServer->bitSize, 8u * up.size());
        EXPECT_EQ(atServer->guid, clientGuid);
        // The sender address the server reports is the client's bound port on loopback, as At
        // builds it.
        EXPECT_EQ(atServer->address, At(pair.client->GetBoundPort()));
        EXPECT_EQ(atClient->bytes, down);
        EXPECT_EQ(atClient->guid, serverGuid);
    }

    // A bit stream goes out as its bytes; reliable ordered keeps the order.
    BitStream s;
    // One byte and a single set bit make nine bits, which go out as two bytes with the bit at the
    // top of the second: 200, 0x80.
    s.Write(static_cast<uint8_t>(200));
    s.Write1();
    EXPECT_NE(pair.client->Send(&s, Net::LOW_PRIORITY, Net::RELIABLE, 0, SystemAddress(At(pair.server->GetBoundPort())),
                                false),
              0u);
    const Msg* bits = pair.serverIn.WaitId(200);
    ASSERT_TRUE(bits);
    EXPECT_EQ(bits->bytes, (std::vector<unsigned char>{200, 0x80}));

    // 200 messages on ordered channel 3, each carrying its index as a uint32 after the id, so the
    // reader can tell both order and completeness.
    const size_t from = pair.serverIn.got.size();
    for (uint32_t i = 0; i < 200; ++i) {
        BitStream m;
        m.Write(static_cast<uint8_t>(201));
        m.Write(i);
        ASSERT_NE(pair.client->Send(&m, Net::MEDIUM_PRIORITY, Net::RELIABLE_ORDERED, 3, serverGuid, false), 0u);
    }
    // Pump drains the server into got; wait until all 200 are there after from.
    ASSERT_TRUE(WaitUntil([&] {
        pair.serverIn.Pump();
        return pair.serverIn.got.size() >= from + 200;
    }));
    // The i-th message after from must carry index i, which holds only if delivery kept the send
    // order with none lost.
    for (uint32_t i = 0; i < 200; ++i) {
        BitStream m(pair.serverIn.got[from + i].bytes.data(), pair.serverIn.got[from + i].bytes.size(), false);
        uint8_t id = 0;
        uint32_t v = 0;
        ASSERT_TRUE(m.Read(id) && m.Read(v));
        ASSERT_EQ(v, i);
    }
}

TEST(PeerMessages, SendRefusesWhatItCannotDeliver) {
    Pair pair;
    const Guid to = pair.server->GetMyGUID();
    const std::vector<unsigned char> msg{Net::ID_USER_PACKET_ENUM, 1};
    // Each refused Send returns 0, and no message is counted as sent.
    EXPECT_EQ(SendBytes(pair.client.get(), msg, Net::RELIABLE, 1, Guid(12345)), 0u);          // nobody
    EXPECT_EQ(SendBytes(pair.client.get(), msg, Net::RELIABLE, 1, AddressOrGuid()), 0u);      // no target
    EXPECT_EQ(SendBytes(pair.client.get(), msg, Net::RELIABLE, 32, to), 0u);                  // no channel 32
    // A negative channel is refused just like 32.
    EXPECT_EQ(SendBytes(pair.client.get(), msg, Net::RELIABLE, -1, to), 0u);
    EXPECT_EQ(SendBytes(pair.client.get(), {}, Net::RELIABLE, 1, to), 0u);                    // empty
    BitStream empty;
    EXPECT_EQ(pair.client->Send(&empty, Net::HIGH_PRIORITY, Net::RELIABLE, 1, to, false), 0u);
    // A null buffer is refused even with a nonzero length.
    EXPECT_EQ(pair.client->Send(static_cast<const char*>(nullptr), 4, Net::HIGH_PRIORITY, Net::RELIABLE, 1, to,
                                false),
              0u);
    std::vector<unsigned char> tooBig(Net::MAXIMUM_MESSAGE_SIZE + 1, Net::ID_USER_PACKET_ENUM);
    EXPECT_EQ(SendBytes(pair.client.get(), tooBig, Net::RELIABLE, 1, to), 0u);
    // The same message on channel 31 goes out, so the refusals above came from their own arguments
    // and 31 is the highest channel accepted.
    EXPECT_NE(SendBytes(pair.client.get(), msg, Net::RELIABLE, 31, to), 0u);
}

TEST(PeerMessages, BroadcastReachesEveryConnectionButTheNamedOne) {
    PeerPtr server = StartPeer(8, 8);
    Inbox serverIn(server.get());
    std::vector<PeerPtr> clients;
    std::vector<Inbox> ins;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(StartPeer(1, 0));
        ASSERT_EQ(clients.back()->Connect("127.0.0.1", server->GetBoundPort(), nullptr, 0),
                  Net::CONNECTION_ATTEMPT_STARTED);
    }
    for (auto& c : clients) {
        ins.emplace_back(c.get());
        ASSERT_NE(ins.back().WaitId(Net::ID_CONNECTION_REQUEST_ACCEPTED), nullptr);
    }
    // A client seeing acceptance does not show the server has finished its side, so wait for the
    // server to count all three before broadcasting.
    ASSERT_TRUE(WaitUntil([&] { return server->NumberOfConnections() == 3; }));

    const std::vector<unsigned char> all{140, 1}, notB{141, 2}, toB{142, 3};
    // With broadcast true the named target is the one left out; an empty AddressOrGuid leaves out
    // nobody, so 140 goes to all three.
    EXPECT_NE(SendBytes(server.get(), all, Net::RELIABLE, 1, AddressOrGuid(), true), 0u);
    EXPECT_NE(SendBytes(server.get(), notB, Net::RELIABLE, 1, clients[1]->GetMyGUID(), true), 0u);
    // The same channel and reliability: once B has toB, it would have had notB.
    EXPECT_NE(SendBytes(server.get(), toB, Net::RELIABLE, 1, clients[1]->GetMyGUID()), 0u);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NE(ins[i].WaitId(140), nullptr);
        if (i == 1) {
            ASSERT_NE(ins[i].WaitId(142), nullptr);
            EXPECT_EQ(ins[i].Count(141), 0u);
        } else {
            ASSERT_NE(ins[i].WaitId(141), nullptr);
            EXPECT_EQ(ins[i].Count(142), 0u);
        }
    }
    // Naming a peer by address works the same way.
    const SystemAddress addressOfC = server->GetSystemAddressFromGuid(clients[2]->GetMyGUID());
    // 143 goes to all but C and 144 to C alone; C's lack of 143 is checked only after 144 has
    // arrived.
    EXPECT_NE(SendBytes(server.get(), {143}, Net::RELIABLE, 1, addressOfC, true), 0u);
    EXPECT_NE(SendBytes(server.get(), {144}, Net::RELIABLE, 1, addressOfC), 0u);
    ASSERT_NE(ins[0].WaitId(143), nullptr);
    ASSERT_NE(ins[2].WaitId(144), nullptr);
    EXPECT_EQ(ins[2].Count(143), 0u);

    // A broadcast that excludes the only connection sends nothing.
    Pair pair;
    // A Pair has a single connection, so leaving it out leaves no receiver and Send returns 0.
    EXPECT_EQ(SendBytes(pair.server.get(), {145}, Net::RELIABLE, 1, pair.client->GetMyGUID(), true), 0u);
}

TEST(PeerMessages, PluginsSeeEveryPacketAndConnectionFirst) {
    PeerPtr server = StartPeer(4, 4);
    RecordingPlugin plugin;
    // Attaching runs OnAttach and links the plug-in to the peer that GetPeer then reports.
    server->AttachPlugin(&plugin);
    EXPECT_TRUE(plugin.attached);
    EXPECT_EQ(plugin.GetPeer(), server.get());

    PeerPtr client = StartPeer(1, 0);
    Inbox serverIn(server.get()), clientIn(client.get());
    client->Connect("127.0.0.1", server->GetBoundPort(), nullptr, 0);
    ASSERT_NE(clientIn.WaitId(Net::ID_CONNECTION_REQUEST_ACCEPTED), nullptr);
    const Guid cg = client->GetMyGUID();
    // All four go on one reliable ordered channel with 211 last, so once the application holds 211
    // the plug-in has seen every one before it.
    for (int id : {210, int{Net::ID_REPLICA_FIRST}, int{Net::ID_REPLICA_LAST}, 211})
        SendBytes(client.get(), {static_cast<unsigned char>(id), 0}, Net::RELIABLE_ORDERED, 2, server->GetMyGUID());
    ASSERT_NE(serverIn.WaitId(211), nullptr);
    // One Receive call must run the attached plug-in's Update exactly once.
    const int updatesBefore = plugin.updates.load();
    server->Receive();
    EXPECT_EQ(plugin.updates.load(), updatesBefore + 1);

    // The plug-in saw everything; the application only what was neither
    // consumed nor the library's own.
    EXPECT_EQ(plugin.seen, (std::vector<unsigned char>{Net::ID_NEW_INCOMING_CONNECTION, 210, Net::ID_REPLICA_FIRST,
                                                        Net::ID_REPLICA_LAST, 211}));
    // ID_REPLICA_LAST passed the plug-in with RR_CONTINUE_PROCESSING, yet it is missing here, like
    // the two ids the plug-in consumed.
    EXPECT_EQ(serverIn.Ids(), (std::vector<unsigned char>{Net::ID_NEW_INCOMING_CONNECTION, 211}));
    ASSERT_EQ(plugin.opened.size(), 1u);
    // On the server a connection the client opened is reported as incoming.
    EXPECT_EQ(plugin.opened[0], std::make_pair(cg, true));

    // After this close the server gets ID_DISCONNECTION_NOTIFICATION, and its plug-in gets that
    // same reason.
    client->CloseConnection(server->GetMyGUID(), true);
    ASSERT_NE(serverIn.WaitId(Net::ID_DISCONNECTION_NOTIFICATION), nullptr);
    ASSERT_EQ(plugin.closed.size(), 1u);
    EXPECT_EQ(plugin.closed[0], std::make_pair(cg, Net::LCR_DISCONNECTION_NOTIFICATION));

    // Once detached, OnDetach has run and Receive no longer calls Update.
    server->DetachPlugin(&plugin);
    EXPECT_FALSE(plugin.attached);
    const int updates = plugin.updates.load();
    server->Receive();
    EXPECT_EQ(plugin.updates.load(), updates);

    // On the closing side the plug-in hears of its own close.
    RecordingPlugin clientPlugin;
    PeerPtr other = StartPeer(1, 0);
    other->AttachPlugin(&clientPlugin);
    Inbox otherIn(other.get());
    other->Connect("127.0.0.1", server->GetBoundPort(), nullptr, 0);
    ASSERT_NE(otherIn.WaitId(Net::ID_CONNECTION_REQUEST_ACCEPTED), nullptr);
    ASSERT_EQ(clientPlugin.opened.size(), 1u);
    // On the connecting side incoming is false and the guid is the server's.
    EXPECT_EQ(clientPlugin.opened[0], std::make_pair(server->GetMyGUID(), false));
    // The closing side's own plug-in gets LCR_CLOSED_BY_USER, checked after one Pump.
    other->CloseConnection(server->GetMyGUID(), false);
    otherIn.Pump();
    ASSERT_EQ(clientPlugin.closed.size(), 1u);
    EXPECT_EQ(clientPlugin.closed[0].second, Net::LCR_CLOSED_BY_USER);
    other->DetachPlugin(&clientPlugin);
}

// Both messages are far larger than the 1200 bytes used as one MTU above, so each must be split
// and rejoined; the odd length of 5 MiB + 3 also exercises a short final piece.
TEST(PeerMessages, LargeReliableMessagesArriveWhole) {
    Pair pair;
    const auto up = Pattern(5 * 1024 * 1024 + 3, 160);
    const auto down = Pattern(Net::MAXIMUM_MESSAGE_SIZE, 161);
    ASSERT_NE(SendBytes(pair.client.get(), up, Net::RELIABLE_ORDERED, 4, pair.server->GetMyGUID()), 0u);
    ASSERT_NE(SendBytes(pair.server.get(), down, Net::RELIABLE, 5, pair.client->GetMyGUID()), 0u);
    const Msg* atServer = pair.serverIn.WaitId(160, Ms(20000));
    const Msg* atClient = pair.clientIn.WaitId(161, Ms(20000));
    ASSERT_TRUE(atServer && atClient);
    // Comparing with EXPECT_TRUE keeps a failure from printing both multi-megabyte vectors.
    EXPECT_TRUE(atServer->bytes == up);
    EXPECT_EQ(atServer->bitSize, 8u * up.size());
    EXPECT_TRUE(atClient->bytes == down);
}

TEST(PeerMessages, SendsFromManyThreadsArriveInTheirOrder) {
    Pair pair;
    constexpr int kThreads = 4, kEach = 300;
    const Guid to = pair.server->GetMyGUID();
    std::vector<std::thread> senders;
    // Thread t sends id 180 + t on channel t + 1, with values running from 0 to 299.
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&, t] {
            for (uint32_t i = 0; i < kEach; ++i) {
                BitStream m;
                m.Write(static_cast<uint8_t>(180 + t));
                m.Write(i);
                // Each thread on its own ordered channel; queries meanwhile.
                EXPECT_NE(pair.client->Send(&m, Net::HIGH_PRIORITY, Net::RELIABLE_ORDERED, static_cast<char>(t + 1),
                                            to, false),
                          0u);
                // The connection count is read while other threads send and must stay at one.
                EXPECT_EQ(pair.client->NumberOfConnections(), 1u);
            }
        });
    const bool all = WaitUntil([&] {
        pair.serverIn.Pump();
        // got already holds one entry from before these sends, hence the extra one here and the
        // loop from index 1 below.
        return pair.serverIn.got.size() >= 1 + kThreads * kEach;
    });
    // The threads are joined before asserting, since a failed ASSERT returns early and destroying
    // a joinable std::thread terminates.
    for (auto& s : senders) s.join();
    ASSERT_TRUE(all);
    std::vector<uint32_t> next(kThreads, 0);
    for (size_t k = 1; k < pair.serverIn.got.size(); ++k) {
        BitStream m(pair.serverIn.got[k].bytes.data(), pair.serverIn.got[k].bytes.size(), false);
        uint8_t id = 0;
        uint32_t v = 0;
        ASSERT_TRUE(m.Read(id) && m.Read(v));
        ASSERT_GE(id, 180);
        ASSERT_LT(id, 180 + kThreads);
        // Messages of different threads interleave freely, but each thread's values must run 0, 1,
        // 2 and so on, because each channel keeps its own order.
        EXPECT_EQ(v, next[id - 180]++);
    }
}
