/*
 * Each constructed connection owns a peer that is started on the given address and told to connect
 * to the local server, and the constructor starts the worker thread only after every peer exists.
 * From then on only that thread touches the peers and the Connection records, while the test reads
 * progress through the three atomic counters. The destructor stops and joins the thread before
 * destroying any peer, so no poll ever runs on a destroyed peer.
 */
#pragma once
// Connections of one host that keep chunk requests waiting at the server: each
// its own peer, bound to the host's address, sending a new copy of the
// request as each answer arrives, so that `kept` of them stay unanswered on
// every connection. One thread serves them all and drops what they receive.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/GameMessages.h"
#include "tests/e2e/ProcessHarness.h"
#include "net/BitStream.h"
#include "net/Peer.h"

namespace TavTest {

class RequestFlood {
public:
    RequestFlood(const std::string& address, int connections, Net::BitStream request, int kept)
        : request_(std::move(request)), kept_(kept) {
        for (int i = 0; i < connections; ++i) {
            auto c = std::make_unique<Connection>();
            c->peer = Net::Peer::GetInstance();
            Net::SocketDescriptor descriptor(0, address.c_str());
            if (c->peer->Startup(1, &descriptor, 1) != Net::STARTED) {
                Net::Peer::DestroyInstance(c->peer);
                throw std::runtime_error("no peer on " + address);
            }
            c->peer->Connect("127.0.0.1", kServerPort, nullptr, 0);
            connections_.push_back(std::move(c));
        }
        // Run walks connections_ without a lock, so the vector must be complete before the thread
        // starts.
        thread_ = std::thread([this] { Run(); });
    }
    ~RequestFlood() {
        // The join must come before DestroyInstance: Run may still be inside Receive or Send on
        // these peers.
        stop_ = true;
        thread_.join();
        for (auto& c : connections_) Net::Peer::DestroyInstance(c->peer);
    }
    RequestFlood(const RequestFlood&) = delete;
    RequestFlood& operator=(const RequestFlood&) = delete;

    int Connected() const { return connected_.load(); }
    int64_t Answers() const { return answers_.load(); }
    int64_t Chunks() const { return chunks_.load(); }

private:
    // Written only by the worker thread; the test sees a connection's progress only through the
    // counters.
    struct Connection {
        Net::Peer* peer = nullptr;
        Net::Guid server;
        bool connected = false;
        // Requests sent minus chunk answers received on this connection.
        int outstanding = 0;
    };

    void Run() {
        while (!stop_) {
            bool any = false;
            for (auto& c : connections_) {
                while (Net::Packet* p = c->peer->Receive()) {
                    any = true;
                    // The accepted packet carries the server's guid, which every later Send
                    // addresses.
                    if (p->length > 0 && p->data[0] == Net::ID_CONNECTION_REQUEST_ACCEPTED) {
                        c->server = p->guid;
                        c->connected = true;
                        ++connected_;
                    } else if (p->length >= 5 && p->data[0] == Tav::ID_CHUNK_DATA) {
                        --c->outstanding;
                        ++answers_;
                        chunks_ += (int64_t(p->data[1]) << 24) | (int64_t(p->data[2]) << 16) |
                                   (int64_t(p->data[3]) << 8) | int64_t(p->data[4]);
                    }
                    c->peer->DeallocatePacket(p);
                }
                // Tops up to kept_: with kept 3, the first round sends three copies, and each
                // answer lowers outstanding to 2 so that one more copy goes out.
                for (; c->connected && c->outstanding < kept_; ++c->outstanding)
                    c->peer->Send(&request_, Net::HIGH_PRIORITY, Net::RELIABLE_ORDERED, 0,
                                  Net::AddressOrGuid(c->server), false);
            }
            // Sleeps only after a round with no packet, so a busy flood is never slowed.
            if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    Net::BitStream request_;
    const int kept_;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connected_{0};
    std::atomic<int64_t> answers_{0};
    std::atomic<int64_t> chunks_{0};
};

}  // namespace TavTest
