#pragma once
// The running server: owns the physics manager, the chunk manager and the
// network endpoint, starts and stops their threads in a fixed order, and runs
// the network thread, which drains the peer, prints the connection events
// and hands every packet to OnPacket.
#include <atomic>
#include <cstddef>
#include <map>
#include <string>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/IClientCallback.h"
#include "core/WatchedThread.h"
#include "core/server/Client.h"
#include "core/server/CommandShares.h"
#include "core/server/DesignImport.h"
#include "core/server/ImportRecords.h"
#include "core/server/WaitingMessages.h"
#include "entities/PhysicsManager.h"
#include "math/Vector3.h"
#include "net/Types.h"
#include "scripting/IScriptServer.h"
#include "scripting/ServerCommand.h"
#include "world/Chunk.h"
#include "world/IChunkHost.h"
#include "world/ServerChunker.h"

namespace Tav {

// The longest command line that a client may send: an import of the largest
// design that the server takes, with room for the command's name, quotes
// and blanks. A longer one is refused before anything is done with it.
inline constexpr size_t kMaxClientCommandBytes = kMaxDesignBase64Chars + 256;

class Server : public IClientCallback, public IChunkHost, public IScriptServer {
public:
    // Opens "world.db" (through the chunk manager); starts nothing.
    Server();
    ~Server() override;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Colour table, scratch buffers, physics world and thread, chunk worker,
    // endpoint (UDP port 37373), serialisation interval, network thread.
    void Start();

    // What a stop achieved.
    struct StopReport {
        bool databaseClosed = true;  // false: the close failed (reported on standard error)
        size_t chunksLost = 0;       // chunks whose latest change could not be stored
        bool threadsLeft = false;    // a thread was left running (see Stop)
        bool Clean() const { return databaseClosed && chunksLost == 0 && !threadsLeft; }
        explicit operator bool() const { return Clean(); }
    };
    // Network thread, physics thread, chunk worker, database, physics world,
    // scratch buffers, endpoint. A failed close of the database is reported
    // and the rest is still brought down.
    //
    // With stuck, the thread that holds the Lua state and may never come
    // back (a script that does not stop): the stop does not wait for it, and
    // waits for every other thread for a few seconds at most. Everything
    // queued for the store is still stored and the database closed, and the
    // peers are told that the connection closes; but nothing that a thread
    // left running may touch is freed (physics world, scratch buffers,
    // endpoint, chunks), so the server must not be destroyed afterwards:
    // the process ends instead.
    StopReport Stop(std::thread::id stuck = std::thread::id());

    // Body of the network thread.
    void NetworkLoop();

    // Network thread: one packet of the peer (core/server/ServerPackets.cpp).
    // A client's game message is carried out at once unless it has to wait
    // (see CarryOut): then it, and every later message of its connection,
    // waits in order (WaitingMessages) and is carried out as soon as it can
    // be, in turn with the other waiting connections. A connection that
    // would keep more waiting than the limits allow is closed.
    void OnPacket(Net::Packet* packet) override;

    // What became of a client's message.
    enum class Outcome {
        Done,   // carried out, ignored or dropped: it is over
        Later,  // nothing of it was done; it must wait
    };
    // Network thread: carries out one of a client's game messages (130 to
    // 136), unless it cannot be yet: a chunk request while its sender's
    // share of the request queue is full; an edit while its sender's share
    // of the store queue is full; a command while the scripts are busy or
    // the commands of all hosts have spent their share of the thread.
    Outcome CarryOut(const Net::Packet& packet);
    // Network thread: removes, unreplicates and deletes the player of a peer
    // that has gone (nothing when it has none).
    void OnPlayerDisconnected(Net::Guid guid);
    // Network thread, at a connection event: a new connection of the GUID
    // gets the next connection number, which its spawn request and spawn
    // notice carry; a closed one is forgotten, so that a spawn or a notice
    // still on its way for it is dropped.
    uint64_t OpenConnection(Net::Guid guid);
    void CloseConnection(Net::Guid guid);
    // The height (world units) at which a box of cells spawns: the bottom of
    // the lowest window of rows, as tall as the box, that holds an occupied
    // cell, searched from the top of the world down; -0.96 when none does.
    double FindSpawnHeight(const Vector3i& min, const Vector3i& max);

    // Script method: drops a physics entity at height 30 above the first
    // registered player (nothing without a player: false), owned by the
    // server's own GUID, gives it a body and hands it to the replica manager.
    // Safe from any thread while the server runs.
    bool SpawnPhysicsEntity() override;
    // Script methods: design imports and their undo, safe from any thread
    // (core/server/ServerScriptMethods.cpp). Each sends the chunks it changed
    // to every peer in one ID_CHUNK_DATA, also when there are none; nothing
    // is sent when a chunk could not be stored (the chunk store reports it).
    // They print nothing themselves; the parser writes its line to the
    // debugger output. Each returns the text of what it did, as far as it is
    // known when it returns: the bricks are then in the world, their store
    // and the message to the peers follow on the store thread.
    //
    // "test.lxfml" from the working folder at the cell (16, 16, 0); no undo.
    std::string ImportTestLXFML() override;
    // A Base64 design beside the sender's player (nothing without one),
    // remembered for the sender's undo, also when nothing of it landed.
    std::string ImportBase64LXFML(ServerCommandConnector& connector, const std::string& text) override;
    // Takes the sender's last Base64 design out again and forgets it.
    // Nothing without a player or a record.
    std::string UndoImportLXFML(ServerCommandConnector& connector) override;

