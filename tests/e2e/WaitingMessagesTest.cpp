// Clients' messages that cannot be carried out at once, against the real
// server binary: they wait, in the order their client sent them, without
// holding up anyone else (a burst of edits beyond the client's share of the
// store queue, a stalled store, busy scripts, costly commands from several
// hosts), a client that keeps too much waiting is closed, and a stop is
// prompt whatever is queued.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <signal.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/GameMessages.h"
#include "tests/e2e/GameMessageBuilders.h"
#include "tests/e2e/ProcessHarness.h"
#include "world/BrickCatalogue.h"
#include "world/Chunk.h"
#include "tests/world/ChunkDataCells.h"
#include "world/ChunkMessage.h"
#include "world/TerrainGenerator.h"

namespace {

using namespace std::chrono_literals;
using TavTest::Clock;
using TavTest::ParseChunkData;
using TavTest::Process;
using TavTest::RawClient;
using TavTest::ServerProcess;
using TavTest::WorkFolder;
using Tav::Vector3i;

// Takes lines until one holds part; the line, or nothing by the deadline.
std::optional<std::string> WaitForLineWith(Process& process, const std::string& part,
                                           std::chrono::milliseconds deadline = TavTest::kDefaultDeadline) {
    const auto end = Clock::now() + deadline;
    while (Clock::now() < end) {
        auto line = process.ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
        if (!line) return std::nullopt;
        if (line->find(part) != std::string::npos) return line;
    }
    return std::nullopt;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

size_t LinesWith(Process& process, const std::string& part) {
    size_t n = 0;
    for (const std::string& line : process.Lines()) n += line.find(part) != std::string::npos;
    return n;
}

// The cells of a chunk as the terrain generator makes it.
std::vector<unsigned char> Generated(const Vector3i& c) {
    Tav::Chunk* chunk = Tav::AllocChunk();
    chunk->Init(c.x, c.y, c.z);
    Tav::TerrainGenerator::GenerateChunk(chunk);
    Net::BitStream out;
    chunk->Serialize(out);
    Tav::FreeChunk(chunk);
    return std::vector<unsigned char>(out.GetData(), out.GetData() + out.GetNumberOfBytesUsed());
}

// Two layers of 1 x 1 bricks (type 0) on count free cells of one generated
// ground chunk of the spawn block: the first layer on studs, the second on
// the first, all in that chunk. The anchors, first layer first (world cells).
std::vector<Vector3i> TwoLayers(size_t count) {
    for (int cx = -1; cx <= 1; ++cx)
        for (int cz = -1; cz <= 1; ++cz) {
            const Vector3i chunk(cx, 0, cz);
            const auto cells = Generated(chunk);
            std::vector<Vector3i> first;
            for (int x = 0; x < 16 && first.size() < count; ++x)
                for (int z = 0; z < 16 && first.size() < count; ++z)
                    for (int y = 1; y + 1 < 16; ++y) {
                        const Tav::BrickCell* below = Tav::CellTypeTable::Get(TavTest::TypeAt(cells, x, y - 1, z));
                        if (below && below->hasTopStuds && TavTest::TypeAt(cells, x, y, z) == 0 &&
                            TavTest::TypeAt(cells, x, y + 1, z) == 0) {
                            first.push_back(Vector3i(cx * 16 - 8 + x, y, cz * 16 - 8 + z));
                            break;
                        }
                    }
            if (first.size() < count) continue;
            std::vector<Vector3i> anchors = first;
            for (const Vector3i& a : first) anchors.push_back(Vector3i(a.x, a.y + 1, a.z));
            return anchors;
        }
    ADD_FAILURE() << "no ground chunk of the spawn block has " << count << " free cells";
    return {};
}

// Waits for n chunk messages and checks that they show the bricks at the
// anchors placed one by one, in order: message k holds brick k and not yet
// brick k + 1.
void ExpectPlacedInOrder(RawClient& client, const std::vector<Vector3i>& anchors, const std::string& what) {
    const uint16_t brick = Tav::BrickCatalogue::FindShape(0, 0)->cells[0]->typeIndex;
    for (size_t k = 0; k < anchors.size(); ++k) {
        const auto message = client.WaitFor(Tav::ID_CHUNK_DATA);
        ASSERT_TRUE(message.has_value()) << what << ": " << k << " of " << anchors.size() << " edits shown";
        const auto entries = ParseChunkData(message);
        Tav::Cell cell;
        ASSERT_TRUE(TavTest::CellIn(entries, anchors[k], cell)) << what << ": edit " << k;
        EXPECT_EQ(cell.typeIndex, brick) << what << ": edit " << k << " shows its brick";
        if (k + 1 < anchors.size() && TavTest::CellIn(entries, anchors[k + 1], cell)) {
            EXPECT_EQ(cell.typeIndex, 0) << what << ": edit " << k << " shows the next one already";
        }
    }
}

void SendPlacements(RawClient& client, const std::vector<Vector3i>& anchors) {
    for (const Vector3i& a : anchors) ASSERT_TRUE(client.Send(TavTest::PlaceBrick(a, 0, 0, 1)));
}

class WaitingMessages : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Tav::BrickCatalogue::Build();
        Tav::TerrainGenerator::PrepareShapeTables();
        Tav::SimplexNoise::InitPermutations();
    }

