// A peer's sends: Send, the outbox (see net/PeerOutbox.h) and its hand-over
// to ENet on the service thread. The other parts of the peer are listed in
// net/PeerImpl.h.
#include <algorithm>
#include <cstring>
#include <new>

#include "net/PeerImpl.h"

namespace Net {

using namespace PeerParts;

namespace {

// Two targets match only when both the GUID and the system address are equal, so the same remote
// named once by address and once by GUID counts as two targets.
bool SameTarget(const AddressOrGuid& a, const AddressOrGuid& b) {
    return a.guid == b.guid && a.systemAddress == b.systemAddress;
}

}  // namespace

// --- the byte buffer ------------------------------------------------------------

void ByteBuffer::Append(const unsigned char* bytes, size_t n) {
    // Comparing against the free room rather than size_ + n avoids overflow, since capacity_ is
    // never below size_.
    if (n > capacity_ - size_) Grow(size_ + n);
    std::memcpy(data_ + size_, bytes, n);
    size_ += n;
}

void ByteBuffer::swap(ByteBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
}

void ByteBuffer::Release() {
    if (data_) Free_Ex(data_, __FILE__, __LINE__);
    data_ = nullptr;
    size_ = capacity_ = 0;
}

void ByteBuffer::Grow(size_t needed) {
    // Capacity doubles from at least 4096: an empty buffer needing 5000 bytes gets max(0, 4096) =
    // 4096, doubled once to 8192.
    size_t capacity = std::max<size_t>(capacity_ * 2, 4096);
    while (capacity < needed) capacity *= 2;
    auto* grown = static_cast<unsigned char*>(Malloc_Ex(capacity, __FILE__, __LINE__));
    if (!grown) throw std::bad_alloc();
    if (size_ > 0) std::memcpy(grown, data_, size_);
    if (data_) Free_Ex(data_, __FILE__, __LINE__);
    data_ = grown;
    capacity_ = capacity;
}

// --- the outbox -------------------------------------------------------------------

void Outbox::Put(Out o, const unsigned char* bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!o.packet) {
        // The offset is taken before the append, so it is where this message's bytes begin in
        // bytes_.
        o.offset = bytes_.size();
        bytes_.Append(bytes, o.length);
    }
    items_.push_back(o);
    // Only the change from empty to one item writes ready_; later sends into a non-empty outbox
    // leave it set.
    if (items_.size() == 1) ready_.store(true);
}

bool Outbox::TakeLocked() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.empty()) return false;
    // The batch was emptied by the previous pass's ClearBatchLocked, so the outbox gets back empty
    // containers that keep their capacity.
    batch_.swap(items_);
    batchBytes_.swap(bytes_);
    ready_.store(false);
    return true;
}

void Outbox::ClearBatchLocked() {
    batch_.clear();
    batchBytes_.clear();
    // A burst of sends may have grown the buffer far beyond the usual flow.
    if (batchBytes_.capacity() > kKeptOutboxBytes) batchBytes_.Release();
}

void Outbox::Discard() {
    OutList left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Packets are destroyed after the lock is dropped, keeping mutex_ innermost.
        left.swap(items_);
        bytes_.Release();
        ready_.store(false);
    }
    for (Out& o : left)
        if (o.packet) enet_packet_destroy(o.packet);
}

// --- to ENet ---------------------------------------------------------------------------

bool Peer::Impl::DrainOutboxLocked() {
    if (!outbox.TakeLocked()) return false;
    // A stream of sends mostly goes to one target: look it up once.
    const AddressOrGuid* lastTarget = nullptr;
    Conn* lastConn = nullptr;
    const unsigned char* bytes = outbox.BatchBytesLocked();
    for (Out& o : outbox.BatchLocked()) {
        Conn* only = nullptr;
        if (!o.broadcast) {
            // Consecutive messages to the same target reuse lastConn; a target change triggers a
            // new lookup, including one that found nothing.
            if (!lastTarget || !SameTarget(*lastTarget, o.target)) {
                lastTarget = &o.target;
                lastConn = FindEstablishedLocked(o.target);
            }
            only = lastConn;
            if (!only) {
                // Gone meanwhile: dropped, as if it had been sent just before.
                if (o.packet) enet_packet_destroy(o.packet);
                continue;
            }
        }
        ENetPacket* packet = o.packet;
        // Buffered messages get their ENet packet here, from the batch's bytes at the offset Put
        // recorded.
        if (!packet) packet = enet_packet_create(bytes + o.offset, o.length, o.flags);
        // Without memory for the packet the message is dropped silently.
        if (!packet) continue;
        if (only) {
            SendToLocked(only, packet, o.channel);
        } else {
            // A broadcast skips the target's established connection; when the target has none,
            // every established connection gets the packet.
            const Conn* except = FindEstablishedLocked(o.target);
            for (Conn* c : conns)
                if (c->state == Conn::Established && c != except) SendToLocked(c, packet, o.channel);
        }
        // A packet that no connection took a reference to (for example, a broadcast with nobody
        // established) is destroyed here.
        if (packet->referenceCount == 0) enet_packet_destroy(packet);
    }
    // Cleared only after the loop, because `bytes` points into the batch buffer.
    outbox.ClearBatchLocked();
    return true;
}

