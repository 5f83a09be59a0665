// The game's messages on the network thread, chunk sending and player spawn.
//
// Every handler reads only what the message holds: a field that was not read
// is never acted on, and no count or length that the message's bytes do not
// back is allocated for.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>

#include "core/ConsoleOutput.h"
#include "core/GameMessages.h"
#include "core/server/Server.h"
#include "entities/EntityManager.h"
#include "entities/Movement.h"
#include "entities/Player.h"
#include "entities/PlayerInput.h"
#include "scripting/ServerCommander.h"
#include "world/BrickCatalogue.h"
#include "world/CellGeometry.h"
#include "world/ChunkMessage.h"

namespace Tav {

namespace {

// The excluded box of a player's placement: minimum above maximum in y, so it
// holds no cell.
const Vector3i kNoExcludedMin(-10000, -10000, -10000);
const Vector3i kNoExcludedMax(-10000, -100000, -10000);

// Every answer to a chunk request fits in one message, even if nothing compresses.
static_assert(ServerChunker::kMaxCoordinatesPerRequest * kChunkDataEntryBytes * 1.001 + 13 + 64 <
                  Net::MAXIMUM_MESSAGE_SIZE,
              "a full chunk answer must fit in one message");

// Bits of the seven doubles that begin a player input on the wire; the six
// flag bits after them are optional (a flag without its bit stays false).
constexpr Net::BitSize kPlayerInputDoublesBits = 7 * 64;

using Outcome = Server::Outcome;

// ID_REQUEST_CHUNKS: i32 count, then count (cx, cy, cz). A count beyond the
// message is cut to the whole entries present; beyond the per-request cap,
// to the cap. A request that finds its sender's share of the request queue
// full waits (Later) until the worker has answered enough of the others.
Outcome HandleChunkRequest(ServerChunker& chunker, Net::BitStream& in, Net::Guid sender, uint32_t host)
{
    int32_t count = 0;
    if (!in.Read(count)) return Outcome::Done;
    const size_t present = in.GetNumberOfUnreadBits() / (3 * 32);
    const size_t n = count <= 0 ? 0 : std::min({static_cast<size_t>(count), present,
                                                ServerChunker::kMaxCoordinatesPerRequest});
    ChunkRequest request;
    request.coordinates.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        Vector3i c;
        in.Read(c.x);
        in.Read(c.y);
        in.Read(c.z);
        request.coordinates.push_back(c);
    }
    request.target = Net::AddressOrGuid(sender, Net::UNASSIGNED_SYSTEM_ADDRESS);
    request.priority = Net::MEDIUM_PRIORITY;
    request.broadcast = false;
    request.host = host;
    return chunker.QueueChunkRequest(request) ? Outcome::Done : Outcome::Later;
}

// ID_PLACE_BRICK: i32 x, y, z, u8 type, u8 rotation, u8 colour.
Outcome HandlePlaceBrick(Server& server, Net::BitStream& in, Net::Guid sender)
{
    Vector3i anchor;
    uint8_t type = 0, rotation = 0, colour = 0;
    if (!in.Read(anchor.x) || !in.Read(anchor.y) || !in.Read(anchor.z) || !in.Read(type) || !in.Read(rotation) ||
        !in.Read(colour))
        return Outcome::Done;
    Player* player = g_entityManager.FindPlayerByGuid(sender);
    if (!player) return Outcome::Done;
    BrickShape* shape = BrickCatalogue::FindShape(type, rotation);
    if (!shape || !shape->owner) return Outcome::Done;

    // While the sender's share of the store queue is full, its edit waits
    // until the store has caught up.
    ServerChunker& chunker = server.GetChunker();
    if (!chunker.HasStoreRoom(sender)) return Outcome::Later;
    // Read before the edit: a player's lock comes before the cells' in the
    // lock order.
    const bool haveOne = player->GetInventoryCount(*shape->owner) > 0;
    // The touched chunks stay resident until they are stored and sent.
    ServerChunker::EditScope edit(chunker);
    TouchedSet touched;
    const bool placed =
        haveOne && edit.PlaceBrick(kNoExcludedMin, kNoExcludedMax, *shape, colour, anchor, &touched, true);
    if (!placed) edit.CollectShapeChunks(*shape, anchor, touched);
    // Stored first, then shown: the store thread sends the chunks to every
    // peer once they are on disk (chunks whose store failed, once the worker
    // has stored them).
    edit.Store(touched, StoreMode::AllOrNothing, sender);
    if (placed) player->AddToInventory(*shape->owner, -1);
    return Outcome::Done;
}

// ID_REMOVE_BRICK: i32 x, y, z of any cell of the brick.
Outcome HandleRemoveBrick(Server& server, Net::BitStream& in, Net::Guid sender)
{
    Vector3i cell;
    if (!in.Read(cell.x) || !in.Read(cell.y) || !in.Read(cell.z)) return Outcome::Done;
    Player* player = g_entityManager.FindPlayerByGuid(sender);
    if (!player) return Outcome::Done;

    ServerChunker& chunker = server.GetChunker();
    if (!chunker.HasStoreRoom(sender)) return Outcome::Later;
    ServerChunker::EditScope edit(chunker);
    TouchedSet touched;
    const BrickShape* shape = edit.RemoveBrickAt(cell, &touched);
    edit.Store(touched, StoreMode::AllOrNothing, sender);
    if (shape && shape->owner) player->AddToInventory(*shape->owner, 1);
    return Outcome::Done;
}

// ID_PLAYER_INPUT: one player input: the seven doubles, then the flags that
// the message holds bits for. Shorter than the doubles: dropped.
void HandlePlayerInput(Net::BitStream& in, Net::Guid sender)
{
    if (in.GetNumberOfUnreadBits() < kPlayerInputDoublesBits) return;
    PlayerInput input;
    input.Deserialize(&in);
    if (Player* player = g_entityManager.FindPlayerByGuid(sender)) player->ApplyInput(input);
}

}  // namespace

