// The 45-chunk spawn block (chunk x and z -1 to 1, y 0 to 4) asked for in one
// request, measured from the worker step that takes it to the finished
// chunk-data message: cold (every chunk generated), stored (every chunk loaded
// from world.db) and warm (every chunk resident), and the stages on their own.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "world/BrickCatalogue.h"
#include "world/ChunkMessage.h"
#include "tests/world/ChunkRows.h"
#include "world/ScratchBuffers.h"
#include "world/ServerChunker.h"
#include "world/TerrainGenerator.h"

namespace {

using Clock = std::chrono::steady_clock;

// Builds the message as the server does, without sending it.
class MessageHost : public Tav::IChunkHost {
public:
    // Serialises the shown entries of the requested chunks into a body, wraps them in a chunk-data
    // message and records its size and entry count for the counters. Nothing is sent. chunker must
    // already point at the chunker that answers; each benchmark sets it before the first Answer.
    void SendChunks(const Tav::TouchedSet& chunks, const Net::AddressOrGuid&, int, bool) override {
        Net::BitStream body;
        const uint32_t count = chunker->Store().AppendShownEntries(chunks, body);
        Net::BitStream message;
        Tav::WriteChunkDataMessage(count, body, message);
        lastBytes = message.GetNumberOfBytesUsed();
        lastCount = count;
    }
    // Here the caller has already built the body, so only the message wrapper is written before
    // the size and count are recorded.
    void SendChunkEntries(uint32_t count, const Net::BitStream& body, const Net::AddressOrGuid&, int,
                          bool) override {
        Net::BitStream message;
        Tav::WriteChunkDataMessage(count, body, message);
        lastBytes = message.GetNumberOfBytesUsed();
        lastCount = count;
    }
    void SpawnPlayer(Net::Guid, uint64_t, const Tav::Vector3&) override {}
    void CollectScriptGarbage() override {}
    void UpdateHeldItems(double) override {}
    // Reports a single player at the origin, which puts the spawn block near the only player
    // position the chunker sees.
    void ForEachPlayerPosition(const std::function<void(const Tav::Vector3&)>& visit) override {
        visit(Tav::Vector3(0, 0, 0));
    }
    Tav::ServerChunker* chunker = nullptr;
    size_t lastBytes = 0;
    size_t lastCount = 0;
};

// Starts the chunker on construction and stops it on destruction. Update is replaced by a 1 ms
// sleep, so the measured work is the explicit Turns().Step() in Answer.
class IdleChunker : public Tav::ServerChunker {
public:
    IdleChunker(Tav::IChunkHost* host, const std::string& file) : ServerChunker(host, file) { Start(); }
    ~IdleChunker() override { Stop(); }
    void Update() override { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }
};

// Nesting order gives y innermost: (-1,0,-1) to (-1,4,-1), then (-1,0,0), and so on. That is 3 × 3
// × 5 = 45 entries.
std::vector<Tav::Vector3i> SpawnBlock() {
    std::vector<Tav::Vector3i> block;
    for (int x = -1; x <= 1; ++x)
        for (int z = -1; z <= 1; ++z)
            for (int y = 0; y <= 4; ++y) block.push_back({x, y, z});
    return block;
}

struct Setup {
    // Builds the shared tables and scratch buffers before any chunk is generated. mkdtemp rewrites
    // the local pattern in place, and its result is copied into dir.
    Setup() {
        Tav::BrickCatalogue::Build();
        Tav::TerrainGenerator::PrepareShapeTables();
        Tav::SimplexNoise::InitPermutations();
        Tav::AllocateScratchBuffers();
        char pattern[] = "/tmp/tav-bench-XXXXXX";
        dir = mkdtemp(pattern);
    }
    ~Setup() { std::filesystem::remove_all(dir); }
    std::string File(const std::string& name) const { return dir + "/" + name; }
    std::string dir;
};
// The function-local static is built on first use and destroyed at exit. That removes the
// temporary folder and every database in it.
Setup& Env() {
    static Setup setup;
    return setup;
}

Tav::ChunkRequest BlockRequest() {
    Tav::ChunkRequest r;
    r.coordinates = SpawnBlock();
    r.target = Net::AddressOrGuid(Net::Guid(1));
    return r;
}

// Queues the request before starting the clock, so only the worker step that takes it is timed.
// Returns seconds for SetIterationTime.
double Answer(Tav::ServerChunker& chunker) {
    chunker.QueueChunkRequest(BlockRequest());
    const auto start = Clock::now();
    chunker.Turns().Step();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Deleting the file and building a new chunker in every iteration leaves nothing stored and
// nothing resident, so all 45 chunks are generated. The counters come from the last iteration's
// message.
void BM_SpawnBlockCold(benchmark::State& state) {
    MessageHost host;
    for (auto _ : state) {
        std::filesystem::remove(Env().File("cold.db"));
        IdleChunker chunker(&host, Env().File("cold.db"));
        host.chunker = &chunker;
        state.SetIterationTime(Answer(chunker));
    }
    state.counters["chunks"] = static_cast<double>(host.lastCount);
    state.counters["message_bytes"] = static_cast<double>(host.lastBytes);
}
BENCHMARK(BM_SpawnBlockCold)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SpawnBlockStored(benchmark::State& state) {
    MessageHost host;
    const std::string file = Env().File("stored.db");
    {
        // Every chunk of the block has a row, as after edits everywhere.
        std::filesystem::remove(file);
        // Destroyed at the end of this block, after storing the rows. The timed loop then never
        // sees these resident chunks.
        IdleChunker chunker(&host, file);
        Tav::TouchedSet all;
        for (const auto& c : SpawnBlock()) all.insert(chunker.Residency().Acquire(c.x, c.y, c.z));
        // Acquire makes each chunk resident, and the set of all 45 is stored in one call.
        chunker.Store().StoreChunks(all, Tav::StoreMode::AllOrNothing);
    }
    for (auto _ : state) {
        // A fresh chunker on the filled file has no resident chunks, but every chunk has a row, so
        // each is loaded rather than generated.
        IdleChunker chunker(&host, file);
        host.chunker = &chunker;
        state.SetIterationTime(Answer(chunker));
    }
}
BENCHMARK(BM_SpawnBlockStored)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SpawnBlockWarm(benchmark::State& state) {
    MessageHost host;
    std::filesystem::remove(Env().File("warm.db"));
    IdleChunker chunker(&host, Env().File("warm.db"));
    host.chunker = &chunker;
    // The untimed first answer makes the block resident. Every timed iteration reuses this chunker
    // and finds all 45 chunks in memory.
    Answer(chunker);
    for (auto _ : state) state.SetIterationTime(Answer(chunker));
}
BENCHMARK(BM_SpawnBlockWarm)->UseManualTime()->Unit(benchmark::kMillisecond);

// Stages on their own: generation of the 45 chunks, ...
void BM_StageGenerate45(benchmark::State& state) {
    // Allocated once outside the loop. Each pass re-initialises and regenerates the same 45
    // chunks, so allocation is not timed.
    std::vector<Tav::Chunk*> chunks;
    for (int i = 0; i < 45; ++i) chunks.push_back(Tav::AllocChunk());
    const auto block = SpawnBlock();
    for (auto _ : state)
        for (size_t i = 0; i < block.size(); ++i) {
            chunks[i]->Init(block[i].x, block[i].y, block[i].z);
            Tav::TerrainGenerator::GenerateChunk(chunks[i]);
        }
    for (Tav::Chunk* c : chunks) Tav::FreeChunk(c);
}
BENCHMARK(BM_StageGenerate45)->Unit(benchmark::kMillisecond);

// ... the 45 lookups in an empty table, ...
void BM_StageMissingRows45(benchmark::State& state) {
    // Removing the file first guarantees the table is new and has no rows. Every lookup below
    // therefore misses, and raw and error are reused across calls.
    std::filesystem::remove(Env().File("empty.db"));
    Tav::SqlDatabase db;
    db.Open(Env().File("empty.db").c_str());
    db.ExecDml("create table mapdata(location TEXT PRIMARY KEY, data blob);");
    std::vector<unsigned char> raw;
    std::string error;
    for (auto _ : state)
        for (const auto& c : SpawnBlock()) Tav::LoadChunkRow(db, c.x, c.y, c.z, 12288, raw, error);
}
BENCHMARK(BM_StageMissingRows45)->Unit(benchmark::kMillisecond);

// ... and building the message of the non-empty chunks of the block:
// serialisation alone (0), serialisation and compression (1).
void BM_StageMessage(benchmark::State& state) {
    std::vector<Tav::Chunk*> chunks;
    for (const auto& c : SpawnBlock()) {
        Tav::Chunk* chunk = Tav::AllocChunk();
        chunk->Init(c.x, c.y, c.z);
        Tav::TerrainGenerator::GenerateChunk(chunk);
        // Empty chunks are freed and dropped, so the message holds only non-empty chunks. Their
        // number is reported as "chunks".
        if (chunk->nonEmptyCount) chunks.push_back(chunk); else Tav::FreeChunk(chunk);
    }
    // Arg 0 times serialisation alone, and Arg 1 adds the message wrapper with compression.
    const bool compress = state.range(0) != 0;
    for (auto _ : state) {
        Net::BitStream body, message;
        for (const Tav::Chunk* c : chunks) Tav::AppendChunkEntry(*c, body);
        if (compress) Tav::WriteChunkDataMessage(static_cast<uint32_t>(chunks.size()), body, message);
        // Keeps both buffers observable so the loop body is not discarded. With Arg 0 the message
        // stays empty.
        benchmark::DoNotOptimize(body.GetData());
        benchmark::DoNotOptimize(message.GetData());
    }
    state.counters["chunks"] = static_cast<double>(chunks.size());
    for (Tav::Chunk* c : chunks) Tav::FreeChunk(c);
}
BENCHMARK(BM_StageMessage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
