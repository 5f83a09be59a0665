/*
 * Keeps one FIFO queue per connection, keyed by the GUID's 64-bit value, plus a round-robin list
 * of the connections that have one. A connection enters the turns with its first message and
 * leaves when its last is popped or dropped, so turns_ names exactly the keys of queues_ and no
 * listed queue is empty. Byte totals are kept per queue and overall as messages come and go.
 */
#include "core/server/WaitingMessages.h"

#include <algorithm>

namespace Tav {

bool WaitingMessages::Add(Net::Guid guid, const Net::SystemAddress& address, const unsigned char* data,
                          size_t length)
{
    auto it = queues_.find(guid.g);
    const size_t messages = it == queues_.end() ? 0 : it->second.messages.size();
    const size_t bytes = it == queues_.end() ? 0 : it->second.bytes;
    // The byte test cannot wrap: with a 16 MiB limit, 15 MiB waiting and a 2 MiB message, 15 > 16
    // − 2 refuses it. The all-connections limit is not checked here; OverAllBytes reports it.
    if (messages + 1 > limits_.messages || length > limits_.bytes || bytes > limits_.bytes - length) return false;
    if (it == queues_.end()) {
        it = queues_.emplace(guid.g, Queue()).first;
        turns_.push_back(guid.g);
    }
    it->second.messages.push_back(Message{guid, address, std::vector<unsigned char>(data, data + length)});
    it->second.bytes += length;
    allBytes_ += length;
    return true;
}

Net::Guid WaitingMessages::NextTurn()
{
    // Rotates the front connection to the back, so the connections are served round-robin.
    const uint64_t guid = turns_.front();
    turns_.pop_front();
    turns_.push_back(guid);
    return Net::Guid(guid);
}

const WaitingMessages::Message* WaitingMessages::Front(Net::Guid guid) const
{
    const auto it = queues_.find(guid.g);
    // front() is sound because a listed queue always holds at least one message.
    return it == queues_.end() ? nullptr : &it->second.messages.front();
}

void WaitingMessages::PopFront(Net::Guid guid)
{
    const auto it = queues_.find(guid.g);
    if (it == queues_.end()) return;
    Queue& queue = it->second;
    const size_t length = queue.messages.front().bytes.size();
    queue.messages.pop_front();
    queue.bytes -= length;
    allBytes_ -= length;
    if (queue.messages.empty()) Forget(guid.g);
}

void WaitingMessages::Drop(Net::Guid guid)
{
    const auto it = queues_.find(guid.g);
    if (it == queues_.end()) return;
    allBytes_ -= it->second.bytes;
    Forget(guid.g);
}

void WaitingMessages::Forget(uint64_t guid)
{
    queues_.erase(guid);
    // The GUID is in turns_ whenever its queue exists, so find does not reach the end here.
    turns_.erase(std::find(turns_.begin(), turns_.end(), guid));
}

Net::Guid WaitingMessages::Largest() const
{
    Net::Guid largest;
    size_t most = 0;
    for (const auto& [guid, queue] : queues_) {
        // The first queue visited is taken even with zero bytes; with no queues the
        // default-constructed GUID is returned.
        if (largest.IsUnassigned() || queue.bytes > most) {
            largest = Net::Guid(guid);
            most = queue.bytes;
        }
    }
    return largest;
}

size_t WaitingMessages::MessagesOf(Net::Guid guid) const
{
    const auto it = queues_.find(guid.g);
    return it == queues_.end() ? 0 : it->second.messages.size();
}

size_t WaitingMessages::BytesOf(Net::Guid guid) const
{
    const auto it = queues_.find(guid.g);
    return it == queues_.end() ? 0 : it->second.bytes;
}

}  // namespace Tav
