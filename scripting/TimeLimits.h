#pragma once
// The time limits of the script state: every entry into it runs under a
// deadline, and a hook stops a script at its entry's deadline or at once when
// the shut-down has interrupted the Lua lock (LuaLock::Interrupt). The lock
// is LuaLock's, the state ScriptHost's; the entries are ServerCommander's
// (the main script's run, the garbage step), CommandDispatcher's (a command)
// and HeldItems' (an item update).
//
// A command (with what it calls, a reload included) and the main script's
// run may take a few seconds, an item update and the garbage step a small
// part of one. A script still running at its deadline is stopped with a
// script error that names the limit. The hook runs every thousand
// instructions, so scripts pay next to nothing for it. What no hook can
// reach is not bounded: a long call of a C function (a huge string.rep), and
// code that Lua runs with hooks off: finalisers (__gc) and the message
// handler of an xpcall that the limit's own error started.
//
// Locking. Owns no lock. Everything but CommandWait requires the Lua lock
// held (the deadline is that of the entry that holds it, and the hook runs in
// that entry); CommandWait is read by any thread before the lock is had.
#include <atomic>
#include <chrono>

struct lua_State;
struct lua_Debug;

namespace Tav {

class LuaLock;

// How long one entry into the Lua state may run, in seconds.
struct ScriptTimeLimits {
    double command = 5.0;       // a command line, and the main script's run
    double itemUpdate = 0.05;   // one held item's "Update"
    double garbageStep = 0.05;  // the chunk worker's garbage step
    // How long a command line waits for the Lua state while another entry
    // holds it: long enough for a command that runs to its limit.
    double commandWait = 10.0;
};

// A length of time given in seconds, as the clock counts it.
inline std::chrono::steady_clock::duration SecondsToDuration(double seconds) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

class TimeLimits {
public:
    // The entries into the state, each with its limit and the name that a
    // stopped script's error gives it (listed in this order in
    // TimeLimits.cpp).
    enum class EntryKind { MainScript, Command, ItemUpdate, GarbageStep };

    // Scripts are stopped at once after lock.Interrupt().
    explicit TimeLimits(const LuaLock& lock) : lock_(lock) {}
    TimeLimits(const TimeLimits&) = delete;
    TimeLimits& operator=(const TimeLimits&) = delete;

    void Set(const ScriptTimeLimits& limits);
    const ScriptTimeLimits& Get() const { return limits_; }
    // The limits' commandWait; any thread.
    double CommandWait() const { return commandWait_.load(); }

    // Sets the hook on a new state, before any script runs in it (coroutines
    // take their hook from the thread that creates them). The state must
    // have been made with this object as its allocator's user data
    // (lua_newstate(alloc, this)): that is where the hook finds it.
    void Install(lua_State* L) const;

    // Whether the entry that runs now is to stop: the shut-down has
    // interrupted the scripts, or the entry is past its deadline.
    bool StopDue() const;

    // One entry into the state, under its deadline. An entry inside another
    // one (a reload from a command) runs under the outer deadline.
    class Entry {
    public:
        Entry(TimeLimits& limits, lua_State* L, EntryKind kind);
        ~Entry();
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

        // Whether this entry runs inside another one, under its deadline.
        bool Nested() const { return outer_; }

    private:
        TimeLimits& limits_;
        lua_State* L_;
        bool outer_;
    };

private:
    static void Hook(lua_State* L, lua_Debug* debug);
    bool PastDeadline() const { return deadlineSet_ && std::chrono::steady_clock::now() > deadline_; }

    const LuaLock& lock_;
    ScriptTimeLimits limits_;
    // The deadline of the entry that runs now.
    bool deadlineSet_ = false;
    std::chrono::steady_clock::time_point deadline_;
    double limitSeconds_ = 0.0;
    const char* limitWhat_ = "";
    // limits_.commandWait, read before the Lua lock is had.
    std::atomic<double> commandWait_{ScriptTimeLimits().commandWait};
};

}  // namespace Tav
