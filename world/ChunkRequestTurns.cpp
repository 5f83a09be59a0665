// The chunk worker's request queues, its turns and the room of answers (see
// world/ChunkRequestTurns.h). The sending thread: world/AnswerSender.cpp;
// lookup, pins and eviction: world/ChunkResidency.cpp; the owner:
// world/ServerChunker.cpp.
#include "world/ChunkRequestTurns.h"

#include <algorithm>
#include <string>

#include "core/ConsoleOutput.h"
#include "world/ChunkResidency.h"
#include "world/ChunkStore.h"

namespace Tav {

namespace {

// The coordinates that a request is served for.
size_t ServedCoordinates(const ChunkRequest& request)
{
    return std::min(request.coordinates.size(), kMaxCoordinatesPerRequest);
}

// The room of the answer room that a request's answer holds.
size_t RoomOf(const ChunkRequest& request)
{
    return std::max<size_t>(ServedCoordinates(request), 1);
}

bool IsSmall(size_t room)
{
    return room <= ChunkRequestTurns::kSmallRequestCoordinates;
}

}  // namespace

ChunkRequestTurns::ChunkRequestTurns(std::mutex& octree, const std::atomic<bool>& running, ChunkResidency& residency,
                                     ChunkStore& store, AnswerSender& sender, IChunkHost* host)
    : octree_(octree), running_(running), residency_(residency), store_(store), sender_(sender), host_(host)
{
}

bool ChunkRequestTurns::QueueChunkRequest(const ChunkRequest& request)
{
    const uint64_t peer = request.target.guid.g;
    const size_t n = ServedCoordinates(request);
    QueuedRequest copy{request, 0};  // made before the lock is taken
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = chunkRequests_.find(peer);
    const size_t requests = it == chunkRequests_.end() ? 0 : it->second.requests.size();
    const size_t coordinates = it == chunkRequests_.end() ? 0 : it->second.coordinates;
    if (requests >= kMaxQueuedRequestsPerPeer || coordinates + n > kMaxQueuedCoordinatesPerPeer ||
        queuedCoordinates_ + n > kMaxQueuedCoordinates)
        return false;
    if (it == chunkRequests_.end()) {
        const RequestHost host = RequestHost::Of(request);
        std::list<uint64_t>& peers = hostPeers_[host];
        if (peers.empty()) hostTurns_.push_back(host);
        peers.push_back(peer);
        it = chunkRequests_.emplace(peer, PeerRequests()).first;
        it->second.host = host;
    }
    copy.serial = ++lastRequestSerial_;
    it->second.requests.push_back(std::move(copy));
    it->second.coordinates += n;
    queuedCoordinates_ += n;
    return true;
}

void ChunkRequestTurns::ForgetPeerLocked(std::map<uint64_t, PeerRequests>::iterator it)
{
    const RequestHost host = it->second.host;
    const auto peers = hostPeers_.find(host);
    if (peers != hostPeers_.end()) {
        peers->second.remove(it->first);
        if (peers->second.empty()) {
            hostPeers_.erase(peers);
            hostTurns_.remove(host);
        }
    }
    chunkRequests_.erase(it);
}

void ChunkRequestTurns::DropChunkRequests(Net::Guid peer)
{
    std::list<QueuedRequest> dropped;  // freed after the lock is released
    std::lock_guard<std::mutex> lock(mutex_);
    // The worker drops what it has begun for this peer's requests so far.
    departures_.emplace_back(peer.g, lastRequestSerial_);
    auto it = chunkRequests_.find(peer.g);
    if (it == chunkRequests_.end()) return;
    queuedCoordinates_ -= it->second.coordinates;
    dropped.swap(it->second.requests);
    ForgetPeerLocked(it);
}

ChunkRequestTurns::StepEnd ChunkRequestTurns::Step()
{
    int64_t spent = 0;
    for (;;) {
        if (!running_.load()) return StepEnd::Stopped;
        TakeDepartures();
        if (TakeBackSent()) residency_.EvictChunks();  // what they held may go now
        residency_.ServeSpawns();
        if (spent >= kStepBudget) return StepEnd::Budget;
        if (!TakeTurn(spent)) break;
        residency_.EvictChunks();  // between turns: what answers hold is pinned
    }
    // No peer may take a turn: nothing is queued, or what is waits for room
    // that answers at the sending thread hold.
    return sender_.Busy() || HasQueuedRequests() ? StepEnd::Blocked : StepEnd::Idle;
}

bool ChunkRequestTurns::HasQueuedRequests()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return !chunkRequests_.empty();
}

