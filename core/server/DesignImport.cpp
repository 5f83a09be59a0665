/*
 * Works out where an imported design is placed beside a player and builds the texts that tell a
 * script what an import did. DesignOriginBeside turns a position in world units into a cell; the
 * other functions only format refusal reasons and counts.
 */
#include "core/server/DesignImport.h"

#include <cmath>
#include <cstdint>

#include "world/CellGeometry.h"

namespace Tav {

namespace {

constexpr double kUnitsToCellsXZ = 1.25;
// The Y factor is the single-precision reciprocal of 0.96 widened to double, so it differs
// slightly from 1/0.96 computed in double.
constexpr double kUnitsToCellsY = static_cast<double>(1.0f / 0.96f);  // 1.0416667461395264
constexpr double kDistanceBeyondFootprint = 10.0;
static_assert(kUnitsToCellsY == 1.0416667461395264, "the single-precision reciprocal of the cell height");

}  // namespace

Vector3i DesignOriginBeside(const Vector3& position, const Vector3& facing, const LxfmlDesign& design)
{
    Vector3 d(facing.x, 0.0, facing.z);
    d.NormalizeInPlace();
    // A non-finite result gives no offset, so the design lands in the player's own cell.
    if (!std::isfinite(d.x) || !std::isfinite(d.z)) d = Vector3(0.0, 0.0, 0.0);  // a facing that is no direction
    const double width = (double(design.maxX) - double(design.minX)) * kCellWidth;
    const double depth = (double(design.maxZ) - double(design.minZ)) * kCellWidth;
    // The design's footprint diagonal plus a fixed margin: the design is stepped back this far
    // against the facing, and y stays the player's height because d.y is 0.
    const double distance = std::sqrt(width * width + depth * depth) + kDistanceBeyondFootprint;
    const Vector3 q(position.x - distance * d.x, position.y - distance * d.y, position.z - distance * d.z);
    // Each coordinate is truncated toward zero. For example, q = (10, 4.8, -10) gives the cell
    // (12, 5, -12).
    return Vector3i(TruncToInt32(q.x * kUnitsToCellsXZ), TruncToInt32(q.y * kUnitsToCellsY),
                    TruncToInt32(q.z * kUnitsToCellsXZ));
}

std::string DesignRefusalText(LxfmlResult result, const LxfmlLimits& limits)
{
    switch (result) {
    case LxfmlResult::Parsed:
        return "";
    case LxfmlResult::NotXml:
        return "it is not well-formed XML";
    case LxfmlResult::TooLong:
        return "it has more than " + std::to_string(limits.textBytes) + " bytes of XML";
    case LxfmlResult::TooManyBricks:
        return "it has more than " + std::to_string(limits.bricks) + " bricks";
    case LxfmlResult::TooMuchWork:
        return "its bricks are nested too deeply";
    case LxfmlResult::NoFile:
        return "test.lxfml cannot be read";
    }
    // Reached only for a value that none of the cases name.
    return "it cannot be read";
}

std::string BrickCountText(size_t n, size_t total)
{
    // The noun follows total, not n: "0 of 1 brick", "2 of 3 bricks".
    return std::to_string(n) + " of " + std::to_string(total) + (total == 1 ? " brick" : " bricks");
}

std::string PartlyText(const DesignStampCount& count)
{
    if (count.partly == 0) return "";
    return " (" + std::to_string(count.partly) + " of them only in part: the rest lies in chunks that are not loaded)";
}

}  // namespace Tav
