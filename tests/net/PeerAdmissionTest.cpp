// What a peer lets in from remote hosts: the "full" answer, hostile input,
// the bounds on pending and unverified connections, the read budgets and the
// incoming message size.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>
#include <vector>

#include "net/Peer.h"
#include "tests/net/NetTestUtil.h"

using namespace NetTest;
using Net::Guid;

TEST(PeerAdmission, FullServerAnswersTwentyAndNothingElse) {
    Pair pair(1);
    PeerPtr late = StartPeer(1, 0);
    Inbox lateIn(late.get());
    ASSERT_EQ(late->Connect("127.0.0.1", pair.server->GetBoundPort(), nullptr, 0, nullptr, 0, 3, 100),
              Net::CONNECTION_ATTEMPT_STARTED);
    const Msg* full = lateIn.WaitId(Net::ID_NO_FREE_INCOMING_CONNECTIONS);
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(full->bytes.size(), 1u);
    EXPECT_EQ(full->address, At(pair.server->GetBoundPort()));
    lateIn.PumpFor(Ms(400));  // beyond all three attempts
    EXPECT_EQ(lateIn.Ids(), std::vector<unsigned char>{Net::ID_NO_FREE_INCOMING_CONNECTIONS});
    pair.serverIn.PumpFor(Ms(0));
    EXPECT_EQ(pair.serverIn.Ids(), std::vector<unsigned char>{Net::ID_NEW_INCOMING_CONNECTION});
    EXPECT_EQ(pair.server->NumberOfConnections(), 1u);
}

