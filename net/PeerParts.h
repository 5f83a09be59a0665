#pragma once
// What the parts of a peer's inner workings share (net/PeerImpl.h puts them
// together): the clock, the padding between members that different threads
// write, and the constants that more than one part uses. Private to net/.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace Net {
namespace PeerParts {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// Between members that different threads write: a Send, a pass of the
// service thread and a Receive each write their own cache lines, and a thread
// that polls a flag does not lose it to writes that are not meant for it.
struct Pad {
    char bytes[64];
};

constexpr uint32_t kDefaultTimeoutMs = 10000;
constexpr uint32_t kGracefulDisconnect = 1;  // ENet disconnect data of a graceful close
constexpr size_t kHelloSize = 9;             // ID_NET_HELLO and the GUID

}  // namespace PeerParts
}  // namespace Net
