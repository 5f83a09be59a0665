#pragma once
// What a stranger needs to go after an honest client's incoming budget at the
// real server: the entry that an address and port had in a direct-mapped
// budget table of a fixed hash (how the server kept its per-host budgets
// before each host had its own, see net/IncomingBudgets.h), a source port
// whose entry is (or is not) a given one, a sender of junk datagrams from a
// chosen address and port, and a valid design of 4 MiB to upload beside it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/ProcessHarness.h"
#include "math/Vector3i.h"
#include "tests/world/DesignText.h"

namespace TavTest {

// The entry of address:port in a 4096-entry table indexed by ((key *
// 0x9E3779B97F4A7C15) >> 32) % 4096 of key ((host << 16) | port) + 1, the
// host as the socket address's 32 bits lie in memory (network order), the
// port in host order, as ENet keeps them.
inline size_t FixedHashBudgetEntry(const char* address, uint16_t port) {
    in_addr a{};
    ::inet_pton(AF_INET, address, &a);
    const uint64_t key = ((uint64_t{a.s_addr} << 16) | port) + 1;
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) % 4096;
}

// A source port of the address whose entry is (or, with same false, is not)
// `entry`; 0 when there is none from 20000 on.
inline uint16_t PortForBudgetEntry(const char* address, size_t entry, bool same) {
    for (uint32_t p = 20000; p < 65536; ++p)
        if ((FixedHashBudgetEntry(address, static_cast<uint16_t>(p)) == entry) == same)
            return static_cast<uint16_t>(p);
    return 0;
}

// Sends 1200-byte junk datagrams from address:port to the server at `rate`
// bytes a second, on a thread of its own, until destroyed.
class JunkSender {
public:
    JunkSender(const char* address, uint16_t port, double rate) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &local.sin_addr);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
        if (bound_) thread_ = std::thread([this, rate] { Run(rate); });
    }
    ~JunkSender() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    JunkSender(const JunkSender&) = delete;
    JunkSender& operator=(const JunkSender&) = delete;

    bool Bound() const { return bound_; }
    int64_t Sent() const { return sent_; }

private:
    void Run(double rate) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kServerPort);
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
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    int fd_ = -1;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> sent_{0};
    std::thread thread_;
};

// A valid design of 4 MiB: a few bricks a little above a player's spawn, and
// a comment that fills it up.
inline std::string DesignOf4MiB() {
    std::vector<Tav::Vector3i> cells;
    for (int32_t i = 0; i < 10; ++i) cells.emplace_back(i, 2, 5);
    std::string xml = ToolStyleLxfmlDocument(cells);
    const std::string open = "<!--", close = "-->\n";
    const size_t at = xml.find('\n') + 1;  // after the declaration
    xml.insert(at, open + std::string(4u * 1024u * 1024u - xml.size() - open.size() - close.size(), 'x') + close);
    return xml;
}

}  // namespace TavTest
