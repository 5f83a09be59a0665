#pragma once
// What a peer lets in from remote hosts: the bytes it reads from each (token
// buckets), the ENet connects it takes while they are unverified, and the
// counts of connections by kind (pending, told "full") that its bounds are
// checked against. Private to net/; the decisions themselves are
// Peer::Impl's (net/PeerAdmission.cpp), the other parts of the peer are
// listed in net/PeerImpl.h.
#include <enet/enet.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/IncomingBudgets.h"
#include "net/NetAllocator.h"
#include "net/PeerConnections.h"
#include "net/PeerParts.h"

namespace Net {
namespace PeerParts {

// A server reads at most so many bytes a second from one remote host and
// from one IP address, with a burst each (token buckets); a datagram beyond
// either is dropped before ENet reads it, so a flood costs the service
// thread one receive per datagram and nothing else, and the sender's ENet
// sends its reliable data again later. Each host and each address has a
// bucket of its own (IncomingBudgets): what one spends is never taken from
// another's.
//
// The rates and bursts are set from any thread; the tables are the service
// thread's (Reset and Admit need the peer's service lock, Peer::Impl::mutex).
class ReadBudgets {
public:
    // Rates in bytes per second (0: none), bursts raised to what a whole
    // datagram needs.
    void Set(size_t hostBytesPerSecond, size_t hostBurst, size_t ipBytesPerSecond, size_t ipBurst);
    // New tables, empty (without memory for them: none, every datagram is read).
    void ResetLocked();
    // Whether the datagram that the host has just received may be read; its
    // bytes are counted against its sender's buckets.
    bool AdmitLocked(const ENetHost* h);

private:
    std::atomic<size_t> hostRate_{0}, hostBurst_{0}, ipRate_{0}, ipBurst_{0};
    IncomingBudgets hostBudgets_, ipBudgets_;
};

// Unverified: ENet has taken an incoming connect and sent its verification,
// and waits for the acknowledgement; only with that does the connection
// reach us (and get a record). Until then it holds an ENet slot that ENet
// itself would keep for half a minute: a host that connects over and over
// and never answers would take every free slot, and no one else could
// connect. So unverified connections are bounded like pending ones (from one
// remote host, where a further one replaces the host's oldest, since the
// newest is the one its ENet waits for; from one IP address, beyond which the
// connect is not taken) and live HELLO_TIMEOUT_MS at most. The service
// thread's, under the peer's service lock.
class UnverifiedConnects {
public:
    static bool Unverified(const ENetPeer& p) {
        return !p.data && (p.state == ENET_PEER_STATE_ACKNOWLEDGING_CONNECT ||
                           p.state == ENET_PEER_STATE_CONNECTION_PENDING ||
                           p.state == ENET_PEER_STATE_CONNECTION_SUCCEEDED);
    }
    // Whether ENet may take the connect that the host is receiving, with at
    // most maxPerIp unverified connections from one IP address.
    bool AdmitLocked(ENetHost* h, size_t maxPerIp);
    // Ends the unverified connections older than HELLO_TIMEOUT_MS, as ENet's
    // own time-out would: silently.
    void ExpireLocked(ENetHost* host, Clock::time_point now);

private:
    // Per ENet slot: since when its connection is unverified, and which one it is.
    std::vector<Clock::time_point, NetAllocator<Clock::time_point>> since_;
    std::vector<uint32_t, NetAllocator<uint32_t>> id_;
    Clock::time_point nextCheck_{};
};

// Connections of one kind from the address asked about (`ip`) and from
// its host, the address and port (`host`, with the oldest of them).
struct FromRemote {
    size_t ip = 0;
    size_t host = 0;
    Conn* oldest = nullptr;
    void Count(Conn* c, const SystemAddress* remote) {
        if (!remote || c->address.address != remote->address) return;
        ++ip;
        if (c->address.port != remote->port) return;
        ++host;
        if (!oldest || c->serial < oldest->serial) oldest = c;
    }
};

// What holds a place, counted in one walk. Outgoing attempts in progress
// hold one among the maximum connections; incoming connections in the
// hello exchange are pending and counted apart, except that one whose
// hello has been taken holds its place already (it is established as soon
// as its acknowledgement of ours arrives, and its side may count it
// established before that).
struct Census {
    size_t established = 0;
    size_t incomingEstablished = 0;
    size_t outgoingInProgress = 0;
    size_t helloTaken = 0;  // pending, with the hello taken
    size_t pending = 0;
    // From the address asked about: pending ones, and incoming ones
    // being told "full".
    FromRemote pendingFrom, rejectedFrom;
};

}  // namespace PeerParts
}  // namespace Net