// --- Peer ------------------------------------------------------------------------------

uint32_t Peer::Send(const BitStream* bitStream, PacketPriority priority, PacketReliability reliability,
                    char orderingChannel, const AddressOrGuid& target, bool broadcast, uint32_t forceReceiptNumber) {
    if (!bitStream) return 0;
    const size_t bytes = bitStream->GetNumberOfBytesUsed();
    // The size is checked before the narrowing cast to int in the call below.
    if (bytes > MAXIMUM_MESSAGE_SIZE) return 0;
    return Send(reinterpret_cast<const char*>(bitStream->GetData()), static_cast<int>(bytes), priority, reliability,
                orderingChannel, target, broadcast, forceReceiptNumber);
}

uint32_t Peer::Send(const char* data, int length, PacketPriority /*priority*/, PacketReliability reliability,
                    char orderingChannel, const AddressOrGuid& target, bool broadcast,
                    uint32_t forceReceiptNumber) {
    Impl& m = *impl_;
    if (!data || length <= 0 || static_cast<size_t>(length) > MAXIMUM_MESSAGE_SIZE) return 0;
    const auto channel = static_cast<unsigned char>(orderingChannel);
    // The channel is made unsigned first, so a negative char becomes a large value and is
    // rejected.
    if (channel >= NUMBER_OF_ORDERED_STREAMS) return 0;
    enet_uint32 flags;
    // Priority is ignored; only reliability chooses the ENet flags, and an unknown value fails the
    // send.
    switch (reliability) {
        case UNRELIABLE: flags = ENET_PACKET_FLAG_UNSEQUENCED; break;
        case UNRELIABLE_SEQUENCED: flags = 0; break;
        case RELIABLE:
        case RELIABLE_ORDERED:
        case RELIABLE_SEQUENCED: flags = ENET_PACKET_FLAG_RELIABLE; break;
        default: return 0;
    }
    if (!m.active.load()) return 0;
    bool anyone = false;
    {
        // This check holds connMutex only; a connection that ends before the service thread drains
        // the outbox is dropped there.
        Impl::ConnLock r(m.connMutex);
        if (broadcast) {
            const Conn* except = m.FindEstablishedLocked(target);
            for (const Conn* c : m.conns)
                if (c->state == Conn::Established && c != except) {
                    anyone = true;
                    break;
                }
        } else {
            anyone = m.FindEstablishedLocked(target) != nullptr;
        }
    }
    if (!anyone) return 0;
    Out o;
    o.length = static_cast<uint32_t>(length);
    o.flags = flags;
    o.channel = channel;
    o.broadcast = broadcast;
    o.target = target;
    // Messages above kBufferedSendBytes become ENet packets here, outside the outbox's lock;
    // smaller ones are copied into its buffer by Put.
    if (o.length > kBufferedSendBytes) {
        // The copy into ENet's packet needs no lock.
        o.packet = enet_packet_create(data, o.length, flags);
        if (!o.packet) return 0;
    }
    m.outbox.Put(o, reinterpret_cast<const unsigned char*>(data));
    m.Wake();
    // Zero means failure, so the counter skips it: if the counter holds 0xFFFFFFFF, fetch_add
    // returns that, plus one wraps to 0, and the loop takes the next number, 1.
    if (forceReceiptNumber) return forceReceiptNumber;
    uint32_t number = m.sendNumber.fetch_add(1) + 1;
    while (number == 0) number = m.sendNumber.fetch_add(1) + 1;
    return number;
}

}  // namespace Net
