/*
 * Tests the SQLite wrapper against a real database file: SqlException's table of code names, its
 * message text and copies, SqlBuffer's sqlite-style formatting, and SqlDatabase with SqlQuery for
 * running statements, walking rows, looking up fields, finalising and moving queries. Raised turns
 * a thrown SqlException into a value, so each case can check its code and message. The fixture
 * opens a new file in a fresh temporary directory for each test, and most tests start by creating
 * the table they need.
 */
#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/world/sql/TempDir.h"
#include "world/sql/SqlDatabase.h"

namespace {

using Tav::SqlBuffer;
using Tav::SqlDatabase;
using Tav::SqlException;
using Tav::SqlQuery;

// Runs f and returns the exception it raised, failing the test if none.
SqlException Raised(const std::function<void()>& f)
{
    // Returns a copy of the caught exception, so the caller can inspect it after the lambda and
    // its captures are gone.
    try {
        f();
    } catch (const SqlException& e) {
        return e;
    }
    ADD_FAILURE() << "no SqlException raised";
    // Returns a made-up code and text that match none of the expected values, so the caller's
    // checks fail as well and nothing reads an empty result.
    return SqlException(-12345, "none");
}

TEST(SqlExceptionTest, CodeNames)
{
    // Only codes 0 to 25, 100, 101 and 1000 have names. Their neighbours, negative codes and
    // extended codes all map to UNKNOWN_ERROR. For example, SQLITE_CONSTRAINT_PRIMARYKEY is not
    // reduced to its primary code 19.
    const std::vector<std::pair<int, const char*>> names = {
        {0, "SQLITE_OK"},          {1, "SQLITE_ERROR"},       {2, "SQLITE_INTERNAL"},  {3, "SQLITE_PERM"},
        {4, "SQLITE_ABORT"},       {5, "SQLITE_BUSY"},        {6, "SQLITE_LOCKED"},    {7, "SQLITE_NOMEM"},
        {8, "SQLITE_READONLY"},    {9, "SQLITE_INTERRUPT"},   {10, "SQLITE_IOERR"},    {11, "SQLITE_CORRUPT"},
        {12, "SQLITE_NOTFOUND"},   {13, "SQLITE_FULL"},       {14, "SQLITE_CANTOPEN"}, {15, "SQLITE_PROTOCOL"},
        {16, "SQLITE_EMPTY"},      {17, "SQLITE_SCHEMA"},     {18, "SQLITE_TOOBIG"},   {19, "SQLITE_CONSTRAINT"},
        {20, "SQLITE_MISMATCH"},   {21, "SQLITE_MISUSE"},     {22, "SQLITE_NOLFS"},    {23, "SQLITE_AUTH"},
        {24, "SQLITE_FORMAT"},     {25, "SQLITE_RANGE"},      {100, "SQLITE_ROW"},     {101, "SQLITE_DONE"},
        {1000, "SQLWRAPPER_ERROR"}, {26, "UNKNOWN_ERROR"},    {27, "UNKNOWN_ERROR"},   {99, "UNKNOWN_ERROR"},
        {102, "UNKNOWN_ERROR"},    {999, "UNKNOWN_ERROR"},    {1001, "UNKNOWN_ERROR"}, {-1, "UNKNOWN_ERROR"},
        {SQLITE_CONSTRAINT_PRIMARYKEY, "UNKNOWN_ERROR"},
    };
    for (const auto& [code, name] : names)
        EXPECT_STREQ(SqlException::ErrorCodeAsString(code), name) << code;
}

TEST(SqlExceptionTest, MessageAndCopies)
{
    // Each message is "NAME[code]: text". A null text leaves the part after the colon empty, and
    // percent signs are copied as they are.
    const std::vector<std::tuple<int, const char*, const char*>> cases = {
        {1000, "Database not open", "SQLWRAPPER_ERROR[1000]: Database not open"},
        {26, "odd", "UNKNOWN_ERROR[26]: odd"},
        {5, "database is locked", "SQLITE_BUSY[5]: database is locked"},
        {1, nullptr, "SQLITE_ERROR[1]: "},
        {-3, "100% %s", "UNKNOWN_ERROR[-3]: 100% %s"},  // the text is not a format
    };
    for (const auto& [code, text, message] : cases) {
        auto original = std::make_unique<SqlException>(code, text);
        EXPECT_EQ(original->ErrorCode(), code);
        EXPECT_STREQ(original->ErrorMessage(), message);
        EXPECT_STREQ(original->what(), message);

        SqlException copy(*original);
        SqlException assigned(0, "earlier");
        assigned = *original;
        // Destroying the original must not harm the copies. If they pointed into its storage, the
        // checks below would read freed memory.
        original.reset();  // the copies own their messages
        EXPECT_EQ(copy.ErrorCode(), code);
        EXPECT_STREQ(copy.ErrorMessage(), message);
        EXPECT_EQ(assigned.ErrorCode(), code);
        EXPECT_STREQ(assigned.ErrorMessage(), message);
        // Self-assignment must keep the message whole rather than free it before copying it.
        assigned = assigned;
        EXPECT_STREQ(assigned.ErrorMessage(), message);
    }
}

TEST(SqlBufferTest, FormatsThroughSqlite)
{
    SqlBuffer buffer;
    EXPECT_EQ(buffer.Text(), nullptr);
    // %Q wraps the argument in quotes and doubles any quote inside it, so "it's" becomes 'it''s'.
    EXPECT_STREQ(buffer.Format("INSERT INTO t values ('%d,%d,%d', %Q);", -1, 0, 12, "it's"),
                 "INSERT INTO t values ('-1,0,12', 'it''s');");
    // A new text replaces the earlier one (which is freed).
    EXPECT_STREQ(buffer.Format("%Q|%q", static_cast<const char*>(nullptr), "a'b"), "NULL|a''b");
    // Converting the buffer to a C string gives the same text as the last Format call.
    EXPECT_STREQ(static_cast<const char*>(buffer), "NULL|a''b");
    buffer.Clear();
    EXPECT_EQ(buffer.Text(), nullptr);
}

class SqlDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        file_ = dir_.File("world.db");
        db_.Open(file_.c_str());
    }

    TavTest::TempDir dir_;
    std::string file_;
    SqlDatabase db_;
};

