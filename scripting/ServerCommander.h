#pragma once
// The server's scripting as the rest of the program sees it: the one Lua
// state of the process, the main script, and the server commands and aliases
// that the script declares. A thin owner of its parts, each with its own
// file:
//   LuaLock           the Lua lock, the waits for it and the shut-down's stop;
//   TimeLimits        the deadline of every entry into the state, its hook;
//   CommandDispatcher the commands, the aliases and the dispatch of a line
//                     (words by Tokenizer.h);
//   ScriptHost        the state (allocator, panic handler, libraries and
//                     script interface), the main script's runs, the garbage
//                     step and closing;
//   HeldItems         the held-item step of the chunk worker.
//
// Locking. The Lua lock (LuaLock, recursive; first in core/LockOrder.h)
// serialises every entry into the Lua state and every access to the command
// registry: InitLua, ReloadLuaScripts, Execute, CollectGarbage,
// UpdateHeldItems, Close and the registry operations take it themselves, and
// any other code that calls into the state holds Lock() around the call. It
// also guards what players hold of scripts (Player::heldItem,
// Player::hasItem). It is recursive, so scripts may call back into the
// commander (a reload from inside a command, AddServerCommand from the main
// script). The Lua lock is always the first lock taken: no code may take it
// while it holds the octree, registry, physics, replica-manager or
// scratch-buffer locks, since scripts call into code that takes those. The
// parts own no other lock; each requires the Lua lock held (see their
// headers), and only this class takes it for them.
//
// Waiting for the Lua lock. The threads that serve players never wait for
// it: a client's command (TryExecute) is told that the scripts are busy and
// is run later by its caller, and the chunk worker skips its steps
// (CollectGarbage, UpdateHeldItems) while another entry holds the state.
// Neither takes the lock while another thread waits for it, so the console
// is not kept out by them. A console line (Execute) waits for it at most
// ScriptTimeLimits::commandWait and is then answered that it was not run.
// Once Interrupt has been called no entry waits any more: one that is
// waiting gives up at once. So a script that never ends (see TimeLimits.h)
// holds up only its own thread, and the shut-down learns which thread that
// is (AwaitScriptsStopped).
//
// Time limits. Every entry into the state runs under a deadline, and a
// shut-down stops running scripts at once (Interrupt); TimeLimits.h has the
// limits and what they cannot reach.
//
// Life cycle: the program's start-up calls InitLua once, after the server has
// started; the console and the network thread call Execute; the chunk worker
// calls CollectGarbage and UpdateHeldItems on every iteration; the shut-down
// calls Interrupt first and Close after it has joined every thread that
// enters the state. After Interrupt or Close every entry is a harmless
// no-op: Execute answers "Scripting is not available.\n", CollectGarbage
// and UpdateHeldItems do nothing.
//
// No thread of its own.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/Types.h"
#include "scripting/CommandDispatcher.h"
#include "scripting/HeldItems.h"
#include "scripting/LuaLock.h"
#include "scripting/ScriptHost.h"
#include "scripting/ServerCommand.h"
#include "scripting/TimeLimits.h"

struct lua_State;

namespace Tav {

class IScriptServer;

class ServerCommander {
public:
    ServerCommander();
    // Releases the registry only; the Lua state is closed by Close().
    ~ServerCommander();
    ServerCommander(const ServerCommander&) = delete;
    ServerCommander& operator=(const ServerCommander&) = delete;

    // Creates the Lua state with the standard libraries and the script
    // interface, sets the globals "ServerCommander" (this commander),
    // "ServerInstance" (server; nil when null) and "EntityManager", runs the
    // main script, prints "Loaded scripts" or the script's error and a line
    // end to standard output, and sets g_scriptsReady whatever the script
    // did. Does nothing when a state exists already.
    void InitLua(IScriptServer* server);

    // Closes the Lua state and forgets it. The items that registered
    // players hold let go of it first (a player that holds an item must be
    // registered or deleted by now). Call only after every thread that
    // enters the state has been joined; calling it again is harmless.
    void Close();

    // Stops every script that runs now at its next hook, makes every later
    // entry a no-op and every entry that waits for the Lua lock give up. For
    // the shut-down; any thread, never waits.
    void Interrupt();

    // For the shut-down, after Interrupt: waits until no script runs (the
    // Lua lock is free), until the deadline or until giveUp() holds. Returns
    // the thread that still holds the Lua state then, or no thread when it
    // came free. A thread that holds it after Interrupt runs what no time
    // limit stops (a finaliser, a long call of a C function) and may never
    // come back.
    std::thread::id AwaitScriptsStopped(LuaLock::Clock::time_point deadline, const std::function<bool()>& giveUp);

