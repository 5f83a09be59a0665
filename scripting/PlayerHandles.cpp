// The registered players as scripts see them; see PlayerHandles.h.
#include "scripting/PlayerHandles.h"

#include "entities/EntityManager.h"
#include "entities/Player.h"

namespace Tav {

std::vector<PlayerHandle> RegisteredPlayerHandles(EntityManager& manager) {
    std::vector<PlayerHandle> players;
    manager.ForEachPlayerLocked([&players](const std::vector<Player*>& registered) {
        players.reserve(registered.size());
        for (const Player* player : registered) players.emplace_back(*player);
    });
    return players;
}

}  // namespace Tav
