/*
 * Builds a fixed catalogue of brick types from a static table, and the global cell-type table that
 * cell records are looked up in. Build turns each table entry into a BrickType with one BrickShape
 * per listed rotation; every cell comes from BrickCell::Create, which numbers the record and
 * queues it in g_pendingCellTypes until Finalize appends the queue to CellTypeTable. Shapes point
 * back to their type and records to their shape; the copy constructors and assignments re-point
 * these owners to the new object. FindShape looks shapes up by type id and rotation, and Destroy
 * frees every record so that Build can run again.
 */
#include "world/BrickCatalogue.h"

#include "world/CellGeometry.h"

namespace Tav {

// Incremented before each assignment, so the first record gets index 1 and 0 is never given out;
// only Destroy resets it.
uint16_t g_cellTypeCounter = 0;
// Records made by Create but not yet moved into CellTypeTable by Finalize.
std::vector<BrickCell*> g_pendingCellTypes;

BrickCell** CellTypeTable::table = nullptr;
uint32_t CellTypeTable::count = 0;

namespace {

std::vector<BrickType> g_catalogue;

// faceFull of a sloped cell by category: a whole bottom face and a whole face
// towards the brick's full cell.
const uint8_t kSlopedFaceFull[4][6] = {
    {0, 1, 1, 0, 0, 0},  // 0: lies on -x, full face +x
    {0, 0, 1, 0, 0, 1},  // 1: lies on -z, full face +z
    {1, 0, 1, 0, 0, 0},  // 2: lies on +x, full face -x
    {0, 0, 1, 0, 1, 0},  // 3: lies on +z, full face -z
};

// A cell of a table shape: its offset from the anchor, a kind (1 selects the sloped setup in
// Create) and a category that picks the kSlopedFaceFull row.
struct CellDef {
    int32_t dx, dy, dz;
    int32_t kind;
    uint8_t category;
};

// One cell list per rotation; types list one, two or four, and FindShape wraps the rotation by
// that count, so type 1 asked for rotation 2 gets its first shape.
struct TypeDef {
    uint8_t typeId;
    int32_t designId;
    std::vector<std::vector<CellDef>> shapes;
    // Placement offsets per rotation 0..3 in cells (x, z).
    double offsets[4][2];
};

// Built on first call as a function-local static.
const std::vector<TypeDef>& CatalogueTable() {
    static const std::vector<TypeDef> table = {
        {0, 3005, {{{0, 0, 0, 0, 0}}}, {{0.5, 0.5}, {0.5, 0.5}, {0.5, 0.5}, {0.5, 0.5}}},
        {1, 3004,
         {{{1, 0, 0, 0, 0}, {0, 0, 0, 0, 0}}, {{0, 0, 1, 0, 0}, {0, 0, 0, 0, 0}}},
         {{0.5, 0.5}, {0.5, 0.5}, {1.5, 0.5}, {0.5, 1.5}}},
        {2, 3003,
         {{{1, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {1, 0, 1, 0, 0}, {0, 0, 1, 0, 0}}},
         {{0.5, 1.5}, {0.5, 0.5}, {1.5, 0.5}, {1.5, 1.5}}},
        {3, 3001,
         {{{2, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {-1, 0, 0, 0, 0},
           {2, 0, 1, 0, 0}, {1, 0, 1, 0, 0}, {0, 0, 1, 0, 0}, {-1, 0, 1, 0, 0}},
          {{1, 0, 2, 0, 0}, {1, 0, 1, 0, 0}, {1, 0, 0, 0, 0}, {1, 0, -1, 0, 0},
           {0, 0, 2, 0, 0}, {0, 0, 1, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, -1, 0, 0}}},
         {{-0.5, 1.5}, {0.5, -0.5}, {2.5, 0.5}, {1.5, 2.5}}},
        {4, 3040,
         {{{0, 0, 0, 0, 0}, {0, 0, 1, 1, 3}},
          {{0, 0, 0, 0, 0}, {-1, 0, 0, 1, 0}},
          {{0, 0, 0, 0, 0}, {0, 0, -1, 1, 1}},
          {{0, 0, 0, 0, 0}, {1, 0, 0, 1, 2}}},
         {{0.5, 0.5}, {0.5, 0.5}, {0.5, 0.5}, {0.5, 0.5}}},
    };
    return table;
}

}  // namespace

// Only kind 1 with a category below 4 gets the sloped flags; any other kind leaves all fields but
// the offsets and the index as BrickCell's defaults, and the kind itself is only stored for that
// case.
BrickCell* BrickCell::Create(int32_t kind, uint8_t category, int32_t dx, int32_t dy, int32_t dz) {
    BrickCell* cell = new BrickCell();
    cell->dx = dx;
    cell->dy = dy;
    cell->dz = dz;
    if (kind == 1 && category < 4) {
        cell->kind = 1;
        cell->category = category;
        cell->hasTopStuds = 0;
        cell->hasBottomSockets = 1;
        for (int i = 0; i < 6; ++i) cell->faceFull[i] = kSlopedFaceFull[category][i];
    }
    // Build makes 1 + 4 + 4 + 16 + 8 = 33 records, numbered 1 to 33.
    ++g_cellTypeCounter;
    cell->typeIndex = g_cellTypeCounter;
    g_pendingCellTypes.push_back(cell);
    return cell;
}

BrickShape::BrickShape(const BrickShape& other)
    : cells(other.cells),
      minX(other.minX), minY(other.minY), minZ(other.minZ),
      maxX(other.maxX), maxY(other.maxY), maxZ(other.maxZ),
      owner(other.owner), rotation(other.rotation) {
    // The records are shared with other, not duplicated, so each record's owner follows the most
    // recent copy.
    for (BrickCell* cell : cells) cell->owner = this;
}

BrickShape& BrickShape::operator=(const BrickShape& other) {
    if (this == &other) return *this;
    cells = other.cells;
    minX = other.minX; minY = other.minY; minZ = other.minZ;
    maxX = other.maxX; maxY = other.maxY; maxZ = other.maxZ;
    owner = other.owner;
    rotation = other.rotation;
    for (BrickCell* cell : cells) cell->owner = this;
    return *this;
}

void BrickShape::AddCell(BrickCell* cell) {
    if (cell->dx < minX) minX = cell->dx;
    if (cell->dy < minY) minY = cell->dy;
    if (cell->dz < minZ) minZ = cell->dz;
    if (cell->dx > maxX) maxX = cell->dx;
    if (cell->dy > maxY) maxY = cell->dy;
    if (cell->dz > maxZ) maxZ = cell->dz;
    cell->owner = this;
    cells.push_back(cell);
}

void BrickShape::ComputeFaceFlags() {
    // Directions in faceOpen order: +y, -y, -x, +x, +z, -z.
    static const int32_t kSteps[6][3] = {{0, 1, 0}, {0, -1, 0}, {-1, 0, 0}, {1, 0, 0}, {0, 0, 1}, {0, 0, -1}};
    for (BrickCell* cell : cells) {
        // A face is open when no cell of the same shape sits next to it: for type 1 rotation 0,
        // cells (1,0,0) and (0,0,0), the cell at (0,0,0) gets faceOpen[3] (+x) 0 and the other
        // five 1.
        for (int d = 0; d < 6; ++d) {
            const int32_t nx = cell->dx + kSteps[d][0];
            const int32_t ny = cell->dy + kSteps[d][1];
            const int32_t nz = cell->dz + kSteps[d][2];
            bool neighbour = false;
            for (const BrickCell* other : cells) {
                if (other->dx == nx && other->dy == ny && other->dz == nz) {
                    neighbour = true;
                    break;
                }
            }
            cell->faceOpen[d] = neighbour ? 0 : 1;
        }
    }
}

// Only widens the bounds the caller passes in, so they must be seeded first; an empty list leaves
// them as given.
void BrickShape::ComputeBounds(const std::vector<BrickCell*>& list, int32_t min[3], int32_t max[3]) {
    for (const BrickCell* cell : list) {
        const int32_t offset[3] = {cell->dx, cell->dy, cell->dz};
        for (int axis = 0; axis < 3; ++axis) {
            if (offset[axis] < min[axis]) min[axis] = offset[axis];
            if (offset[axis] > max[axis]) max[axis] = offset[axis];
        }
    }
}

BrickType::BrickType(const BrickType& other)
    : shapes(other.shapes), typeId(other.typeId), designId(other.designId),
      placementOffsets(other.placementOffsets) {
    // Each copied shape now belongs to this type rather than to other.
    for (BrickShape& shape : shapes) shape.owner = this;
}

BrickType& BrickType::operator=(const BrickType& other) {
    if (this == &other) return *this;
    shapes = other.shapes;
    typeId = other.typeId;
    designId = other.designId;
    placementOffsets = other.placementOffsets;
    for (BrickShape& shape : shapes) shape.owner = this;
    return *this;
}

BrickShape& BrickType::AddShape() {
    BrickShape shape;
    shape.owner = this;
    // A shape's rotation is its position in shapes, so table order decides the rotation numbers.
    shape.rotation = static_cast<uint8_t>(shapes.size());
    shapes.push_back(shape);
    // The reference lasts only until the next AddShape, since push_back may reallocate; Build
    // fills each shape before adding the next.
    return shapes.back();
}

std::vector<BrickType>& BrickCatalogue::Types() { return g_catalogue; }

void BrickCatalogue::Build() {
    // A second Build is a no-op until Destroy empties the catalogue.
    if (!g_catalogue.empty()) return;
    for (const TypeDef& def : CatalogueTable()) {
        g_catalogue.push_back(BrickType(def.typeId, def.designId));
        // Taken after push_back and used only within this iteration, before the next push_back can
        // move the element.
        BrickType& type = g_catalogue.back();
        for (const std::vector<CellDef>& cells : def.shapes) {
            BrickShape& shape = type.AddShape();
            for (const CellDef& c : cells) {
                shape.AddCell(BrickCell::Create(c.kind, c.category, c.dx, c.dy, c.dz));
            }
            shape.ComputeFaceFlags();
        }
        for (int32_t rotation = 0; rotation < 4; ++rotation) {
            // Offsets given in cells become world units and the height is always 0: type 3
            // rotation 0 gives (-0.5 * kCellWidth, 0, 1.5 * kCellWidth).
            type.placementOffsets[rotation] = Vector3(def.offsets[rotation][0] * kCellWidth, 0.0 * kCellHeight,
                                                      def.offsets[rotation][1] * kCellWidth);
        }
    }
    Finalize();
}

void BrickCatalogue::Finalize() {
    // Records already in the table (a second Finalize) stay in front of the new ones.
    const uint32_t kept = CellTypeTable::count;
    // The new array holds the old entries followed by the pending ones: a first Build has kept 0
    // and 33 pending, giving a count of 33.
    BrickCell** table = new BrickCell*[kept + g_pendingCellTypes.size()];
    for (uint32_t i = 0; i < kept; ++i) table[i] = CellTypeTable::table[i];
    for (size_t i = 0; i < g_pendingCellTypes.size(); ++i) table[kept + i] = g_pendingCellTypes[i];
    // Only the old array is freed; its records now live on in the new one.
    delete[] CellTypeTable::table;
    CellTypeTable::table = table;
    CellTypeTable::count = kept + static_cast<uint32_t>(g_pendingCellTypes.size());
    g_pendingCellTypes.clear();
}

// The first type with a matching id wins; an unknown id falls back to the first type's first
// shape, and null comes only with an empty catalogue or a first type without shapes.
BrickShape* BrickCatalogue::FindShape(uint8_t typeId, uint8_t rotation) {
    for (BrickType& type : g_catalogue) {
        if (type.typeId == typeId && !type.shapes.empty()) {
            return &type.shapes[rotation % type.shapes.size()];
        }
    }
    if (g_catalogue.empty() || g_catalogue.front().shapes.empty()) return nullptr;
    return &g_catalogue.front().shapes.front();
}

// Frees records both queued and in the table, then drops the catalogue whose shapes pointed at
// them; with the counter back at 0 a later Build numbers again from 1.
void BrickCatalogue::Destroy() {
    for (BrickCell* cell : g_pendingCellTypes) delete cell;
    g_pendingCellTypes.clear();
    if (CellTypeTable::table != nullptr) {
        for (uint32_t i = 0; i < CellTypeTable::count; ++i) delete CellTypeTable::table[i];
        delete[] CellTypeTable::table;
        CellTypeTable::table = nullptr;
    }
    CellTypeTable::count = 0;
    g_catalogue.clear();
    g_cellTypeCounter = 0;
}

}  // namespace Tav
