// The entries into the scripting: each takes the Lua lock (LuaLock) as its
// kind of entry does, checks that scripts may run, and hands over to the part
// that does the work (ScriptHost, CommandDispatcher, HeldItems). See
// ServerCommander.h.
#include "scripting/ServerCommander.h"

#include <utility>

#include "core/ConsoleOutput.h"

namespace Tav {

ServerCommander g_serverCommander;
std::atomic<bool> g_scriptsReady{false};

namespace {

// The answer of every entry once scripting is stopped or gone.
constexpr const char* kNotAvailable = "Scripting is not available.";

// The answer to a command line that is not run because scripting is not
// available.
ServerCommandConnector Refused(const Net::Guid& sender) {
    ServerCommandConnector refused("", ServerCommand::SecurityLevel0, sender);
    refused.Printf("%s\n", kNotAvailable);
    return refused;
}

}  // namespace

ServerCommander::ServerCommander()
    : limits_(luaLock_), dispatcher_(limits_), host_(limits_, dispatcher_), heldItems_(luaLock_, limits_) {}

ServerCommander::~ServerCommander() = default;

void ServerCommander::SetMainScriptPath(std::string path) {
    auto lock = Lock();
    host_.SetMainScriptPath(std::move(path));
}

std::string ServerCommander::GetMainScriptPath() const {
    auto lock = Lock();
    return host_.MainScriptPath();
}

void ServerCommander::InitLua(IScriptServer* server) {
    auto lock = Lock();
    if (host_.State()) return;
    if (!host_.Open(server, this)) {
        // Out of memory: the server goes on without scripting, and every
        // entry reports that scripting is not available.
        PrintConsoleLine("Cannot create the Lua state: out of memory");
        g_scriptsReady = true;
        return;
    }
    // Nothing was declared before: what a failing script declared before its
    // error stays (a "reload" among it can load the mended script).
    ServerCommandConnector startup("", ServerCommand::SecurityLevel0, Net::Guid());
    ReloadLocked(startup, false);
    PrintConsoleLine(startup.GetOutput());
    g_scriptsReady = true;
}

void ServerCommander::Close() {
    auto lock = Lock();
    host_.Close();
}

void ServerCommander::Interrupt() { luaLock_.Interrupt(); }

std::thread::id ServerCommander::AwaitScriptsStopped(LuaLock::Clock::time_point deadline,
                                                     const std::function<bool()>& giveUp) {
    return luaLock_.AwaitFree(deadline, giveUp);
}

void ServerCommander::SetTimeLimits(const ScriptTimeLimits& limits) {
    auto lock = Lock();
    limits_.Set(limits);
}

ScriptTimeLimits ServerCommander::GetTimeLimits() const {
    auto lock = Lock();
    return limits_.Get();
}

void ServerCommander::ReloadLuaScripts(ServerCommandConnector& connector) {
    auto lock = luaLock_.LockForEntry();
    if (!lock.owns_lock()) {
        connector.Printf("%s", kNotAvailable);
        return;
    }
    ReloadLocked(connector, true);
}

void ServerCommander::ReloadLocked(ServerCommandConnector& connector, bool restoreOnFailure) {
    if (!MayEnter()) {
        connector.Printf("%s", kNotAvailable);
        return;
    }
    host_.RunMainScript(connector, restoreOnFailure);
}

void ServerCommander::CollectGarbage() {
    if (!g_scriptsReady) return;
    auto lock = luaLock_.TryLockForEntry();
    if (!lock.owns_lock() || !MayEnter()) return;
    host_.CollectGarbage();
}

void ServerCommander::UpdateHeldItems(double dt) {
    if (!g_scriptsReady) return;
    auto lock = luaLock_.TryLockForEntry();
    if (!lock.owns_lock()) {
        heldItems_.Skip(dt);
        return;
    }
    heldItems_.Update(host_.State(), dt);
}

void ServerCommander::AddServerCommand(const ServerCommand& command) {
    auto lock = Lock();
    dispatcher_.AddCommand(command);
}

void ServerCommander::ClearLuaCommands() {
    auto lock = Lock();
    dispatcher_.ClearCommands();
}

void ServerCommander::AddAlias(std::string command, std::string alias) {
    auto lock = Lock();
    dispatcher_.AddAlias(std::move(command), std::move(alias));
}

void ServerCommander::RemoveAlias(std::string alias) {
    auto lock = Lock();
    dispatcher_.RemoveAlias(alias);
}

void ServerCommander::ClearAllAliases() {
    auto lock = Lock();
    dispatcher_.ClearAliases();
}

std::string ServerCommander::ResolveAlias(std::string name) const {
    auto lock = Lock();
    return dispatcher_.ResolveAlias(std::move(name));
}

void ServerCommander::WriteConsoleMessageLine(std::string text) { PrintConsoleLine(text); }

void ServerCommander::ListServerCommands(ServerCommandConnector& connector) const {
    auto lock = Lock();
    dispatcher_.List(connector);
}

ServerCommandConnector ServerCommander::Execute(const Net::Guid& sender, const std::string& line) {
    const double wait = limits_.CommandWait();
    auto lock = luaLock_.LockForEntry(LuaLock::Clock::now() + SecondsToDuration(wait));
    if (!lock.owns_lock()) {
        if (luaLock_.IsInterrupted()) return Refused(sender);
        ServerCommandConnector refused("", ServerCommand::SecurityLevel0, sender);
        refused.Printf("The command was not run: the scripts have been busy for more than %g s.\n", wait);
        return refused;
    }
    return ExecuteLocked(sender, line);
}

std::optional<ServerCommandConnector> ServerCommander::TryExecute(const Net::Guid& sender, std::string_view line) {
    auto lock = luaLock_.TryLockForEntry();
    if (!lock.owns_lock()) {
        if (!luaLock_.IsInterrupted()) return std::nullopt;
        return Refused(sender);
    }
    return ExecuteLocked(sender, line);
}

ServerCommandConnector ServerCommander::ExecuteLocked(const Net::Guid& sender, std::string_view line) {
    // Nothing is done with the line once a shut-down has stopped the scripts.
    if (!MayEnter()) return Refused(sender);
    return dispatcher_.Dispatch(host_.State(), sender, line);
}

}  // namespace Tav
