#pragma once
// The chunk manager's answer-sending thread: it packs and sends the answers
// that the chunk worker hands it, one at a time, taking the hosts in
// rotation (a host's peers in rotation, a peer's answers in order), so that
// compressing many megabytes never holds up the worker. The worker's turns
// and the answers it builds: world/ChunkRequestTurns.h; the chunk manager
// that owns both: world/ServerChunker.h.
//
// Its lock (its place among the program's others: core/LockOrder.h):
//   sender      the queue of answers waiting, the one being sent and those
//               finished; a leaf (the send itself runs without it).
// Callers hold none of the chunk manager's locks for any of its methods;
// all but Stop's wait return at once.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "world/Chunk.h"
#include "world/ChunkRequests.h"
#include "world/IChunkHost.h"

namespace Tav {

// An answer for the sending thread.
struct OutgoingAnswer {
    RequestHost host;
    uint64_t peer = 0;
    uint64_t serial = 0;
    TouchedSet chunks;  // pinned until the worker takes it back
    Net::AddressOrGuid target;
    int32_t priority = 0;
    bool broadcast = false;
    size_t room = 0;
};

class AnswerSender {
public:
    // host sends the answers (null for none).
    explicit AnswerSender(IChunkHost* host) : host_(host) {}
    // Stops the thread (Stop).
    ~AnswerSender();
    AnswerSender(const AnswerSender&) = delete;
    AnswerSender& operator=(const AnswerSender&) = delete;

    // Worker: queues a complete answer; the first starts the thread.
    void Hand(OutgoingAnswer answer);
    // Worker: the answers sent, or dropped unsent, since the last call, for
    // the worker to unpin their chunks and free their room.
    std::vector<OutgoingAnswer> TakeFinished();
    // Worker: the waiting answers for which left(peer, serial) holds are
    // dropped unsent (they come back from TakeFinished).
    void DropWaiting(const std::function<bool(uint64_t peer, uint64_t serial)>& left);
    // Whether any answer waits, is being sent, or is finished and not taken
    // back.
    bool Busy();
    // Waits until an answer is finished and not taken back, or for the time.
    void AwaitFinished(std::chrono::milliseconds limit);
    // Ends the thread: an answer it is sending is finished, those waiting are
    // dropped, and those finished forgotten. A later Hand starts it again.
    void Stop();

private:
    void ThreadMain();

    IChunkHost* const host_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::vector<OutgoingAnswer> waiting_;
    std::vector<OutgoingAnswer> finished_;  // sent or dropped, to be taken back
    size_t sending_ = 0;                    // being sent now (0 or 1)
    // The rotation: the host sent for last, and the peer sent for last of
    // each host that has answers waiting.
    RequestHost sentHost_;
    std::map<RequestHost, uint64_t> sentPeer_;
    bool stopping_ = false;
    std::thread thread_;  // started with the first answer
};

}  // namespace Tav
