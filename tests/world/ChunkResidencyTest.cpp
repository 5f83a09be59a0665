// The chunk manager's residency (world/ChunkResidency.h) against a real
// SQLite file: lookup, loading and generation, spawn columns, and eviction.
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

using ChunkResidencyTest = RecordingChunkerTest;

TEST_F(ChunkResidencyTest, GetChunkGeneratesFindsAndLoads) {
    std::vector<unsigned char> edited;
    uint32_t editedCount = 0;
    {
        TestChunker chunker(file, &host);
        Chunk* a = chunker.Residency().Acquire(0, 0, 0);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(CellsOf(*a), GeneratedCells(0, 0, 0));
        EXPECT_EQ(a->dirty, 0);
        EXPECT_EQ(chunker.Residency().Acquire(0, 0, 0), a);
        EXPECT_EQ(chunker.Residency().LoadedCount(), 1u);
        EXPECT_EQ(RawDb(file).Rows(), 0) << "generated chunks are not stored";

        Chunk* b = chunker.Residency().Acquire(1, 0, 0);
        Edit(chunker, b, 1, 42);
        ASSERT_TRUE(Save(chunker, {b}));
        edited = CellsOf(*b);
        editedCount = b->nonEmptyCount;
        ASSERT_NE(edited, GeneratedCells(1, 0, 0));

        // Only coordinates of the world are made resident.
        for (const Vector3i& c : {Vector3i(24000, 0, 0), Vector3i(-24001, 0, 0), Vector3i(0, 5, 0),
                                  Vector3i(0, -1, 0), Vector3i(0, 0, 24000)})
            EXPECT_EQ(chunker.Residency().Acquire(c.x, c.y, c.z), nullptr) << c.ToString();
        EXPECT_NE(chunker.Residency().Acquire(-24000, 4, 23999), nullptr);
        EXPECT_EQ(chunker.Residency().LoadedCount(), 3u);
    }
    TestChunker later(file, &host);
    Chunk* b = later.Residency().Acquire(1, 0, 0);
    EXPECT_EQ(CellsOf(*b), edited);
    EXPECT_EQ(b->dirty, 0);
    EXPECT_EQ(b->nonEmptyCount, editedCount);
}

TEST_F(ChunkResidencyTest, SpawnColumnAndPlayerChunkRounding) {
    struct Case {
        double x;
        int32_t column;
    };
    // x / 0.8 + 8 truncated: 8 -> 0; 0.0000001 -> 0; -15 -> -1; -16 -> -2; -17 -> -2; -1 -> -1; 16 -> 1.
    const std::vector<Case> cases = {{0.0, 0},   {-6.4, 0},  {-19.2, -1}, {-19.3, -2}, {-20.0, -2},
                                     {-7.3, -1}, {5.6, 0},   {6.5, 1},    {12.8, 1},   {-12.8, -1}};
    for (const Case& c : cases) {
        EXPECT_EQ(ChunkResidency::SpawnColumn({c.x, 123.0, 0.0}), Vector3i(c.column, 0, 0)) << c.x;
        EXPECT_EQ(ChunkResidency::SpawnColumn({0.0, 0.0, c.x}), Vector3i(0, 0, c.column)) << c.x;
    }
    EXPECT_EQ(ChunkResidency::PlayerChunk({0, 15.36, 0}).y, 1);
    EXPECT_EQ(ChunkResidency::PlayerChunk({0, 15.3, 0}).y, 0);
    EXPECT_EQ(ChunkResidency::PlayerChunk({0, -1.0, 0}).y, 0);
    EXPECT_EQ(ChunkResidency::PlayerChunk({0, -16.0, 0}).y, -1);
    // Positions beyond any chunk give a defined result.
    EXPECT_EQ(ChunkResidency::SpawnColumn({1e300, 0, std::nan("")}).z, 0);
    EXPECT_GT(ChunkResidency::SpawnColumn({1e300, 0, 0}).x, 24000);
}

TEST_F(ChunkResidencyTest, SpawnFarOutsideTheWorldStillSpawns) {
    TestChunker chunker(file, &host);
    chunker.QueueSpawnRequest(SpawnRequest{Net::Guid(5), Vector3(-307198.4, 0, 0)});  // column -24000
    StepTurns(chunker);
    EXPECT_EQ(host.spawned, std::vector<Net::Guid>({Net::Guid(5)}));
    EXPECT_EQ(chunker.Residency().LoadedCount(), 30u) << "the column x -24001 has no place in the world";
}

class ChunkEvictionTest : public RecordingChunkerTest {
protected:
    // Makes chunks resident through requests, in the given order, each
    // answered (and eviction run) before the next is asked.
    static void Ask(TestChunker& chunker, const std::vector<Vector3i>& coordinates) {
        for (const Vector3i& c : coordinates) {
            chunker.QueueChunkRequest(Request({c}));
            while (StepTurns(chunker)) {
            }
        }
    }
    static std::vector<Vector3i> Row(int from, int to) {
        std::vector<Vector3i> r;
        for (int x = from; x <= to; ++x) r.push_back({x, 0, 0});
        return r;
    }
};