    void Start() {
        server.emplace(folder);
        ASSERT_TRUE(server->WaitForLine("Starting server...")) << server->Transcript();
        ASSERT_TRUE(server->WaitUntilListening()) << server->Transcript();
        ASSERT_TRUE(server->WaitForLine("Loaded scripts")) << server->Transcript();
    }
    // A client from its own address that has its player.
    std::unique_ptr<RawClient> Join(const char* address) {
        auto client = std::make_unique<RawClient>(address);
        EXPECT_TRUE(client->Connect()) << server->Transcript();
        EXPECT_TRUE(client->WaitFor(Tav::ID_PLAYER_SPAWNED)) << server->Transcript();
        return client;
    }
    void ExpectOrderlyEnd() {
        EXPECT_EQ(server->WaitExit(), 0) << server->Transcript();
        EXPECT_EQ(server->SanitizerReport(), "");
    }

    WorkFolder folder;
    std::optional<ServerProcess> server;
};

TEST_F(WaitingMessages, ABurstOfEditsIsCarriedOutWholeAndInOrder) {
    const std::vector<Vector3i> anchors = TwoLayers(60);
    ASSERT_EQ(anchors.size(), 120u);
    Start();
    auto client = Join("127.0.0.2");
    // Far beyond the client's share of the store queue (32 chunks).
    SendPlacements(*client, anchors);
    ExpectPlacedInOrder(*client, anchors, "burst");
    ASSERT_TRUE(server->WriteLine("exit"));
    ExpectOrderlyEnd();
}

// Far more requests in a burst than a client's share of the request queue
// (64): each one is answered, none is dropped, in the order they were sent.
TEST_F(WaitingMessages, ABurstOfChunkRequestsBeyondTheClientsShareIsAnsweredWhole) {
    Start();
    auto client = Join("127.0.0.2");
    constexpr int kRequests = 200;
    // Ground chunks (row 0, never empty) that nobody has asked for: each is
    // generated, so the worker is still busy when the burst has arrived.
    for (int k = 0; k < kRequests; ++k)
        ASSERT_TRUE(client->Send(TavTest::ChunkRequest({Vector3i(500 + k, 0, 500)}), Net::RELIABLE_ORDERED));
    for (int k = 0; k < kRequests; ++k) {
        const auto message = client->WaitFor(Tav::ID_CHUNK_DATA);
        ASSERT_TRUE(message.has_value()) << k << " of " << kRequests << " requests answered";
        const auto entries = ParseChunkData(message);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(Vector3i(entries[0].cx, entries[0].cy, entries[0].cz), Vector3i(500 + k, 0, 500))
            << "answer " << k;
    }
    ASSERT_TRUE(server->WriteLine("exit"));
    ExpectOrderlyEnd();
}

