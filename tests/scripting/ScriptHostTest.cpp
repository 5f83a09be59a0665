// The script host's life cycle: start-up, reloads, the garbage step, the
// globals, closing, and entries from several threads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/scripting/ScriptFixture.h"
#include "scripting/IScriptServer.h"
#include "entities/LuaBind.h"

namespace Tav {
namespace {

using Testing::ScriptFixture;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Adds nothing to ScriptFixture; every test below uses its commander and helpers such as Start,
// Run and WriteScript.
class ScriptHostTest : public ScriptFixture {};

// The line that a failed reload adds after its error, so the tests can check that the earlier
// commands were kept.
const char* const kKept = "The commands and aliases from before the reload were kept.";

TEST_F(ScriptHostTest, StartUpPrintsLoadedScriptsAndMarksScriptingReady) {
    // A main script that runs to its end prints exactly one line of success.
    EXPECT_EQ(Start("declare('say', 1, 'Says')"), "Loaded scripts\n");
    EXPECT_TRUE(g_scriptsReady);
}

TEST_F(ScriptHostTest, StartUpPrintsTheScriptsError) {
    // Each case pairs a script body with part of its one-line error: a syntax error names the
    // script path followed by a colon, a string error at level 0 shows only that string, and a
    // non-string error object is described by its type.
    struct Case {
        const char* body;
        std::string expected;  // a part of the printed error
    };
    const std::string path = scriptPath.string();
    const std::vector<Case> cases = {
        {"this is not lua", path + ":"},
        {"error('boom', 0)", "boom"},
        {"error(setmetatable({}, {}))", "(error object is a table value)"},
    };
    for (const Case& c : cases) {
        const std::string printed = Start(c.body);
        EXPECT_THAT(printed, HasSubstr(c.expected)) << c.body;
        // The error takes the place of the success line, and it is a single line whose only line
        // break is its last character.
        EXPECT_EQ(printed.find("Loaded scripts"), std::string::npos);
        EXPECT_EQ(printed.back(), '\n');
        EXPECT_EQ(printed.find('\n'), printed.size() - 1) << printed;
        // Scripting counts as ready even after a failed main script.
        EXPECT_TRUE(g_scriptsReady);
        // Closing between cases lets the next Start begin from a fresh state.
        commander.Close();
    }
}

TEST_F(ScriptHostTest, MissingScriptLeavesAServerWithoutCommands) {
    commander.SetMainScriptPath((folder / "absent.lua").string());
    ::testing::internal::CaptureStdout();
    // The server passed is null, and the failure to open the file is printed to standard output.
    commander.InitLua(nullptr);
    EXPECT_THAT(::testing::internal::GetCapturedStdout(),
                StartsWith("cannot open " + (folder / "absent.lua").string()));
    // No script ran, so not even help is declared.
    EXPECT_EQ(Run("help"), "Command 'help' not found.\n");
    // The garbage step still runs on a state that has no commands.
    commander.CollectGarbage();
}

// Declarations made before the error stay after a failed start-up, unlike a failed reload further
// on.
TEST_F(ScriptHostTest, WhatAFailingScriptDidBeforeItsErrorStays) {
    const std::string printed = Start(R"lua(
declare("say", 1, "Says")
function say(c, t) c:Print(t) end
error("late failure", 0)
)lua");
    EXPECT_EQ(printed, "late failure\n");
    EXPECT_EQ(Run("say hi"), "hi");
}

TEST_F(ScriptHostTest, ReloadsWithAndWithoutClearing) {
    // Each load increments the global runs, so the n-th load declares say with n parameters and
    // the description "run n"; runs survives because a reload keeps the state.
    const char* counting = R"lua(
runs = (runs or 0) + 1
declare("say", runs, "run " .. runs)
declare("reload", 0, "Reloads")
function reload(c) ServerCommander:ReloadLuaScripts(c) end
)lua";
    ASSERT_EQ(Start(counting), "Loaded scripts\n");
    // A reload from inside a command runs in the same state and lock.
    EXPECT_EQ(Run("reload"), "Loaded scripts");
    // Without clearing, the second load adds its declarations next to the first: say[1] and
    // say[2], and reload twice.
    ServerCommandConnector listing("", ServerCommand::SecurityLevel0, Net::Guid());
    commander.ListServerCommands(listing);
    EXPECT_THAT(listing.GetOutput(), HasSubstr("say[1] Level0 : run 1\nreload[0] Level0 : Reloads\n"
                                               "say[2] Level0 : run 2\nreload[0] Level0 : Reloads\n"));
    // Two arguments match neither say; the message names say[1] and prints its description.
    EXPECT_EQ(Run("say a b"), "Wrong number of arguments 2 for say[1]\nrun 1\n");

