// A peer's service thread: its one pass over ENet (the outbox, ENet's events,
// deadlines, flow control, unverified connects, publishing what came in) and
// the loop that waits for work. The peer's only thread of its own; the other
// parts of the peer are listed in net/PeerImpl.h.
#include <poll.h>
#include <unistd.h>

#include <thread>

#include "net/PeerImpl.h"

namespace Net {

using namespace PeerParts;

namespace {

constexpr int kPollMs = 5;                              // ENet's timers are run at least this often
constexpr std::chrono::microseconds kSpinWindow{200};  // polling without sleep after traffic

}  // namespace

void Peer::Impl::Wake() {
    // Looking first leaves the flag's cache line alone while the service
    // thread is awake.
    if (!wakePending.load() && !wakePending.exchange(true) && wakeFd >= 0) {
        const uint64_t one = 1;
        ssize_t r = ::write(wakeFd, &one, sizeof one);
        (void)r;
    }
}

bool Peer::Impl::ServiceLocked() {
    pool.RecycleReleasedLocked();
    bool active = DrainOutboxLocked();
    ENetEvent event;
    const Clock::time_point now = Clock::now();
    // One service call takes every datagram waiting on the socket and
    // acknowledges them together; its events are drained without further
    // socket work. The pass then publishes what came in, so that the
    // receiver works on a burst while the rest of it arrives.
    t_messageBound = maxIncomingMessage.load(std::memory_order_relaxed);
    t_server = maxIncoming.load(std::memory_order_relaxed) > 0 ? this : nullptr;
    int r = enet_host_service(host, &event, 0);
    host->maximumPacketSize = MAXIMUM_MESSAGE_SIZE;  // for our own sends
    while (r > 0) {
        active = true;
        switch (event.type) {
            case ENET_EVENT_TYPE_CONNECT: OnConnectLocked(event.peer, now); break;
            case ENET_EVENT_TYPE_RECEIVE:
            {
                bool taken = false;
                OnReceiveLocked(event.peer, event.packet, taken);
                if (!taken) enet_packet_destroy(event.packet);
                break;
            }
            case ENET_EVENT_TYPE_DISCONNECT: OnDisconnectLocked(event.peer, event.data); break;
            case ENET_EVENT_TYPE_NONE: break;
        }
        r = enet_host_check_events(host, &event);
    }
    CheckConnsLocked(Clock::now());
    FlowLocked(Clock::now());
    unverified.ExpireLocked(host, Clock::now());
    enet_host_flush(host);
    PublishLocked();
    return active;
}

// `wakePending` is set while the service thread is awake: it looks at the
// outbox before it sleeps again, so a Send then needs no system call.
// Before sleeping the thread clears the flag and looks at the outbox once
// more; a Send after that look finds the flag clear and signals the
// eventfd (its packet is in the outbox before it looks at the flag).
//
// For a short while after any traffic the thread polls without sleeping,
// so that the answer to what it just sent, or the next message of a
// burst, is handled without the cost of waking it.
void Peer::Impl::ServiceThread() {
    const int socketFd = static_cast<int>(host->socket);
    Clock::time_point lastActivity{};
    Clock::time_point lastService = Clock::now();
    while (running.load()) {
        const Clock::time_point now = Clock::now();
        const bool spinning = now - lastActivity < kSpinWindow;
        bool ready = outbox.Ready();
        if (!ready && !spinning) {
            wakePending.store(false);
            ready = outbox.Ready();
        }
        if (!ready && running.load()) {
            pollfd fds[2] = {{socketFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            const int n = ::poll(fds, 2, spinning ? 0 : kPollMs);
            if (fds[1].revents & POLLIN) {
                uint64_t count;
                ssize_t r = ::read(wakeFd, &count, sizeof count);
                (void)r;
            }
            // Nothing yet: go on looking, servicing ENet's timers as usual.
            if (n <= 0 && spinning && now - lastService < Ms(kPollMs)) {
                std::this_thread::yield();  // others on this core go first
                continue;
            }
        }
        wakePending.store(true);
        bool active;
        {
            std::lock_guard<std::mutex> lock(mutex);
            active = ServiceLocked();
        }
        lastService = Clock::now();
        if (active) lastActivity = lastService;
    }
}

void* Peer::Impl::ServiceEntry(void* self) {
    static_cast<Impl*>(self)->ServiceThread();
    return nullptr;
}

}  // namespace Net