TEST_F(ChunkEvictionTest, FarChunksGoOldestFirstDownToOneBelowTheLimit) {
    host.players = {Vector3(0, 0, 0)};
    TestChunker chunker(file, &host, 20);
    // Nine near chunks (x 0..8), then (10,0,0) exactly 10 away, then far ones.
    Ask(chunker, Row(0, 8));
    Ask(chunker, Row(10, 20));
    EXPECT_EQ(chunker.Residency().LoadedCount(), 20u) << "at the limit nothing is evicted";
    Ask(chunker, Row(21, 21));  // 21 loaded: evict until 19 remain
    EXPECT_EQ(chunker.Residency().LoadedCount(), 19u);
    EXPECT_TRUE(chunker.IsFiled(10, 0, 0)) << "exactly 10.0 away stays";
    EXPECT_FALSE(chunker.IsFiled(11, 0, 0));
    EXPECT_FALSE(chunker.IsFiled(12, 0, 0));
    EXPECT_TRUE(chunker.IsFiled(13, 0, 0));
    EXPECT_TRUE(chunker.IsFiled(21, 0, 0));
    for (int x = 0; x <= 8; ++x) EXPECT_TRUE(chunker.IsFiled(x, 0, 0));
}

TEST_F(ChunkEvictionTest, AChunkNearAnyPlayerStays) {
    // The second player stands in chunk column 30 (x 384 / 0.8 + 8 = 488 -> 30).
    host.players = {Vector3(0, 0, 0), Vector3(384.0, 0, 0)};
    TestChunker chunker(file, &host, 10);
    Ask(chunker, Row(11, 25));  // 11..19 far from both, 20..25 near the second
    EXPECT_EQ(chunker.Residency().LoadedCount(), 9u);
    for (int x = 11; x <= 16; ++x) EXPECT_FALSE(chunker.IsFiled(x, 0, 0)) << x;
    for (int x = 17; x <= 25; ++x) EXPECT_TRUE(chunker.IsFiled(x, 0, 0)) << x;
}

TEST_F(ChunkEvictionTest, TooFewFarChunksLeaveTheCountAboveTheLimit) {
    host.players = {Vector3(0, 0, 0)};
    TestChunker chunker(file, &host, 5);
    Ask(chunker, Row(0, 5));
    Ask(chunker, Row(11, 11));
    EXPECT_EQ(chunker.Residency().LoadedCount(), 6u);
    EXPECT_FALSE(chunker.IsFiled(11, 0, 0));
}

TEST_F(ChunkEvictionTest, WithoutPlayersTheOldestGo) {
    TestChunker chunker(file, &host, 4);
    Ask(chunker, Row(0, 4));
    EXPECT_EQ(chunker.Residency().LoadedCount(), 3u);
    EXPECT_FALSE(chunker.IsFiled(0, 0, 0));
    EXPECT_FALSE(chunker.IsFiled(1, 0, 0));
    EXPECT_TRUE(chunker.IsFiled(4, 0, 0));
}

TEST_F(ChunkEvictionTest, WaitsWhileAnEditHoldsChunksAndEditsSurviveEviction) {
    TestChunker chunker(file, &host, 2);
    Ask(chunker, Row(0, 1));
    Chunk* edited = chunker.Residency().Acquire(0, 0, 0);
    Edit(chunker, edited, 1, 9);
    ASSERT_TRUE(Save(chunker, {edited}));
    const std::vector<unsigned char> cells = CellsOf(*edited);

    // Another thread holds the chunks resident (only the chunks, not the
    // cells), as the brick-edit handler does.
    HeldEdit held(chunker);
    Ask(chunker, Row(2, 2));
    EXPECT_EQ(chunker.Residency().LoadedCount(), 3u) << "no eviction while the chunks are held";
    held.Join();

    Ask(chunker, Row(3, 3));
    EXPECT_EQ(chunker.Residency().LoadedCount(), 1u);
    EXPECT_FALSE(chunker.IsFiled(0, 0, 0));
    // Asked for again, the evicted chunk comes back from its row.
    Chunk* back = chunker.Residency().Acquire(0, 0, 0);
    EXPECT_EQ(CellsOf(*back), cells);
}

TEST_F(ChunkEvictionTest, AnEditPutsEvictionOffOnlyUntilTheCountIsOneRequestOver) {
    constexpr uint32_t kLimit = 4;
    TestChunker chunker(file, &host, kLimit);
    // An edit holds chunks resident for a while.
    HeldEdit held(chunker);
    // One request of a thousand far chunks: over the limit, but not by a
    // whole request, so the pass is put off.
    std::vector<Vector3i> many;
    for (int i = 0; i < 1000; ++i) many.push_back({100 + i % 100, i / 100 % 5, 100 + i / 500});
    chunker.QueueChunkRequest(Request(many));
    while (StepTurns(chunker)) {
    }
    EXPECT_EQ(chunker.Residency().LoadedCount(), 1000u);
    // The next answer takes it a whole request over: eviction waits for the
    // edit (which ends a little later) and then runs.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        held.Release();
    });
    many.clear();
    for (int i = 0; i < 100; ++i) many.push_back({-100 - i, 0, -100});
    chunker.QueueChunkRequest(Request(many));
    while (StepTurns(chunker)) {
    }
    EXPECT_LT(chunker.Residency().LoadedCount(), kLimit);
    releaser.join();
    held.Join();
}

