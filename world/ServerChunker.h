#pragma once
// The server's chunk manager: the owner of the chunk worker (BaseChunker's
// thread) and of the parts that do its work, each in a file of its own:
//   ChunkRequestTurns (world/ChunkRequestTurns.h)  the per-peer request
//       queues and the turns in which the worker answers them;
//   AnswerSender (world/AnswerSender.h)  the thread that sends large answers;
//   ChunkResidency (world/ChunkResidency.h)  lookup, loading and generation
//       of chunks, spawns, and eviction of chunks far from the players;
//   ChunkStore (world/ChunkStore.h)  the store queue and its thread, the
//       copies of chunks as last stored that clients are shown, damaged
//       rows, and loading rows from the database.
// The edit scope and design stamping (world/DesignStamping.cpp) are its own.
//
// Its locks, each named and described by the part that owns it (their place
// among the program's others: core/LockOrder.h): residency
// (ChunkResidency), connection and show order (ChunkStore), octree
// (BaseChunker), and the leaves: the request queues (ChunkRequestTurns),
// the spawn queue (ChunkResidency), the store queue (ChunkStore) and the
// sender's queue (AnswerSender).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Timer.h"
#include "math/Vector3.h"
#include "math/Vector3i.h"
#include "net/BitStream.h"
#include "net/Types.h"
#include "world/AnswerSender.h"
#include "world/BaseChunker.h"
#include "world/Chunk.h"
#include "world/ChunkRequestTurns.h"
#include "world/ChunkRequests.h"
#include "world/ChunkResidency.h"
#include "world/ChunkStore.h"
#include "world/ChunkStoreCodec.h"
#include "world/IChunkHost.h"

namespace Tav {

struct BrickShape;
struct DesignStampCount;
struct LxfmlDesign;

class ServerChunker : public BaseChunker {
public:
    // The parts' limits that its callers use (each described where it is
    // defined; the others are the parts' own).
    static constexpr uint32_t kEvictionLimit = ChunkResidency::kEvictionLimit;
    static constexpr size_t kMaxCoordinatesPerRequest = Tav::kMaxCoordinatesPerRequest;

    // Opens the database and creates the chunk table when it does not exist;
    // a database that cannot be read and written raises ChunkStoreRefused
    // (see OpenChunkStore), whose text is the operator's line.
    // host receives the answers, the spawns and the stored copies (from the
    // worker, the sending thread and the store thread); null for none.
    explicit ServerChunker(IChunkHost* host = nullptr, const std::string& databaseFile = "world.db",
                           uint32_t evictionLimit = kEvictionLimit);
    ~ServerChunker() override;

    ServerChunker(const ServerChunker&) = delete;
    ServerChunker& operator=(const ServerChunker&) = delete;

    // An edit of the loaded world from any thread: takes the residency mutex,
    // then the octree mutex, and offers the edit operations (see BaseChunker).
    // Chunk pointers that the edit collects stay valid until the scope ends.
    // Store queues the touched chunks for the store thread, which sends them
    // to every peer once they are stored. Between the two locks, and after
    // ReleaseCells or Store, the holder may take the locks that come between
    // them in the lock order (a player's, the registry's); an edit call after
    // ReleaseCells takes the cells again.
    class EditScope {
    public:
        explicit EditScope(ServerChunker& chunker);
        EditScope(const EditScope&) = delete;
        EditScope& operator=(const EditScope&) = delete;

        bool CanPlaceBrick(const BrickShape& shape, const Vector3i& anchor, const Vector3i& excludedMin,
                           const Vector3i& excludedMax, std::vector<PlacementEntry>* entries, bool requireSupport);
        bool PlaceBrick(const Vector3i& excludedMin, const Vector3i& excludedMax, const BrickShape& shape,
                        uint8_t colour, const Vector3i& anchor, TouchedSet* touched, bool requireSupport);
        BrickShape* RemoveBrickAt(const Vector3i& cell, TouchedSet* touched);
        void CollectShapeChunks(const BrickShape& shape, const Vector3i& anchor, TouchedSet& touched);
        bool IsBoxOccupied(const Vector3i& min, const Vector3i& max);
        // The loaded chunk holding a world cell (its cell is cells[index]),
        // or null; the cell may be read and written while the scope holds
        // the cells.
        Chunk* FindCell(const Vector3i& cell, int& index);

        // Lets go of the octree mutex; the chunks stay resident.
        void ReleaseCells();
        // Copies the touched chunks' cells as they are now and queues them
        // to be stored as mode says and then shown to every peer (one
        // chunk-data message with the chunks that were stored, also when
        // that is none), after every edit queued before; then ReleaseCells.
        // An edit of a client counts in that client's share of the queue
        // (sender); see HasStoreRoom. False when the store is closed (the
        // chunk manager has stopped): the change stays in memory only, and
        // nothing is shown.
        bool Store(const TouchedSet& touched, StoreMode mode, Net::Guid sender = Net::UNASSIGNED_GUID);