TEST(PeerAdmission, HostileInputIsDroppedWithoutHarm) {
    PeerPtr server = StartPeer(4, 4);
    Inbox in(server.get());

    // Datagrams that are not ENet at all.
    {
        const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(server->GetBoundPort());
        const unsigned char junk[][8] = {{0}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {0x80, 0, 1, 2, 3}};
        for (const auto& j : junk)
            ::sendto(s, j, sizeof j, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::sendto(s, junk[0], 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::close(s);
    }

    RawClient raw(server->GetBoundPort());
    ASSERT_TRUE(raw.WaitConnected());
    // Before the hello: traffic, an empty packet and a fake connection event
    // are dropped; the connection stays.
    raw.Send({Net::ID_USER_PACKET_ENUM, 1, 2}, 1);
    raw.Send({});
    raw.Send({Net::ID_NEW_INCOMING_CONNECTION}, 0, false);
    raw.ServiceUntil([] { return false; }, Ms(50));
    in.Pump();
    EXPECT_TRUE(in.got.empty());
    EXPECT_FALSE(raw.disconnected);
    EXPECT_EQ(server->NumberOfConnections(), 0u);

    // Then a proper hello; the remaining library ids, a repeated hello and
    // fake connection events are dropped, a game message comes through.
    raw.Send(RawClient::Hello(77));
    // The server's hello must be acknowledged, so the raw client keeps servicing.
    ASSERT_TRUE(raw.ServiceUntil([&] {
        in.Pump();
        return in.Count(Net::ID_NEW_INCOMING_CONNECTION) == 1;
    }));
    for (unsigned char id : {0, 1, 5, 16, 19, 21, 22, 50, 59, 129})
        raw.Send({id, 9, 9, 9, 9, 9, 9, 9, 9}, 2);
    raw.Send({Net::ID_USER_PACKET_ENUM, 7}, 2);
    ASSERT_NE(in.WaitId(Net::ID_USER_PACKET_ENUM), nullptr);
    EXPECT_EQ(in.Ids(), (std::vector<unsigned char>{Net::ID_NEW_INCOMING_CONNECTION, Net::ID_USER_PACKET_ENUM}));
    EXPECT_EQ(in.got[1].guid, Guid(77));

    // A second connection that claims the same GUID, or the server's own, or
    // none, is never established.
    for (uint64_t g : {uint64_t{77}, server->GetMyGUID().g, Net::UNASSIGNED_GUID.g}) {
        RawClient twin(server->GetBoundPort());
        ASSERT_TRUE(twin.WaitConnected());
        twin.Send(RawClient::Hello(g));
        EXPECT_TRUE(twin.ServiceUntil([&] { return twin.disconnected; })) << g;
    }
    in.Pump();
    EXPECT_EQ(server->NumberOfConnections(), 1u);
    EXPECT_EQ(in.got.size(), 2u);

    // A message beyond the size bound never arrives; the server goes on.
    RawClient big(server->GetBoundPort(), 2 * Net::MAXIMUM_MESSAGE_SIZE);
    ASSERT_TRUE(big.WaitConnected());
    big.Send(RawClient::Hello(78));
    ASSERT_TRUE(big.ServiceUntil([&] {
        in.Pump();
        return in.Count(Net::ID_NEW_INCOMING_CONNECTION) == 2;
    }));
    big.Send(Pattern(Net::MAXIMUM_MESSAGE_SIZE + 1, 170), 1);
    big.ServiceUntil([] { return false; }, Ms(300));
    raw.Send({Net::ID_USER_PACKET_ENUM + 1}, 2);
    ASSERT_NE(in.WaitId(Net::ID_USER_PACKET_ENUM + 1), nullptr);
    EXPECT_EQ(in.Count(170), 0u);
}

TEST(PeerAdmission, HalfOpenConnectionsOfOneHostDoNotKeepAnHonestClientOut) {
    // The game server's limits: 128 connections, all of them incoming.
    PeerPtr server = StartPeer(128, 128);
    Inbox in(server.get());
    HalfOpenFlood flood(server->GetBoundPort(), 128);
    ASSERT_TRUE(WaitUntil([&] { return flood.Connects() >= 128; }));

    PeerPtr honest = StartPeer(1, 0);
    Inbox honestIn(honest.get());
    ASSERT_EQ(honest->Connect("127.0.0.1", server->GetBoundPort(), nullptr, 0), Net::CONNECTION_ATTEMPT_STARTED);
    ASSERT_NE(honestIn.WaitId(Net::ID_CONNECTION_REQUEST_ACCEPTED, Ms(3000)), nullptr);
    EXPECT_EQ(honestIn.Count(Net::ID_NO_FREE_INCOMING_CONNECTIONS), 0u);
    ASSERT_NE(in.WaitId(Net::ID_NEW_INCOMING_CONNECTION), nullptr);
    EXPECT_EQ(in.got[0].guid, honest->GetMyGUID());
    // The flood's connections were ended as the host opened more of them.
    EXPECT_GT(flood.Ended(), 0u);
    in.PumpFor(Ms(20));
    EXPECT_EQ(in.Ids(), std::vector<unsigned char>{Net::ID_NEW_INCOMING_CONNECTION});
    EXPECT_EQ(server->NumberOfConnections(), 1u);
}

namespace {

// ENet hosts that send their connects once and are never serviced again:
// the peer's verifications of them are never acknowledged.
class SilentConnects {
public:
    SilentConnects(uint16_t port, size_t hosts, size_t connectsPerHost) {
        ENetAddress a{};
        enet_address_set_host_ip(&a, "127.0.0.1");
        a.port = port;
        for (size_t h = 0; h < hosts; ++h) {
            ENetHost* host = enet_host_create(nullptr, connectsPerHost, Net::NUMBER_OF_ORDERED_STREAMS, 0, 0);
            if (!host) throw std::runtime_error("no ENet host");
            hosts_.push_back(host);
            for (size_t i = 0; i < connectsPerHost; ++i) enet_host_connect(host, &a, Net::NUMBER_OF_ORDERED_STREAMS, 0);
            enet_host_flush(host);
        }
    }
    ~SilentConnects() {
        for (ENetHost* h : hosts_) enet_host_destroy(h);
    }
    SilentConnects(const SilentConnects&) = delete;
    SilentConnects& operator=(const SilentConnects&) = delete;

private:
    std::vector<ENetHost*> hosts_;
};

}  // namespace

TEST(PeerAdmission, UnansweredConnectsOfOneHostLeaveRoomForOthers) {
    // The game server's limits: ENet has 272 slots. One host asks for 400
    // connections and never answers; ENet would keep each for half a minute.
    PeerPtr server = StartPeer(128, 128);
    Inbox in(server.get());
    SilentConnects flood(server->GetBoundPort(), 1, 400);
    std::this_thread::sleep_for(Ms(50));  // all of them are in

    // Before the flood's connects would end by themselves.
    PeerPtr honest = StartPeer(1, 0);
    Inbox honestIn(honest.get());
    ASSERT_EQ(honest->Connect("127.0.0.1", server->GetBoundPort(), nullptr, 0), Net::CONNECTION_ATTEMPT_STARTED);
    ASSERT_NE(honestIn.WaitId(Net::ID_CONNECTION_REQUEST_ACCEPTED, Ms(Net::HELLO_TIMEOUT_MS / 2)), nullptr);
    ASSERT_NE(in.WaitId(Net::ID_NEW_INCOMING_CONNECTION), nullptr);
    EXPECT_EQ(in.got[0].guid, honest->GetMyGUID());
    EXPECT_EQ(server->NumberOfConnections(), 1u);
}

TEST(PeerAdmission, UnansweredConnectsEndAfterTheHelloTime) {
    // Four connections, so at most two unanswered connects from one address:
    // many hosts of that address take them, and the honest client of the same
    // address gets in once they have ended.
    PeerPtr server = StartPeer(4, 4);
    Inbox in(server.get());
    SilentConnects flood(server->GetBoundPort(), 30, 1);
    std::this_thread::sleep_for(Ms(50));

    PeerPtr honest = StartPeer(1, 0);
    Inbox honestIn(honest.get());
    // Well before ENet's own time-out of such connects (15 s and more).
    ASSERT_EQ(honest->Connect("127.0.0.1", server->GetBoundPort(), nullptr, 0, nullptr, 0, 16, 500),
              Net::CONNECTION_ATTEMPT_STARTED);
    ASSERT_NE(honestIn.WaitId(Net::ID_CONNECTION_REQUEST_ACCEPTED, Ms(8000)), nullptr);
    EXPECT_EQ(honestIn.Count(Net::ID_CONNECTION_ATTEMPT_FAILED), 0u);
    ASSERT_NE(in.WaitId(Net::ID_NEW_INCOMING_CONNECTION), nullptr);
    EXPECT_EQ(in.got[0].guid, honest->GetMyGUID());
}

TEST(PeerAdmission, ConnectionsToldFullOfOneHostLeaveTheAnswerToOthers) {
    // A full server (ENet has 32 slots). One host connects over and over and
    // forgets each connection once ENet has it, so that the server's "full"
    // and disconnection are never acknowledged: each would hold its slot for
    // the reject time-out. (The host's ENet reuses the forgotten slots, and
    // the server's late disconnection of an old connection ends the new one
    // in the same slot, so not every attempt gets through.)
    Pair pair(1);
    ENetHost* host = enet_host_create(nullptr, 4, Net::NUMBER_OF_ORDERED_STREAMS, 0, 0);
    ASSERT_NE(host, nullptr);
    ENetAddress a{};
    enet_address_set_host_ip(&a, "127.0.0.1");
    a.port = pair.server->GetBoundPort();
    size_t taken = 0;
    for (int i = 0; i < 100; ++i) {
        ENetPeer* peer = enet_host_connect(host, &a, Net::NUMBER_OF_ORDERED_STREAMS, 0);
        ASSERT_NE(peer, nullptr);
        bool connected = false;
        WaitUntil([&] {
            ENetEvent e;
            while (enet_host_service(host, &e, 0) > 0) {
                if (e.type == ENET_EVENT_TYPE_CONNECT && e.peer == peer) connected = true;
                if (e.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(e.packet);
            }
            return connected;
        }, Ms(100));
        taken += connected;
        enet_peer_reset(peer);
    }
    EXPECT_GT(taken, 40u);  // more than the server's free slots

    PeerPtr late = StartPeer(1, 0);
    Inbox lateIn(late.get());
    ASSERT_EQ(late->Connect("127.0.0.1", pair.server->GetBoundPort(), nullptr, 0), Net::CONNECTION_ATTEMPT_STARTED);
    EXPECT_NE(lateIn.WaitId(Net::ID_NO_FREE_INCOMING_CONNECTIONS, Ms(1000)), nullptr);
    EXPECT_EQ(pair.server->NumberOfConnections(), 1u);
    enet_host_destroy(host);
}

TEST(PeerAdmission, AFloodingHostGetsItsBudgetAndOthersTheirs) {
    // 64 KiB a second and a burst of 128 KiB from one host.
    constexpr size_t kRate = 64 * 1024, kBurst = 128 * 1024, kSize = 1000, kFlood = 3000;
    PeerPtr server = StartPeer(4, 4);
    server->SetIncomingBudget(kRate, kBurst, 0, 0);
    Inbox in(server.get());
    PeerPtr flooder = StartPeer(1, 0), other = StartPeer(1, 0);
    Inbox flooderIn(flooder.get()), otherIn(other.get());
    for (Net::Peer* p : {flooder.get(), other.get()})
        ASSERT_EQ(p->Connect("127.0.0.1", server->GetBoundPort(), nullptr, 0), Net::CONNECTION_ATTEMPT_STARTED);
    ASSERT_NE(flooderIn.WaitId(Net::ID_CONNECTION_REQUEST_ACCEPTED), nullptr);
    ASSERT_NE(otherIn.WaitId(Net::ID_CONNECTION_REQUEST_ACCEPTED), nullptr);
    ASSERT_TRUE(WaitUntil([&] {
        in.Pump();
        return in.Count(Net::ID_NEW_INCOMING_CONNECTION) == 2;
    }));

    // 3 MB of unreliable messages at once, then the other host's message.
    const auto start = Clock::now();
    std::vector<unsigned char> bulk(kSize, 0);
    bulk[0] = 150;
    for (size_t i = 0; i < kFlood; ++i)
        SendBytes(flooder.get(), bulk, Net::UNRELIABLE, 1, server->GetMyGUID());
    ASSERT_NE(SendBytes(other.get(), {151}, Net::RELIABLE_ORDERED, 1, server->GetMyGUID()), 0u);
    ASSERT_NE(in.WaitId(151), nullptr);
    in.PumpFor(Ms(300));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // What the budget lets through, with room for the datagrams' headers.
    const double allowed = (double(kBurst) + double(kRate) * seconds) / double(kSize);
    EXPECT_GT(in.Count(150), 0u);
    EXPECT_LE(double(in.Count(150)), allowed) << seconds << " s";
    EXPECT_LT(in.Count(150), kFlood / 4);
    EXPECT_EQ(server->NumberOfConnections(), 2u);  // no one lost
}

TEST(PeerAdmission, ConnectionsInTheExchangeAreBoundedPerHostAndPerAddress) {
    // Four connections: at most two pending from one host, two from one IP.
    PeerPtr server = StartPeer(4, 4);
    Inbox in(server.get());
    // One host: its third exchange replaces its first.
    ENetHost* host = enet_host_create(nullptr, 3, Net::NUMBER_OF_ORDERED_STREAMS, 0, 0);
    ASSERT_NE(host, nullptr);
    ENetAddress a{};
    enet_address_set_host_ip(&a, "127.0.0.1");
    a.port = server->GetBoundPort();
    std::vector<ENetPeer*> peers;
    std::vector<bool> connected(3, false), ended(3, false);
    auto service = [&](const std::function<bool()>& done) {
        return WaitUntil([&] {
            ENetEvent e;
            while (enet_host_service(host, &e, 0) > 0) {
                for (size_t i = 0; i < peers.size(); ++i) {
                    if (e.peer != peers[i]) continue;
                    if (e.type == ENET_EVENT_TYPE_CONNECT) connected[i] = true;
                    if (e.type == ENET_EVENT_TYPE_DISCONNECT) ended[i] = true;
                }
                if (e.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(e.packet);
            }
            return done();
        });
    };
    for (size_t i = 0; i < 3; ++i) {
        peers.push_back(enet_host_connect(host, &a, Net::NUMBER_OF_ORDERED_STREAMS, 0));
        ASSERT_TRUE(service([&] { return connected[i]; })) << i;
    }
    EXPECT_TRUE(service([&] { return ended[0]; }));
    EXPECT_FALSE(ended[1]);
    EXPECT_FALSE(ended[2]);

    // Another host on the same address: the address has two exchanges going.
    RawClient other(server->GetBoundPort());
    ASSERT_TRUE(other.WaitConnected());
    EXPECT_TRUE(other.ServiceUntil([&] { return other.disconnected; }, Ms(Net::HELLO_TIMEOUT_MS / 2)));
    EXPECT_TRUE(other.received.empty());

    // The host's two remaining exchanges complete.
    for (size_t i = 1; i < 3; ++i) {
        const auto hello = RawClient::Hello(600 + i);
        ENetPacket* p = enet_packet_create(hello.data(), hello.size(), ENET_PACKET_FLAG_RELIABLE);
        ASSERT_EQ(enet_peer_send(peers[i], 0, p), 0);
    }
    EXPECT_TRUE(service([&] {
        in.Pump();
        return in.Count(Net::ID_NEW_INCOMING_CONNECTION) == 2;
    }));
    EXPECT_EQ(server->NumberOfConnections(), 2u);
    enet_host_destroy(host);
}

TEST(PeerAdmission, HelloIntoAServerThatFilledUpIsAnsweredFull) {
    // One place. A raw client connects but holds its hello back while a
    // Net client takes the place; the pending one does not count against it.
    PeerPtr server = StartPeer(4, 1);
    Inbox in(server.get());
    RawClient raw(server->GetBoundPort());
    ASSERT_TRUE(raw.WaitConnected());
    PeerPtr client = StartPeer(1, 0);
    Inbox clientIn(client.get());
    client->Connect("127.0.0.1", server->GetBoundPort(), nullptr, 0);
    ASSERT_NE(clientIn.WaitId(Net::ID_CONNECTION_REQUEST_ACCEPTED), nullptr);

    raw.Send(RawClient::Hello(700));
    ASSERT_TRUE(raw.ServiceUntil([&] { return raw.disconnected; }));
    EXPECT_EQ(raw.received, (std::vector<std::vector<unsigned char>>{RawClient::Hello(server->GetMyGUID().g),
                                                                     {Net::ID_NO_FREE_INCOMING_CONNECTIONS}}));
    in.PumpFor(Ms(20));
    EXPECT_EQ(in.Ids(), std::vector<unsigned char>{Net::ID_NEW_INCOMING_CONNECTION});
    EXPECT_EQ(server->NumberOfConnections(), 1u);
}

TEST(PeerAdmission, MessagesBeyondTheIncomingBoundNeverArrive) {
    Pair pair;
    constexpr size_t kBound = 64 * 1024;
    pair.server->SetMaximumIncomingMessageSize(kBound);
    EXPECT_EQ(pair.server->GetMaximumIncomingMessageSize(), kBound);
    const Guid to = pair.server->GetMyGUID();
    EXPECT_NE(SendBytes(pair.client.get(), Pattern(kBound, 191), Net::RELIABLE, 2, to), 0u);
    const Msg* fits = pair.serverIn.WaitId(191);
    ASSERT_NE(fits, nullptr);
    EXPECT_EQ(fits->bytes.size(), kBound);
    // ENet refuses the larger one, fragment by fragment (its sender keeps
    // trying until the connection times out).
    EXPECT_NE(SendBytes(pair.client.get(), Pattern(kBound + 1, 190), Net::RELIABLE, 1, to), 0u);
    // The bound is the server's to receive; it still sends anything.
    EXPECT_NE(SendBytes(pair.server.get(), Pattern(4 * kBound, 192), Net::RELIABLE, 1, pair.client->GetMyGUID()), 0u);
    EXPECT_NE(pair.clientIn.WaitId(192), nullptr);
    pair.serverIn.PumpFor(Ms(200));
    EXPECT_EQ(pair.serverIn.Count(190), 0u);
    // 0 puts the default back; the least is a handshake packet.
    pair.server->SetMaximumIncomingMessageSize(0);
    EXPECT_EQ(pair.server->GetMaximumIncomingMessageSize(), Net::MAXIMUM_MESSAGE_SIZE);
    pair.server->SetMaximumIncomingMessageSize(1);
    EXPECT_EQ(pair.server->GetMaximumIncomingMessageSize(), Net::MAXIMUM_HANDSHAKE_MESSAGE_SIZE);
}
