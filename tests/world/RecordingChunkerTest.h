#pragma once
// Test support for the chunk manager's tests against a real SQLite file: a
// host that records what the chunk worker, the sending thread and the store
// thread hand up; direct access to the database file beside the chunk
// manager's connection; the bytes of stored rows; and the fixture that
// joins them (RecordingChunkerTest).
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/world/ChunkRows.h"
#include "tests/world/ChunkerFileTest.h"
#include "tests/world/TestChunker.h"
#include "world/ServerChunker.h"
#include "world/TerrainGenerator.h"
#include "world/sql/SqlBinary.h"

namespace Tav {

struct SentChunks {
    std::vector<Vector3i> coordinates;
    Net::AddressOrGuid target;
    int priority;
    bool broadcast;
    std::vector<std::vector<unsigned char>> cells;  // of each entry, when sent with its cells
};

class RecordingHost : public IChunkHost {
public:
    void SendChunks(const TouchedSet& chunks, const Net::AddressOrGuid& target, int priority, bool broadcast) override {
        SentChunks s{{}, target, priority, broadcast, {}};
        if (shownFrom) {
            // What the server's send puts in the message.
            Net::BitStream body;
            const uint32_t count = shownFrom->Store().AppendShownEntries(chunks, body);
            ReadEntries(count, body, s);
        } else {
            for (const Chunk* c : chunks) s.coordinates.push_back(c->Coordinates());
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            sent.push_back(s);
            events.push_back("chunks");
        }
        if (onSend) onSend();
    }
    // From the store thread: the entries are cx, cy, cz and the cells.
    void SendChunkEntries(uint32_t count, const Net::BitStream& body, const Net::AddressOrGuid& target, int priority,
                          bool broadcast) override {
        SentChunks s{{}, target, priority, broadcast, {}};
        ReadEntries(count, body, s);
        {
            std::lock_guard<std::mutex> lock(mutex);
            sent.push_back(s);
            events.push_back("chunks");
        }
        if (onSend) onSend();
    }
    void SpawnPlayer(Net::Guid guid, uint64_t, const Vector3& position) override {
        if (onSpawn) onSpawn();
        std::lock_guard<std::mutex> lock(mutex);
        spawned.push_back(guid);
        events.push_back("spawn " + guid.ToString());
    }
    void CollectScriptGarbage() override {
        ++garbageSteps;
        if (onGarbage) onGarbage();
    }
    void UpdateHeldItems(double dt) override {
        std::lock_guard<std::mutex> lock(mutex);
        itemSteps.push_back(dt);
    }
    void ForEachPlayerPosition(const std::function<void(const Vector3&)>& visit) override {
        for (const Vector3& p : players) visit(p);
    }

    // Entries of a chunk-data body: cx, cy, cz and the cells.
    static void ReadEntries(uint32_t count, const Net::BitStream& body, SentChunks& s) {
        Net::BitStream in(body.GetData(), body.GetNumberOfBytesUsed(), true);
        for (uint32_t i = 0; i < count; ++i) {
            Vector3i c;
            in.Read(c.x);
            in.Read(c.y);
            in.Read(c.z);
            std::vector<unsigned char> cells(kSerializedChunkBytes);
            in.ReadBytes(cells.data(), cells.size());
            s.coordinates.push_back(c);
            s.cells.push_back(std::move(cells));
        }
    }

    // When set, answers are recorded with their cells as the server sends them.
    ServerChunker* shownFrom = nullptr;
    std::mutex mutex;
    std::vector<SentChunks> sent;
    std::vector<Net::Guid> spawned;
    std::vector<std::string> events;
    std::vector<double> itemSteps;
    std::atomic<int> garbageSteps{0};
    std::vector<Vector3> players;
    std::function<void()> onSend;
    std::function<void()> onSpawn;
    std::function<void()> onGarbage;
};


// A freshly generated chunk's serialised cells.
inline std::vector<unsigned char> GeneratedCells(int cx, int cy, int cz, uint32_t* count = nullptr) {
    Chunk* chunk = AllocChunk();
    chunk->Init(cx, cy, cz);
    TerrainGenerator::GenerateChunk(chunk);
    Net::BitStream out;
    chunk->Serialize(out);
    if (count) *count = chunk->nonEmptyCount;
    FreeChunk(chunk);
    return std::vector<unsigned char>(out.GetData(), out.GetData() + out.GetNumberOfBytesUsed());
}

inline std::vector<unsigned char> CellsOf(const Chunk& chunk) {
    Net::BitStream out;
    chunk.Serialize(out);
    return std::vector<unsigned char>(out.GetData(), out.GetData() + out.GetNumberOfBytesUsed());
}

// Direct access to the database file, beside the chunk manager's connection.
class RawDb {
public:
    explicit RawDb(const std::string& file) {
        EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK);
        sqlite3_exec(db_, "create table if not exists mapdata(location TEXT PRIMARY KEY, data blob);", nullptr,
                     nullptr, nullptr);
    }
    ~RawDb() { sqlite3_close(db_); }
    // The data text of a row; found is false when there is no row.
    std::string Data(const std::string& key, bool* found = nullptr) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db_, "select data, typeof(data) from mapdata where location = ?", -1, &st, nullptr);
        sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        std::string text;
        const bool row = sqlite3_step(st) == SQLITE_ROW;
        if (row) {
            const unsigned char* p = sqlite3_column_text(st, 0);
            text.assign(reinterpret_cast<const char*>(p ? p : reinterpret_cast<const unsigned char*>("")),
                        static_cast<size_t>(sqlite3_column_bytes(st, 0)));
            type = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
        }
        sqlite3_finalize(st);
        if (found) *found = row;
        return text;
    }
    void Exec(const std::string& sql) { EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql; }
    int Rows() {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db_, "select count(*) from mapdata", -1, &st, nullptr);
        sqlite3_step(st);
        const int n = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
        return n;
    }
    void Put(const std::string& key, const std::string& data, bool null = false) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db_, "insert or replace into mapdata values (?, ?)", -1, &st, nullptr);
        sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        if (null)
            sqlite3_bind_null(st, 2);
        else
            sqlite3_bind_text(st, 2, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
    }
    std::string type;

