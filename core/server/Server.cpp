#include "core/server/Server.h"

#include <chrono>
#include <exception>

#include "core/ConsoleOutput.h"
#include "entities/EntityManager.h"
#include "entities/Player.h"
#include "scripting/ServerCommander.h"
#include "world/ColourTable.h"
#include "world/ScratchBuffers.h"

namespace Tav {

Server* g_server = nullptr;

namespace {
constexpr int kAutoSerializeIntervalMs = 33;
// With a thread stuck in a script, how long the stop waits for each of the
// others: they only have to notice that they should end.
constexpr std::chrono::seconds kOtherThreadsGrace(3);
using Clock = std::chrono::steady_clock;
// While messages wait, the network thread gives their connections a turn at
// least this often, also while the peer has more to hand it.
constexpr std::chrono::milliseconds kWaitingTurnsEvery(1);
// A drain of the peer ends after this long, so that the spawn notices
// taken before it go out whatever keeps coming.
constexpr std::chrono::milliseconds kDrainSlice(20);
}  // namespace

Server::Server() : physicsManager_(), client_(nullptr), chunker_(this) {}

Server::~Server() {
    // Start without Stop must not leave a running thread or an open
    // endpoint behind.
    if (networkThread_.Joinable()) {
        netRunning_ = false;
        networkThread_.Join();
    }
    delete client_;
    client_ = nullptr;  // the chunk manager's threads end after this body
}

void Server::Start() {
    ColourTable::Build();
    AllocateScratchBuffers();
    physicsManager_.InitWorld();
    physicsManager_.Start();
    chunker_.Start();
    Player::SetOccupancy(&chunker_);
    client_ = new Client(this, true);
    client_->GetReplicaManager()->SetAutoSerializeInterval(kAutoSerializeIntervalMs);
    netRunning_ = true;
    networkThread_.Start([this] { NetworkLoop(); });
}

Server::StopReport Server::Stop(std::thread::id stuck) {
    StopReport report;
    const bool bounded = stuck != std::thread::id();
    const Clock::time_point others = bounded ? Clock::now() + kOtherThreadsGrace : Clock::time_point::max();
    auto deadlineFor = [&](std::thread::id thread) { return thread == stuck ? Clock::now() : others; };

    netRunning_ = false;
    // A shut-down asked for from the network thread itself cannot wait for it.
    if (networkThread_.Joinable() && !networkThread_.IsCurrent()) {
        // One that has not ended runs on in OnPacket (the destructor would
        // join it): the process ends instead.
        networkThread_.JoinBy(deadlineFor(networkThread_.Id()));
    }
    physicsManager_.Stop();
    Player::SetOccupancy(nullptr);
    // After this the chunk manager calls nothing of this server any more: its
    // worker has ended (or is left in a script) and its store is closed and
    // drained, so the store thread sends nothing more.
    chunker_.StopWithin(deadlineFor(chunker_.WorkerId()));
    report.chunksLost = chunker_.ChunksLostAtStop();
    try {
        chunker_.CloseDatabase();
    } catch (const std::exception& e) {
        // The rows are written already; bring the rest down all the same so
        // that the peers see the connections close.
        PrintErrorLine(std::string("Shut-down: ") + e.what());
        report.databaseClosed = false;
    }
    if (bounded) {
        // A thread that runs on may reach the physics world, the scratch
        // buffers, the endpoint and the chunks through its script: they all
        // stay. Only the connections are closed.
        report.threadsLeft = true;
        TellPeersClosing();
        return report;
    }
    physicsManager_.Shutdown();
    FreeScratchBuffers();
    TakeSpawnNotices();  // their peers are gone with the endpoint
    Client* endpoint = nullptr;
    {
        std::lock_guard<std::mutex> lock(endpointMutex_);
        endpoint = client_;
        client_ = nullptr;
    }
    delete endpoint;
    return report;
}

void Server::TellPeersClosing() {
    // The peer closes every connection gracefully, waits a moment for the
    // closes to go out and stops its own thread, but stays allocated: a
    // network thread left in OnPacket gives its packet back to it later, and
    // sends from threads left running find no connection. (The peer takes a
    // shut-down beside its receiving thread: what that thread holds is freed
    // with the peer, never before.)
    if (client_ && client_->GetPeer()) client_->GetPeer()->Shutdown();
}

void Server::NetworkLoop() {
    Net::Peer* peer = client_->GetPeer();
    const bool isServer = client_->IsServer();
    while (netRunning_) {
        // Taken before the drain: the first Receive below runs the replica
        // manager's update, which sends the constructions of these players.
        const std::vector<SpawnNotice> notices = TakeSpawnNotices();
        bool worked = ServeWaiting();
        // The drain gives the waiting connections their turns too, and ends
        // after a while so that the notices go out whatever keeps coming.
        const Clock::time_point drainEnd = Clock::now() + kDrainSlice;
        Clock::time_point turnsDue = Clock::now() + kWaitingTurnsEvery;
        for (Net::Packet* p = peer->Receive(); p; p = peer->Receive()) {
            worked = true;
            Client::PrintConnectionEvent(p, isServer);
            OnPacket(p);
            peer->DeallocatePacket(p);
            if (!netRunning_) break;  // a stop does not wait for what is queued
            const Clock::time_point now = Clock::now();
            if (now >= drainEnd) break;
            if (now >= turnsDue && !waiting_.Empty()) {
                ServeWaiting();
                turnsDue = Clock::now() + kWaitingTurnsEvery;
            }
        }
        SendSpawnNotices(notices);
        // No pause between drains; only let other threads of this core run.
        if (!worked && notices.empty())
            std::this_thread::yield();
    }
}

void Server::CollectScriptGarbage() { g_serverCommander.CollectGarbage(); }

void Server::UpdateHeldItems(double dt) { g_serverCommander.UpdateHeldItems(dt); }

void Server::ForEachPlayerPosition(const std::function<void(const Vector3&)>& visit) {
    g_entityManager.ForEachPlayerLocked([&visit](const std::vector<Player*>& players) {
        for (Player* player : players)
            visit(player->CopyPlayerState(true).motion.position);
    });
}

}  // namespace Tav