bool ChunkRequestTurns::TakeTurn(int64_t& spent)
{
    // The next host in the rotation with a peer that may work, and the next
    // such peer in that host's own rotation; both go to the back.
    RequestHost host;
    uint64_t peer = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto mayWork = [this](uint64_t p) {
            const auto it = peerTurns_.find(p);
            return it == peerTurns_.end() || !it->second.answer || !it->second.answer->waitingForRoom;
        };
        bool found = false;
        for (auto h = hostTurns_.begin(); h != hostTurns_.end(); ++h) {
            std::list<uint64_t>& peers = hostPeers_[*h];
            const auto p = std::find_if(peers.begin(), peers.end(), mayWork);
            if (p == peers.end()) continue;
            host = *h;
            peer = *p;
            peers.splice(peers.end(), peers, p);
            hostTurns_.splice(hostTurns_.end(), hostTurns_, h);
            found = true;
            break;
        }
        if (!found) return false;
    }
    // A debt is paid off a quantum a turn; credit is not saved up.
    int64_t& credit = hostCredit_[host];
    credit = std::min(credit + kTurnQuantum, kTurnQuantum);
    PeerTurns& turns = peerTurns_[peer];
    while (credit > 0 && AnswerChunkRequest(peer, turns, credit, spent) &&
           FinishAnswer(peer, turns, credit, spent)) {
    }
    // An answer that stays open over turns holds room for its request.
    if (turns.answer && !turns.answer->waitingForRoom && turns.answer->room == 0 && !TryTakeRoom(*turns.answer))
        WaitForRoom(*turns.answer);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!turns.answer && chunkRequests_.count(peer) == 0) peerTurns_.erase(peer);
    if (hostPeers_.count(host) == 0) hostCredit_.erase(host);  // done: its debt is forgotten
    return true;
}

bool ChunkRequestTurns::AnswerChunkRequest(uint64_t peer, PeerTurns& turns, int64_t& credit, int64_t& spent)
{
    if (!turns.answer) {
        // The peer's first queued request.
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = chunkRequests_.find(peer);
        if (it == chunkRequests_.end() || it->second.requests.empty()) return false;
        turns.answer.emplace();
        turns.answer->serial = it->second.requests.front().serial;
        turns.answer->request = it->second.requests.front().request;
        turns.answer->host = it->second.host;
    }
    Answer& answer = *turns.answer;
    const size_t n = ServedCoordinates(answer.request);
    while (answer.next < n) {
        if (credit <= 0) return false;
        const Vector3i& c = answer.request.coordinates[answer.next++];
        int64_t cost = kLookupCost;
        Chunk* chunk = nullptr;
        bool nonEmpty = false;
        if (ChunkResidency::IsInWorld(c.x, c.y, c.z)) {
            {
                std::lock_guard<std::mutex> lock(octree_);
                chunk = residency_.FindLocked(c);
                nonEmpty = chunk && store_.ShowsAnyCellLocked(*chunk);
            }
            if (!chunk && !answer.databaseFailed) {
                cost += kMakeResidentCost;
                chunk = residency_.Acquire(c.x, c.y, c.z, answer.databaseFailed);
                if (chunk) {
                    std::lock_guard<std::mutex> lock(octree_);
                    nonEmpty = store_.ShowsAnyCellLocked(*chunk);
                }
            }
            if (!chunk && answer.databaseFailed) ++answer.leftOut;
        }
        // Empty chunks are never sent; a chunk named twice is sent once.
        if (nonEmpty && answer.chunks.insert(chunk).second) residency_.Pin(chunk);
        credit -= cost;
        spent += cost;
    }
    return true;
}

