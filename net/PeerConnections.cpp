// A peer's connection records and the hello that establishes them; Connect,
// CloseConnection, the time-outs and the queries of net/Peer.h. The other
// parts of the peer are listed in net/PeerImpl.h.
#include <algorithm>

#include "net/BigEndian.h"
#include "net/PeerImpl.h"

namespace Net {

using namespace PeerParts;

namespace {

// Ties a hello packet to the record that sent it by serial, not by pointer. When the packet is
// released, the record may already be deleted and its memory reused, and then no record matches.
struct HelloToken {
    Peer::Impl* impl;
    uint64_t serial;
};

// ENet calls this as the hello's freeCallback. It sets helloAcked only on the record whose serial
// matches, and only if the packet carries ENET_PACKET_FLAG_SENT.
void ENET_CALLBACK HelloReleased(ENetPacket* packet) {
    auto* token = static_cast<HelloToken*>(packet->userData);
    if (!token) return;
    // SENT is set when the last holder acknowledged it, not when it was
    // discarded by a reset.
    if (packet->flags & ENET_PACKET_FLAG_SENT) {
        for (Conn* c : token->impl->conns)
            if (c->serial == token->serial) c->helloAcked = true;
    }
    // Each token is freed exactly once, here, because every release of its packet ends in this
    // callback.
    Free_Ex(token, __FILE__, __LINE__);
}

}  // namespace

// The ping interval is ms/2 held between 20 and 500. For ms=10000 it is 500, for ms=600 it is 300,
// and for ms=30 it is 20.
void Peer::Impl::ApplyTimeout(ENetPeer* peer, uint32_t ms) {
    // ENet notices a silent peer only through unacknowledged reliable
    // traffic, so it pings well within the time-out.
    enet_peer_timeout(peer, 32, ms, ms);
    enet_peer_ping_interval(peer, std::min<uint32_t>(500, std::max<uint32_t>(ms / 2, 20)));
}

// The hello is one ID byte followed by our GUID as 8 big-endian bytes, sent reliably on channel 0.
// If the token cannot be allocated, the hello still goes out, but helloAcked can then only be set
// by the receive or disconnect paths.
void Peer::Impl::SendHelloLocked(Conn* c) {
    unsigned char hello[kHelloSize];
    hello[0] = ID_NET_HELLO;
    StoreU64BE(hello + 1, guid.g);
    ENetPacket* packet = enet_packet_create(hello, sizeof hello, ENET_PACKET_FLAG_RELIABLE);
    if (!packet) return;
    auto* token = static_cast<HelloToken*>(Malloc_Ex(sizeof(HelloToken), __FILE__, __LINE__));
    if (token) {
        token->impl = this;
        token->serial = c->serial;
        packet->userData = token;
        packet->freeCallback = HelloReleased;
    }
    // A failed send destroys the packet. That runs HelloReleased without the SENT flag, so the
    // token is freed and nothing is marked.
    if (enet_peer_send(c->peer, 0, packet) < 0) enet_packet_destroy(packet);
}

// The storage comes from ConnAlloc and is built with placement new. It must end in
// DeleteConnLocked, which runs the destructor and deallocates with the same allocator. The record
// is not in conns until InsertConnLocked is called.
Peer::Impl::Conn* Peer::Impl::NewConnLocked() {
    ConnAlloc alloc;
    Conn* c = alloc.allocate(1);
    new (c) Conn();
    c->serial = nextSerial++;
    return c;
}

void Peer::Impl::InsertConnLocked(Conn* c) {
    // Writes take connMutex on top of the service lock, so queries that hold only connMutex see
    // whole updates.
    ConnLock w(connMutex);
    conns.push_back(c);
}

void Peer::Impl::SetStateLocked(Conn* c, Conn::State state) {
    ConnLock w(connMutex);
    c->state = state;
}

// After this call c is freed. Loops over conns must not advance their index past it, and callers
// copy any fields they need beforehand.
void Peer::Impl::DeleteConnLocked(Conn* c, PeerAction action) {
    {
        ConnLock w(connMutex);
        conns.erase(std::remove(conns.begin(), conns.end(), c), conns.end());
        auto it = byGuid.find(c->guid.g);
        // The byGuid entry is erased only if it points to this record, because another record may
        // hold the same GUID.
        if (it != byGuid.end() && it->second == c) byGuid.erase(it);
    }
    if (ENetPeer* peer = c->peer) {
        // Clearing data first means later ENet events for this peer find no record.
        peer->data = nullptr;
        switch (action) {
            case PeerAction::Keep: break;
            case PeerAction::Reset: enet_peer_reset(peer); break;
            case PeerAction::DisconnectNow: enet_peer_disconnect_now(peer, 0); break;
            // kGracefulDisconnect as the disconnect data is what OnDisconnectLocked reads as a
            // graceful close.
            case PeerAction::DisconnectGracefully: enet_peer_disconnect_now(peer, kGracefulDisconnect); break;
        }
    }
    // Drops the reference that SendToLocked added to each waiting packet.
    for (const Conn::Waiting& w : c->waiting)
        if (--w.packet->referenceCount == 0) enet_packet_destroy(w.packet);
    c->~Conn();
    ConnAlloc().deallocate(c, 1);
}

void Peer::Impl::AbandonHandshakeLocked(Conn* c) {
    const SystemAddress address = c->address;
    const bool outgoing = c->outgoing;
    DeleteConnLocked(c, PeerAction::DisconnectNow);
    // Only outgoing attempts report a failure. Incoming handshakes end without an event.
    if (outgoing)
        PushEvent(ID_CONNECTION_ATTEMPT_FAILED, address, UNASSIGNED_GUID, Notify::None, false, LCR_CONNECTION_LOST);
}

// When a GUID is given, the address is ignored and only byGuid is searched. byGuid holds only
// established records, so both lookups find established connections only.
Peer::Impl::Conn* Peer::Impl::FindEstablishedLocked(const AddressOrGuid& target) const {
    if (!target.guid.IsUnassigned()) {
        auto it = byGuid.find(target.guid.g);
        return it != byGuid.end() ? it->second : nullptr;
    }
    if (target.systemAddress.IsUnassigned()) return nullptr;
    for (Conn* c : conns)
        if (c->state == Conn::Established && c->address == target.systemAddress) return c;
    return nullptr;
}

bool Peer::Impl::AcceptableGuidLocked(const Conn* self, Guid g) const {
    // Rejects no GUID, our own GUID, and any GUID already held by another record that is
    // established or has sent its hello.
    if (g.IsUnassigned() || g == guid) return false;
    for (const Conn* c : conns)
        if (c != self && c->guid == g && (c->state == Conn::Established || c->helloReceived)) return false;
    return true;
}

void Peer::Impl::EstablishLocked(Conn* c) {
    {
        // State and the byGuid entry change in one critical section, so queries never see one
        // without the other.
        ConnLock w(connMutex);
        c->state = Conn::Established;
        byGuid[c->guid.g] = c;
    }
    PushEvent(c->outgoing ? ID_CONNECTION_REQUEST_ACCEPTED : ID_NEW_INCOMING_CONNECTION, c->address, c->guid,
              Notify::NewConnection, !c->outgoing, LCR_CONNECTION_LOST);
}

bool Peer::Impl::StartAttemptLocked(Conn* c, Clock::time_point now) {
    // The deadline is set before connecting. If there is no ENet slot, CheckConnsLocked still ends
    // this attempt at the deadline and counts it as used.
    c->deadline = now + Ms(c->intervalMs);
    c->helloReceived = c->helloAcked = false;
    c->peer = enet_host_connect(host, &c->enetAddress, NUMBER_OF_ORDERED_STREAMS, 0);
    if (!c->peer) return false;  // no free ENet slot: counts as a failed attempt
    c->peer->data = c;
    ApplyTimeout(c->peer, TimeoutOf(c));
    return true;
}

// --- Peer -------------------------------------------------------------------------

ConnectionAttemptResult Peer::Connect(const char* host, uint16_t remotePort, const char* /*passwordData*/,
                                      int /*passwordDataLength*/, void* /*publicKey*/,
                                      unsigned /*connectionSocketIndex*/, unsigned sendConnectionAttemptCount,
                                      unsigned timeBetweenSendConnectionAttemptsMs, uint32_t timeoutTime) {
    Impl& m = *impl_;
    // These checks run before the lock, and so does name resolution, which can block on a DNS
    // lookup.
    if (!host || !host[0] || remotePort == 0 || !m.active.load()) return INVALID_PARAMETER;
    ENetAddress address{};
    address.port = remotePort;
    if (enet_address_set_host(&address, host) != 0) return CANNOT_RESOLVE_DOMAIN_NAME;

    std::lock_guard<std::mutex> lock(m.mutex);
    if (!m.host) return INVALID_PARAMETER;
    const SystemAddress target = ToSystemAddress(address);
    for (const Conn* c : m.conns) {
        if (c->address != target) continue;
        // An incoming record from the same address that is still awaiting its hello does not block
        // this attempt.
        if (c->state == Conn::Established) return ALREADY_CONNECTED_TO_ENDPOINT;
        if (c->outgoing && (c->state == Conn::Connecting || c->state == Conn::AwaitingHello))
            return CONNECTION_ATTEMPT_ALREADY_IN_PROGRESS;
    }
    const Census n = m.CensusLocked();
    // Outgoing attempts in progress count against maxConnections as well.
    if (n.established + n.outgoingInProgress + n.helloTaken >= m.maxConnections) return INVALID_PARAMETER;

    Conn* c = m.NewConnLocked();
    c->outgoing = true;
    c->state = Conn::Connecting;
    c->enetAddress = address;
    c->address = target;
    // The attempt started below is not counted. A count of 3 leaves 2 retries, and a count of 0 is
    // treated as 1, leaving none.
    c->attemptsLeft = (sendConnectionAttemptCount ? sendConnectionAttemptCount : 1) - 1;
    c->intervalMs = std::max(timeBetweenSendConnectionAttemptsMs, 1u);
    c->timeoutMs = timeoutTime;
    m.InsertConnLocked(c);
    // A failed start is still reported as CONNECTION_ATTEMPT_STARTED. The deadline then retries
    // the attempt or fails it.
    m.StartAttemptLocked(c, Clock::now());
    m.Wake();
    return CONNECTION_ATTEMPT_STARTED;
}

void Peer::CloseConnection(const AddressOrGuid& target, bool sendDisconnectionNotification) {
    Impl& m = *impl_;
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        if (!m.host) return;
        // Draining the outbox first means messages sent before the close are queued ahead of the
        // disconnect.
        m.DrainOutboxLocked();  // what was sent before the close goes first
        Conn* c = m.FindEstablishedLocked(target);
        // An attempt is cancelled only when the target is an address. No event is pushed for it.
        if (!c) {
            // Perhaps an attempt in progress: give it up quietly.
            for (Conn* p : m.conns)
                if (p->outgoing && (p->state == Conn::Connecting || p->state == Conn::AwaitingHello) &&
                    target.guid.IsUnassigned() && p->address == target.systemAddress) {
                    m.DeleteConnLocked(p, PeerAction::DisconnectNow);
                    break;
                }
            return;
        }
        const SystemAddress address = c->address;
        const Guid remote = c->guid;
        {
            Impl::ConnLock w(m.connMutex);
            // Removing the entry now stops the queries from seeing the connection while it is
            // Closing.
            auto it = m.byGuid.find(c->guid.g);
            if (it != m.byGuid.end()) m.byGuid.erase(it);
        }
        if (sendDisconnectionNotification) {
            // All waiting reliable messages go to ENet first. enet_peer_disconnect_later then goes
            // out after them.
            Impl::FeedLocked(c, true);
            m.SetStateLocked(c, Conn::Closing);
            enet_peer_disconnect_later(c->peer, kGracefulDisconnect);
        } else {
            // A reset sends the other side no notification.
            m.DeleteConnLocked(c, PeerAction::Reset);
        }
        // With deliver false, only the plug-ins' OnClosedConnection sees this event, and Receive
        // releases the packet afterwards.
        m.PushEvent(0, address, remote, Notify::ClosedConnection, false, LCR_CLOSED_BY_USER, false);
        m.PublishLocked();
    }
    m.Wake();
}