    // IChunkHost: what the chunk worker calls.
    void SendChunks(const TouchedSet& chunks, const Net::AddressOrGuid& target, int priority,
                    bool broadcast) override;
    void SendChunkEntries(uint32_t count, const Net::BitStream& body, const Net::AddressOrGuid& target, int priority,
                          bool broadcast) override;
    // Makes the player of the connection, if it is still the GUID's
    // connection and the GUID has no player, and queues its notice.
    void SpawnPlayer(Net::Guid guid, uint64_t connection, const Vector3& position) override;
    void CollectScriptGarbage() override;
    void UpdateHeldItems(double dt) override;
    void ForEachPlayerPosition(const std::function<void(const Vector3&)>& visit) override;

    // The endpoint, from Start to Stop. The threads that use it (network
    // thread, chunk worker and store thread, script methods) are stopped
    // before it goes; the chunk messages take it under endpointMutex_.
    Client* GetClient() const { return client_; }
    ServerChunker& GetChunker() { return chunker_; }
    PhysicsManager& GetPhysicsManager() { return physicsManager_; }

private:
    // Fields in this order: destruction takes the network thread (joined),
    // the chunk manager, then the physics manager.
    PhysicsManager physicsManager_;
    Client* client_ = nullptr;  // owned; from Start to Stop
    ServerChunker chunker_;
    // Runs NetworkLoop; its end can be awaited with a deadline.
    WatchedThread networkThread_;
    std::atomic<bool> netRunning_{false};

    // The last Base64 import of each sender, for its undo (an undo leaves
    // the empty record), kept after the sender's player has left within the
    // bounds of ImportRecords. importMutex_ guards it and serialises the
    // import methods, so that a record always describes what its stamping
    // did. Lock order: after the Lua lock, before the chunk manager's
    // residencyMutex; no script runs while it is held.
    std::mutex importMutex_;
    ImportRecords importUndo_;
    // Tests look at the import records under importMutex_.
    friend struct ServerImportRecordsAccess;

    // Closes every connection gracefully without freeing the endpoint.
    void TellPeersClosing();

    // Guards the pointer client for the chunk messages' sends (leaf: only
    // the network library's own locks are taken under it): Stop detaches
    // the endpoint under it before deleting it, so that a send from the
    // chunk manager's threads either is over or finds none.
    std::mutex endpointMutex_;

    // Spawn notices (ID_PLAYER_SPAWNED) waiting for the network thread. A
    // notice is queued after its player was referenced, and the network
    // thread sends the notices that it took before a drain only after that
    // drain's first receive, whose replica manager update sends the
    // player's construction: so a client always hears of its player's
    // construction before the notice.
    // A notice goes only to the connection that it was made for (one
    // that has gone gets none).
    struct SpawnNotice {
        Net::Guid guid;
        uint64_t connection = 0;
    };
    void QueueSpawnNotice(const SpawnNotice& notice);
    std::vector<SpawnNotice> TakeSpawnNotices();
    void SendSpawnNotices(const std::vector<SpawnNotice>& notices);
    std::mutex spawnNoticeMutex_;
    std::vector<SpawnNotice> spawnNotices_;

    // The number of each GUID's connection, from its connection event to
    // its disconnect (a GUID has one connection at a time: the peer refuses
    // a hello whose GUID is connected, and the network thread sees the old
    // connection's disconnect before the new one's connect). The network
    // thread writes it; the chunk worker checks a spawn against it and
    // registers the player while it holds the mutex, and the disconnect
    // forgets the connection under it before it removes the player: so
    // either the disconnect finds the player, or the spawn finds the
    // connection gone. Its place in the lock order: core/LockOrder.h.
    bool IsCurrentConnectionLocked(Net::Guid guid, uint64_t connection) const;
    std::mutex connectionMutex_;
    std::unordered_map<uint64_t, uint64_t> connections_;  // GUID value -> connection number
    uint64_t lastConnection_ = 0;  // network thread only

    // A client's ID_SERVER_COMMAND: dropped beyond its host's share, run
    // once the commands' share and the scripts allow (network thread only).
    Outcome RunClientCommand(Net::BitStream& in, const Net::Packet& packet);
    CommandShares commandShares_;
    CommandShares commandTotal_{CommandShares::kTotalLimits};

    // Waiting messages (network thread only).
    void TakeClientMessage(const Net::Packet& packet);
    // One round of turns of the waiting connections: each carries out
    // messages from its front while they can be, at most one command and a
    // few dozen messages. True when any was carried out.
    bool ServeWaiting();
    // Closes a connection whose waiting passed a limit, with one console
    // line that says why, as if it had disconnected; its messages that are
    // still on their way are dropped.
    void CloseForWaiting(Net::Guid guid, const Net::SystemAddress& address, const std::string& why);
    // Forgets the connections closed so long ago that none of their
    // messages can still come.
    void ForgetClosed();
    WaitingMessages waiting_;
    std::unordered_map<uint64_t, std::chrono::steady_clock::time_point> closed_;
    std::chrono::steady_clock::time_point nextClosedSweep_{};
};

// The one server of the process: set by main right after construction,
// never cleared.
extern Server* g_server;

}  // namespace Tav