void Server::OnPacket(Net::Packet* packet)
{
    if (!packet || !packet->data || packet->length == 0) return;
    Net::BitStream in(packet->data, packet->length, false);
    uint8_t id = 0;
    in.Read(id);
    switch (id) {
    case Net::ID_NEW_INCOMING_CONNECTION:
        closed_.erase(packet->guid.g);  // a connection of its own, whatever came before
        chunker_.QueueSpawnRequest(SpawnRequest{packet->guid, Vector3(0.0, 0.0, 0.0), OpenConnection(packet->guid)});
        PrintConsoleLine(packet->systemAddress.ToString(false) + " connected");
        PrintConsoleLine("Player joined with guid: " + packet->guid.ToString() + " ");
        break;
    case Net::ID_DISCONNECTION_NOTIFICATION:
    case Net::ID_CONNECTION_LOST:
        CloseConnection(packet->guid);  // before the player goes: see connectionMutex_
        waiting_.Drop(packet->guid);    // nobody left to carry them out for
        chunker_.DropChunkRequests(packet->guid);  // nobody left to answer
        OnPlayerDisconnected(packet->guid);
        break;
    case ID_REQUEST_CHUNKS:
    case ID_PLACE_BRICK:
    case ID_REMOVE_BRICK:
    case ID_SERVER_COMMAND:
    case ID_PLAYER_INPUT:
        TakeClientMessage(*packet);
        break;
    default:
        break;  // the library's own, and what the server sends itself
    }
}

