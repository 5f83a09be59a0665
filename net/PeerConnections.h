#pragma once
// A peer's connection records: one per ENet peer (an outgoing connection
// keeps its record across its connection attempts). Private to net/; the
// methods that make, find and end them are Peer::Impl's
// (net/PeerConnections.cpp), the other parts of the peer are listed in
// net/PeerImpl.h.
//
// Records are written under the peer's service lock (Peer::Impl::mutex) and
// its connection lock (Peer::Impl::connMutex) together, so the service thread
// reads them under the service lock alone and the queries and Send under the
// connection lock alone. Their other fields (flow control, hello state,
// deadlines) are the service thread's, under the service lock.
#include <arpa/inet.h>
#include <enet/enet.h>

#include <cstddef>
#include <cstdint>
#include <deque>

#include "net/NetAllocator.h"
#include "net/PeerParts.h"
#include "net/Types.h"

namespace Net {
namespace PeerParts {

struct Conn {
    enum State {
        Connecting,     // outgoing, ENet not connected yet
        AwaitingHello,  // ENet connected; waiting for the hello exchange
        Established,
        Rejected,       // incoming beyond the maximum: told "full", being disconnected
        Closing,        // closed by us, the disconnect is going out
        Refused,        // outgoing, the other side said "full"
    };
    uint64_t serial = 0;
    ENetPeer* peer = nullptr;
    State state = Connecting;
    bool outgoing = false;
    bool helloReceived = false;
    bool helloAcked = false;
    ENetAddress enetAddress{};
    SystemAddress address;
    Guid guid;
    unsigned attemptsLeft = 0;
    uint32_t intervalMs = 0;
    uint32_t timeoutMs = 0;  // 0: the peer's default
    Clock::time_point deadline;
    // Flow control of an established connection (net/PeerFlow.cpp).
    struct Waiting {
        ENetPacket* packet;
        uint8_t channel;
    };
    std::deque<Waiting, NetAllocator<Waiting>> waiting;
    size_t waitingBytes = 0;
    size_t queuedEstimate = 0;  // ENet's queue at the last look, plus what went to it since
    Clock::time_point nextFeed{};  // a full queue is looked at again from then
    bool overflowed = false;
};

using ConnAlloc = NetAllocator<Conn>;

// What happens to a forgotten record's ENet peer.
enum class PeerAction { Keep, Reset, DisconnectNow, DisconnectGracefully };

inline SystemAddress ToSystemAddress(const ENetAddress& a) { return SystemAddress(ntohl(a.host), a.port); }

}  // namespace PeerParts
}  // namespace Net