    // This script clears the Lua commands first, so the third load leaves only say[3] and one
    // reload.
    WriteScript(std::string("ServerCommander:ClearLuaCommands()\n") + counting);
    EXPECT_EQ(Run("reload"), "Loaded scripts");
    ServerCommandConnector cleared("", ServerCommand::SecurityLevel0, Net::Guid());
    commander.ListServerCommands(cleared);
    // The full listing starts with a heading over a line of 73 '=' characters, which the substring
    // check above left out.
    EXPECT_EQ(cleared.GetOutput(), "Commands\n" + std::string(73, '=') +
                                       "\nsay[3] Level0 : run 3\nreload[0] Level0 : Reloads\n");

    // A reload that fails reports the error to the command that asked for it,
    // and keeps the commands, "reload" among them.
    WriteScript("ServerCommander:ClearLuaCommands()\nerror('broken now', 0)");
    EXPECT_EQ(Run("reload"), "broken now\n" + std::string(kKept));
    // A second reload works, so reload outlived its own failed run.
    EXPECT_EQ(Run("reload"), "broken now\n" + std::string(kKept));
    ServerCommandConnector kept("", ServerCommand::SecurityLevel0, Net::Guid());
    commander.ListServerCommands(kept);
    // The failed reloads left exactly the listing of the last good load.
    EXPECT_EQ(kept.GetOutput(), cleared.GetOutput());
}

// A reload whose main script fails leaves the commands, the aliases and the
// globals (the command functions among them) as they were before it, however
// far the script got.
TEST_F(ScriptHostTest, AFailedReloadPutsBackWhatItChanged) {
    // A baseline load: it clears everything, declares say, reload and probe, makes s an alias of
    // say and sets counter; shared is created only if it is absent, so its table lasts across
    // loads.
    const char* first = R"lua(
ServerCommander:ClearLuaCommands()
ServerCommander:ClearAllAliases()
declare("say", 1, "Says")
function say(c, t) c:Print("first " .. t) end
declare("reload", 0, "Reloads")
function reload(c) ServerCommander:ReloadLuaScripts(c) end
declare("probe", 0, "Shows globals")
function probe(c)
    c:Print(tostring(added) .. " " .. tostring(counter) .. " " .. tostring(getmetatable(_G)) .. " " .. shared.value)
end
ServerCommander:AddAlias("say", "s")
counter = 1
shared = shared or {value = "old"}
)lua";
    ASSERT_EQ(Start(first), "Loaded scripts\n");
    // The listing of the good load, compared against the listing after each failed reload.
    const std::string listing = [&] {
        ServerCommandConnector c("", ServerCommand::SecurityLevel0, Net::Guid());
        commander.ListServerCommands(c);
        return c.GetOutput();
    }();
    // added is unset, counter is 1, _G has no metatable and shared.value is "old".
    ASSERT_EQ(Run("probe"), "nil 1 nil old");

