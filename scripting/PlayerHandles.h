#pragma once
// The registered players as scripts see them: a handle of each, in
// registration order, for the held-item step (HeldItems) and the walk of
// "Players" (EntityBindings.cpp).
#include <vector>

#include "entities/PlayerHandle.h"

namespace Tav {

class EntityManager;

// Taken under the registry's mutex, which is released before any script
// runs. Handles only: nothing pins a player while a script runs, and a
// player may leave while the list still names it. Takes the registry's
// mutex: no lock of core/LockOrder.h below it may be held.
std::vector<PlayerHandle> RegisteredPlayerHandles(EntityManager& manager);

}  // namespace Tav
