// Many connections of one host keep chunk requests waiting at the real server
// binary, each as many as its share of the queue holds, all of them of the
// same resident chunks (their answers are cheap to build and large to
// send). Another host's requests are still answered in a moment, in the
// order it sent them, while the flood goes on being answered.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/GameMessages.h"
#include "tests/e2e/GameMessageBuilders.h"
#include "tests/e2e/ProcessHarness.h"
#include "tests/e2e/RequestFlood.h"
#include "world/ChunkMessage.h"

namespace {

using namespace std::chrono_literals;
using TavTest::Clock;
using TavTest::RawClient;

// Ground chunks (cy 0: never empty) of a rectangle, far from the spawn.
std::vector<Tav::Vector3i> Ground(int x0, int z0, int width, int depth) {
    std::vector<Tav::Vector3i> c;
    for (int z = z0; z < z0 + depth; ++z)
        for (int x = x0; x < x0 + width; ++x) c.push_back({x, 0, z});
    return c;
}

TEST(HostSharing, AnotherHostIsAnsweredInOrderBesideManyConnectionsOfOneHost) {
    TavTest::WorkFolder folder;
    TavTest::ServerProcess server(folder);
    ASSERT_TRUE(server.WaitForLine("Starting server..."));
    ASSERT_TRUE(server.WaitUntilListening());
    RawClient other("127.0.0.3");
    ASSERT_TRUE(other.Connect());
    ASSERT_TRUE(other.WaitFor(Tav::ID_PLAYER_SPAWNED));
    // The other host's chunks are resident before the flood starts.
    const std::vector<Tav::Vector3i> many = Ground(200, 200, 32, 32);  // 1024
    ASSERT_TRUE(other.Send(TavTest::ChunkRequest(many), Net::RELIABLE_ORDERED));
    ASSERT_TRUE(other.WaitFor(Tav::ID_CHUNK_DATA, 60s).has_value());

    // 16 connections of 127.0.0.2, each keeping 64 requests of the same 128
    // chunks waiting (its whole share of the queue).
    TavTest::RequestFlood flood("127.0.0.2", 16, TavTest::ChunkRequest(Ground(100, 100, 16, 8)), 64);
    const auto started = Clock::now() + 60s;
    while (Clock::now() < started && (flood.Connected() < 16 || flood.Answers() < 16))
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(flood.Connected(), 16);
    ASSERT_GE(flood.Answers(), 16) << "the flood is under way";
    const int64_t floodAnswers = flood.Answers();

    // 128 chunks, then 2 behind them, then 1024, from one connection.
    const std::vector<std::vector<Tav::Vector3i>> asked{
        {many.begin(), many.begin() + 128}, {many.begin() + 128, many.begin() + 130}, many};
    for (const auto& a : asked) ASSERT_TRUE(other.Send(TavTest::ChunkRequest(a), Net::RELIABLE_ORDERED));
    // Far beyond what the answers take beside the flood (well under a second
    // in a plain build), far below what they took while one host's backlog
    // went first (tens of seconds).
    const auto until = Clock::now() + 15s;
    for (size_t k = 0; k < asked.size(); ++k) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        const auto answer = other.WaitFor(Tav::ID_CHUNK_DATA, std::max(left, 0ms));
        ASSERT_TRUE(answer.has_value()) << "request " << k << " not answered in time";
        std::vector<Tav::ChunkDataEntry> entries;
        ASSERT_TRUE(Tav::ReadChunkDataMessage(answer->data(), answer->size(), entries));
        std::set<std::string> got, want;
        for (const auto& e : entries) got.insert(Tav::Vector3i(e.cx, e.cy, e.cz).ToString());
        for (const auto& c : asked[k]) want.insert(c.ToString());
        EXPECT_EQ(got, want) << "answer " << k << " is not that of request " << k;
    }
    EXPECT_GT(flood.Answers(), floodAnswers) << "the flood was being answered meanwhile";

    server.WriteLine("exit");
    EXPECT_EQ(server.WaitExit(), 0) << server.Transcript();
    EXPECT_EQ(server.SanitizerReport(), "");
}

}  // namespace
