// The incoming budgets' table: every key has a bucket of its own, whatever
// keys meet in one set, and a stranger cannot choose its set.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "net/IncomingBudgets.h"

namespace {

using Net::IncomingBudgets;
using Clock = IncomingBudgets::Clock;
using namespace std::chrono_literals;

constexpr size_t kRate = 1000;    // bytes a second
constexpr size_t kBurst = 10000;

// Keys of the table's set `set`, `count` of them, from `from` on.
std::vector<uint64_t> KeysOfSet(const IncomingBudgets& t, size_t set, size_t count, uint64_t from = 1) {
    std::vector<uint64_t> keys;
    for (uint64_t k = from; keys.size() < count; ++k)
        if (t.SetOf(k) == set) keys.push_back(k);
    return keys;
}

TEST(IncomingBudgets, KeysOfOneSetNeverShareABucket) {
    IncomingBudgets table;
    ASSERT_TRUE(table.Reset(64));
    const auto now = Clock::now();
    const std::vector<uint64_t> keys = KeysOfSet(table, 3, IncomingBudgets::kWays);
    // Each spends its whole burst; each still has its own (empty) bucket.
    for (uint64_t k : keys) {
        IncomingBudgets::Bucket* b = table.Find(k, kRate, kBurst, now);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->tokens, static_cast<int64_t>(kBurst)) << "a newcomer starts with its burst";
        b->tokens = 0;
    }
    for (uint64_t k : keys) {
        IncomingBudgets::Bucket* b = table.Find(k, kRate, kBurst, now + 1s);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->key, k);
        EXPECT_EQ(b->tokens, static_cast<int64_t>(kRate)) << "a second's refill, no more";
    }
}

TEST(IncomingBudgets, ABusySetLeavesANewcomerUnboundedAndAFullBucketGoesToTheNext) {
    IncomingBudgets table;
    ASSERT_TRUE(table.Reset(64));
    const auto now = Clock::now();
    const std::vector<uint64_t> keys = KeysOfSet(table, 5, IncomingBudgets::kWays + 1);
    for (size_t i = 0; i < IncomingBudgets::kWays; ++i) table.Find(keys[i], kRate, kBurst, now)->tokens = 0;
    // Every entry is held by a key that is spending: the newcomer has none
    // (and takes nothing from theirs).
    EXPECT_EQ(table.Find(keys.back(), kRate, kBurst, now), nullptr);
    for (size_t i = 0; i < IncomingBudgets::kWays; ++i)
        EXPECT_EQ(table.Find(keys[i], kRate, kBurst, now)->tokens, 0);
    // Once one of them has refilled its burst, its entry is the newcomer's.
    const auto later = now + std::chrono::milliseconds(1000 * kBurst / kRate);
    for (size_t i = 1; i < IncomingBudgets::kWays; ++i) table.Find(keys[i], kRate, kBurst, later)->tokens = 0;
    IncomingBudgets::Bucket* b = table.Find(keys.back(), kRate, kBurst, later);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->key, keys.back());
    EXPECT_EQ(b->tokens, static_cast<int64_t>(kBurst));
}

TEST(IncomingBudgets, TheSetOfAKeyDependsOnTheSecretOfTheTable) {
    // Two tables (two server starts) put the same keys into different sets:
    // what meets in one set cannot be worked out beforehand.
    IncomingBudgets a, b;
    ASSERT_TRUE(a.Reset(4096));
    ASSERT_TRUE(b.Reset(4096));
    size_t same = 0, met = 0;
    const std::vector<uint64_t> mates = KeysOfSet(a, 0, 16, 1);
    for (size_t i = 1; i < mates.size(); ++i) met += b.SetOf(mates[i]) == b.SetOf(mates[0]);
    for (uint64_t k = 1; k <= 1000; ++k) same += a.SetOf(k) == b.SetOf(k);
    EXPECT_LT(same, 20u) << "about 1000/512 by chance";
    EXPECT_LT(met, 4u) << "keys of one set in one table are scattered in the other";
}

}  // namespace