void Peer::SetTimeoutTime(uint32_t timeMs, const SystemAddress& target) {
    Impl& m = *impl_;
    // An unassigned target sets the default and clears every per-connection override, because
    // timeoutMs 0 means the default.
    if (timeMs == 0) timeMs = kDefaultTimeoutMs;
    std::lock_guard<std::mutex> lock(m.mutex);
    if (target.IsUnassigned()) {
        m.defaultTimeoutMs = timeMs;
        for (Conn* c : m.conns) {
            c->timeoutMs = 0;
            if (c->peer && c->state != Conn::Rejected) Impl::ApplyTimeout(c->peer, timeMs);
        }
        return;
    }
    // Every record with that address is matched, attempts included, and TimeoutOf then applies the
    // value to later attempts.
    for (Conn* c : m.conns)
        if (c->address == target && c->state != Conn::Rejected) {
            c->timeoutMs = timeMs;
            if (c->peer) Impl::ApplyTimeout(c->peer, timeMs);
        }
}

unsigned Peer::NumberOfConnections() const {
    std::lock_guard<std::mutex> lock(impl_->connMutex);
    // Counts byGuid entries, which are the established connections not yet being closed.
    return static_cast<unsigned>(impl_->byGuid.size());
}

SystemAddress Peer::GetSystemAddressFromGuid(Guid guid) const {
    std::lock_guard<std::mutex> lock(impl_->connMutex);
    auto it = impl_->byGuid.find(guid.g);
    return it != impl_->byGuid.end() ? it->second->address : UNASSIGNED_SYSTEM_ADDRESS;
}

Guid Peer::GetGuidFromSystemAddress(const SystemAddress& address) const {
    std::lock_guard<std::mutex> lock(impl_->connMutex);
    for (const Conn* c : impl_->conns)
        if (c->state == Conn::Established && c->address == address) return c->guid;
    return UNASSIGNED_GUID;
}

}  // namespace Net
