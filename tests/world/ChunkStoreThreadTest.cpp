// The chunk store's thread (world/ChunkStore.h) against a real SQLite file:
// queued edits sharing a commit, shown in their order once stored, retries,
// another program's lock, what answers show as last stored, and damaged
// rows kept by the store that replaces them.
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

// Holds the store thread in its first send (the message of the first edit)
// until Release, so that the edits made meanwhile queue up behind it.
class HeldStoreThread {
public:
    explicit HeldStoreThread(RecordingHost& host) {
        host.onSend = [this] {
            std::unique_lock<std::mutex> lock(m_);
            if (held_) return;
            held_ = true;
            cv_.notify_all();
            cv_.wait(lock, [this] { return released_; });
        };
    }
    void AwaitHeld() {
        std::unique_lock<std::mutex> lock(m_);
        ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [this] { return held_; }));
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m_);
        released_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false;
    bool released_ = false;
};

class ChunkStoreThreadTest : public RecordingChunkerTest {
protected:
    // One cell of the chunk changed and queued as a brick edit of sender
    // does; returns the chunk's cells as the edit left them.
    static std::vector<unsigned char> EditAndQueue(ServerChunker& chunker, Chunk* chunk, int i,
                                                   Net::Guid sender = Net::UNASSIGNED_GUID) {
        ServerChunker::EditScope edit(chunker);
        chunk->SetCell(i % 16, 3 + i / 16, 0, 1, static_cast<uint8_t>(i + 1));
        const std::vector<unsigned char> cells = CellsOf(*chunk);
        edit.Store({chunk}, StoreMode::AllOrNothing, sender);
        return cells;
    }
    std::vector<unsigned char> Row(const std::string& key) {
        const std::string text = RawDb(file).Data(key);
        std::vector<unsigned char> row;
        std::string error;
        EXPECT_TRUE(DecodeChunkRow(text.c_str(), text.size(), 12288, row, error)) << key << ": " << error;
        return row;
    }
};

TEST_F(ChunkStoreThreadTest, QueuedEditsShareOneCommitAndEachIsShownAsStoredInItsOrder) {
    TestChunker chunker(file, &host);
    Chunk* chunks[] = {chunker.Residency().Acquire(0, 2, 0), chunker.Residency().Acquire(1, 2, 0)};
    HeldStoreThread held(host);
    std::vector<std::pair<Vector3i, std::vector<unsigned char>>> made;
    made.emplace_back(chunks[0]->Coordinates(), EditAndQueue(chunker, chunks[0], 0));
    held.AwaitHeld();
    const uint64_t transactions = chunker.Store().StoreTransactions();

    // One client fills its share of the queue; another still may edit.
    const Net::Guid sender(5), other(6);
    const int share = static_cast<int>(ChunkStore::kMaxQueuedChunksPerPeer);
    for (int i = 1; i <= share; ++i) {
        EXPECT_TRUE(chunker.HasStoreRoom(sender)) << i;
        Chunk* c = chunks[i % 2];
        made.emplace_back(c->Coordinates(), EditAndQueue(chunker, c, i, sender));
    }
    EXPECT_FALSE(chunker.HasStoreRoom(sender));
    EXPECT_TRUE(chunker.HasStoreRoom(other));
    EXPECT_EQ(chunker.Store().UnstoredCount(), 2u) << "queued chunks stay resident until stored";
    const std::vector<unsigned char> last[] = {CellsOf(*chunks[0]), CellsOf(*chunks[1])};

    // Let go, the rest is stored in one transaction; the shut-down waits for it.
    held.Release();
    chunker.Stop();
    EXPECT_EQ(chunker.Store().StoreTransactions() - transactions, 1u);
    EXPECT_TRUE(chunker.HasStoreRoom(sender));
    EXPECT_EQ(Row("0,2,0"), last[0]);
    EXPECT_EQ(Row("1,2,0"), last[1]);
    // Every edit's message, in edit order, with the cells that edit stored
    // (never the later state of its chunk).
    ASSERT_EQ(host.sent.size(), made.size());
    for (size_t i = 0; i < made.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(host.sent[i].broadcast);
        ASSERT_EQ(host.sent[i].coordinates, std::vector<Vector3i>({made[i].first}));
        EXPECT_EQ(host.sent[i].cells[0], made[i].second);
    }
}

