#pragma once
// A peer's plug-ins, as the receiver runs them. Private to net/; turning
// ENet's events into packets and delivering them is Peer::Impl's
// (net/PeerEvents.cpp), the other parts of the peer are listed in
// net/PeerImpl.h.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "net/NetAllocator.h"
#include "net/PluginInterface.h"

namespace Net {
namespace PeerParts {

using PluginVector = std::vector<PluginInterface*, NetAllocator<PluginInterface*>>;

// The attached plug-ins, under mutex_ (innermost: nothing else is taken while
// it is held), and the receiver's copy of them, renewed when they change
// (under the peer's receive lock, Peer::Impl::receiveMutex).
class PluginList {
public:
    // False when the plug-in was attached already (Add) or not (Remove).
    bool Add(PluginInterface* plugin);
    bool Remove(PluginInterface* plugin);
    PluginVector Copy() const;

    // Receive lock: the plug-ins as they are now.
    const PluginVector& SnapshotLocked();

private:
    mutable std::mutex mutex_;
    PluginVector list_;
    std::atomic<uint64_t> generation_{1};
    PluginVector snapshot_;
    uint64_t snapshotGeneration_ = 0;
};

}  // namespace PeerParts
}  // namespace Net
