// The replica manager's receiving side: constructions, destructions and
// serialisations (alone or in batches) that arrive from a connection. Runs
// under the manager's mutex (see net/ReplicaManagerImpl.h, which lists where
// the other concerns live).
#include "net/ReplicaManagerImpl.h"

namespace Net {

using namespace ReplicaParts;

void ReplicaManager::Impl::OnConstruction(const ConnectionPtr& c, BitStream& in) {
    NetworkId id = 0;
    BitStream allocation, construction;
    if (!in.Read(id) || !ReadSubStream(in, allocation) || !ReadSubStream(in, construction)) return;
    if (id == UNASSIGNED_NETWORK_ID || c->received.count(id)) return;  // duplicate or bogus
    Replica* replica = c->connection->AllocReplica(&allocation, owner);
    if (!replica) return;
    if (byReplica.count(replica) || c->gone) return;  // the factory handed out one we hold
    if (!replica->QueryRemoteConstruction(c->connection)) {
        replica->DeallocReplica(c->connection);
        return;
    }
    replica->creatingSystemGuid_ = c->guid;
    ids.load()->Register(replica, id);
    replica->replicaManager_ = owner;
    if (!replica->DeserializeConstruction(&construction, c->connection)) {
        replica->replicaManager_ = nullptr;
        RemovePending(replica);
        replica->DeallocReplica(c->connection);
        return;
    }
    if (c->gone || c->received.count(id) || byReplica.count(replica)) {  // a callback got in the way
        replica->replicaManager_ = nullptr;
        RemovePending(replica);
        replica->DeallocReplica(c->connection);
        return;
    }
    auto record = MakeHookShared<Record>();
    record->replica = replica;
    record->id = id;
    record->local = false;
    record->source = c.get();
    c->received[id] = record;
    byReplica[replica] = record;
    replica->PostDeserializeConstruction(c->connection);
}

void ReplicaManager::Impl::OnDestruction(const ConnectionPtr& c, BitStream& in) {
    NetworkId id = 0;
    BitStream body;
    if (!in.Read(id) || !ReadSubStream(in, body)) return;
    auto found = c->received.find(id);
    if (found == c->received.end()) return;
    const RecordPtr record = found->second;
    Replica* replica = record->replica;
    const bool accepted = replica->DeserializeDestruction(&body, c->connection);
    if (record->gone) return;
    if (accepted) {
        replica->PreDestruction(c->connection);
        if (record->gone) return;
    }
    // Refused or not, nothing of this replica will arrive again: it leaves
    // the manager. A refused destruction leaves the object to the application.
    Drop(record);
    if (accepted) replica->DeallocReplica(c->connection);
}

bool ReplicaManager::Impl::OnSerializationEntry(const ConnectionPtr& c, BitStream& in) {
    NetworkId id = 0;
    uint32_t sequence = 0;
    uint8_t mask = 0;
    if (!in.Read(id) || !in.Read(sequence) || !in.Read(mask)) return false;
    auto found = c->received.find(id);
    if (found == c->received.end()) {  // unknown, or not constructed yet
        for (int ch = 0; ch < REPLICA_CHANNEL_COUNT; ++ch) {
            uint32_t bits = 0;
            if ((mask & (1u << ch)) && (!in.Read(bits) || !in.IgnoreBits(bits))) return false;
        }
        return true;
    }
    DeserializeParameters p;
    p.sourceConnection = c->connection;
    for (int ch = 0; ch < REPLICA_CHANNEL_COUNT; ++ch)
        if ((mask & (1u << ch)) && !ReadSubStream(in, p.serializationBitstream[ch])) return false;
    const RecordPtr record = found->second;
    bool any = false;
    for (int ch = 0; ch < REPLICA_CHANNEL_COUNT; ++ch) {
        if (!(mask & (1u << ch))) continue;
        if (!SequenceNewer(sequence, record->lastSequence[ch])) {  // overtaken by a newer one
            p.serializationBitstream[ch].Reset();
            continue;
        }
        record->lastSequence[ch] = sequence;
        p.bitstreamWrittenTo[ch] = true;
        any = true;
    }
    if (any) record->replica->Deserialize(&p);
    return true;
}

void ReplicaManager::Impl::OnSerializationBatch(const ConnectionPtr& c, BitStream& in) {
    uint16_t count = 0;
    if (!in.Read(count)) return;
    const BitSize start = in.GetReadOffset();
    for (uint16_t i = 0; i < count; ++i)
        if (!SkipEntry(in) || !SkipToByte(in)) return;
    in.SetReadOffset(start);
    for (uint16_t i = 0; i < count && !c->gone; ++i)
        if (!OnSerializationEntry(c, in) || !SkipToByte(in)) return;
}

}  // namespace Net
