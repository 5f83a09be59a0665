// The script classes "Server", "Player", "Item" and "EntityManagerClass"
// (scripting/ServerBindings.cpp, PlayerBindings.cpp, ItemBindings.cpp,
// EntityBindings.cpp) in a real Lua state, with players in the process's
// registry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "tests/scripting/ScriptFixture.h"
#include "entities/Item.h"
#include "entities/ScriptError.h"
#include "scripting/IScriptServer.h"

namespace Tav {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Testing::RegisteredPlayers;

// Records what scripts ask of the server; the import methods write through
// the connector they were given, and every method returns a result.
struct RecordingServer : IScriptServer {
    // Records the call and returns true, which the serve command prints as "true" through
    // tostring.
    bool SpawnPhysicsEntity() override {
        calls.push_back("spawn");
        return true;
    }
    std::string ImportTestLXFML() override {
        calls.push_back("test design");
        return "[tested]";
    }
    // Prints "[import]" through the run's connector before returning. That is why it comes ahead
    // of the space-led line that serve prints last.
    std::string ImportBase64LXFML(ServerCommandConnector& connector, const std::string& text) override {
        calls.push_back("import " + text + " for " + connector.GetGUID().ToString());
        connector.Print("[import]");
        return "[imported " + text + "]";
    }
    std::string UndoImportLXFML(ServerCommandConnector& connector) override {
        calls.push_back("undo for " + connector.GetGUID().ToString());
        connector.Print("[undo]");
        return "[undone]";
    }
    std::vector<std::string> calls;
};

// The number that a script sees for each player in the order of a walk.
constexpr const char* kWalk = R"lua(
function walk()
    local numbers = {}
    for p in EntityManager.Players do numbers[#numbers + 1] = p:GetGuidAsInteger() end
    return table.concat(numbers, ' ')
end
function player(n)
    for p in EntityManager.Players do if p:GetGuidAsInteger() == n then return p end end
end
)lua";

// Each test starts a Lua state holding the walk and player helpers and a one-argument "serve"
// command. The command sends every server method to a RecordingServer.
class GameBindingsTest : public Testing::ScriptFixture {
protected:
    void SetUp() override {
        ScriptFixture::SetUp();
        // Start returns what loading printed, so "Loaded scripts\n" shows that both chunks loaded.
        // The serve command joins its four results with spaces and prints them after a leading
        // space.
        ASSERT_EQ(Start(std::string(kWalk) + R"lua(
declare("serve", 1, "Asks everything of the server")
function serve(c, text)
    local results = {tostring(ServerInstance:SpawnPhysicsEntity()), ServerInstance:ImportTestLXFML(),
                     ServerInstance:ImportBase64LXFML(c, text), ServerInstance:UndoImportLXFML(c)}
    c:Print(' ' .. table.concat(results, ' '))
end
)lua",
                        &server),
                  "Loaded scripts\n");
    }

    // Reads push under the player's own mutex, not under the commander's lock.
    Vector3 PushOf(Player* player) {
        std::lock_guard<std::mutex> lock(player->mutex);
        return player->push;
    }

    RecordingServer server;
    RegisteredPlayers players;
};

// The walk gives players in the order they were registered, so 7, 3, 5 comes out unsorted.
TEST_F(GameBindingsTest, PlayersWalksTheRegisteredPlayersInOrder) {
    EXPECT_EQ(Eval("return walk()"), "");
    // Calling the iterator over an empty registry gives nil at once.
    EXPECT_EQ(Eval("return tostring(EntityManager.Players())"), "nil");
    players.Add(7);
    EXPECT_EQ(Eval("return walk()"), "7");
    players.Add(3);
    players.Add(5);
    EXPECT_EQ(Eval("return walk()"), "7 3 5");

    // Two reads are two walks; a finished walk keeps giving nil; every visit
    // gives a new object for the same player.
    EXPECT_EQ(Eval("local a, b = EntityManager.Players, EntityManager.Players\n"
                   "local first = a():GetGuidAsInteger()\n"
                   "return first .. ' ' .. b():GetGuidAsInteger() .. ' ' .. a():GetGuidAsInteger()"),
              "7 7 3");
    // The first three calls use up players 7, 3 and 5, so the fourth and fifth calls both give
    // nil.
    EXPECT_EQ(Eval("local it = EntityManager.Players; it(); it(); it()\n"
                   "return tostring(it()) .. ' ' .. tostring(it())"),
              "nil nil");
    // Both calls give player 7, yet rawequal is false: each visit makes a separate object.
    EXPECT_EQ(Eval("local a, b = EntityManager.Players(), EntityManager.Players()\n"
                   "return tostring(rawequal(a, b)) .. ' ' .. tostring(a:GetGuidAsInteger() == b:GetGuidAsInteger())"),
              "false true");
    // The walk goes over the players of the moment of the read.
    EXPECT_EQ(Eval("pending = EntityManager.Players; return 0"), "0");
    // Player 9 is added after pending was read, so walking pending still counts the three players
    // of that moment.
    players.Add(9);
    EXPECT_EQ(Eval("local n = 0; for p in pending do n = n + 1 end; return n"), "3");
}

