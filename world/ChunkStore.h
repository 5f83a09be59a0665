#pragma once
// The chunk store of the chunk manager: the database connection, the store
// queue with its thread and its retries, the copies of chunks "as last
// stored" that clients are shown and the order of what they are shown, the
// damaged rows, and loading and decoding rows. The chunk manager that owns
// it: world/ServerChunker.h; residency and eviction:
// world/ChunkResidency.h; the worker's turns: world/ChunkRequestTurns.h.
//
// Its locks (their place among the program's others: core/LockOrder.h):
//   connection  (owned) the database connection, for one statement at a
//               time: a load's query, or one statement of the store
//               thread's transaction (so a load waits for at most one
//               statement); while another program holds world.db locked,
//               the store thread waits for the lock between tries, not
//               holding it, and a load gives up after a short wait (see
//               LoadChunk);
//   show order  (owned) held around the send of every message that shows
//               chunks (answers and broadcasts), see SendShownChunks;
//   octree      (BaseChunker's, given to the constructor) guards the chunks
//               whose latest change is not stored, the shown copies and the
//               damaged rows, besides the cells; methods named ...Locked
//               are called with it held, the others take it themselves;
//   store       (owned) the store queue, its counts and numbers; a leaf,
//               taken under the octree by an edit that queues its copies.
//
// What is stored when. An edit changes the cells in memory and queues a copy
// of every chunk that it touched (their cell forms as the edit left them)
// for the store thread, without waiting for the disk. The store thread takes
// everything queued, writes it in one transaction with one commit (each
// edit's chunks all or nothing, as its mode says), and only then sends each
// edit's stored copies to every peer, in the order the edits were made: a
// client sees an edit only once its rows are committed, and never a later
// state of a chunk than the one on disk. Chunks with a queued or failed
// change are kept out of eviction (KeepsResidentLocked). A chunk whose store
// failed keeps its change in memory; the worker queues it again on a later
// step (RetryUnstoredWhenDue; and it is stored at the close), and it is sent
// to every peer once stored; the console shows the failure and the later
// success.
//
// What an answer shows. An answer to a chunk request (and anything else
// that shows a chunk to a client) shows each chunk as it was last stored:
// while a change of the chunk is not on disk (from its first changed cell
// until the store of its latest change has committed; also while that store
// keeps failing) the store keeps a copy of the cells from before that
// change, which each committed copy replaces and which goes once the chunk
// holds nothing unstored. So no client is shown a state that a kill can
// lose; a client learns of an edit from its broadcast. The copies cost one
// serialised cell form per chunk with an unstored change.
//
// Damaged rows. A row that cannot be decoded is not used (the chunk is
// generated for the run), and the store that first replaces it moves its
// bytes, in the same transaction, into the table mapdata_damaged of the
// database (see kDamagedRowsTable), and the console says so.
//
// Every store goes through the store thread, one INSERT OR REPLACE per chunk
// in the set's order (the rows are those that storing each by itself would
// give), each set in a transaction that commits as its mode says, several
// sets queued together in one transaction. Every chunk not stored is
// reported on the console and kept as unstored (see above).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "math/Vector3i.h"
#include "net/BitStream.h"
#include "net/Types.h"
#include "world/Chunk.h"
#include "world/ChunkStoreCodec.h"
#include "world/IChunkHost.h"
#include "world/sql/SqlDatabase.h"

namespace Tav {

class ChunkStore {
public:
    // Each client's share of the store queue: once its queued edits hold
    // this many chunks (an edit that touched none counts as one), an edit
    // that arrives from it is not made (see HasRoom) until the store thread
    // has caught up; other clients are not affected.
    static constexpr size_t kMaxQueuedChunksPerPeer = 32;
    // A design import waits, before it changes anything, while the queue
    // holds this many chunks or more (kept far above what all clients'
    // shares add up to, so that only a stalled disk makes an import wait).
    static constexpr size_t kMaxQueuedChunks = 8192;
    // A load waits this long at most for another program's lock.
    static constexpr int kLoadBusyWaitMs = 100;
    // How long the store waits for another program's lock before the
    // console is told that edits wait for it.
    static constexpr std::chrono::milliseconds kTellLockedAfter{1000};

