// The chunk manager's answer-sending thread (see world/AnswerSender.h).
#include "world/AnswerSender.h"

#include <iterator>
#include <set>
#include <utility>

namespace Tav {

AnswerSender::~AnswerSender() { Stop(); }

void AnswerSender::Hand(OutgoingAnswer answer)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The thread starts here under the lock, so concurrent Hands start at most one; after Stop
        // joins it, joinable is false and the next Hand starts a fresh one.
        if (!thread_.joinable()) thread_ = std::thread(&AnswerSender::ThreadMain, this);
        waiting_.push_back(std::move(answer));
    }
    wake_.notify_one();
}

std::vector<OutgoingAnswer> AnswerSender::TakeFinished()
{
    std::vector<OutgoingAnswer> finished;
    std::lock_guard<std::mutex> lock(mutex_);
    // The swap hands out the whole list and leaves finished_ empty in one step under the lock.
    finished.swap(finished_);
    return finished;
}

void AnswerSender::DropWaiting(const std::function<bool(uint64_t peer, uint64_t serial)>& left)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (left(it->peer, it->serial)) {
            // A dropped answer still goes to finished_, so the worker gets its chunks back to
            // unpin, as it does for a sent one.
            finished_.push_back(std::move(*it));  // unsent
            it = waiting_.erase(it);
        } else {
            ++it;
        }
    }
}

bool AnswerSender::Busy()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Finished answers count too, so the worker keeps taking back until every chunk it pinned is
    // returned.
    return !waiting_.empty() || sending_ != 0 || !finished_.empty();
}

void AnswerSender::AwaitFinished(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait_for(lock, limit, [this] { return !finished_.empty(); });
}

void AnswerSender::ThreadMain()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
        // stopping_ is tested before the queue, so answers still waiting at a stop are never sent;
        // Stop clears them.
        if (stopping_) return;
        // The next host in rotation, the next of its peers in rotation, and
        // that peer's earliest answer.
        std::map<RequestHost, std::set<uint64_t>> waiting;
        for (const OutgoingAnswer& o : waiting_) waiting[o.host].insert(o.peer);
        const auto host = NextInRotation(waiting, sentHost_);
        // For a host seen for the first time, map operator[] adds a zero entry to sentPeer_.
        const uint64_t peer = *NextInRotation(host->second, sentPeer_[host->first]);
        auto next = waiting_.end();
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
            const bool ours = it->host == host->first && it->peer == peer;
            // Of that peer's answers the lowest serial wins: serials 7, 3 and 5 give 3.
            if (ours && (next == waiting_.end() || it->serial < next->serial)) next = it;
        }
        sentHost_ = host->first;
        sentPeer_[host->first] = peer;
        // Only hosts that still have answers waiting keep their place in the rotation.
        for (auto it = sentPeer_.begin(); it != sentPeer_.end();)  // a host with nothing waiting starts afresh
            it = waiting.count(it->first) != 0 ? std::next(it) : sentPeer_.erase(it);
        OutgoingAnswer out = std::move(*next);
        waiting_.erase(next);
        sending_ = 1;
        // The send runs unlocked so that Hand and TakeFinished never wait on compression; sending_
        // keeps Busy true in the gap between the erase and the push to finished_.
        lock.unlock();
        if (host_) host_->SendChunks(out.chunks, out.target, out.priority, out.broadcast);
        lock.lock();
        sending_ = 0;
        finished_.push_back(std::move(out));
        // Wakes AwaitFinished.
        done_.notify_all();
    }
}

void AnswerSender::Stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // stopping_ is only read at the top of the loop, so an answer already being sent is finished
    // before the thread returns; the clear below then forgets it.
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.clear();
    finished_.clear();
    sentPeer_.clear();
    // Reset so that the thread a later Hand starts does not return at once.
    stopping_ = false;
}

}  // namespace Tav
