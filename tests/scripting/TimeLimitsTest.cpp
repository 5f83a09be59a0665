// Scripts that never end: every entry into the state is stopped at its time
// limit, and a shut-down stops a running script at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/scripting/ScriptFixture.h"

namespace Tav {
namespace {

using ::testing::HasSubstr;

// run stores its connector in a global so that the reload loop can pass it on, then spins plainly,
// inside pcall, through a coroutine, in endless tail calls, inside an __index metamethod, or after
// a reload; count is a command that ends.
constexpr const char* kLoops = R"lua(
declare("run", 1, "Runs one of the loops")
loops = {
    plain = function() while true do end end,
    caught = function() while true do pcall(function() while true do end end) end end,
    coroutine = function()
        local co = coroutine.wrap(function() while true do end end)
        while true do pcall(co) end
    end,
    recursion = function() local function f() return f() end f() end,
    metamethod = function() return setmetatable({}, {__index = function() while true do end end}).x end,
    reload = function() ServerCommander:ReloadLuaScripts(connector) while true do end end,
}
function run(c, name) connector = c loops[name]() end
declare("count", 1, "Counts to its argument")
function count(c, n) local i = 0 while i < tonumber(n) do i = i + 1 end c:Print(tostring(i)) end
)lua";

class TimeLimitsTest : public Testing::ScriptFixture {
protected:
    void SetUp() override {
        ScriptFixture::SetUp();
        ScriptTimeLimits limits;
        // Every test starts with a 0.2 s limit on commands; the other fields keep their defaults,
        // such as the 0.05 s of the garbage step that a test below expects.
        limits.command = 0.2;
        commander.SetTimeLimits(limits);
    }
};

TEST_F(TimeLimitsTest, ACommandThatNeverEndsIsStoppedAtItsLimit) {
    ASSERT_EQ(Start(kLoops), "Loaded scripts\n");
    for (const char* loop : {"plain", "caught", "coroutine", "recursion", "metamethod", "reload"}) {
        const std::string output = Run(std::string("run ") + loop);
        // Each loop, including those that catch errors with pcall or run in a coroutine, ends with
        // the same stop message, line-ended.
        EXPECT_THAT(output, HasSubstr("Script stopped: a command may run for at most 0.2 s.")) << loop;
        EXPECT_EQ(output.back(), '\n') << loop;
    }
    // A command after a stopped one runs under a deadline of its own (a
    // generous one here, so that a slow machine cannot cut it short).
    ScriptTimeLimits generous;
    generous.command = 600.0;
    commander.SetTimeLimits(generous);
    EXPECT_EQ(Run("count 300000"), "300000");
}

TEST_F(TimeLimitsTest, AMainScriptThatNeverEndsIsStoppedAtStartUpAndOnReload) {
    // A main script that never ends is stopped at start-up, and scripting still counts as ready.
    EXPECT_THAT(Start("while true do end"), HasSubstr("Script stopped: the main script may run for at most 0.2 s."));
    EXPECT_TRUE(g_scriptsReady);
    commander.Close();
    // The loop runs only once spin is set, so start-up succeeds and the reload below spins.
    ASSERT_EQ(Start(std::string(kLoops) + "if spin then while true do end end"), "Loaded scripts\n");
    Eval("spin = true");
    ServerCommandConnector reload("", ServerCommand::SecurityLevel0, Net::Guid());
    commander.ReloadLuaScripts(reload);
    EXPECT_THAT(reload.GetOutput(), HasSubstr("Script stopped: the main script may run for at most 0.2 s."));
}

TEST_F(TimeLimitsTest, AReloadStoppedByItsCommandsLimitReportsTheStopOnceAndKeepsTheCommands) {
    ASSERT_EQ(Start(std::string(kLoops) + R"lua(
declare("reload", 0, "Reloads")
function reload(c) ServerCommander:ReloadLuaScripts(c) end
declare("caught", 0, "Reloads and catches what the reload raises")
function caught(c) local ok, message = pcall(ServerCommander.ReloadLuaScripts, ServerCommander, c) c:Print("went on") end
if spin then ServerCommander:ClearLuaCommands() while true do end end
)lua"),
              "Loaded scripts\n");
    // From here on each reload clears the commands and then spins until it is stopped.
    Eval("spin = true");
    const std::string stopped = "Script stopped: a command may run for at most 0.2 s.\n";
    const std::string kept = "The commands and aliases from before the reload were kept.\n";
    struct Case {
        const char* line;
        std::string output;
    };
    // The command ends with the stop: a script that catches it meets it
    // again at its next instruction.
    for (const Case& c : {Case{"reload", stopped + kept}, Case{"caught", stopped}}) {
        // reload reports the stop and then the kept line; caught gets only the stop, as "went on"
        // is never printed.
        EXPECT_EQ(Run(c.line), c.output) << c.line;
        // count still works after each stop, so the commands survived and the next command has a
        // fresh deadline.
        EXPECT_EQ(Run("count 3"), "3") << c.line;
    }
}

TEST_F(TimeLimitsTest, AGarbageStepThatNeverEndsIsStopped) {
    ASSERT_EQ(Start(kLoops), "Loaded scripts\n");
    // The garbage step calls this global, which now never returns.
    Eval("collectgarbage = function() while true do end end");
    ::testing::internal::CaptureStdout();
    commander.CollectGarbage();
    // The stop is reported as a failed garbage step, at the default 0.05 s limit.
    EXPECT_THAT(::testing::internal::GetCapturedStdout(),
                HasSubstr("Script garbage collection failed: Script stopped: the garbage step may run for at most 0.05 s."));
}

// Set from the script thread once spin has started, and read by the test thread.
std::atomic<bool> g_looping{false};

// Registered as the Lua function looping; spin calls it just before its endless loop.
int Looping(lua_State*) {
    g_looping = true;
    return 0;
}

TEST_F(TimeLimitsTest, AShutDownStopsARunningScriptAtOnce) {
    ScriptTimeLimits limits;
    limits.command = 3600.0;  // only the shut-down can stop it
    commander.SetTimeLimits(limits);
    ASSERT_EQ(Start(kLoops + std::string("function spin(c) looping() while true do end end\n"
                                         "declare('spin', 0, 'Spins')\n"
                                         "declare('say', 1, 'Says') function say(c, t) c:Print(t) end")),
              "Loaded scripts\n");
    {
        auto lock = commander.Lock();
        // Registering a C function touches the state, so it is done under the lock.
        lua_register(commander.GetLuaState(), "looping", Looping);
    }
    g_looping = false;
    std::string output;
    std::thread console([&] { output = Run("spin"); });
    while (!g_looping) std::this_thread::yield();
    // Interrupt is called from another thread while the console thread is still inside the script.
    commander.Interrupt();
    console.join();
    EXPECT_THAT(output, HasSubstr("Script stopped: the server is shutting down."));
    // Nothing runs any more.
    EXPECT_EQ(Run("say hello"), "Scripting is not available.\n");
    ::testing::internal::CaptureStdout();
    commander.CollectGarbage();
    commander.UpdateHeldItems(0.1);
    // After the shut-down, neither the garbage step nor UpdateHeldItems prints anything.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace Tav
