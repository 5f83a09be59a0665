// The held-item step of the chunk worker; see HeldItems.h.
#include "scripting/HeldItems.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "core/ConsoleOutput.h"
#include "entities/EntityManager.h"
#include "entities/Item.h"
#include "entities/Player.h"
#include "entities/PlayerHandle.h"
#include "scripting/LuaLock.h"
#include "scripting/PlayerHandles.h"
#include "scripting/TimeLimits.h"

namespace Tav {

namespace {

// The most time that one held-item step stands for, in seconds.
constexpr double kMaxItemStep = 0.1;

}  // namespace

void HeldItems::Skip(double dt) {
    // The next step that runs makes up for this one, within the cap.
    skippedTime_ = std::min(skippedTime_.load() + std::max(dt, 0.0), kMaxItemStep);
}

void HeldItems::Update(lua_State* L, double dt) {
    dt = std::min(dt + skippedTime_.exchange(0.0), std::max(dt, kMaxItemStep));
    if (!L || lock_.IsInterrupted()) return;
    ReleaseDeferredItems(L);
    const std::vector<PlayerHandle> players = RegisteredPlayerHandles(g_entityManager);
    for (const PlayerHandle& handle : players) {
        if (lock_.IsInterrupted()) break;  // a shut-down stopped the step
        // The step's own copy of the item: the player may leave meanwhile.
        std::optional<ItemWrapper> item;
        if (PlayerRef player = handle.Find(); player && player->hasItem && player->heldItem)
            item.emplace(*player->heldItem);
        if (!item) continue;
        TimeLimits::Entry entry(limits_, L, TimeLimits::EntryKind::ItemUpdate);
        try {
            item->CallUpdate(dt, &handle);  // false for a collected item: nothing ran
        } catch (const std::exception& e) {
            ReportError(e.what());
        }
    }
    errorsBefore_ = std::move(errorsNow_);
    errorsNow_.clear();
}

void HeldItems::ReportError(const std::string& message) {
    // The step runs many times a second: a failure that repeats from step to
    // step is reported once, when it first happens.
    const bool known = errorsBefore_.count(message) != 0 || errorsNow_.count(message) != 0;
    errorsNow_.insert(message);
    if (!known) PrintConsoleLine("Item update failed: " + message);
}

}  // namespace Tav
