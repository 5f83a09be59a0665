#pragma once
// The replica manager's inner workings (net/ReplicaManager.h): its records of
// replicas and connections and the Impl that holds them. Private to net/.
// Where each concern lives:
//   net/ReplicaManager.cpp         the public face: Replica, Connection, the
//                                  manager's calls and plug-in callbacks
//   net/ReplicaManagerSend.cpp     references, constructions, serialisation
//                                  ticks and their batches, destructions, pops
//   net/ReplicaManagerReceive.cpp  received constructions, destructions and
//                                  serialisations
//
// Threads and locks. `mutex` (recursive) guards every record of the manager;
// the draining thread holds it for all the manager's work, replica callbacks
// included, so that a replica that another thread takes out with
// BroadcastDestruction or Dereference is never touched again once that call
// returns. Reference only takes `queueMutex`, a leaf lock under which nothing
// else is called: it can come from any thread and from inside any callback.
// Callbacks may re-enter the manager on the draining thread (the mutex is
// recursive); every walk works on a snapshot of shared records and checks
// the `gone` flags after each callback.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "net/Peer.h"
#include "net/ReplicaManager.h"
#include "net/ReplicaMemory.h"

namespace Net {
namespace ReplicaParts {

using Clock = std::chrono::steady_clock;

// The content of one output channel as it was sent. A result that goes to
// every connection identically is kept once and shared by every connection
// that got it, so that a connection whose last one is the very same object
// needs no comparison, and the pairs hold a pointer each, not a copy.
struct SentBytes {
    NET_HOOKED_NEW
    HookVector<unsigned char> bytes;
    BitSize bits = 0;
    uint32_t refs = 0;

    bool Equals(const BitStream& s) const {
        if (s.GetNumberOfBitsUsed() != bits) return false;
        const size_t full = bits >> 3;
        const unsigned rem = bits & 7;
        if (full && std::memcmp(bytes.data(), s.GetData(), full) != 0) return false;
        if (!rem) return true;
        const unsigned char mask = static_cast<unsigned char>(0xFFu << (8 - rem));
        return ((bytes[full] ^ s.GetData()[full]) & mask) == 0;
    }
};
// A counted reference to a SentBytes. Not atomic: every one is made, copied
// and dropped under the replica manager's mutex.
class SentPtr {
public:
    SentPtr() = default;
    explicit SentPtr(SentBytes* p) : p_(p) { if (p_) ++p_->refs; }
    SentPtr(const SentPtr& o) : SentPtr(o.p_) {}
    SentPtr& operator=(const SentPtr& o) {
        if (o.p_ != p_) {
            SentPtr keep(o);
            std::swap(p_, keep.p_);
        }
        return *this;
    }
    ~SentPtr() { reset(); }
    void reset() {
        if (p_ && --p_->refs == 0) delete p_;
        p_ = nullptr;
    }
    const SentBytes* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    bool operator==(const SentPtr& o) const { return p_ == o.p_; }

private:
    SentBytes* p_ = nullptr;
};

inline SentPtr MakeSent(const BitStream& s) {
    auto* sent = new SentBytes;
    sent->bits = s.GetNumberOfBitsUsed();
    sent->bytes.assign(s.GetData(), s.GetData() + s.GetNumberOfBytesUsed());
    return SentPtr(sent);
}

enum class PairState : uint8_t { Undecided, Constructed, Never };

// A replica of this peer as seen on one connection.
struct Pair {
    PairState state = PairState::Undecided;
    uint32_t sequence = 0;              // of the last serialisation entry sent
    SentPtr sent[REPLICA_CHANNEL_COUNT];  // null: never sent on this connection
};

inline bool SequenceNewer(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

inline PacketReliability ValidReliability(PacketReliability r) {
    return (r >= UNRELIABLE && r <= RELIABLE_SEQUENCED) ? r : RELIABLE_ORDERED;
}
inline char ValidChannel(char c) { return (c >= 0 && c < NUMBER_OF_ORDERED_STREAMS) ? c : 0; }

// Reads a u32 bit count and that many bits into out; fails without reading
// (and without allocating) when the count is beyond what the stream holds.
inline bool ReadSubStream(BitStream& in, BitStream& out) {
    uint32_t bits = 0;
    if (!in.Read(bits) || bits > in.GetNumberOfUnreadBits()) return false;
    HookVector<unsigned char> buffer((bits + 7) / 8);
    if (!in.ReadBits(buffer.data(), bits)) return false;
    out.WriteBits(buffer.data(), bits);
    return true;
}

inline void WriteSubStream(BitStream& out, const BitStream& sub) {
    out.Write(static_cast<uint32_t>(sub.GetNumberOfBitsUsed()));
    out.WriteStream(sub);
}

// The ordering channel of constructions, destructions and first serialisations.
constexpr char kControlChannel = 0;

// A batch of serialisations is closed before it would grow past this many
// bytes, so that each one travels in one datagram of a usual path MTU
// (ENet adds at most a few dozen bytes of headers). A single entry that is
// larger travels alone.
constexpr size_t kBatchBytes = 1200;
constexpr uint16_t kMaxBatchEntries = 0xFFFF;

// Bits of an entry: network id, sequence, channel mask, and for each channel
// present its bit count and bits.
constexpr BitSize kEntryHeaderBits = 64 + 32 + 8;

// Moves the read position to the next byte boundary.
inline bool SkipToByte(BitStream& in) {
    const BitSize pad = (8 - (in.GetReadOffset() & 7)) & 7;
    return pad == 0 || in.IgnoreBits(pad);
}

// Skips one serialisation entry; false when the stream does not hold it whole.
inline bool SkipEntry(BitStream& in) {
    uint64_t id = 0;
    uint32_t sequence = 0;
    uint8_t mask = 0;
    if (!in.Read(id) || !in.Read(sequence) || !in.Read(mask)) return false;
    for (int ch = 0; ch < REPLICA_CHANNEL_COUNT; ++ch) {
        if (!(mask & (1u << ch))) continue;
        uint32_t bits = 0;
        if (!in.Read(bits) || !in.IgnoreBits(bits)) return false;
    }
    return true;
}

}  // namespace ReplicaParts

struct ReplicaManager::Impl {
    using Clock = ReplicaParts::Clock;
    using Pair = ReplicaParts::Pair;
    using PairState = ReplicaParts::PairState;
    using SentPtr = ReplicaParts::SentPtr;

