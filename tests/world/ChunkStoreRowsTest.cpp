// The chunk store's rows (world/ChunkStore.h) against a real SQLite file:
// what a store writes as its mode says, exact rows, damaged rows, bad frames,
// and a database that fails or cannot be read.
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

using ChunkStoreRowsTest = RecordingChunkerTest;

// Each case starts from an empty file. A brick lands across two chunks, and the trigger makes the
// insert of the set's second chunk fail.
TEST_F(ChunkStoreRowsTest, ABrickAcrossTwoChunksIsStoredAsTheModeSays) {
    struct Case {
        StoreMode mode;
        size_t stored;  // chunks of the set, in its order, that reach the database
    };
    // AllOrNothing rolls the whole set back, so none of it reaches the database. UpToFailure keeps
    // the first chunk, whose insert ran before the failing one.
    for (const Case& c : {Case{StoreMode::AllOrNothing, 0}, Case{StoreMode::UpToFailure, 1}}) {
        std::filesystem::remove(file);
        TestChunker chunker(file, &host);
        Chunk* a = chunker.Residency().Acquire(0, 2, 0);
        Chunk* b = chunker.Residency().Acquire(1, 2, 0);
        ServerChunker::EditScope edit(chunker);
        TouchedSet touched;
        // A 2 x 2 brick in the empty sky, anchored on cell x 7: cells x 7 and 8 lie in chunks 0 and 1.
        ASSERT_TRUE(edit.PlaceBrick({0, 0, 0}, {-1, -1, -1}, *BrickCatalogue::FindShape(2, 0), 4, {7, 40, 0},
                                    &touched, false));
        ASSERT_EQ(touched, (TouchedSet{a, b}));
        // The statement of the set's second chunk fails.
        const Chunk* second = *std::next(touched.begin());
        // RAISE(ABORT) in a BEFORE INSERT trigger makes only the insert with this location key
        // fail.
        RawDb(file).Exec("CREATE TRIGGER refuse BEFORE INSERT ON mapdata WHEN NEW.location = '" +
                         ChunkStore::LocationKey(second->cx, second->cy, second->cz) +
                         "' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
        testing::internal::CaptureStdout();
        host.sent.clear();
        edit.Store(touched, c.mode);
        // Waits for the store thread, so the row count and the sent messages below are final.
        chunker.Store().AwaitStores();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(RawDb(file).Rows(), static_cast<int>(c.stored));
        EXPECT_EQ(chunker.Store().UnstoredCount(), 2 - c.stored);
        // Exactly what was stored is shown, in one message.
        ASSERT_EQ(host.sent.size(), 1u);
        EXPECT_EQ(host.sent[0].coordinates.size(), c.stored);
        if (c.stored == 1) {
            EXPECT_EQ(host.sent[0].coordinates[0], (*touched.begin())->Coordinates());
        }

        // Once the statement passes again, the rest is stored too.
        RawDb(file).Exec("DROP TRIGGER refuse;");
        // Once the trigger is gone, StoreUnstored writes the chunks still marked unstored, and
        // both rows are then present.
        EXPECT_TRUE(chunker.Store().StoreUnstored());
        EXPECT_EQ(RawDb(file).Rows(), 2);
    }
}

TEST_F(ChunkStoreRowsTest, StoredRowsAreExactAndSurviveReopening) {
    std::string first, second;
    std::vector<unsigned char> cells;
    {
        TestChunker chunker(file, &host);
        Chunk* c = chunker.Residency().Acquire(-1, 0, 12);
        Edit(chunker, c, 1, 0);  // colour 0 and index bytes 0: escapes are needed
        ASSERT_TRUE(Save(chunker, {c}));
        RawDb raw(file);
        bool found = false;
        first = raw.Data("-1,0,12", &found);
        ASSERT_TRUE(found);
        // The row is stored as SQLite text and holds no NUL byte and no quote, so the binary frame
        // travels escaped.
        EXPECT_EQ(raw.type, "text");
        EXPECT_EQ(first.find('\0'), std::string::npos);
        EXPECT_EQ(first.find('\''), std::string::npos);

        // The buffer is sized to the text's length and then trimmed to the n bytes the decode
        // reports.
        std::vector<unsigned char> framed(first.size());
        const int n = SqlDecodeBinary(reinterpret_cast<const unsigned char*>(first.c_str()), framed.data());
        ASSERT_GT(n, 8);
        framed.resize(static_cast<size_t>(n));
        // The frame starts with a big-endian compressed length, then the raw length 0x00003000 =
        // 12288, then zlib data. Matching cl to size - 8 shows nothing trails the data.
        const uint32_t cl = (uint32_t(framed[0]) << 24) | (uint32_t(framed[1]) << 16) | (uint32_t(framed[2]) << 8) |
                            framed[3];
        EXPECT_EQ(cl, framed.size() - 8);
        EXPECT_EQ(std::vector<unsigned char>(framed.begin() + 4, framed.begin() + 8),
                  (std::vector<unsigned char>{0x00, 0x00, 0x30, 0x00}));
        // 12288 bytes is one chunk's raw cells: 4096 cells of 3 bytes.
        std::vector<unsigned char> inflated(12288);
        uLongf got = 12288;
        ASSERT_EQ(uncompress(inflated.data(), &got, framed.data() + 8, cl), Z_OK);
        cells = CellsOf(*c);
        EXPECT_EQ(inflated, cells);

        // DecompressChunk reads the same frame.
        Net::BitStream in(framed.data(), framed.size(), false), out;
        ASSERT_TRUE(chunker.Store().DecompressChunk(in, out));
        EXPECT_EQ(std::vector<unsigned char>(out.GetData(), out.GetData() + out.GetNumberOfBytesUsed()), cells);

        Edit(chunker, c, 2, 3);
        ASSERT_TRUE(Save(chunker, {c}));
        second = raw.Data("-1,0,12");
        EXPECT_NE(second, first);
        // The location key is the primary key, so storing the chunk again replaces its row instead
        // of adding one.
        EXPECT_EQ(raw.Rows(), 1) << "a chunk has one row";
        cells = CellsOf(*c);
    }
    // The first chunker is gone, so these cells can only come from the row on disk. The row is
    // read again afterwards to show that loading leaves it as it was.
    TestChunker reopened(file, &host);
    EXPECT_EQ(RawDb(file).Data("-1,0,12"), second);
    Chunk* c = reopened.Residency().Acquire(-1, 0, 12);
    EXPECT_EQ(CellsOf(*c), cells);
    EXPECT_EQ(RawDb(file).Data("-1,0,12"), second) << "loading does not rewrite the row";
}

TEST_F(ChunkStoreRowsTest, DamagedRowsAreTreatedAsMissingAndKept) {
    // A row that cannot be decoded is loaded as if missing, so the chunk gets these generated
    // cells.
    const std::vector<unsigned char> generated = GeneratedCells(2, 0, 2);
    const std::vector<unsigned char> zeros = Deflate(std::vector<unsigned char>(12288, 0));
    // Correctly deflated data of the wrong raw length: 12287 bytes claims a size that is no
    // chunk's, and 100 bytes inflates short of 12288.
    const std::vector<unsigned char> short12287 = Deflate(std::vector<unsigned char>(12287, 0));
    const std::vector<unsigned char> short100 = Deflate(std::vector<unsigned char>(100, 0));
    auto size = [](const std::vector<unsigned char>& v) { return static_cast<uint32_t>(v.size()); };
    struct Case {
        const char* name;
        std::string data;
        bool null;
        bool reported;
    };
    // Frame takes the compressed length, the raw length and the data. Every case except null data
    // is damaged and reported; a NULL row is still loaded as missing, but without a report.
    const std::vector<Case> cases = {
        {"bad escape", std::string("\x05\x01\x04", 3), false, true},
        {"empty text", "", false, true},
        {"short frame", Encode({0, 0, 0}), false, true},
        {"raw length of no chunk", Encode(Frame(size(short12287), 12287, short12287)), false, true},
        {"compressed length beyond the row", Encode(Frame(size(zeros) + 1, 12288, zeros)), false, true},
        {"not zlib data", Encode(Frame(20, 12288, std::vector<unsigned char>(20, 0x55))), false, true},
        {"inflates short", Encode(Frame(size(short100), 12288, short100)), false, true},
        {"null data", "", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& data = c.data;
        RawDb(file).Put("2,0,2", data, c.null);
        {
            TestChunker chunker(file, &host);
            testing::internal::CaptureStdout();
            Chunk* chunk = chunker.Residency().Acquire(2, 0, 2);
            const std::string out = testing::internal::GetCapturedStdout();
            ASSERT_NE(chunk, nullptr);
            EXPECT_EQ(CellsOf(*chunk), generated);
            // Stdout is captured only around Acquire, so the report comes from the load itself.
            EXPECT_EQ(out.find("Cannot load chunk 2,0,2") != std::string::npos, c.reported) << out;
        }
        bool found = false;
        // A NULL row reads back as empty text; every other row keeps its exact bytes.
        EXPECT_EQ(RawDb(file).Data("2,0,2", &found), c.null ? "" : data);
        EXPECT_TRUE(found) << "the row is kept";
    }
    // An edit of the chunk stores it afresh.
    TestChunker chunker(file, &host);
    Chunk* chunk = chunker.Residency().Acquire(2, 0, 2);
    Edit(chunker, chunk, 1, 1);
    ASSERT_TRUE(Save(chunker, {chunk}));
    std::vector<unsigned char> raw;
    std::string error;
    EXPECT_TRUE(DecodeChunkRow(RawDb(file).Data("2,0,2").c_str(), RawDb(file).Data("2,0,2").size(), 12288, raw, error))
        << error;
    EXPECT_EQ(raw, CellsOf(*chunk));
}

TEST_F(ChunkStoreRowsTest, DecompressChunkRefusesBadFrames) {
    TestChunker chunker(file, &host);
    const std::vector<unsigned char> zeros(12288, 0);
    const std::vector<unsigned char> good = Deflate(zeros);
    // Bad frames: empty; shorter than a header; a raw length of 12287; a compressed length one
    // past the data; a raw length of two chunks; four bytes that are not zlib data.
    const std::vector<std::vector<unsigned char>> bad = {
        {},
        {0, 0, 0},
        Frame(static_cast<uint32_t>(good.size()), 12287, good),
        Frame(static_cast<uint32_t>(good.size()) + 1, 12288, good),
        Frame(static_cast<uint32_t>(good.size()), 24576, good),
        Frame(4, 12288, {1, 2, 3, 4}),
    };
    for (const auto& frame : bad) {
        Net::BitStream in(frame.data(), frame.size(), false), out;
        EXPECT_FALSE(chunker.Store().DecompressChunk(in, out)) << frame.size();
        // A refused frame leaves the output stream empty.
        EXPECT_EQ(out.GetNumberOfBitsUsed(), 0u);
    }
    const std::vector<unsigned char> frame = Frame(static_cast<uint32_t>(good.size()), 12288, good);
    Net::BitStream in(frame.data(), frame.size(), false), out;
    EXPECT_TRUE(chunker.Store().DecompressChunk(in, out));
    EXPECT_EQ(out.GetNumberOfBytesUsed(), 12288u);
    // A good frame inflates to 12288 bytes and consumes the input stream completely.
    EXPECT_EQ(in.GetNumberOfUnreadBits(), 0u);
}

TEST_F(ChunkStoreRowsTest, AFailedStoreOrLoadIsReportedAndSurvived) {
    TestChunker chunker(file, &host);
    Chunk* a = chunker.Residency().Acquire(0, 0, 0);
    // Closing the store's connection makes every later statement fail with the wrapper's "not
    // open" error.
    chunker.Store().Database().Close();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(Save(chunker, {a}));
    Chunk* b = chunker.Residency().Acquire(3, 0, 3);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Cannot store chunk 0,0,0: SQLWRAPPER_ERROR[1000]: Database not open"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Cannot load chunk 3,0,3: SQLWRAPPER_ERROR[1000]: Database not open"), std::string::npos)
        << out;
    // Chunk 3,0,3 has no row. Because the read itself failed, it is neither generated nor filed.
    EXPECT_EQ(b, nullptr) << "nothing generated stands in for a row that could not be read";
    EXPECT_FALSE(chunker.IsFiled(3, 0, 3));
}

