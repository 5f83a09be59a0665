#pragma once
// The inner workings of Net::Peer (net/Peer.h): the parts it is made of and
// where each concern lives. Private to net/ (and its tests).
//
// How the peer works
//
// One ENet host per peer, serviced by the peer's own thread (the only thread
// of its own: net/PeerService.cpp). That thread waits in poll() on the host's
// socket and on an eventfd; a Send puts its message in the outbox and
// signals the eventfd, so the service thread wakes and puts it on the wire at
// once (for a moment after any traffic the thread polls without sleeping, see
// ServiceThread). Senders never wait for the service thread's work on the
// socket. Every call on the ENet host or its peers, on any thread, is made
// under `mutex`, the service lock (packets that no host holds are created and
// destroyed anywhere).
//
// The service thread turns ENet events into Packets and queues them; Receive
// (on the application's thread) takes them from the queue and runs the
// plug-ins there. A small received message is copied into a block from the
// peer's pool, a large one handed over in ENet's own buffer; released packets
// go back to the service thread to be reused or freed. Connection state lives
// in Conn records, one per ENet peer.
//
// A connection is established once the other side's hello has arrived and the
// other side has acknowledged ours (ENet's acknowledgement, or any further
// message from it, which it only sends once it has our hello): from then on
// both ends accept each other's traffic, so nothing sent after the connection
// event can be dropped as "before the hello" when the first datagrams were
// lost.
//
// Incoming connections that are not established yet ("pending") cost the
// peer next to nothing: they are counted apart from established ones, with
// bounds of their own (in all, per IP address, per remote host), they have
// HELLO_TIMEOUT_MS for the exchange, and ENet is told, datagram by datagram
// (the host's intercept callback), to take no packet from them longer than
// MAXIMUM_HANDSHAKE_MESSAGE_SIZE: ENet checks the size of a packet, and of the
// whole message that a fragment announces, before it allocates anything.
// Established connections get the peer's incoming message size the same way;
// between service calls the host's limit is the largest message we send.
//
// Where each concern lives
//
//   net/PeerPackets.{h,cpp}      packet blocks, the pool, the receive queue
//   net/PeerConnections.{h,cpp}  connection records, the hello, Connect,
//                                CloseConnection, time-outs, the queries
//   net/PeerAdmission.{h,cpp}    what remote hosts may make the peer read and
//                                hold: token buckets (net/IncomingBudgets.h),
//                                unverified connects, pending and "full" bounds
//   net/PeerFlow.cpp             flow control of established connections
//   net/PeerEvents.{h,cpp}       ENet's events, the plug-ins, Receive
//   net/PeerOutbox.{h,cpp}       Send and the outbox
//   net/PeerService.cpp          the service thread and its pass
//   net/Peer.cpp                 the life cycle (Startup, Shutdown) and settings
//
// Locks
//
// Lock order: lifeMutex before mutex before connMutex; receiveMutex is held
// by Receive throughout, the plug-ins' callbacks included (a Shutdown from
// inside one only tries to take it). The
// locks of the parts (the outbox's, the receive queue's, the plug-in list's
// and the pool's list of released packets) are innermost: nothing else is
// taken while one is held. Methods named ...Locked need `mutex` (or the
// service thread stopped), unless their part says otherwise.
#include <enet/enet.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "net/Allocation.h"
#include "net/NetAllocator.h"
#include "net/Peer.h"
#include "net/PeerAdmission.h"
#include "net/PeerConnections.h"
#include "net/PeerEvents.h"
#include "net/PeerOutbox.h"
#include "net/PeerPackets.h"
#include "net/PeerParts.h"
#include "net/PluginInterface.h"

namespace Net {

struct Peer::Impl {
    using Clock = PeerParts::Clock;
    using Conn = PeerParts::Conn;
    using Census = PeerParts::Census;
    using FromRemote = PeerParts::FromRemote;
    using PeerAction = PeerParts::PeerAction;
    using Notify = PeerParts::Notify;
    using Pad = PeerParts::Pad;
    using ConnLock = std::lock_guard<std::mutex>;

    static void* operator new(size_t size) {
        void* p = Malloc_Ex(size, __FILE__, __LINE__);
        if (!p) throw std::bad_alloc();
        return p;
    }
    static void operator delete(void* p) { Free_Ex(p, __FILE__, __LINE__); }

    // The wake-up eventfd lives as long as the peer, so that a Send racing a
    // Shutdown never writes to a closed (or reused) descriptor.
    explicit Impl(Peer* owner);
    ~Impl();

    Peer* const self;
    const Guid guid;
    const int wakeFd;

    // The members are grouped by the threads that write them, with padding
    // between the groups (and inside the parts that more than one thread
    // writes).

    // Written rarely (connection changes, life cycle), read by every thread.
    // The records (conns, byGuid, Conn::state/guid/address) are written
    // under `mutex` and connMutex together.
    ENetHost* host = nullptr;
    std::vector<Conn*, NetAllocator<Conn*>> conns;
    std::map<uint64_t, Conn*, std::less<uint64_t>, NetAllocator<std::pair<const uint64_t, Conn*>>> byGuid;
    uint32_t defaultTimeoutMs = PeerParts::kDefaultTimeoutMs;
    unsigned maxConnections = 0;
    size_t maxPending = 0;       // incoming connections in the hello exchange, in all
    size_t maxPendingPerIp = 0;  // and from one IP address
    uint64_t nextSerial = 1;
    std::atomic<unsigned> maxIncoming{0};
    std::atomic<size_t> maxIncomingMessage{MAXIMUM_MESSAGE_SIZE};
    std::atomic<bool> active{false};
    std::atomic<bool> running{false};
    std::atomic<uint16_t> boundPort{0};
    // The service thread, made with pthread_create itself: std::thread would
    // allocate its state outside the memory hooks.
    pthread_t thread{};
    bool threadStarted = false;
    std::mutex lifeMutex;  // Startup and Shutdown
    Pad pad1;

