#pragma once
// A peer's outbox: messages on their way from Send (any thread) to the
// service thread, which hands them to ENet (Peer::Impl::DrainOutboxLocked,
// net/PeerOutbox.cpp). Private to net/; the other parts of the peer are
// listed in net/PeerImpl.h.
//
// Small messages travel as bytes in the outbox's buffer, and the service
// thread makes their ENet packets itself: the sender's copy is then one
// append to a buffer that the service thread reads straight through, and the
// ENet packet is made, sent and freed where its memory is warm. A larger one
// is made into an ENet packet by the sender, outside the outbox's lock.
#include <enet/enet.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "net/NetAllocator.h"
#include "net/PeerParts.h"
#include "net/Types.h"

namespace Net {
namespace PeerParts {

constexpr size_t kBufferedSendBytes = 4096;
constexpr size_t kKeptOutboxBytes = 1u << 20;  // buffer capacity kept between bursts

// The bytes of the buffered messages: appended and moved with memcpy (a
// vector over the hooks' allocator copies byte by byte), kept in memory of
// the installed hooks.
class ByteBuffer {
public:
    ByteBuffer() = default;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ~ByteBuffer() { Release(); }

    void Append(const unsigned char* bytes, size_t n);
    const unsigned char* data() const { return data_; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    void clear() { size_ = 0; }
    void swap(ByteBuffer& other) noexcept;
    // Gives the memory back.
    void Release();

private:
    void Grow(size_t needed);

    unsigned char* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// A message on its way from Send to the service thread.
struct Out {
    ENetPacket* packet = nullptr;  // null: the bytes are in the outbox's buffer
    size_t offset = 0;             // of the bytes in the buffer
    uint32_t length = 0;
    enet_uint32 flags = 0;
    uint8_t channel = 0;
    bool broadcast = false;
    AddressOrGuid target;
};

using OutList = std::vector<Out, NetAllocator<Out>>;

// The senders put messages in under mutex_ (innermost: nothing else is taken
// while it is held). The service thread takes them all at once into its
// batch, which it hands to ENet under the peer's service lock
// (Peer::Impl::mutex); the batch trades buffers with the outbox, so that a
// steady flow allocates nothing for them.
class Outbox {
public:
    // Any thread. `bytes` are the message's, buffered when o.packet is null.
    void Put(Out o, const unsigned char* bytes);
    // Whether anything waits: the spinning service thread looks without the lock.
    bool Ready() const { return ready_.load(); }

    // Service lock: takes everything into the batch; false when nothing waited.
    bool TakeLocked();
    OutList& BatchLocked() { return batch_; }
    const unsigned char* BatchBytesLocked() const { return batchBytes_.data(); }
    // Empties the batch; gives back a buffer that a burst grew large.
    void ClearBatchLocked();

    // Destroys what waits (sends that raced a shutdown). Any thread.
    void Discard();

private:
    std::mutex mutex_;
    OutList items_;
    ByteBuffer bytes_;  // of the buffered messages
    Pad pad1_;
    // Set when the outbox turns non-empty, cleared when it is taken (both
    // under mutex_): the spinning service thread looks at it without the
    // lock, and a stream of sends writes it once.
    std::atomic<bool> ready_{false};
    Pad pad2_;
    OutList batch_;
    ByteBuffer batchBytes_;
};

}  // namespace PeerParts
}  // namespace Net
