// The one token bucket: what it earns, its cap, its debt, and a pause long
// enough to overflow a product of integers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "net/TokenBucket.h"

namespace {

using Net::TokenBucket;
using Clock = TokenBucket::Clock;
using namespace std::chrono_literals;

// A base well after the clock's epoch, so the case with a negative offset still gives a valid
// earlier time point.
const Clock::time_point t0 = Clock::time_point() + 1000s;

TEST(TokenBucket, EarnsItsRateUpToItsBurst) {
    struct Case {
        const char* what;
        int64_t tokens;
        Clock::duration later;
        int64_t level;
    };
    constexpr int64_t kRate = 1000, kBurst = 10000;
    const Case cases[] = {
        {"nothing earned at once", 0, 0s, 0},
        {"a second's rate", 0, 1s, 1000},
        {"half a second's", 500, 500ms, 1000},
        {"never beyond the burst", 9500, 1s, kBurst},
        {"a debt is paid off first", -3000, 2s, -1000},
        {"no earnings for an earlier time", 100, -5s, 100},
        {"fifty years neither overflow nor pass the burst", -kBurst, std::chrono::hours(24 * 365 * 50), kBurst},
    };
    // Each case sets tokens and the refill time by hand, then checks that LevelAt predicts exactly
    // what Refill stores; for example, -3000 tokens plus 2 s at 1000 per second gives -1000, a
    // debt still owed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TokenBucket b;
        b.tokens = c.tokens;
        b.at = t0;
        EXPECT_EQ(b.LevelAt(t0 + c.later, kRate, kBurst), c.level);
        b.Refill(t0 + c.later, kRate, kBurst);
        EXPECT_EQ(b.tokens, c.level);
        EXPECT_EQ(b.at, c.later > 0s ? t0 + c.later : t0) << "time never goes back";
    }
}

TEST(TokenBucket, ABucketFilledAndSpentRefillsFromWhenItWasFilled) {
    TokenBucket b;
    // Fill sets tokens to the burst at t0; spending 2500 leaves -500, which at 100 per second
    // needs 25 s to reach 2000, so the bucket is not full at 20 s but is full at 45 s.
    b.Fill(t0, 2000);
    EXPECT_TRUE(b.Full(t0, 100, 2000));
    b.tokens -= 2500;
    EXPECT_FALSE(b.Full(t0 + 20s, 100, 2000));
    EXPECT_TRUE(b.Full(t0 + 45s, 100, 2000));
    // Full left the refill time at t0, so refilling at 10 s gives -500 + 10 × 100 = 500.
    b.Refill(t0 + 10s, 100, 2000);
    EXPECT_EQ(b.tokens, 500);
}

}  // namespace
