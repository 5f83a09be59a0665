#pragma once
// Token buckets of the bytes that a server reads from its remote hosts, one
// bucket for each key (a remote host's address and port, or an IP address).
// A key's bucket is its own: it is found by the key itself, never shared
// with another key, so no host can spend another host's budget.
//
// The buckets live in a table of fixed size (no allocation per datagram, and
// none that a stranger's traffic can make grow): sets of kWays entries, the
// set of a key chosen by a hash keyed with a secret made at Reset, so that
// nobody outside can tell which keys meet in one set. A full bucket is the
// same as none, so an entry whose bucket has filled up again goes to the
// next key that needs one. A key that finds every entry of its set in use by
// busy keys has no bucket for the moment, and is not held back at this level
// (the other level of the server's budgets still counts it); filling a set
// takes kWays keys that each keep spending at least the rate.
//
// Used by one thread at a time (the caller's lock).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/NetAllocator.h"
#include "net/TokenBucket.h"

namespace Net {

class IncomingBudgets {
public:
    using Clock = TokenBucket::Clock;
    static constexpr size_t kWays = 8;

    // A key's bucket of bytes (net/TokenBucket.h), with the key it belongs
    // to (0: none).
    struct Bucket : TokenBucket {
        uint64_t key = 0;
    };

    // Room for `entries` buckets (rounded up to whole sets; 0 frees the
    // table), all empty, and a new secret. False when there is no memory
    // for them (the table is then empty: Find finds nothing).
    bool Reset(size_t entries);
    bool Empty() const { return table_.empty(); }

    // The bucket of `key` (not 0), brought up to `now` at `rate` bytes a
    // second up to `burst`: its own if it has one, else a new full one in an
    // entry that is unused or whose bucket is full again; null when its set
    // has no such entry.
    Bucket* Find(uint64_t key, size_t rate, size_t burst, Clock::time_point now);

    // The set that `key` belongs to (for tests: it depends on the secret).
    size_t SetOf(uint64_t key) const;

private:
    std::vector<Bucket, NetAllocator<Bucket>> table_;
    size_t sets_ = 0;
    uint64_t secret0_ = 0, secret1_ = 0;
};

}  // namespace Net
