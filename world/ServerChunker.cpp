// The chunk manager: the owner of the chunk worker and of its parts (see
// world/ServerChunker.h), its edit scope and its worker step. The parts:
// world/ChunkRequestTurns.cpp, world/AnswerSender.cpp,
// world/ChunkResidency.cpp, world/ChunkStore.cpp; design stamping:
// world/DesignStamping.cpp.
#include "world/ServerChunker.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "world/TerrainGenerator.h"

namespace Tav {

ServerChunker::ServerChunker(IChunkHost* host, const std::string& databaseFile, uint32_t evictionLimit)
    : host_(host),
      store_(octreeMutex_, host, databaseFile),
      residency_(octreeMutex_, root_, store_, host, evictionLimit),
      sender_(host),
      turns_(octreeMutex_, running_, residency_, store_, sender_, host)
{
    SimplexNoise::InitPermutations();
    timer_ = Timer::Create("boost");
}

ServerChunker::~ServerChunker()
{
    Stop();  // no worker may run on a half-destroyed object; stores what is queued
    // The store's thread ends with the store, once everything queued is stored.
    residency_.ForgetSpawns();
}

// --------------------------------------------------------------- edit scope

ServerChunker::EditScope::EditScope(ServerChunker& chunker)
    : chunker_(chunker), residency_(chunker.residency_.Hold()), cells_(chunker.octreeMutex_)
{
}

void ServerChunker::EditScope::HoldCells()
{
    if (!cells_.owns_lock()) cells_.lock();
}

void ServerChunker::EditScope::ReleaseCells()
{
    if (cells_.owns_lock()) cells_.unlock();
}

bool ServerChunker::EditScope::CanPlaceBrick(const BrickShape& shape, const Vector3i& anchor,
                                             const Vector3i& excludedMin, const Vector3i& excludedMax,
                                             std::vector<PlacementEntry>* entries, bool requireSupport)
{
    HoldCells();
    return chunker_.CanPlaceBrickLocked(shape, anchor, excludedMin, excludedMax, entries, requireSupport);
}

bool ServerChunker::EditScope::PlaceBrick(const Vector3i& excludedMin, const Vector3i& excludedMax,
                                          const BrickShape& shape, uint8_t colour, const Vector3i& anchor,
                                          TouchedSet* touched, bool requireSupport)
{
    HoldCells();
    return chunker_.PlaceBrickLocked(excludedMin, excludedMax, shape, colour, anchor, touched, requireSupport);
}

BrickShape* ServerChunker::EditScope::RemoveBrickAt(const Vector3i& cell, TouchedSet* touched)
{
    HoldCells();
    return chunker_.RemoveBrickAtLocked(cell, touched);
}

void ServerChunker::EditScope::CollectShapeChunks(const BrickShape& shape, const Vector3i& anchor,
                                                  TouchedSet& touched)
{
    HoldCells();
    chunker_.CollectShapeChunksLocked(shape, anchor, touched);
}

bool ServerChunker::EditScope::IsBoxOccupied(const Vector3i& min, const Vector3i& max)
{
    HoldCells();
    return chunker_.IsBoxOccupiedLocked(min, max);
}

Chunk* ServerChunker::EditScope::FindCell(const Vector3i& cell, int& index)
{
    HoldCells();
    return chunker_.FindCellLocked(cell, index);
}

bool ServerChunker::EditScope::Store(const TouchedSet& touched, StoreMode mode, Net::Guid sender)
{
    HoldCells();
    const uint64_t queued = chunker_.store_.QueueLocked(std::vector<Chunk*>(touched.begin(), touched.end()), mode,
                                                        true, false, sender, nullptr);
    ReleaseCells();
    return queued != 0;
}

// ------------------------------------------------------------- worker step

void ServerChunker::Update()
{
    if (host_) host_->CollectScriptGarbage();
    // The time since the previous step, at most 0.1 s: a first reading of
    // 0.1 s or more gives 0.1; below that a second reading, capped the same
    // way, is the one used.
    const double elapsed = timer_->GetElapsed();
    const double itemDt = elapsed >= 0.1 ? 0.1 : std::min(timer_->GetElapsed(), 0.1);
    if (host_) host_->UpdateHeldItems(itemDt);
    timer_->Reset();
    const ChunkRequestTurns::StepEnd end = turns_.Step();
    store_.RetryUnstoredWhenDue();
    std::this_thread::yield();
    switch (end) {
    case ChunkRequestTurns::StepEnd::Budget:
        break;  // work is waiting: the next step at once
    case ChunkRequestTurns::StepEnd::Blocked:
        // What is left waits for the sending thread: until it has sent an
        // answer, or 16 ms.
        sender_.AwaitFinished(std::chrono::milliseconds(16));
        break;
    case ChunkRequestTurns::StepEnd::Idle:
    case ChunkRequestTurns::StepEnd::Stopped:
        std::this_thread::sleep_for(std::chrono::microseconds(16000));
        break;
    }
}

// ------------------------------------------------------- start and stop

void ServerChunker::Starting() { store_.Open(); }

void ServerChunker::WorkerStopped(bool workerEnded)
{
    store_.Close(workerEnded);
    if (workerEnded) residency_.ForgetLoaded();
}

void ServerChunker::WorkerLeaving()
{
    sender_.Stop();
    turns_.ForgetAnswers();
    residency_.ForgetPins();
}

std::unique_lock<std::mutex> ServerChunker::HoldEditsOff() { return residency_.Hold(); }

void ServerChunker::CellsChanging(Chunk& chunk) { store_.CellsChangingLocked(chunk); }

}  // namespace Tav
