// The replica manager's sending side: references taken in, construction
// passes, serialisation ticks gathered into batches, destructions and the pop
// of a connection that leaves. Runs under the manager's mutex (see
// net/ReplicaManagerImpl.h, which lists where the other concerns live).
#include "net/BigEndian.h"
#include "net/ReplicaManagerImpl.h"

namespace Net {

using namespace ReplicaParts;

// The steps of a serialisation tick that only this file calls are defined
// inline, as they were inside the class, so that the tick's inner loop keeps
// its inlining.

void ReplicaManager::Impl::Drop(const RecordPtr& record) {
    // Drop runs once per record: the gone flag makes a second call do nothing, and every caller
    // that calls out to a replica checks that flag afterwards to see whether the record left
    // during the callback.
    if (record->gone) return;
    record->gone = true;
    byReplica.erase(record->replica);
    if (record->local) {
        locals.erase(record->id);
    } else if (record->source) {
        // A received record is unlinked from its source connection's map and loses its source, so
        // a later pop of that connection no longer reaches it.
        record->source->received.erase(record->id);
        record->source = nullptr;
    }
    // The record keeps its replica pointer, but the replica no longer points back at this manager.
    record->replica->replicaManager_ = nullptr;
}

// The message is the id followed by the replica's body as a sub-stream, which is the order
// OnDestruction reads them in; it goes reliable ordered on the control channel, the same channel
// the construction used.
void ReplicaManager::Impl::SendDestructionTo(const RecordPtr& record, ConnectionRecord& c) {
    BitStream body;
    record->replica->SerializeDestruction(&body, c.connection);
    BitStream message;
    message.Write(ID_REPLICA_DESTRUCTION);
    message.Write(record->id);
    WriteSubStream(message, body);
    Send(c, message, RELIABLE_ORDERED, kControlChannel);
}

void ReplicaManager::Impl::SendDestruction(const RecordPtr& record) {
    HookVector<ConnectionRecord*> targets;
    // Targets are collected before any callback runs, and the loop is bounded by both sizes,
    // because a pop during SerializeDestruction can clear a slot.
    for (size_t slot = 0; slot < record->pairs.size() && slot < bySlot.size(); ++slot) {
        ConnectionRecord* c = bySlot[slot];
        if (c && !c->gone && record->pairs[slot].state == PairState::Constructed) targets.push_back(c);
    }
    for (ConnectionRecord* c : targets) {
        SendDestructionTo(record, *c);
        // If a callback dropped the record, the remaining connections get no destruction.
        if (record->gone) return;
    }
}

// Loops that call out to replicas iterate this copy of shared pointers instead of locals, so
// callbacks may add or drop records while each record in the copy stays alive.
HookVector<ReplicaManager::Impl::RecordPtr> ReplicaManager::Impl::SnapshotLocals() const {
    HookVector<RecordPtr> out;
    out.reserve(locals.size());
    for (const auto& entry : locals) out.push_back(entry.second);
    return out;
}

void ReplicaManager::Impl::TakePendingReferences() {
    if (!hasPending) return;
    HookVector<Replica*> taken;
    {
        // The lock is held only for the swap; the references are registered afterwards without it.
        std::lock_guard<std::mutex> lock(queueMutex);
        taken.swap(pendingReferences);
        hasPending = false;
    }
    const Guid me = GetPeer() ? GetPeer()->GetMyGUID() : UNASSIGNED_GUID;
    for (Replica* replica : taken) {
        // A replica that is already held is skipped, so a repeated reference adds nothing.
        if (byReplica.count(replica)) continue;
        NetworkId id = replica->GetNetworkID();
        NetworkIdManager* idManager = ids.load();
        // A fresh id is assigned when the replica has none, belongs to another id manager, or its
        // id is already taken by a local: for example, a second replica arriving with id 7 while 7
        // is held gets a new id.
        if (id == UNASSIGNED_NETWORK_ID || replica->GetNetworkIDManager() != idManager || locals.count(id))
            id = idManager->Assign(replica);
        auto record = MakeHookShared<Record>();
        record->replica = replica;
        record->id = id;
        record->local = true;
        replica->creatingSystemGuid_ = me;
        replica->replicaManager_ = owner;
        locals[id] = record;
        byReplica[replica] = record;
        constructionPassDue = true;
    }
}

void ReplicaManager::Impl::ConstructionPass() {
    // Both flags are cleared first, so a callback during the pass that sets them schedules another
    // pass.
    constructionPassDue = false;
    constructionRetryDue = false;
    const HookVector<RecordPtr> records = SnapshotLocals();
    // The copy keeps each connection record alive while a callback pops it and marks it gone.
    const HookVector<ConnectionPtr> targets = connections;
    for (const RecordPtr& record : records) {
        for (const ConnectionPtr& c : targets) {
            if (record->gone) break;
            if (c->gone) continue;
            const Pair* found = record->PairOf(*c);
            // Only absent or undecided pairs are asked; Never and Constructed pairs are final for
            // this pass.
            if (found && found->state != PairState::Undecided) continue;
            const ConstructionQuery query = record->replica->QueryConstruction(c->connection, owner);
            if (record->gone) break;
            if (c->gone) continue;
            if (query == ConstructionQuery::NeverConstruct) {
                record->PairFor(*c).state = PairState::Never;
                continue;
            }
            // Any answer other than send or never leaves the pair undecided and asks for a retry
            // pass.
            if (query != ConstructionQuery::SendConstruction) {
                constructionRetryDue = true;
                continue;
            }
            BitStream allocation, construction;
            record->replica->WriteAllocationID(c->connection, &allocation);
            if (record->gone) break;
            record->replica->SerializeConstruction(&construction, c->connection);
            if (record->gone) break;
            if (c->gone) continue;
            BitStream message;
            message.Write(ID_REPLICA_CONSTRUCTION);
            message.Write(record->id);
            WriteSubStream(message, allocation);
            WriteSubStream(message, construction);
            Send(*c, message, RELIABLE_ORDERED, kControlChannel);
            Pair& pair = record->PairFor(*c);
            // The pair is reset, so its sequence and sent versions start empty; as a result the
            // first serialisation on each channel goes reliable ordered on the control channel
            // behind this construction.
            pair = Pair();
            pair.state = PairState::Constructed;
        }
    }
}

inline void ReplicaManager::Impl::SendSerialization(const Record& record, ConnectionRecord& c, Pair& pair,
                                             const SerializeParameters& p, bool force, bool shared) {
    struct Group {
        PacketReliability reliability;
        char channel;
        uint8_t mask;
        BitSize bits;
    };
    Group groups[REPLICA_CHANNEL_COUNT];
    int groupCount = 0;
    for (int ch = 0; ch < REPLICA_CHANNEL_COUNT; ++ch) {
        const BitStream& out = p.outputBitstream[ch];
        if (out.GetNumberOfBitsUsed() == 0) continue;
        SentPtr& sent = pair.sent[ch];
        const SentPtr* current = shared ? &record.shared[ch] : nullptr;
        // An unchanged channel is skipped unless forced; pointer equality with the shared version
        // avoids a byte comparison.
        if (!force && sent && ((current && sent == *current) || sent->Equals(out))) {
            if (current) sent = *current;  // the same bytes: share them
            continue;
        }
        // The first send of a channel to this pair uses the control channel and RELIABLE_ORDERED;
        // later sends use the replica's validated choice.
        const PacketReliability reliability = sent ? ValidReliability(p.reliability[ch]) : RELIABLE_ORDERED;
        const char channel = sent ? ValidChannel(p.orderingChannel) : kControlChannel;
        sent = current ? *current : MakeSent(out);
        int g = 0;
        while (g < groupCount && (groups[g].reliability != reliability || groups[g].channel != channel)) ++g;
        if (g == groupCount) groups[groupCount++] = Group{reliability, channel, 0, kEntryHeaderBits};
        groups[g].mask = static_cast<uint8_t>(groups[g].mask | (1u << ch));
        // Each channel adds 32 bits for its length, which the receiver reads as a uint32, plus its
        // own bits. For example, channels 0 and 2 with 100 and 20 bits on the same reliability and
        // channel form one group with mask 5 and kEntryHeaderBits + 132 + 52 bits.
        groups[g].bits += 32 + out.GetNumberOfBitsUsed();
    }
    for (int g = 0; g < groupCount; ++g) {
        BatchGroup& batch = BatchFor(c, groups[g].reliability, groups[g].channel);
        // Closed before it would outgrow a datagram (one entry may go alone).
        const size_t bytes = batch.entries.GetNumberOfBytesUsed() + (groups[g].bits + 7) / 8;
        // The 3 bytes allow for what FlushBatch writes before the entries; an empty batch is never
        // flushed, so an oversized entry still goes out alone.
        if (batch.count > 0 && (bytes + 3 > kBatchBytes || batch.count == kMaxBatchEntries)) FlushBatch(c, batch);
        // The header as bytes: id, sequence, mask (every entry starts on
        // a byte, so that its channels are copied whole bytes at a time,
        // here and by the receiver).
        unsigned char header[8 + 4 + 1];
        StoreBigEndian(record.id, header);
        // The sequence rises once per entry for this pair; the receiver keeps the newest sequence
        // per channel and drops any entry that is not newer.
        StoreBigEndian(++pair.sequence, header + 8);
        header[12] = groups[g].mask;
        BitStream& out = batch.entries;
        out.WriteBytes(header, sizeof header);
        for (int ch = 0; ch < REPLICA_CHANNEL_COUNT; ++ch)
            if (groups[g].mask & (1u << ch)) WriteSubStream(out, p.outputBitstream[ch]);
        static const unsigned char kZeros[1] = {0};
        // The entry is padded to a byte boundary: with 45 bits used, the pad is 3 and brings it to
        // 48; with 48 bits used, the pad is 0.
        if (const BitSize pad = (8 - (out.GetNumberOfBitsUsed() & 7)) & 7) out.WriteBits(kZeros, pad);
        ++batch.count;
    }
}

inline ReplicaManager::Impl::BatchGroup& ReplicaManager::Impl::BatchFor(ConnectionRecord& c, PacketReliability reliability,
                                                                 char channel) {
    // There is one batch per reliability and ordering channel on each connection, found by linear
    // search and created on first use.
    for (BatchGroup& b : c.batches)
        if (b.reliability == reliability && b.channel == channel) return b;
    c.batches.emplace_back();
    BatchGroup& b = c.batches.back();
    b.reliability = reliability;
    b.channel = channel;
    return b;
}

inline void ReplicaManager::Impl::FlushBatch(ConnectionRecord& c, BatchGroup& batch) {
    if (batch.count == 0) return;
    // batchMessage is a reused buffer, so it is reset before each use.
    batchMessage.Reset();
    batchMessage.Write(ID_REPLICA_SERIALIZATION_BATCH);
    batchMessage.Write(batch.count);
    batchMessage.WriteStream(batch.entries);
    // A gone connection's entries are discarded, but the batch is still emptied.
    if (!c.gone) Send(c, batchMessage, batch.reliability, batch.channel);
    batch.entries.Reset();
    batch.count = 0;
}

inline void ReplicaManager::Impl::FlushBatches(ConnectionRecord& c) {
    for (BatchGroup& b : c.batches) FlushBatch(c, b);
}

void ReplicaManager::Impl::SerializationTick(uint32_t nowMs) {
    const HookVector<RecordPtr> records = SnapshotLocals();
    // Held for the whole tick: a callback that pops a connection marks it
    // gone, and its record stays valid until the batches are flushed.
    const HookVector<ConnectionPtr> candidates = connections;
    // Pairs are only added by the construction pass, never during a
    // tick, so their addresses hold until its end.
    struct Target {
        ConnectionRecord* connection;
        Pair* pair;
    };
    HookVector<Target> targets;
    targets.reserve(candidates.size());
    for (const RecordPtr& record : records) {
        if (record->gone) continue;
        // The pre-tick callback runs once per record per tick, before any connection is queried.
        record->replica->OnUserReplicaPreSerializeTick();
        if (record->gone) continue;
        targets.clear();
        for (const ConnectionPtr& c : candidates) {
            if (c->gone) continue;
            const Pair* found = record->PairOf(*c);
            if (!found || found->state != PairState::Constructed) continue;
            // A replica may ask to be destroyed on one connection: it is,
            // and it is not constructed there again.
            const bool destroy = record->replica->QueryDestruction(c->connection);
            if (record->gone) break;
            if (destroy) {
                SendDestructionTo(record, *c);
                if (record->gone) break;
                // The pair is looked up again, since the destruction callback may have popped the
                // connection; Never keeps the construction pass from constructing it again.
                if (Pair* again = record->PairOf(*c)) {
                    *again = Pair();
                    again->state = PairState::Never;
                }
                continue;
            }
            const SerializationQuery query = record->replica->QuerySerialization(c->connection);
            if (record->gone) break;
            if (query != SerializationQuery::CanSerialize) continue;
            // The pair is fetched after the callbacks rather than reusing found.
            if (Pair* pair = record->PairOf(*c)) targets.push_back({c.get(), pair});
        }
        if (record->gone || targets.empty()) continue;

        // A result for every connection is made once and reused; a
        // unique one is made again for each connection.
        SerializeParameters shared;
        // After the first broadcast result, the remaining targets reuse it without calling
        // Serialize; targets served before it keep their own results.
        bool haveShared = false;
        bool sharedForced = false;
        // Serialize is the only callback below; pairs stay where they are
        // while it runs unless it pops a connection (which marks it gone).
        for (const Target& target : targets) {
            if (record->gone) break;
            ConnectionRecord& c = *target.connection;
            if (c.gone) continue;
            if (haveShared) {
                SendSerialization(*record, c, *target.pair, shared, sharedForced, true);
                continue;
            }
            SerializeParameters p;
            p.destinationConnection = c.connection;
            p.curTimeMs = nowMs;
            const SerializationResult result = record->replica->Serialize(&p);
            if (record->gone) break;
            if (c.gone || result == SERIALIZE_DO_NOT) continue;
            // Always-identically also bypasses the unchanged check; both identical results count
            // for every connection.
            const bool force = result == SERIALIZE_ALWAYS_IDENTICALLY;
            const bool forEveryone = result == SERIALIZE_BROADCAST_IDENTICALLY || result == SERIALIZE_ALWAYS_IDENTICALLY;
            if (forEveryone) {
                // The version of each channel that every connection gets:
                // the last one when nothing changed, so that pairs that
                // have it see so at once.
                for (int ch = 0; ch < REPLICA_CHANNEL_COUNT; ++ch) {
                    const BitStream& out = p.outputBitstream[ch];
                    SentPtr& version = record->shared[ch];
                    // An empty channel clears the shared version; an equal one keeps the old
                    // pointer, so pairs that already hold it match by pointer.
                    if (out.GetNumberOfBitsUsed() == 0) version.reset();
                    else if (!version || !version->Equals(out)) version = MakeSent(out);
                }
            }
            SendSerialization(*record, c, *target.pair, p, force, forEveryone);
            if (forEveryone) {
                // Copying the parameters keeps the output streams for the remaining targets.
                shared = p;
                haveShared = true;
                sharedForced = force;
            }
        }
    }
    // Batches are flushed only after every record, so one connection's entries from all replicas
    // travel together.
    for (const ConnectionPtr& c : candidates) FlushBatches(*c);
}

void ReplicaManager::Impl::PopConnection(const ConnectionPtr& c, bool broadcast) {
    // The connection is marked gone first, so loops holding it, such as a running tick, skip it
    // from now on.
    c->gone = true;
    connections.erase(std::remove(connections.begin(), connections.end(), c), connections.end());
    for (auto& entry : locals)
        if (Pair* pair = entry.second->PairOf(*c)) *pair = Pair();
    // The slot is freed only if it still refers to this record.
    if (c->slot < bySlot.size() && bySlot[c->slot] == c.get()) {
        bySlot[c->slot] = nullptr;
        freeSlots.push_back(c->slot);
    }

    HookVector<RecordPtr> records = SnapshotLocals();
    for (const auto& entry : c->received) records.push_back(entry.second);
    for (const auto& entry : byReplica)
        if (!entry.second->local && entry.second->source != c.get()) records.push_back(entry.second);

    for (const RecordPtr& record : records) {
        if (record->gone) continue;
        Replica* replica = record->replica;
        const PopAction action = replica->QueryActionOnPopConnection(c->connection);
        if (record->gone) continue;
        if (action == PopAction::DoNothing) {
            // A kept replica that came from c stays registered but loses its source.
            if (record->source == c.get()) {  // keep it, as an orphan
                c->received.erase(record->id);
                record->source = nullptr;
            }
            replica->OnPoppedConnection(c->connection);
            continue;
        }
        // Destructions are broadcast only for local replicas, and only when asked to;
        // ReleaseAllConnections passes false.
        if (action == PopAction::DeleteAndBroadcastDestruction && broadcast && record->local) {
            SendDestruction(record);
            if (record->gone) continue;
        }
        Drop(record);
        // Any action other than DoNothing drops the record before the replica is freed, so the
        // manager holds no pointer to freed memory.
        replica->DeallocReplica(c->connection);
    }
    // Records added to received by a callback during the pop are cut loose as well.
    for (auto& entry : c->received) entry.second->source = nullptr;  // left by a callback
    c->received.clear();
}

void ReplicaManager::Impl::ReleaseConnection(const ConnectionPtr& c, bool broadcast) {
    PopConnection(c, broadcast);
    if (autoDestroy && c->connection) owner->DeallocConnection(c->connection);
    // The pointer is cleared because copies of this record held elsewhere can outlive the
    // connection object.
    c->connection = nullptr;
}

void ReplicaManager::Impl::ReleaseAllConnections() {
    // A copy is iterated because each release erases its connection from connections.
    const HookVector<ConnectionPtr> all = connections;
    for (const ConnectionPtr& c : all)
        if (!c->gone) ReleaseConnection(c, false);
}

}  // namespace Net
