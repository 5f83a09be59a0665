// A peer's event handling: ENet's connect, receive and disconnect events
// turned into connection records and packets, the deadlines of connections,
// and Receive with its plug-ins. The parts it relies on are listed in
// net/PeerImpl.h (admission: net/PeerAdmission.cpp; records and the hello:
// net/PeerConnections.cpp).
#include <algorithm>

#include "net/BigEndian.h"
#include "net/PeerImpl.h"

namespace Net {

using namespace PeerParts;

namespace {

// Ends an ENet connection that has no record (and so no events).
void Drop(ENetPeer* peer) {
    peer->data = nullptr;
    enet_peer_disconnect_now(peer, 0);
}

// ENet narrows a peer's reliable window and drops its unreliable packets
// when round trips grow longer than usual; under a burst of load that
// starves the reliable queues, which ENet then walks in full on every
// send, and the peers time out. The throttle may recover, never decline.
void KeepThrottleOpen(ENetPeer* peer) { peer->packetThrottleDeceleration = 0; }

bool IsFullAnswer(const Conn* c, const unsigned char* d, size_t n) {
    return c->outgoing && n == 1 && d[0] == ID_NO_FREE_INCOMING_CONNECTIONS;
}

}  // namespace

// --- the plug-ins ---------------------------------------------------------------

bool PluginList::Add(PluginInterface* plugin) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::find(list_.begin(), list_.end(), plugin) != list_.end()) return false;
    list_.push_back(plugin);
    generation_.fetch_add(1);
    return true;
}

bool PluginList::Remove(PluginInterface* plugin) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find(list_.begin(), list_.end(), plugin);
    if (it == list_.end()) return false;
    list_.erase(it);
    generation_.fetch_add(1);
    return true;
}

PluginVector PluginList::Copy() const {
    PluginVector current;
    std::lock_guard<std::mutex> lock(mutex_);
    current = list_;
    return current;
}

const PluginVector& PluginList::SnapshotLocked() {
    if (snapshotGeneration_ != generation_.load()) {
        std::lock_guard<std::mutex> lock(mutex_);
        snapshot_ = list_;
        snapshotGeneration_ = generation_.load();
    }
    return snapshot_;
}

// --- ENet's events --------------------------------------------------------------

void Peer::Impl::PushEvent(uint8_t id, const SystemAddress& address, Guid remote, Notify notify, bool incoming,
                           LostConnectionReason reason, bool deliver) {
    Packet* p = pool.NewLocked(deliver ? 1 : 0);
    if (!p) return;
    if (deliver) p->data[0] = id;
    SetSender(p, address, remote);
    PacketBlock* b = BlockOf(p);
    b->deliver = deliver;
    b->notify = notify;
    b->incoming = incoming;
    b->reason = reason;
    received.PushLocked(p);
}

void Peer::Impl::OnConnectLocked(ENetPeer* peer, Clock::time_point now) {
    KeepThrottleOpen(peer);
    if (auto* c = static_cast<Conn*>(peer->data)) {
        if (c->state != Conn::Connecting) return;
        if (peer->channelCount < static_cast<size_t>(NUMBER_OF_ORDERED_STREAMS)) {
            // Not a peer of this protocol: our messages would not fit.
            AbandonHandshakeLocked(c);
            return;
        }
        SetStateLocked(c, Conn::AwaitingHello);
        c->deadline = now + Ms(TimeoutOf(c));
        SendHelloLocked(c);
        return;
    }
    // Game messages travel on channels beyond the first: a client with
    // fewer channels would lose them without a word.
    if (peer->channelCount < static_cast<size_t>(NUMBER_OF_ORDERED_STREAMS)) {
        Drop(peer);
        return;
    }
    const SystemAddress address = ToSystemAddress(peer->address);
    const Census n = CensusLocked(&address);
    if (FullLocked(n)) {
        // Connections being told "full" hold ENet slots until their
        // disconnection completes: under the same bounds as pending ones,
        // a host that connects over and over cannot take every free slot
        // (and with them the answer that others are owed).
        const size_t fromIp = n.rejectedFrom.ip - GiveUpOldestLocked(n.rejectedFrom);
        if (fromIp >= maxPendingPerIp) {
            Drop(peer);
            return;
        }
    } else {
        // A host that starts another exchange gives up its oldest; an
        // address or a server with too many exchanges gets no more.
        const size_t replaced = GiveUpOldestLocked(n.pendingFrom);
        const size_t pending = n.pending - replaced, fromIp = n.pendingFrom.ip - replaced;
        if (pending >= maxPending || fromIp >= maxPendingPerIp) {
            Drop(peer);
            return;
        }
    }
    Conn* c = NewConnLocked();
    c->peer = peer;
    peer->data = c;
    c->outgoing = false;
    c->enetAddress = peer->address;
    c->address = address;
    if (FullLocked(n)) {
        c->state = Conn::Rejected;
        InsertConnLocked(c);
        RejectLocked(c);
        return;
    }
    c->state = Conn::AwaitingHello;
    c->deadline = now + Ms(HELLO_TIMEOUT_MS);
    InsertConnLocked(c);
    ApplyTimeout(peer, TimeoutOf(c));
    SendHelloLocked(c);
}

