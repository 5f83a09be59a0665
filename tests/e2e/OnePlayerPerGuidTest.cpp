// A GUID has one player at most, made only for a connection that is still
// there and removed when it ends: clients of one GUID that leave as soon as
// they have the server's hello while the next of that GUID connects at once
// (as an honest client whose connection dropped does when it comes back)
// leave no player behind.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/GuidClient.h"
#include "tests/e2e/ProcessHarness.h"
#include "tests/e2e/ReplicaClient.h"

namespace {

using namespace TavTest;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The answer of a console command, up to the echo of a marker that follows it
// (lines that the network thread prints meanwhile included).
std::vector<std::string> Ask(ServerProcess& server, const std::string& line) {
    static int asked = 0;
    const std::string marker = "end-of-answer-" + std::to_string(++asked);
    std::vector<std::string> answer;
    if (!server.WriteLine(line) || !server.WriteLine("echo " + marker)) return {"<the console no longer reads>"};
    while (auto next = server.ReadLine()) {
        if (*next == marker) return answer;
        answer.push_back(*next);
    }
    answer.push_back("<no end of answer>");
    return answer;
}

// The line of the `players` answer.
std::string Players(ServerProcess& server) {
    for (const std::string& line : Ask(server, "players"))
        if (line.find(" player(s)") != std::string::npos) return line;
    return "<no answer>";
}

// Resident memory of the process in KiB (0 when it cannot be read).
long ResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

TEST(OnePlayerPerGuid, ClientsThatComeBackAtOnceWithTheirGuidLeaveNoPlayerBehind) {
    WorkFolder folder;
    ServerProcess server(folder);
    ASSERT_TRUE(server.WaitUntilListening()) << server.Transcript();
    ASSERT_TRUE(server.WaitForLine("Loaded scripts")) << server.Transcript();
    // The chunks of the spawn block are loaded once, before the memory is read.
    {
        ReplicaClient warm;
        ASSERT_TRUE(warm.Connect() && warm.WaitForOwnPlayer()) << server.Transcript();
        const std::string guid = warm.MyGuid().ToString();
        warm.Leave();
        ASSERT_TRUE(server.WaitForLineCount("Player removed with guid: " + guid + " ", 1)) << server.Transcript();
    }
    ASSERT_EQ(Players(server), "0 player(s)") << server.Transcript();
    const long before = ResidentKiB(server.Pid());

    // Four pairs of clients, each client on an address of its own. In each
    // turn of a pair, one GUID comes back at once: the first client connects
    // with it and leaves as soon as it has the server's hello, and the
    // second connects with it at once and stays until it has its player.
    constexpr uint64_t kFirstGuid = 14839429689958361944ull;
    constexpr size_t kPairs = 4;
    constexpr auto kChurn = 3s;
    struct Pair {
        std::unique_ptr<GuidClient> leaver, returner;
        enum { Start, Leaving, Returning, Ending } step = Start;
    };
    std::vector<Pair> pairs(kPairs);
    for (size_t i = 0; i < kPairs; ++i) {
        pairs[i].leaver = std::make_unique<GuidClient>(kFirstGuid, "127.0.0." + std::to_string(2 + 2 * i));
        pairs[i].returner = std::make_unique<GuidClient>(kFirstGuid, "127.0.0." + std::to_string(3 + 2 * i));
    }
    uint64_t nextGuid = kFirstGuid;
    size_t comebacks = 0;  // turns whose second client had its player
    const auto churnEnd = Clock::now() + kChurn;
    while (Clock::now() < churnEnd) {
        for (Pair& pair : pairs) {
            GuidClient& leaver = *pair.leaver;
            GuidClient& returner = *pair.returner;
            leaver.Service();
            returner.Service();
            switch (pair.step) {
            case Pair::Start:
                leaver.SetGuid(nextGuid);
                returner.SetGuid(nextGuid);
                ++nextGuid;
                leaver.Connect();
                pair.step = Pair::Leaving;
                break;
            case Pair::Leaving:
                if (leaver.HasServerHello()) {
                    leaver.Leave();
                    returner.Connect();
                    pair.step = Pair::Returning;
                } else if (leaver.Idle()) {
                    leaver.Connect();
                }
                break;
            case Pair::Returning:
                // Refused while the server still has the leaver: again.
                if (returner.Idle()) returner.Connect();
                if (returner.Spawned()) {
                    returner.Leave();
                    ++comebacks;
                    pair.step = Pair::Ending;
                }
                break;
            case Pair::Ending:
                if (leaver.Idle() && returner.Idle()) pair.step = Pair::Start;
                break;
            }
        }
        std::this_thread::sleep_for(200us);
    }
    for (Pair& pair : pairs)
        for (GuidClient* client : {pair.leaver.get(), pair.returner.get()})
            ASSERT_TRUE(client->ServiceUntil([&] {
                client->Leave();
                return client->Idle();
            })) << server.Transcript();
    pairs.clear();

    // Removals: one at most for each join.
    size_t joins = 0;
    for (uint64_t g = kFirstGuid; g != nextGuid; ++g) {
        const std::string guid = std::to_string(g);
        const size_t joined = server.CountLines("Player joined with guid: " + guid + " ");
        EXPECT_LE(server.CountLines("Player removed with guid: " + guid + " "), joined) << guid;
        joins += joined;
    }
    const size_t turns = nextGuid - kFirstGuid;
    EXPECT_GT(comebacks, 0u) << "no client came back in " << turns << " turns";

    // A newcomer's spawn is served after every spawn asked for before it:
    // then its player is the only one, the only one it is shown, and the
    // list names it as its join line does.
    ReplicaClient newcomer;
    ASSERT_TRUE(newcomer.Connect() && newcomer.WaitForOwnPlayer()) << server.Transcript();
    const std::string guid = newcomer.MyGuid().ToString();
    ASSERT_TRUE(server.WaitForLineCount("Player joined with guid: " + guid + " ", 1)) << server.Transcript();
    EXPECT_EQ(Players(server), "1 player(s): " + guid) << server.Transcript();
    size_t shown = 0;
    for (const auto& entity : newcomer.Entities()) shown += entity->IsPlayer();
    EXPECT_EQ(shown, 1u);

    newcomer.Leave();
    ASSERT_TRUE(server.WaitForLineCount("Player removed with guid: " + guid + " ", 1)) << server.Transcript();
    EXPECT_EQ(Players(server), "0 player(s)") << server.Transcript();
    const long after = ResidentKiB(server.Pid());
    std::printf("%zu turns, %zu come-backs, %zu joins; resident memory %ld KiB before, %ld KiB after\n", turns,
                comebacks, joins, before, after);
    // Each player left behind held some 30 KiB; a sanitizer's allocator
    // keeps what was freed for a while, so its figure says nothing here.
    if (!kSanitized) {
        EXPECT_LT(after - before, 4 * 1024) << "KiB more than before the clients came";
    }

    ASSERT_TRUE(server.WriteLine("exit"));
    EXPECT_EQ(server.WaitExit(), 0) << server.Transcript();
    EXPECT_EQ(server.SanitizerReport(), "");
}

}  // namespace
