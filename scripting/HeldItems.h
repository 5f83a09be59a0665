#pragma once
// The held-item step of the chunk worker: each registered player's held item
// gets its "Update" with the time since the last step. The lock is
// LuaLock's, the deadline of each update TimeLimits'; ServerCommander takes
// the lock for the step (UpdateHeldItems).
//
// Locking. Owns no lock. Update requires the Lua lock held (it also guards
// what players hold of scripts: Player::heldItem, Player::hasItem); Skip is
// for a step that did not get the Lua lock, and runs on any thread without
// it. Update takes the entity registry's lock (to list the players) and
// pins each player (PlayerRef) only while it copies the player's item.
#include <atomic>
#include <set>
#include <string>

struct lua_State;

namespace Tav {

class LuaLock;
class TimeLimits;

class HeldItems {
public:
    // Updates stop once lock has been interrupted.
    HeldItems(const LuaLock& lock, TimeLimits& limits) : lock_(lock), limits_(limits) {}
    HeldItems(const HeldItems&) = delete;
    HeldItems& operator=(const HeldItems&) = delete;

    // A step skipped because another entry held the state (or waited for
    // it): its time is added to the next step's dt, which stays at most
    // 0.1 s.
    void Skip(double dt);

    // The step, in the state L (null when there is none: then nothing
    // runs). For each registered player, in registration order, that holds
    // an item whose script object is still alive, the object's "Update" with
    // (dt and the time of the skipped steps, the player). A collected item is
    // skipped. A failing update is reported on standard output ("Item update
    // failed: " and the message), once while the same message keeps coming,
    // and the step goes on with the next player. No player is pinned while
    // its item's script runs, so a disconnect never waits for a script.
    void Update(lua_State* L, double dt);

private:
    void ReportError(const std::string& message);

    const LuaLock& lock_;
    TimeLimits& limits_;
    // Item errors reported during the previous and the current step.
    std::set<std::string> errorsBefore_;
    std::set<std::string> errorsNow_;
    // The time of the steps skipped since the last one that ran.
    std::atomic<double> skippedTime_{0.0};
};

}  // namespace Tav
