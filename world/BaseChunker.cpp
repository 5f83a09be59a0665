#include "world/BaseChunker.h"

#include <algorithm>
#include <functional>

namespace Tav {

BaseChunker::BaseChunker() = default;

BaseChunker::~BaseChunker() {
    // A derived chunker stops itself before its own part is gone; this only
    // catches one that did not, so that no worker runs on a dead object and
    // no chunk stays filed in a tree that nobody can reach.
    if (worker_.Joinable() || root_ != nullptr) Stop();
}

void BaseChunker::Start() {
    if (running_.load() || worker_.Joinable()) return;
    {
        std::lock_guard<std::mutex> lock(octreeMutex_);
        if (root_ == nullptr) root_ = OctreeNode::AllocRoot();
    }
    Starting();
    running_.store(true);
    worker_.Start([this] { ThreadMain(); });
}

void BaseChunker::ThreadMain() {
    while (running_.load()) Update();
    WorkerLeaving();
}

void BaseChunker::Stop() { StopWithin(std::chrono::steady_clock::time_point::max()); }

bool BaseChunker::StopWithin(std::chrono::steady_clock::time_point deadline) {
    running_.store(false);
    if (worker_.Joinable()) {
        if (worker_.IsCurrent()) {
            // Stop called from an update of the worker itself cannot wait for
            // it; the worker leaves its loop as soon as that update returns.
            worker_.Detach();
        } else {
            if (!worker_.JoinBy(deadline)) {
                // Its step has not come back: the thread runs on (a later Stop
                // joins it), and nothing that it may touch is freed.
                if (root_ != nullptr) WorkerStopped(false);
                return false;
            }
        }
    }

    // With the worker gone the derived manager may finish its own work on
    // the chunks (and forget its lists of them) before they are freed.
    if (root_ != nullptr) WorkerStopped(true);

    const std::unique_lock<std::mutex> edits = HoldEditsOff();
    std::lock_guard<std::mutex> teardown(teardownMutex_);
    std::lock_guard<std::mutex> tree(octreeMutex_);
    if (root_ == nullptr) return true;
    // The keys of the root's box all lie in this box; the list grows with the
    // number of chunks.
    std::vector<Chunk*> chunks;
    root_->Collect(chunks, OctreeNode::kRootMinX, OctreeNode::kRootMaxX, -50, 50, OctreeNode::kRootMinZ,
                   OctreeNode::kRootMaxZ);
    // Highest address first: the pool keeps its free list in address order,
    // and this order keeps each return short.
    std::sort(chunks.begin(), chunks.end(), std::greater<Chunk*>());
    // A chunk filed under two keys is given back once.
    chunks.erase(std::unique(chunks.begin(), chunks.end()), chunks.end());
    for (Chunk* chunk : chunks) FreeChunk(chunk);
    OctreeNode::ReleaseNode(root_);
    root_ = nullptr;
    return true;
}

}  // namespace Tav