TEST_F(ChunkEvictionTest, AChangeWhoseStoreFailedOutlivesEvictionAndIsStoredOnALaterStep) {
    TestChunker chunker(file, &host, 2);
    chunker.Store().Database().SetBusyTimeout(20);
    Ask(chunker, Row(20, 20));
    Chunk* edited = chunker.Residency().Acquire(20, 0, 0);
    Edit(chunker, edited, 1, 9);
    const std::vector<unsigned char> cells = CellsOf(*edited);
    {
        RawDb locker(file);  // another program holds the database
        locker.Exec("BEGIN EXCLUSIVE;");
        testing::internal::CaptureStdout();
        EXPECT_TRUE(chunker.Store().StoreChunks({edited}, StoreMode::AllOrNothing).empty());
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Cannot store chunk 20,0,0: SQLITE_BUSY[5]"), std::string::npos) << out;
        EXPECT_EQ(chunker.Store().UnstoredCount(), 1u);

        // Far chunks are evicted meanwhile; the one with the unstored change is not.
        Ask(chunker, Row(21, 26));
        EXPECT_TRUE(chunker.IsFiled(20, 0, 0));
        EXPECT_FALSE(chunker.IsFiled(21, 0, 0));
        locker.Exec("ROLLBACK;");
    }
    EXPECT_FALSE(RawDb(file).Data("20,0,0").size() > 0) << "nothing was stored while the database was held";

    // The worker's next step stores it and only then shows it to everyone.
    const size_t sentBefore = host.sent.size();
    testing::internal::CaptureStdout();
    chunker.ServerChunker::Update();
    chunker.Store().AwaitStores();  // the store thread stores and shows it
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Stored chunk 20,0,0"), std::string::npos) << out;
    EXPECT_EQ(chunker.Store().UnstoredCount(), 0u);
    ASSERT_EQ(host.sent.size(), sentBefore + 1);
    EXPECT_EQ(host.sent.back().coordinates, std::vector<Vector3i>({{20, 0, 0}}));
    EXPECT_TRUE(host.sent.back().broadcast);
    std::vector<unsigned char> row;
    std::string error;
    const std::string text = RawDb(file).Data("20,0,0");
    ASSERT_TRUE(DecodeChunkRow(text.c_str(), text.size(), 12288, row, error)) << error;
    EXPECT_EQ(row, cells);

    // Stored, it may go, and it comes back from its row.
    Ask(chunker, Row(27, 29));
    EXPECT_FALSE(chunker.IsFiled(20, 0, 0));
    EXPECT_EQ(CellsOf(*chunker.Residency().Acquire(20, 0, 0)), cells);
}

TEST_F(ChunkEvictionTest, StopStoresWhatIsUnstoredAndTheManagerStartsAgainEmpty) {
    const size_t chunksBefore = ChunksInUse();
    TestChunker chunker(file, &host, 3);
    chunker.Store().Database().SetBusyTimeout(20);
    Ask(chunker, Row(0, 2));
    Chunk* edited = chunker.Residency().Acquire(1, 0, 0);
    Edit(chunker, edited, 1, 5);
    const std::vector<unsigned char> cells = CellsOf(*edited);
    {
        RawDb locker(file);
        locker.Exec("BEGIN EXCLUSIVE;");
        testing::internal::CaptureStdout();
        EXPECT_TRUE(chunker.Store().StoreChunks({edited}, StoreMode::AllOrNothing).empty());
        testing::internal::GetCapturedStdout();
        locker.Exec("ROLLBACK;");
    }
    testing::internal::CaptureStdout();
    chunker.Stop();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Stored chunk 1,0,0"), std::string::npos) << out;
    std::vector<unsigned char> row;
    std::string error;
    const std::string text = RawDb(file).Data("1,0,0");
    ASSERT_TRUE(DecodeChunkRow(text.c_str(), text.size(), 12288, row, error)) << error;
    EXPECT_EQ(row, cells);
    EXPECT_EQ(chunker.Residency().LoadedCount(), 0u);
    EXPECT_EQ(ChunksInUse(), chunksBefore);

    // Started again, eviction works on the new chunks only.
    chunker.Start();
    Ask(chunker, Row(3, 9));
    EXPECT_LE(chunker.Residency().LoadedCount(), 3u);
    EXPECT_EQ(ChunksInUse() - chunksBefore, chunker.Residency().LoadedCount());
    EXPECT_EQ(CellsOf(*chunker.Residency().Acquire(1, 0, 0)), cells);
}

}  // namespace
}  // namespace Tav
