#pragma once
// A token bucket: tokens are earned at a rate per second up to a burst and
// spent by what they pay for. The one bucket of the project: a server's
// budgets of the bytes it reads from each remote host (net/IncomingBudgets.h)
// and the share of the network thread's time that a host's commands may take
// (core/server/CommandShares.h) are both kept in it. Used by one thread at a
// time (its owner's).
#include <chrono>
#include <cstdint>

namespace Net {

struct TokenBucket {
    using Clock = std::chrono::steady_clock;

    int64_t tokens = 0;  // at `at`; below 0 while in debt
    Clock::time_point at{};

    // The tokens at `now`: those at `at`, plus `rate` a second since then
    // (nothing for a `now` that is not later), at most `burst`. Counted in
    // floating point, so that a long pause cannot overflow the product.
    int64_t LevelAt(Clock::time_point now, int64_t rate, int64_t burst) const {
        double level = static_cast<double>(tokens);
        if (now > at)
            level += static_cast<double>(rate) * std::chrono::duration<double>(now - at).count();
        return level >= static_cast<double>(burst) ? burst : static_cast<int64_t>(level);
    }
    // Brings the bucket up to `now`.
    void Refill(Clock::time_point now, int64_t rate, int64_t burst) {
        tokens = LevelAt(now, rate, burst);
        if (now > at) at = now;
    }
    // A full bucket at `now`.
    void Fill(Clock::time_point now, int64_t burst) {
        tokens = burst;
        at = now;
    }
    bool Full(Clock::time_point now, int64_t rate, int64_t burst) const { return LevelAt(now, rate, burst) >= burst; }
};

}  // namespace Net