Server::Outcome Server::CarryOut(const Net::Packet& packet)
{
    if (!packet.data || packet.length == 0) return Outcome::Done;
    Net::BitStream in(packet.data, packet.length, false);
    uint8_t id = 0;
    in.Read(id);
    switch (id) {
    case ID_REQUEST_CHUNKS:
        return HandleChunkRequest(chunker_, in, packet.guid, packet.systemAddress.address);
    case ID_PLACE_BRICK:
        return HandlePlaceBrick(*this, in, packet.guid);
    case ID_REMOVE_BRICK:
        return HandleRemoveBrick(*this, in, packet.guid);
    case ID_SERVER_COMMAND:
        return RunClientCommand(in, packet);
    case ID_PLAYER_INPUT:
        HandlePlayerInput(in, packet.guid);
        return Outcome::Done;
    default:
        return Outcome::Done;
    }
}

void Server::TakeClientMessage(const Net::Packet& packet)
{
    if (!closed_.empty() && closed_.count(packet.guid.g)) return;  // closed here; its last messages go unread
    // Behind what its connection has waiting, or when it cannot be carried
    // out now, a message waits: a connection's messages are carried out in
    // the order it sent them.
    if (!waiting_.Has(packet.guid) && CarryOut(packet) == Outcome::Done) return;
    if (!waiting_.Add(packet.guid, packet.systemAddress, packet.data, packet.length)) {
        const WaitingMessages::Limits& limits = waiting_.GetLimits();
        CloseForWaiting(packet.guid, packet.systemAddress,
                        "more of its messages wait than the server keeps for one connection (" +
                            std::to_string(limits.messages) + " messages or " +
                            std::to_string(limits.bytes / (1024 * 1024)) + " MiB)");
        return;
    }
    // All connections together: the one that keeps the most goes.
    while (waiting_.OverAllBytes()) {
        const Net::Guid largest = waiting_.Largest();
        const WaitingMessages::Message* front = waiting_.Front(largest);
        CloseForWaiting(largest, front->address,
                        "its messages are the most of those that wait, and all that wait are more than the server "
                        "keeps (" +
                            std::to_string(waiting_.GetLimits().allBytes / (1024 * 1024)) + " MiB)");
    }
}

bool Server::ServeWaiting()
{
    // Enough for a burst of edits to flow once the store has room, few
    // enough that every waiting connection has its turn soon.
    constexpr int kMessagesPerTurn = 32;
    bool any = false;
    for (size_t turns = waiting_.Connections(); turns > 0 && netRunning_; --turns) {
        const Net::Guid guid = waiting_.NextTurn();
        for (int n = 0; n < kMessagesPerTurn && netRunning_; ++n) {
            const WaitingMessages::Message* message = waiting_.Front(guid);
            if (!message) break;
            Net::Packet view;
            view.systemAddress = message->address;
            view.guid = message->guid;
            view.data = const_cast<unsigned char*>(message->bytes.data());
            view.length = static_cast<uint32_t>(message->bytes.size());
            view.bitSize = static_cast<Net::BitSize>(view.length) * 8;
            const bool command = view.data[0] == ID_SERVER_COMMAND;
            if (CarryOut(view) == Outcome::Later) break;
            waiting_.PopFront(guid);
            any = true;
            if (command) break;  // one command a turn: commands of several hosts take turns
        }
    }
    return any;
}

void Server::CloseForWaiting(Net::Guid guid, const Net::SystemAddress& address, const std::string& why)
{
    waiting_.Drop(guid);
    ForgetClosed();
    closed_[guid.g] = std::chrono::steady_clock::now();
    PrintConsoleLine("The connection of " + address.ToString(false) + " (guid " + guid.ToString() +
                     ") is closed: " + why + ".");
    if (client_ && client_->GetPeer())
        client_->GetPeer()->CloseConnection(Net::AddressOrGuid(guid, Net::UNASSIGNED_SYSTEM_ADDRESS), true);
    // A connection closed here is not reported back by the peer: what a
    // disconnect does is done now (its spawn, if it still waits, is dropped).
    CloseConnection(guid);
    chunker_.DropChunkRequests(guid);
    OnPlayerDisconnected(guid);
}