    struct ConnectionRecord;

    struct Record {
        Replica* replica = nullptr;
        NetworkId id = UNASSIGNED_NETWORK_ID;
        bool local = true;                     // referenced here (else received)
        ConnectionRecord* source = nullptr;    // received from; null for local and orphans
        bool gone = false;
        // Local only: by connection slot (ConnectionRecord::slot), so that a
        // tick walks them in order without hashing.
        HookVector<Pair> pairs;
        // Local only: this tick's result for every connection, per channel.
        SentPtr shared[REPLICA_CHANNEL_COUNT];

        Pair* PairOf(const ConnectionRecord& c) { return c.slot < pairs.size() ? &pairs[c.slot] : nullptr; }
        Pair& PairFor(const ConnectionRecord& c) {
            if (c.slot >= pairs.size()) pairs.resize(c.slot + 1);
            return pairs[c.slot];
        }
        uint32_t lastSequence[REPLICA_CHANNEL_COUNT] = {};  // received only
    };
    using RecordPtr = std::shared_ptr<Record>;

    // The serialisations of one tick to one connection that travel the same
    // way (reliability and ordering channel), gathered into batch messages.
    struct BatchGroup {
        PacketReliability reliability = RELIABLE_ORDERED;
        char channel = 0;
        uint16_t count = 0;
        BitStream entries;  // kept between ticks, so that its buffer is reused
    };

    struct ConnectionRecord {
        Connection* connection = nullptr;
        Guid guid;
        uint32_t slot = 0;  // small index, unique among the live connections
        bool gone = false;
        HookMap<NetworkId, RecordPtr> received;
        HookVector<BatchGroup> batches;  // at most a few: one per way of travelling
    };
    using ConnectionPtr = std::shared_ptr<ConnectionRecord>;

    NET_HOOKED_NEW
    explicit Impl(ReplicaManager* o) : owner(o), start(Clock::now()), lastTick(start) {}

    ReplicaManager* owner;
    mutable std::recursive_mutex mutex;
    std::mutex queueMutex;
    HookVector<Replica*> pendingReferences;  // under queueMutex
    std::atomic<bool> hasPending{false};

    NetworkIdManager ownIds;  // used until SetNetworkIdManager names another
    std::atomic<NetworkIdManager*> ids{&ownIds};

    bool autoCreate = false;
    bool autoDestroy = false;
    int intervalMs = -1;
    Clock::time_point start;
    Clock::time_point lastTick;
    bool constructionPassDue = false;
    bool constructionRetryDue = false;  // a replica answered NoAction: ask again at the next tick