    void SetTimeLimits(const ScriptTimeLimits& limits);
    ScriptTimeLimits GetTimeLimits() const;

    // The main script, relative to the working directory unless absolute.
    // Default "../../assets/lua/Main.lua".
    void SetMainScriptPath(std::string path);
    std::string GetMainScriptPath() const;

    // Runs the main script again in the same state and appends
    // "Loaded scripts" or the error to the connector. When the script fails
    // (it does not load, raises an error or is stopped), the commands, the
    // aliases and the globals are put back as they were before the run, and
    // the error is followed by a line that says so: a half-saved main script
    // cannot take the commands, "reload" among them, away. Globals are put
    // back one by one; tables that the script changed in place stay changed.
    // Called from a script (inside a command or another entry) whose entry's
    // time limit, or a shut-down, stops the main script, it raises that stop
    // in the calling script (ScriptError, after putting back), so that the
    // entry ends with it.
    void ReloadLuaScripts(ServerCommandConnector& connector);

    // A full garbage collection through the script's global
    // "collectgarbage", once scripting is ready and while a state exists. A
    // failing call (a script replaced "collectgarbage") never escapes: it is
    // reported on standard output, once for each run of the same message.
    // Skipped while another entry holds the state (or waits for it): the
    // step is housekeeping, and the next one does it.
    void CollectGarbage();

    // The held-item step of the chunk worker (HeldItems::Update): each
    // registered player's held item gets its "Update" with (dt, the player).
    // Does nothing until scripting is ready. Skipped while another entry
    // holds the state (or waits for it); the time of skipped steps is added
    // to the next step's dt, which stays at most 0.1 s.
    void UpdateHeldItems(double dt);

    void AddServerCommand(const ServerCommand& command);
    void ClearLuaCommands();
    // Makes alias stand for command (the command name comes first).
    void AddAlias(std::string command, std::string alias);
    void RemoveAlias(std::string alias);
    void ClearAllAliases();
    // The command an alias stands for, else name unchanged; resolved once.
    std::string ResolveAlias(std::string name) const;

    // Writes the text and a line end to standard output at once.
    void WriteConsoleMessageLine(std::string text);

    // Appends the heading, the rule and one line per declared command.
    void ListServerCommands(ServerCommandConnector& connector) const;

    // Runs one command line for sender and returns the run's connector; its
    // output holds what the command printed or the dispatcher's message. A
    // line without any token gives an empty output and runs nothing. When
    // the Lua state is held by another entry for longer than the time
    // limits' commandWait, nothing runs and the output says so. Safe from
    // any thread.
    ServerCommandConnector Execute(const Net::Guid& sender, const std::string& line);

    // As Execute, but never waits for the Lua state: nothing (and nothing
    // done with the line) while another entry holds it or waits for it. For
    // the threads that serve players, which run the line later. After
    // Interrupt it answers at once that scripting is not available.
    std::optional<ServerCommandConnector> TryExecute(const Net::Guid& sender, std::string_view line);

    // Whether Interrupt has been called: no script runs any more.
    bool IsInterrupted() const { return luaLock_.IsInterrupted(); }

    // The Lua lock, for code outside the commander that calls into the state.
    std::unique_lock<LuaLock> Lock() const { return std::unique_lock<LuaLock>(luaLock_); }
    // The state; null before InitLua and after Close. Use it only while
    // holding Lock().
    lua_State* GetLuaState() const { return host_.State(); }

private:
    // The main script's run (ScriptHost::RunMainScript), Lua lock held.
    void ReloadLocked(ServerCommandConnector& connector, bool restoreOnFailure);
    // True when an entry may run: a state exists and no shut-down stopped it.
    bool MayEnter() const { return host_.State() != nullptr && !luaLock_.IsInterrupted(); }
    // Execute's work once the lock is held.
    ServerCommandConnector ExecuteLocked(const Net::Guid& sender, std::string_view line);

    mutable LuaLock luaLock_;
    TimeLimits limits_;
    CommandDispatcher dispatcher_;
    ScriptHost host_;
    HeldItems heldItems_;
};

// The process's script host.
extern ServerCommander g_serverCommander;
// Set once at the end of the start-up's InitLua, also when the main script
// failed; never cleared. CollectGarbage does nothing until it is set.
extern std::atomic<bool> g_scriptsReady;

}  // namespace Tav
