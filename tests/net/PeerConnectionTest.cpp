// A peer's connections: connecting, the hello exchange, closing (21), time-outs
// (22) and failed attempts (17).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "net/Peer.h"
#include "tests/net/NetTestUtil.h"

using namespace NetTest;
using Net::Guid;

// Pair is expected to have connected on its own, so both sides just wait: the client for the
// acceptance and the server for the new connection. Each event carries the other side's GUID and
// the address it was seen from.
TEST(PeerConnection, ConnectExchangesGuidsAndAddresses) {
    Pair pair;
    const Msg* accepted = pair.clientIn.WaitId(Net::ID_CONNECTION_REQUEST_ACCEPTED);
    const Msg* incoming = pair.serverIn.WaitId(Net::ID_NEW_INCOMING_CONNECTION);
    ASSERT_TRUE(accepted && incoming);

    // The acceptance carries nothing past its id byte: one byte, exactly 8 bits.
    EXPECT_EQ(accepted->bytes.size(), 1u);
    EXPECT_EQ(accepted->bitSize, 8u);
    EXPECT_EQ(accepted->guid, pair.server->GetMyGUID());
    EXPECT_EQ(accepted->address, At(pair.server->GetBoundPort()));
    EXPECT_EQ(incoming->guid, pair.client->GetMyGUID());
    EXPECT_EQ(incoming->address, At(pair.client->GetBoundPort()));

    EXPECT_EQ(pair.server->NumberOfConnections(), 1u);
    // The server's lookups agree with the event in both directions. A GUID it never saw, such as
    // 42, maps to an unassigned address rather than failing.
    EXPECT_EQ(pair.server->GetSystemAddressFromGuid(pair.client->GetMyGUID()), incoming->address);
    EXPECT_EQ(pair.server->GetGuidFromSystemAddress(incoming->address), pair.client->GetMyGUID());
    EXPECT_TRUE(pair.server->GetSystemAddressFromGuid(Guid(42)).IsUnassigned());

    // A second attempt to the same server is refused.
    EXPECT_EQ(pair.client->Connect("127.0.0.1", pair.server->GetBoundPort(), nullptr, 0),
              Net::ALREADY_CONNECTED_TO_ENDPOINT);
    // Exactly one event on each side: the hello is the library's own.
    pair.serverIn.PumpFor(Ms(50));
    // The server side already pumped for 50 ms, so a zero-length pump is enough to collect what
    // the client has queued by now.
    pair.clientIn.PumpFor(Ms(0));
    EXPECT_EQ(pair.serverIn.Ids(), std::vector<unsigned char>{Net::ID_NEW_INCOMING_CONNECTION});
    EXPECT_EQ(pair.clientIn.Ids(), std::vector<unsigned char>{Net::ID_CONNECTION_REQUEST_ACCEPTED});
}

// Each of these calls is refused before any attempt starts. Empty and null hosts give
// INVALID_PARAMETER, and a name under the reserved .invalid domain cannot resolve.
TEST(PeerConnection, ConnectRejectsBadHostsWithoutTrying) {
    PeerPtr p = StartPeer(2, 0);
    EXPECT_EQ(p->Connect("", 1000, nullptr, 0), Net::INVALID_PARAMETER);
    EXPECT_EQ(p->Connect(nullptr, 1000, nullptr, 0), Net::INVALID_PARAMETER);
    EXPECT_EQ(p->Connect("no-such-host.invalid", 1000, nullptr, 0), Net::CANNOT_RESOLVE_DOMAIN_NAME);
    // GetInstance gives a peer that was never started, so even a valid address is an invalid
    // parameter for it.
    PeerPtr idle(Net::Peer::GetInstance());
    EXPECT_EQ(idle->Connect("127.0.0.1", 1000, nullptr, 0), Net::INVALID_PARAMETER);
    Inbox in(p.get());
    // Nothing is reported afterwards, not even a failed attempt, because no attempt was ever
    // started.
    in.PumpFor(Ms(20));
    EXPECT_TRUE(in.got.empty());
}

