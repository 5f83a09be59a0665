#pragma once
// The server commands and aliases that the scripts declare, and the dispatch
// of a command line to the script function of its command. The words of a
// line are Tokenizer's; the state the command runs in is ScriptHost's, its
// deadline TimeLimits'; ServerCommander takes the Lua lock and hands lines
// over.
//
// Locking. Owns no lock. Every member requires the Lua lock held: it guards
// the registry, and a dispatch runs a script, which may change the registry
// while it runs.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "net/Types.h"
#include "scripting/ServerCommand.h"

struct lua_State;

namespace Tav {

class TimeLimits;

class CommandDispatcher {
public:
    explicit CommandDispatcher(TimeLimits& limits) : limits_(limits) {}
    CommandDispatcher(const CommandDispatcher&) = delete;
    CommandDispatcher& operator=(const CommandDispatcher&) = delete;

    void AddCommand(const ServerCommand& command);
    void ClearCommands();
    // Makes alias stand for command (the command name comes first).
    void AddAlias(std::string command, std::string alias);
    void RemoveAlias(const std::string& alias);
    void ClearAliases();
    // The command an alias stands for, else name unchanged; resolved once.
    std::string ResolveAlias(std::string name) const;

    // Appends the heading, the rule and one line per declared command.
    void List(ServerCommandConnector& connector) const;

    // The commands and the aliases, as a reload keeps them to put them back
    // when its main script fails.
    struct Registry {
        std::vector<ServerCommand> commands;
        std::map<std::string, std::string> aliases;
    };
    Registry Save() const { return Registry{commands_, aliases_}; }
    void Restore(Registry saved);

    // Runs one command line for sender in the state L (no shut-down has
    // stopped it) and returns the run's connector; its output holds what the
    // command printed or the dispatcher's message. A line without any token
    // gives an empty output and runs nothing. The command's function runs
    // under the time limit of a command.
    ServerCommandConnector Dispatch(lua_State* L, const Net::Guid& sender, std::string_view line);

private:
    TimeLimits& limits_;
    std::vector<ServerCommand> commands_;
    std::map<std::string, std::string> aliases_;
};

}  // namespace Tav
