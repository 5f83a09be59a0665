#pragma once
// Unsigned integers in network byte order (most significant byte first): the
// one coder of the wire forms, the stored chunk frame and every other byte
// layout of the project.
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace Net {

// Writes the sizeof(U) bytes of v to out, most significant first.
template <typename U>
inline void StoreBigEndian(U v, unsigned char* out)
{
    static_assert(std::is_unsigned<U>::value, "an unsigned integer");
    for (std::size_t i = 0; i < sizeof(U); ++i) out[i] = static_cast<unsigned char>(v >> (8 * (sizeof(U) - 1 - i)));
}

// Reads sizeof(U) bytes from in, most significant first.
template <typename U>
inline U LoadBigEndian(const unsigned char* in)
{
    static_assert(std::is_unsigned<U>::value, "an unsigned integer");
    U v = 0;
    for (std::size_t i = 0; i < sizeof(U); ++i) v = static_cast<U>((v << 8) | in[i]);
    return v;
}

inline std::uint16_t LoadU16BE(const unsigned char* p) { return LoadBigEndian<std::uint16_t>(p); }
inline std::uint32_t LoadU32BE(const unsigned char* p) { return LoadBigEndian<std::uint32_t>(p); }
inline std::uint64_t LoadU64BE(const unsigned char* p) { return LoadBigEndian<std::uint64_t>(p); }
inline void StoreU16BE(unsigned char* p, std::uint16_t v) { StoreBigEndian(v, p); }
inline void StoreU32BE(unsigned char* p, std::uint32_t v) { StoreBigEndian(v, p); }
inline void StoreU64BE(unsigned char* p, std::uint64_t v) { StoreBigEndian(v, p); }

}  // namespace Net