    // Opens the database and creates the chunk table when it does not exist
    // (a database that cannot be read and written raises ChunkStoreRefused,
    // see OpenChunkStore), then starts the store thread. octree is the
    // chunk manager's octree mutex.
    // host receives the broadcasts of stored copies (null for none).
    ChunkStore(std::mutex& octree, IChunkHost* host, const std::string& databaseFile);
    // Ends the store thread once everything queued is stored.
    ~ChunkStore();
    ChunkStore(const ChunkStore&) = delete;
    ChunkStore& operator=(const ChunkStore&) = delete;

    // ---- Opening and closing (the chunk manager's start and stop) ----
    // The store is open from construction and from each Open, and closed by
    // Close before it stores what is left: from then on every store is
    // refused (its chunks keep their change in memory only and are never
    // shown), so that nothing reaches the store thread, and through it the
    // host, once Close has returned.
    void Open();
    // Closes the store and stores what is still unstored (the chunks are
    // resident; the caller holds no lock). With the worker ended
    // (workerEnded), forgets every chunk it knows too.
    void Close(bool workerEnded);
    bool IsOpen();
    // Chunks whose latest change the last Close could not store (0 when it
    // stored everything, or before any Close).
    size_t ChunksLostAtStop() const { return lostAtStop_.load(); }

    // ---- Queueing stores ----
    // Copies the chunks' cells and queues them to be stored as mode says,
    // and, with show, sent to every peer once stored; a sender's job counts
    // in its share (HasRoom); stored, when given, receives the chunks
    // stored. The caller holds the octree, so that the queue's order is the
    // order of the copies. Returns the job's number; 0 when the store is
    // closed (unless evenWhenClosed: Close's own last store), and nothing
    // was queued.
    uint64_t QueueLocked(const std::vector<Chunk*>& chunks, StoreMode mode, bool show, bool retry, Net::Guid sender,
                         TouchedSet* stored, bool evenWhenClosed = false);
    // Whether an edit of this client may be made now: its share of the store
    // queue is not full. Only the thread that makes the client's edits
    // queues them, so the answer holds until that thread's next edit.
    bool HasRoom(Net::Guid sender);
    // Waits until the queue holds fewer than kMaxQueuedChunks chunks, or the
    // store is closed. The caller holds no lock of the chunk manager.
    void AwaitRoom();
    // Stores the chunks as they are now and waits for it; nothing is shown.
    // Returns the chunks whose rows now hold the cells read here. The chunks
    // must be resident, and the caller holds no lock of the chunk manager.
    TouchedSet StoreChunks(const TouchedSet& chunks, StoreMode mode);
    // Waits until everything queued so far has been stored (or has failed)
    // and shown.
    void AwaitStores();
    // Stores every unstored chunk that is not queued already, in one
    // all-or-nothing transaction, and waits for it; with broadcast, sends
    // them to every peer once stored. True when none is left unstored.
    bool StoreUnstored(bool broadcast = true, bool evenWhenClosed = false);
    // Worker: queues the chunks whose store failed again once their pause is
    // over (the first retry on the next step; the pause doubles, up to half
    // a minute, while the disk keeps failing).
    void RetryUnstoredWhenDue();
    // The number of chunks whose latest change is not stored (queued, or
    // failed and waiting for its retry).
    size_t UnstoredCount() const { return unstoredCount_.load(); }
    // Transactions the store thread has begun (a lone statement counts as
    // one).
    uint64_t StoreTransactions() const { return storeTransactions_.load(); }

