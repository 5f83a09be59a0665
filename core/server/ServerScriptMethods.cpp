// The server's methods for scripts.
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/server/Server.h"
#include "entities/EntityManager.h"
#include "entities/PhysicsEntity.h"
#include "entities/Player.h"
#include "world/Base64.h"
#include "world/Lxfml.h"

namespace Tav {

namespace {
// World height at which a physics entity appears.
constexpr double kPhysicsEntitySpawnHeight = 30.0;

// Where the test design lands.
const Vector3i kTestDesignOrigin(16, 16, 0);

// The simulated state of the sender's player, copied under the player's
// mutex while a PlayerRef keeps it alive (safe on every thread, the one that
// deletes players included); false when the sender has no player.
bool CopySenderState(Net::Guid sender, PlayerState& state)
{
    PlayerRef player = g_entityManager.FindPlayerRefByGuid(sender);
    if (!player) return false;
    state = player->CopyPlayerState(false);
    return true;
}

// Places the design's bricks with their anchors at origin + the brick's cell,
// as one edit. The chunks it changes are shown once stored (the store thread
// sends them; a chunk whose store fails, once the worker has stored it). The
// caller holds the server's import mutex.
DesignStampCount PlaceDesign(ServerChunker& chunker, const LxfmlDesign& design, const Vector3i& origin)
{
    chunker.WaitForStoreRoom();
    ServerChunker::EditScope edit(chunker);
    TouchedSet touched;
    return chunker.PlaceDesignAndSave(edit, touched, design, origin);
}
}  // namespace

bool Server::SpawnPhysicsEntity()
{
    if (!client_) return false;
    // The first player's simulated position, read under the registry's mutex
    // (and the player's own), so that no thread can delete it meanwhile.
    bool anyPlayer = false;
    Vector3 at(0.0, 0.0, 0.0);
    g_entityManager.ForEachPlayerLocked([&](const std::vector<Player*>& players) {
        if (players.empty()) return;
        anyPlayer = true;
        at = players.front()->CopyPlayerState(false).motion.position;
    });
    if (!anyPlayer) return false;

    BaseEntity* spawned = g_entityManager.Spawn("PhysicsEntity", client_->GetMyGUID(), client_,
                                                Vector3(at.x, kPhysicsEntitySpawnHeight, at.z));
    auto* entity = static_cast<PhysicsEntity*>(spawned);
    physicsManager_.AddEntity(entity);
    client_->GetReplicaManager()->Reference(entity);
    return true;
}

std::string Server::ImportTestLXFML()
{
    LxfmlDesign design;
    const LxfmlResult parsed = LoadLxfmlFile(design, Vector3i(0, 0, 0));

    DesignStampCount count;
    {
        std::lock_guard<std::mutex> imports(importMutex_);
        count = PlaceDesign(chunker_, design, kTestDesignOrigin);
    }
    if (parsed != LxfmlResult::Parsed)
        return "No test design placed: " + DesignRefusalText(parsed, kOperatorLxfmlLimits);
    if (design.bricks.empty()) return "No test design placed: it has no bricks to place";
    return BrickCountText(count.placed, design.bricks.size()) + " of the test design placed at the cell (" +
           std::to_string(kTestDesignOrigin.x) + ", " + std::to_string(kTestDesignOrigin.y) + ", " +
           std::to_string(kTestDesignOrigin.z) + ")" + PartlyText(count);
}

std::string Server::ImportBase64LXFML(ServerCommandConnector& connector, const std::string& text)
{
    const Net::Guid sender = connector.GetGUID();
    PlayerState player;
    if (!CopySenderState(sender, player)) return "No design placed: the sender has no player";

    // Decoded and parsed before any lock is taken: nothing waits for it.
    LxfmlDesign design;
    const LxfmlResult parsed = ParseLxfml(
        Base64Decode(text.size() > kMaxDesignBase64Chars ? text.substr(0, kMaxDesignBase64Chars) : text), Vector3i(0, 0, 0),
        design, kClientLxfmlLimits);
    const Vector3i origin = DesignOriginBeside(player.motion.position, player.facing, design);
    const size_t total = design.bricks.size();

    DesignStampCount count;
    {
        std::lock_guard<std::mutex> imports(importMutex_);
        count = PlaceDesign(chunker_, design, origin);
        // Recorded even when a store fails: the bricks are in the world (and
        // stored later), and the undo must be able to take them out.
        importUndo_.Put(sender, ImportRecord{std::move(design), origin});
    }
    if (parsed != LxfmlResult::Parsed) return "No design placed: " + DesignRefusalText(parsed, kClientLxfmlLimits);
    if (total == 0) return "No design placed: it has no bricks to place";
    return BrickCountText(count.placed, total) + " placed beside the sender's player" + PartlyText(count);
}

std::string Server::UndoImportLXFML(ServerCommandConnector& connector)
{
    const Net::Guid sender = connector.GetGUID();
    PlayerState player;
    if (!CopySenderState(sender, player)) return "Nothing taken out: the sender has no player";

    ImportRecord record;
    size_t removed = 0;
    {
        std::lock_guard<std::mutex> imports(importMutex_);
        std::optional<ImportRecord> taken = importUndo_.Take(sender);
        if (!taken) return "Nothing taken out: the sender has no design to take out";
        record = std::move(*taken);

        chunker_.WaitForStoreRoom();
        ServerChunker::EditScope edit(chunker_);
        TouchedSet touched;
        removed = chunker_.RemoveDesignAndSave(edit, touched, record.design, record.origin);
    }
    if (record.design.bricks.empty()) return "Nothing taken out: the sender has no design to take out";
    return BrickCountText(removed, record.design.bricks.size()) + " of the sender's last design taken out";
}

}  // namespace Tav
