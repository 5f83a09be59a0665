#pragma once
// Calling a global script function by its name, as the command dispatch
// (CommandDispatcher) and the garbage step (ScriptHost) do. Lua lock held.
#include "entities/LuaBind.h"

namespace Tav {

// A C function to run with lua_pcall: looks up the global named by its first
// argument and calls it with the remaining arguments, discarding its
// results. Run in protected mode, a failing lookup (a global table with a
// raising metamethod) or a missing function becomes an ordinary script
// error.
int CallGlobal(lua_State* L);

}  // namespace Tav
