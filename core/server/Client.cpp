/*
 * Sets up the network peer in server or client mode and pumps its packets. The constructor creates
 * the replica manager, attaches it to the started peer and lets it manage connections. Each
 * connection it allocates is a ConnectionImpl holding the owning Client, whose AllocReplica turns
 * an arriving type name into an entity through the global entity manager. Update drains every
 * waiting packet on the calling thread, printing a console line for connection events before
 * handing the packet to the listener and releasing it. The destructor undoes the setup in reverse
 * order.
 */
#include "core/server/Client.h"

#include <fstream>

#include "core/ConsoleOutput.h"
#include "entities/BaseEntity.h"
#include "entities/EntityManager.h"

namespace Tav {

// ---------------------------------------------------------------- connections

ConnectionImpl::ConnectionImpl(const Net::SystemAddress& address, Net::Guid guid, Client* owner)
    : Net::Connection(address, guid), owner_(owner) {}

ConnectionImpl::~ConnectionImpl() = default;

Net::Replica* ConnectionImpl::AllocReplica(Net::BitStream* allocationIdBitstream, Net::ReplicaManager*) {
    Net::String typeName;
    if (!allocationIdBitstream || !typeName.Deserialize(allocationIdBitstream))
        typeName = Net::String();  // unreadable: the empty name, which makes nothing
    // Exactly "Player" or "PhysicsEntity"; any other name makes nothing and
    // the construction is ignored.
    return g_entityManager.CreateByTypeName(typeName.C_String(), owner_);
}

ReplicaManagerImpl::ReplicaManagerImpl(Client* owner) : owner_(owner) {}

ReplicaManagerImpl::~ReplicaManagerImpl() = default;

Net::Connection* ReplicaManagerImpl::AllocConnection(const Net::SystemAddress& address, Net::Guid guid) const {
    return new ConnectionImpl(address, guid, owner_);
}

void ReplicaManagerImpl::DeallocConnection(Net::Connection* connection) const { delete connection; }

// ------------------------------------------------------------------ endpoint

Client::Client(IClientCallback* listener, bool isServer, uint16_t port) : isServer_(isServer), listener_(listener) {
    replicaManager_ = new ReplicaManagerImpl(this);
    peer_ = Net::Peer::GetInstance();
    replicaManager_->SetNetworkIdManager(&networkIdManager_);
    if (isServer_) {
        Net::SocketDescriptor descriptor(port, "");
        peer_->Startup(kMaxConnections, &descriptor, 1, -99999);
        peer_->AttachPlugin(replicaManager_);
        peer_->SetMaximumIncomingConnections(kMaxConnections);
        peer_->SetMaximumIncomingMessageSize(kMaxClientMessageBytes);
        peer_->SetIncomingBudget(kClientBytesPerSecond, kClientBurstBytes, kAddressBytesPerSecond, kAddressBurstBytes);
        peer_->SetTimeoutTime(kConnectionTimeoutMs, Net::UNASSIGNED_SYSTEM_ADDRESS);
    } else {
        // A client binds port 0 so the system picks its local port; the port argument is the
        // server's port to connect to.
        Net::SocketDescriptor descriptor(0, "");
        peer_->Startup(1, &descriptor, 1, -99999);
        peer_->AttachPlugin(replicaManager_);
        // When connection.cfg is missing or blank, the empty host is still passed to Connect.
        const std::string host = ReadServerHost();
        peer_->Connect(host.c_str(), port, nullptr, 0, nullptr, 0, 12, 500, 0);
        peer_->SetOccasionalPing(true);
    }
    replicaManager_->SetAutoManageConnections(true, true);
}

// The plugin is detached before the peer is destroyed and deleted only afterwards, so the peer
// never points at a freed replica manager.
Client::~Client() {
    peer_->DetachPlugin(replicaManager_);
    Net::Peer::DestroyInstance(peer_);
    peer_ = nullptr;
    delete replicaManager_;
    replicaManager_ = nullptr;
}

Net::Guid Client::GetMyGUID() { return peer_->GetMyGUID(); }

bool Client::IsServer() { return isServer_; }

void Client::Update() {
    // Receive returns null once no packet waits, which ends the drain; packets arriving meanwhile
    // are taken in the same call.
    for (Net::Packet* p = peer_->Receive(); p; p = peer_->Receive()) {
        PrintConnectionEvent(p, isServer_);
        if (listener_)
            listener_->OnPacket(p);
        // Each packet is released as soon as the listener returns, so neither the listener nor the
        // printer may keep its pointer.
        peer_->DeallocatePacket(p);
    }
}

std::string Client::ReadServerHost(const std::string& path) {
    std::ifstream in(path);
    std::string word;
    if (!in || !(in >> word))
        return std::string();
    return word;
}

const char* Client::ConnectionEventLine(unsigned char id, bool isServer) {
    switch (id) {
    case Net::ID_CONNECTION_REQUEST_ACCEPTED:
        return "Our connection request has been accepted.";
    case Net::ID_NEW_INCOMING_CONNECTION:
        return "A connection is incoming.";
    case Net::ID_NO_FREE_INCOMING_CONNECTIONS:
        return "The server is full.";
    case Net::ID_DISCONNECTION_NOTIFICATION:
        return isServer ? "A client has disconnected." : "We have been disconnected.";
    case Net::ID_CONNECTION_LOST:
        return isServer ? "A client lost the connection." : "Connection lost.";
    case Net::ID_REMOTE_DISCONNECTION_NOTIFICATION:
        return "Another client has disconnected.";
    case Net::ID_REMOTE_CONNECTION_LOST:
        return "Another client has lost the connection.";
    case Net::ID_REMOTE_NEW_INCOMING_CONNECTION:
        return "Another client has connected.";
    // Every identifier not listed here, the game's own messages included, prints nothing.
    default:
        return nullptr;
    }
}

void Client::PrintConnectionEvent(const Net::Packet* packet, bool isServer) {
    // The identifier is the first byte, so a packet without bytes has nothing to look up and
    // prints nothing.
    if (!packet || packet->length == 0 || !packet->data)
        return;
    if (const char* line = ConnectionEventLine(packet->data[0], isServer))
        PrintConsoleLine(line);
}

}  // namespace Tav
