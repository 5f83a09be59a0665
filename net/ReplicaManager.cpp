// The replica manager's public face: Replica, Connection, the manager's calls
// and its plug-in callbacks. Its inner workings are in
// net/ReplicaManagerImpl.h, which lists where each concern lives.
#include "net/ReplicaManager.h"

#include "net/ReplicaManagerImpl.h"

namespace Net {

using namespace ReplicaParts;

// ---------------------------------------------------------------- Replica

Replica::Replica() = default;

Replica::~Replica() {
    if (ReplicaManager* manager = replicaManager_.load()) manager->Dereference(this);
}

ConstructionQuery Replica::QueryConstruction_ServerConstruction(Connection*, bool isThisTheServer) {
    return isThisTheServer ? ConstructionQuery::SendConstruction : ConstructionQuery::NeverConstruct;
}

bool Replica::QueryRemoteConstruction_ServerConstruction(Connection*, bool isThisTheServer) {
    return !isThisTheServer;
}

SerializationQuery Replica::QuerySerialization_ServerSerializable(Connection*, bool isThisTheServer) {
    return isThisTheServer ? SerializationQuery::CanSerialize : SerializationQuery::NeverSerialize;
}

PopAction Replica::QueryActionOnPopConnection_Server(Connection* droppedConnection) const {
    if (droppedConnection && droppedConnection->GetGuid() == creatingSystemGuid_)
        return PopAction::DeleteAndBroadcastDestruction;
    return PopAction::DoNothing;
}

void Replica::BroadcastDestruction() {
    if (ReplicaManager* manager = replicaManager_.load()) manager->BroadcastDestruction(this);
}

// ---------------------------------------------------------------- Connection

Connection::Connection(const SystemAddress& address, Guid guid) : address_(address), guid_(guid) {}
Connection::~Connection() = default;

SerializeParameters::SerializeParameters() {
    for (PacketReliability& r : reliability) r = RELIABLE_ORDERED;
}

// ---------------------------------------------------------------- ReplicaManager

ReplicaManager::ReplicaManager() : impl_(std::make_unique<Impl>(this)) {}

ReplicaManager::~ReplicaManager() {
    Impl& impl = *impl_;
    std::lock_guard<std::recursive_mutex> lock(impl.mutex);
    {
        std::lock_guard<std::mutex> queueLock(impl.queueMutex);
        for (Replica* replica : impl.pendingReferences) replica->replicaManager_ = nullptr;
        impl.pendingReferences.clear();
    }
    // Received replicas belong to the manager and are given back; the
    // application's own ones are only let go.
    HookVector<Impl::RecordPtr> records;
    for (const auto& entry : impl.byReplica) records.push_back(entry.second);
    for (const Impl::RecordPtr& record : records) {
        if (record->gone) continue;
        Replica* replica = record->replica;
        Connection* source = record->source ? record->source->connection : nullptr;
        const bool owned = !record->local;
        impl.Drop(record);
        if (owned) replica->DeallocReplica(source);
    }
    // The connection factory is gone with the derived object: connections
    // still held (the manager was never detached) are deleted directly.
    for (const Impl::ConnectionPtr& c : impl.connections) {
        c->gone = true;
        delete c->connection;
    }
    impl.connections.clear();
}

void ReplicaManager::SetNetworkIdManager(NetworkIdManager* manager) {
    impl_->ids = manager ? manager : &impl_->ownIds;
}

NetworkIdManager* ReplicaManager::GetNetworkIdManager() const { return impl_->ids.load(); }

void ReplicaManager::SetAutoManageConnections(bool autoCreate, bool autoDestroy) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->autoCreate = autoCreate;
    impl_->autoDestroy = autoDestroy;
}

void ReplicaManager::SetAutoSerializeInterval(int intervalMs) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->intervalMs = intervalMs;
}

void ReplicaManager::Reference(Replica* replica) {
    if (!replica) return;
    NetworkIdManager* ids = impl_->ids.load();
    std::lock_guard<std::mutex> lock(impl_->queueMutex);
    ReplicaManager* current = replica->replicaManager_.load();
    if (current && current != this) return;  // it belongs to another manager
    if (std::find(impl_->pendingReferences.begin(), impl_->pendingReferences.end(), replica) !=
        impl_->pendingReferences.end())
        return;
    if (!current && (replica->GetNetworkID() == UNASSIGNED_NETWORK_ID || replica->GetNetworkIDManager() != ids))
        ids->Assign(replica);
    replica->replicaManager_ = this;
    impl_->pendingReferences.push_back(replica);
    impl_->hasPending = true;
}