    // ---- What clients are shown ----
    // Keeps the chunk's cells as last stored before an edit's first change.
    void CellsChangingLocked(Chunk& chunk);
    // Whether the chunk may not be evicted: it has a change that is not
    // stored, or a shown copy.
    bool KeepsResidentLocked(Chunk* chunk) const;
    // Whether the chunk, as last stored, has a non-empty cell: the test of
    // whether an answer holds it.
    bool ShowsAnyCellLocked(const Chunk& chunk) const;
    // Appends to body the entry (cx, cy, cz, cell form) of each chunk of the
    // set that shows a non-empty cell, as last stored (see above), and
    // returns how many it appended. The chunks are resident; takes the
    // octree. shownAt, when given, receives the point of the store's history
    // that the entries show (see SendShownChunks).
    uint32_t AppendShownEntries(const TouchedSet& chunks, Net::BitStream& body, uint64_t* shownAt = nullptr);
    // Builds the chunk-data message of the set as AppendShownEntries shows
    // it and hands it to send (nothing when no chunk of it shows a cell).
    // The message reaches send in its order with the store thread's
    // broadcasts: a chunk-data message that shows a chunk as stored earlier
    // never follows one that shows it as stored later, so a client is never
    // left with an older state than the one it was sent last. The message
    // is built without holding that order, and built again under it when a
    // store committed a newer copy of one of its chunks meanwhile. The
    // chunks are resident; any thread, holding no lock of the chunk manager.
    void SendShownChunks(const TouchedSet& chunks, const std::function<void(const Net::BitStream&)>& send);

    // ---- Loading rows ----
    // Worker only: the stored copy of a chunk, filled into a chunk from
    // newChunk (not filed), or null when there is none to use: no row; a
    // damaged row (reported, the caller generates the chunk); or a database
    // that could not be read (reported, and failed is set). A file that
    // another program holds locked is waited for kLoadBusyWaitMs at most,
    // and not at all by the loads after one that found it so, until one
    // gets through; each chunk is reported once meanwhile. Takes the
    // connection, then the octree for a damaged row.
    Chunk* LoadChunk(int32_t cx, int32_t cy, int32_t cz, const std::function<Chunk*()>& newChunk, bool& failed);
    // Reads framed bytes (u32 compressed length, u32 raw length, compressed
    // bytes) and appends the 12288-byte cell form to out. False, and out
    // unchanged, when the frame is short, its raw length is not that of a
    // chunk, or the data does not inflate to exactly that length.
    bool DecompressChunk(Net::BitStream& in, Net::BitStream& out);
    // The connection itself, for opening and closing it while no other thread
    // uses the store (tests).
    SqlDatabase& Database() { return database_; }
    // Closes the connection if it is open, between two statements of any
    // other thread (a worker left running may still load). Raises the SQL
    // wrapper's error when the close fails.
    void CloseDatabase();

    // The key text of a chunk's row: "cx,cy,cz".
    static std::string LocationKey(int32_t cx, int32_t cy, int32_t cz);

private:
    // What the store thread is given: the chunks of one edit (or import, or
    // retry) in their set's order, with copies of their cell forms taken
    // when it was queued.
    struct StoreJob {
        uint64_t number = 0;
        std::vector<Chunk*> chunks;        // resident until the job is handled
        std::vector<Vector3i> coordinates; // of each chunk, for after that
        std::vector<unsigned char> cells;  // kSerializedChunkBytes per chunk
        // Of each chunk whose row was found damaged: when (the row is kept
        // before it is replaced); empty for the others.
        std::vector<std::string> damagedFound;
        StoreMode mode = StoreMode::AllOrNothing;
        bool show = true;     // send what was stored to every peer
        bool retry = false;   // the worker's retry of failed stores
        bool counted = false; // in the share of peer
        uint64_t peer = 0;
        TouchedSet* stored = nullptr;  // for a waiting caller: what was stored
    };
    // Waits until the job with that number has been handled.
    void AwaitStore(uint64_t number);
    // Queues the failed chunks that are not queued already; 0 when none.
    uint64_t QueueUnstoredLocked(bool show, TouchedSet* stored, bool evenWhenClosed = false);
    void ThreadMain();
    void StoreBatch(std::vector<StoreJob>& batch);
    void ReportError(const char* what, int32_t cx, int32_t cy, int32_t cz, const std::string& text);
    // Whether waits for another program's lock end now: the process's
    // outside waits are cut, or the close's deadline for them has passed.
    bool WaitsCut() const;
    // The store thread has waited kTellLockedAfter for another program's
    // lock: said once while the server runs (until a commit ends it), and
    // at the close as TellCloseWaitsForLock.
    void FoundLocked();
    void TellCloseWaitsForLock();