bool ChunkRequestTurns::FinishAnswer(uint64_t peer, PeerTurns& turns, int64_t& credit, int64_t& spent)
{
    Answer& answer = *turns.answer;
    // The worker sends a small answer itself, unless an earlier answer of
    // the peer is still with the sending thread: a peer's answers go out in
    // the order of its requests.
    const bool byWorker = answer.chunks.empty() || !host_ ||
                          (answer.chunks.size() <= kMaxInlineAnswerChunks && withSender_.count(peer) == 0);
    if (!byWorker && answer.room == 0 && !TryTakeRoom(answer)) {
        WaitForRoom(answer);
        return false;
    }
    // The request leaves the queue now, unless its peer has left meanwhile.
    bool current = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = chunkRequests_.find(peer);
        if (it != chunkRequests_.end() && !it->second.requests.empty() &&
            it->second.requests.front().serial == answer.serial) {
            current = true;
            const size_t n = ServedCoordinates(answer.request);
            it->second.coordinates -= n;
            queuedCoordinates_ -= n;
            it->second.requests.pop_front();
            if (it->second.requests.empty()) ForgetPeerLocked(it);
        }
    }
    credit -= kLookupCost;  // every request costs something, one of nothing too
    spent += kLookupCost;
    if (current && answer.leftOut > 1)
        PrintConsoleLine(std::to_string(answer.leftOut) +
                         " chunks were left out of an answer because world.db could not be read");
    if (!current || byWorker) {
        if (current && !answer.chunks.empty()) {
            if (host_) host_->SendChunks(answer.chunks, answer.request.target, answer.request.priority,
                                         answer.request.broadcast);
            const int64_t cost = kSendCostPerChunk * static_cast<int64_t>(answer.chunks.size());
            credit -= cost;
            spent += cost;
        }
        DropAnswer(answer);
    } else {
        OutgoingAnswer out;
        out.host = answer.host;
        out.peer = peer;
        out.serial = answer.serial;
        out.chunks.swap(answer.chunks);  // still pinned, until taken back
        out.target = answer.request.target;
        out.priority = answer.request.priority;
        out.broadcast = answer.request.broadcast;
        out.room = answer.room;
        answer.room = 0;  // the room goes with it
        ++withSender_[peer];
        sender_.Hand(std::move(out));
    }
    turns.answer.reset();
    return true;
}

size_t ChunkRequestTurns::RoomHeldBy(const RequestHost& host) const
{
    const auto it = hostRoom_.find(host);
    return it == hostRoom_.end() ? 0 : it->second.held;
}

void ChunkRequestTurns::HoldRoom(Answer& answer, size_t n)
{
    roomHeld_ += n;
    hostRoom_[answer.host].held += n;
    answer.room = n;
}

void ChunkRequestTurns::ReleaseRoom(const RequestHost& host, size_t n)
{
    if (n == 0) return;
    roomHeld_ -= n;
    const auto it = hostRoom_.find(host);
    if (it == hostRoom_.end()) return;
    it->second.held -= n;
    if (it->second.held == 0 && it->second.waiting == 0) hostRoom_.erase(it);
}

void ChunkRequestTurns::StopWaiting(Answer& answer)
{
    if (!answer.waitingForRoom) return;
    answer.waitingForRoom = false;
    --waitingForRoom_;
    const auto it = hostRoom_.find(answer.host);
    if (it == hostRoom_.end()) return;
    --it->second.waiting;
    if (it->second.held == 0 && it->second.waiting == 0) hostRoom_.erase(it);
}

bool ChunkRequestTurns::TryTakeRoom(Answer& answer)
{
    const size_t n = RoomOf(answer.request);
    // A host that holds none takes room for a small request beside
    // everything else; otherwise nobody takes room while anybody waits
    // for it (it is granted in turn, see GrantRoom).
    const bool spare = RoomHeldBy(answer.host) == 0 && IsSmall(n) && roomHeld_ + n <= kAnswerRoom + kSmallRequestRoom;
    if (!spare && (waitingForRoom_ > 0 || roomHeld_ + n > kAnswerRoom)) return false;
    HoldRoom(answer, n);
    return true;
}

