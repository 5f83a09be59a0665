#pragma once
// What the chunk worker is asked for: a client's request for chunks, a new
// connection's spawn, and the host that a request counts for. Queued by
// ChunkRequestTurns (world/ChunkRequestTurns.h) and ChunkResidency
// (world/ChunkResidency.h) for the chunk manager (world/ServerChunker.h).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "math/Vector3.h"
#include "math/Vector3i.h"
#include "net/Types.h"

namespace Tav {

// A request is served for at most this many coordinates; the rest of a
// longer request is ignored. It bounds what one message can make the worker
// commit to, and keeps every answer (at most 1024 x 12300 bytes before
// compression) below the network library's largest message.
constexpr size_t kMaxCoordinatesPerRequest = 1024;

// One client's request for chunks, answered by the chunk worker.
struct ChunkRequest {
    std::vector<Vector3i> coordinates;  // chunk coordinates, in request order
    Net::AddressOrGuid target;          // who gets the answer
    int32_t priority = 2;               // send priority, passed through
    bool broadcast = false;             // passed through to the send
    // The sender's IPv4 address (host order): the host whose turns the
    // request takes (see ChunkRequestTurns). 0 when not known: the peer then
    // counts as a host of its own.
    uint32_t host = 0;
};

// A new connection waiting for its player.
struct SpawnRequest {
    Net::Guid guid;
    Vector3 position;
    uint64_t connection = 0;  // the host's number of the connection, passed through
};

// A host that shares the worker: a remote address, or a peer whose address
// is not known.
struct RequestHost {
    uint32_t address = 0;
    uint64_t peer = 0;  // when address is 0
    bool operator<(const RequestHost& o) const { return address != o.address ? address < o.address : peer < o.peer; }
    bool operator==(const RequestHost& o) const { return address == o.address && peer == o.peer; }

    static RequestHost Of(const ChunkRequest& request)
    {
        if (request.host != 0) return RequestHost{request.host, 0};
        return RequestHost{0, request.target.guid.g};  // no address known: a host of its own
    }
};

// The first key of a sorted map or set after `after`, or its first key when
// none is: a rotation over the keys in their order.
template <class Sorted, class Key>
auto NextInRotation(Sorted& sorted, const Key& after)
{
    auto it = sorted.upper_bound(after);
    return it == sorted.end() ? sorted.begin() : it;
}

}  // namespace Tav
