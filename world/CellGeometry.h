#pragma once
// The size of a cell of the world and the truncation of world coordinates to
// whole cells: the one place these numbers are written.
#include <cstdint>
#include <limits>

namespace Tav {

// A cell measures 0.8 x 0.96 x 0.8 world units; the sizes are the
// single-precision constants, widened to double for double arithmetic.
inline constexpr double kCellWidth = static_cast<double>(0.8f);    // 0.800000011920929, along x and z
inline constexpr double kCellHeight = static_cast<double>(0.96f);  // 0.9599999785423279, along y

// A double truncated toward zero into 32 bits; values beyond the range are
// clamped and a NaN gives 0, so that the conversion is always defined.
inline std::int32_t TruncToInt32(double v)
{
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

}  // namespace Tav
