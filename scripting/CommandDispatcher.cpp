// The command registry, the aliases and the dispatch of a command line; see
// CommandDispatcher.h.
#include "scripting/CommandDispatcher.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "entities/LuaBind.h"
#include "entities/LuaStack.h"
#include "scripting/ConnectorHandle.h"
#include "scripting/GlobalCall.h"
#include "scripting/TimeLimits.h"
#include "scripting/Tokenizer.h"

namespace Tav {

namespace {

constexpr int kMaxCommandArguments = 5;

}  // namespace

void CommandDispatcher::AddCommand(const ServerCommand& command) { commands_.push_back(command); }

void CommandDispatcher::ClearCommands() { commands_.clear(); }

void CommandDispatcher::AddAlias(std::string command, std::string alias) {
    aliases_[std::move(alias)] = std::move(command);
}

void CommandDispatcher::RemoveAlias(const std::string& alias) { aliases_.erase(alias); }

void CommandDispatcher::ClearAliases() { aliases_.clear(); }

std::string CommandDispatcher::ResolveAlias(std::string name) const {
    auto found = aliases_.find(name);
    return found == aliases_.end() ? name : found->second;
}

void CommandDispatcher::List(ServerCommandConnector& connector) const {
    connector.Printf("Commands\n");
    connector.Printf("=========================================================================\n");
    for (const ServerCommand& command : commands_) {
        connector.Printf("%s[%d] Level%d : %s\n", command.GetName().c_str(), command.GetNumParams(),
                         static_cast<int>(command.GetSecurityLevel()), command.GetDescription().c_str());
    }
}

void CommandDispatcher::Restore(Registry saved) {
    commands_ = std::move(saved.commands);
    aliases_ = std::move(saved.aliases);
}

ServerCommandConnector CommandDispatcher::Dispatch(lua_State* L, const Net::Guid& sender, std::string_view line) {
    // The name and up to one argument more than a command can take are made
    // into strings; the rest are only counted.
    TokenizedLine words = TokenizeFirst(line, kMaxCommandArguments + 2);
    std::vector<std::string>& tokens = words.first;
    if (tokens.empty()) return ServerCommandConnector("", ServerCommand::SecurityLevel0, sender);

    tokens[0] = ResolveAlias(tokens[0]);
    ServerCommandConnector connector(tokens[0], ServerCommand::SecurityLevel0, sender);

    const ServerCommand* command = nullptr;
    for (const ServerCommand& declared : commands_) {
        if (declared.GetName() == tokens[0]) {
            command = &declared;
            break;
        }
    }
    if (!command) {
        connector.Printf("Command '%s' not found.\n", tokens[0].c_str());
        return connector;
    }
    const int argumentCount = static_cast<int>(std::min<size_t>(words.count - 1, INT32_MAX));
    if (argumentCount != command->GetNumParams()) {
        connector.Printf("Wrong number of arguments %d for %s[%d]\n%s\n", argumentCount, command->GetName().c_str(),
                         command->GetNumParams(), command->GetDescription().c_str());
        return connector;
    }
    if (argumentCount > kMaxCommandArguments) {
        connector.Printf("Command '%s' takes %d arguments; at most %d can be passed.\n", command->GetName().c_str(),
                         argumentCount, kMaxCommandArguments);
        return connector;
    }
    // The script may change the registry while it runs; nothing below reads
    // the declaration again.
    command = nullptr;

    TimeLimits::Entry entry(limits_, L, TimeLimits::EntryKind::Command);
    LuaStackGuard guard(L);
    // The script gets a handle of this run, which ends with it: a handle
    // that the script keeps refuses to act from then on.
    const ConnectorRun run(connector);
    lua_pushcfunction(L, CallGlobal);
    lua_pushlstring(L, tokens[0].data(), tokens[0].size());
    luabind::object(L, run.Handle()).push(L);
    for (size_t i = 1; i < tokens.size(); ++i) lua_pushlstring(L, tokens[i].data(), tokens[i].size());
    if (lua_pcall(L, argumentCount + 2, 0, 0) != LUA_OK) connector.Printf("%s\n", LuaErrorText(L, -1).c_str());
    return connector;
}

}  // namespace Tav
