// The undo records of design imports: each sender's last record, kept
// within a bound of records and of bytes, the oldest imports dropped first.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/server/ImportRecords.h"

namespace {

using Tav::ImportRecord;
using Tav::ImportRecords;

// A record of a design of n bricks, told apart by its origin's x.
ImportRecord RecordOf(size_t bricks, int tag)
{
    ImportRecord record;
    record.design.bricks.resize(bricks);
    // The origin's x carries the tag, so a found record can be traced back to the put that made
    // it; tags count from 1 in put order.
    record.origin = Tav::Vector3i(tag, 0, 0);
    return record;
}

// Gives a record's byte size in the same unit as Bytes(), so the cases can state their byte bounds
// in records of a given size.
size_t BytesOf(size_t bricks) { return ImportRecords::RecordBytes(RecordOf(bricks, 0)); }

TEST(ImportRecords, KeepTheLastRecordOfEachSenderAndDropTheOldestBeyondTheirBounds)
{
    struct Put {
        uint64_t sender;
        size_t bricks;
    };
    struct Case {
        const char* what;
        ImportRecords::Limits limits;
        std::vector<Put> puts;
        std::set<uint64_t> kept;
    };
    // A byte bound of 2^30 is never reached here, so in those cases only the count bound acts.
    const size_t many = 1u << 30;
    // Limits are {count, bytes}, and kept lists the senders still found at the end. Example for
    // "too many bytes": the bound is 2×B(100). Putting 3 (10 bricks) makes 210, which drops 1.
    // Putting 4 (100 bricks) makes 210 again, which drops 2. That leaves {3, 4}.
    const Case cases[] = {
        {"within both bounds", {4, many}, {{1, 3}, {2, 3}, {3, 3}}, {1, 2, 3}},
        {"one record too many: the oldest goes", {3, many}, {{1, 3}, {2, 3}, {3, 3}, {4, 3}}, {2, 3, 4}},
        {"a new import makes its sender the newest", {3, many}, {{1, 3}, {2, 3}, {3, 3}, {1, 3}, {4, 3}}, {3, 1, 4}},
        {"too many bytes: the oldest go until they fit", {10, 2 * BytesOf(100)},
         {{1, 100}, {2, 100}, {3, 10}, {4, 100}}, {3, 4}},
        {"a large design pushes out several", {10, BytesOf(300) + BytesOf(10)},
         {{1, 10}, {2, 10}, {3, 10}, {4, 300}}, {3, 4}},
        {"the newest stays even alone beyond the bytes", {10, BytesOf(10)}, {{1, 10}, {2, 1000}}, {2}},
        {"a replaced record gives its bytes back", {10, BytesOf(100) + BytesOf(10)},
         {{1, 100}, {2, 10}, {1, 5}, {3, 80}}, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        ImportRecords records(c.limits);
        int tag = 0;
        // Pre-incrementing makes each tag the 1-based index of its put, which the search below
        // recomputes.
        for (const Put& put : c.puts) records.Put(Net::Guid(put.sender), RecordOf(put.bricks, ++tag));
        EXPECT_EQ(records.Count(), c.kept.size()) << c.what;
        size_t bytes = 0;
        // Senders 1 to 4 cover every sender in the cases, so records that were dropped are checked
        // too.
        for (uint64_t sender = 1; sender <= 4; ++sender) {
            const ImportRecord* record = records.Find(Net::Guid(sender));
            EXPECT_EQ(record != nullptr, c.kept.count(sender) == 1) << c.what << ": sender " << sender;
            if (!record) continue;
            bytes += ImportRecords::RecordBytes(*record);
            // The sender's last record, as it was put.
            int last = 0;
            // For a kept sender, last is nonzero, so c.puts[last - 1] is that sender's final put.
            for (size_t i = 0; i < c.puts.size(); ++i)
                if (c.puts[i].sender == sender) last = static_cast<int>(i) + 1;
            EXPECT_EQ(record->origin.x, last) << c.what << ": sender " << sender;
            EXPECT_EQ(record->design.bricks.size(), c.puts[last - 1].bricks) << c.what;
        }
        // The total must equal the sum over kept records; a replaced record whose bytes were not
        // given back would break this.
        EXPECT_EQ(records.Bytes(), bytes) << c.what;
        // Only the newest record alone may exceed the byte bound. In the case with bound B(10),
        // the 1000-brick put stays on its own.
        EXPECT_LE(records.Bytes(), std::max(c.limits.bytes, BytesOf(c.puts.back().bricks))) << c.what;
    }
}

TEST(ImportRecords, AnUndoTakesTheRecordAndLeavesTheEmptyOne)
{
    ImportRecords records({3, 1u << 30});
    records.Put(Net::Guid(7), RecordOf(50, 1));
    records.Put(Net::Guid(8), RecordOf(5, 2));
    // Sender 9 has no record, so Take gives an empty optional.
    EXPECT_FALSE(records.Take(Net::Guid(9)));

    const std::optional<ImportRecord> taken = records.Take(Net::Guid(7));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->design.bricks.size(), 50u);
    EXPECT_EQ(taken->origin.x, 1);
    ASSERT_NE(records.Find(Net::Guid(7)), nullptr);  // the key stays, with the empty record
    EXPECT_TRUE(records.Find(Net::Guid(7))->design.bricks.empty());
    // The empty record left after the undo still counts its own size, BytesOf(0).
    EXPECT_EQ(records.Bytes(), BytesOf(0) + BytesOf(5));
    const std::optional<ImportRecord> again = records.Take(Net::Guid(7));
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->design.bricks.empty());

    // The undo keeps the sender's age: 7 is still the oldest.
    records.Put(Net::Guid(9), RecordOf(1, 3));
    // This is the fourth key with a count bound of 3, so the oldest, 7, goes even though its
    // record is empty.
    records.Put(Net::Guid(10), RecordOf(1, 4));
    EXPECT_EQ(records.Find(Net::Guid(7)), nullptr);
    EXPECT_NE(records.Find(Net::Guid(8)), nullptr);
}

}  // namespace
