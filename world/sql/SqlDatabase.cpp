/*
 * Wraps one SQLite connection and the queries run on it. The connection opens in serialised mode
 * with a busy handler that sleeps in slices until the timeout, a tighter WaitLimit or a cut
 * callback ends the wait. ExecDml, Compile and ExecQuery hold the connection mutex so that error
 * text and change counts belong to their own call. ExecQuery steps once, so a SqlQuery starts on
 * its first row or at eof. SqlQuery reads the current row's columns, advances with NextRow and
 * finalizes its statement only when it owns it.
 */
#include "world/sql/SqlDatabase.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

#include <sqlite3.h>

namespace Tav {

namespace {

// Holds a connection's mutex (recursive in serialised mode, null otherwise)
// so that the error message read after a failed call is that call's own.
class ConnectionLock {
public:
    explicit ConnectionLock(sqlite3* db) : mutex_(db ? sqlite3_db_mutex(db) : nullptr)
    {
        sqlite3_mutex_enter(mutex_);
    }
    ~ConnectionLock() { sqlite3_mutex_leave(mutex_); }
    ConnectionLock(const ConnectionLock&) = delete;
    ConnectionLock& operator=(const ConnectionLock&) = delete;

private:
    sqlite3_mutex* mutex_;
};

}  // namespace

// ---------------------------------------------------------------- SqlDatabase

SqlDatabase::SqlDatabase() : db_(nullptr), busyTimeoutMs_(60000) {}

SqlDatabase::~SqlDatabase()
{
    try {
        Close();
    } catch (...) {
    }
}

void SqlDatabase::Open(const char* fileName)
{
    // Opening again closes the earlier connection first.
    if (db_)
        Close();

    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    const int rc = sqlite3_open_v2(fileName, &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open can still hand back a handle, which is closed after its message has gone
        // into the exception.
        SqlException error(rc, sqlite3_errmsg(db));  // errmsg(null) is "out of memory"
        sqlite3_close(db);
        throw error;
    }
    db_ = db;
    // The handler receives this pointer, so the object must stay at this address while the
    // connection is open.
    sqlite3_busy_handler(db_, &SqlDatabase::BusyHandler, this);
}

void SqlDatabase::Close()
{
    if (!db_)
        return;
    // On failure db_ is kept, so the connection stays usable and Close can be called again.
    if (sqlite3_close(db_) != SQLITE_OK)
        throw SqlException(kSqlWrapperError, "Unable to close database");
    db_ = nullptr;
}

bool SqlDatabase::InTransaction() const
{
    // Autocommit is off only between BEGIN and the end of that transaction.
    return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

bool SqlDatabase::IsReadOnly() const
{
    // sqlite3_db_readonly gives 1 only for a read-only main database; 0 and -1 both count as
    // writable here.
    return db_ != nullptr && sqlite3_db_readonly(db_, "main") == 1;
}

int SqlDatabase::ExtendedErrorCode() const
{
    return db_ ? sqlite3_extended_errcode(db_) : 0;
}

void SqlDatabase::SetBusyTimeout(int milliseconds)
{
    // Negative values clamp to 0, which makes the first busy callback give up at once.
    busyTimeoutMs_ = std::max(milliseconds, 0);
}

void SqlDatabase::SetBusyCut(std::function<bool()> cut)
{
    busyCut_ = std::move(cut);
}

bool SqlDatabase::BusyWaitCut() const
{
    return busyCut_ && busyCut_();
}

void SqlDatabase::SetBusyWaiting(std::function<void()> waiting)
{
    busyWaiting_ = std::move(waiting);
}

int SqlDatabase::BusyHandler(void* self, int count)
{
    // A nonzero return makes SQLite retry the locked operation; 0 makes it fail with SQLITE_BUSY.
    return static_cast<SqlDatabase*>(self)->WaitForLock(count) ? 1 : 0;
}

bool SqlDatabase::WaitForLock(int count)
{
    const auto now = std::chrono::steady_clock::now();
    // count is 0 on the first callback of a wait, which marks the start that the deadline counts
    // from.
    if (count == 0)
        waitBegan_ = now;
    int allowed = busyTimeoutMs_.load();
    const int limit = waitLimitMs_.load();
    // A nonnegative limit from WaitLimit can shorten the timeout but never extend it: a timeout of
    // 60000 with a limit of 500 gives up after 500 ms.
    if (limit >= 0 && limit < allowed)
        allowed = limit;
    const auto end = waitBegan_ + std::chrono::milliseconds(allowed);
    if (now >= end || BusyWaitCut())
        return false;
    // The waiting callback runs once per wait, on the first retry only.
    if (count == 0 && busyWaiting_)
        busyWaiting_();
    // Sleeps for one slice, or only up to the deadline when that is nearer.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kBusySlice, end - now));
    return true;
}

// Installs the limit, clamped at 0, and keeps the earlier one for the destructor to restore, so
// nested limits unwind in reverse order.
SqlDatabase::WaitLimit::WaitLimit(SqlDatabase& db, int milliseconds)
    : db_(db), previous_(db.waitLimitMs_.exchange(std::max(milliseconds, 0)))
{
}

SqlDatabase::WaitLimit::~WaitLimit()
{
    db_.waitLimitMs_.store(previous_);
}

void SqlDatabase::CheckOpen() const
{
    if (!db_)
        throw SqlException(kSqlWrapperError, "Database not open");
}

int SqlDatabase::ExecDml(const char* sql)
{
    CheckOpen();
    // The lock is held through sqlite3_changes, so the count comes from this call's statements.
    ConnectionLock lock(db_);
    char* errorText = nullptr;
    // On failure sqlite3_exec allocates the message, which is freed after the exception has been
    // built from it.
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &errorText);
    if (rc != SQLITE_OK) {
        SqlException error(rc, errorText);
        sqlite3_free(errorText);
        throw error;
    }
    return sqlite3_changes(db_);
}

sqlite3_stmt* SqlDatabase::Compile(const char* sql)
{
    CheckOpen();
    ConnectionLock lock(db_);
    sqlite3_stmt* statement = nullptr;
    // A null statement with SQLITE_OK means the text held no statement.
    const int rc = sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr);
    if (rc != SQLITE_OK)
        throw SqlException(rc, sqlite3_errmsg(db_));
    return statement;
}