void Peer::Impl::OnReceiveLocked(ENetPeer* peer, ENetPacket* packet, bool& packetTaken) {
    auto* c = static_cast<Conn*>(peer->data);
    const unsigned char* d = packet->data;
    const size_t n = packet->dataLength;
    if (!c || n == 0 || n > MAXIMUM_MESSAGE_SIZE) return;
    // Traffic after the other side's hello shows that it is established,
    // so it has our hello: that counts as the acknowledgement (which may
    // be in the same datagram, or lost). The "full" answer of a server
    // that filled up meanwhile does not.
    if (c->state == Conn::AwaitingHello && c->helloReceived && d[0] != ID_NET_HELLO && !IsFullAnswer(c, d, n)) {
        c->helloAcked = true;
        EstablishLocked(c);
    }
    switch (c->state) {
        case Conn::Established: {
            if (d[0] == ID_NET_HELLO) return;  // a repeated hello: ours, consumed
            Packet* p = n <= kPooledBytes ? pool.CopyLocked(d, n) : WrapPacket(packet);
            if (!p) return;
            packetTaken = n > kPooledBytes;
            SetSender(p, c->address, c->guid);
            BlockOf(p)->fromRemote = true;
            received.PushLocked(p);
            return;
        }
        case Conn::AwaitingHello:
            if (d[0] == ID_NET_HELLO) {
                if (c->helloReceived) return;  // a repeated hello
                if (n != kHelloSize) {
                    AbandonHandshakeLocked(c);  // malformed: ends at once
                    return;
                }
                const Guid g(LoadU64BE(d + 1));
                if (!AcceptableGuidLocked(c, g)) {
                    // No GUID, ours, or one that is connected already.
                    AbandonHandshakeLocked(c);
                    return;
                }
                if (!c->outgoing && FullLocked(CensusLocked())) {
                    // Filled up since ENet's connect.
                    RejectLocked(c);
                    return;
                }
                {
                    ConnLock w(connMutex);
                    c->guid = g;
                }
                c->helloReceived = true;
            } else if (IsFullAnswer(c, d, n)) {
                SetStateLocked(c, Conn::Refused);
                enet_peer_disconnect_later(peer, 0);
                PushEvent(ID_NO_FREE_INCOMING_CONNECTIONS, c->address, UNASSIGNED_GUID, Notify::None, false,
                          LCR_CONNECTION_LOST);
            }
            return;  // anything else before the hello is dropped
        default:
            return;
    }
}

