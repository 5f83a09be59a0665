#pragma once
// The chunk worker's request queues and its turns: each peer's queued chunk
// requests, the rotation of hosts and peers that shares the worker's time,
// the answers being built, and the room that answers hold. The chunk
// manager that owns it: world/ServerChunker.h; the sending thread that
// answers are handed to: world/AnswerSender.h; lookup, pins and eviction:
// world/ChunkResidency.h; what an answer shows: world/ChunkStore.h.
//
// Its locks (their place among the program's others: core/LockOrder.h):
//   requests    (owned) the queued requests of every peer, the hosts' and
//               peers' rotations and the departures; a leaf. QueueChunkRequest
//               and DropChunkRequests (network thread) take only it;
//   octree      (BaseChunker's, given to the constructor) taken by a turn
//               around each lookup; the callers of Step hold no lock.
// The answers being built, the credits and the room are the worker's own:
// Step and ForgetAnswers run on the chunk worker (or, in tests, on the one
// thread that drives it while the worker idles).
//
// How the worker shares its time between hosts. A host is a remote
// address: every connection (peer) of one address counts as the same host
// (ChunkRequest::host). Each scarce thing is shared between the hosts in
// turn, so that what one host queues, over however many connections, holds
// back no other host's answers.
//
// The worker's turns. The hosts with queued requests take turns, in
// rotation. In its turn a host gets about kTurnQuantum units of work (a unit
// is about a microsecond) on the requests of one of its peers, the next in
// the host's own rotation, in their order: each coordinate looked up costs
// kLookupCost, each chunk loaded or generated kMakeResidentCost more, and an
// answer sent by the worker itself kSendCostPerChunk for each of its chunks.
// A turn that overdraws its quantum (a costly step is never split) leaves a
// debt that the host pays off with the turns it then skips. So a request
// that costs little is answered after at most one turn of each other host
// (and one of each other peer of its own host), whatever they have queued.
//
// Answers. An answer always holds the whole set that its request asks for,
// in one message; it is built over as many turns as it takes (its chunks
// stay resident meanwhile, pinned, see ChunkResidency::EvictChunks), and is
// sent once complete. A peer's answers are sent in the order of its
// requests. An answer of at most kMaxInlineAnswerChunks chunks is packed and
// sent by the worker at once, unless an earlier answer of its peer is still
// with the sending thread; the others go to the sending thread
// (AnswerSender), so that compressing many megabytes never holds up the
// worker, and however many answers other hosts have waiting, they delay a
// host's answer by one answer each at most, besides the one being sent.
//
// Room. Answers that are open over several turns, or with the sending
// thread, hold room for their requests' coordinates out of kAnswerRoom. An
// answer that needs more turns, or the sending thread, when it cannot have
// room lets go of what it has collected and waits, and its peer's turns are
// skipped, until room is granted to it. While any answer waits, nothing
// takes room but by a grant: as room is freed it is granted to the waiting
// hosts in rotation (a host's answers in the order they began to wait),
// passing over, while other hosts wait, a host that already holds its share
// (kAnswerRoom divided among the hosts that hold or wait for room) or would
// go beyond it with this answer, unless it holds none; freed room is kept
// for the host whose grant is next until its answer fits. A host that holds
// no room may also take room for a request of at most
// kSmallRequestCoordinates out of kSmallRequestRoom beyond kAnswerRoom, at
// once: a host's first small answer never waits for room that other hosts
// hold.
#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "world/AnswerSender.h"
#include "world/Chunk.h"
#include "world/ChunkRequests.h"
#include "world/IChunkHost.h"

namespace Tav {

class ChunkResidency;
class ChunkStore;

class ChunkRequestTurns {
public:
    // Each peer's share of the chunk-request queue: at most this many
    // requests (a request that names no coordinate counts too) and this many
    // coordinates (a request counts for the coordinates it is served for). A
    // request beyond its peer's share is refused (QueueChunkRequest returns
    // false: the server keeps it waiting and offers it again); other peers
    // are not affected.
    static constexpr size_t kMaxQueuedRequestsPerPeer = 64;
    static constexpr size_t kMaxQueuedCoordinatesPerPeer = 8 * kMaxCoordinatesPerRequest;
    static constexpr int64_t kTurnQuantum = 1000;
    static constexpr int64_t kLookupCost = 1;
    static constexpr int64_t kMakeResidentCost = 250;
    static constexpr int64_t kSendCostPerChunk = 350;
    static constexpr size_t kMaxInlineAnswerChunks = 16;
    static constexpr size_t kAnswerRoom = 8 * kMaxCoordinatesPerRequest;
    static constexpr size_t kSmallRequestCoordinates = 128;
    static constexpr size_t kSmallRequestRoom = kMaxCoordinatesPerRequest;
    // A worker step serves turns until they have cost this much (about
    // 16 ms), then ends.
    static constexpr int64_t kStepBudget = 16000;
    // A bound on the whole queue, far beyond the shares of every peer that
    // the server accepts at once.
    static constexpr size_t kMaxQueuedCoordinates = 256 * kMaxQueuedCoordinatesPerPeer;

    // running is the worker's flag (BaseChunker): a step ends at the next
    // turn once it is cleared. host receives the answers the worker sends
    // itself (null for none).
    ChunkRequestTurns(std::mutex& octree, const std::atomic<bool>& running, ChunkResidency& residency,
                      ChunkStore& store, AnswerSender& sender, IChunkHost* host);
    ChunkRequestTurns(const ChunkRequestTurns&) = delete;
    ChunkRequestTurns& operator=(const ChunkRequestTurns&) = delete;

