// The start's check of the chunk store while another program holds the file
// locked: the lock is named at once and waited for as long as the busy
// time-out, and the wait ends when the lock goes, when the time-out passes
// (a refusal that names the lock) or when the stop cuts it short.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/world/sql/TempDir.h"
#include "world/ChunkStoreCodec.h"
#include "world/sql/SqlDatabase.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Another program's exclusive lock on the file, until Release.
class ExclusiveHold {
public:
    // Opens a second connection of its own, creates the mapdata table and begins an exclusive
    // transaction on it. The file is then locked against every other connection, including the
    // store's, until Release runs.
    explicit ExclusiveHold(const std::string& file)
    {
        EXPECT_EQ(sqlite3_open(file.c_str(), &m_db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(m_db,
                               "create table mapdata(location TEXT PRIMARY KEY, data blob);"
                               "BEGIN EXCLUSIVE;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    ~ExclusiveHold() { Release(); }
    // Release can be called more than once: m_db is cleared after the first call, so the
    // destructor does nothing for the case whose worker thread already released the lock. ROLLBACK
    // ends the exclusive transaction before the connection closes.
    void Release()
    {
        if (!m_db)
            return;
        sqlite3_exec(m_db, "ROLLBACK;", nullptr, nullptr, nullptr);
        sqlite3_close(m_db);
        m_db = nullptr;
    }

private:
    sqlite3* m_db = nullptr;
};

// Counts matches by restarting the search one character past each hit, so overlapping matches
// count too: "aaa" searched for "aa" gives 2.
size_t Occurrences(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

TEST(ChunkStoreLockTest, TheStartNamesTheLockAtOnceAndWaitsForItAsItsBusyTimeOutSays)
{
    enum class Outcome { Opened, Refused, Cut };
    struct Case {
        const char* what;
        int busyTimeoutMs;
        std::function<void(ExclusiveHold&, std::atomic<bool>& cut)> during;  // 100 ms into the wait
        Outcome outcome;
        const char* refusal;
    };
    // The first case does nothing while the lock is held, so the 300 ms time-out runs out; that is
    // the "0.3 s" in its refusal. The other two cases use a 30 s time-out, so only the release or
    // the cut can end the wait within the 10 s bound checked below.
    const std::vector<Case> cases = {
        {"held past the time-out", 300, [](ExclusiveHold&, std::atomic<bool>&) {}, Outcome::Refused,
         "it stayed locked by another program for 0.3 s (database is locked)"},
        {"released during the wait", 30000, [](ExclusiveHold& hold, std::atomic<bool>&) { hold.Release(); },
         Outcome::Opened, ""},
        {"cut by a stop during the wait", 30000, [](ExclusiveHold&, std::atomic<bool>& cut) { cut = true; },
         Outcome::Cut, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TavTest::TempDir dir;
        const std::string file = dir.File("world.db");
        // The hold is taken before the store opens, so OpenChunkStore meets the lock from its
        // first step.
        ExclusiveHold hold(file);
        std::atomic<bool> cut{false};
        Tav::SqlDatabase db;
        db.SetBusyTimeout(c.busyTimeoutMs);
        // The store reads the cut flag through this callback; the third case sets it from the
        // other thread to end the wait early.
        db.SetBusyCut([&cut] { return cut.load(); });

        // Captures c, hold and cut by reference; it is joined before they go out of scope at the
        // end of the iteration.
        std::thread other([&] {
            std::this_thread::sleep_for(100ms);
            c.during(hold, cut);
        });
        testing::internal::CaptureStdout();
        const Clock::time_point start = Clock::now();
        Outcome outcome = Outcome::Opened;
        std::string refusal;
        try {
            Tav::OpenChunkStore(db, file);
        } catch (const Tav::ChunkStoreRefused& e) {
            outcome = Outcome::Refused;
            refusal = e.what();
        } catch (const Tav::ChunkStoreWaitCut&) {
            outcome = Outcome::Cut;
        }
        const Clock::duration took = Clock::now() - start;
        const std::string out = testing::internal::GetCapturedStdout();
        other.join();

        // Whatever the outcome, the waiting line is printed exactly once.
        EXPECT_EQ(Occurrences(out, file + " is locked by another program; waiting for it\n"), 1u) << out;
        EXPECT_EQ(outcome, c.outcome) << refusal;
        EXPECT_EQ(db.IsOpen(), c.outcome == Outcome::Opened);
        if (c.outcome == Outcome::Refused) {
            // The refusal is the file's name and the case's reason, wrapped in a fixed sentence.
            EXPECT_EQ(refusal, "Cannot use " + file + ": " + c.refusal + ". The server does not start.");
            EXPECT_GE(took, std::chrono::milliseconds(c.busyTimeoutMs)) << "the whole busy time-out is waited for";
        } else {
            EXPECT_LT(took, 10s) << "the wait ends with the lock, or with the cut";
        }
    }
}

}  // namespace
