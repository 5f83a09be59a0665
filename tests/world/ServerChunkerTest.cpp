// The chunk manager's own worker step (world/ServerChunker.h) against a real
// SQLite file, with a host that records what the worker hands up.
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

using ServerChunkerTest = RecordingChunkerTest;

TEST_F(ServerChunkerTest, TheWorkerAnswersQueuedRequests) {
    ServerChunker chunker(&host, file);
    chunker.QueueChunkRequest(Request({{0, 0, 0}}, 8));  // queued before the worker runs
    chunker.Start();
    chunker.QueueSpawnRequest(SpawnRequest{Net::Guid(8), Vector3(0, 0, 0)});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(host.mutex);
            if (!host.spawned.empty() && host.itemSteps.size() >= 2) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    chunker.Stop();
    EXPECT_EQ(host.sent.size(), 1u);
    EXPECT_GE(host.garbageSteps.load(), 2);
    for (double dt : host.itemSteps) {
        EXPECT_GE(dt, 0.0);
        EXPECT_LE(dt, 0.1);
    }
}

TEST_F(ServerChunkerTest, AStalledStepGivesTheHeldItemsAtMostATenthOfASecond) {
    ServerChunker chunker(&host, file);
    // The first step stalls in its garbage step, before the elapsed time is taken.
    host.onGarbage = [&] {
        if (host.garbageSteps == 1) std::this_thread::sleep_for(std::chrono::milliseconds(120));
    };
    chunker.Update();
    chunker.Update();
    ASSERT_EQ(host.itemSteps.size(), 2u);
    EXPECT_EQ(host.itemSteps[0], 0.1);
    EXPECT_GE(host.itemSteps[1], 0.015) << "measured from the reset of the step before, across its pause";
    EXPECT_LE(host.itemSteps[1], 0.1);
}

}  // namespace
}  // namespace Tav
