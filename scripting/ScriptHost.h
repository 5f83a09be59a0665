#pragma once
// The script state of the process and the main script that runs in it: the
// state's allocator and panic handler, the standard libraries and the script
// interface (ScriptBindings.h), the start-up's and a reload's run of the main
// script, the garbage step, and closing. The lock is LuaLock's, the deadlines
// TimeLimits', the registry that a failing reload puts back
// CommandDispatcher's; ServerCommander takes the lock and enters through
// here.
//
// Locking. Owns no lock. Every member requires the Lua lock held; the state
// is used only under it.
#include <string>
#include <utility>

struct lua_State;

namespace Tav {

class CommandDispatcher;
class IScriptServer;
class ServerCommandConnector;
class ServerCommander;
class TimeLimits;

class ScriptHost {
public:
    // The state runs under limits; a reload puts commands back when its
    // main script fails.
    ScriptHost(TimeLimits& limits, CommandDispatcher& commands);
    // Does not close the state; Close does.
    ~ScriptHost() = default;
    ScriptHost(const ScriptHost&) = delete;
    ScriptHost& operator=(const ScriptHost&) = delete;

    // Creates the state with the standard libraries and the script
    // interface, with the time limits' hook, and sets the globals
    // "ServerCommander" (commander), "ServerInstance" (server; nil when null)
    // and "EntityManager". Runs no script. False, and no state, when there is
    // no memory for one. Call only while there is no state.
    bool Open(IScriptServer* server, ServerCommander* commander);

    // Closes the state and forgets it; the items that registered players
    // hold let go of it first. Nothing when there is no state.
    void Close();

    // The state; null before Open and after Close.
    lua_State* State() const { return state_; }

    // The main script, relative to the working directory unless absolute.
    // Default "../../assets/lua/Main.lua".
    void SetMainScriptPath(std::string path) { mainScriptPath_ = std::move(path); }
    const std::string& MainScriptPath() const { return mainScriptPath_; }

    // Runs the main script in the state (no shut-down has stopped it) under
    // the main script's time limit, and appends "Loaded scripts" or the
    // error to the connector.
    //
    // restoreOnFailure (a reload): when the script fails (it does not load,
    // raises an error or is stopped), the commands, the aliases and the
    // globals are put back as they were before the run, and the error is
    // followed by a line that says so. Globals are put back one by one;
    // tables that the script changed in place stay changed. Run inside
    // another entry whose time limit, or a shut-down, stopped the main
    // script, it raises that stop in the calling script (ScriptError, after
    // putting back), so that the entry ends with it.
    // Else (the start-up) whatever a failing script did before its error
    // stays.
    void RunMainScript(ServerCommandConnector& connector, bool restoreOnFailure);

    // A full garbage collection through the script's global
    // "collectgarbage", in the state (no shut-down has stopped it), under the
    // garbage step's time limit. A failing call (a script replaced
    // "collectgarbage") never escapes: it is reported on standard output,
    // once for each run of the same message.
    void CollectGarbage();

private:
    TimeLimits& limits_;
    CommandDispatcher& commands_;
    lua_State* state_ = nullptr;
    std::string mainScriptPath_;
    std::string lastGarbageError_;  // empty while the garbage step works
};

}  // namespace Tav