TEST_F(GameBindingsTest, PlayersCannotBeAssigned) {
    players.Add(1);
    // Even assigning the field to itself raises. The two checks below show that neither the walk
    // nor the registry's count changed.
    EXPECT_THAT(Eval("EntityManager.Players = {}"), HasSubstr("read only"));
    EXPECT_THAT(Eval("EntityManager.Players = EntityManager.Players"), HasSubstr("read only"));
    EXPECT_EQ(Eval("return walk()"), "1");
    EXPECT_EQ(g_entityManager.GetPlayerCount(), 1u);
}

TEST_F(GameBindingsTest, ProgramClassesHaveNoConstructorAndPlayersOnlyTheirOwnMethods) {
    players.Add(1);
    // Each pcall fails, giving false, and the three results are joined into one string.
    EXPECT_EQ(Eval("return tostring(pcall(Server)) .. tostring(pcall(Player)) .. tostring(pcall(EntityManagerClass))"),
              "falsefalsefalse");
    // Only the four bound methods resolve on a player object. Other names and the C++ fields read
    // as nil.
    EXPECT_EQ(Eval("local p = player(1)\n"
                   "return type(p.SetItem) .. type(p.GetGuidAsInteger) .. type(p.PushPlayer) .. type(p.GetGUID) .. ' ' ..\n"
                   "       type(p.GetPosition) .. type(p.GetTypeName) .. type(p.push) .. type(p.guid)"),
              "functionfunctionfunctionfunction nilnilnilnil");
}

TEST_F(GameBindingsTest, AKeptPlayerRaisesOnceItsPlayerHasLeft) {
    Player* leaving = players.Add(1);
    players.Add(2);
    // unfinished is read but not yet called, so its walk still begins with player 1, who is
    // removed next.
    ASSERT_EQ(Eval("kept = player(1); unfinished = EntityManager.Players; item = Item(); return kept:GetGuidAsInteger()"),
              "1");
    // The kept objects hold nothing of the player: it goes at once.
    players.Remove(leaving);
    // Each use of the left player raises the same message. That includes the first step of the
    // unfinished walk, which gives player 1's object.
    for (const char* call : {"return kept:GetGuidAsInteger()", "return kept:GetGUID()", "kept:PushPlayer(Vector3(1, 0, 0))",
                             "kept:SetItem(item)", "return unfinished():GetGuidAsInteger()"})
        EXPECT_EQ(Eval(call), "error: The player has left the server.") << call;
    // The rest of the walk and the other player are unaffected.
    EXPECT_EQ(Eval("return unfinished():GetGuidAsInteger() .. ' ' .. walk()"), "2 2");
}

TEST_F(GameBindingsTest, PushPlayerCopiesTheVector) {
    Player* pushed = players.Add(1);
    // Changing v after the call leaves push at (1, 2, 3), so the vector was copied in.
    ASSERT_EQ(Eval("local v = Vector3(1, 2, 3); player(1):PushPlayer(v); v:Set(9, 9, 9); return 0"), "0");
    EXPECT_EQ(PushOf(pushed), Vector3(1, 2, 3));
    // A Vector3i or nil matches no overload, and push keeps its last value, as the check two lines
    // down confirms.
    EXPECT_THAT(Eval("player(1):PushPlayer(Vector3i(4, 5, 6))"), StartsWith("error: No matching overload"));
    EXPECT_THAT(Eval("player(1):PushPlayer(nil)"), StartsWith("error: No matching overload"));
    EXPECT_EQ(PushOf(pushed), Vector3(1, 2, 3));
    // A default Vector3 is (0, 0, 0) and overwrites the earlier push.
    ASSERT_EQ(Eval("player(1):PushPlayer(Vector3()); return 0"), "0");
    EXPECT_EQ(PushOf(pushed), Vector3(0, 0, 0));
}

TEST_F(GameBindingsTest, SetItemTakesOnlyItems) {
    Player* holder = players.Add(1);
    // Every wrong type is rejected by overload resolution, including a Player object, and the
    // holder stays without an item.
    for (const char* wrong : {"player(1):SetItem(Vector3())", "player(1):SetItem(nil)", "player(1):SetItem({})",
                              "player(1):SetItem(player(1))"})
        EXPECT_THAT(Eval(wrong), StartsWith("error: No matching overload")) << wrong;
    {
        // The holder's item fields are read under the commander's lock so that no script runs
        // while they are read.
        auto lock = commander.Lock();
        EXPECT_FALSE(holder->hasItem);
        EXPECT_FALSE(holder->heldItem);
    }
    // The global kept holds a reference to the item from the script side.
    ASSERT_EQ(Eval("kept = Item(); player(1):SetItem(kept); return 0"), "0");
    auto lock = commander.Lock();
    EXPECT_TRUE(holder->hasItem);
    EXPECT_TRUE(holder->heldItem);
}