    struct Case {
        const char* what;
        std::string script;
        std::string error;  // the start of the reload's answer
    };
    // Clears the commands and aliases and declares nothing, so a failure after it would leave no
    // commands unless the reload restores them.
    const std::string half = R"lua(
ServerCommander:ClearLuaCommands()
ServerCommander:ClearAllAliases()
)lua";
    // Failures at growing depth: a syntax error, an error right after clearing, and an error after
    // redeclaring say, rebinding reload, pointing s at reload, changing globals, writing into
    // shared and giving _G a metatable that raises on unknown names.
    const std::vector<Case> cases = {
        {"does not load", "ServerCommander:ClearLuaCommands(\n", scriptPath.string() + ":"},
        {"fails after clearing", half + "error('half saved', 0)", "half saved"},
        {"fails after declaring anew",
         half + R"lua(
declare("say", 2, "Says twice")
function say(c, a, b) c:Print("second") end
function reload(c) c:Print("no reload") end
ServerCommander:AddAlias("reload", "s")
added = true
counter = nil
shared.value = "changed in place"
setmetatable(_G, {__index = function(_, name) error("no global " .. name, 2) end})
error("late", 0)
)lua",
         "late"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteScript(c.script);
        const std::string answer = Run("reload");
        EXPECT_THAT(answer, StartsWith(c.error));
        // Whatever the error, the answer ends with the kept line.
        EXPECT_THAT(answer, ::testing::EndsWith("\n" + std::string(kKept)));
        ServerCommandConnector now("", ServerCommand::SecurityLevel0, Net::Guid());
        commander.ListServerCommands(now);
        EXPECT_EQ(now.GetOutput(), listing);
        // The alias s leads to say again, and say is the first load's function.
        EXPECT_EQ(Run("s hi"), "first hi");
        EXPECT_EQ(Run("say hi"), "first hi");
        // Tables are put back as a whole, not what was changed inside them.
        const std::string shared = c.what == cases.back().what ? "changed in place" : "old";
        // getmetatable(_G) prints nil again, so the metatable that raises on unknown names was
        // removed.
        EXPECT_EQ(Run("probe"), "nil 1 nil " + shared);
    }

    // The mended script loads as ever.
    WriteScript(std::string(first) + "declare('new', 0, 'New') function new(c) c:Print('new here') end");
    EXPECT_EQ(Run("reload"), "Loaded scripts");
    EXPECT_EQ(Run("new"), "new here");
    // The lock guards direct access to the state while its stack is read.
    auto lock = commander.Lock();
    // Restoring after three failures leaves nothing on the Lua stack.
    EXPECT_EQ(lua_gettop(commander.GetLuaState()), 0);
}

TEST_F(ScriptHostTest, ScriptsSeeTheInterfaceAndTheGlobals) {
    // An IScriptServer whose methods return only empty values; it is passed to Start so that
    // ServerInstance exists.
    struct FakeServer : IScriptServer {
        bool SpawnPhysicsEntity() override { return false; }
        std::string ImportTestLXFML() override { return ""; }
        std::string ImportBase64LXFML(ServerCommandConnector&, const std::string&) override { return ""; }
        std::string UndoImportLXFML(ServerCommandConnector&) override { return ""; }
    };
    FakeServer server;
    ASSERT_EQ(Start(R"lua(
declare("probe", 0, "Probes")
function probe(c)
    local libraries = {"_G", "package", "coroutine", "table", "io", "os", "string",
                       "bit32", "math", "debug"}
    for _, name in ipairs(libraries) do
        if type(_G[name]) ~= "table" then c:Print("missing " .. name .. ";") end
    end
    if next(package.preload) ~= nil then c:Print("preload not empty;") end
    c:Print(tostring(ServerCommand.SecurityLevel0) .. tostring(ServerCommand.SecurityLevel1) ..
            tostring(ServerCommand.SecurityLevel2) .. ";")
    local command = ServerCommand("n", "d", 3, ServerCommand.SecurityLevel2)
    c:Print(command:GetName() .. command:GetDescription() .. command:GetNumParams() ..
            command:GetSecurityLevel() .. ";")
    c:Print(type(ServerInstance) .. " " .. type(EntityManager) .. " " .. type(ServerCommander) .. ";")
    c:Print(tostring(pcall(Server)) .. " " .. tostring(pcall(ServerCommandConnector)) .. ";")
    c:Print(tostring(pcall(function() c:Print(1, 2) end)))
end
declare("keep", 0, "Declares a command from a temporary object")
function keep(c)
    do ServerCommander:AddServerCommand(ServerCommand("kept", "stays", 0, ServerCommand.SecurityLevel1)) end
    collectgarbage("collect")
end
)lua",
                    &server),
              "Loaded scripts\n");
    // No library is missing, the levels read 0, 1, 2, the command reads back as n, d, 3, 2, the
    // three globals are userdata, calling Server and ServerCommandConnector fails under pcall, and
    // so does c:Print(1, 2).
    EXPECT_EQ(Run("probe"), "012;nd32;userdata userdata userdata;false false;false");

    // keep declares a command built from a temporary ServerCommand and forces a full collection;
    // the listing below shows that the declared command outlives that Lua object.
    EXPECT_EQ(Run("keep"), "");
    commander.CollectGarbage();
    ServerCommandConnector listing("", ServerCommand::SecurityLevel0, Net::Guid());
    commander.ListServerCommands(listing);
    EXPECT_THAT(listing.GetOutput(), HasSubstr("kept[0] Level1 : stays\n"));
}