    HookMap<NetworkId, RecordPtr> locals;
    HookUnorderedMap<Replica*, RecordPtr> byReplica;  // every record: local, received, orphaned
    HookVector<ConnectionPtr> connections;
    HookVector<ConnectionRecord*> bySlot;  // live connections by slot (null: free)
    HookVector<uint32_t> freeSlots;
    BitStream batchMessage;  // scratch of FlushBatch

    uint32_t TakeSlot(ConnectionRecord* c) {
        if (!freeSlots.empty()) {
            const uint32_t slot = freeSlots.back();
            freeSlots.pop_back();
            bySlot[slot] = c;
            return slot;
        }
        bySlot.push_back(c);
        return static_cast<uint32_t>(bySlot.size() - 1);
    }

    // ---- helpers (callers hold mutex) ----

    Peer* GetPeer() const { return owner->GetPeer(); }

    ConnectionPtr FindConnection(Guid guid) const {
        for (const ConnectionPtr& c : connections)
            if (c->guid == guid) return c;
        return nullptr;
    }

    // A send's priority does not change its delivery (net/Peer.h): every
    // message of the manager goes with the same one.
    void Send(const ConnectionRecord& c, const BitStream& message, PacketReliability reliability, char channel) {
        if (Peer* peer = GetPeer())
            peer->Send(&message, HIGH_PRIORITY, reliability, channel, AddressOrGuid(c.guid), false);
    }

    bool RemovePending(Replica* replica) {
        std::lock_guard<std::mutex> lock(queueMutex);
        auto it = std::find(pendingReferences.begin(), pendingReferences.end(), replica);
        if (it == pendingReferences.end()) return false;
        pendingReferences.erase(it);
        hasPending = !pendingReferences.empty();
        return true;
    }

    // Takes a record out of every structure; the replica no longer belongs to
    // the manager. Touches nothing of the replica but its manager pointer.
    void Drop(const RecordPtr& record);

    void SendDestructionTo(const RecordPtr& record, ConnectionRecord& c);

    void SendDestruction(const RecordPtr& record);

    HookVector<RecordPtr> SnapshotLocals() const;

    // ---- the work ----

    void TakePendingReferences();

    void ConstructionPass();

    // Adds to one connection's batches the channels of a serialisation that
    // differ from what was last sent there (all non-empty ones when forced).
    // A channel that was never sent on this connection goes reliably on the
    // control channel, behind the construction.
    // With `shared`, p is the tick's result for every connection, whose
    // channels are record.shared.
    void SendSerialization(const Record& record, ConnectionRecord& c, Pair& pair,
                           const SerializeParameters& p, bool force, bool shared);

    BatchGroup& BatchFor(ConnectionRecord& c, PacketReliability reliability, char channel);

    // Sends what a batch holds as one message and empties it.
    void FlushBatch(ConnectionRecord& c, BatchGroup& batch);

    void FlushBatches(ConnectionRecord& c);

    // Every replica is asked once; what changed for a connection is gathered
    // into that connection's batches, which go out at the end of the tick
    // (after this tick's constructions, before the next tick's).
    void SerializationTick(uint32_t nowMs);

    // A connection leaves: every replica's pop rule decides what becomes of
    // it. With broadcast false (the peer is going, or the manager leaves it)
    // no destruction is sent.
    void PopConnection(const ConnectionPtr& c, bool broadcast);

    void ReleaseConnection(const ConnectionPtr& c, bool broadcast);

    void ReleaseAllConnections();

    // ---- received messages ----

    void OnConstruction(const ConnectionPtr& c, BitStream& in);

    void OnDestruction(const ConnectionPtr& c, BitStream& in);

    // Reads one serialisation entry (network id, sequence, channel mask, the
    // channels present) and hands it to its replica, leaving out channels
    // that a newer one has overtaken. False when the stream does not hold
    // the entry whole.
    bool OnSerializationEntry(const ConnectionPtr& c, BitStream& in);

    void OnSerialization(const ConnectionPtr& c, BitStream& in) { OnSerializationEntry(c, in); }

    // A batch: u16 count, then that many entries, each starting on a byte.
    // A batch whose entries go past its end is dropped whole; the others are
    // applied in order.
    void OnSerializationBatch(const ConnectionPtr& c, BitStream& in);
};

}  // namespace Net
