// The chunk worker's request queues and turns (world/ChunkRequestTurns.h)
// against a real SQLite file: what answers hold, the cap of a request, the
// shares of peers, and spawns before turns. The sharing between hosts and
// the room of answers: ChunkWorkerSharingTest.cpp.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/world/RecordingChunkerTest.h"
#include "tests/world/TestChunker.h"
#include "world/BrickCatalogue.h"
#include "world/ChunkMessage.h"
#include "world/ScratchBuffers.h"
#include "world/ServerChunker.h"
#include "world/TerrainGenerator.h"
#include "world/sql/SqlBinary.h"

namespace Tav {
namespace {

using ChunkRequestTurnsTest = RecordingChunkerTest;

TEST_F(ChunkRequestTurnsTest, ChunkRequestsSendEachNonEmptyChunkOnce) {
    uint32_t skyCount = 1;
    GeneratedCells(0, 4, 0, &skyCount);
    ASSERT_EQ(skyCount, 0u) << "the top layer of the origin is expected to be empty";
    uint32_t groundCount = 0;
    GeneratedCells(0, 0, 0, &groundCount);
    ASSERT_GT(groundCount, 0u);

    TestChunker chunker(file, &host);
    ChunkRequest r = Request({{0, 0, 0}, {0, 4, 0}, {0, 0, 0}, {30000, 0, 0}, {0, 9, 0}, {0, 0, 0}}, 1234);
    r.priority = 2;
    chunker.QueueChunkRequest(r);
    chunker.QueueChunkRequest(Request({{0, 4, 0}, {0, 4, 0}}));  // all empty
    chunker.QueueChunkRequest(Request({}));                       // nothing asked
    StepTurns(chunker);

    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent[0].coordinates, std::vector<Vector3i>({{0, 0, 0}}));
    EXPECT_EQ(host.sent[0].target.guid, Net::Guid(1234));
    EXPECT_TRUE(host.sent[0].target.systemAddress.IsUnassigned());
    EXPECT_EQ(host.sent[0].priority, 2);
    EXPECT_FALSE(host.sent[0].broadcast);
    EXPECT_EQ(chunker.Residency().LoadedCount(), 2u) << "the empty chunk is resident, the outside ones are not";
}

TEST_F(ChunkRequestTurnsTest, OneRequestIsServedForAtMostItsCap) {
    TestChunker chunker(file, &host);
    std::vector<Vector3i> many;
    for (int i = 0; i < static_cast<int>(ServerChunker::kMaxCoordinatesPerRequest) + 50; ++i)
        many.push_back({i % 2 == 0 ? 0 : 1, 0, 0});  // two distinct chunks ...
    many.back() = {5, 0, 5};                         // ... and one beyond the cap
    chunker.QueueChunkRequest(Request(many));
    StepTurns(chunker);
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent[0].coordinates.size(), 2u);
    EXPECT_FALSE(chunker.IsFiled(5, 0, 5));
}

// A peer that floods the queue fills only its own share; another peer is
// still taken and answered, and a peer that leaves takes its queued requests
// with it (how the worker's time is shared: ChunkWorkerSharingTest.cpp).
TEST_F(ChunkRequestTurnsTest, OnePeerFloodingNeitherShutsOutNorStarvesAnother) {
    TestChunker chunker(file, &host);
    const std::vector<Vector3i> full(ServerChunker::kMaxCoordinatesPerRequest, Vector3i(0, 0, 0));
    const size_t fit = ChunkRequestTurns::kMaxQueuedCoordinatesPerPeer / ServerChunker::kMaxCoordinatesPerRequest;
    for (size_t i = 0; i < fit; ++i) ASSERT_TRUE(chunker.QueueChunkRequest(Request(full, 1)));
    EXPECT_FALSE(chunker.QueueChunkRequest(Request({{1, 0, 1}}, 1))) << "peer 1's share is full";
    // Requests of nothing count toward a share too.
    for (size_t i = 0; i < ChunkRequestTurns::kMaxQueuedRequestsPerPeer; ++i)
        ASSERT_TRUE(chunker.QueueChunkRequest(Request({}, 3)));
    EXPECT_FALSE(chunker.QueueChunkRequest(Request({}, 3)));

    // Another peer still asks, and joins.
    EXPECT_TRUE(chunker.QueueChunkRequest(Request({{-1, 0, 0}}, 2)));
    chunker.QueueSpawnRequest(SpawnRequest{Net::Guid(2), Vector3(0, 0, 0)});
    while (StepTurns(chunker)) {
    }
    auto sentTo = [&](uint64_t guid) {
        size_t n = 0;
        for (const SentChunks& s : host.sent) n += s.target.guid == Net::Guid(guid);
        return n;
    };
    EXPECT_EQ(sentTo(2), 1u);
    EXPECT_EQ(host.spawned, std::vector<Net::Guid>({Net::Guid(2)}));
    EXPECT_EQ(sentTo(1), fit) << "each of peer 1's requests answered once";

    // Answered, peer 1's requests free its share.
    EXPECT_TRUE(chunker.QueueChunkRequest(Request({{5, 0, 5}}, 1)));
    // A peer that leaves takes its queued requests with it.
    chunker.DropChunkRequests(Net::Guid(1));
    while (StepTurns(chunker)) {
    }
    EXPECT_EQ(sentTo(1), fit);
    EXPECT_FALSE(chunker.IsFiled(5, 0, 5));
}

// A spawn is served before the next turn of any answer; requests that arrive
// during a step are answered in it.
TEST_F(ChunkRequestTurnsTest, SpawnsGoBeforeTheNextTurnAndAStepTakesRequestsQueuedDuringIt) {
    TestChunker chunker(file, &host);
    bool queuedMore = false;
    host.onSend = [&] {
        if (queuedMore) return;
        queuedMore = true;  // a request that arrives while the step is under way
        chunker.QueueChunkRequest(Request({{1, 0, 1}}, 3));
    };
    host.onSpawn = [&] {
        // The block around the spawn column is resident when the player spawns.
        for (int x = -1; x <= 1; ++x)
            for (int z = -1; z <= 1; ++z)
                for (int y = 0; y <= 4; ++y) EXPECT_TRUE(chunker.IsFiled(x, y, z));
        EXPECT_EQ(chunker.Residency().LoadedCount(), 45u);
    };
    chunker.QueueChunkRequest(Request({{0, 0, 0}}, 1));
    chunker.QueueSpawnRequest(SpawnRequest{Net::Guid(9), Vector3(0, 0, 0)});
    chunker.QueueChunkRequest(Request({{-1, 0, 0}}, 2));
    EXPECT_FALSE(StepTurns(chunker)) << "all done in one step";
    EXPECT_EQ(host.events, (std::vector<std::string>{"spawn 9", "chunks", "chunks", "chunks"}));
    ASSERT_EQ(host.sent.size(), 3u);
    EXPECT_EQ(host.sent[2].target.guid, Net::Guid(3));
}

}  // namespace
}  // namespace Tav