void Server::ForgetClosed()
{
    // Longer than the peer's time-out: by then nothing of the connection
    // can still be on its way.
    constexpr auto kKeep = std::chrono::seconds(30);
    const auto now = std::chrono::steady_clock::now();
    if (closed_.empty() || now < nextClosedSweep_) return;
    nextClosedSweep_ = now + kKeep;
    for (auto it = closed_.begin(); it != closed_.end();)
        it = now - it->second > kKeep ? closed_.erase(it) : std::next(it);
}

Server::Outcome Server::RunClientCommand(Net::BitStream& in, const Net::Packet& packet)
{
    // No command runs once the shut-down has begun, and none is reported.
    if (!netRunning_ || g_serverCommander.IsInterrupted()) return Outcome::Done;
    // u32 length, then the text. A length beyond the message drops it (a
    // command cut short might do something else than was asked), and so
    // does one beyond any useful line, before anything is done with it.
    uint32_t length = 0;
    if (!in.Read(length)) return Outcome::Done;
    if (length > kMaxClientCommandBytes || length > in.GetNumberOfUnreadBits() / 8) return Outcome::Done;
    // The text begins on a whole byte, right after the length.
    const char* text = reinterpret_cast<const char*>(packet.data) + in.GetReadOffset() / 8;
    const void* nul = std::memchr(text, '\0', length);
    const std::string_view line(text, nul ? static_cast<size_t>(static_cast<const char*>(nul) - text) : length);

    const uint32_t host = packet.systemAddress.address;
    const auto start = CommandShares::Clock::now();
    switch (commandShares_.Ask(host, start)) {
    case CommandShares::Verdict::FirstDrop:
        PrintConsoleLine("Commands from " + packet.systemAddress.ToString(false) +
                         " are dropped for a while: they have taken more than their share of the server's time.");
        return Outcome::Done;
    case CommandShares::Verdict::Drop:
        return Outcome::Done;
    case CommandShares::Verdict::Run:
        break;
    }
    // All hosts' commands together have had their share: this one waits.
    if (commandTotal_.Ask(0, start) != CommandShares::Verdict::Run) return Outcome::Later;
    // The scripts are busy (another thread's command or step): it waits,
    // and its host is charged nothing for that.
    if (!g_serverCommander.TryExecute(packet.guid, line)) return Outcome::Later;  // the output is not sent back
    const auto took = CommandShares::Clock::now() - start;
    commandShares_.Charge(host, took);
    commandTotal_.Charge(0, took);
    return Outcome::Done;
}

void Server::OnPlayerDisconnected(Net::Guid guid)
{
    Player* player = g_entityManager.FindPlayerByGuid(guid);
    if (!player) return;
    player->BroadcastDestruction();
    g_entityManager.DeletePlayer(player);  // unregisters, waits for holders, deletes
    PrintConsoleLine("Player removed with guid: " + guid.ToString() + " ");
}

void Server::SendChunks(const TouchedSet& chunks, const Net::AddressOrGuid& target, int priority, bool broadcast)
{
    // Each chunk as it is stored, in the order of what the store's
    // broadcasts show; a chunk that shows no cell is left out, and a set of
    // none sends nothing.
    chunker_.SendShownChunks(chunks, [&](const Net::BitStream& message) {
        std::lock_guard<std::mutex> endpoint(endpointMutex_);  // Stop detaches it under this lock
        if (client_ && client_->GetPeer())
            client_->GetPeer()->Send(&message, static_cast<Net::PacketPriority>(priority), Net::RELIABLE, 1, target,
                                    broadcast);
    });
}

void Server::SendChunkEntries(uint32_t count, const Net::BitStream& body, const Net::AddressOrGuid& target,
                              int priority, bool broadcast)
{
    Net::BitStream message;
    WriteChunkDataMessage(count, body, message);
    std::lock_guard<std::mutex> endpoint(endpointMutex_);  // the store thread's send, see SendChunks
    if (client_ && client_->GetPeer())
        client_->GetPeer()->Send(&message, static_cast<Net::PacketPriority>(priority), Net::RELIABLE, 1, target,
                                broadcast);
}

