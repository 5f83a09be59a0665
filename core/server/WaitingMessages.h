#pragma once
// The clients' messages that wait on the network thread: a message that
// cannot be carried out yet (its sender's share of the store queue is full,
// the scripts are busy, the commands' share of the thread is spent) waits,
// and every later message of its connection waits behind it, so that a
// connection's messages are carried out in the order it sent them. The
// network thread serves the waiting connections in turn. Each connection may
// keep only so much waiting; the caller closes one that would keep more.
// Network thread only.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

#include "net/Types.h"

namespace Tav {

class WaitingMessages {
public:
    struct Limits {
        size_t messages;  // per connection
        size_t bytes;     // per connection, the messages' bytes
        size_t allBytes;  // of all connections together
    };
    // Far beyond what honest play keeps waiting: a minute of inputs at 60 a
    // second, or a couple of the largest design imports.
    static constexpr Limits kDefaultLimits{4096, 16u * 1024u * 1024u, 128u * 1024u * 1024u};

    struct Message {
        Net::Guid guid;
        Net::SystemAddress address;
        std::vector<unsigned char> bytes;  // the whole message, its identifier first
    };

    explicit WaitingMessages(Limits limits = kDefaultLimits) : limits_(limits) {}

    // Whether the connection has messages waiting.
    bool Has(Net::Guid guid) const { return queues_.count(guid.g) != 0; }
    bool Empty() const { return queues_.empty(); }
    size_t Connections() const { return queues_.size(); }

    // Puts a copy of the message behind the connection's waiting messages.
    // False, and nothing kept, when the connection would keep more than its
    // limits allow.
    bool Add(Net::Guid guid, const Net::SystemAddress& address, const unsigned char* data, size_t length);

    // The connection whose turn it is; it goes to the back of the turns.
    // Only while some connection has messages waiting.
    Net::Guid NextTurn();
    // The connection's first waiting message, or null when it has none.
    const Message* Front(Net::Guid guid) const;
    // Forgets the connection's first waiting message.
    void PopFront(Net::Guid guid);
    // Forgets every waiting message of the connection.
    void Drop(Net::Guid guid);

    // The bytes of all waiting messages together, and whether they are more
    // than the limit of all connections.
    size_t AllBytes() const { return allBytes_; }
    bool OverAllBytes() const { return allBytes_ > limits_.allBytes; }
    // The connection with the most bytes waiting (when any waits).
    Net::Guid Largest() const;

    size_t MessagesOf(Net::Guid guid) const;
    size_t BytesOf(Net::Guid guid) const;
    const Limits& GetLimits() const { return limits_; }

private:
    struct Queue {
        std::deque<Message> messages;
        size_t bytes = 0;
    };
    void Forget(uint64_t guid);

    Limits limits_;
    std::unordered_map<uint64_t, Queue> queues_;
    std::deque<uint64_t> turns_;  // the connections in queues_, next turn first
    size_t allBytes_ = 0;
};

}  // namespace Tav
