// The Lua lock and the waits for it; see LuaLock.h.
#include "scripting/LuaLock.h"

namespace Tav {

namespace {
// How often a waiter asks whether to give up, at the least.
constexpr std::chrono::milliseconds kGiveUpPoll(20);
}  // namespace

bool LuaLock::ReenterHeld(std::thread::id self) {
    if (depth_ == 0 || owner_ != self) return false;
    ++depth_;
    return true;
}

void LuaLock::lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::thread::id self = std::this_thread::get_id();
    if (ReenterHeld(self)) return;
    ++waiters_;
    free_.wait(lock, [this] { return depth_ == 0; });
    --waiters_;
    owner_ = self;
    depth_ = 1;
}

bool LuaLock::try_lock() {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::thread::id self = std::this_thread::get_id();
    if (ReenterHeld(self)) return true;
    if (depth_ > 0) return false;
    owner_ = self;
    depth_ = 1;
    return true;
}

bool LuaLock::TryLockUnlessAwaited() {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::thread::id self = std::this_thread::get_id();
    if (ReenterHeld(self)) return true;
    if (depth_ > 0 || waiters_ > 0) return false;
    owner_ = self;
    depth_ = 1;
    return true;
}

void LuaLock::unlock() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--depth_ > 0) return;
        owner_ = std::thread::id();
    }
    free_.notify_all();
}

bool LuaLock::LockUnless(Clock::time_point deadline, const std::function<bool()>& giveUp) {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::thread::id self = std::this_thread::get_id();
    if (ReenterHeld(self)) return true;
    // Counted while it waits, so that those who only try stand back.
    struct Waiting {
        explicit Waiting(unsigned& count) : count_(count) { ++count_; }
        ~Waiting() { --count_; }
        unsigned& count_;
    } waiting(waiters_);
    for (;;) {
        if (depth_ == 0) {
            owner_ = self;
            depth_ = 1;
            return true;
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline || giveUp()) return false;
        // In slices, so that the deadline may lie as far off as it likes.
        free_.wait_until(lock, deadline - now < kGiveUpPoll ? deadline : now + kGiveUpPoll);
    }
}

void LuaLock::WakeWaiters() {
    { std::lock_guard<std::mutex> lock(mutex_); }
    free_.notify_all();
}

std::thread::id LuaLock::Owner() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return depth_ > 0 ? owner_ : std::thread::id();
}

std::unique_lock<LuaLock> LuaLock::LockForEntry(Clock::time_point deadline) {
    std::unique_lock<LuaLock> lock(*this, std::defer_lock);
    if (LockUnless(deadline, [this] { return interrupted_.load(); }))
        lock = std::unique_lock<LuaLock>(*this, std::adopt_lock);
    return lock;
}

std::unique_lock<LuaLock> LuaLock::TryLockForEntry() {
    std::unique_lock<LuaLock> lock(*this, std::defer_lock);
    if (!interrupted_.load() && TryLockUnlessAwaited()) lock = std::unique_lock<LuaLock>(*this, std::adopt_lock);
    return lock;
}

void LuaLock::Interrupt() {
    interrupted_ = true;
    WakeWaiters();  // entries that wait for the lock give up now
}

std::thread::id LuaLock::AwaitFree(Clock::time_point deadline, const std::function<bool()>& giveUp) {
    for (;;) {
        if (LockUnless(deadline, giveUp)) {
            unlock();
            return std::thread::id();
        }
        // The holder may have let go between the last look and now.
        if (const std::thread::id holder = Owner(); holder != std::thread::id()) return holder;
    }
}

}  // namespace Tav