TEST(PeerConnection, GracefulClosesDeliverTwentyOneOnTheOtherSide) {
    {
        Pair pair;
        pair.client->CloseConnection(pair.server->GetMyGUID(), true);
        const Msg* closed = pair.serverIn.WaitId(Net::ID_DISCONNECTION_NOTIFICATION);
        ASSERT_NE(closed, nullptr);
        EXPECT_EQ(closed->guid, pair.client->GetMyGUID());
        EXPECT_TRUE(WaitUntil([&] { return pair.server->NumberOfConnections() == 0; }));
        pair.clientIn.PumpFor(Ms(50));
        // The closing side gets no notification of its own close. Its only event is still the
        // earlier acceptance, and its count drops to zero.
        EXPECT_EQ(pair.clientIn.Ids(), std::vector<unsigned char>{Net::ID_CONNECTION_REQUEST_ACCEPTED});
        EXPECT_EQ(pair.client->NumberOfConnections(), 0u);
    }
    {
        // Messages sent just before the close still arrive, ahead of it.
        Pair pair;
        // A 3000-byte reliable message is queued on channel 1 just before the close. The client
        // must see it between the acceptance and the 21.
        EXPECT_NE(SendBytes(pair.server.get(), Pattern(3000, 150), Net::RELIABLE, 1, pair.client->GetMyGUID()), 0u);
        pair.server->CloseConnection(pair.client->GetMyGUID(), true);
        ASSERT_NE(pair.clientIn.WaitId(Net::ID_DISCONNECTION_NOTIFICATION), nullptr);
        EXPECT_EQ(pair.clientIn.Ids(), (std::vector<unsigned char>{Net::ID_CONNECTION_REQUEST_ACCEPTED, 150,
                                                                    Net::ID_DISCONNECTION_NOTIFICATION}));
    }
    {
        // Shutdown closes every connection gracefully.
        PeerPtr server = StartPeer(4, 4);
        PeerPtr a = StartPeer(1, 0), b = StartPeer(1, 0);
        Inbox ain(a.get()), bin(b.get());
        a->Connect("127.0.0.1", server->GetBoundPort(), nullptr, 0);
        b->Connect("127.0.0.1", server->GetBoundPort(), nullptr, 0);
        ASSERT_NE(ain.WaitId(Net::ID_CONNECTION_REQUEST_ACCEPTED), nullptr);
        ASSERT_NE(bin.WaitId(Net::ID_CONNECTION_REQUEST_ACCEPTED), nullptr);
        ASSERT_TRUE(WaitUntil([&] { return server->NumberOfConnections() == 2; }));
        // Shutdown must send a graceful close to each connected client. They see 21, and the check
        // for ID_CONNECTION_LOST on one of them shows the close was not a drop.
        server->Shutdown();
        EXPECT_NE(ain.WaitId(Net::ID_DISCONNECTION_NOTIFICATION), nullptr);
        EXPECT_NE(bin.WaitId(Net::ID_DISCONNECTION_NOTIFICATION), nullptr);
        EXPECT_EQ(ain.Count(Net::ID_CONNECTION_LOST), 0u);
    }
}

TEST(PeerConnection, SilentPeerTimesOutWithTwentyTwo) {
    PeerPtr server = StartPeer(4, 4);
    // The 300 ms time-out is set with the unassigned address, so it applies to every connection,
    // including the raw one that connects next.
    server->SetTimeoutTime(300, Net::UNASSIGNED_SYSTEM_ADDRESS);
    Inbox in(server.get());
    RawClient raw(server->GetBoundPort());
    ASSERT_TRUE(raw.WaitConnected());
    raw.Send(RawClient::Hello(0x0123456789ABCDEFull));
    // The server's hello has the same shape as the client's, carrying the server's own GUID.
    ASSERT_TRUE(raw.ServiceUntil([&] { return !raw.received.empty(); }));  // the server's hello
    EXPECT_EQ(raw.received[0], RawClient::Hello(server->GetMyGUID().g));
    const Msg* incoming = in.WaitId(Net::ID_NEW_INCOMING_CONNECTION);
    ASSERT_NE(incoming, nullptr);
    EXPECT_EQ(incoming->guid, Guid(0x0123456789ABCDEFull));
    // The raw client stops answering.
    const Msg* lost = in.WaitId(Net::ID_CONNECTION_LOST);
    ASSERT_NE(lost, nullptr);
    EXPECT_EQ(lost->guid, Guid(0x0123456789ABCDEFull));
    EXPECT_EQ(server->NumberOfConnections(), 0u);
}

