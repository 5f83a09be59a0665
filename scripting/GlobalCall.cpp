// Calling a global script function by its name; see GlobalCall.h.
#include "scripting/GlobalCall.h"

namespace Tav {

int CallGlobal(lua_State* L) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    lua_pushvalue(L, 1);
    lua_gettable(L, -2);
    lua_replace(L, 1);
    lua_pop(L, 1);
    lua_call(L, lua_gettop(L) - 1, 0);
    return 0;
}

}  // namespace Tav
