// The real server binary while clients' messages cannot all be carried out at
// once, measured from outside.
//
// BM_CommandFlood/S: 4 hosts (127.0.0.2 to .5) with 4 connections each send
// command lines of 5 MiB of double and single quotes in turn (every three
// characters one word), one every 4 s each (a little more than the server
// reads from one connection), while an honest client (127.0.0.1) places and
// removes a brick every 500 ms: its edits' round trips (edit_p50_ms,
// edit_max_ms), the server's largest resident memory (rss_max_mb), then, 20 s
// into the flood and with
// it still on, how long "exit" (S = 0) or SIGTERM (S = 1) takes to end the
// server (stop_ms; at most TAV_BENCH_STOP_CAP_S, default 120 s, after which
// the server is killed and stop_ms is that cap), and the "Commands from ...
// are dropped" lines printed after "Shutting Down server..." (late_lines).
//
// BM_BusyConsole: the operator's console runs a command that holds the
// scripts for 3.5 s. Meanwhile one host asks for 3 resident chunks
// (chunks_ms), a new host connects and waits for its player (spawn_ms), a
// third host sends a command (which waits for the scripts) and then an
// edit, and a fourth host places a brick (edit_ms: until it is shown to
// it); commands_run is how many of the third host's four commands ran.
//
// BM_TokenizeQuotes/N: the dispatcher's split of a command line of N MiB of
// double and single quotes in turn into words.
//
// BM_EditBurst: one client sends 120 placements at once (two layers on 60
// cells of one chunk): how many are shown (shown) and how long until the
// last one is (all_ms; -1 when not all are shown within 30 s).
//
// The server binary is TAV_BINARY, or ../core/server/tavserver beside this
// program; it binds UDP port 37373 under the same lock as the end-to-end
// tests (tests/e2e/ProcessHarness.h).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/GameMessageBuilders.h"
#include "tests/e2e/ProcessHarness.h"
#include "scripting/Tokenizer.h"
#include "world/BrickCatalogue.h"
#include "world/Chunk.h"
#include "world/ChunkMessage.h"
#include "world/TerrainGenerator.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Tav::Vector3i;

