#pragma once
// Residency of the chunk manager: which chunks are in memory, found, loaded
// (through the chunk store) or generated on the chunk worker; the spawn
// requests that make a new player's block resident; and eviction of chunks
// far from every player. The chunk manager that owns it:
// world/ServerChunker.h; the store that loads rows and keeps chunks with
// unstored changes: world/ChunkStore.h; the worker's turns, which pin the
// chunks of their answers: world/ChunkRequestTurns.h.
//
// Its locks (their place among the program's others: core/LockOrder.h):
//   residency   (owned) held by an edit from its first lookup to its last
//               use of the chunk pointers it collected
//               (ServerChunker::EditScope), by eviction, and by the stop's
//               teardown of the tree (Hold);
//   spawns      (owned) the queue of spawn requests; a leaf;
//   octree      (BaseChunker's, given to the constructor) the tree and the
//               cells; methods named ...Locked are called with it held, the
//               others take it themselves and are called without it.
// Everything else (the loaded list, the pins, the delayed spawns) is the
// worker's own: "worker only" methods are called on the chunk worker (or,
// in tests, on the one thread that drives it while the worker idles).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "math/Vector3.h"
#include "math/Vector3i.h"
#include "world/Chunk.h"
#include "world/ChunkRequests.h"
#include "world/IChunkHost.h"
#include "world/Octree.h"

namespace Tav {

class ChunkStore;

class ChunkResidency {
public:
    // Eviction starts when more than this many chunks are loaded and stops
    // as soon as fewer remain.
    static constexpr uint32_t kEvictionLimit = 10000;
    // A chunk is evicted only when it is farther than this (in chunk units)
    // from every player.
    static constexpr double kEvictionDistance = 10.0;

    // octree and root are the chunk manager's tree (BaseChunker); store
    // loads rows and tells which chunks must stay; host receives the spawns
    // and gives the players' positions (null for none).
    ChunkResidency(std::mutex& octree, OctreeNode* const& root, ChunkStore& store, IChunkHost* host,
                   uint32_t evictionLimit);
    ChunkResidency(const ChunkResidency&) = delete;
    ChunkResidency& operator=(const ChunkResidency&) = delete;

    // The residency mutex, held.
    std::unique_lock<std::mutex> Hold() { return std::unique_lock<std::mutex>(mutex_); }

    // ---- Lookup (worker only) ----
    // The chunk at those coordinates, found, loaded or generated. Null for
    // coordinates outside the world, and when world.db could not be read
    // for it (busy, locked, an I/O error, not open): such a chunk is not
    // made resident at all, so that nothing generated can take the place
    // of its stored row; it is tried again when next asked for. Only a row
    // that was read and found damaged gives way to a generated chunk. Once
    // the database has failed (databaseFailed set), it stops asking it and
    // gives only resident chunks.
    Chunk* Acquire(int32_t cx, int32_t cy, int32_t cz, bool& databaseFailed);
    Chunk* Acquire(int32_t cx, int32_t cy, int32_t cz);
    // The resident chunk at those coordinates, or null; the caller holds the
    // octree.
    Chunk* FindLocked(const Vector3i& c) const;
    // A new chunk from the pool, initialised with its coordinates, filled by
    // fill, and only then made visible in the octree and appended to the
    // loaded list. Null for coordinates outside the world.
    template <class Fill>
    Chunk* CreateChunk(int32_t cx, int32_t cy, int32_t cz, Fill&& fill)
    {
        Chunk* chunk = NewChunk(cx, cy, cz);
        if (!chunk) return nullptr;
        fill(*chunk);
        return PublishChunk(chunk);
    }

    // ---- Pins (worker only): chunks that answers hold ----
    // Pins the chunk once more.
    void Pin(Chunk* chunk) { ++pinned_[chunk]; }
    // Takes one pin of each chunk.
    void Unpin(const TouchedSet& chunks);
    void ForgetPins() { pinned_.clear(); }

    // ---- Eviction (worker only) ----
    // When more chunks are loaded than the limit, frees chunks farther than
    // kEvictionDistance from every player, oldest first, until fewer than
    // the limit remain or the list has been walked. With no player every
    // chunk counts as far. A chunk whose latest change is not stored, or
    // that is pinned, is never evicted.
    //
    // It runs between turns, and never frees a chunk of an answer that is
    // being built or sent (those hold at most kAnswerRoom +
    // kSmallRequestRoom chunks in all, see ChunkRequestTurns): a turn takes
    // the count above the limit by a few chunks at most. While an edit holds
    // the residency mutex the pass is put off to the next turn, but only
    // until the count reaches the limit plus kMaxCoordinatesPerRequest; from
    // there it waits for the edit. So the count stays below the limit plus
    // kMaxCoordinatesPerRequest and a few, apart from the chunks that may
    // not go (near a player, with an unstored change, or in an answer).
    void EvictChunks();

    // ---- Spawns ----
    // Network thread: queues a new connection's spawn.
    void QueueSpawnRequest(SpawnRequest request);
    // Worker: serves every queued spawn, those that waited for the database
    // first once their pause is over: makes the block around the spawn
    // column resident and hands the player to the host. A block that the
    // database could not give is tried again a second later.
    void ServeSpawns();
    // Forgets the queued spawns (the chunk manager's end).
    void ForgetSpawns();

    // Number of chunks in memory (the loaded list).
    uint32_t LoadedCount() const { return loadedCount_.load(); }
    uint32_t EvictionLimit() const { return evictionLimit_; }
    // With the worker ended: forgets the loaded list (the chunks go back to
    // the pool with the tree).
    void ForgetLoaded();

    // Coordinates that have a place in the octree: x and z from -24000 to
    // 23999, y from 0 to 4.
    static bool IsInWorld(int32_t cx, int32_t cy, int32_t cz);
    // The chunk column of a spawn position (y of the result is 0).
    static Vector3i SpawnColumn(const Vector3& position);
    // The chunk that eviction counts a player at this position as standing in.
    static Vector3i PlayerChunk(const Vector3& position);

private:
    Chunk* NewChunk(int32_t cx, int32_t cy, int32_t cz);
    Chunk* PublishChunk(Chunk* chunk);
    // False when the block could not be made resident (the database failed).
    bool AnswerSpawnRequest(const SpawnRequest& request);

    std::mutex& octree_;
    OctreeNode* const& root_;
    ChunkStore& store_;
    IChunkHost* const host_;
    std::mutex mutex_;
    std::mutex spawnMutex_;
    std::list<SpawnRequest> spawnRequests_;
    // Spawns whose block could not be loaded, with the time of their next
    // try; worker only.
    std::list<std::pair<std::chrono::steady_clock::time_point, SpawnRequest>> delayedSpawns_;
    std::list<Chunk*> loaded_;  // creation order, oldest first; worker only
    std::atomic<uint32_t> loadedCount_{0};
    uint32_t evictionLimit_;
    // The chunks that answers hold: how many answers hold each; worker only.
    std::unordered_map<Chunk*, uint32_t> pinned_;
};

}  // namespace Tav
