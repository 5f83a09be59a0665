#pragma once
// A peer's received packets: the block each one lives in, the receive queue
// that carries them from the service thread to the receiver, and the pool of
// blocks that small messages are copied into. Private to net/; the other
// parts of the peer are listed in net/PeerImpl.h.
//
// What the application gets is the first member of a block that also holds
// either the bytes themselves or the ENet packet whose bytes they are (a
// large received message is handed over without a copy), and what the
// receive queue keeps with it: the block is the queue's entry.
#include <enet/enet.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <type_traits>
#include <vector>

#include "net/NetAllocator.h"
#include "net/PeerParts.h"
#include "net/PluginInterface.h"
#include "net/Types.h"

namespace Net {
namespace PeerParts {

enum class Notify : uint8_t { None, NewConnection, ClosedConnection };

struct PacketBlock {
    Packet packet;
    ENetPacket* enetPacket = nullptr;
    PacketBlock* next = nullptr;  // in a receive queue
    bool pooled = false;          // a block of kBlockBytes, fit for the pool
    bool fromRemote = false;      // a message of the other side (not an event of ours)
    bool deliver = true;          // false: only a connection callback for the plug-ins
    bool incoming = false;
    Notify notify = Notify::None;  // the plug-ins' callback, with the packet's address and GUID
    LostConnectionReason reason = LCR_CONNECTION_LOST;
};
static_assert(std::is_standard_layout<PacketBlock>::value, "the Packet must sit at the start of its block");

// Messages up to kPooledBytes are copied into blocks of one size that the
// peer keeps for reuse (cheaper than ENet's three allocations held until
// the application releases the packet); larger ones keep ENet's buffer.
constexpr size_t kBlockBytes = 512;
constexpr size_t kPooledBytes = kBlockBytes - sizeof(PacketBlock);
constexpr size_t kPoolLimit = 1024;  // free blocks kept at most

inline PacketBlock* BlockOf(Packet* p) { return reinterpret_cast<PacketBlock*>(p); }

// Takes over a received ENet packet (its size is within the bound); null
// when there is no memory for the block.
Packet* WrapPacket(ENetPacket* enetPacket);
void SetSender(Packet* p, const SystemAddress& address, Guid guid);
// Frees a packet that no pool keeps, on any thread.
void FreePacket(Packet* p);

// A receive queue: blocks linked through `next`, oldest first. Linking
// touches only blocks that their writer or reader touches anyway.
struct BlockList {
    PacketBlock* head = nullptr;
    PacketBlock* tail = nullptr;

    bool empty() const { return head == nullptr; }
    void Push(PacketBlock* b) {
        b->next = nullptr;
        if (tail) tail->next = b;
        else head = b;
        tail = b;
    }
    // Moves all of `other` to the end of this list.
    void Append(BlockList& other) {
        if (other.empty()) return;
        if (tail) tail->next = other.head;
        else head = other.head;
        tail = other.tail;
        other.head = other.tail = nullptr;
    }
    PacketBlock* Pop() {
        PacketBlock* b = head;
        if (b) {
            head = b->next;
            if (!head) tail = nullptr;
            b->next = nullptr;
        }
        return b;
    }
    void FreeAll() {
        while (PacketBlock* b = Pop()) FreePacket(&b->packet);
    }
};

// The blocks of small received messages. The free blocks and the batch of
// released packets being recycled belong to the service thread: the methods
// named ...Locked need the peer's service lock (Peer::Impl::mutex), or the
// service thread stopped. Packets that the application releases come back
// through a list of their own, under releasedMutex_ (innermost: nothing else
// is taken while it is held). Recycling a block leaves its memory alone; the
// block is only touched again when it is reused.
class PacketPool {
public:
    // Room for kPoolLimit free blocks, reserved up front so that recycling
    // never allocates; without memory for it every block is freed when
    // released. Service lock.
    void ReserveLocked();
    // A packet of `length` bytes (at most kPooledBytes) for the receive queue.
    Packet* NewLocked(size_t length);
    // A pooled copy of a small received message.
    Packet* CopyLocked(const unsigned char* bytes, size_t length);
    void RecycleLocked(Packet* p);
    // Frees every free block.
    void FreeLocked();
    // A packet that the application released: while the peer is active it
    // goes back to the service thread, which allocated it; else it is freed.
    // Any thread.
    void Release(Packet* p, bool active);
    // Recycles what the application has released.
    void RecycleReleasedLocked();

private:
    std::vector<PacketBlock*, NetAllocator<PacketBlock*>> pool_;
    std::vector<Packet*, NetAllocator<Packet*>> releasing_;
    Pad pad_;
    std::mutex releasedMutex_;
    std::vector<Packet*, NetAllocator<Packet*>> released_;
};

// The packets on their way from the service thread to the receiver. Packets
// made during a service pass (pending_, under the peer's service lock) are
// published together; the receiver (under the peer's receive lock,
// Peer::Impl::receiveMutex) takes the whole queue into its inbox at once.
// Either side thus takes mutex_ (innermost) once per batch, not once per
// packet.
class ReceiveQueue {
public:
    // Service lock.
    void PushLocked(Packet* p) { pending_.Push(BlockOf(p)); }
    void PublishLocked();
    void FreePendingLocked() { pending_.FreeAll(); }

    // Receive lock: the next packet's block, or null.
    PacketBlock* Next();
    // Receive lock, or the peer being destroyed.
    void FreeReceived() { inbox_.FreeAll(); }

    // What was published and not yet taken (the peer is shutting down).
    void FreePublished();

private:
    BlockList pending_;
    Pad pad1_;
    std::mutex mutex_;
    BlockList queue_;
    std::atomic<bool> queued_{false};  // lets an idle receiver skip the lock
    Pad pad2_;
    BlockList inbox_;
};

}  // namespace PeerParts
}  // namespace Net