TEST_F(ScriptHostTest, ServerInstanceIsNilWithoutAServer) {
    ASSERT_EQ(Start("declare('probe', 0, 'Probes')\n"
                    "function probe(c) c:Print(type(ServerInstance)) end"),
              "Loaded scripts\n");
    // Without a server, ServerInstance is nil, not userdata.
    EXPECT_EQ(Run("probe"), "nil");
}

TEST_F(ScriptHostTest, GarbageStepSurvivesABrokenCollectgarbage) {
    ASSERT_EQ(Start(R"lua(
declare("record", 0, "Records the garbage step's argument")
function record(c) collectgarbage = function(option) gcOption = option end end
declare("seen", 0, "Shows the recorded argument")
function seen(c) c:Print(tostring(gcOption)) end
declare("breakgc", 0, "Replaces collectgarbage with a failing one")
function breakgc(c) collectgarbage = function() error("no collection here", 0) end end
declare("removegc", 0, "Removes collectgarbage")
function removegc(c) collectgarbage = nil end
)lua"),
              "Loaded scripts\n");
    Run("record");
    commander.CollectGarbage();
    // The garbage step calls the script's global collectgarbage by name, with the option
    // "collect".
    EXPECT_EQ(Run("seen"), "collect");

    Run("breakgc");
    ::testing::internal::CaptureStdout();
    commander.CollectGarbage();
    commander.CollectGarbage();  // the same failure is reported once
    // The two failing steps print a single line between them.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Script garbage collection failed: no collection here\n");

    Run("removegc");
    ::testing::internal::CaptureStdout();
    commander.CollectGarbage();
    // A different failure, Lua's error for calling nil, is printed again.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Script garbage collection failed: attempt to call a nil value\n");
    // gcOption still holds the first step's "collect", because the later steps replaced
    // collectgarbage with functions that do not write it.
    EXPECT_EQ(Run("seen"), "collect");

    auto lock = commander.Lock();
    // The failed steps leave nothing on the stack.
    EXPECT_EQ(lua_gettop(commander.GetLuaState()), 0);
}

TEST_F(ScriptHostTest, UserdataIsFullyAligned) {
    // luabind constructs its objects inside userdata blocks.
    ASSERT_EQ(Start(""), "Loaded scripts\n");
    auto lock = commander.Lock();
    lua_State* L = commander.GetLuaState();
    // For a small, a middling and an odd size, each block's address must be a multiple of
    // alignof(std::max_align_t).
    for (size_t size : {1u, 24u, 100u}) {
        const auto address = reinterpret_cast<uintptr_t>(lua_newuserdata(L, size));
        EXPECT_EQ(address % alignof(std::max_align_t), 0u) << size;
        lua_pop(L, 1);
    }
}