void ChunkRequestTurns::WaitForRoom(Answer& answer)
{
    // What it has collected may be evicted meanwhile; it starts again when
    // it has room.
    residency_.Unpin(answer.chunks);
    answer.chunks.clear();
    answer.next = 0;
    answer.leftOut = 0;
    answer.databaseFailed = false;
    answer.waitingForRoom = true;
    answer.waitTicket = ++lastWaitTicket_;
    ++waitingForRoom_;
    ++hostRoom_[answer.host].waiting;
}

void ChunkRequestTurns::GrantRoom()
{
    while (waitingForRoom_ > 0) {
        // Each waiting host's answer that has waited longest.
        std::map<RequestHost, Answer*> waiting;
        for (auto& entry : peerTurns_) {
            Answer* a = entry.second.answer ? &*entry.second.answer : nullptr;
            if (!a || !a->waitingForRoom) continue;
            Answer*& first = waiting[a->host];
            if (!first || a->waitTicket < first->waitTicket) first = a;
        }
        if (waiting.empty()) {
            waitingForRoom_ = 0;
            return;
        }
        // A host that holds no room, with a small request: the spare room.
        Answer* granted = nullptr;
        for (const auto& w : waiting) {
            const size_t n = RoomOf(w.second->request);
            if (RoomHeldBy(w.first) == 0 && IsSmall(n) && roomHeld_ + n <= kAnswerRoom + kSmallRequestRoom) {
                granted = w.second;
                break;
            }
        }
        if (!granted) {
            // The hosts in rotation, passing over those that hold their share
            // or more while others wait.
            const size_t share = kAnswerRoom / std::max<size_t>(hostRoom_.size(), 1);
            Answer* next = nullptr;
            auto it = NextInRotation(waiting, grantedLast_);
            for (size_t i = 0; i < waiting.size(); ++i) {
                const size_t held = RoomHeldBy(it->first);
                if (!next) next = it->second;
                if (waiting.size() == 1 || held == 0 || held + RoomOf(it->second->request) <= share) {
                    next = it->second;
                    break;
                }
                if (++it == waiting.end()) it = waiting.begin();
            }
            // Freed room is kept for it until it fits.
            if (roomHeld_ + RoomOf(next->request) > kAnswerRoom) return;
            granted = next;
            grantedLast_ = next->host;
        }
        StopWaiting(*granted);
        HoldRoom(*granted, RoomOf(granted->request));
    }
}

void ChunkRequestTurns::DropAnswer(Answer& answer)
{
    residency_.Unpin(answer.chunks);
    answer.chunks.clear();
    ReleaseRoom(answer.host, answer.room);
    answer.room = 0;
    StopWaiting(answer);
}

void ChunkRequestTurns::TakeDepartures()
{
    std::vector<std::pair<uint64_t, uint64_t>> departed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (departures_.empty()) return;
        departed.swap(departures_);
    }
    // Requests queued after a departure (the peer came back with the same
    // GUID) are not touched.
    auto left = [&departed](uint64_t peer, uint64_t serial) {
        for (const auto& d : departed)
            if (d.first == peer && serial <= d.second) return true;
        return false;
    };
    for (const auto& d : departed) {
        const auto it = peerTurns_.find(d.first);
        if (it == peerTurns_.end()) continue;
        if (it->second.answer && left(d.first, it->second.answer->serial)) {
            DropAnswer(*it->second.answer);
            it->second.answer.reset();
        }
        if (!it->second.answer) peerTurns_.erase(it);
    }
    sender_.DropWaiting(left);
}

bool ChunkRequestTurns::TakeBackSent()
{
    const std::vector<OutgoingAnswer> finished = sender_.TakeFinished();
    for (const OutgoingAnswer& out : finished) {
        residency_.Unpin(out.chunks);
        ReleaseRoom(out.host, out.room);
        const auto it = withSender_.find(out.peer);
        if (it != withSender_.end() && --it->second == 0) withSender_.erase(it);
    }
    GrantRoom();
    return !finished.empty();
}

void ChunkRequestTurns::ForgetAnswers()
{
    peerTurns_.clear();
    hostCredit_.clear();
    withSender_.clear();
    hostRoom_.clear();
    roomHeld_ = 0;
    waitingForRoom_ = 0;
}

}  // namespace Tav