// A load that fails for a reason other than a damaged row leaves the chunk
// out, so that no edit can store generated cells over its row.
TEST_F(ChunkStoreRowsTest, AChunkThatCannotBeReadIsLeftOutAndItsRowSurvivesAnEdit) {
    std::vector<unsigned char> stored;
    ASSERT_NO_FATAL_FAILURE(StoreEditedChunk(stored));
    const std::string row = RawDb(file).Data("2,0,2");
    // A cell of chunk (2, 0, 2) that is empty when generated: an edit there
    // succeeds on a generated stand-in.
    const std::vector<unsigned char> generated = GeneratedCells(2, 0, 2);
    // A y of -1 means no empty cell has been found yet. Cell index i maps to x = i / 256, y = i /
    // 16 % 16 and z = i % 16, and chunk 2 starts at world x and z 2 * 16 - 8 = 24. For example, i
    // = 257 gives (25, 0, 25).
    Vector3i empty(0, -1, 0);
    for (int i = 0; i < 4096 && empty.y < 0; ++i)
        if (generated[3 * i] == 0 && generated[3 * i + 1] == 0)
            empty = Vector3i(2 * 16 - 8 + i / 256, i / 16 % 16, 2 * 16 - 8 + i % 16);  // x outermost, then y, z
    ASSERT_GE(empty.y, 0);

    struct Case {
        const char* name;
        const char* error;
        std::function<void(TestChunker&, RawDb&)> fail, heal;
    };
    // With "busy", the other connection's exclusive transaction and a 20 ms time-out make the load
    // fail with SQLITE_BUSY. With "not open", the connection is closed; reopening it heals.
    const std::vector<Case> cases = {
        {"busy", "SQLITE_BUSY[5]",
         [](TestChunker& c, RawDb& other) {
             c.Store().Database().SetBusyTimeout(20);
             other.Exec("BEGIN EXCLUSIVE;");
         },
         [](TestChunker&, RawDb& other) { other.Exec("ROLLBACK;"); }},
        {"not open", "SQLWRAPPER_ERROR[1000]: Database not open",
         [](TestChunker& c, RawDb&) { c.Store().Database().Close(); },
         [this](TestChunker& c, RawDb&) { c.Store().Database().Open(file.c_str()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.sent.clear();
        host.spawned.clear();
        TestChunker chunker(file, &host);
        RawDb other(file);
        c.fail(chunker, other);
        testing::internal::CaptureStdout();
        // Asks for the stored chunk 2,0,2 and for 3,0,3, which has no row. The spawn request then
        // depends on these loads.
        chunker.QueueChunkRequest(Request({{2, 0, 2}, {3, 0, 3}}));
        chunker.QueueSpawnRequest(SpawnRequest{Net::Guid(6), Vector3(0, 0, 0)});
        StepTurns(chunker);
        TouchedSet touched;
        {
            // Lands nowhere: its only chunk is not resident.
            ServerChunker::EditScope edit(chunker);
            // The empty cell lies in chunk 2,0,2, which was left out, so touched stays empty.
            // Store still sends one message, holding no chunk.
            edit.PlaceBrick({0, 0, 0}, {-1, -1, -1}, *BrickCatalogue::FindShape(0, 0), 3, empty, &touched, false);
            edit.Store(touched, StoreMode::AllOrNothing);
        }
        chunker.Store().AwaitStores();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(std::string("Cannot load chunk 2,0,2: ") + c.error), std::string::npos) << out;
        EXPECT_TRUE(touched.empty());
        EXPECT_FALSE(chunker.IsFiled(2, 0, 2));
        EXPECT_FALSE(chunker.IsFiled(3, 0, 3)) << "nor is any other chunk generated while the database fails";
        // The edit's message holds no chunk; nothing else is sent.
        ASSERT_EQ(host.sent.size(), 1u);
        EXPECT_TRUE(host.sent[0].coordinates.empty());
        host.sent.clear();
        EXPECT_TRUE(host.spawned.empty()) << "the spawn waits for its block";

        c.heal(chunker, other);
        // The row is the one StoreEditedChunk wrote: no generated cells were stored over it.
        EXPECT_EQ(RawDb(file).Data("2,0,2"), row);
        // Asked again, the stored chunk comes back; the spawn follows.
        chunker.QueueChunkRequest(Request({{2, 0, 2}}));
        // Steps the worker every 20 ms, for up to 10 s, until the spawn is answered.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (host.spawned.empty() && std::chrono::steady_clock::now() < deadline) {
            StepTurns(chunker);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(host.spawned, std::vector<Net::Guid>({Net::Guid(6)}));
        ASSERT_FALSE(host.sent.empty());
        EXPECT_EQ(host.sent.front().coordinates, std::vector<Vector3i>({{2, 0, 2}}));
        // The chunk is loaded from its surviving row, so its cells are the stored ones.
        EXPECT_EQ(CellsOf(*chunker.Residency().Acquire(2, 0, 2)), stored);
    }
}

}  // namespace
}  // namespace Tav