TEST_F(SqlDatabaseTest, CreatesFileAndRunsStatementsAndQueries)
{
    EXPECT_TRUE(db_.IsOpen());
    // The wrapper sets a busy timeout of 60000 when it opens the file.
    EXPECT_EQ(db_.BusyTimeout(), 60000);
    // ExecDml returns the number of rows changed: 0 for the create, 1 for each insert, and 2 for
    // the update that touches both rows.
    EXPECT_EQ(db_.ExecDml("create table mapdata(location TEXT PRIMARY KEY, data blob);"), 0);
    EXPECT_TRUE(std::filesystem::exists(file_));

    EXPECT_EQ(db_.ExecDml("INSERT OR REPLACE INTO mapdata values ('1,2,3', 'abc');"), 1);
    EXPECT_EQ(db_.ExecDml("INSERT OR REPLACE INTO mapdata values ('4,5,6', NULL);"), 1);
    EXPECT_EQ(db_.ExecDml("update mapdata set data = 'zz';"), 2);

    {
        SqlQuery none = db_.ExecQuery("select data from mapdata where location = '9,9,9';");
        // A query whose result has no rows is at Eof straight away, and field reads then give
        // nullptr instead of throwing.
        EXPECT_TRUE(none.Eof());
        EXPECT_EQ(none.FieldValue(0), nullptr);
    }
    {
        SqlQuery rows = db_.ExecQuery("select location, data from mapdata order by location;");
        ASSERT_FALSE(rows.Eof());
        EXPECT_EQ(rows.NumFields(), 2);
        EXPECT_EQ(rows.FieldIndex("data"), 1);
        EXPECT_STREQ(rows.FieldValue("location"), "1,2,3");
        // The stored value is 'zz', so the field is two bytes long.
        EXPECT_EQ(rows.FieldLength(1), 2);
        EXPECT_EQ(rows.FieldValue(2), nullptr);   // out of range
        EXPECT_EQ(rows.FieldValue(-1), nullptr);
        rows.NextRow();
        ASSERT_FALSE(rows.Eof());
        EXPECT_STREQ(rows.FieldValue(0), "4,5,6");
        rows.NextRow();
        EXPECT_TRUE(rows.Eof());
        rows.Finalize();
        // A second Finalize must do nothing, because the statement is already gone.
        rows.Finalize();  // nothing left to finalise
    }

    // A later connection finds what the first one committed.
    db_.Close();
    EXPECT_FALSE(db_.IsOpen());
    // Closing a database that is already closed does not throw.
    db_.Close();
    SqlDatabase later;
    later.Open(file_.c_str());
    SqlQuery query = later.ExecQuery("select data from mapdata where location = '1,2,3';");
    ASSERT_FALSE(query.Eof());
    EXPECT_STREQ(query.FieldValue(query.FieldIndex("data")), "zz");
}

TEST_F(SqlDatabaseTest, FieldIndexErrors)
{
    db_.ExecDml("create table t(data blob);");
    SqlQuery query = db_.ExecQuery("select data from t;");
    // Field names must match exactly: case counts, and neither trailing spaces nor prefixes match.
    for (const char* name : {"Data", "data ", "dat", "", "location"}) {
        const SqlException e = Raised([&] { query.FieldIndex(name); });
        EXPECT_EQ(e.ErrorCode(), 1000);
        EXPECT_STREQ(e.ErrorMessage(), "SQLWRAPPER_ERROR[1000]: Invalid field name requested") << name;
    }
    // Column names come from the compiled statement, so a lookup works even with no current row.
    EXPECT_EQ(query.FieldIndex("data"), 0);  // found even on a query without a row

    query.Finalize();
    SqlQuery empty;
    // A finalised query and a default-constructed one both have no statement, and each gives the
    // same error.
    for (SqlQuery* q : {&query, &empty}) {
        const SqlException e = Raised([&] { q->FieldIndex("data"); });
        EXPECT_STREQ(e.ErrorMessage(), "SQLWRAPPER_ERROR[1000]: Null Virtual Machine pointer");
    }
}

