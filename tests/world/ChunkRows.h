#pragma once
// Test support: the chunk store's rows taken as whole vectors and single
// statements, built on the codec that the store itself uses
// (world/ChunkStoreCodec.h): InflateChunkFrame, DecodeChunkRowInto,
// FormatChunkRowStatement, StoreGroups and LoadChunkRowInto.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "world/ChunkStoreCodec.h"
#include "world/sql/SqlDatabase.h"

namespace Tav {

// InflateChunkFrame into a vector: on success raw holds exactly
// expectedRawLength bytes; otherwise it is empty.
inline bool UnframeChunkData(const unsigned char* framed, std::size_t m, std::uint32_t expectedRawLength,
                             std::vector<unsigned char>& raw, std::string& error)
{
    raw.resize(expectedRawLength);
    if (InflateChunkFrame(framed, m, expectedRawLength, raw.data(), error)) return true;
    raw.clear();
    return false;
}

// DecodeChunkRowInto into a vector, as UnframeChunkData.
inline bool DecodeChunkRow(const char* text, std::size_t length, std::uint32_t expectedRawLength,
                           std::vector<unsigned char>& raw, std::string& error)
{
    raw.resize(expectedRawLength);
    if (DecodeChunkRowInto(text, length, expectedRawLength, raw.data(), error)) return true;
    raw.clear();
    return false;
}

// Stores one chunk's raw bytes under its key: one statement, one commit.
// Raises SqlException when the database is closed or the statement fails.
inline void StoreChunkRow(SqlDatabase& db, int cx, int cy, int cz, const unsigned char* raw, std::size_t n)
{
    SqlBuffer statement;
    db.ExecDml(FormatChunkRowStatement(statement, cx, cy, cz, raw, n));
}

// StoreGroups of one group: the statements in their order inside one
// transaction (one commit for all of them), committed as mode says. No other
// thread may run statements on the connection during the call.
inline StoredRows StoreRows(SqlDatabase& db, const std::vector<SqlBuffer>& statements, StoreMode mode)
{
    std::vector<StoreGroup> groups(1);
    groups[0].statements = &statements;
    groups[0].ready = statements.size();
    groups[0].mode = mode;
    return StoreGroups(db, groups)[0];
}

// LoadChunkRowInto into a vector, which holds the bytes only when Loaded.
inline ChunkRowStatus LoadChunkRow(SqlDatabase& db, int cx, int cy, int cz, std::uint32_t expectedRawLength,
                                   std::vector<unsigned char>& raw, std::string& error)
{
    raw.resize(expectedRawLength);
    const ChunkRowStatus status = LoadChunkRowInto(db, cx, cy, cz, expectedRawLength, raw.data(), error);
    if (status != ChunkRowStatus::Loaded) raw.clear();
    return status;
}

}  // namespace Tav