    // The service lock: the ENet host and every record above; the service
    // thread's parts below.
    mutable std::mutex mutex;
    PeerParts::ReadBudgets budgets;          // incoming bytes, per remote host and per IP address
    PeerParts::UnverifiedConnects unverified;
    Clock::time_point nextFlowCheck{};
    PeerParts::PacketPool pool;
    Pad pad2;

    // The senders'.
    mutable std::mutex connMutex;  // with `mutex` to write the records; alone to read them
    std::atomic<uint32_t> sendNumber{0};
    PeerParts::Outbox outbox;
    Pad pad3;
    std::atomic<bool> wakePending{false};  // see ServiceThread
    Pad pad4;

    // Between the service thread and the receiver.
    PeerParts::ReceiveQueue received;
    // The receiver's.
    PeerParts::PluginList plugins;
    std::mutex receiveMutex;  // one receiver at a time: the plug-ins' snapshot and the inbox

    // --- the life cycle (net/Peer.cpp) -------------------------------------------
    StartupResult Start(unsigned maxConn, const SocketDescriptor* descriptors, unsigned count);
    void Stop(unsigned blockDurationMs);

    // --- packets and events (net/PeerEvents.cpp) -----------------------------------
    void Release(Packet* p) { pool.Release(p, active.load()); }
    // A connection callback for the plug-ins, with the one-byte event `id`
    // for the application or, with `deliver` false, with nothing for it.
    void PushEvent(uint8_t id, const SystemAddress& address, Guid remote, Notify notify, bool incoming,
                   LostConnectionReason reason, bool deliver = true);
    void PublishLocked() { received.PublishLocked(); }
    void OnConnectLocked(ENetPeer* peer, Clock::time_point now);
    // Sets packetTaken when the packet went to the receive queue.
    void OnReceiveLocked(ENetPeer* peer, ENetPacket* packet, bool& packetTaken);
    void OnDisconnectLocked(ENetPeer* peer, uint32_t data);
    // Promotions and deadlines, after ENet's events have been handled.
    void CheckConnsLocked(Clock::time_point now);

    // --- connection records and the hello (net/PeerConnections.cpp) -----------------
    uint32_t TimeoutOf(const Conn* c) const { return c->timeoutMs ? c->timeoutMs : defaultTimeoutMs; }
    static void ApplyTimeout(ENetPeer* peer, uint32_t ms);
    void SendHelloLocked(Conn* c);
    // A record that is not yet in `conns`: fill it in, then InsertConnLocked.
    Conn* NewConnLocked();
    void InsertConnLocked(Conn* c);
    void SetStateLocked(Conn* c, Conn::State state);
    // Forgets a connection record; what happens to its ENet peer is `action`.
    void DeleteConnLocked(Conn* c, PeerAction action);
    // Ends a connection whose hello exchange failed; an outgoing one reports
    // the failed attempt to the application.
    void AbandonHandshakeLocked(Conn* c);
    // Under `mutex` or connMutex.
    Conn* FindEstablishedLocked(const AddressOrGuid& target) const;
    // A hello's GUID must be assigned, not ours, and not one that another
    // connection (established or with its hello in) already has.
    bool AcceptableGuidLocked(const Conn* self, Guid g) const;
    void EstablishLocked(Conn* c);
    bool StartAttemptLocked(Conn* c, Clock::time_point now);

    // --- admission (net/PeerAdmission.cpp) --------------------------------------
    static bool Pending(const Conn* c) { return !c->outgoing && c->state == Conn::AwaitingHello; }
    Census CensusLocked(const SystemAddress* remote = nullptr) const;
    // Ends the host's oldest connection of the kind when it has
    // MAXIMUM_PENDING_PER_HOST of them; 1 when it did, else 0.
    size_t GiveUpOldestLocked(const FromRemote& from);
    // No room for one more established incoming connection.
    bool FullLocked(const Census& n) const;
    // Tells an incoming connection that the server is full and ends it.
    void RejectLocked(Conn* c);
    // Decides, for each datagram before ENet reads it, whether ENet reads it
    // and how large a packet ENet may take from its sender. Called inside
    // enet_host_service, on the service thread, which has set t_messageBound.
    static int ENET_CALLBACK Intercept(ENetHost* h, ENetEvent* event);
    static inline thread_local size_t t_messageBound = MAXIMUM_MESSAGE_SIZE;
    // The peer whose host is being serviced, when it takes incoming
    // connections (a peer without any needs no bounds on them).
    static inline thread_local Impl* t_server = nullptr;

    // --- flow control (net/PeerFlow.cpp) ------------------------------------------
    void SendToLocked(Conn* c, ENetPacket* packet, uint8_t channel);
    // Hands what waits for the connection to ENet, `all` of it or while its
    // queue is short.
    static void FeedLocked(Conn* c, bool all);
    void FlowLocked(Clock::time_point now);

    // --- the outbox (net/PeerOutbox.cpp) -------------------------------------------
    // Hands the outbox to ENet; false when it was empty.
    bool DrainOutboxLocked();

    // --- the service thread (net/PeerService.cpp) ------------------------------------
    // Any thread.
    void Wake();
    // One pass over ENet; true when anything came in or went out.
    bool ServiceLocked();
    void ServiceThread();
    static void* ServiceEntry(void* self);
};

}  // namespace Net