private:
    sqlite3* db_ = nullptr;
};

inline std::string Encode(const std::vector<unsigned char>& bytes) {
    std::string text(SqlEncodedBufferSize(bytes.size()), '\0');
    text.resize(static_cast<size_t>(
        SqlEncodeBinary(bytes.data(), static_cast<int>(bytes.size()), reinterpret_cast<unsigned char*>(&text[0]))));
    return text;
}

inline std::vector<unsigned char> Frame(uint32_t cl, uint32_t rl, const std::vector<unsigned char>& payload) {
    std::vector<unsigned char> f(8 + payload.size());
    for (int i = 0; i < 4; ++i) {
        f[i] = static_cast<unsigned char>(cl >> (24 - 8 * i));
        f[4 + i] = static_cast<unsigned char>(rl >> (24 - 8 * i));
    }
    for (size_t i = 0; i < payload.size(); ++i) f[8 + i] = payload[i];
    return f;
}

inline std::vector<unsigned char> Deflate(const std::vector<unsigned char>& raw) {
    std::vector<unsigned char> out(compressBound(static_cast<uLong>(raw.size())));
    uLongf n = static_cast<uLongf>(out.size());
    EXPECT_EQ(compress(out.data(), &n, raw.data(), static_cast<uLong>(raw.size())), Z_OK);
    out.resize(n);
    return out;
}

inline size_t Occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// An edit scope held on a thread of its own, as the brick-edit handler holds
// one: from the constructor (which returns once it is held) until Release,
// with its chunks held resident and its cells given back.
class HeldEdit {
public:
    explicit HeldEdit(ServerChunker& chunker)
        : thread_([this, &chunker] {
              ServerChunker::EditScope edit(chunker);
              edit.ReleaseCells();
              std::unique_lock<std::mutex> lock(mutex_);
              holding_ = true;
              changed_.notify_all();
              changed_.wait(lock, [this] { return release_; });
          }) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return holding_; });
    }
    ~HeldEdit() { Join(); }
    HeldEdit(const HeldEdit&) = delete;
    HeldEdit& operator=(const HeldEdit&) = delete;

    // Ends the scope; any thread.
    void Release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            release_ = true;
        }
        changed_.notify_all();
    }
    // Ends the scope and waits until it has ended.
    void Join() {
        Release();
        if (thread_.joinable()) thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;
    bool release_ = false;
    std::thread thread_;  // last: it starts once the rest exists
};

class RecordingChunkerTest : public ChunkerFileTest {
protected:
    // Edits one cell of a resident chunk as a brick edit would.
    static void Edit(ServerChunker& chunker, Chunk* chunk, uint16_t type, uint8_t colour) {
        ServerChunker::EditScope edit(chunker);
        chunk->SetCell(3, 2, 1, type, colour);
    }
    // Stores the set as a brick edit does; true when every chunk was stored.
    static bool Save(ServerChunker& chunker, const TouchedSet& chunks) {
        return chunker.Store().StoreChunks(chunks, StoreMode::AllOrNothing) == chunks;
    }
    // Edits one cell of chunk (2, 0, 2) and stores it, through a chunk
    // manager of its own that is gone again; stored receives the cells as
    // stored. Call it in ASSERT_NO_FATAL_FAILURE.
    void StoreEditedChunk(std::vector<unsigned char>& stored) {
        TestChunker first(file, &host);
        Chunk* c = first.Residency().Acquire(2, 0, 2);
        Edit(first, c, 1, 42);
        ASSERT_TRUE(Save(first, {c}));
        stored = CellsOf(*c);
    }

    RecordingHost host;
};

}  // namespace Tav
