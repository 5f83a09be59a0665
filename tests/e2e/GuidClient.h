#pragma once
// A client of the test itself that speaks ENet directly and makes its own
// hello (docs/protocol.md, "The hello"), so that it connects under a GUID of
// the test's choosing, from a local address of its choosing: a client that
// comes back with its GUID after its connection has ended, or two clients of
// one GUID taking turns. Everything runs on the thread that calls Service.
//
//   TavTest::GuidClient client(14839429689958361944ull, "127.0.0.2");
//   ASSERT_TRUE(client.Connect());
//   ASSERT_TRUE(client.ServiceUntil([&] { return client.Spawned(); }));
//   client.Leave();
//   ASSERT_TRUE(client.ServiceUntil([&] { return client.Idle(); }));
#include <enet/enet.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/GameMessages.h"
#include "net/Peer.h"

namespace TavTest {

class GuidClient {
public:
    static constexpr size_t kChannels = 32;
    static constexpr uint8_t kHello = 1;

    GuidClient(uint64_t guid, const std::string& localAddress) : guid_(guid) {
        UseTheLibrarysAllocator();
        ENetAddress local{};
        if (enet_address_set_host(&local, localAddress.c_str()) != 0)
            throw std::runtime_error("bad local address " + localAddress);
        local.port = ENET_PORT_ANY;
        host_ = enet_host_create(&local, 1, kChannels, 0, 0);
        if (!host_) throw std::runtime_error("no ENet host on " + localAddress);
    }
    ~GuidClient() {
        if (peer_) enet_peer_reset(peer_);
        enet_host_destroy(host_);
    }
    GuidClient(const GuidClient&) = delete;
    GuidClient& operator=(const GuidClient&) = delete;

    // Starts a connection to 127.0.0.1 (port 37373 unless given); false while
    // the last one has not ended.
    bool Connect(uint16_t port = 37373) {
        if (peer_) return false;
        ENetAddress server{};
        enet_address_set_host(&server, "127.0.0.1");
        server.port = port;
        peer_ = enet_host_connect(host_, &server, kChannels, 0);
        if (!peer_) return false;
        // A refused or unanswered attempt ends within seconds, not ENet's 30.
        enet_peer_timeout(peer_, 0, 1000, 3000);
        serverHello_ = false;
        spawned_ = false;
        leaving_ = false;
        return true;
    }

    // Takes what has arrived, without waiting: sends the hello on ENet's
    // connect, notes the server's hello and the spawn notice, and the end
    // of the connection; then sends what is queued.
    void Service() {
        ENetEvent event;
        while (enet_host_service(host_, &event, 0) > 0) {
            switch (event.type) {
            case ENET_EVENT_TYPE_CONNECT: {
                unsigned char hello[9];
                hello[0] = kHello;
                for (int i = 0; i < 8; ++i) hello[1 + i] = static_cast<unsigned char>(guid_ >> (56 - 8 * i));
                ENetPacket* packet = enet_packet_create(hello, sizeof hello, ENET_PACKET_FLAG_RELIABLE);
                if (packet && enet_peer_send(event.peer, 0, packet) != 0) enet_packet_destroy(packet);
                break;
            }
            case ENET_EVENT_TYPE_RECEIVE: {
                const enet_uint8* d = event.packet->data;
                const size_t n = event.packet->dataLength;
                if (n == 9 && d[0] == kHello) serverHello_ = true;
                if (n == 1 && d[0] == Tav::ID_PLAYER_SPAWNED) spawned_ = true;
                enet_packet_destroy(event.packet);
                break;
            }
            case ENET_EVENT_TYPE_DISCONNECT:
                if (event.peer == peer_) peer_ = nullptr;
                break;
            case ENET_EVENT_TYPE_NONE:
                break;
            }
        }
        enet_host_flush(host_);
    }

    // Services until done() holds; false at the deadline.
    bool ServiceUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            Service();
            if (done()) return true;
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Closes the connection gracefully (the server hears 21 when it was
    // established); what was taken is acknowledged first. An attempt that
    // ENet has not connected yet is dropped at once.
    void Leave() {
        if (!peer_ || leaving_) return;
        if (peer_->state != ENET_PEER_STATE_CONNECTED) {
            enet_peer_reset(peer_);
            peer_ = nullptr;
            return;
        }
        enet_host_flush(host_);
        enet_peer_disconnect(peer_, 1);
        leaving_ = true;
    }

    uint64_t Guid() const { return guid_; }
    // The GUID of the next connection.
    void SetGuid(uint64_t guid) { guid_ = guid; }
    // No connection, open or closing.
    bool Idle() const { return peer_ == nullptr; }
    bool Leaving() const { return peer_ != nullptr && leaving_; }
    // Of the current connection: the server's hello has come (the server has
    // the client's hello then, or refuses it and ends the connection).
    bool HasServerHello() const { return peer_ != nullptr && serverHello_; }
    bool Spawned() const { return peer_ != nullptr && spawned_; }

private:
    // ENet's allocation callbacks are the network library's once a Net::Peer
    // has started in the process, and a host must be freed by the allocator
    // that made it: so the library's are installed before the first host.
    static void UseTheLibrarysAllocator() {
        static std::once_flag once;
        std::call_once(once, [] {
            Net::Peer* peer = Net::Peer::GetInstance();
            Net::SocketDescriptor descriptor(0, "127.0.0.1");
            peer->Startup(1, &descriptor, 1);
            Net::Peer::DestroyInstance(peer);
        });
    }

    uint64_t guid_;
    ENetHost* host_ = nullptr;
    ENetPeer* peer_ = nullptr;
    bool serverHello_ = false;
    bool spawned_ = false;
    bool leaving_ = false;
};

}  // namespace TavTest
