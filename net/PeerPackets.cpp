// A peer's received packets: their blocks, the pool and the receive queue
// (see net/PeerPackets.h; the other parts of the peer: net/PeerImpl.h).
#include "net/PeerPackets.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "net/Allocation.h"

namespace Net {
namespace PeerParts {
namespace {

Packet* InitBlock(void* block, size_t length, bool pooled) {
    auto* b = new (block) PacketBlock();
    b->pooled = pooled;
    b->packet.data = static_cast<unsigned char*>(block) + sizeof(PacketBlock);
    b->packet.length = static_cast<uint32_t>(length);
    b->packet.bitSize = static_cast<BitSize>(length * 8);
    return &b->packet;
}

}  // namespace

Packet* WrapPacket(ENetPacket* enetPacket) {
    void* block = Malloc_Ex(sizeof(PacketBlock), __FILE__, __LINE__);
    if (!block) return nullptr;
    auto* b = new (block) PacketBlock();
    b->enetPacket = enetPacket;
    b->packet.data = enetPacket->data;
    b->packet.length = static_cast<uint32_t>(enetPacket->dataLength);
    b->packet.bitSize = static_cast<BitSize>(enetPacket->dataLength * 8);
    return &b->packet;
}

void SetSender(Packet* p, const SystemAddress& address, Guid guid) {
    // Field by field: GCC's object-size check misreads the whole-struct copy
    // into a pooled block under ThreadSanitizer.
    p->systemAddress.address = address.address;
    p->systemAddress.port = address.port;
    p->guid = guid;
}

void FreePacket(Packet* p) {
    if (!p) return;
    PacketBlock* b = BlockOf(p);
    // A received ENet packet belongs to nobody but us once ENet has handed it
    // out, so it may be destroyed on any thread.
    if (b->enetPacket) enet_packet_destroy(b->enetPacket);
    b->~PacketBlock();
    Free_Ex(b, __FILE__, __LINE__);
}

// --- the pool -------------------------------------------------------------------

void PacketPool::ReserveLocked() {
    try {
        pool_.reserve(kPoolLimit);
    } catch (const std::bad_alloc&) {
        // No room for a pool: every block is freed when released.
    }
}

Packet* PacketPool::NewLocked(size_t length) {
    void* block = nullptr;
    if (!pool_.empty()) {
        PacketBlock* b = pool_.back();
        pool_.pop_back();
        b->~PacketBlock();
        block = b;
    } else {
        block = Malloc_Ex(kBlockBytes, __FILE__, __LINE__);
        if (!block) return nullptr;
    }
    return InitBlock(block, length, true);
}

Packet* PacketPool::CopyLocked(const unsigned char* bytes, size_t length) {
    Packet* p = NewLocked(length);
    if (p) std::memcpy(p->data, bytes, length);
    return p;
}

void PacketPool::RecycleLocked(Packet* p) {
    PacketBlock* b = BlockOf(p);
    // The pool's room is reserved up front, so this never allocates.
    if (!b->pooled || pool_.size() >= std::min(kPoolLimit, pool_.capacity())) {
        FreePacket(p);
        return;
    }
    pool_.push_back(b);
}

void PacketPool::FreeLocked() {
    for (PacketBlock* b : pool_) {
        b->~PacketBlock();
        Free_Ex(b, __FILE__, __LINE__);
    }
    pool_.clear();
}

void PacketPool::Release(Packet* p, bool active) {
    if (active) {
        std::lock_guard<std::mutex> lock(releasedMutex_);
        released_.push_back(p);
        return;
    }
    FreePacket(p);
}

void PacketPool::RecycleReleasedLocked() {
    {
        std::lock_guard<std::mutex> lock(releasedMutex_);
        if (released_.empty()) return;
        releasing_.swap(released_);
    }
    for (Packet* p : releasing_) RecycleLocked(p);
    releasing_.clear();
}

// --- the receive queue ----------------------------------------------------------

void ReceiveQueue::PublishLocked() {
    if (pending_.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.Append(pending_);
    queued_.store(true);
}

PacketBlock* ReceiveQueue::Next() {
    if (inbox_.empty()) {
        if (!queued_.load()) return nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        inbox_.Append(queue_);
        queued_.store(false);
        if (inbox_.empty()) return nullptr;
    }
    return inbox_.Pop();
}

void ReceiveQueue::FreePublished() {
    BlockList left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        left.Append(queue_);
        queued_.store(false);
    }
    left.FreeAll();
}

}  // namespace PeerParts
}  // namespace Net
