// The script state and the main script; see ScriptHost.h.
#include "scripting/ScriptHost.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/ConsoleOutput.h"
#include "entities/EntityManager.h"
#include "entities/Item.h"
#include "entities/LuaBind.h"
#include "entities/LuaStack.h"
#include "entities/Player.h"
#include "entities/ScriptError.h"
#include "scripting/CommandDispatcher.h"
#include "scripting/GlobalCall.h"
#include "scripting/IScriptServer.h"
#include "scripting/ScriptBindings.h"
#include "scripting/ServerCommand.h"
#include "scripting/ServerCommander.h"
#include "scripting/TimeLimits.h"

namespace Tav {

namespace {

constexpr const char* kDefaultMainScript = "../../assets/lua/Main.lua";

// Lua places a userdata's payload right after its header, so with plain
// malloc'd blocks the payload is only 8-byte aligned on this platform, while
// luabind builds its objects (16-byte aligned types) in place there. The
// state's allocator therefore shifts every block by the few bytes that put
// payloads on the maximum alignment. The shift is measured once on a
// throw-away state with the auxiliary library's allocator.
size_t MeasureUserdataShift() {
    constexpr size_t kAlign = alignof(std::max_align_t);
    lua_State* probe = luaL_newstate();
    if (!probe) return 0;
    const auto address = reinterpret_cast<uintptr_t>(lua_newuserdata(probe, 1));
    lua_close(probe);
    return (kAlign - address % kAlign) % kAlign;
}

const size_t& UserdataShift() {
    static const size_t shift = MeasureUserdataShift();
    return shift;
}

// The state's allocator. Its user data is the time limits, for their hook.
void* ShiftedAlloc(void*, void* ptr, size_t, size_t newSize) {
    const size_t shift = UserdataShift();
    char* block = ptr ? static_cast<char*>(ptr) - shift : nullptr;
    if (newSize == 0) {
        std::free(block);
        return nullptr;
    }
    char* moved = static_cast<char*>(std::realloc(block, newSize + shift));
    return moved ? moved + shift : nullptr;
}

// As the auxiliary library's panic handler: report the error on standard
// error; Lua then aborts.
int Panic(lua_State* L) {
    const char* message = lua_tostring(L, -1);
    std::fprintf(stderr, "PANIC: unprotected error in call to Lua API (%s)\n",
                 message ? message : "error object is not a string");
    std::fflush(stderr);
    return 0;
}

// Scripts get the text of a ScriptError as the whole message.
void PushScriptError(lua_State* L, const ScriptError& error) { lua_pushstring(L, error.what()); }

// The line that follows the error of a reload whose main script failed.
constexpr const char* kPreviousCommandsKept = "The commands and aliases from before the reload were kept.";

// Copies the global table: gives a new table of the same pairs and the
// globals' metatable (nil when there is none). Raw access throughout, so a
// metatable that a script put on the globals plays no part.
int CopyGlobals(lua_State* L) {
    lua_settop(L, 0);
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);  // 1: the globals
    lua_newtable(L);                                      // 2: the copy
    lua_pushnil(L);
    while (lua_next(L, 1) != 0) {
        lua_pushvalue(L, -2);
        lua_insert(L, -2);
        lua_rawset(L, 2);
    }
    if (!lua_getmetatable(L, 1)) lua_pushnil(L);
    return 2;
}

// Puts the globals back as CopyGlobals found them (arguments: its two
// results): removes the globals that the copy lacks, sets every pair of the
// copy and the metatable. Tables that the globals refer to are not copied,
// so what a script changed inside them stays changed.
int RestoreGlobals(lua_State* L) {
    lua_settop(L, 2);
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);  // 3: the globals
    lua_pushnil(L);
    while (lua_next(L, 3) != 0) {
        lua_pop(L, 1);
        lua_pushvalue(L, -1);
        lua_rawget(L, 1);
        const bool kept = !lua_isnil(L, -1);
        lua_pop(L, 1);
        if (!kept) {
            // Clearing a field while the traversal stands on it is allowed.
            lua_pushvalue(L, -1);
            lua_pushnil(L);
            lua_rawset(L, 3);
        }
    }
    lua_pushnil(L);
    while (lua_next(L, 1) != 0) {
        lua_pushvalue(L, -2);
        lua_insert(L, -2);
        lua_rawset(L, 3);
    }
    lua_pushvalue(L, 2);
    lua_setmetatable(L, 3);
    return 0;
}

}  // namespace

ScriptHost::ScriptHost(TimeLimits& limits, CommandDispatcher& commands)
    : limits_(limits), commands_(commands), mainScriptPath_(kDefaultMainScript) {}