TEST_F(SqlDatabaseTest, ClosedDatabaseRefusesEveryCall)
{
    db_.Close();
    SqlDatabase neverOpened;
    // A database that was closed and one that was never opened must both refuse every call.
    for (SqlDatabase* db : {&db_, &neverOpened}) {
        const std::vector<std::function<void()>> calls = {
            [&] { db->ExecDml("create table t(a);"); },
            [&] { db->ExecQuery("select 1;"); },
            [&] { sqlite3_finalize(db->Compile("select 1;")); },
        };
        for (const auto& call : calls) {
            const SqlException e = Raised(call);
            EXPECT_EQ(e.ErrorCode(), 1000);
            EXPECT_STREQ(e.ErrorMessage(), "SQLWRAPPER_ERROR[1000]: Database not open");
        }
    }
}

TEST_F(SqlDatabaseTest, FailingStatementsCarrySqliteCodeAndMessage)
{
    db_.ExecDml("create table mapdata(location TEXT PRIMARY KEY, data blob);");
    // Each failure carries SQLite's own code together with its error text, formatted as
    // "NAME[code]: text".
    const std::vector<std::tuple<std::function<void()>, int, std::string>> cases = {
        {[&] { db_.ExecDml("create table mapdata(location TEXT PRIMARY KEY, data blob);"); }, 1,
         "SQLITE_ERROR[1]: table mapdata already exists"},
        {[&] { db_.ExecDml("INSERT INTO mapdata values ('a', 1), ('a', 2);"); }, 19,
         "SQLITE_CONSTRAINT[19]: UNIQUE constraint failed: mapdata.location"},
        {[&] { db_.ExecQuery("selec data from mapdata;"); }, 1, "SQLITE_ERROR[1]: near \"selec\": syntax error"},
        {[&] { sqlite3_finalize(db_.Compile("select nope from mapdata;")); }, 1,
         "SQLITE_ERROR[1]: no such column: nope"},
        // Compiles, then fails on its first step.
        {[&] { db_.ExecQuery("select abs(-9223372036854775807 - 1);"); }, 1, "SQLITE_ERROR[1]: integer overflow"},
    };
    for (const auto& [call, code, message] : cases) {
        const SqlException e = Raised(call);
        EXPECT_EQ(e.ErrorCode(), code);
        EXPECT_EQ(std::string(e.ErrorMessage()), message);
    }
    // The connection stays usable, and the failed insert left nothing.
    SqlQuery query = db_.ExecQuery("select count(*) from mapdata;");
    EXPECT_STREQ(query.FieldValue(0), "0");
}

TEST_F(SqlDatabaseTest, OpenFailureAndCloseWithLiveStatement)
{
    SqlDatabase db;
    // The missing folder makes the open fail with CANTOPEN, and the object stays closed.
    const std::string missing = dir_.File("no/such/folder/world.db");
    const SqlException e = Raised([&] { db.Open(missing.c_str()); });
    EXPECT_EQ(e.ErrorCode(), 14);
    EXPECT_STREQ(e.ErrorMessage(), "SQLITE_CANTOPEN[14]: unable to open database file");
    EXPECT_FALSE(db.IsOpen());

    // A statement still alive keeps the connection from closing.
    db_.ExecDml("create table t(a); insert into t values (1);");
    {
        SqlQuery query = db_.ExecQuery("select a from t;");
        // The failed close reports the wrapper's code 1000. The connection stays open, and the
        // live query can still be read afterwards.
        const SqlException busy = Raised([&] { db_.Close(); });
        EXPECT_STREQ(busy.ErrorMessage(), "SQLWRAPPER_ERROR[1000]: Unable to close database");
        EXPECT_TRUE(db_.IsOpen());
        EXPECT_STREQ(query.FieldValue(0), "1");
    }
    db_.Close();
    EXPECT_FALSE(db_.IsOpen());
}

TEST_F(SqlDatabaseTest, QueriesMoveWithoutDoubleFinalising)
{
    db_.ExecDml("create table t(a); insert into t values (7);");
    SqlQuery moved = db_.ExecQuery("select a from t;");
    SqlQuery target = std::move(moved);
    // The moved-from query has no statement left, so it reads as Eof and will not finalise the one
    // now held by target.
    EXPECT_TRUE(moved.Eof());
    EXPECT_STREQ(target.FieldValue(0), "7");
    target = db_.ExecQuery("select a + 1 from t;");  // finalises the first
    EXPECT_STREQ(target.FieldValue(0), "8");
    // Assigning an empty query finalises the second statement, which leaves nothing open for
    // Close.
    target = SqlQuery();
    db_.Close();  // succeeds only if no statement is left alive
    EXPECT_FALSE(db_.IsOpen());
}

}  // namespace
