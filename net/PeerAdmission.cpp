// What a peer lets in from remote hosts (see net/PeerAdmission.h): the bytes
// it reads from each, the unverified connects ENet may take, the bounds on
// pending connections and on those told "full", and the message size ENet
// may take from each sender. The other parts of the peer are listed in
// net/PeerImpl.h.
#include <algorithm>

#include "net/BigEndian.h"
#include "net/PeerImpl.h"

namespace Net {

using namespace PeerParts;

namespace {

constexpr uint32_t kRejectTimeoutMs = 2000;      // a refused peer's ENet time-out
constexpr Ms kUnverifiedCheckInterval{100};      // how often unverified connections are looked at
constexpr size_t kHostBudgets = 4096;            // buckets of the incoming budget tables
constexpr size_t kIpBudgets = 1024;
constexpr size_t kMinBudgetBurst = 65536;        // a whole datagram always fits
constexpr size_t kSmallDatagram = 128;           // read even beyond the budget

}  // namespace

// --- bytes read -------------------------------------------------------------------

void ReadBudgets::Set(size_t hostBytesPerSecond, size_t hostBurst, size_t ipBytesPerSecond, size_t ipBurst) {
    hostBurst_.store(std::max(hostBurst, kMinBudgetBurst));
    ipBurst_.store(std::max(ipBurst, kMinBudgetBurst));
    hostRate_.store(hostBytesPerSecond);
    ipRate_.store(ipBytesPerSecond);
}

void ReadBudgets::ResetLocked() {
    // No room for them: no budgets, every datagram is read.
    if (!hostBudgets_.Reset(kHostBudgets) || !ipBudgets_.Reset(kIpBudgets)) {
        hostBudgets_.Reset(0);
        ipBudgets_.Reset(0);
    }
}

bool ReadBudgets::AdmitLocked(const ENetHost* h) {
    const size_t hr = hostRate_.load(std::memory_order_relaxed), ir = ipRate_.load(std::memory_order_relaxed);
    if ((!hr && !ir) || hostBudgets_.Empty() || ipBudgets_.Empty()) return true;
    const int64_t bytes = static_cast<int64_t>(h->receivedDataLength);
    const Clock::time_point now = Clock::now();
    const uint64_t ipKey = uint64_t{h->receivedAddress.host} + 1;
    const uint64_t hostKey = ((uint64_t{h->receivedAddress.host} << 16) | h->receivedAddress.port) + 1;
    const size_t hbst = hostBurst_.load(std::memory_order_relaxed), ibst = ipBurst_.load(std::memory_order_relaxed);
    IncomingBudgets::Bucket* hb = hr ? hostBudgets_.Find(hostKey, hr, hbst, now) : nullptr;
    IncomingBudgets::Bucket* ib = ir ? ipBudgets_.Find(ipKey, ir, ibst, now) : nullptr;
    // Small datagrams (acknowledgements, pings, a player's input) are read
    // even beyond the budget, and counted: a host whose bulk has spent it
    // must still acknowledge what it is sent, or the server's data to it
    // would wait in ENet's queues, which ENet walks on every send.
    const bool small = bytes <= static_cast<int64_t>(kSmallDatagram);
    if (!small && ((hb && hb->tokens < bytes) || (ib && ib->tokens < bytes))) return false;
    if (hb) hb->tokens = std::max(hb->tokens - bytes, -static_cast<int64_t>(hbst));
    if (ib) ib->tokens = std::max(ib->tokens - bytes, -static_cast<int64_t>(ibst));
    return true;
}

// --- unverified connects --------------------------------------------------------------

bool UnverifiedConnects::AdmitLocked(ENetHost* h, size_t maxPerIp) {
    const ENetAddress& from = h->receivedAddress;
    size_t fromIp = 0, fromHost = 0;
    ENetPeer* oldest = nullptr;
    Clock::time_point oldestSince = Clock::time_point::max();
    for (size_t i = 0; i < h->peerCount; ++i) {
        ENetPeer& p = h->peers[i];
        if (p.address.host != from.host || !Unverified(p)) continue;
        ++fromIp;
        if (p.address.port != from.port) continue;
        ++fromHost;
        // Only those still waiting (the others are in ENet's dispatch queue).
        if (p.state != ENET_PEER_STATE_ACKNOWLEDGING_CONNECT) continue;
        const Clock::time_point since = i < since_.size() && since_[i] != Clock::time_point{}
                                            ? since_[i] : Clock::time_point::max() - Ms(1);
        if (!oldest || since < oldestSince) {
            oldest = &p;
            oldestSince = since;
        }
    }
    if (fromHost >= MAXIMUM_PENDING_PER_HOST && oldest) {
        enet_peer_reset(oldest);
        --fromIp;
    }
    return fromIp < maxPerIp;
}

void UnverifiedConnects::ExpireLocked(ENetHost* host, Clock::time_point now) {
    if (now < nextCheck_) return;
    nextCheck_ = now + kUnverifiedCheckInterval;
    if (since_.size() != host->peerCount || id_.size() != host->peerCount) {
        try {
            since_.assign(host->peerCount, Clock::time_point{});
            id_.assign(host->peerCount, 0);
        } catch (const std::bad_alloc&) {
            since_.clear();  // tried again at the next check
            return;
        }
    }
    for (size_t i = 0; i < host->peerCount; ++i) {
        ENetPeer& p = host->peers[i];
        Clock::time_point& since = since_[i];
        // Those connected or about to be are in ENet's dispatch queue: left alone.
        if (!Unverified(p) || p.state != ENET_PEER_STATE_ACKNOWLEDGING_CONNECT) {
            since = Clock::time_point{};
        } else if (since == Clock::time_point{} || p.connectID != id_[i]) {
            since = now;
            id_[i] = p.connectID;
        } else if (now - since >= Ms(HELLO_TIMEOUT_MS)) {
            enet_peer_reset(&p);
            since = Clock::time_point{};
        }
    }
}

// --- pending connections and "full" -------------------------------------------------------

Census Peer::Impl::CensusLocked(const SystemAddress* remote) const {
    Census n;
    for (Conn* c : conns) {
        if (c->state == Conn::Established) {
            ++n.established;
            if (!c->outgoing) ++n.incomingEstablished;
        } else if (c->outgoing && (c->state == Conn::Connecting || c->state == Conn::AwaitingHello)) {
            ++n.outgoingInProgress;
        } else if (Pending(c)) {
            ++n.pending;
            if (c->helloReceived) ++n.helloTaken;
            n.pendingFrom.Count(c, remote);
        } else if (c->state == Conn::Rejected) {
            n.rejectedFrom.Count(c, remote);
        }
    }
    return n;
}

size_t Peer::Impl::GiveUpOldestLocked(const FromRemote& from) {
    if (from.host < MAXIMUM_PENDING_PER_HOST || !from.oldest) return 0;
    DeleteConnLocked(from.oldest, PeerAction::DisconnectNow);
    return 1;
}

bool Peer::Impl::FullLocked(const Census& n) const {
    return n.incomingEstablished + n.helloTaken >= maxIncoming.load() ||
           n.established + n.outgoingInProgress + n.helloTaken >= maxConnections;
}

void Peer::Impl::RejectLocked(Conn* c) {
    SetStateLocked(c, Conn::Rejected);
    const unsigned char id = ID_NO_FREE_INCOMING_CONNECTIONS;
    if (ENetPacket* packet = enet_packet_create(&id, 1, ENET_PACKET_FLAG_RELIABLE))
        if (enet_peer_send(c->peer, 0, packet) < 0) enet_packet_destroy(packet);
    ApplyTimeout(c->peer, kRejectTimeoutMs);
    enet_peer_disconnect_later(c->peer, 0);
}

// --- each datagram ----------------------------------------------------------------------

int ENET_CALLBACK Peer::Impl::Intercept(ENetHost* h, ENetEvent*) {
    if (t_server && !t_server->budgets.AdmitLocked(h)) return 1;
    size_t bound = MAXIMUM_HANDSHAKE_MESSAGE_SIZE;
    if (h->receivedDataLength >= 2) {
        // The datagram's first field: the peer id, with flags and session.
        const unsigned field = LoadU16BE(h->receivedData);
        const unsigned id = field & ~unsigned{ENET_PROTOCOL_HEADER_FLAG_MASK | ENET_PROTOCOL_HEADER_SESSION_MASK};
        // No peer yet: a connect. Beyond the bounds of unverified
        // connections ENet never sees it (the sender's ENet repeats it).
        if (id == ENET_PROTOCOL_MAXIMUM_PEER_ID && t_server &&
            !t_server->unverified.AdmitLocked(h, t_server->maxPendingPerIp))
            return 1;
        if (id < h->peerCount) {
            const ENetPeer& peer = h->peers[id];
            const auto* c = static_cast<const Conn*>(peer.data);
            if (c && peer.address.host == h->receivedAddress.host &&
                peer.address.port == h->receivedAddress.port &&
                (c->outgoing || c->state == Conn::Established || c->state == Conn::Closing ||
                 (c->state == Conn::AwaitingHello && c->helloReceived && c->helloAcked)))
                bound = t_messageBound;
        }
    }
    // ENet allows a peer one more packet while its waiting data is below
    // maximumWaitingData, so a connection never holds twice the bound.
    h->maximumPacketSize = bound;
    h->maximumWaitingData = bound;
    return 0;
}

}  // namespace Net