    std::mutex& octree_;
    IChunkHost* const host_;
    SqlDatabase database_;
    std::mutex connectionMutex_;
    std::string databaseFile_;
    // Chunks whose latest change is not stored: how many copies of each are
    // queued, and whether the last one handled failed. Under the octree.
    struct Unstored {
        uint32_t queued = 0;
        bool failed = false;
        std::string error;  // why its last store failed
    };
    std::unordered_map<Chunk*, Unstored> unstored_;
    // The cells of each chunk as last stored, while it has a change that is
    // not: its serialised form and non-empty count; changed while the
    // chunk has changes that no queued copy holds. Under the octree.
    struct ShownCopy {
        std::vector<unsigned char> cells;
        uint32_t nonEmpty = 0;
        bool changed = false;
    };
    std::unordered_map<Chunk*, ShownCopy> shown_;
    // How many times a commit has changed what a chunk shows; each chunk's
    // shownSerial is the count at its last change. Under the octree.
    uint64_t showSerial_ = 0;
    std::mutex showOrderMutex_;
    // The chunks (by key) whose row was found damaged, with the time it was
    // found, until a store has replaced the row. Under the octree.
    std::map<std::string, std::string> damagedRows_;
    std::atomic<size_t> unstoredCount_{0};
    std::atomic<size_t> failedCount_{0};  // of unstored_, failed and not queued
    // The store queue; storeMutex_ guards it, the counts and the numbers.
    std::mutex storeMutex_;
    std::condition_variable storeWake_;  // work for the store thread
    std::condition_variable storeDone_;  // a batch was handled, room was made
    std::deque<StoreJob> storeQueue_;
    size_t queuedChunks_ = 0;  // in the queue and in the batch being stored
    std::unordered_map<uint64_t, size_t> queuedChunksOfPeer_;
    uint64_t lastQueued_ = 0;
    uint64_t lastHandled_ = 0;
    bool storeStopping_ = false;
    bool storeClosed_ = false;  // from Close to the next Open
    std::atomic<size_t> lostAtStop_{0};
    // Another program's lock holds the store up (from a wait of
    // kTellLockedAfter to the next commit).
    std::atomic<bool> storeFoundLocked_{false};
    // From the close on: when waits for a lock end (steady clock ticks; 0
    // none), and whether the console has been told that the stop waits.
    std::atomic<int64_t> stopDeadline_{0};
    std::atomic<bool> stopWaitTold_{false};
    // The last load found the file locked (its next ones do not wait), and
    // the chunks that loads have found it locked for since (each is
    // reported once); worker only.
    bool loadsFoundLocked_ = false;
    std::set<std::string> lockedLoads_;
    std::atomic<uint64_t> storeTransactions_{0};
    std::atomic<uint32_t> failedRetries_{0};  // retries in a row that stored nothing
    std::vector<unsigned char> storeRoom_;    // the store thread's compression room
    std::chrono::steady_clock::time_point nextStoreRetry_{};  // worker only
    // Started by the constructor once everything else exists, joined by the
    // destructor after the last store.
    std::thread storeThread_;
};

}  // namespace Tav
