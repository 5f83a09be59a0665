// The deadlines of the entries into the script state and the hook that
// enforces them; see TimeLimits.h.
#include "scripting/TimeLimits.h"

#include "entities/LuaBind.h"
#include "scripting/LuaLock.h"

namespace Tav {

namespace {

// The hook runs after this many instructions of a script.
constexpr int kHookInstructions = 1000;

}  // namespace

void TimeLimits::Set(const ScriptTimeLimits& limits) {
    limits_ = limits;
    commandWait_ = limits.commandWait;
}

void TimeLimits::Install(lua_State* L) const { lua_sethook(L, Hook, LUA_MASKCOUNT, kHookInstructions); }

bool TimeLimits::StopDue() const { return lock_.IsInterrupted() || PastDeadline(); }

void TimeLimits::Hook(lua_State* L, lua_Debug*) {
    void* ud = nullptr;
    lua_getallocf(L, &ud);
    const TimeLimits& self = *static_cast<const TimeLimits*>(ud);
    const bool stopping = self.lock_.IsInterrupted();
    if (stopping || self.PastDeadline()) {
        // From here on the hook runs on every instruction of this thread, so
        // a script that catches the error meets it again at its next one.
        if (lua_gethookcount(L) != 1) lua_sethook(L, Hook, LUA_MASKCOUNT, 1);
        if (stopping) luaL_error(L, "Script stopped: the server is shutting down.");
        luaL_error(L, "Script stopped: %s may run for at most %f s.", self.limitWhat_,
                   static_cast<lua_Number>(self.limitSeconds_));
    }
    if (lua_gethookcount(L) != kHookInstructions) lua_sethook(L, Hook, LUA_MASKCOUNT, kHookInstructions);
}

TimeLimits::Entry::Entry(TimeLimits& limits, lua_State* L, EntryKind kind)
    : limits_(limits), L_(L), outer_(limits.deadlineSet_) {
    if (outer_) return;
    // The limit of each kind of entry, in the order of EntryKind, and its name.
    static constexpr struct {
        double ScriptTimeLimits::*seconds;
        const char* what;
    } kLimits[] = {
        {&ScriptTimeLimits::command, "the main script"},
        {&ScriptTimeLimits::command, "a command"},
        {&ScriptTimeLimits::itemUpdate, "an item update"},
        {&ScriptTimeLimits::garbageStep, "the garbage step"},
    };
    const auto& limit = kLimits[static_cast<int>(kind)];
    const double seconds = limits.limits_.*limit.seconds;
    limits.deadlineSet_ = true;
    limits.deadline_ = std::chrono::steady_clock::now() + SecondsToDuration(seconds);
    limits.limitSeconds_ = seconds;
    limits.limitWhat_ = limit.what;
}

TimeLimits::Entry::~Entry() {
    if (outer_) return;
    limits_.deadlineSet_ = false;
    // The hook may have made itself run on every instruction.
    if (L_) limits_.Install(L_);
}

}  // namespace Tav