SqlQuery SqlDatabase::ExecQuery(const char* sql)
{
    CheckOpen();
    // The mutex is recursive, so Compile can lock it again while this lock is held.
    ConnectionLock lock(db_);
    sqlite3_stmt* statement = Compile(sql);
    if (!statement)  // only white space or comments: no rows
        return SqlQuery(db_, nullptr, true);

    // One step is taken here, so the returned query already sits on its first row, or is at eof
    // for a statement that yields no rows.
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_DONE)
        return SqlQuery(db_, statement, true);
    if (rc == SQLITE_ROW)
        return SqlQuery(db_, statement, false);

    // Finalizing returns the failed step's error code, and the message is read while the lock is
    // still held.
    const int finalRc = sqlite3_finalize(statement);
    throw SqlException(finalRc, sqlite3_errmsg(db_));
}

// ------------------------------------------------------------------- SqlQuery

SqlQuery::SqlQuery() : db_(nullptr), statement_(nullptr), eof_(true), columns_(0), ownsStatement_(false)
{
}

SqlQuery::SqlQuery(sqlite3* db, sqlite3_stmt* statement, bool eof, bool ownsStatement)
    : db_(db),
      statement_(statement),
      eof_(eof),
      columns_(statement ? sqlite3_column_count(statement) : 0),
      ownsStatement_(ownsStatement)
{
}

// The source is left empty and non-owning, so its destructor finalizes nothing.
SqlQuery::SqlQuery(SqlQuery&& other) noexcept
    : db_(other.db_),
      statement_(std::exchange(other.statement_, nullptr)),
      eof_(std::exchange(other.eof_, true)),
      columns_(std::exchange(other.columns_, 0)),
      ownsStatement_(std::exchange(other.ownsStatement_, false))
{
}

SqlQuery& SqlQuery::operator=(SqlQuery&& other)
{
    if (this != &other) {
        // The current statement is finalized first, which can throw, unlike the move constructor.
        Finalize();
        db_ = other.db_;
        statement_ = std::exchange(other.statement_, nullptr);
        eof_ = std::exchange(other.eof_, true);
        columns_ = std::exchange(other.columns_, 0);
        ownsStatement_ = std::exchange(other.ownsStatement_, false);
    }
    return *this;
}

SqlQuery::~SqlQuery()
{
    try {
        Finalize();
    } catch (...) {
    }
}

// Returns the first column whose name matches exactly; a null name or no match throws.
int SqlQuery::FieldIndex(const char* name) const
{
    if (!statement_)
        throw SqlException(kSqlWrapperError, "Null Virtual Machine pointer");
    if (name) {
        for (int field = 0; field < columns_; ++field) {
            const char* columnName = sqlite3_column_name(statement_, field);
            if (columnName && std::strcmp(name, columnName) == 0)
                return field;
        }
    }
    throw SqlException(kSqlWrapperError, "Invalid field name requested");
}

bool SqlQuery::HasRowColumn(int field) const
{
    // Outside a current row or the column range, the accessors below give null, 0 or true instead
    // of reading.
    return statement_ && !eof_ && field >= 0 && field < columns_;
}

const char* SqlQuery::FieldValue(int field) const
{
    if (!HasRowColumn(field))
        return nullptr;
    return reinterpret_cast<const char*>(sqlite3_column_text(statement_, field));
}

const char* SqlQuery::FieldValue(const char* name) const
{
    return FieldValue(FieldIndex(name));
}

int SqlQuery::FieldLength(int field) const
{
    if (!HasRowColumn(field))
        return 0;
    // Asked after the text, so the length is that of the text form.
    sqlite3_column_text(statement_, field);
    return sqlite3_column_bytes(statement_, field);
}

bool SqlQuery::FieldIsNull(int field) const
{
    return !HasRowColumn(field) || sqlite3_column_type(statement_, field) == SQLITE_NULL;
}

void SqlQuery::NextRow()
{
    if (!statement_) {
        eof_ = true;
        return;
    }
    ConnectionLock lock(db_);
    const int rc = sqlite3_step(statement_);
    if (rc == SQLITE_DONE) {
        eof_ = true;
    } else if (rc == SQLITE_ROW) {
        eof_ = false;
    } else {
        // An owned statement is finalized, and a borrowed one is only reset and then dropped from
        // this query; either call returns the failing step's error code.
        const int finalRc = ownsStatement_ ? sqlite3_finalize(statement_) : sqlite3_reset(statement_);
        statement_ = nullptr;
        eof_ = true;
        throw SqlException(finalRc, sqlite3_errmsg(db_));
    }
}

void SqlQuery::Finalize()
{
    // A borrowed statement is never finalized here; its owner frees it.
    if (!statement_ || !ownsStatement_)
        return;
    ConnectionLock lock(db_);
    const int rc = sqlite3_finalize(statement_);
    statement_ = nullptr;
    eof_ = true;
    if (rc != SQLITE_OK)
        throw SqlException(rc, sqlite3_errmsg(db_));
}

}  // namespace Tav
