// A stranger that floods the real server binary with junk from a source
// port of its choosing spends its own incoming budget, never an honest
// client's: the port below is one whose budget entry was the honest
// client's while the per-host budgets lay in a table indexed by a hash that
// anyone could compute. The honest client's chunk request and its upload of
// a 4 MiB design go through beside the junk, and it stays connected.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "core/GameMessages.h"
#include "e2e/GameMessageBuilders.h"
#include "e2e/ProcessHarness.h"
#include "world/ChunkMessage.h"
#include "world/DesignText.h"

namespace {

using namespace std::chrono_literals;
using TavTest::Clock;
using TavTest::RawClient;

constexpr const char* kHonest = "127.0.0.2";
constexpr uint16_t kHonestPort = 40000;
constexpr const char* kStranger = "127.0.0.3";

// The entry of address:port in a 4096-entry table indexed by a fixed
// multiplicative hash of ((host << 16) | port) + 1 (the host's 32 bits as
// they lie in a socket address).
size_t FixedHashEntry(const char* address, uint16_t port) {
    in_addr a{};
    ::inet_pton(AF_INET, address, &a);
    const uint64_t key = ((uint64_t{a.s_addr} << 16) | port) + 1;
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) % 4096;
}

uint16_t CollidingPort() {
    const size_t honest = FixedHashEntry(kHonest, kHonestPort);
    for (uint32_t p = 20000; p < 65536; ++p)
        if (FixedHashEntry(kStranger, static_cast<uint16_t>(p)) == honest) return static_cast<uint16_t>(p);
    return 0;
}

// Sends 1200-byte junk datagrams from address:port to the server at `rate`
// bytes a second until stopped.
class Junk {
public:
    Junk(const char* address, uint16_t port, double rate) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &local.sin_addr);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
        if (bound_) thread_ = std::thread([this, rate] { Run(rate); });
    }
    ~Junk() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool Bound() const { return bound_; }
    int64_t Sent() const { return sent_; }

private:
    void Run(double rate) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(TavTest::kServerPort);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        std::mt19937 random(11);
        std::vector<unsigned char> datagram(1200);
        const auto start = Clock::now();
        while (!stop_) {
            const double due = rate * std::chrono::duration<double>(Clock::now() - start).count();
            while (static_cast<double>(sent_) + 1200 <= due) {
                for (auto& b : datagram) b = static_cast<unsigned char>(random());
                ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
                sent_ += 1200;
            }
            std::this_thread::sleep_for(1ms);
        }
    }

    int fd_ = -1;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> sent_{0};
    std::thread thread_;
};

// A valid design of 4 MiB: a few bricks beside the player, and a comment
// that fills it up.
std::string DesignOf4MiB() {
    std::vector<Tav::Vector3i> cells;
    for (int32_t i = 0; i < 10; ++i) cells.emplace_back(i, 2, 5);
    std::string xml = TavTest::ToolStyleLxfmlDocument(cells);
    const std::string open = "<!--", close = "-->\n";
    const size_t at = xml.find('\n') + 1;
    xml.insert(at, open + std::string(4u * 1024u * 1024u - xml.size() - open.size() - close.size(), 'x') + close);
    return xml;
}

size_t Entries(const std::vector<unsigned char>& message) {
    std::vector<Tav::ChunkDataEntry> entries;
    return Tav::ReadChunkDataMessage(message.data(), message.size(), entries) ? entries.size() : 0;
}

TEST(IncomingBudget, AStrangersJunkFromAChosenPortTakesNothingFromAnHonestClient) {
    const uint16_t strangerPort = CollidingPort();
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
    Junk junk(kStranger, strangerPort, kRate);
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
    const std::string line = "import " + TavTest::Base64Encode(DesignOf4MiB());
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