double Server::FindSpawnHeight(const Vector3i& min, const Vector3i& max)
{
    constexpr double kRowHeight = kCellHeight;
    constexpr double kWorldHeight = static_cast<double>(76.8f);  // 76.79999542236328
    const double rows = (kWorldHeight - (double(max.y) - double(min.y))) / kRowHeight;
    int32_t h = rows >= 79.0 ? 79 : (rows <= -1.0 ? -1 : static_cast<int32_t>(rows));
    int32_t top = 79;
    for (; h >= 0; --h, --top)
        if (chunker_.IsBoxOccupied(Vector3i(min.x, h, min.z), Vector3i(max.x, top, max.z)))
            return h * kRowHeight;
    return -kRowHeight;
}

uint64_t Server::OpenConnection(Net::Guid guid)
{
    std::lock_guard<std::mutex> lock(connectionMutex_);
    const uint64_t connection = ++lastConnection_;
    connections_[guid.g] = connection;
    return connection;
}

void Server::CloseConnection(Net::Guid guid)
{
    std::lock_guard<std::mutex> lock(connectionMutex_);
    connections_.erase(guid.g);
}

bool Server::IsCurrentConnectionLocked(Net::Guid guid, uint64_t connection) const
{
    const auto it = connections_.find(guid.g);
    return it != connections_.end() && it->second == connection;
}

void Server::SpawnPlayer(Net::Guid guid, uint64_t connection, const Vector3& position)
{
    if (!client_ || !client_->GetPeer()) return;
    // A connection that has gone while its spawn waited gets no player; the
    // search below is spared it.
    {
        std::lock_guard<std::mutex> lock(connectionMutex_);
        if (!IsCurrentConnectionLocked(guid, connection)) return;
    }
    Vector3i min, max;
    GetBlockRangeOfBox(position, min, max);
    const double y = FindSpawnHeight(min, max);

    // Checked again and registered under the connection mutex, so that the
    // disconnect of this connection, which forgets it under the same mutex
    // before it looks for the player, either finds this player whole
    // (filled and referenced) or keeps it from being made.
    std::lock_guard<std::mutex> lock(connectionMutex_);
    if (!IsCurrentConnectionLocked(guid, connection)) return;
    // Registered and held in one step; empty when the GUID has a player.
    PlayerRef player = g_entityManager.SpawnPlayer(guid, client_, Vector3(position.x, y, position.z));
    if (!player) return;
    for (const BrickType& type : BrickCatalogue::Types()) player->AddToInventory(type, 10000);
    client_->GetReplicaManager()->Reference(player.get());
    // The notice goes out from the network thread, after the construction.
    QueueSpawnNotice(SpawnNotice{guid, connection});
}

void Server::QueueSpawnNotice(const SpawnNotice& notice)
{
    std::lock_guard<std::mutex> lock(spawnNoticeMutex_);
    spawnNotices_.push_back(notice);
}

std::vector<Server::SpawnNotice> Server::TakeSpawnNotices()
{
    std::vector<SpawnNotice> taken;
    std::lock_guard<std::mutex> lock(spawnNoticeMutex_);
    taken.swap(spawnNotices_);
    return taken;
}

void Server::SendSpawnNotices(const std::vector<SpawnNotice>& notices)
{
    for (const SpawnNotice& notice : notices) {
        // A connection that has gone had its player removed by its
        // disconnect; a later connection of the GUID waits for its own.
        {
            std::lock_guard<std::mutex> lock(connectionMutex_);
            if (!IsCurrentConnectionLocked(notice.guid, notice.connection)) continue;
        }
        Net::BitStream spawned;
        spawned.Write(static_cast<uint8_t>(ID_PLAYER_SPAWNED));
        client_->GetPeer()->Send(&spawned, Net::HIGH_PRIORITY, Net::RELIABLE, 1,
                                Net::AddressOrGuid(notice.guid, Net::UNASSIGNED_SYSTEM_ADDRESS), false);
    }
}

}  // namespace Tav
