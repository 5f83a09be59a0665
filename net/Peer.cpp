// A peer's life cycle (Startup, Shutdown, the instance) and its settings.
// The inner workings are Peer::Impl's, split by concern over the files that
// net/PeerImpl.h lists: packets, connection records and the hello,
// admission, flow control, events, the outbox and the service thread.
#include "net/Peer.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "net/PeerImpl.h"
#include "net/Random.h"

namespace Net {

using namespace PeerParts;

namespace {

constexpr size_t kRejectSlots = 16;                   // ENet slots beyond the maximum and the pending, to answer "full"
constexpr size_t kMaxEnetPeers = 4095;                // ENet's largest peer id
constexpr size_t kSocketBufferPerSlot = 32 * 1024;
constexpr size_t kMinSocketBuffer = 256 * 1024;       // ENet's own size
constexpr size_t kMaxSocketBuffer = 8 * 1024 * 1024;

void* ENET_CALLBACK EnetMalloc(size_t size) { return Net::Malloc(size); }
void ENET_CALLBACK EnetFree(void* p) { Net::Free(p); }

bool InitEnet() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        ENetCallbacks callbacks{};
        callbacks.malloc = EnetMalloc;
        callbacks.free = EnetFree;
        ok = enet_initialize_with_callbacks(ENET_VERSION, &callbacks) == 0;
    });
    return ok;
}

// Random, never the unassigned value.
Guid MakeGuid() {
    for (uint64_t salt = 0;; ++salt)
        if (const uint64_t g = RandomWord(salt); g != UNASSIGNED_GUID.g) return Guid(g);
}

}  // namespace

Peer::Impl::Impl(Peer* owner)
    : self(owner), guid(MakeGuid()), wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Peer::Impl::~Impl() {
    Stop(0);
    pool.RecycleReleasedLocked();  // releases that raced the shutdown
    pool.FreeLocked();
    received.FreeReceived();
    outbox.Discard();  // sends that raced the shutdown
    if (wakeFd >= 0) ::close(wakeFd);
}

StartupResult Peer::Impl::Start(unsigned maxConn, const SocketDescriptor* descriptors, unsigned count) {
    std::lock_guard<std::mutex> life(lifeMutex);
    if (active.load()) return ALREADY_STARTED;
    if (maxConn == 0) return INVALID_MAX_CONNECTIONS;
    if (!descriptors || count == 0) return INVALID_SOCKET_DESCRIPTORS;
    if (!InitEnet()) return SOCKET_FAILED_TO_BIND;

    ENetAddress address{};
    address.host = ENET_HOST_ANY;
    address.port = descriptors[0].port;
    char hostText[sizeof descriptors[0].hostAddress + 1] = {};
    std::memcpy(hostText, descriptors[0].hostAddress, sizeof descriptors[0].hostAddress);
    if (hostText[0] && enet_address_set_host_ip(&address, hostText) != 0) return INVALID_SOCKET_DESCRIPTORS;

    // Room for the established connections, as many pending ones, and a
    // few to be told that the server is full.
    const size_t slots = std::min<size_t>(2 * size_t{maxConn} + kRejectSlots, kMaxEnetPeers);
    ENetHost* h = enet_host_create(&address, slots, NUMBER_OF_ORDERED_STREAMS, 0, 0);
    if (!h) return SOCKET_FAILED_TO_BIND;
    h->maximumPacketSize = MAXIMUM_MESSAGE_SIZE;
    h->maximumWaitingData = MAXIMUM_HANDSHAKE_MESSAGE_SIZE;
    h->intercept = Intercept;
    // ENet's 256 KiB socket buffers hold a few hundred datagrams: a host
    // with many peers overflows them (and loses datagrams, which ENet
    // then resends late) while it sends one tick's traffic. They grow
    // with the slots, up to what the system allows.
    const int socketBuffer =
        static_cast<int>(std::clamp<size_t>(slots * kSocketBufferPerSlot, kMinSocketBuffer, kMaxSocketBuffer));
    enet_socket_set_option(h->socket, ENET_SOCKOPT_RCVBUF, socketBuffer);
    enet_socket_set_option(h->socket, ENET_SOCKOPT_SNDBUF, socketBuffer);
    ENetAddress bound{};
    if (enet_socket_get_address(h->socket, &bound) == 0) boundPort.store(bound.port);
    else boundPort.store(address.port);

    if (wakeFd < 0) {
        enet_host_destroy(h);
        boundPort.store(0);
        return FAILED_TO_CREATE_NETWORK_THREAD;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        host = h;
        maxConnections = maxConn;
        maxPending = maxConn;
        maxPendingPerIp = std::max<size_t>(maxConn / 2, MAXIMUM_PENDING_PER_HOST);
        pool.ReserveLocked();
        budgets.ResetLocked();
    }
    running.store(true);
    threadStarted = ::pthread_create(&thread, nullptr, &Impl::ServiceEntry, this) == 0;
    if (!threadStarted) {
        running.store(false);
        std::lock_guard<std::mutex> lock(mutex);
        enet_host_destroy(host);
        host = nullptr;
        boundPort.store(0);
        return FAILED_TO_CREATE_NETWORK_THREAD;
    }
    active.store(true);
    return STARTED;
}

