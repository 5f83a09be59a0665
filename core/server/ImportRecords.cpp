/*
 * Holds one undo record per sender GUID, bounded by a record count and a byte total. records_ maps
 * each GUID to its record, its counted bytes and an iterator into ages_, which lists senders from
 * the oldest import to the newest. bytes_ is the running sum of the entries' counts. Put, Take and
 * Drop each keep all three in step.
 */
#include "core/server/ImportRecords.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace Tav {

// A record limit of 0 becomes 1, so the record just put always fits.
ImportRecords::ImportRecords(Limits limits) : limits_(limits) { limits_.records = std::max<size_t>(limits_.records, 1); }

size_t ImportRecords::RecordBytes(const ImportRecord& record)
{
    // Counts capacity rather than size, which is why Put shrinks the bricks first.
    return kRecordOverheadBytes + record.design.bricks.capacity() * sizeof(LxfmlBrick);
}

void ImportRecords::Put(Net::Guid sender, ImportRecord record)
{
    // The parse may have left room beyond its bricks; a record keeps none.
    record.design.bricks.shrink_to_fit();
    const auto old = records_.find(sender.g);
    // The old entry is removed so that the sender moves to the back of ages_ as the newest.
    if (old != records_.end()) Drop(old);
    ages_.push_back(sender.g);
    Entry entry;
    entry.bytes = RecordBytes(record);
    entry.record = std::move(record);
    entry.age = std::prev(ages_.end());
    bytes_ += entry.bytes;
    records_.emplace(sender.g, std::move(entry));
    // The newest is last in ages_, so it is never the one dropped.
    while (records_.size() > 1 && (records_.size() > limits_.records || bytes_ > limits_.bytes))
        Drop(records_.find(ages_.front()));
}

std::optional<ImportRecord> ImportRecords::Take(Net::Guid sender)
{
    const auto it = records_.find(sender.g);
    if (it == records_.end()) return std::nullopt;
    // The entry stays in place with an empty design, and its count drops to the overhead alone.
    ImportRecord taken = std::exchange(it->second.record, ImportRecord());
    bytes_ -= it->second.bytes;
    it->second.bytes = RecordBytes(it->second.record);
    bytes_ += it->second.bytes;
    return taken;
}

const ImportRecord* ImportRecords::Find(Net::Guid sender) const
{
    const auto it = records_.find(sender.g);
    return it == records_.end() ? nullptr : &it->second.record;
}

void ImportRecords::Drop(std::unordered_map<uint64_t, Entry>::iterator it)
{
    bytes_ -= it->second.bytes;
    // ages_ is erased before records_, because the iterator stored in the entry is still needed.
    ages_.erase(it->second.age);
    records_.erase(it);
}

}  // namespace Tav
