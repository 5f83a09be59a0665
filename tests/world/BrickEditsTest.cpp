// Brick placement, removal and occupancy against a real octree of chunks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/world/sql/TempDir.h"
#include "tests/world/TestChunker.h"
#include "world/BrickCatalogue.h"
#include "world/Chunk.h"

namespace Tav {
namespace {

using Edit = ServerChunker::EditScope;

const Vector3i kNoExcludedMin(-10000, -10000, -10000);
// The y range runs from -10000 down to -100000, so min exceeds max and the box holds no cell;
// passing this pair excludes nothing.
const Vector3i kNoExcludedMax(-10000, -100000, -10000);

class BrickEditsTest : public ::testing::Test {
protected:
    // Built once for the suite, before any test looks up a shape through Shape.
    static void SetUpTestSuite() { BrickCatalogue::Build(); }

    // An empty chunk filed in the octree.
    static Chunk* Load(TestChunker& into, int cx, int cy, int cz) {
        Chunk* chunk = AllocChunk();
        chunk->Init(cx, cy, cz);
        // A failed File is recorded without stopping the test, and the chunk is still returned.
        EXPECT_TRUE(into.File(chunk));
        return chunk;
    }
    Chunk* Load(int cx, int cy, int cz) { return Load(chunker, cx, cy, cz); }
    // The 3 x 2 x 3 block of empty chunks around the origin.
    void LoadAround() {
        for (int x = -1; x <= 1; ++x)
            for (int y = 0; y <= 1; ++y)
                for (int z = -1; z <= 1; ++z) Load(x, y, z);
    }
    // FindCell sets index to the cell's slot in the chunk it returns; a null chunk means no loaded
    // chunk holds w.
    const Cell* CellAt(const Vector3i& w) {
        int index = 0;
        Chunk* chunk = Edit(chunker).FindCell(w, index);
        return chunk ? &chunk->cells[index] : nullptr;
    }
    static BrickShape& Shape(uint8_t type, uint8_t rotation = 0) { return *BrickCatalogue::FindShape(type, rotation); }
    // Each call opens its own EditScope and passes the empty excluded box, so only the shape,
    // anchor, occupancy and support decide; colour 5 is the default.
    bool Place(const BrickShape& shape, const Vector3i& anchor, TouchedSet* touched = nullptr, uint8_t colour = 5,
               bool requireSupport = true) {
        return Edit(chunker).PlaceBrick(kNoExcludedMin, kNoExcludedMax, shape, colour, anchor, touched,
                                        requireSupport);
    }
    BrickShape* Remove(const Vector3i& cell, TouchedSet* touched = nullptr) {
        return Edit(chunker).RemoveBrickAt(cell, touched);
    }
    // Sums nonEmptyCount over the chunks that Collect gathers from the root under ReadCells, which
    // gives the number of filled cells in the loaded world.
    uint32_t TotalCount() {
        std::vector<Chunk*> all;
        chunker.ReadCells([&] { chunker.GetRoot()->Collect(all, -24000, 24000, 0, 5, -24000, 24000); });
        uint32_t n = 0;
        for (Chunk* c : all) n += c->nonEmptyCount;
        return n;
    }

