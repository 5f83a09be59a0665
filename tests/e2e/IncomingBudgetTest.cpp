// A stranger that floods the real server binary with junk from a source
// port of its choosing spends its own incoming budget, never an honest
// client's: the port below is one whose budget entry was the honest
// client's while the per-host budgets lay in a table indexed by a hash that
// anyone could compute. The honest client's chunk request and its upload of
// a 4 MiB design go through beside the junk, and it stays connected.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/GameMessages.h"
#include "tests/e2e/BudgetAttack.h"
#include "tests/e2e/GameMessageBuilders.h"
#include "tests/e2e/ProcessHarness.h"
#include "world/ChunkMessage.h"
#include "tests/world/DesignText.h"

namespace {

using namespace std::chrono_literals;
using TavTest::Clock;
using TavTest::RawClient;

constexpr const char* kHonest = "127.0.0.2";
constexpr uint16_t kHonestPort = 40000;
constexpr const char* kStranger = "127.0.0.3";

size_t Entries(const std::vector<unsigned char>& message) {
    std::vector<Tav::ChunkDataEntry> entries;
    return Tav::ReadChunkDataMessage(message.data(), message.size(), entries) ? entries.size() : 0;
}

TEST(IncomingBudget, AStrangersJunkFromAChosenPortTakesNothingFromAnHonestClient) {
    const uint16_t strangerPort =
        TavTest::PortForBudgetEntry(kStranger, TavTest::FixedHashBudgetEntry(kHonest, kHonestPort), true);
    ASSERT_NE(strangerPort, 0);
    TavTest::WorkFolder folder;
    TavTest::ServerProcess server(folder);
    ASSERT_TRUE(server.WaitForLine("Starting server..."));
    ASSERT_TRUE(server.WaitUntilListening());
    RawClient honest(kHonest, kHonestPort);
    ASSERT_TRUE(honest.Connect());
    ASSERT_TRUE(honest.WaitFor(Tav::ID_PLAYER_SPAWNED));

    // 3 MB a second of junk, well beyond a host's 1 MiB a second: its burst
    // of 8 MiB is spent after about 4.3 s.
    constexpr double kRate = 3e6;
    TavTest::JunkSender junk(kStranger, strangerPort, kRate);
    ASSERT_TRUE(junk.Bound());
    const auto spent = Clock::now() + 6s;
    while (Clock::now() < spent) {
        honest.Drain();
        std::this_thread::sleep_for(5ms);
    }

    // 147 chunks around the spawn: one answer.
    std::vector<Tav::Vector3i> chunks;
    for (int32_t cx = -3; cx <= 3; ++cx)
        for (int32_t cz = -3; cz <= 3; ++cz)
            for (int32_t cy = 0; cy < 3; ++cy) chunks.emplace_back(cx, cy, cz);
    ASSERT_TRUE(honest.Send(TavTest::ChunkRequest(chunks), Net::RELIABLE_ORDERED));
    // Tenths of a second beside the junk; unanswered for many seconds while
    // the junk was counted in the honest client's budget.
    const auto answer = honest.WaitFor(Tav::ID_CHUNK_DATA, 8s);
    ASSERT_TRUE(answer.has_value()) << "the chunk request was not answered in time";
    EXPECT_GE(Entries(*answer), 16u);

    // The upload of a 4 MiB design (5.6 MB of Base64): its broadcast.
    const std::string line = "import " + TavTest::Base64Encode(TavTest::DesignOf4MiB());
    ASSERT_TRUE(honest.Send(TavTest::ServerCommand(line), Net::RELIABLE_ORDERED));
    const auto imported = honest.WaitFor(Tav::ID_CHUNK_DATA, 15s);
    ASSERT_TRUE(imported.has_value()) << "the design's upload did not get through";
    EXPECT_GE(Entries(*imported), 1u);

    honest.Drain();
    for (const auto& r : honest.All()) {
        EXPECT_NE(r.data[0], Net::ID_DISCONNECTION_NOTIFICATION);
        EXPECT_NE(r.data[0], Net::ID_CONNECTION_LOST);
    }
    EXPECT_GT(junk.Sent(), 15'000'000) << "the junk was sent meanwhile";

    server.WriteLine("exit");
    EXPECT_EQ(server.WaitExit(), 0) << server.Transcript();
    EXPECT_EQ(server.SanitizerReport(), "");
}

}  // namespace