void Peer::Impl::OnDisconnectLocked(ENetPeer* peer, uint32_t data) {
    auto* c = static_cast<Conn*>(peer->data);
    if (!c) return;
    c->peer->data = nullptr;
    const bool graceful = data == kGracefulDisconnect;
    // The other side completed the exchange and closed at once, its
    // acknowledgement of our hello (or its graceful close, which only an
    // established side sends) arriving with the disconnect: it saw the
    // connection established, so it was.
    if (c->state == Conn::AwaitingHello && c->helloReceived && (c->helloAcked || graceful)) {
        c->helloAcked = true;
        EstablishLocked(c);
    }
    if (c->state == Conn::Established) {
        PushEvent(graceful ? ID_DISCONNECTION_NOTIFICATION : ID_CONNECTION_LOST, c->address, c->guid,
                  Notify::ClosedConnection, !c->outgoing,
                  graceful ? LCR_DISCONNECTION_NOTIFICATION : LCR_CONNECTION_LOST);
    } else if (c->outgoing && (c->state == Conn::Connecting || c->state == Conn::AwaitingHello)) {
        // This attempt is over; the next one starts at its deadline.
        c->peer = nullptr;
        c->helloReceived = c->helloAcked = false;
        SetStateLocked(c, Conn::Connecting);
        c->deadline = std::min(c->deadline, Clock::now() + Ms(c->intervalMs));
        return;
    }
    c->peer = nullptr;
    DeleteConnLocked(c, PeerAction::Keep);
}

void Peer::Impl::CheckConnsLocked(Clock::time_point now) {
    for (size_t i = 0; i < conns.size();) {
        Conn* c = conns[i];
        if (c->state == Conn::AwaitingHello && c->helloReceived && c->helloAcked) EstablishLocked(c);
        if (now < c->deadline) {
            ++i;
            continue;
        }
        if (c->state == Conn::Connecting) {
            if (c->peer) {
                c->peer->data = nullptr;
                enet_peer_reset(c->peer);
                c->peer = nullptr;
            }
            if (c->attemptsLeft > 0) {
                --c->attemptsLeft;
                StartAttemptLocked(c, now);
                ++i;
                continue;
            }
            const SystemAddress address = c->address;
            DeleteConnLocked(c, PeerAction::Keep);
            PushEvent(ID_CONNECTION_ATTEMPT_FAILED, address, UNASSIGNED_GUID, Notify::None, false,
                      LCR_CONNECTION_LOST);
            continue;
        }
        if (c->state == Conn::AwaitingHello) {
            // ENet connected but the hello exchange never completed.
            AbandonHandshakeLocked(c);
            continue;
        }
        ++i;
    }
}

// --- Receive ---------------------------------------------------------------------

Packet* Peer::Receive() {
    Impl& m = *impl_;
    std::lock_guard<std::mutex> receiving(m.receiveMutex);
    const PluginVector& plugins = m.plugins.SnapshotLocked();
    for (PluginInterface* p : plugins) p->Update();
    for (;;) {
        PacketBlock* block = m.received.Next();
        if (!block) return nullptr;
        Packet* packet = &block->packet;
        if (block->notify == Notify::NewConnection)
            for (PluginInterface* p : plugins) p->OnNewConnection(packet->systemAddress, packet->guid, block->incoming);
        else if (block->notify == Notify::ClosedConnection)
            for (PluginInterface* p : plugins) p->OnClosedConnection(packet->systemAddress, packet->guid, block->reason);
        if (!block->deliver) {
            m.Release(packet);
            continue;
        }
        bool consumed = false;
        for (PluginInterface* p : plugins)
            if (p->OnReceive(packet) == RR_STOP_PROCESSING_AND_DEALLOCATE) {
                consumed = true;
                break;
            }
        // The other side's messages below the user range are the library's
        // own; they never reach the application, consumed or not.
        if (consumed || (block->fromRemote && packet->data[0] < ID_USER_PACKET_ENUM)) {
            m.Release(packet);
            continue;
        }
        return packet;
    }
}

void Peer::DeallocatePacket(Packet* packet) {
    if (packet) impl_->Release(packet);
}

void Peer::AttachPlugin(PluginInterface* plugin) {
    if (!plugin || !impl_->plugins.Add(plugin)) return;
    plugin->peer_ = this;
    plugin->OnAttach();
}

void Peer::DetachPlugin(PluginInterface* plugin) {
    if (!plugin || !impl_->plugins.Remove(plugin)) return;
    plugin->OnDetach();
    plugin->peer_ = nullptr;
}

}  // namespace Net