TEST_F(WaitingMessages, EditsWaitForAStalledStoreAndAClientThatKeepsTooMuchWaitingIsClosed) {
    const std::vector<Vector3i> anchors = TwoLayers(60);
    ASSERT_EQ(anchors.size(), 120u);
    Start();
    auto builder = Join("127.0.0.2");
    auto other = Join("127.0.0.3");

    // Another program holds world.db: the store stalls, and the burst waits.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((folder.Path() / "world.db").string().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    SendPlacements(*builder, anchors);
    EXPECT_FALSE(builder->WaitFor(Tav::ID_CHUNK_DATA, 1s).has_value()) << "an edit was shown before it was stored";
    ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    ExpectPlacedInOrder(*builder, anchors, "behind the stalled store");

    // Stalled again, the builder keeps sending: placements where a brick
    // stands (refused, but their chunk is stored all the same, and counts in
    // its share of the store queue), beyond what the server keeps waiting
    // for one connection (4096 messages).
    ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    for (int i = 0; i < 32 + 4096 + 64; ++i) ASSERT_TRUE(builder->Send(TavTest::PlaceBrick(anchors[0], 0, 0, 1)));
    const auto closed = WaitForLineWith(*server, "The connection of 127.0.0.2 (guid ");
    ASSERT_TRUE(closed.has_value()) << server->Transcript();
    EXPECT_NE(closed->find(") is closed: more of its messages wait than the server keeps for one connection "
                           "(4096 messages or 16 MiB)."),
              std::string::npos)
        << *closed;
    EXPECT_TRUE(builder->WaitFor(Net::ID_DISCONNECTION_NOTIFICATION).has_value());
    ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    EXPECT_TRUE(server->WaitForLine("Player removed with guid: " + builder->GetPeer()->GetMyGUID().ToString() + " "))
        << server->Transcript();
    EXPECT_EQ(LinesWith(*server, "The connection of "), 1u) << "told once";

    // The others are served as ever: an edit of its own is shown.
    while (other->WaitFor(Tav::ID_CHUNK_DATA, 0ms)) {
    }
    ASSERT_TRUE(other->Send(TavTest::RemoveBrick(anchors.back())));
    const auto entries = ParseChunkData(other->WaitFor(Tav::ID_CHUNK_DATA));
    Tav::Cell cell;
    ASSERT_TRUE(TavTest::CellIn(entries, anchors.back(), cell));
    EXPECT_EQ(cell.typeIndex, 0);
    ASSERT_TRUE(server->WriteLine("exit"));
    ExpectOrderlyEnd();
}

// A client of the test on a thread of its own, from an address of its own,
// that sends a command line as fast as the server takes it (every period
// once it has sent its first burst), and drains what comes back.
class CommandFlooder {
public:
    CommandFlooder(const std::string& address, const std::string& line, int burst, std::chrono::milliseconds period)
        : line_(line), burst_(burst), period_(period), peer_(Net::Peer::GetInstance()) {
        Net::SocketDescriptor descriptor(0, address.c_str());
        if (peer_->Startup(1, &descriptor, 1) != Net::STARTED) throw std::runtime_error("no peer on " + address);
        peer_->Connect("127.0.0.1", TavTest::kServerPort, nullptr, 0);
        thread_ = std::thread([this] { Run(); });
    }
    ~CommandFlooder() {
        stop_ = true;
        thread_.join();
        Net::Peer::DestroyInstance(peer_);
    }
    bool Connected() const { return connected_; }

private:
    void Run() {
        Net::Guid server;
        int sent = 0;
        auto due = Clock::now();
        while (!stop_) {
            while (Net::Packet* p = peer_->Receive()) {
                if (p->length > 0 && p->data[0] == Net::ID_CONNECTION_REQUEST_ACCEPTED) {
                    server = p->guid;
                    connected_ = true;
                }
                peer_->DeallocatePacket(p);
            }
            if (connected_ && Clock::now() >= due) {
                const Net::BitStream message = TavTest::ServerCommand(line_);
                peer_->Send(&message, Net::HIGH_PRIORITY, Net::RELIABLE_ORDERED, 0, Net::AddressOrGuid(server), false);
                if (++sent >= burst_) due = Clock::now() + period_;
            }
            std::this_thread::sleep_for(1ms);
        }
    }