void FindBinary() {
    if (std::getenv("TAV_BINARY")) return;
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return;
    self[n] = 0;
    const std::string path = (std::filesystem::path(self).parent_path() / ".." / "core" / "server" / "tavserver").string();
    ::setenv("TAV_BINARY", path.c_str(), 0);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long RssKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

void PrepareWorld() {
    static bool done = false;
    if (done) return;
    Tav::BrickCatalogue::Build();
    Tav::TerrainGenerator::PrepareShapeTables();
    Tav::SimplexNoise::InitPermutations();
    done = true;
}

uint16_t TypeAt(const std::vector<unsigned char>& cells, int x, int y, int z) {
    const size_t at = 3 * static_cast<size_t>((x * 16 + y) * 16 + z);
    return static_cast<uint16_t>((cells[at] << 8) | cells[at + 1]);
}

// Free cells on studs in one generated ground chunk of the spawn block, with
// a free cell above each: count anchors of 1 x 1 bricks, then the same
// number on top of them.
std::vector<Vector3i> TwoLayers(size_t count) {
    PrepareWorld();
    for (int cx = -1; cx <= 1; ++cx)
        for (int cz = -1; cz <= 1; ++cz) {
            Tav::Chunk* chunk = Tav::AllocChunk();
            chunk->Init(cx, 0, cz);
            Tav::TerrainGenerator::GenerateChunk(chunk);
            Net::BitStream out;
            chunk->Serialize(out);
            Tav::FreeChunk(chunk);
            const std::vector<unsigned char> cells(out.GetData(), out.GetData() + out.GetNumberOfBytesUsed());
            std::vector<Vector3i> first;
            for (int x = 0; x < 16 && first.size() < count; ++x)
                for (int z = 0; z < 16 && first.size() < count; ++z)
                    for (int y = 1; y + 1 < 16; ++y) {
                        const Tav::BrickCell* below = Tav::CellTypeTable::Get(TypeAt(cells, x, y - 1, z));
                        if (below && below->hasTopStuds && TypeAt(cells, x, y, z) == 0 && TypeAt(cells, x, y + 1, z) == 0) {
                            first.push_back(Vector3i(cx * 16 - 8 + x, y, cz * 16 - 8 + z));
                            break;
                        }
                    }
            if (first.size() < count) continue;
            std::vector<Vector3i> anchors = first;
            for (const Vector3i& a : first) anchors.push_back(Vector3i(a.x, a.y + 1, a.z));
            return anchors;
        }
    return {};
}

// A started server that has loaded its scripts.
struct Running {
    explicit Running(const char* mainScript = nullptr) {
        if (mainScript) folder.UseMainScript(mainScript);
        server.emplace(folder);
        if (!server->WaitForLine("Starting server...") || !server->WaitUntilListening() ||
            !server->WaitForLine("Loaded scripts"))
            throw std::runtime_error("the server did not start:\n" + server->Transcript());
    }
    TavTest::WorkFolder folder;
    std::optional<TavTest::ServerProcess> server;
};

std::unique_ptr<TavTest::RawClient> Join(const char* address, std::chrono::milliseconds deadline = 60s) {
    auto client = std::make_unique<TavTest::RawClient>(address);
    if (!client->Connect(deadline) || !client->WaitFor(Tav::ID_PLAYER_SPAWNED, deadline)) return nullptr;
    return client;
}

// A client on a thread of its own, from an address of its own, that sends a
// command line every period once connected and drains what comes back.
class CommandSender {
public:
    CommandSender(const std::string& address, const std::string& line, std::chrono::milliseconds period)
        : line_(line), period_(period), peer_(Net::Peer::GetInstance()) {
        Net::SocketDescriptor descriptor(0, address.c_str());
        if (peer_->Startup(1, &descriptor, 1) != Net::STARTED) throw std::runtime_error("no peer on " + address);
        peer_->Connect("127.0.0.1", TavTest::kServerPort, nullptr, 0);
        thread_ = std::thread([this] { Run(); });
    }
    ~CommandSender() {
        stop_ = true;
        thread_.join();
        Net::Peer::DestroyInstance(peer_);
    }

private:
    void Run() {
        Net::Guid server;
        bool connected = false;
        auto due = Clock::now();
        while (!stop_) {
            while (Net::Packet* p = peer_->Receive()) {
                if (p->length > 0 && p->data[0] == Net::ID_CONNECTION_REQUEST_ACCEPTED) {
                    server = p->guid;
                    connected = true;
                }
                peer_->DeallocatePacket(p);
            }
            if (connected && Clock::now() >= due) {
                const Net::BitStream message = TavTest::ServerCommand(line_);
                peer_->Send(&message, Net::HIGH_PRIORITY, Net::RELIABLE_ORDERED, 0, Net::AddressOrGuid(server), false);
                due = Clock::now() + period_;
            }
            std::this_thread::sleep_for(1ms);
        }
    }

    const std::string& line_;
    const std::chrono::milliseconds period_;
    Net::Peer* peer_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

// The round trip of one edit: sent until its chunk message shows the cell
// as expected (brick or not). -1 when not within the deadline.
double EditRoundTrip(TavTest::RawClient& client, const Vector3i& at, bool place,
                     std::chrono::milliseconds deadline = 60s) {
    client.Drain();
    while (client.WaitFor(Tav::ID_CHUNK_DATA, 0ms)) {
    }
    const auto start = Clock::now();
    client.Send(place ? TavTest::PlaceBrick(at, 0, 0, 1) : TavTest::RemoveBrick(at));
    const Tav::CellLocation loc = Tav::LocateCell(at);
    for (;;) {
        const auto left = deadline - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        if (left.count() <= 0) return -1;
        const auto message = client.WaitFor(Tav::ID_CHUNK_DATA, left);
        if (!message) return -1;
        std::vector<Tav::ChunkDataEntry> entries;
        if (!Tav::ReadChunkDataMessage(message->data(), message->size(), entries)) continue;
        for (const auto& e : entries) {
            if (Vector3i(e.cx, e.cy, e.cz) != loc.chunk) continue;
            const bool brick = TypeAt(e.cells, loc.local.x, loc.local.y, loc.local.z) != 0;
            if (brick == place) return Ms(Clock::now() - start);
        }
    }
}

void BM_CommandFlood(benchmark::State& state) {
    FindBinary();
    const bool bySignal = state.range(0) != 0;
    const char* capText = std::getenv("TAV_BENCH_STOP_CAP_S");
    const auto cap = std::chrono::seconds(capText ? std::atol(capText) : 120);
    const std::vector<Vector3i> anchors = TwoLayers(1);
    if (anchors.empty()) {
        state.SkipWithError("no free cell");
        return;
    }
    std::string quotes(5 * 1024 * 1024, '"');
    for (size_t i = 1; i < quotes.size(); i += 2) quotes[i] = '\'';
    for (auto _ : state) {
        Running running;
        auto honest = Join("127.0.0.1");
        if (!honest) {
            state.SkipWithError("the honest client got no player");
            return;
        }
        std::vector<std::unique_ptr<CommandSender>> flood;
        for (int host = 2; host <= 5; ++host)
            for (int c = 0; c < 4; ++c)
                flood.push_back(std::make_unique<CommandSender>("127.0.0." + std::to_string(host), quotes, 4000ms));
        const auto start = Clock::now();
        std::vector<double> trips;
        long rssMax = 0;
        bool place = true;
        std::atomic<bool> sampling{true};
        std::thread sampler([&] {
            while (sampling) {
                rssMax = std::max(rssMax, RssKb(running.server->Pid()));
                std::this_thread::sleep_for(100ms);
            }
        });
        while (Clock::now() - start < 20s) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(20s - (Clock::now() - start));
            const double trip = EditRoundTrip(*honest, anchors[0], place, std::max(left, 1ms));
            trips.push_back(trip < 0 ? Ms(Clock::now() - start) : trip);  // unanswered: as long as it waited
            if (trip < 0) break;
            place = !place;
            std::this_thread::sleep_for(500ms);
        }
        const auto stopAt = Clock::now();
        if (bySignal)
            running.server->Signal(SIGTERM);
        else
            running.server->WriteLine("exit");
        auto code = running.server->WaitExit(cap);
        const double stopMs = Ms(Clock::now() - stopAt);
        sampling = false;
        sampler.join();
        flood.clear();
        if (!code) {
            running.server->Signal(SIGKILL);
            code = running.server->WaitExit(10s);
        }
        size_t late = 0;
        bool stopping = false;
        for (const std::string& line : running.server->Lines()) {
            stopping = stopping || line == "Shutting Down server...";
            late += stopping && line.rfind("Commands from ", 0) == 0;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        state.counters["edit_p50_ms"] = Percentile(trips, 0.5);
        state.counters["edit_max_ms"] = Percentile(trips, 1.0);
        state.counters["edits"] = static_cast<double>(trips.size());
        state.counters["rss_max_mb"] = static_cast<double>(rssMax) / 1024.0;
        state.counters["stop_ms"] = stopMs;
        state.counters["exit_code"] = code ? *code : -1;
        state.counters["late_lines"] = static_cast<double>(late);
    }
}
BENCHMARK(BM_CommandFlood)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

const char* const kBusyScript = R"lua(
ServerCommander:ClearLuaCommands()
local function command(name, numParams, run)
    ServerCommander:AddServerCommand(ServerCommand(name, name, numParams, ServerCommand.SecurityLevel0))
    _G[name] = run
end
command("spin", 0, function(c)
    ServerCommander:WriteConsoleMessageLine("spinning")
    local t = os.time()
    while os.time() < t + 4 do end
    c:Print("spun")
end)
command("announce", 1, function(c, text) ServerCommander:WriteConsoleMessageLine("Announcement: " .. text) end)
)lua";

void BM_BusyConsole(benchmark::State& state) {
    FindBinary();
    const std::vector<Vector3i> anchors = TwoLayers(2);
    if (anchors.size() < 4) {
        state.SkipWithError("no free cells");
        return;
    }
    for (auto _ : state) {
        Running running(kBusyScript);
        auto asker = Join("127.0.0.2");
        auto commander = Join("127.0.0.3");
        auto builder = Join("127.0.0.4");
        if (!asker || !commander || !builder) {
            state.SkipWithError("no player");
            return;
        }
        const std::vector<Vector3i> resident{{0, 0, 0}, {1, 0, 0}, {0, 0, -1}};
        asker->Send(TavTest::ChunkRequest(resident));
        asker->WaitFor(Tav::ID_CHUNK_DATA, 30s);
        const double idleEdit = EditRoundTrip(*builder, anchors[0], true);

        running.server->WriteLine("spin");
        running.server->WaitForLine("spinning");
        const auto spinStart = Clock::now();
        std::this_thread::sleep_for(300ms);
        commander->Send(TavTest::ServerCommand("announce waiting"));
        commander->Send(TavTest::PlaceBrick(anchors[1], 0, 0, 1));
        asker->Drain();
        while (asker->WaitFor(Tav::ID_CHUNK_DATA, 0ms)) {
        }
        // The three probes at once, each on a thread of its own.
        auto chunks = std::async(std::launch::async, [&] {
            const auto asked = Clock::now();
            asker->Send(TavTest::ChunkRequest(resident));
            // The answer holds the three chunks (the edits' messages one each).
            while (const auto message = asker->WaitFor(Tav::ID_CHUNK_DATA, 30s)) {
                std::vector<Tav::ChunkDataEntry> entries;
                if (Tav::ReadChunkDataMessage(message->data(), message->size(), entries) && entries.size() == 3)
                    return Ms(Clock::now() - asked);
            }
            return -1.0;
        });
        auto spawn = std::async(std::launch::async, [&] {
            const auto joining = Clock::now();
            auto newcomer = Join("127.0.0.5");
            return newcomer ? Ms(Clock::now() - joining) : -1.0;
        });
        const double editMs = EditRoundTrip(*builder, anchors[2], true);
        const double chunksMs = chunks.get();
        const double spawnMs = spawn.get();
        const double sinceSpin = Ms(Clock::now() - spinStart);
        running.server->WaitForLine("spun", 30s);
        for (const char* word : {"one", "two", "three"})
            commander->Send(TavTest::ServerCommand(std::string("announce ") + word));
        running.server->WaitForLineCount("Announcement: three", 1, 10s);
        size_t ran = 0;
        for (const std::string& line : running.server->Lines()) ran += line.rfind("Announcement: ", 0) == 0;

        state.counters["chunks_ms"] = chunksMs;
        state.counters["spawn_ms"] = spawnMs;
        state.counters["edit_ms"] = editMs;
        state.counters["edit_idle_ms"] = idleEdit;
        state.counters["measured_within_spin_ms"] = sinceSpin;
        state.counters["commands_run"] = static_cast<double>(ran);
        running.server->WriteLine("exit");
        running.server->WaitExit(60s);
    }
}
BENCHMARK(BM_BusyConsole)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_EditBurst(benchmark::State& state) {
    FindBinary();
    const std::vector<Vector3i> anchors = TwoLayers(60);
    if (anchors.size() < 120) {
        state.SkipWithError("no free cells");
        return;
    }
    for (auto _ : state) {
        Running running;
        auto builder = Join("127.0.0.2");
        if (!builder) {
            state.SkipWithError("no player");
            return;
        }
        const auto start = Clock::now();
        for (const Vector3i& a : anchors) builder->Send(TavTest::PlaceBrick(a, 0, 0, 1));
        size_t shown = 0;
        while (shown < anchors.size() && builder->WaitFor(Tav::ID_CHUNK_DATA, 30s)) ++shown;
        state.counters["shown"] = static_cast<double>(shown);
        state.counters["all_ms"] = shown == anchors.size() ? Ms(Clock::now() - start) : -1;
        running.server->WriteLine("exit");
        running.server->WaitExit(60s);
    }
}
BENCHMARK(BM_EditBurst)->Iterations(1)->Unit(benchmark::kMillisecond);

// The dispatcher's split of a line into words, on a line of N MiB of double
// and single quotes in turn (N * 2^20 / 3 words): its time, and the words
// it made (the command's name and arguments only) and counted.
void BM_TokenizeQuotes(benchmark::State& state) {
    std::string quotes(static_cast<size_t>(state.range(0)) * 1024 * 1024, '"');
    for (size_t i = 1; i < quotes.size(); i += 2) quotes[i] = '\'';
    Tav::TokenizedLine words;
    for (auto _ : state) {
        words = Tav::TokenizeFirst(quotes, 7);
        benchmark::DoNotOptimize(words);
    }
    state.counters["words"] = static_cast<double>(words.count);
    state.counters["made"] = static_cast<double>(words.first.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(quotes.size()));
}
BENCHMARK(BM_TokenizeQuotes)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