    // Network thread: queue a request for the worker, in the share of the
    // peer that its target names. False when the request was dropped because
    // that share is full.
    bool QueueChunkRequest(const ChunkRequest& request);
    // Network thread: forgets the queued chunk requests of a peer that left;
    // the worker drops the answers it has begun for them (at its next turn),
    // and those waiting for the sending thread, unsent.
    void DropChunkRequests(Net::Guid peer);

    // How a step ended: nothing left to do (Idle), the step's budget spent
    // with work waiting (Budget), what is left waits for the sending thread
    // or for room (Blocked), the worker is being stopped (Stopped).
    enum class StepEnd { Idle, Budget, Blocked, Stopped };
    // Worker: one step's turns. Before each turn it serves every queued
    // spawn request (a new player never waits behind the answers), and it
    // ends at the next turn once the worker is being stopped. Eviction runs
    // between turns.
    StepEnd Step();
    // Worker, as it leaves (the sending thread stopped): forgets the answers
    // begun, the credits and the room; the requests stay queued and are
    // answered afresh after a new start.
    void ForgetAnswers();

private:
    // The answer being built for a peer's first queued request.
    struct Answer {
        uint64_t serial = 0;   // of the request
        ChunkRequest request;  // a copy
        RequestHost host;      // of its peer
        size_t next = 0;       // coordinates looked at so far
        TouchedSet chunks;     // the non-empty chunks found, pinned
        size_t leftOut = 0;    // coordinates left out because world.db failed
        bool databaseFailed = false;
        size_t room = 0;       // of kAnswerRoom, held for the request
        bool waitingForRoom = false;
        uint64_t waitTicket = 0;  // when it began to wait: the order of grants
    };
    struct PeerTurns {
        std::optional<Answer> answer;
    };
    // Each request carries a serial number, in the order of arrival.
    struct QueuedRequest {
        ChunkRequest request;
        uint64_t serial = 0;
    };
    struct PeerRequests {
        std::list<QueuedRequest> requests;
        size_t coordinates = 0;
        RequestHost host;  // of its first request
    };
    struct HostRoom {
        size_t held = 0;
        size_t waiting = 0;  // answers
    };

    // One turn of the next peer in the rotation that may have one; false
    // when no peer may.
    bool TakeTurn(int64_t& spent);
    // Works on the peer's answer (its first request first taken) while the
    // turn's credit lasts; false when the answer is not complete.
    bool AnswerChunkRequest(uint64_t peer, PeerTurns& turns, int64_t& credit, int64_t& spent);
    // Sends or hands off a complete answer and takes its request from the
    // queue; false when it must wait for room first.
    bool FinishAnswer(uint64_t peer, PeerTurns& turns, int64_t& credit, int64_t& spent);
    void TakeDepartures();
    // Unpins what the sending thread is done with; true when there was any.
    bool TakeBackSent();
    void GrantRoom();
    bool TryTakeRoom(Answer& answer);
    void WaitForRoom(Answer& answer);
    size_t RoomHeldBy(const RequestHost& host) const;
    void HoldRoom(Answer& answer, size_t n);
    void ReleaseRoom(const RequestHost& host, size_t n);
    // Ends the answer's wait for room (granted or dropped).
    void StopWaiting(Answer& answer);
    void DropAnswer(Answer& answer);
    bool HasQueuedRequests();
    // Under mutex_: forgets a peer whose queue is empty or dropped, and its
    // host's turns when it was the host's last peer with requests.
    void ForgetPeerLocked(std::map<uint64_t, PeerRequests>::iterator it);

    std::mutex& octree_;
    const std::atomic<bool>& running_;
    ChunkResidency& residency_;
    ChunkStore& store_;
    AnswerSender& sender_;
    IChunkHost* const host_;

    // The queued chunk requests of each peer (by its GUID), the hosts that
    // have any in the order of their turns, and each such host's peers in
    // the order of theirs; under mutex_.
    std::mutex mutex_;
    std::map<uint64_t, PeerRequests> chunkRequests_;
    std::list<RequestHost> hostTurns_;
    std::map<RequestHost, std::list<uint64_t>> hostPeers_;
    size_t queuedCoordinates_ = 0;  // of every peer
    uint64_t lastRequestSerial_ = 0;
    // Peers that left, each with the last serial queued before; for the
    // worker to drop their answers.
    std::vector<std::pair<uint64_t, uint64_t>> departures_;

    // Worker only: the answer of each peer that has queued requests, the
    // credit of each host that has (below 0: a debt), how many answers of
    // each peer are with the sending thread (until taken back), and the room
    // that answers hold, in all and by host, with the answers that wait for
    // it.
    std::map<uint64_t, PeerTurns> peerTurns_;
    std::map<RequestHost, int64_t> hostCredit_;
    std::unordered_map<uint64_t, size_t> withSender_;
    std::map<RequestHost, HostRoom> hostRoom_;  // hosts that hold or wait for room
    size_t roomHeld_ = 0;
    size_t waitingForRoom_ = 0;
    uint64_t lastWaitTicket_ = 0;
    RequestHost grantedLast_;  // the host last granted room in turn
};

}  // namespace Tav
