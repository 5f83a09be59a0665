// The chunk store of the chunk manager: the store queue and its thread, the
// retries, the copies of chunks as last stored and the show order, damaged
// rows, and loading and decoding rows (see world/ChunkStore.h). Residency and
// eviction: world/ChunkResidency.cpp; the worker's turns:
// world/ChunkRequestTurns.cpp; the owner: world/ServerChunker.cpp.
#include "world/ChunkStore.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <iterator>

#include "core/ConsoleOutput.h"
#include "core/OutsideWaits.h"
#include "net/BigEndian.h"
#include "world/ChunkMessage.h"
#include "world/ScratchBuffers.h"
#include "world/sql/SqlException.h"

namespace Tav {

namespace {

// The non-empty cells of a serialised cell form.
uint32_t CountNonEmptyCells(const unsigned char* cells)
{
    uint32_t n = 0;
    for (size_t i = 0; i < kSerializedChunkBytes; i += 3) n += (cells[i] | cells[i + 1]) != 0;
    return n;
}

// The time now in UTC, "YYYY-MM-DD HH:MM:SS.fff": the form, and the
// precision, of SQLite's strftime('%Y-%m-%d %H:%M:%f'), which writes the
// time a damaged row is kept beside the time it was found.
std::string UtcNowText()
{
    const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis = now.time_since_epoch().count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03lld", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long long>(millis));
    return text;
}

constexpr int kSqliteBusy = 5;

}  // namespace

ChunkStore::ChunkStore(std::mutex& octree, IChunkHost* host, const std::string& databaseFile)
    : octree_(octree), host_(host)
{
    // Every wait of the connection for another program's lock, the start's
    // check included, ends when the close says so.
    database_.SetBusyCut([this] { return WaitsCut(); });
    OpenChunkStore(database_, databaseFile);
    databaseFile_ = databaseFile;
    storeThread_ = std::thread(&ChunkStore::ThreadMain, this);
}

ChunkStore::~ChunkStore()
{
    {
        std::lock_guard<std::mutex> lock(storeMutex_);
        storeStopping_ = true;
    }
    storeWake_.notify_all();
    storeDone_.notify_all();
    if (storeThread_.joinable()) storeThread_.join();
}

std::string ChunkStore::LocationKey(int32_t cx, int32_t cy, int32_t cz)
{
    char text[48];
    std::snprintf(text, sizeof text, "%d,%d,%d", cx, cy, cz);
    return text;
}

void ChunkStore::ReportError(const char* what, int32_t cx, int32_t cy, int32_t cz, const std::string& text)
{
    PrintConsoleLine(std::string(what) + " chunk " + LocationKey(cx, cy, cz) + ": " + text);
}

// ------------------------------------------------------- what is shown

void ChunkStore::CellsChangingLocked(Chunk& chunk)
{
    auto [it, first] = shown_.try_emplace(&chunk);
    if (first) {
        // Nothing of it is unstored: the cells as they are now are on disk
        // (or, for a chunk without a row, are what loading it gives).
        it->second.cells.resize(kSerializedChunkBytes);
        chunk.SerializeCells(it->second.cells.data());
        it->second.nonEmpty = chunk.nonEmptyCount;
    }
    it->second.changed = true;
}

uint32_t ChunkStore::AppendShownEntries(const TouchedSet& chunks, Net::BitStream& body, uint64_t* shownAt)
{
    uint32_t count = 0;
    std::lock_guard<std::mutex> cells(octree_);
    if (shownAt) *shownAt = showSerial_;
    for (const Chunk* chunk : chunks) {
        const auto shown = shown_.find(const_cast<Chunk*>(chunk));
        if (shown == shown_.end()) {
            if (chunk->nonEmptyCount == 0) continue;
            AppendChunkEntry(*chunk, body);
        } else {
            if (shown->second.nonEmpty == 0) continue;
            AppendChunkEntry(chunk->cx, chunk->cy, chunk->cz, shown->second.cells.data(), body);
        }
        ++count;
    }
    return count;
}

void ChunkStore::SendShownChunks(const TouchedSet& chunks, const std::function<void(const Net::BitStream&)>& send)
{
    // Compressing hundreds of chunks takes long, so the message is first
    // built outside the show order, which every broadcast waits for. If a
    // store has changed what one of its chunks shows since, that store's
    // broadcast may be out already: the message is built again, this time
    // under the order, so that no newer broadcast can pass it.
    for (bool holding = false;; holding = true) {
        std::unique_lock<std::mutex> order(showOrderMutex_, std::defer_lock);
        if (holding) order.lock();
        Net::BitStream body;
        uint64_t shownAt = 0;
        const uint32_t count = AppendShownEntries(chunks, body, &shownAt);
        if (count == 0) return;
        Net::BitStream message;
        WriteChunkDataMessage(count, body, message);
        if (!holding) {
            order.lock();
            std::unique_lock<std::mutex> cells(octree_);
            const bool changed = std::any_of(chunks.begin(), chunks.end(),
                                             [shownAt](const Chunk* chunk) { return chunk->shownSerial > shownAt; });
            cells.unlock();
            if (changed) continue;
        }
        send(message);
        return;
    }
}

bool ChunkStore::KeepsResidentLocked(Chunk* chunk) const
{
    return unstored_.count(chunk) != 0 || shown_.count(chunk) != 0;
}

bool ChunkStore::ShowsAnyCellLocked(const Chunk& chunk) const
{
    const auto shown = shown_.find(const_cast<Chunk*>(&chunk));
    return (shown == shown_.end() ? chunk.nonEmptyCount : shown->second.nonEmpty) != 0;
}

// ------------------------------------------------------------- store queue

uint64_t ChunkStore::QueueLocked(const std::vector<Chunk*>& chunks, StoreMode mode, bool show, bool retry,
                                Net::Guid sender, TouchedSet* stored, bool evenWhenClosed)
{
    // The store closes under storeMutex_ and the octree mutex is held here,
    // so a job either is queued before the close (and Stop waits for it) or
    // is refused.
    if (!evenWhenClosed && !IsOpen()) return 0;
    StoreJob job;
    job.chunks = chunks;
    job.coordinates.reserve(chunks.size());
    job.cells.resize(chunks.size() * kSerializedChunkBytes);
    for (size_t i = 0; i < chunks.size(); ++i) {
        job.coordinates.push_back(chunks[i]->Coordinates());
        chunks[i]->SerializeCells(job.cells.data() + i * kSerializedChunkBytes);
        // This copy holds every change made so far.
        const auto shown = shown_.find(chunks[i]);
        if (shown != shown_.end()) shown->second.changed = false;
    }
    if (!damagedRows_.empty()) {
        job.damagedFound.resize(chunks.size());
        for (size_t i = 0; i < chunks.size(); ++i) {
            const auto damaged = damagedRows_.find(LocationKey(chunks[i]->cx, chunks[i]->cy, chunks[i]->cz));
            if (damaged != damagedRows_.end()) job.damagedFound[i] = damaged->second;
        }
    }
    job.mode = mode;
    job.show = show;
    job.retry = retry;
    job.counted = sender != Net::UNASSIGNED_GUID;
    job.peer = sender.g;
    job.stored = stored;
    // Queued, a chunk stays resident until its copy is handled.
    for (Chunk* chunk : chunks) ++unstored_[chunk].queued;
    unstoredCount_.store(unstored_.size());
    size_t failed = 0;
    for (const auto& [chunk, state] : unstored_) failed += state.failed && state.queued == 0;
    failedCount_.store(failed);

    const size_t weight = std::max<size_t>(chunks.size(), 1);
    uint64_t number = 0;
    {
        std::lock_guard<std::mutex> lock(storeMutex_);
        // WorkerStopped closes the store under the octree mutex as well, so
        // it is still open here.
        number = job.number = ++lastQueued_;
        queuedChunks_ += weight;
        if (job.counted) queuedChunksOfPeer_[job.peer] += weight;
        storeQueue_.push_back(std::move(job));
    }
    storeWake_.notify_one();
    return number;
}

uint64_t ChunkStore::QueueUnstoredLocked(bool show, TouchedSet* stored, bool evenWhenClosed)
{
    std::vector<Chunk*> failed;
    for (const auto& [chunk, state] : unstored_)
        if (state.failed && state.queued == 0) failed.push_back(chunk);
    if (failed.empty()) return 0;
    std::sort(failed.begin(), failed.end());  // the order of a set of them
    return QueueLocked(failed, StoreMode::AllOrNothing, show, true, Net::UNASSIGNED_GUID, stored, evenWhenClosed);
}

bool ChunkStore::HasRoom(Net::Guid sender)
{
    std::lock_guard<std::mutex> lock(storeMutex_);
    const auto it = queuedChunksOfPeer_.find(sender.g);
    return it == queuedChunksOfPeer_.end() || it->second < kMaxQueuedChunksPerPeer;
}

void ChunkStore::AwaitRoom()
{
    std::unique_lock<std::mutex> lock(storeMutex_);
    storeDone_.wait(lock, [this] { return queuedChunks_ < kMaxQueuedChunks || storeStopping_ || storeClosed_; });
}

bool ChunkStore::IsOpen()
{
    std::lock_guard<std::mutex> lock(storeMutex_);
    return !storeClosed_;
}

void ChunkStore::AwaitStore(uint64_t number)
{
    std::unique_lock<std::mutex> lock(storeMutex_);
    storeDone_.wait(lock, [this, number] { return lastHandled_ >= number; });
}

void ChunkStore::AwaitStores()
{
    uint64_t last = 0;
    {
        std::lock_guard<std::mutex> lock(storeMutex_);
        last = lastQueued_;
    }
    AwaitStore(last);
}

TouchedSet ChunkStore::StoreChunks(const TouchedSet& chunks, StoreMode mode)
{
    if (chunks.empty()) return {};
    TouchedSet stored;
    uint64_t number = 0;
    {
        std::lock_guard<std::mutex> cells(octree_);
        number = QueueLocked(std::vector<Chunk*>(chunks.begin(), chunks.end()), mode, false, false,
                                  Net::UNASSIGNED_GUID, &stored);
    }
    AwaitStore(number);
    return stored;
}

bool ChunkStore::StoreUnstored(bool broadcast, bool evenWhenClosed)
{
    if (unstoredCount_.load() == 0) return true;
    {
        std::lock_guard<std::mutex> cells(octree_);
        QueueUnstoredLocked(broadcast, nullptr, evenWhenClosed);
    }
    AwaitStores();
    return unstoredCount_.load() == 0;
}

void ChunkStore::RetryUnstoredWhenDue()
{
    if (failedCount_.load() == 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < nextStoreRetry_) return;
    {
        std::lock_guard<std::mutex> cells(octree_);
        QueueUnstoredLocked(true, nullptr);
    }
    // The first retry comes on the next step; while the disk keeps failing,
    // the pause doubles up to half a minute.
    const uint32_t failures = failedRetries_.load();
    const auto delay = failures == 0 ? std::chrono::milliseconds(0)
                                     : std::min<std::chrono::milliseconds>(
                                           std::chrono::milliseconds(30000),
                                           std::chrono::milliseconds(250) * (1u << std::min<uint32_t>(failures - 1, 7)));
    nextStoreRetry_ = now + delay;
}

void ChunkStore::Open()
{
    std::lock_guard<std::mutex> lock(storeMutex_);
    storeClosed_ = false;
    stopDeadline_.store(0);
    stopWaitTold_.store(false);
}

bool ChunkStore::WaitsCut() const
{
    if (OutsideWaitsCut()) return true;
    const int64_t deadline = stopDeadline_.load();
    return deadline != 0 && std::chrono::steady_clock::now().time_since_epoch().count() >= deadline;
}

void ChunkStore::FoundLocked()
{
    if (!IsOpen()) {
        storeFoundLocked_.store(true);
        TellCloseWaitsForLock();
    } else if (!storeFoundLocked_.exchange(true)) {
        PrintConsoleLine(databaseFile_ +
                         " is locked by another program; edits wait for it, and are shown once they are stored");
    }
}

void ChunkStore::TellCloseWaitsForLock()
{
    if (stopWaitTold_.exchange(true)) return;
    PrintConsoleLine(databaseFile_ + " is locked by another program; the shut-down waits for it (" +
                     SecondsText(database_.BusyTimeout()) +
                     " at most) to store the edits that wait; Ctrl-C or SIGTERM ends the wait, and those edits are "
                     "lost");
}

void ChunkStore::Close(bool workerEnded)
{
    // No edit is stored from here on; everything queued before is stored (or
    // reported) before the chunks go.
    {
        std::lock_guard<std::mutex> cells(octree_);
        std::lock_guard<std::mutex> lock(storeMutex_);
        storeClosed_ = true;
    }
    storeDone_.notify_all();  // an import waiting for room goes on, and is refused
    // A store that waits for another program's lock waits no longer than
    // the busy time-out from here, all that is left together, and a signal
    // ends the wait at once (the process's outside waits are cut).
    stopDeadline_.store((std::chrono::steady_clock::now() + std::chrono::milliseconds(database_.BusyTimeout()))
                            .time_since_epoch()
                            .count());
    if (storeFoundLocked_.load() && unstoredCount_.load() > 0) TellCloseWaitsForLock();
    AwaitStores();
    // What failed before is tried once more; nothing of it is shown, the
    // peers are about to be disconnected.
    const bool all = StoreUnstored(false, true);
    lostAtStop_.store(all ? 0 : unstoredCount_.load());
    if (!all) {
        PrintConsoleLine(std::to_string(unstoredCount_.load()) +
                  " chunk(s) could not be stored before the world was unloaded; their latest changes are lost");
    }
    if (!workerEnded) return;  // the worker may still walk its lists
    std::lock_guard<std::mutex> cells(octree_);
    unstored_.clear();
    shown_.clear();
    damagedRows_.clear();
    unstoredCount_.store(0);
    failedCount_.store(0);
    failedRetries_.store(0);
    nextStoreRetry_ = {};
}

// ------------------------------------------------------------ store thread

void ChunkStore::ThreadMain()
{
    std::vector<StoreJob> batch;
    std::unique_lock<std::mutex> lock(storeMutex_);
    for (;;) {
        storeWake_.wait(lock, [this] { return storeStopping_ || !storeQueue_.empty(); });
        if (storeQueue_.empty()) return;  // stopping, and everything is stored
        // Everything queued goes into one transaction.
        batch.assign(std::make_move_iterator(storeQueue_.begin()), std::make_move_iterator(storeQueue_.end()));
        storeQueue_.clear();
        lock.unlock();
        StoreBatch(batch);
        lock.lock();
        for (const StoreJob& job : batch) {
            const size_t weight = std::max<size_t>(job.chunks.size(), 1);
            queuedChunks_ -= weight;
            if (!job.counted) continue;
            auto it = queuedChunksOfPeer_.find(job.peer);
            if (it != queuedChunksOfPeer_.end() && (it->second -= weight) == 0) queuedChunksOfPeer_.erase(it);
        }
        lastHandled_ = batch.back().number;
        batch.clear();
        storeDone_.notify_all();
    }
}

void ChunkStore::StoreBatch(std::vector<StoreJob>& batch)
{
    // The statements are made before the transaction begins, in a room of
    // this thread's own.
    std::vector<std::vector<SqlBuffer>> statements(batch.size());
    std::vector<std::vector<std::string>> before(batch.size());
    std::vector<StoreGroup> groups(batch.size());
    size_t rows = 0;
    for (size_t i = 0; i < batch.size(); ++i) {
        const StoreJob& job = batch[i];
        StoreGroup& group = groups[i];
        statements[i].resize(job.chunks.size());
        group.statements = &statements[i];
        group.mode = job.mode;
        if (!job.damagedFound.empty()) {
            before[i].resize(job.chunks.size());
            group.before = &before[i];
        }
        try {
            for (; group.ready < job.chunks.size(); ++group.ready) {
                const Vector3i& c = job.coordinates[group.ready];
                // A damaged row is kept before its chunk's row replaces it.
                if (!job.damagedFound.empty() && !job.damagedFound[group.ready].empty())
                    before[i][group.ready] = FormatKeepDamagedRow(c.x, c.y, c.z, job.damagedFound[group.ready]);
                FormatChunkRowStatement(statements[i][group.ready], c.x, c.y, c.z,
                                        job.cells.data() + group.ready * kSerializedChunkBytes, kSerializedChunkBytes,
                                        storeRoom_);
            }
        } catch (const SqlException& e) {
            group.error = e.ErrorMessage();
        } catch (const std::exception& e) {
            group.error = e.what();
        }
        rows += job.chunks.size();
    }
    if (rows > 0) storeTransactions_.fetch_add(1);
    // While another program holds the file, the store waits for it (a wait
    // at most the busy time-out, cut short by the stop) without holding the
    // connection, so that loads go on meanwhile; the console is told once.
    StoreWait wait;
    wait.cut = [this] { return WaitsCut(); };
    wait.locked = [this] { FoundLocked(); };
    wait.tellAfter = kTellLockedAfter;
    const std::vector<StoredRows> results = StoreGroups(database_, groups, &connectionMutex_, &wait);
    if (storeFoundLocked_.load() && std::any_of(results.begin(), results.end(),
                                                 [](const StoredRows& r) { return r.count > 0; })) {
        // Committed: the lock has gone.
        storeFoundLocked_.store(false);
        PrintConsoleLine(databaseFile_ + " is free again; the edits that waited for it are stored");
    }

    // In the show order from before what the chunks show changes to after
    // the broadcasts of the edits that changed it: an answer built before
    // these commits cannot be sent after their broadcasts (SendShownChunks),
    // and none can be sent between the change and the broadcasts, where it
    // would show a later state of a chunk than the broadcasts that follow it.
    std::lock_guard<std::mutex> order(showOrderMutex_);
    // What is stored now, and what is not, in the order of the edits.
    std::vector<std::string> lines;
    bool anyFailed = false;
    {
        std::lock_guard<std::mutex> cells(octree_);
        for (size_t i = 0; i < batch.size(); ++i) {
            const StoreJob& job = batch[i];
            for (size_t k = 0; k < job.chunks.size(); ++k) {
                Chunk* chunk = job.chunks[k];
                const Vector3i& c = job.coordinates[k];
                const auto it = unstored_.find(chunk);
                if (it == unstored_.end()) continue;
                Unstored& state = it->second;
                if (state.queued > 0) --state.queued;
                const auto shown = shown_.find(chunk);
                if (k < results[i].count) {
                    if (state.failed)
                        lines.push_back("Stored chunk " + LocationKey(c.x, c.y, c.z) +
                                        " (its earlier store had failed)");
                    state.failed = false;
                    // What is on disk now, and so what answers show.
                    if (shown != shown_.end()) {
                        const unsigned char* copy = job.cells.data() + k * kSerializedChunkBytes;
                        shown->second.cells.assign(copy, copy + kSerializedChunkBytes);
                        shown->second.nonEmpty = CountNonEmptyCells(copy);
                        chunk->shownSerial = ++showSerial_;
                    }
                    if (!job.damagedFound.empty() && !job.damagedFound[k].empty()) {
                        const auto damaged = damagedRows_.find(LocationKey(c.x, c.y, c.z));
                        if (damaged != damagedRows_.end() && damaged->second == job.damagedFound[k]) {
                            damagedRows_.erase(damaged);
                            lines.push_back("The damaged row of chunk " + LocationKey(c.x, c.y, c.z) +
                                            " was kept in the table " + kDamagedRowsTable + " of " + databaseFile_ +
                                            " before the chunk was stored afresh");
                        }
                    }
                } else {
                    // Said when the chunk's store first fails, and again only
                    // when it fails for another reason: not at every retry.
                    if (!state.failed || state.error != results[i].error)
                        lines.push_back("Cannot store chunk " + LocationKey(c.x, c.y, c.z) + ": " +
                                        results[i].error + " (kept in memory, stored again later)");
                    state.failed = true;
                    state.error = results[i].error;
                }
                if (state.queued == 0 && !state.failed) {
                    unstored_.erase(it);
                    // Stored as it is now: answers show the chunk itself again.
                    if (shown != shown_.end() && !shown->second.changed) shown_.erase(shown);
                }
            }
        }
        size_t failed = 0;
        for (const auto& [chunk, state] : unstored_) {
            anyFailed = anyFailed || state.failed;
            failed += state.failed && state.queued == 0;
        }
        unstoredCount_.store(unstored_.size());
        failedCount_.store(failed);
    }
    for (const std::string& line : lines) PrintConsoleLine(line);
    for (size_t i = 0; i < batch.size(); ++i) {
        if (!batch[i].retry) continue;
        if (results[i].count == batch[i].chunks.size())
            failedRetries_.store(0);
        else
            failedRetries_.fetch_add(1);
    }
    if (!anyFailed) failedRetries_.store(0);

    for (size_t i = 0; i < batch.size(); ++i) {
        StoreJob& job = batch[i];
        const size_t stored = results[i].count;
        if (job.stored) job.stored->insert(job.chunks.begin(), job.chunks.begin() + static_cast<std::ptrdiff_t>(stored));
        if (!job.show || !host_) continue;
        // An edit's message goes out also when none of its chunks was stored
        // (a message of no chunks); a retry that stored nothing has nothing
        // to show.
        if (job.retry && stored == 0) continue;
        // Exactly the copies that were stored, whatever the chunks hold now.
        Net::BitStream body;
        for (size_t k = 0; k < stored; ++k) {
            const Vector3i& c = job.coordinates[k];
            AppendChunkEntry(c.x, c.y, c.z, job.cells.data() + k * kSerializedChunkBytes, body);
        }
        host_->SendChunkEntries(static_cast<uint32_t>(stored), body,
                                Net::AddressOrGuid(Net::UNASSIGNED_GUID, Net::UNASSIGNED_SYSTEM_ADDRESS),
                                Net::HIGH_PRIORITY, true);
    }
}

void ChunkStore::CloseDatabase()
{
    std::lock_guard<std::mutex> connection(connectionMutex_);
    if (database_.IsOpen()) database_.Close();
}

Chunk* ChunkStore::LoadChunk(int32_t cx, int32_t cy, int32_t cz, const std::function<Chunk*()>& newChunk, bool& failed)
{
    ChunkRowStatus status = ChunkRowStatus::Failed;
    std::string error;
    int failureCode = 0;
    Chunk* chunk = nullptr;
    {
        // One query under the connection's mutex: the store thread's
        // statements wait for it, and it for at most one of theirs. A query
        // between them sees that transaction's rows, but only of chunks that
        // stay resident until it ends (their changes are unstored), which
        // are never loaded.
        std::unique_lock<std::mutex> store(connectionMutex_);
        ScratchBufferLock rawLock(ScratchBuffer::Decompress);
        std::vector<unsigned char> heap;
        unsigned char* raw = rawLock.Room(kStoredChunkRawLength, heap);
        try {
            // The worker answers every client: it never waits long for
            // another program's lock, and once a load has found the file
            // locked the next ones do not wait at all until one gets through.
            // (The limit is the connection's: it ends with the query, under
            // the connection's mutex.)
            const SqlDatabase::WaitLimit wait(database_, loadsFoundLocked_ ? 0 : kLoadBusyWaitMs);
            status = LoadChunkRowInto(database_, cx, cy, cz, kStoredChunkRawLength, raw, error, &failureCode);
        } catch (const std::exception& e) {
            error = e.what();
        }
        store.unlock();
        if (status == ChunkRowStatus::Loaded) {
            // Filled before it is filed, so that no other thread sees it half made.
            chunk = newChunk();
            Net::BitStream in(raw, kStoredChunkRawLength, false);
            chunk->Deserialize(in);
        }
    }
    if (status != ChunkRowStatus::Failed) {
        loadsFoundLocked_ = false;
        lockedLoads_.clear();
    }
    switch (status) {
    case ChunkRowStatus::Loaded:
        return chunk;
    case ChunkRowStatus::Missing:
        return nullptr;
    case ChunkRowStatus::Damaged: {
        // The row was read and cannot be used: the chunk is generated for
        // this run, and its row stays as it is until an edit stores the
        // chunk, which first moves the row to the table of damaged rows.
        {
            std::lock_guard<std::mutex> cells(octree_);
            damagedRows_.emplace(LocationKey(cx, cy, cz), UtcNowText());
        }
        ReportError("Cannot load", cx, cy, cz,
                         error + " (a damaged row: the chunk is generated instead; the row is kept in the table " +
                             kDamagedRowsTable + " when the chunk is next stored)");
        return nullptr;
    }
    case ChunkRowStatus::Failed:
        break;
    }
    // The row may hold edits: nothing may stand in for it. The chunk stays
    // away until the database can be read. While another program holds it
    // locked, that is said once for each chunk, not each time it is asked
    // for again meanwhile.
    const bool locked = failureCode == kSqliteBusy;
    if (!locked) lockedLoads_.clear();
    if (!locked || lockedLoads_.insert(LocationKey(cx, cy, cz)).second)
        ReportError("Cannot load", cx, cy, cz, error + " (the chunk is left out until world.db can be read)");
    loadsFoundLocked_ = locked;
    failed = true;
    return nullptr;
}

bool ChunkStore::DecompressChunk(Net::BitStream& in, Net::BitStream& out)
{
    if (in.GetReadOffset() % 8 != 0) return false;
    const size_t offset = in.GetReadOffset() / 8;
    const size_t available = in.GetNumberOfBytesUsed() - offset;
    if (available < kChunkFrameHeaderSize) return false;
    const unsigned char* framed = in.GetData() + offset;
    // The frame's own length, or what the stream holds when it claims more
    // (InflateChunkFrame then refuses it).
    const size_t m = std::min<size_t>(available, kChunkFrameHeaderSize + size_t(Net::LoadU32BE(framed)));

    ScratchBufferLock rawLock(ScratchBuffer::Decompress);
    std::vector<unsigned char> heap;
    unsigned char* raw = rawLock.Room(kStoredChunkRawLength, heap);
    std::string error;
    if (!InflateChunkFrame(framed, m, kStoredChunkRawLength, raw, error)) return false;
    in.IgnoreBytes(m);
    out.WriteBytes(raw, kStoredChunkRawLength);
    return true;
}

}  // namespace Tav