TEST(PeerConnection, FailedConnectDeliversSeventeenOnce) {
    // A bound UDP socket that never answers.
    const int quiet = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(quiet, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. The
    // socket never reads, so nothing answers the connects.
    ASSERT_EQ(::bind(quiet, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(quiet, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const uint16_t port = ntohs(a.sin_port);

    PeerPtr client = StartPeer(1, 0);
    Inbox in(client.get());
    const auto start = Clock::now();
    // Three attempts of 100 ms each. The failure may therefore come no sooner than about 300 ms;
    // the check below allows 10 ms of slack.
    ASSERT_EQ(client->Connect("127.0.0.1", port, nullptr, 0, nullptr, 0, 3, 100), Net::CONNECTION_ATTEMPT_STARTED);
    // A second connect to the same endpoint while one is pending is refused as already in
    // progress. That is why only one 17 follows.
    EXPECT_EQ(client->Connect("127.0.0.1", port, nullptr, 0), Net::CONNECTION_ATTEMPT_ALREADY_IN_PROGRESS);
    const Msg* failed = in.WaitId(Net::ID_CONNECTION_ATTEMPT_FAILED);
    ASSERT_NE(failed, nullptr);
    EXPECT_GE(Clock::now() - start, Ms(290));  // three attempts of 100 ms
    EXPECT_EQ(failed->address, At(port));
    in.PumpFor(Ms(200));
    EXPECT_EQ(in.Ids(), std::vector<unsigned char>{Net::ID_CONNECTION_ATTEMPT_FAILED});
    ::close(quiet);
}

TEST(PeerConnection, MessageRightBehindTheHelloIsKept) {
    // The raw client sends its hello and a message at once, before it has
    // acknowledged the server's hello: the message shows that it has the
    // connection, so the server establishes it and keeps the message. One
    // longer than a handshake packet is refused by ENet until then, and its
    // ENet sends it again.
    for (size_t length : {size_t{2}, Net::MAXIMUM_HANDSHAKE_MESSAGE_SIZE + 1, size_t{5000}}) {
        SCOPED_TRACE(length);
        PeerPtr server = StartPeer(4, 4);
        Inbox in(server.get());
        RawClient raw(server->GetBoundPort());
        ASSERT_TRUE(raw.WaitConnected());
        raw.Send(RawClient::Hello(99));
        const auto message = Pattern(length, Net::ID_USER_PACKET_ENUM);
        raw.Send(message, 1);
        // The server is pumped from inside the raw client's service loop, so the raw client keeps
        // acknowledging while the server works.
        ASSERT_TRUE(raw.ServiceUntil([&] {
            in.Pump();
            // The loop waits for two events: the connection and then the message. The loop runs
            // for lengths 2, one past the handshake bound, and 5000.
            return in.got.size() >= 2;
        }));
        EXPECT_EQ(in.Ids(), (std::vector<unsigned char>{Net::ID_NEW_INCOMING_CONNECTION, Net::ID_USER_PACKET_ENUM}));
        EXPECT_EQ(in.got[1].guid, Guid(99));
        EXPECT_EQ(in.got[1].bytes, message);
    }
}

TEST(PeerConnection, MalformedHelloEndsTheConnectionAtOnce) {
    PeerPtr server = StartPeer(4, 4);
    Inbox in(server.get());
    auto longHello = RawClient::Hello(77);
    longHello.push_back(0);
    auto shortHello = RawClient::Hello(77);
    shortHello.pop_back();
    // Five hellos, each malformed: the id alone, one byte short, one byte long, the unassigned
    // GUID, and the server's own GUID. Each must end its connection without any event reaching the
    // server's inbox.
    const std::vector<std::vector<unsigned char>> hellos = {
        {Net::ID_NET_HELLO}, shortHello, longHello, RawClient::Hello(Net::UNASSIGNED_GUID.g),
        RawClient::Hello(server->GetMyGUID().g)};
    for (const auto& hello : hellos) {
        SCOPED_TRACE(hello.size());
        RawClient raw(server->GetBoundPort());
        ASSERT_TRUE(raw.WaitConnected());
        raw.Send(hello);
        // Well before the hello deadline would end it anyway.
        EXPECT_TRUE(raw.ServiceUntil([&] { return raw.disconnected; }, Ms(Net::HELLO_TIMEOUT_MS / 2)));
    }
    in.PumpFor(Ms(20));
    EXPECT_TRUE(in.got.empty());
    EXPECT_EQ(server->NumberOfConnections(), 0u);
}

TEST(PeerConnection, ConnectionWithoutHelloIsEndedAfterTheHelloDeadline) {
    PeerPtr server = StartPeer(4, 4);
    Inbox in(server.get());
    RawClient raw(server->GetBoundPort());
    ASSERT_TRUE(raw.WaitConnected());
    const auto start = Clock::now();
    // The raw client never sends a hello. It must be ended after at least half the hello deadline
    // and within twice it; the lower bound is loose to allow for timer granularity.
    ASSERT_TRUE(raw.ServiceUntil([&] { return raw.disconnected; }, Ms(2 * Net::HELLO_TIMEOUT_MS)));
    EXPECT_GE(Clock::now() - start, Ms(Net::HELLO_TIMEOUT_MS / 2));
    // It had the server's hello, and nothing else.
    EXPECT_EQ(raw.received, std::vector<std::vector<unsigned char>>{RawClient::Hello(server->GetMyGUID().g)});
    in.Pump();
    EXPECT_TRUE(in.got.empty());
}

TEST(PeerConnection, ClientWithFewerChannelsIsRefusedAtConnect) {
    PeerPtr server = StartPeer(4, 4);
    Inbox in(server.get());
    for (size_t channels : {size_t{1}, size_t{Net::NUMBER_OF_ORDERED_STREAMS - 1}}) {
        SCOPED_TRACE(channels);
        // The third argument is the raw client's channel count. The server must refuse any count
        // below NUMBER_OF_ORDERED_STREAMS at ENet's connect, before it sends its own hello.
        RawClient raw(server->GetBoundPort(), 0, channels);
        ASSERT_TRUE(raw.WaitConnected());
        raw.Send(RawClient::Hello(500 + channels));
        EXPECT_TRUE(raw.ServiceUntil([&] { return raw.disconnected; }, Ms(Net::HELLO_TIMEOUT_MS / 2)));
        EXPECT_TRUE(raw.received.empty());  // not even the server's hello
    }
    in.PumpFor(Ms(20));
    EXPECT_TRUE(in.got.empty());
    EXPECT_EQ(server->NumberOfConnections(), 0u);
}

TEST(PeerConnection, ClientThatClosesRightAfterTheExchangeIsReportedBothWays) {
    // The client completes the exchange and closes at once: its ENet sends
    // the acknowledgement of the server's hello and the disconnect together
    // (the relay packs them into one datagram). The server reports the
    // connection, then its close.
    PeerPtr server = StartPeer(4, 4);
    Inbox in(server.get());
    HoldingRelay relay(server->GetBoundPort());
    // Everything the server sends after ENet's connect answer waits in the
    // relay: its hello, then the acknowledgement of the client's hello.
    relay.Hold(HoldingRelay::ToClient, 1);
    RawClient raw(relay.Port());
    ASSERT_TRUE(raw.WaitConnected());
    ASSERT_TRUE(WaitUntil([&] { return relay.Held(HoldingRelay::ToClient) > 0; }));
    // At this point only the server's hello is held. A higher count after the client's hello means
    // the server's acknowledgement of that hello is held too.
    const size_t heldBeforeHello = relay.Held(HoldingRelay::ToClient);
    raw.Send(RawClient::Hello(800));
    ASSERT_TRUE(WaitUntil([&] { return relay.Held(HoldingRelay::ToClient) > heldBeforeHello; }));
    // Traffic toward the server is held from here on. This way the client's acknowledgement of the
    // server's hello and its disconnect reach the server together.
    relay.Hold(HoldingRelay::ToPeer);
    relay.Release(HoldingRelay::ToClient, false);
    ASSERT_TRUE(raw.ServiceUntil([&] { return !raw.received.empty(); }));
    EXPECT_EQ(raw.received[0], RawClient::Hello(server->GetMyGUID().g));
    const size_t held = relay.Held(HoldingRelay::ToPeer);
    // flush pushes the disconnect out immediately instead of waiting for the next service call.
    // The wait that follows confirms the relay has caught it.
    enet_peer_disconnect(raw.peer, 1);
    enet_host_flush(raw.host);
    ASSERT_TRUE(WaitUntil([&] { return relay.Held(HoldingRelay::ToPeer) > held; }));
    relay.Release(HoldingRelay::ToPeer, true);

    // The server must still report the connection first and then its close, both under GUID 800,
    // and end with no connections.
    ASSERT_NE(in.WaitId(Net::ID_DISCONNECTION_NOTIFICATION), nullptr);
    EXPECT_EQ(in.Ids(), (std::vector<unsigned char>{Net::ID_NEW_INCOMING_CONNECTION,
                                                    Net::ID_DISCONNECTION_NOTIFICATION}));
    EXPECT_EQ(in.got[0].guid, Guid(800));
    EXPECT_EQ(in.got[1].guid, Guid(800));
    EXPECT_EQ(server->NumberOfConnections(), 0u);
}