void Peer::Impl::Stop(unsigned blockDurationMs) {
    std::lock_guard<std::mutex> life(lifeMutex);
    if (!active.load()) return;
    for (PluginInterface* p : plugins.Copy()) p->OnPeerShutdown();
    {
        std::lock_guard<std::mutex> lock(mutex);
        DrainOutboxLocked();
        for (size_t i = 0; i < conns.size();) {
            Conn* c = conns[i];
            if (c->state == Conn::Established && c->peer) {
                FeedLocked(c, true);
                SetStateLocked(c, Conn::Closing);
                enet_peer_disconnect_later(c->peer, kGracefulDisconnect);
                ++i;
            } else if (c->state == Conn::Connecting || c->state == Conn::AwaitingHello) {
                DeleteConnLocked(c, PeerAction::DisconnectNow);
            } else {
                ++i;
            }
        }
        ConnLock w(connMutex);
        byGuid.clear();
    }
    Wake();
    // Let the disconnects go out and be acknowledged.
    const Clock::time_point until = Clock::now() + Ms(blockDurationMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (conns.empty()) break;
        }
        if (Clock::now() >= until) break;
        std::this_thread::sleep_for(Ms(1));
    }
    running.store(false);
    Wake();
    if (threadStarted) {
        ::pthread_join(thread, nullptr);
        threadStarted = false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        while (!conns.empty()) {
            Conn* c = conns.back();
            DeleteConnLocked(c, c->state == Conn::Closing ? PeerAction::DisconnectGracefully
                                                          : PeerAction::DisconnectNow);
        }
        outbox.Discard();
        enet_host_flush(host);
        enet_host_destroy(host);
        host = nullptr;
        received.FreePendingLocked();
    }
    wakePending.store(false);
    boundPort.store(0);
    active.store(false);
    {
        // From here on a released packet is freed at once.
        std::lock_guard<std::mutex> lock(mutex);
        pool.RecycleReleasedLocked();
        pool.FreeLocked();
    }
    received.FreePublished();
    // Unless Shutdown was called from inside Receive (a plug-in), what the
    // receiver had taken goes too; otherwise it goes with the peer.
    std::unique_lock<std::mutex> receiving(receiveMutex, std::try_to_lock);
    if (receiving.owns_lock()) received.FreeReceived();
}

// --- Peer ---------------------------------------------------------------------

SocketDescriptor::SocketDescriptor(uint16_t p, const char* host) : port(p) {
    if (host) {
        std::strncpy(hostAddress, host, sizeof hostAddress - 1);
        hostAddress[sizeof hostAddress - 1] = '\0';
    }
}

Peer::Peer() : impl_(new Impl(this)) {}
Peer::~Peer() = default;

Peer* Peer::GetInstance() {
    void* block = Malloc_Ex(sizeof(Peer), __FILE__, __LINE__);
    if (!block) throw std::bad_alloc();
    try {
        return new (block) Peer();
    } catch (...) {
        Free_Ex(block, __FILE__, __LINE__);
        throw;
    }
}

void Peer::DestroyInstance(Peer* peer) {
    if (!peer) return;
    peer->Shutdown();
    peer->~Peer();
    Free_Ex(peer, __FILE__, __LINE__);
}

StartupResult Peer::Startup(unsigned maxConnections, const SocketDescriptor* descriptors, unsigned descriptorCount,
                            int /*threadPriority*/) {
    return impl_->Start(maxConnections, descriptors, descriptorCount);
}

void Peer::Shutdown(unsigned blockDurationMs) { impl_->Stop(blockDurationMs); }

bool Peer::IsActive() const { return impl_->active.load(); }

void Peer::SetMaximumIncomingConnections(unsigned count) { impl_->maxIncoming.store(count); }
unsigned Peer::GetMaximumIncomingConnections() const { return impl_->maxIncoming.load(); }

void Peer::SetMaximumIncomingMessageSize(size_t bytes) {
    if (bytes == 0 || bytes > MAXIMUM_MESSAGE_SIZE) bytes = MAXIMUM_MESSAGE_SIZE;
    impl_->maxIncomingMessage.store(std::max(bytes, MAXIMUM_HANDSHAKE_MESSAGE_SIZE));
}
size_t Peer::GetMaximumIncomingMessageSize() const { return impl_->maxIncomingMessage.load(); }

void Peer::SetIncomingBudget(size_t hostBytesPerSecond, size_t hostBurst, size_t ipBytesPerSecond, size_t ipBurst) {
    impl_->budgets.Set(hostBytesPerSecond, hostBurst, ipBytesPerSecond, ipBurst);
}

Guid Peer::GetMyGUID() const { return impl_->guid; }

uint16_t Peer::GetBoundPort() const { return impl_->boundPort.load(); }

// ENet's keep-alive pings always run (they are what detects a silent peer),
// so there is nothing to switch.
void Peer::SetOccasionalPing(bool /*doPing*/) {}

}  // namespace Net