    private:
        void HoldCells();
        ServerChunker& chunker_;
        std::unique_lock<std::mutex> residency_;
        std::unique_lock<std::mutex> cells_;
    };

    // Network thread: queue a request for the worker, in the share of the
    // peer that its target names. False when the request was dropped because
    // that share is full (see ChunkRequestTurns).
    bool QueueChunkRequest(const ChunkRequest& request) { return turns_.QueueChunkRequest(request); }
    // Network thread: forgets the queued chunk requests of a peer that left;
    // the worker drops the answers it has begun for them (at its next turn),
    // and those waiting for the sending thread, unsent.
    void DropChunkRequests(Net::Guid peer) { turns_.DropChunkRequests(peer); }
    void QueueSpawnRequest(SpawnRequest request) { residency_.QueueSpawnRequest(request); }

    // One worker step: script garbage, held items, one step's turns
    // (ChunkRequestTurns::Step, see kStepBudget), the retry of failed
    // stores, then a pause: none while work is waiting, until the sending
    // thread has finished an answer (16 ms at most) while what is left waits
    // for it, 16 ms when there was nothing to do.
    void Update() override;

    // Whether an edit of this client may be made now (ChunkStore::HasRoom).
    bool HasStoreRoom(Net::Guid sender) { return store_.HasRoom(sender); }
    // Waits until the store queue has room for an import
    // (ChunkStore::AwaitRoom). The caller holds no lock of the chunk manager.
    void WaitForStoreRoom() { store_.AwaitRoom(); }
    // Chunks whose latest change the last Stop could not store.
    size_t ChunksLostAtStop() const { return store_.ChunksLostAtStop(); }
    // Closes the connection if it is open (ChunkStore::CloseDatabase).
    void CloseDatabase() { store_.CloseDatabase(); }
    // Hands send the chunk-data message of the chunks as last stored, in
    // order with the store's broadcasts (ChunkStore::SendShownChunks).
    void SendShownChunks(const TouchedSet& chunks, const std::function<void(const Net::BitStream&)>& send)
    {
        store_.SendShownChunks(chunks, send);
    }

    // ---- Design stamping and undo (world/DesignStamping.cpp) ----
    // Both change only chunks that are loaded (never loading or creating
    // one), through the caller's edit scope, add the chunks they change to
    // touched, and queue those chunks (EditScope::Store) to be stored as
    // storing them one by one would: up to a failing statement
    // (StoreMode::UpToFailure; the rest stay unstored and are stored later).
    // What was stored is then shown to every peer in one message.
    //
    // Places the design's bricks, in list order, with their anchors at
    // origin + the brick's cell: a brick that would cover an occupied cell
    // or the cell (0, 0, 0), or whose anchor lies below row 0, is left out.
    // Returns how many landed (in memory; their store follows).
    DesignStampCount PlaceDesignAndSave(EditScope& edit, TouchedSet& touched, const LxfmlDesign& design,
                                        Vector3i origin);
    // At each brick's anchor, removes the brick found there when that cell
    // is its origin cell and has the design brick's colour. Returns how many
    // bricks it removed.
    size_t RemoveDesignAndSave(EditScope& edit, TouchedSet& touched, const LxfmlDesign& design, Vector3i origin);
    // Bricks stamped or tested under one hold of the cells (the scope lets
    // go of them between holds): it bounds how long a design keeps the chunk
    // worker's lookups and player movement waiting.
    static constexpr size_t kDesignBricksPerHold = 256;

    // The parts, for tests that drive one of them.
    ChunkRequestTurns& Turns() { return turns_; }
    ChunkResidency& Residency() { return residency_; }
    ChunkStore& Store() { return store_; }

protected:
    // Opens the store.
    void Starting() override;
    // Closes the store and stores what is still unstored; with the worker
    // ended, forgets the loaded list too: the base frees every chunk next,
    // and a later Start begins with an empty world.
    void WorkerStopped(bool workerEnded) override;
    // On the worker thread as it leaves: ends the sending thread (an answer
    // it is sending is finished, those waiting are dropped) and forgets the
    // answers begun; the requests stay queued.
    void WorkerLeaving() override;
    // The residency mutex.
    std::unique_lock<std::mutex> HoldEditsOff() override;
    // Keeps the chunk's cells as last stored before an edit's first change.
    void CellsChanging(Chunk& chunk) override;

private:
    IChunkHost* host_;
    std::shared_ptr<Timer> timer_;
    // The parts, in the order they are made (each uses those before it).
    ChunkStore store_;
    ChunkResidency residency_;
    AnswerSender sender_;
    ChunkRequestTurns turns_;
};

}  // namespace Tav