    TavTest::TempDir dir;
    // Declared after dir, so dir is constructed first and can give the chunker its file path.
    TestChunker chunker{dir.File("world.db")};
};

// Each case must get the same answer from CanPlaceBrick and PlaceBrick; an accepted 1 x 1 brick
// touches exactly its one chunk, and a refused one touches none.
TEST_F(BrickEditsTest, SupportRule) {
    struct Case {
        const char* name;
        std::vector<Vector3i> before;  // 1 x 1 bricks placed first (without support)
        Vector3i anchor;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"on the ground", {}, {0, 0, 0}, true},
        {"floating over an empty cell", {}, {0, 1, 0}, false},
        {"on the studs of a brick", {{0, 0, 0}}, {0, 1, 0}, true},
        {"hanging under a brick", {{0, 5, 0}}, {0, 4, 0}, true},
        {"beside a brick only", {{1, 3, 0}}, {0, 3, 0}, false},
        {"on a brick in the chunk layer below", {{0, 15, 0}}, {0, 16, 0}, true},
        {"anchor below the ground", {}, {0, -1, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestChunker fresh(dir.File("fresh.db"));  // each case in a world of its own
        for (int x = -1; x <= 1; ++x)
            for (int y = 0; y <= 1; ++y)
                for (int z = -1; z <= 1; ++z) Load(fresh, x, y, z);
        Edit edit(fresh);
        for (const Vector3i& b : c.before)
            ASSERT_TRUE(edit.PlaceBrick(kNoExcludedMin, kNoExcludedMax, Shape(0), 3, b, nullptr, false));
        EXPECT_EQ(edit.CanPlaceBrick(Shape(0), c.anchor, kNoExcludedMin, kNoExcludedMax, nullptr, true), c.accepted);
        TouchedSet touched;
        EXPECT_EQ(edit.PlaceBrick(kNoExcludedMin, kNoExcludedMax, Shape(0), 9, c.anchor, &touched, true), c.accepted);
        EXPECT_EQ(touched.size(), c.accepted ? 1u : 0u);
    }
}

// Even with requireSupport false, the anchor below the ground is refused, while CollectShapeChunks
// still reports chunk (0, 0, 0) for it; the refusal writes no cell.
TEST_F(BrickEditsTest, AnchorBelowGroundIsRefusedEvenWithoutSupportButItsChunkIsCollected) {
    LoadAround();
    Edit edit(chunker);
    EXPECT_FALSE(edit.CanPlaceBrick(Shape(0), {0, -1, 0}, kNoExcludedMin, kNoExcludedMax, nullptr, false));
    TouchedSet touched;
    edit.CollectShapeChunks(Shape(0), {0, -1, 0}, touched);
    ASSERT_EQ(touched.size(), 1u);
    EXPECT_EQ((*touched.begin())->Coordinates(), Vector3i(0, 0, 0));
    // ReleaseCells is called before TotalCount reads the cells through ReadCells.
    edit.ReleaseCells();
    EXPECT_EQ(TotalCount(), 0u);
}

TEST_F(BrickEditsTest, OverlapIsRefusedAndChangesNothing) {
    LoadAround();
    ASSERT_TRUE(Place(Shape(2), {0, 0, 0}, nullptr, 4));  // cells x 0..1, z 0..1
    EXPECT_EQ(TotalCount(), 4u);
    // A 2 x 4 that overlaps one of those cells, supported by the ground elsewhere.
    TouchedSet touched;
    // Placed without requiring support, so overlap alone decides: touched stays empty, the count
    // stays 4 and both checked cells keep their old contents.
    EXPECT_FALSE(Place(Shape(3), {-1, 0, 1}, &touched, 7, false));
    EXPECT_TRUE(touched.empty());
    EXPECT_EQ(TotalCount(), 4u);
    EXPECT_EQ(CellAt({-1, 0, 1})->typeIndex, 0);
    EXPECT_EQ(CellAt({1, 0, 1})->colour, 4);
}

// An excluded box of the single cell (0, 0, 0) refuses a brick anchored there and a Shape(1) brick
// anchored at (-1, 0, 0) that covers it; a brick at (1, 0, 0), outside the box, is accepted.
TEST_F(BrickEditsTest, ExcludedBoxBlocksItsCells) {
    LoadAround();
    const Vector3i origin(0, 0, 0);
    {
        Edit edit(chunker);
        EXPECT_FALSE(edit.PlaceBrick(origin, origin, Shape(0), 1, {0, 0, 0}, nullptr, false));
        EXPECT_FALSE(edit.PlaceBrick(origin, origin, Shape(1), 1, {-1, 0, 0}, nullptr, false));  // covers (0,0,0)
    }
    EXPECT_EQ(TotalCount(), 0u);
    EXPECT_TRUE(Edit(chunker).PlaceBrick(origin, origin, Shape(0), 1, {1, 0, 0}, nullptr, false));
    // The brick-edit handler's box holds no cell.
    EXPECT_TRUE(Place(Shape(0), {0, 0, 0}));
}

// With only chunk 0 loaded, the border brick writes its two cells there and skips the two in chunk
// 1. Once chunk 1 is loaded, a brick above touches both chunks, two cells in each, which brings c0
// to 4.
TEST_F(BrickEditsTest, TwoByTwoAcrossAChunkBorder) {
    Chunk* c0 = Load(0, 0, 0);
    // Cells x 7 and 8 lie in chunks 0 and 1.
    {
        TouchedSet touched;
        EXPECT_TRUE(Place(Shape(2), {7, 0, 0}, &touched));
        EXPECT_EQ(touched.size(), 1u) << "only the loaded chunk is written";
        EXPECT_EQ(c0->nonEmptyCount, 2u);
        EXPECT_EQ(CellAt({8, 0, 0}), nullptr);
    }
    Chunk* c1 = Load(1, 0, 0);
    TouchedSet touched;
    EXPECT_TRUE(Place(Shape(2), {7, 1, 0}, &touched));  // on the studs of the half brick below
    EXPECT_EQ(touched, (TouchedSet{c0, c1}));
    EXPECT_EQ(c0->nonEmptyCount, 4u);
    EXPECT_EQ(c1->nonEmptyCount, 2u);
    EXPECT_EQ(CellAt({8, 1, 1})->typeIndex, Shape(2).cells[2]->typeIndex);  // record (1, 0, 1)
}

// For each of the eight cells, the brick is placed and then removed through that cell. Before
// removal, c0 holds 4 brick cells plus the bystander (5) and c1 the other 4. After removal every
// brick cell is back to typeIndex 0 and colour 255, the bystander survives, and a second removal
// finds nothing and touches nothing.
TEST_F(BrickEditsTest, RemovalFromAnyCellOfATwoByFour) {
    Chunk* c0 = Load(0, 0, 0);
    Chunk* c1 = Load(1, 0, 0);
    ASSERT_TRUE(Place(Shape(0), {5, 0, 3}));  // a bystander
    const BrickShape& brick = Shape(3);       // x -1..2, z 0..1 from the anchor
    const Vector3i anchor(7, 0, 0);           // x 6..9: two cells in each chunk per row
    for (const BrickCell* hit : brick.cells) {
        const Vector3i at = anchor + Vector3i(hit->dx, hit->dy, hit->dz);
        SCOPED_TRACE(at.ToString());
        ASSERT_TRUE(Place(brick, anchor, nullptr, 6));
        ASSERT_EQ(c0->nonEmptyCount, 5u);
        ASSERT_EQ(c1->nonEmptyCount, 4u);

        TouchedSet touched;
        EXPECT_EQ(Remove(at, &touched), &brick);
        EXPECT_EQ(touched, (TouchedSet{c0, c1}));
        EXPECT_EQ(c0->nonEmptyCount, 1u);
        EXPECT_EQ(c1->nonEmptyCount, 0u);
        for (const BrickCell* c : brick.cells) {
            const Cell* cell = CellAt(anchor + Vector3i(c->dx, c->dy, c->dz));
            EXPECT_EQ(cell->typeIndex, 0);
            EXPECT_EQ(cell->colour, 255);
        }
        TouchedSet again;
        EXPECT_EQ(Remove(at, &again), nullptr);
        EXPECT_TRUE(again.empty());
    }
    EXPECT_EQ(CellAt({5, 0, 3})->typeIndex, Shape(0).cells[0]->typeIndex);
    EXPECT_EQ(Remove({100, 0, 0}, nullptr), nullptr) << "chunk not loaded";
    EXPECT_EQ(Remove({0, -1, 0}, nullptr), nullptr) << "below the ground";
}

// Both count + 1 and 0xFFFF lie past the cell type table: the box counts as free, removal finds no
// brick and leaves the raw index in place, a brick on top finds no support, and a brick may be
// placed over such a cell.
TEST_F(BrickEditsTest, IndicesBeyondTheTableCountAsEmpty) {
    Chunk* c0 = Load(0, 0, 0);
    const uint16_t bogus = static_cast<uint16_t>(CellTypeTable::count + 1);
    {
        Edit edit(chunker);
        c0->SetCell(8, 0, 8, bogus, 1);  // world cell (0, 0, 0)
        c0->SetCell(8, 0, 9, 0xFFFF, 1);  // world cell (0, 0, 1)
    }
    EXPECT_FALSE(chunker.IsBoxOccupied({0, 0, 0}, {0, 0, 1}));
    EXPECT_EQ(Remove({0, 0, 0}, nullptr), nullptr);
    EXPECT_EQ(c0->GetCell(8, 0, 8).typeIndex, bogus);
    EXPECT_FALSE(Place(Shape(0), {0, 1, 0})) << "no studs under it";
    EXPECT_TRUE(Place(Shape(0), {0, 0, 1})) << "it may be built over";
}

// Below the ground counts as occupied even with nothing loaded, while cells of unloaded chunks
// count as free. A box whose min exceeds its max is free unless its min reaches below the ground.
// The two INT32 boxes differ only in min y: from 0 they reach the bricks at y 0 and 1, from 2 they
// miss them.
TEST_F(BrickEditsTest, IsBoxOccupied) {
    EXPECT_TRUE(chunker.IsBoxOccupied({0, -1, 0}, {0, -1, 0})) << "below the ground, empty world";
    EXPECT_FALSE(chunker.IsBoxOccupied({0, 0, 0}, {30, 70, 30})) << "nothing loaded";
    LoadAround();
    ASSERT_FALSE(Place(Shape(0), {-9, 17, 7}));  // floating: refused
    ASSERT_TRUE(Place(Shape(0), {-9, 0, 7}));
    ASSERT_TRUE(Place(Shape(0), {-9, 1, 7}));
    struct Case {
        Vector3i min, max;
        bool occupied;
    };
    const std::vector<Case> cases = {
        {{-9, 0, 7}, {-9, 0, 7}, true},
        {{-8, 0, 7}, {0, 5, 8}, false},
        {{-20, 0, -20}, {20, 40, 20}, true},
        {{-9, 2, 7}, {-9, 40, 7}, false},  // the floating one was refused
        {{0, 0, 0}, {-1, 0, 0}, false},    // empty box
        {{0, -1, 0}, {-1, 0, 0}, true},    // empty but below the ground
        {{-9, 80, 7}, {-9, 200, 7}, false},
        {{INT32_MIN, 0, INT32_MIN}, {INT32_MAX, INT32_MAX, INT32_MAX}, true},
        {{INT32_MIN, 2, INT32_MIN}, {INT32_MAX, INT32_MAX, INT32_MAX}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.min.ToString() + " .. " + c.max.ToString());
        EXPECT_EQ(chunker.IsBoxOccupied(c.min, c.max), c.occupied);
    }
}

// Two editors work in the z rows -6..-5 and 3..4, which never overlap. Each places a 2 x 2 brick
// 300 times and removes it through its opposite corner (x + 1, z + 1), while a reader queries a
// box spanning both rows. The go flag releases all three threads together, and every brick is gone
// at the end.
TEST_F(BrickEditsTest, ConcurrentEditsAndOccupancyTests) {
    LoadAround();
    std::atomic<bool> go{false};
    auto editor = [&](int z) {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 300; ++i) {
            TouchedSet touched;
            EXPECT_TRUE(Place(Shape(2), {i % 10, 0, z}, &touched));
            EXPECT_EQ(Remove({i % 10 + 1, 0, z + 1}, &touched), &Shape(2));
        }
    };
    std::thread a(editor, -6), b(editor, 3);
    std::thread reader([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 300; ++i) chunker.IsBoxOccupied({-8, 0, -8}, {7, 3, 7});
    });
    go = true;
    a.join();
    b.join();
    reader.join();
    EXPECT_EQ(TotalCount(), 0u);
}

}  // namespace
}  // namespace Tav
