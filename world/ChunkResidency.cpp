// Residency of the chunk manager: lookup, loading and generation of chunks,
// the spawn queue, the pins of answers and eviction (see
// world/ChunkResidency.h). The chunk store: world/ChunkStore.cpp; the
// worker's turns: world/ChunkRequestTurns.cpp; the owner:
// world/ServerChunker.cpp.
#include "world/ChunkResidency.h"

#include <cmath>
#include <functional>
#include <vector>

#include "world/CellGeometry.h"
#include "world/ChunkStore.h"
#include "world/TerrainGenerator.h"

namespace Tav {

namespace {

// The chunk column of a world x or z: tx = x / 0.8 + 8 truncated, then tx / 16
// truncated, minus 1 for negative tx.
int32_t ColumnOf(double v)
{
    const int32_t t = TruncToInt32(v / kCellWidth + 8.0);
    return t / 16 - (t < 0 ? 1 : 0);
}

}  // namespace

ChunkResidency::ChunkResidency(std::mutex& octree, OctreeNode* const& root, ChunkStore& store, IChunkHost* host,
                               uint32_t evictionLimit)
    : octree_(octree), root_(root), store_(store), host_(host), evictionLimit_(evictionLimit)
{
}

Chunk* ChunkResidency::FindLocked(const Vector3i& c) const { return root_ ? root_->Find(c.x, c.y, c.z) : nullptr; }

void ChunkResidency::QueueSpawnRequest(SpawnRequest request)
{
    std::lock_guard<std::mutex> lock(spawnMutex_);
    spawnRequests_.push_back(request);
}

void ChunkResidency::ForgetSpawns()
{
    std::lock_guard<std::mutex> lock(spawnMutex_);
    spawnRequests_.clear();
}

void ChunkResidency::ForgetLoaded()
{
    loaded_.clear();
    loadedCount_.store(0);
}

void ChunkResidency::ServeSpawns()
{
    // Spawns that waited for the database go first, once their pause is over.
    const auto now = std::chrono::steady_clock::now();
    std::list<SpawnRequest> due;
    for (auto it = delayedSpawns_.begin(); it != delayedSpawns_.end();) {
        if (it->first <= now) {
            due.push_back(it->second);
            it = delayedSpawns_.erase(it);
        } else {
            ++it;
        }
    }
    auto spawn = [this, now](const SpawnRequest& request) {
        // A block that the database could not give is tried again a second
        // later; the peer waits for its player meanwhile.
        if (!AnswerSpawnRequest(request)) delayedSpawns_.emplace_back(now + std::chrono::seconds(1), request);
        EvictChunks();
    };
    for (const SpawnRequest& request : due) spawn(request);

    std::unique_lock<std::mutex> spawnLock(spawnMutex_);
    while (!spawnRequests_.empty()) {
        SpawnRequest request = spawnRequests_.front();
        spawnRequests_.pop_front();
        spawnLock.unlock();
        spawn(request);
        spawnLock.lock();
    }
}

bool ChunkResidency::AnswerSpawnRequest(const SpawnRequest& request)
{
    const Vector3i column = SpawnColumn(request.position);
    bool databaseFailed = false;
    for (int64_t x = int64_t(column.x) - 1; x <= int64_t(column.x) + 1; ++x)
        for (int64_t z = int64_t(column.z) - 1; z <= int64_t(column.z) + 1; ++z)
            for (int32_t y = 0; y <= 4; ++y)
                if (x >= OctreeNode::kRootMinX && x < OctreeNode::kRootMaxX && z >= OctreeNode::kRootMinZ &&
                    z < OctreeNode::kRootMaxZ)
                    Acquire(static_cast<int32_t>(x), y, static_cast<int32_t>(z), databaseFailed);
    if (databaseFailed) return false;
    if (host_) host_->SpawnPlayer(request.guid, request.connection, request.position);
    return true;
}

// ------------------------------------------------------- lookup and creation

bool ChunkResidency::IsInWorld(int32_t cx, int32_t cy, int32_t cz)
{
    return cx >= OctreeNode::kRootMinX && cx < OctreeNode::kRootMaxX && cy >= OctreeNode::kRootMinY &&
           cy < OctreeNode::kRootMaxY && cz >= OctreeNode::kRootMinZ && cz < OctreeNode::kRootMaxZ;
}

Vector3i ChunkResidency::SpawnColumn(const Vector3& position)
{
    return Vector3i(ColumnOf(position.x), 0, ColumnOf(position.z));
}

Vector3i ChunkResidency::PlayerChunk(const Vector3& position)
{
    return Vector3i(ColumnOf(position.x), TruncToInt32(position.y / kCellHeight) / 16, ColumnOf(position.z));
}

Chunk* ChunkResidency::Acquire(int32_t cx, int32_t cy, int32_t cz)
{
    bool databaseFailed = false;
    return Acquire(cx, cy, cz, databaseFailed);
}

Chunk* ChunkResidency::Acquire(int32_t cx, int32_t cy, int32_t cz, bool& databaseFailed)
{
    if (!IsInWorld(cx, cy, cz)) return nullptr;
    {
        std::lock_guard<std::mutex> lock(octree_);
        if (!root_) return nullptr;
        if (Chunk* found = root_->Find(cx, cy, cz)) return found;
    }
    if (databaseFailed) return nullptr;
    // Two pointers: the function holds them without an allocation of its own.
    const Vector3i at(cx, cy, cz);
    const std::function<Chunk*()> newChunk = [this, &at] { return NewChunk(at.x, at.y, at.z); };
    if (Chunk* stored = store_.LoadChunk(cx, cy, cz, newChunk, databaseFailed)) return PublishChunk(stored);
    if (databaseFailed) return nullptr;
    return CreateChunk(cx, cy, cz, [](Chunk& chunk) { TerrainGenerator::GenerateChunk(&chunk); });
}

Chunk* ChunkResidency::NewChunk(int32_t cx, int32_t cy, int32_t cz)
{
    if (!IsInWorld(cx, cy, cz)) return nullptr;
    Chunk* chunk = AllocChunk();
    chunk->Init(cx, cy, cz);
    return chunk;
}

Chunk* ChunkResidency::PublishChunk(Chunk* chunk)
{
    {
        std::lock_guard<std::mutex> lock(octree_);
        if (!root_ || !root_->Insert(chunk->cx, chunk->cy, chunk->cz, chunk)) {
            // Only this thread inserts, so the key cannot have been filed
            // meanwhile; without a root (stopped) there is nowhere to file it.
            Chunk* existing = root_ ? root_->Find(chunk->cx, chunk->cy, chunk->cz) : nullptr;
            FreeChunk(chunk);
            return existing;
        }
    }
    loaded_.push_back(chunk);
    loadedCount_.fetch_add(1);
    return chunk;
}

// ----------------------------------------------------------------- eviction

void ChunkResidency::EvictChunks()
{
    const uint32_t loaded = loadedCount_.load();
    if (loaded <= evictionLimit_) return;
    std::unique_lock<std::mutex> residency(mutex_, std::defer_lock);
    if (uint64_t(loaded) >= uint64_t(evictionLimit_) + kMaxCoordinatesPerRequest)
        residency.lock();  // far enough over: wait for the edit
    else if (!residency.try_lock())
        return;  // an edit holds chunk pointers: after the next answer

    // The players' chunk positions, copied under the registry's mutex, which
    // is released before the octree mutex is taken.
    std::vector<Vector3i> players;
    if (host_) host_->ForEachPlayerPosition([&players](const Vector3& p) { players.push_back(PlayerChunk(p)); });

    auto isFar = [&players](const Chunk& chunk) {
        for (const Vector3i& p : players) {
            const double dx = double(chunk.cx) - double(p.x);
            const double dy = double(chunk.cy) - double(p.y);
            const double dz = double(chunk.cz) - double(p.z);
            if (std::sqrt(dx * dx + dy * dy + dz * dz) <= kEvictionDistance) return false;
        }
        return true;
    };

    std::vector<Chunk*> evicted;
    {
        std::lock_guard<std::mutex> lock(octree_);
        for (auto it = loaded_.begin(); it != loaded_.end() && loadedCount_.load() >= evictionLimit_;) {
            Chunk* chunk = *it;
            if (!isFar(*chunk) || store_.KeepsResidentLocked(chunk) || pinned_.count(chunk) != 0) {
                ++it;
                continue;
            }
            if (root_) root_->Remove(chunk->cx, chunk->cy, chunk->cz);
            evicted.push_back(chunk);
            it = loaded_.erase(it);
            loadedCount_.fetch_sub(1);
        }
    }
    // Out of the octree, so no lookup on any thread can reach them any more.
    for (Chunk* chunk : evicted) FreeChunk(chunk);
}

// --------------------------------------------------------------------- pins

void ChunkResidency::Unpin(const TouchedSet& chunks)
{
    for (Chunk* chunk : chunks) {
        const auto it = pinned_.find(chunk);
        if (it != pinned_.end() && --it->second == 0) pinned_.erase(it);
    }
}

}  // namespace Tav