// Takes a replica out of the manager; with sendDestruction, a replica of this
// peer is first destroyed on every connection where it exists (a received one
// was constructed nowhere by this peer and just leaves).
void ReplicaManager::Release(Replica* replica, bool sendDestruction) {
    if (!replica) return;
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    if (replica->replicaManager_.load() != this) return;
    impl_->RemovePending(replica);
    auto found = impl_->byReplica.find(replica);
    if (found != impl_->byReplica.end()) {
        const Impl::RecordPtr record = found->second;
        if (sendDestruction && record->local) impl_->SendDestruction(record);
        impl_->Drop(record);
    }
    replica->replicaManager_ = nullptr;
}

void ReplicaManager::Dereference(Replica* replica) { Release(replica, false); }

void ReplicaManager::BroadcastDestruction(Replica* replica) { Release(replica, true); }

unsigned ReplicaManager::GetReplicaCount() const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    std::lock_guard<std::mutex> queueLock(impl_->queueMutex);
    size_t count = impl_->byReplica.size();
    for (Replica* replica : impl_->pendingReferences) count += impl_->byReplica.count(replica) == 0;
    return static_cast<unsigned>(count);
}

unsigned ReplicaManager::GetConnectionCount() const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    return static_cast<unsigned>(impl_->connections.size());
}

Connection* ReplicaManager::GetConnectionByGuid(Guid guid) const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    const Impl::ConnectionPtr c = impl_->FindConnection(guid);
    return c ? c->connection : nullptr;
}

void ReplicaManager::OnAttach() {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->constructionPassDue = true;
}

void ReplicaManager::OnDetach() {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->ReleaseAllConnections();
}

void ReplicaManager::OnPeerShutdown() {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->ReleaseAllConnections();
}

void ReplicaManager::Update() {
    Impl& impl = *impl_;
    std::lock_guard<std::recursive_mutex> lock(impl.mutex);
    impl.TakePendingReferences();
    bool tick = false;
    const Clock::time_point now = Clock::now();
    if (impl.intervalMs >= 0 && now - impl.lastTick >= std::chrono::milliseconds(impl.intervalMs)) {
        tick = true;
        // Ticks keep their schedule: a tick that comes late does not put the
        // next one off (a busy loop would otherwise stretch every interval by
        // its own delay). One that is more than a whole interval late starts
        // the schedule again from now, so that no burst of ticks catches up.
        const auto interval = std::chrono::milliseconds(impl.intervalMs);
        impl.lastTick += interval;
        if (now - impl.lastTick >= interval) impl.lastTick = now;
    }
    // Constructions go out as soon as a replica or a connection arrives;
    // replicas that answered NoAction are asked again at every tick.
    if (impl.constructionPassDue || (tick && impl.constructionRetryDue)) impl.ConstructionPass();
    if (tick) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - impl.start).count();
        impl.SerializationTick(static_cast<uint32_t>(ms));
    }
}

PluginReceiveResult ReplicaManager::OnReceive(Packet* packet) {
    if (!packet || !packet->data || packet->length == 0) return RR_CONTINUE_PROCESSING;
    const uint8_t messageId = packet->data[0];
    if (messageId < ID_REPLICA_FIRST || messageId > ID_REPLICA_LAST) return RR_CONTINUE_PROCESSING;
    Impl& impl = *impl_;
    std::lock_guard<std::recursive_mutex> lock(impl.mutex);
    const Impl::ConnectionPtr c = impl.FindConnection(packet->guid);
    if (c && c->connection) {
        BitStream in(packet->data, packet->length, false);
        in.IgnoreBits(8);
        switch (messageId) {
            case ID_REPLICA_CONSTRUCTION: impl.OnConstruction(c, in); break;
            case ID_REPLICA_DESTRUCTION: impl.OnDestruction(c, in); break;
            case ID_REPLICA_SERIALIZATION: impl.OnSerialization(c, in); break;
            case ID_REPLICA_SERIALIZATION_BATCH: impl.OnSerializationBatch(c, in); break;
            default: break;  // reserved
        }
    }
    return RR_STOP_PROCESSING_AND_DEALLOCATE;
}

void ReplicaManager::OnNewConnection(const SystemAddress& address, Guid guid, bool) {
    Impl& impl = *impl_;
    std::lock_guard<std::recursive_mutex> lock(impl.mutex);
    if (!impl.autoCreate || impl.FindConnection(guid)) return;
    Connection* connection = AllocConnection(address, guid);
    if (!connection) return;
    auto c = MakeHookShared<Impl::ConnectionRecord>();
    c->connection = connection;
    c->guid = guid;
    c->slot = impl.TakeSlot(c.get());
    impl.connections.push_back(c);
    impl.constructionPassDue = true;
}

void ReplicaManager::OnClosedConnection(const SystemAddress&, Guid guid, LostConnectionReason) {
    Impl& impl = *impl_;
    std::lock_guard<std::recursive_mutex> lock(impl.mutex);
    const Impl::ConnectionPtr c = impl.FindConnection(guid);
    if (c) impl.ReleaseConnection(c, true);
}

}  // namespace Net
