/*
 * A fixed table of per-key budget buckets grouped in sets of kWays: a key's set comes from SipHash
 * under secrets drawn at each Reset, and Find refills and returns the key's bucket, or claims an
 * empty or full one in that set, or returns null when none qualifies. Reset must size the table
 * before Find gives anything.
 */
#include "net/IncomingBudgets.h"

#include <new>

#include "net/Random.h"

namespace Net {
namespace {

// Only called with shifts between 13 and 32, inside 1 to 63.
uint64_t Rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void SipRound(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
    v0 += v1; v1 = Rotl(v1, 13); v1 ^= v0; v0 = Rotl(v0, 32);
    v2 += v3; v3 = Rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = Rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = Rotl(v1, 17); v1 ^= v2; v2 = Rotl(v2, 32);
}

// SipHash-2-4 of one 8-byte message (the key's value), keyed with k0, k1:
// without the key, nobody can tell which messages give equal hashes.
uint64_t SipHash(uint64_t k0, uint64_t k1, uint64_t m) {
    uint64_t v0 = k0 ^ 0x736f6d6570736575ull, v1 = k1 ^ 0x646f72616e646f6dull;
    uint64_t v2 = k0 ^ 0x6c7967656e657261ull, v3 = k1 ^ 0x7465646279746573ull;
    v3 ^= m;
    SipRound(v0, v1, v2, v3);
    SipRound(v0, v1, v2, v3);
    v0 ^= m;
    const uint64_t last = uint64_t{8} << 56;  // the message's length, no bytes left
    v3 ^= last;
    SipRound(v0, v1, v2, v3);
    SipRound(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xff;
    for (int i = 0; i < 4; ++i) SipRound(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace

bool IncomingBudgets::Reset(size_t entries) {
    table_.clear();
    table_.shrink_to_fit();
    sets_ = 0;
    // Zero entries leave sets_ at 0, so Find returns null for every key.
    if (entries == 0) return true;
    secret0_ = RandomWord(1);
    secret1_ = RandomWord(2);
    // Rounded up to whole sets.
    const size_t sets = (entries + kWays - 1) / kWays;
    try {
        table_.assign(sets * kWays, Bucket{});
    } catch (const std::bad_alloc&) {
        table_.clear();
        return false;
    }
    sets_ = sets;
    return true;
}

size_t IncomingBudgets::SetOf(uint64_t key) const {
    return sets_ == 0 ? 0 : static_cast<size_t>(SipHash(secret0_, secret1_, key) % sets_);
}

IncomingBudgets::Bucket* IncomingBudgets::Find(uint64_t key, size_t rate, size_t burst, Clock::time_point now) {
    // Key 0 marks an unused bucket, so it is never given one.
    if (sets_ == 0 || key == 0) return nullptr;
    const auto r = static_cast<int64_t>(rate), full = static_cast<int64_t>(burst);
    Bucket* const set = &table_[SetOf(key) * kWays];
    for (size_t i = 0; i < kWays; ++i) {
        Bucket& b = set[i];
        if (b.key == key) {
            b.Refill(now, r, full);
            return &b;
        }
    }
    // Only after the first scan misses, so a key holds at most one bucket of its set.
    for (size_t i = 0; i < kWays; ++i) {
        Bucket& b = set[i];
        if (b.key == 0 || b.Full(now, r, full)) {
            b.key = key;
            b.Fill(now, full);
            return &b;
        }
    }
    return nullptr;
}

}  // namespace Net