TEST_F(ChunkStoreThreadTest, AFailedEditOfABatchIsNotShownUntilStoredAndTheOthersAre) {
    TestChunker chunker(file, &host);
    Chunk* first = chunker.Residency().Acquire(0, 2, 0);
    Chunk* refused = chunker.Residency().Acquire(1, 2, 0);
    Chunk* fine = chunker.Residency().Acquire(2, 2, 0);
    HeldStoreThread held(host);
    EditAndQueue(chunker, first, 0);
    held.AwaitHeld();
    RawDb(file).Exec("CREATE TRIGGER refuse BEFORE INSERT ON mapdata WHEN NEW.location = '1,2,0' "
                     "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    const std::vector<unsigned char> refusedCells = EditAndQueue(chunker, refused, 1);
    const std::vector<unsigned char> fineCells = EditAndQueue(chunker, fine, 2);
    testing::internal::CaptureStdout();
    held.Release();
    chunker.Store().AwaitStores();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Cannot store chunk 1,2,0: SQLITE_CONSTRAINT[19]: refused"), std::string::npos) << out;
    ASSERT_EQ(host.sent.size(), 3u);
    EXPECT_TRUE(host.sent[1].coordinates.empty()) << "nothing of the failed edit is shown";
    EXPECT_EQ(host.sent[2].coordinates, std::vector<Vector3i>({{2, 2, 0}}));
    EXPECT_EQ(Row("2,2,0"), fineCells);
    EXPECT_FALSE(RawDb(file).Data("1,2,0").size() > 0);
    EXPECT_EQ(chunker.Store().UnstoredCount(), 1u);

    // The worker's retry stores it and then shows it.
    RawDb(file).Exec("DROP TRIGGER refuse;");
    testing::internal::CaptureStdout();
    chunker.ServerChunker::Update();
    chunker.Store().AwaitStores();
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Stored chunk 1,2,0"), std::string::npos) << out;
    EXPECT_EQ(chunker.Store().UnstoredCount(), 0u);
    ASSERT_EQ(host.sent.size(), 4u);
    EXPECT_EQ(host.sent[3].coordinates, std::vector<Vector3i>({{1, 2, 0}}));
    EXPECT_EQ(host.sent[3].cells[0], refusedCells);
    EXPECT_EQ(Row("1,2,0"), refusedCells);
}

// While a store keeps failing, its retries show nothing and say nothing new:
// the edit's own message (of no chunk) went out, the console said why once,
// and the chunk is shown once it is stored.
TEST_F(ChunkStoreThreadTest, RetriesOfAFailingStoreSendAndSayNothingUntilItIsStored) {
    TestChunker chunker(file, &host);
    Chunk* chunk = chunker.Residency().Acquire(1, 2, 0);
    RawDb(file).Exec("CREATE TRIGGER refuse BEFORE INSERT ON mapdata BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    testing::internal::CaptureStdout();
    const std::vector<unsigned char> cells = EditAndQueue(chunker, chunk, 0);
    chunker.Store().AwaitStores();
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_TRUE(host.sent[0].coordinates.empty()) << "the edit's message holds no chunk";

    // The worker's retries, each failing (the pause between them grows).
    const uint64_t before = chunker.Store().StoreTransactions();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (chunker.Store().StoreTransactions() < before + 3 && std::chrono::steady_clock::now() < deadline) {
        chunker.ServerChunker::Update();
        chunker.Store().AwaitStores();
    }
    ASSERT_GE(chunker.Store().StoreTransactions(), before + 3);
    EXPECT_EQ(host.sent.size(), 1u) << "a retry that stored nothing sends nothing";
    EXPECT_EQ(chunker.Store().UnstoredCount(), 1u);

    RawDb(file).Exec("DROP TRIGGER refuse;");
    while (chunker.Store().UnstoredCount() > 0 && std::chrono::steady_clock::now() < deadline) {
        chunker.ServerChunker::Update();
        chunker.Store().AwaitStores();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Occurrences(out, "Cannot store chunk 1,2,0: SQLITE_CONSTRAINT[19]: refused"), 1u) << out;
    EXPECT_EQ(Occurrences(out, "Stored chunk 1,2,0 (its earlier store had failed)"), 1u) << out;
    ASSERT_EQ(host.sent.size(), 2u);
    EXPECT_EQ(host.sent[1].coordinates, std::vector<Vector3i>({{1, 2, 0}}));
    EXPECT_EQ(host.sent[1].cells[0], cells);
}

// Another program's write lock (a reserved one: readers still read) holds
// the store up for as long as it lasts, but not the worker's loads: the store
// thread waits without holding the connection. The console says once that
// edits wait, and once that they are stored; the edit is shown then.
TEST_F(ChunkStoreThreadTest, AStoreThatWaitsForAnotherProgramsLockHoldsUpNoLoad) {
    std::vector<unsigned char> stored;
    ASSERT_NO_FATAL_FAILURE(StoreEditedChunk(stored));
    host.sent.clear();
    TestChunker chunker(file, &host);
    Chunk* edited = chunker.Residency().Acquire(0, 2, 0);
    RawDb other(file);
    other.Exec("BEGIN IMMEDIATE;");
    testing::internal::CaptureStdout();
    const auto editedAt = std::chrono::steady_clock::now();
    const uint64_t before = chunker.Store().StoreTransactions();
    const std::vector<unsigned char> cells = EditAndQueue(chunker, edited, 0);
    // The store thread has begun its transaction, and waits.
    while (chunker.Store().StoreTransactions() == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    const auto loadStart = std::chrono::steady_clock::now();
    Chunk* loaded = chunker.Residency().Acquire(2, 0, 2);
    const auto loadTook = std::chrono::steady_clock::now() - loadStart;
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(CellsOf(*loaded), stored);
    EXPECT_LT(loadTook, std::chrono::seconds(10)) << "the load waited for the store's wait";
    EXPECT_TRUE(host.sent.empty()) << "nothing is shown before it is stored";

    // Held past the time after which the console is told.
    std::this_thread::sleep_until(editedAt + ChunkStore::kTellLockedAfter + std::chrono::milliseconds(300));
    other.Exec("ROLLBACK;");
    chunker.Store().AwaitStores();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Occurrences(out, file + " is locked by another program; edits wait for it, and are shown once they "
                                      "are stored"),
              1u)
        << out;
    EXPECT_EQ(Occurrences(out, file + " is free again; the edits that waited for it are stored"), 1u) << out;
    EXPECT_EQ(out.find("Cannot store"), std::string::npos) << out;
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent[0].coordinates, std::vector<Vector3i>({{0, 2, 0}}));
    EXPECT_EQ(host.sent[0].cells[0], cells);
}

// An answer shows each chunk as it is on disk: a change whose store is
// pending or failing is neither shown nor decides whether the chunk is in
// the answer; once its store has committed, it is shown.
TEST_F(ChunkStoreThreadTest, AnAnswerShowsEachChunkAsLastStored) {
    TestChunker chunker(file, &host);
    host.shownFrom = &chunker;
    Chunk* ground = chunker.Residency().Acquire(0, 0, 0);
    Chunk* sky = chunker.Residency().Acquire(0, 4, 0);
    ASSERT_GT(ground->nonEmptyCount, 0u);
    ASSERT_EQ(sky->nonEmptyCount, 0u);
    const std::vector<unsigned char> generated = GeneratedCells(0, 0, 0);
    Vector3i inGround(0, -1, 0);  // an empty cell of the ground chunk, in world cells
    for (int i = 0; i < 4096 && inGround.y < 0; ++i)
        if (generated[3 * i] == 0 && generated[3 * i + 1] == 0) inGround = Vector3i(i / 256 - 8, i / 16 % 16, i % 16 - 8);
    ASSERT_GE(inGround.y, 0);
    const Vector3i inSky(0, 70, 0);
    const BrickShape& brick = *BrickCatalogue::FindShape(0, 0);

    using Shown = std::vector<std::pair<Vector3i, std::vector<unsigned char>>>;
    auto answer = [&] {  // what a request for both chunks is answered with
        host.sent.clear();
        chunker.QueueChunkRequest(Request({{0, 0, 0}, {0, 4, 0}}));
        StepTurns(chunker);
        Shown shown;
        for (const SentChunks& s : host.sent)
            for (size_t i = 0; i < s.coordinates.size(); ++i) shown.emplace_back(s.coordinates[i], s.cells[i]);
        return shown;
    };
    const Shown atFirst = {{{0, 0, 0}, generated}};
    ASSERT_EQ(answer(), atFirst);

    // Pending: a reader keeps the store thread's commit waiting.
    RawDb reader(file);
    reader.Exec("BEGIN; SELECT count(*) FROM mapdata;");
    {
        ServerChunker::EditScope edit(chunker);
        TouchedSet touched;
        ASSERT_TRUE(edit.PlaceBrick({0, 0, 0}, {-1, -1, -1}, brick, 5, inGround, &touched, false));
        edit.ReleaseCells();  // changed, not yet queued (as a design between its holds)
        EXPECT_EQ(answer(), atFirst);
        ASSERT_TRUE(edit.PlaceBrick({0, 0, 0}, {-1, -1, -1}, brick, 5, inSky, &touched, false));
        edit.Store(touched, StoreMode::AllOrNothing);
    }
    EXPECT_EQ(answer(), atFirst) << "the sky chunk, stored empty, stays out of the answer";
    EXPECT_EQ(chunker.Store().UnstoredCount(), 2u);
    reader.Exec("ROLLBACK;");
    chunker.Store().AwaitStores();
    const std::vector<unsigned char> groundStored = CellsOf(*ground), skyStored = CellsOf(*sky);
    EXPECT_EQ(answer(), (Shown{{{0, 0, 0}, groundStored}, {{0, 4, 0}, skyStored}}));

    // Failing: the brick in the sky is removed, and its store fails.
    chunker.Store().Database().SetBusyTimeout(20);
    reader.Exec("BEGIN EXCLUSIVE;");
    testing::internal::CaptureStdout();
    {
        ServerChunker::EditScope edit(chunker);
        TouchedSet touched;
        ASSERT_NE(edit.RemoveBrickAt(inSky, &touched), nullptr);
        edit.Store(touched, StoreMode::AllOrNothing);
    }
    chunker.Store().AwaitStores();
    ASSERT_EQ(sky->nonEmptyCount, 0u);
    EXPECT_EQ(answer(), (Shown{{{0, 0, 0}, groundStored}, {{0, 4, 0}, skyStored}}))
        << "an emptied chunk is shown as stored while its store fails";
    reader.Exec("ROLLBACK;");
    chunker.Store().Database().SetBusyTimeout(60000);
    chunker.ServerChunker::Update();  // the worker's retry
    chunker.Store().AwaitStores();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Cannot store chunk 0,4,0"), std::string::npos) << out;
    EXPECT_EQ(chunker.Store().UnstoredCount(), 0u);
    EXPECT_EQ(answer(), (Shown{{{0, 0, 0}, groundStored}})) << "stored empty, it is left out again";
}

// What reaches a peer of one chunk never goes back in the store's history:
// an answer that was built before a commit, and takes long to pack, is never
// sent after that commit's broadcast. One thread keeps stacking bricks in a
// chunk, each stored and broadcast; another keeps answering a large request
// that holds it. Every message, in the order they are sent, must show the
// chunk with no fewer bricks than the one before.
TEST_F(ChunkStoreThreadTest, AnAnswerNeverFollowsABroadcastOfALaterState) {
    class OrderedHost : public RecordingHost {
    public:
        void SendChunks(const TouchedSet& chunks, const Net::AddressOrGuid&, int, bool) override {
            chunker->SendShownChunks(chunks, [this](const Net::BitStream& message) {
                std::vector<ChunkDataEntry> entries;
                ASSERT_TRUE(ReadChunkDataMessage(message.GetData(), message.GetNumberOfBytesUsed(), entries));
                Note(entries);
            });
        }
        void SendChunkEntries(uint32_t count, const Net::BitStream& body, const Net::AddressOrGuid&, int,
                              bool) override {
            Net::BitStream message;
            WriteChunkDataMessage(count, body, message);
            std::vector<ChunkDataEntry> entries;
            ASSERT_TRUE(ReadChunkDataMessage(message.GetData(), message.GetNumberOfBytesUsed(), entries));
            Note(entries);
        }
        // The bricks of the watched chunk in each message that holds it.
        void Note(const std::vector<ChunkDataEntry>& entries) {
            for (const ChunkDataEntry& e : entries) {
                if (Vector3i(e.cx, e.cy, e.cz) != watched) continue;
                uint32_t bricks = 0;
                for (size_t i = 0; i < e.cells.size(); i += 3) bricks += (e.cells[i] | e.cells[i + 1]) != 0;
                std::lock_guard<std::mutex> lock(mutex);
                seen.push_back(bricks);
            }
        }
        ServerChunker* chunker = nullptr;
        Vector3i watched{0, 4, 0};
        std::vector<uint32_t> seen;
    };
    OrderedHost ordered;
    TestChunker chunker(file, &ordered);
    ordered.chunker = &chunker;
    // A large answer (its packing takes a while) that holds the watched chunk.
    TouchedSet answer;
    for (int x = -8; x < 8; ++x)
        for (int z = -8; z < 8; ++z) answer.insert(chunker.Residency().Acquire(x, 0, z));
    answer.insert(chunker.Residency().Acquire(0, 4, 0));
    const BrickShape& brick = *BrickCatalogue::FindShape(0, 0);

    std::atomic<bool> stacking{true};
    std::thread stacker([&] {
        for (int i = 0; i < 256 && stacking; ++i) {
            {
                ServerChunker::EditScope edit(chunker);
                TouchedSet touched;
                ASSERT_TRUE(edit.PlaceBrick({0, 0, 0}, {-1, -1, -1}, brick, 5, {i % 16 - 8, 64 + i / 16, 0},
                                            &touched, false));
                edit.Store(touched, StoreMode::AllOrNothing);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        stacking = false;
    });
    while (stacking) ordered.SendChunks(answer, Net::AddressOrGuid(Net::Guid(7)), 2, false);
    stacker.join();
    chunker.Store().AwaitStores();

    std::lock_guard<std::mutex> lock(ordered.mutex);
    ASSERT_GT(ordered.seen.size(), 256u);
    for (size_t i = 1; i < ordered.seen.size(); ++i)
        ASSERT_GE(ordered.seen[i], ordered.seen[i - 1]) << "message " << i << " shows an older state";
    EXPECT_EQ(ordered.seen.back(), 256u);
}

// The store that replaces a damaged row moves its bytes first, in the same
// transaction: a store that fails moves nothing, and only the first store
// after the row was found damaged moves it.
TEST_F(ChunkStoreThreadTest, ADamagedRowIsKeptByTheStoreThatReplacesIt) {
    const std::string damaged("\x05\x01\x04 damaged", 11);
    RawDb(file).Put("2,0,2", damaged);
    auto kept = [&] {  // the rows of the table of damaged rows: location and data
        std::vector<std::pair<std::string, std::string>> rows;
        sqlite3* db = nullptr;
        sqlite3_open(file.c_str(), &db);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "select location, data, found, kept from mapdata_damaged order by rowid", -1, &st,
                               nullptr) == SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW) {
                EXPECT_NE(sqlite3_column_text(st, 2), nullptr);
                EXPECT_NE(sqlite3_column_text(st, 3), nullptr);
                rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                                  std::string(static_cast<const char*>(sqlite3_column_blob(st, 1)),
                                              static_cast<size_t>(sqlite3_column_bytes(st, 1))));
            }
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
        return rows;
    };
    TestChunker chunker(file, &host);
    testing::internal::CaptureStdout();
    Chunk* chunk = chunker.Residency().Acquire(2, 0, 2);
    Chunk* other = chunker.Residency().Acquire(0, 2, 0);

    // A store that fails is rolled back with the move.
    RawDb(file).Exec("CREATE TRIGGER refuse BEFORE INSERT ON mapdata WHEN NEW.location = '2,0,2' "
                     "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    EditAndQueue(chunker, chunk, 0);
    chunker.Store().AwaitStores();
    EXPECT_TRUE(kept().empty());
    EXPECT_EQ(RawDb(file).Data("2,0,2"), damaged);
    RawDb(file).Exec("DROP TRIGGER refuse;");

    // Two stores of the chunk in one transaction move the row once.
    HeldStoreThread held(host);
    EditAndQueue(chunker, other, 0);
    held.AwaitHeld();
    chunker.ServerChunker::Update();  // the worker's retry of the failed store
    EditAndQueue(chunker, chunk, 1);
    EditAndQueue(chunker, chunk, 2);
    held.Release();
    chunker.Store().AwaitStores();
    EditAndQueue(chunker, chunk, 3);  // a later store moves nothing
    chunker.Store().AwaitStores();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(kept(), (std::vector<std::pair<std::string, std::string>>{{"2,0,2", damaged}}));
    EXPECT_EQ(Row("2,0,2"), CellsOf(*chunk));
    const std::string line = "The damaged row of chunk 2,0,2 was kept in the table mapdata_damaged of " + file +
                             " before the chunk was stored afresh";
    EXPECT_NE(out.find(line), std::string::npos) << out;
    EXPECT_EQ(out.find(line), out.rfind(line)) << out;
}

// The two times of a kept damaged row, found and kept, have one form and
// one precision (that of SQLite's strftime with %f), so that they compare.
TEST_F(ChunkStoreThreadTest, AKeptDamagedRowsTimesHaveOneForm) {
    RawDb(file).Put("2,0,2", std::string("\x05\x01\x04 damaged", 11));
    TestChunker chunker(file, &host);
    testing::internal::CaptureStdout();
    EditAndQueue(chunker, chunker.Residency().Acquire(2, 0, 2), 0);
    chunker.Store().AwaitStores();
    testing::internal::GetCapturedStdout();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "select found, kept from mapdata_damaged", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    const std::string found = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    const std::string kept = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    sqlite3_finalize(st);
    sqlite3_close(db);
    const std::regex form(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})");
    EXPECT_TRUE(std::regex_match(found, form)) << found;
    EXPECT_TRUE(std::regex_match(kept, form)) << kept;
    EXPECT_LE(found, kept);
}

}  // namespace
}  // namespace Tav