TEST_F(GameBindingsTest, ServerMethodsReachTheServerWithTheRunsConnector) {
    // The run's GUID 42 reaches both import methods through the connector. The connector's own
    // prints come first in the output, then serve's line.
    EXPECT_EQ(Run("serve abc", Net::Guid(42)), "[import][undo] true [tested] [imported abc] [undone]");
    const std::vector<std::string> expected = {"spawn", "test design", "import abc for 42", "undo for 42"};
    EXPECT_EQ(server.calls, expected);

    server.calls.clear();
    // Each call is rejected before it reaches the server: a missing or nil connector, an extra
    // argument, or a Vector3 passed as the connector. The server's record stays empty.
    for (const char* wrong : {"ServerInstance:ImportBase64LXFML('abc')", "ServerInstance:ImportBase64LXFML(nil, 'abc')",
                              "ServerInstance:UndoImportLXFML()", "ServerInstance:SpawnPhysicsEntity(1)",
                              "ServerInstance:UndoImportLXFML(Vector3())"})
        EXPECT_THAT(Eval(wrong), StartsWith("error: No matching overload")) << wrong;
    EXPECT_TRUE(server.calls.empty());
}

TEST_F(GameBindingsTest, ItemsRunTheirDefaultsOrTheirScriptsOwnFunctions) {
    // Recorder overrides only Update and keeps Item's TestNative. Its Update stores dt and the
    // player's number, or nil, in the global seen.
    ASSERT_EQ(Eval(R"lua(
class 'Recorder' (Item)
function Recorder:__init() Item.__init(self) end
function Recorder:Update(dt, p) seen = dt .. ' ' .. tostring(p and p:GetGuidAsInteger()) end
return 0)lua"),
              "0");
    players.Add(4);
    struct Case {
        const char* chunk;
        std::string printed;
        std::string result;
    };
    // A plain Item prints its built-in text. A Recorder prints nothing from Update and leaves
    // seen, for example "0.25 4". Wrong arguments match no overload.
    const Case cases[] = {
        {"Item():TestNative(); return 0", "Test Native!\n", "0"},
        {"Item():Update(0.1, nil); return 0", "Base update, should not run!\n", "0"},
        {"Item():Update(0.1, player(4)); return 0", "Base update, should not run!\n", "0"},
        {"Recorder():TestNative(); return 0", "Test Native!\n", "0"},
        {"Recorder():Update(0.25, player(4)); return seen", "", "0.25 4"},
        {"Recorder():Update(0.5, nil); return seen", "", "0.5 nil"},
        {"Item():Update(0.1, Vector3())", "", "error: No matching overload"},
        {"Item():Update()", "", "error: No matching overload"},
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStdout();
        const std::string result = Eval(c.chunk);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed) << c.chunk;
        // StartsWith is used because error results go on past the shared prefix.
        EXPECT_THAT(result, StartsWith(c.result)) << c.chunk;
    }
}

TEST_F(GameBindingsTest, TheProgramCallsAnItemThroughItsWrapper) {
    Player* holder = players.Add(6);
    ASSERT_EQ(Eval(R"lua(
class 'Recorder' (Item)
function Recorder:__init() Item.__init(self) end
function Recorder:Update(dt, p) seen = dt .. ' ' .. tostring(p and p:GetGuidAsInteger()) end
function Recorder:TestNative() error('native refused', 0) end
kept = Recorder()
player(6):SetItem(kept)
return 0)lua"),
              "0");
    // Calling into Lua from C++ here goes through the wrapper while the commander's lock is held.
    auto lock = commander.Lock();
    // heldItem is the wrapper that SetItem stored for player 6.
    ItemWrapper& item = *holder->heldItem;
    // The C++ call reaches Recorder's Lua Update, which sets seen to "0.5 6". With a null player
    // it gives "0.75 nil".
    item.Update(0.5, holder);
    EXPECT_EQ(Eval("return seen"), "0.5 6");
    item.Update(0.75, nullptr);
    EXPECT_EQ(Eval("return seen"), "0.75 nil");
    // The error raised by the Lua override of TestNative comes back to C++ as a ScriptError.
    EXPECT_THROW(item.TestNative(), ScriptError);
}

}  // namespace
}  // namespace Tav
