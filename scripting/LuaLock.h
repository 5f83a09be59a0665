#pragma once
// The Lua lock: the one lock that serialises every entry into the script
// state, how an entry waits for it, and the shut-down's stop that ends those
// waits. The state itself is ScriptHost's, the deadlines of the entries are
// TimeLimits', and ServerCommander takes this lock for each of its entries.
//
// Locking. This class owns the Lua lock, first in core/LockOrder.h: no other
// lock of that list may be held when it is taken. It is recursive (a script
// may call back into the commander: a reload from inside a command,
// AddServerCommand from the main script) and knows the thread that holds it.
// It is built on a mutex of its own and a condition variable, so that every
// tool that follows the standard locks follows it too; that mutex is held
// only inside the operations below. Callers need to hold nothing.
//
// Waiting for it. The threads that serve players never wait (TryLockForEntry:
// not while another thread holds it or waits for it, so they never keep the
// console out), the console waits until a deadline (LockForEntry), and once
// Interrupt has been called no entry waits any more: one that is waiting
// gives up at once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace Tav {

class LuaLock {
public:
    using Clock = std::chrono::steady_clock;

    // The plain recursive lock (std::unique_lock works with it), for code
    // that calls into the state outside an entry: waits as long as it takes,
    // interrupted or not.
    void lock();
    bool try_lock();
    void unlock();

    // The lock for an entry: waits at most until the deadline, and not at
    // all once Interrupt has been called (the lock is then not owned).
    std::unique_lock<LuaLock> LockForEntry(Clock::time_point deadline = Clock::time_point::max());
    // The lock for an entry of a thread that serves players: only when it is
    // free and nobody waits for it, and not after Interrupt (else not owned).
    std::unique_lock<LuaLock> TryLockForEntry();

    // Makes every entry that waits for the lock give up, and every later
    // one not wait. Any thread, never waits.
    void Interrupt();
    // Whether Interrupt has been called. Any thread.
    bool IsInterrupted() const { return interrupted_.load(); }

    // Waits until the lock is free, until the deadline or until giveUp()
    // holds. Returns the thread that still holds the lock then, or no thread
    // when it came free. giveUp is asked under the lock's own mutex, at least
    // every few tens of milliseconds and after every Interrupt.
    std::thread::id AwaitFree(Clock::time_point deadline, const std::function<bool()>& giveUp);

private:
    // Takes the lock once more when this thread holds it already (own mutex
    // held).
    bool ReenterHeld(std::thread::id self);
    // As try_lock, but false also while another thread waits for the lock
    // (lock, LockUnless): those who only try never overtake a waiter.
    bool TryLockUnlessAwaited();
    // Waits until the lock is had (true), the deadline has passed or giveUp()
    // holds (false).
    bool LockUnless(Clock::time_point deadline, const std::function<bool()>& giveUp);
    // Lets every waiter ask its giveUp again.
    void WakeWaiters();
    // The thread that holds the lock; no thread when it is free.
    std::thread::id Owner() const;

    mutable std::mutex mutex_;
    std::condition_variable free_;
    std::thread::id owner_;
    unsigned depth_ = 0;
    unsigned waiters_ = 0;  // threads in lock or LockUnless that do not have it yet
    std::atomic<bool> interrupted_{false};
};

}  // namespace Tav
