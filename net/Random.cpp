/*
 * Returns 64 bits from the kernel's getrandom; if that read fails, it mixes both clocks, a stack
 * address and the caller's salt instead.
 */
#include "net/Random.h"

#include <sys/random.h>

#include <chrono>

namespace Net {

uint64_t RandomWord(uint64_t salt) {
    uint64_t g = 0;
    // Only a full 8-byte read is used; a short read or an error falls through to the clock mix.
    if (::getrandom(&g, sizeof g, 0) == static_cast<ssize_t>(sizeof g)) return g;
    g = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        uint64_t(std::chrono::system_clock::now().time_since_epoch().count()) * 0x9E3779B97F4A7C15ull ^
        reinterpret_cast<uintptr_t>(&g) ^ salt;
    // The shift-multiply-shift steps spread the bits, so clock readings that differ only slightly
    // give very different results.
    g ^= g >> 31;
    g *= 0xBF58476D1CE4E5B9ull;
    g ^= g >> 29;
    return g;
}

}  // namespace Net
