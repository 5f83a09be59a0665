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
    double seconds = 0.0;
    const char* what = "";
    switch (kind) {
        case EntryKind::MainScript:
            seconds = limits.limits_.command;
            what = "the main script";
            break;
        case EntryKind::Command:
            seconds = limits.limits_.command;
            what = "a command";
            break;
        case EntryKind::ItemUpdate:
            seconds = limits.limits_.itemUpdate;
            what = "an item update";
            break;
        case EntryKind::GarbageStep:
            seconds = limits.limits_.garbageStep;
            what = "the garbage step";
            break;
    }
    limits.deadlineSet_ = true;
    limits.deadline_ = std::chrono::steady_clock::now() + SecondsToDuration(seconds);
    limits.limitSeconds_ = seconds;
    limits.limitWhat_ = what;
}

TimeLimits::Entry::~Entry() {
    if (outer_) return;
    limits_.deadlineSet_ = false;
    // The hook may have made itself run on every instruction.
    if (L_) limits_.Install(L_);
}

}  // namespace Tav
