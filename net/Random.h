#pragma once
// 64 random bits for the library's own use (GUIDs, hash secrets).
#include <cstdint>

namespace Net {

// From the kernel's random source, which allocates nothing; should that
// fail, from the clocks, an address and `salt`, mixed (callers that need
// several values give each its own salt).
uint64_t RandomWord(uint64_t salt);

}  // namespace Net
