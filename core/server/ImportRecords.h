#pragma once
// The undo records of design imports: for each sender (by GUID), the last
// design that it imported as Base64 text and where it was stamped.
//
// A record stays after its player has left, so that a client that comes back
// with the same GUID can still take its last design out. What bounds them is
// memory, in a measure that honest play never meets: at most kDefaultLimits
// records (4096 senders) and kDefaultLimits bytes of them (64 MiB: a record
// counts kRecordOverheadBytes and the size of its bricks, about 24 bytes
// each, so 64 MiB hold about 2780 designs of 1000 bricks, or 139 of the
// largest a client may send). Past either bound the records whose last
// import is the oldest go first; the record just made always stays.
//
// Not safe across threads by itself: the server's import mutex guards it.
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <unordered_map>

#include "core/server/DesignImport.h"
#include "net/Types.h"

namespace Tav {

class ImportRecords {
public:
    struct Limits {
        size_t records;  // senders with a record, at most (1 or more)
        size_t bytes;    // RecordBytes of them all, at most
    };
    static constexpr Limits kDefaultLimits{4096, 64u * 1024u * 1024u};
    // What a record counts besides its bricks: the record, its key and its
    // place in the tables, generously.
    static constexpr size_t kRecordOverheadBytes = 128;

    explicit ImportRecords(Limits limits = kDefaultLimits);

    // What a record counts toward the byte bound.
    static size_t RecordBytes(const ImportRecord& record);

    // The sender's record becomes this one, the newest of all; then the
    // oldest others go while a bound is passed.
    void Put(Net::Guid sender, ImportRecord record);
    // The sender's record, which is left as the empty record (the sender
    // keeps its place among the others); nothing when the sender has none.
    std::optional<ImportRecord> Take(Net::Guid sender);
    // The sender's record, or null.
    const ImportRecord* Find(Net::Guid sender) const;

    size_t Count() const { return records_.size(); }
    size_t Bytes() const { return bytes_; }

private:
    struct Entry {
        ImportRecord record;
        size_t bytes = 0;
        std::list<uint64_t>::iterator age;  // its place in ages_
    };
    void Drop(std::unordered_map<uint64_t, Entry>::iterator it);

    Limits limits_;
    std::unordered_map<uint64_t, Entry> records_;  // by the GUID's value
    std::list<uint64_t> ages_;                     // senders, oldest import first
    size_t bytes_ = 0;
};

}  // namespace Tav