TEST_F(ScriptHostTest, EntriesAfterCloseAreHarmless) {
    ASSERT_EQ(Start("declare('say', 1, 'Says')\nfunction say(c, t) c:Print(t) end"),
              "Loaded scripts\n");
    commander.Close();
    // Close drops the Lua state.
    EXPECT_EQ(commander.GetLuaState(), nullptr);
    // A command after Close gets the notice with a line break, while ReloadLuaScripts writes it
    // without one.
    EXPECT_EQ(Run("say hi"), "Scripting is not available.\n");
    commander.CollectGarbage();
    ServerCommandConnector reload("", ServerCommand::SecurityLevel0, Net::Guid());
    commander.ReloadLuaScripts(reload);
    EXPECT_EQ(reload.GetOutput(), "Scripting is not available.");
    // A second Close is accepted.
    commander.Close();
}

TEST_F(ScriptHostTest, DefaultMainScriptIsTwoFoldersUp) {
    // A new ServerCommander's default path is relative to the working directory.
    EXPECT_EQ(ServerCommander().GetMainScriptPath(), "../../assets/lua/Main.lua");
    Testing::WriteFile(folder / "assets/lua/Main.lua", std::string(Testing::kDeclareHelper) +
                                                           "declare('here', 0, 'Found')\n"
                                                           "function here(c) c:Print('found') end");
    // Working from folder/run/server makes ../../assets/lua/Main.lua resolve to the file written
    // above.
    std::filesystem::create_directories(folder / "run/server");
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(folder / "run/server");
    ServerCommander host;
    ::testing::internal::CaptureStdout();
    host.InitLua(nullptr);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    // The working directory is restored before the results are checked.
    std::filesystem::current_path(previous);
    EXPECT_EQ(printed, "Loaded scripts\n");
    EXPECT_EQ(host.Execute(Net::Guid(1), "here").GetOutput(), "found");
    host.Close();
}

TEST_F(ScriptHostTest, ThreadsEnterTheStateOneAtATime) {
    // bump reads count, allocates in a loop and only then writes count + 1, so two threads inside
    // it at once would lose an increment; count = count or 0 keeps the value across reloads.
    ASSERT_EQ(Start(R"lua(
ServerCommander:ClearLuaCommands()
ServerCommander:ClearAllAliases()
count = count or 0
declare("bump", 1, "Counts")
function bump(c, who)
    local before = count
    for i = 1, 50 do local t = {i} end
    count = before + 1
    c:Print(who)
end
declare("total", 0, "Shows the count")
function total(c) c:Print(tostring(count)) end
declare("reload", 0, "Reloads")
function reload(c) ServerCommander:ReloadLuaScripts(c) end
ServerCommander:AddAlias("bump", "b")
)lua"),
              "Loaded scripts\n");
    constexpr int kRuns = 200;
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    // Each worker runs the alias b 200 times and expects its own name back; the network worker
    // also reloads when i is 0, 20, ..., 180, ten reloads in all.
    auto worker = [&](const std::string& who, bool reloads) {
        for (int i = 0; i < kRuns; ++i) {
            if (commander.Execute(Net::Guid(1), "b " + who).GetOutput() != who) ++wrong;
            if (reloads && i % 20 == 0 &&
                commander.Execute(Net::Guid(1), "reload").GetOutput() != "Loaded scripts")
                ++wrong;
        }
    };
    // Runs garbage steps without pause until both workers are done.
    std::thread collector([&] {
        while (!stop) commander.CollectGarbage();
    });
    std::thread console(worker, "console", false);
    std::thread network(worker, "network", true);
    console.join();
    network.join();
    stop = true;
    collector.join();
    EXPECT_EQ(wrong, 0);
    // 2 × 200 = 400 bumps, with none lost to an interleaving or a reload.
    EXPECT_EQ(Run("total"), std::to_string(2 * kRuns));
}

}  // namespace
}  // namespace Tav
