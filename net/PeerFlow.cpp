// Flow control of a peer's established connections. The other parts of the
// peer are listed in net/PeerImpl.h.
//
// ENet walks a peer's whole queue of unsent commands on every send while the
// peer's window is full, so a connection that does not acknowledge (gone
// without a word, until its time-out) or reads slowly would make every pass
// of the service thread longer with each message queued for it, until the
// thread had no time for the others. So while ENet holds kBacklogCommands or
// more for a connection, reliable messages to it wait in its record
// (Conn::waiting) in order, and go to ENet as its queue drains; unreliable
// ones are dropped (never sent out of order with the reliable ones that
// wait). A connection with more than kMaxWaitingBytes waiting is lost.
// Everything here runs under the peer's service lock.
#include "net/PeerImpl.h"

namespace Net {

using namespace PeerParts;

namespace {

constexpr size_t kBacklogCommands = 64;         // ENet commands queued for a connection: backlogged
constexpr Ms kFlowInterval{5};                  // how often the queues are looked at
constexpr size_t kFragmentBytes = 1200;         // about what one ENet command carries
constexpr size_t kMaxWaitingBytes = 32u << 20;  // reliable data waiting for one connection, at most

// ENet's unsent commands for the peer, counted up to `cap`.
size_t QueuedCommands(ENetPeer* peer, size_t cap) {
    size_t n = 0;
    for (ENetListIterator it = enet_list_begin(&peer->outgoingCommands);
         it != enet_list_end(&peer->outgoingCommands) && n < cap; it = enet_list_next(it))
        ++n;
    return n;
}

}  // namespace

void Peer::Impl::SendToLocked(Conn* c, ENetPacket* packet, uint8_t channel) {
    if (c->queuedEstimate < kBacklogCommands && c->waiting.empty()) {
        enet_peer_send(c->peer, channel, packet);
        c->queuedEstimate += packet->dataLength / kFragmentBytes + 1;
        return;
    }
    if (!(packet->flags & ENET_PACKET_FLAG_RELIABLE) || c->overflowed) return;
    if (c->waitingBytes + packet->dataLength > kMaxWaitingBytes) {
        c->overflowed = true;
        return;
    }
    try {
        c->waiting.push_back(Conn::Waiting{packet, channel});
    } catch (const std::bad_alloc&) {
        c->overflowed = true;
        return;
    }
    ++packet->referenceCount;  // held until it goes to ENet
    c->waitingBytes += packet->dataLength;
}

void Peer::Impl::FeedLocked(Conn* c, bool all) {
    size_t queued = all ? 0 : QueuedCommands(c->peer, kBacklogCommands);
    while (!c->waiting.empty() && (all || queued < kBacklogCommands)) {
        const Conn::Waiting w = c->waiting.front();
        c->waiting.pop_front();
        const size_t bytes = w.packet->dataLength;
        c->waitingBytes -= bytes;
        enet_peer_send(c->peer, w.channel, w.packet);
        if (--w.packet->referenceCount == 0) enet_packet_destroy(w.packet);
        queued += bytes / kFragmentBytes + 1;
    }
    c->queuedEstimate = queued;
}

// Every pass: what waits goes to ENet as far as the queue has room (a
// queue found without any room is looked at again after kFlowInterval); every
// kFlowInterval: every connection's queue is counted again.
void Peer::Impl::FlowLocked(Clock::time_point now) {
    const bool recount = now >= nextFlowCheck;
    if (recount) nextFlowCheck = now + kFlowInterval;
    for (size_t i = 0; i < conns.size();) {
        Conn* c = conns[i];
        const bool due = recount || ((!c->waiting.empty() || c->overflowed) && now >= c->nextFeed);
        if (c->state != Conn::Established || !c->peer || !due) {
            ++i;
            continue;
        }
        if (c->overflowed) {
            // Too much waiting: lost, as a silent one is at its time-out.
            const SystemAddress address = c->address;
            const Guid remote = c->guid;
            const bool incoming = !c->outgoing;
            DeleteConnLocked(c, PeerAction::DisconnectNow);
            PushEvent(ID_CONNECTION_LOST, address, remote, Notify::ClosedConnection, incoming, LCR_CONNECTION_LOST);
            continue;
        }
        const size_t before = c->waiting.size();
        FeedLocked(c, false);
        // No room at all: the connection is not taking anything now.
        if (!c->waiting.empty() && c->waiting.size() == before) c->nextFeed = now + kFlowInterval;
        ++i;
    }
}

}  // namespace Net