    const std::string line_;
    const int burst_;
    const std::chrono::milliseconds period_;
    Net::Peer* peer_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> connected_{false};
};

enum class StopBy { Exit, Sigterm };

class CommandFlood : public WaitingMessages, public ::testing::WithParamInterface<StopBy> {};

TEST_P(CommandFlood, AnHonestEditIsShownAndTheStopIsPromptWhileHostsSendCostlyCommands) {
    const std::vector<Vector3i> anchors = TwoLayers(1);
    ASSERT_EQ(anchors.size(), 2u);
    Start();
    auto honest = Join("127.0.0.1");

    // Four hosts with two connections each send lines of 2 MiB of double
    // and single quotes in turn (each three characters are one word), as
    // fast as the server reads them from a connection (a burst, then 1 MiB
    // a second).
    std::string quotes(2 * 1024 * 1024, '"');
    for (size_t i = 1; i < quotes.size(); i += 2) quotes[i] = '\'';
    std::vector<std::unique_ptr<CommandFlooder>> flood;
    for (int host = 2; host <= 5; ++host)
        for (int connection = 0; connection < 2; ++connection)
            flood.push_back(
                std::make_unique<CommandFlooder>("127.0.0." + std::to_string(host), quotes, 4, 2000ms));
    for (const auto end = Clock::now() + 30s; Clock::now() < end;) {
        bool all = true;
        for (const auto& f : flood) all = all && f->Connected();
        if (all) break;
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(2s);  // the commands are under way

    // The honest client's edit is shown long before the flood could have
    // been worked off: with a split of 0.15 s per such line, the four hosts'
    // shares alone would hold it up for well over ten seconds. (It takes
    // milliseconds; the deadline leaves room for sanitizer builds.)
    const auto sent = Clock::now();
    ASSERT_TRUE(honest->Send(TavTest::PlaceBrick(anchors[0], 0, 0, 1)));
    const auto shown = honest->WaitFor(Tav::ID_CHUNK_DATA);
    ASSERT_TRUE(shown.has_value()) << server->Transcript();
    EXPECT_LT(Seconds(Clock::now() - sent), 8.0) << "the edit waited behind the commands";

    // The stop, with the flood still on.
    if (GetParam() == StopBy::Exit)
        ASSERT_TRUE(server->WriteLine("exit"));
    else
        server->Signal(SIGTERM);
    const auto code = server->WaitExit(10s);
    EXPECT_TRUE(code.has_value()) << "the server did not end within 10 s of the stop";
    flood.clear();
    ExpectOrderlyEnd();
    // Nothing is run, or reported, once the shut-down has begun.
    const std::vector<std::string> lines = server->Lines();
    bool stopping = false;
    for (const std::string& line : lines) {
        stopping = stopping || line == "Shutting Down server...";
        if (stopping) {
            EXPECT_EQ(line.find("Commands from "), std::string::npos) << line;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Stop, CommandFlood, ::testing::Values(StopBy::Exit, StopBy::Sigterm),
                         [](const ::testing::TestParamInfo<StopBy>& stop) {
                             return stop.param == StopBy::Exit ? "Exit" : "Sigterm";
                         });

// A command that runs until the file that it names exists (or until its
// time limit), and one that writes a line to the console.
const char* const kBusyScript = R"lua(
ServerCommander:ClearLuaCommands()
ServerCommander:ClearAllAliases()
local function command(name, numParams, run)
    ServerCommander:AddServerCommand(ServerCommand(name, name, numParams, ServerCommand.SecurityLevel0))
    _G[name] = run
end
command("spin", 1, function(c, file)
    ServerCommander:WriteConsoleMessageLine("spinning")
    while not io.open(file) do end
    c:Print("spun")
end)
command("announce", 1, function(c, text) ServerCommander:WriteConsoleMessageLine("Announcement: " .. text) end)
)lua";

TEST_F(WaitingMessages, WhileTheConsoleHoldsTheScriptsPlayersAreServedAndCommandsWaitInOrder) {
    folder.UseMainScript(kBusyScript);
    const std::vector<Vector3i> anchors = TwoLayers(1);
    ASSERT_EQ(anchors.size(), 2u);
    Start();
    auto commander = Join("127.0.0.2");
    auto builder = Join("127.0.0.3");
    const std::vector<Vector3i> resident{{0, 0, 0}, {1, 0, 0}, {0, 0, -1}};
    ASSERT_TRUE(builder->Send(TavTest::ChunkRequest(resident)));
    ASSERT_TRUE(builder->WaitFor(Tav::ID_CHUNK_DATA).has_value());

    ASSERT_TRUE(server->WriteLine("spin release"));
    ASSERT_TRUE(server->WaitForLine("spinning")) << server->Transcript();
    auto stillSpinning = [&] { return server->CountLines("spun") == 0 && LinesWith(*server, "Script stopped") == 0; };

    // Another host's command waits for the scripts...
    for (const char* word : {"one", "two", "three"})
        ASSERT_TRUE(commander->Send(TavTest::ServerCommand(std::string("announce ") + word)));
    // ... while the chunk worker answers, spawns and the network thread
    // carries out edits.
    ASSERT_TRUE(builder->Send(TavTest::ChunkRequest(resident)));
    const auto answer = ParseChunkData(builder->WaitFor(Tav::ID_CHUNK_DATA));
    EXPECT_EQ(answer.size(), 3u);
    EXPECT_TRUE(stillSpinning()) << "the chunks were answered only after the console's command";
    auto newcomer = Join("127.0.0.4");
    EXPECT_TRUE(stillSpinning()) << "the newcomer was spawned only after the console's command";
    ASSERT_TRUE(builder->Send(TavTest::PlaceBrick(anchors[0], 0, 0, 1)));
    const auto edit = ParseChunkData(builder->WaitFor(Tav::ID_CHUNK_DATA));
    Tav::Cell cell;
    ASSERT_TRUE(TavTest::CellIn(edit, anchors[0], cell));
    EXPECT_NE(cell.typeIndex, 0);
    EXPECT_TRUE(stillSpinning()) << "the edit was shown only after the console's command";
    EXPECT_EQ(LinesWith(*server, "Announcement: "), 0u) << "a command ran while the scripts were busy";

    // Once the scripts are free, the waiting commands run in order, and the
    // time they waited was not charged to their host.
    folder.WriteFile("release", "");
    ASSERT_TRUE(server->WaitForLineCount("spun", 1)) << server->Transcript();
    ASSERT_TRUE(server->WaitForLineCount("Announcement: three", 1)) << server->Transcript();
    ASSERT_TRUE(commander->Send(TavTest::ServerCommand("announce four")));
    ASSERT_TRUE(server->WaitForLineCount("Announcement: four", 1)) << server->Transcript();
    std::vector<std::string> announced;
    for (const std::string& line : server->Lines())
        if (line.rfind("Announcement: ", 0) == 0) announced.push_back(line.substr(14));
    EXPECT_EQ(announced, (std::vector<std::string>{"one", "two", "three", "four"}));
    EXPECT_EQ(LinesWith(*server, "are dropped for a while"), 0u);
    ASSERT_TRUE(server->WriteLine("exit"));
    ExpectOrderlyEnd();
}

}  // namespace