bool ScriptHost::Open(IScriptServer* server, ServerCommander* commander) {
    state_ = lua_newstate(ShiftedAlloc, &limits_);
    if (!state_) return false;
    lua_State* L = state_;
    lua_atpanic(L, Panic);
    limits_.Install(L);
    static std::once_flag translation;
    std::call_once(translation, [] { luabind::register_exception_handler<ScriptError>(&PushScriptError); });

    // The standard libraries, each also a global, in this order.
    static const luaL_Reg kLibraries[] = {
        {"_G", luaopen_base},
        {LUA_LOADLIBNAME, luaopen_package},
        {LUA_COLIBNAME, luaopen_coroutine},
        {LUA_TABLIBNAME, luaopen_table},
        {LUA_IOLIBNAME, luaopen_io},
        {LUA_OSLIBNAME, luaopen_os},
        {LUA_STRLIBNAME, luaopen_string},
        {LUA_BITLIBNAME, luaopen_bit32},
        {LUA_MATHLIBNAME, luaopen_math},
        {LUA_DBLIBNAME, luaopen_debug},
    };
    for (const luaL_Reg& library : kLibraries) {
        luaL_requiref(L, library.name, library.func, 1);
        lua_pop(L, 1);
    }

    luabind::open(L);
    luabind::module(L)[
        ScriptBindings::RegisterVector3(),
        ScriptBindings::RegisterVector3i(),
        ScriptBindings::RegisterServer(),
        ScriptBindings::RegisterPlayer(),
        ScriptBindings::RegisterItem(),
        ScriptBindings::RegisterEntityManager(),
        ScriptBindings::RegisterServerCommand(),
        ScriptBindings::RegisterServerCommandConnector(),
        ScriptBindings::RegisterServerCommander()
    ];

    luabind::object globals = luabind::globals(L);
    globals["ServerCommander"] = commander;
    if (server)
        globals["ServerInstance"] = server;
    else
        globals["ServerInstance"] = luabind::nil;
    globals["EntityManager"] = &g_entityManager;
    return true;
}

void ScriptHost::Close() {
    if (!state_) return;
    // Players outlive the state: their items let go of it now.
    for (PlayerRef& player : g_entityManager.CopyPlayers()) player->heldItem.reset();
    ReleaseDeferredItems(state_);
    lua_close(state_);
    state_ = nullptr;
}

void ScriptHost::RunMainScript(ServerCommandConnector& connector, bool restoreOnFailure) {
    lua_State* L = state_;
    TimeLimits::Entry entry(limits_, L, TimeLimits::EntryKind::MainScript);
    LuaStackGuard guard(L);

    // What a failing run changed is put back: the registry, the aliases and
    // the globals, the command functions among them.
    CommandDispatcher::Registry registryBefore;
    int globalsBefore = 0;
    if (restoreOnFailure) {
        registryBefore = commands_.Save();
        lua_pushcfunction(L, CopyGlobals);
        if (lua_pcall(L, 0, 2, 0) != LUA_OK) {  // out of memory: nothing has run
            connector.Printf("%s\n%s", LuaErrorText(L, -1).c_str(), kPreviousCommandsKept);
            return;
        }
        globalsBefore = lua_gettop(L) - 1;
    }

    int result = luaL_loadfile(L, mainScriptPath_.c_str());
    if (result == LUA_OK) result = lua_pcall(L, 0, LUA_MULTRET, 0);
    if (result == LUA_OK) {
        connector.Printf("Loaded scripts");
        return;
    }
    std::string error = LuaErrorText(L, -1);
    if (!restoreOnFailure) {
        connector.Printf("%s", error.c_str());
        return;
    }

    commands_.Restore(std::move(registryBefore));
    lua_pushcfunction(L, RestoreGlobals);
    lua_pushvalue(L, globalsBefore);
    lua_pushvalue(L, globalsBefore + 1);
    if (lua_pcall(L, 2, 0, 0) != LUA_OK)  // out of memory, or a finaliser failed meanwhile
        error += "\n" + LuaErrorText(L, -1);
    error += "\n";
    error += kPreviousCommandsKept;

    // Stopped by the deadline of the entry that asked for the reload (a
    // command), or by a shut-down: the whole entry ends with the stop. Raised
    // in the calling script, so that the entry reports it once; returning
    // would let the script go on, only to be stopped at its next instruction.
    if (entry.Nested() && limits_.StopDue()) throw ScriptError(error);
    connector.Printf("%s", error.c_str());
}

void ScriptHost::CollectGarbage() {
    lua_State* L = state_;
    ReleaseDeferredItems(L);
    TimeLimits::Entry entry(limits_, L, TimeLimits::EntryKind::GarbageStep);
    LuaStackGuard guard(L);
    lua_pushcfunction(L, CallGlobal);
    lua_pushliteral(L, "collectgarbage");
    lua_pushliteral(L, "collect");
    if (lua_pcall(L, 2, 0, 0) == LUA_OK) {
        lastGarbageError_.clear();
        return;
    }
    // The step runs many times a second: a failure is reported when it first
    // happens and again only when its message changes.
    std::string error = LuaErrorText(L, -1);
    if (error != lastGarbageError_) {
        PrintConsoleLine("Script garbage collection failed: " + error);
        lastGarbageError_ = std::move(error);
    }
}

}  // namespace Tav
