/*
 * Runs the SQLite wrapper against a real database file and checks typed reads, binding, error
 * reports, cached statements, memory counts and transactions. The fixture opens the file and seeds
 * table t with five rows. Tests then go through the shared connection, or through row(), which
 * hands back a statement already stepped onto one row. Expected counts such as 5 and 4 rest on
 * those seeded rows, so changing the seed data changes many checks. The SqliteOpen tests open
 * connections of their own instead.
 */
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/sqlite/connection.hpp"
#include "lib/sqlite/error.hpp"
#include "lib/sqlite/transaction.hpp"
#include "support/temp_dir.hpp"

namespace zelmorant::sqlite {
namespace {

class SqliteTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto conn = Connection::open((dir_ / "t.sqlite").string(), Connection::kReadWrite | Connection::kCreate);
        ASSERT_TRUE(conn) << conn.error().message();
        conn_ = std::move(*conn);
        // Each row serves a case: a NULL note, a NULL n, text in an INTEGER column (SQLite keeps
        // text there if it does not look like a number), a negative value, and the largest 64-bit
        // signed integer.
        ASSERT_TRUE(
            conn_.execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, label TEXT NOT NULL, note TEXT, n INTEGER);"
                                "INSERT INTO t VALUES (1, 'one', NULL, 7);"
                                "INSERT INTO t VALUES (2, 'two', 'x', NULL);"
                                "INSERT INTO t VALUES (3, 'three', 'y', 'not a number');"
                                "INSERT INTO t VALUES (4, 'four', 'z', -5);"
                                "INSERT INTO t VALUES (5, 'five', 'w', 9223372036854775807);"));
    }

    // The row with `id`, positioned on its columns label, note, n.
    Statement row(int id) {
        auto stmt = conn_.prepare("SELECT label, note, n FROM t WHERE id = ?1");
        // These are EXPECT checks because gtest's ASSERT macros need a function that returns void.
        EXPECT_TRUE(stmt);
        EXPECT_TRUE(stmt->bind_all(id));
        auto more = stmt->step();
        EXPECT_TRUE(more && *more);
        // The statement leaves here already on its row, so callers read columns 0 to 2 without
        // stepping first.
        return std::move(*stmt);
    }

    // Members are destroyed in reverse order, so declaring the directory first makes the
    // connection go before the directory that holds its file.
    testing::TempDir dir_;
    Connection conn_;
};

TEST_F(SqliteTest, TypedReadsRefuseNullAndOtherStorageClasses) {
    auto r1 = row(1);
    EXPECT_EQ(*r1.text(0), "one");
    EXPECT_EQ(*r1.optional_text(1), std::nullopt);
    EXPECT_EQ(*r1.int64(2), 7);
    EXPECT_TRUE(*r1.boolean(2));
    auto null_text = r1.text(1);
    ASSERT_FALSE(null_text);
    EXPECT_NE(null_text.error().message().find("null"), std::string::npos);
    // The message has to name the column as well as the cause, so that a failed read can be traced
    // to its place in the query.
    EXPECT_NE(null_text.error().message().find("note"), std::string::npos);
    EXPECT_FALSE(r1.text(2));   // integer is not text
    EXPECT_FALSE(r1.int64(0));  // text is not an integer
    EXPECT_FALSE(r1.text(3));   // no such column

    auto r2 = row(2);
    EXPECT_FALSE(r2.int64(2));
    EXPECT_FALSE(r2.boolean(2));
    // The optional reads turn NULL alone into an empty value; row 3 below shows that a wrong
    // storage class stays an error.
    EXPECT_EQ(*r2.optional_int64(2), std::nullopt);
    EXPECT_EQ(*r2.optional_text(1), std::optional<std::string>("x"));

    auto r3 = row(3);
    EXPECT_FALSE(r3.int64(2));
    EXPECT_FALSE(r3.optional_int64(2));  // present but not an integer
}

// A value that does not fit the requested type is an error, not a truncation: -5 has no unsigned
// form, and 9223372036854775807 exceeds the 32-bit limit of 4294967295 but fits 64 unsigned bits.
TEST_F(SqliteTest, IntegerReadsAreRangeChecked) {
    auto r4 = row(4);
    EXPECT_EQ(*r4.integer<std::int32_t>(2), -5);
    EXPECT_FALSE(r4.integer<std::uint32_t>(2));
    EXPECT_FALSE(r4.get<std::optional<std::uint64_t>>(2));
    auto r5 = row(5);
    EXPECT_FALSE(r5.integer<std::uint32_t>(2));
    EXPECT_EQ(*r5.get<std::uint64_t>(2), 9223372036854775807ULL);
}

TEST_F(SqliteTest, BindsByNumberAndCountsChanges) {
    std::optional<std::string> none;
    // Arguments go to ?1, ?2 and so on in the order given. The empty optional is stored as NULL
    // and true as 1, and the result is the number of rows changed.
    auto n =
        conn_.execute("INSERT INTO t(id, label, note, n) VALUES (?1, ?2, ?3, ?4)", 10, std::string("ten"), none, true);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 1);
    auto r = row(10);
    EXPECT_EQ(*r.text(0), "ten");
    EXPECT_TRUE(r.is_null(1));
    EXPECT_EQ(*r.int64(2), 1);

    auto updated = conn_.execute("UPDATE t SET n = ?2 WHERE id >= ?1", 4, std::int64_t{0});
    ASSERT_TRUE(updated);
    // Rows 4, 5 and the newly inserted 10 match id >= 4, hence three changes. Had the values been
    // bound in order of appearance in the text, n and id would be swapped.
    EXPECT_EQ(*updated, 3);

    // A default string_view has a null data pointer. Bound as NULL, it would break the NOT NULL
    // rule on label, so the update must succeed with empty text.
    ASSERT_TRUE(conn_.execute("UPDATE t SET label = ?1 WHERE id = 10", std::string_view()));
    EXPECT_EQ(*row(10).text(0), "");  // empty text is a value, not NULL
    // The explicit length keeps the NUL and the b after it; both binding and reading must work by
    // byte count, not stop at the first NUL.
    std::string with_nul("a\0b", 3);
    ASSERT_TRUE(conn_.execute("UPDATE t SET label = ?1 WHERE id = 10", with_nul));
    EXPECT_EQ(*row(10).text(0), with_nul);

    // 2^63 is one more than the largest signed 64-bit integer, SQLite's widest, so the bind is
    // refused rather than wrapped to a negative number.
    auto too_big = conn_.execute("UPDATE t SET n = ?1", std::uint64_t{1} << 63);
    ASSERT_FALSE(too_big);
    // The 0 is a change count, not a row count. SQLite's own counter keeps the last write's value
    // through a SELECT, so a read has to report 0 by itself.
    EXPECT_EQ(*conn_.execute("SELECT 1 WHERE ?1 = 'a''b'", std::string_view("a'b")), 0);
}

TEST_F(SqliteTest, ErrorsCarrySqliteMessageAndCode) {
    auto dup = conn_.execute("INSERT INTO t(id, label) VALUES (1, 'again')");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: t.id");
    // The extended code is expected here: the plain constraint code 19 with 6 in the next byte, 19
    // + 6 * 256 = 1555.
    EXPECT_EQ(error_code(dup.error()), SQLITE_CONSTRAINT_PRIMARYKEY);

    auto not_null = conn_.execute("INSERT INTO t(id, label) VALUES (20, NULL)");
    ASSERT_FALSE(not_null);
    EXPECT_EQ(error_code(not_null.error()), SQLITE_CONSTRAINT_NOTNULL);

    auto syntax = conn_.prepare("SELEC 1");
    ASSERT_FALSE(syntax);
    EXPECT_EQ(syntax.error().message(), "near \"SELEC\": syntax error");
    EXPECT_EQ(error_code(syntax.error()), SQLITE_ERROR);

    // The second value has no ?2 to go to, and SQLite answers a bind outside the parameter range
    // with SQLITE_RANGE.
    auto range = conn_.execute("SELECT ?1", 1, 2);
    ASSERT_FALSE(range);
    EXPECT_EQ(error_code(range.error()), SQLITE_RANGE);
}

TEST_F(SqliteTest, PrepareTakesExactlyOneStatement) {
    EXPECT_TRUE(conn_.prepare("SELECT 1;  -- trailing comment\n /* and this */ "));
    auto two = conn_.execute("DELETE FROM t WHERE id = 1; DELETE FROM t");
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error().message(), "more than one SQL statement");
    // SQLite itself prepares blank text without an error and yields no statement; here that case
    // counts as a failure.
    EXPECT_FALSE(conn_.prepare("  "));
    auto count = conn_.prepare("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(count && *count->step());
    EXPECT_EQ(*count->int64(0), 5);  // nothing of the refused text ran
}

TEST_F(SqliteTest, BatchStopsAtFirstFailureKeepingEarlierStatements) {
    // Row 2 exists, so the middle insert fails. The first delete has already taken effect, as no
    // transaction surrounds the batch, and the last never runs, which leaves 2,3,4,5.
    auto batch = conn_.execute_batch(
        "DELETE FROM t WHERE id = 1; INSERT INTO t(id, label) VALUES (2, 'dup'); "
        "DELETE FROM t WHERE id = 3");
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error().message(), "UNIQUE constraint failed: t.id");
    EXPECT_EQ(error_code(batch.error()), SQLITE_CONSTRAINT_PRIMARYKEY);
    auto ids = conn_.prepare("SELECT group_concat(id) FROM (SELECT id FROM t ORDER BY id)");
    ASSERT_TRUE(ids && *ids->step());
    EXPECT_EQ(*ids->text(0), "2,3,4,5");
}

// Every ?N must be bound before the statement runs: a missing argument is an
// error, never a silent NULL.
TEST_F(SqliteTest, UnboundParameterIsRefusedBeforeTheStatementRuns) {
    struct Case {
        std::string name;
        std::function<Result<std::int64_t>()> run;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"one argument short",
         [&] { return conn_.execute("INSERT INTO t(id, label, note) VALUES (?1, ?2, ?3)", 30, std::string("x")); },
         "statement parameter ?3 is not bound"},
        {"no argument at all", [&] { return conn_.execute("UPDATE t SET note = ?1 WHERE id = 1"); },
         "statement parameter ?1 is not bound"},
        {"a gap in the numbering", [&] { return conn_.execute("UPDATE t SET note = ?2 WHERE id = ?1", 1); },
         "statement parameter ?2 is not bound"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.run();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message);
    }
    auto manual = conn_.prepare("SELECT ?1 + ?2");
    // Only ?2 is bound, so the first step is refused. Binding ?1 afterwards makes the same
    // statement usable, with the earlier value kept: 1 + 5 = 6.
    ASSERT_TRUE(manual && manual->bind(2, 5));
    EXPECT_FALSE(manual->step());
    ASSERT_TRUE(manual->bind(1, 1));
    auto stepped = manual->step();
    ASSERT_TRUE(stepped && *stepped);
    EXPECT_EQ(*manual->int64(0), 6);
    EXPECT_TRUE(row(1).is_null(1));                                           // nothing ran with a NULL
    EXPECT_EQ(*conn_.execute("SELECT 1 WHERE ?1 IS NULL", std::nullopt), 0);  // an explicit NULL is bound
}

// A statement reused from the cache starts afresh: no value of its last
// use, no open run.
TEST_F(SqliteTest, CachedStatementKeepsNothingOfItsLastUse) {
    const std::string_view sql = "SELECT label FROM t WHERE id = ?1";
    {
        auto first = conn_.prepare_cached(sql);
        ASSERT_TRUE(first && first->bind_all(1));
        ASSERT_TRUE(*first->step());  // left in the middle of its run
        EXPECT_EQ(*first->text(0), "one");
        // The first statement is still on its row, so sharing it would rebind and restart a read
        // in progress.
        auto meanwhile = conn_.prepare_cached(sql);  // in use: a second one
        ASSERT_TRUE(meanwhile && meanwhile->bind_all(2) && *meanwhile->step());
        EXPECT_EQ(*meanwhile->text(0), "two");
    }
    {
        auto again = conn_.prepare_cached(sql);
        ASSERT_TRUE(again);
        // Resetting an SQLite statement keeps its bound values, so they have to be cleared
        // separately on reuse. Otherwise this step would quietly read with an old id.
        auto unbound = again->step();
        ASSERT_FALSE(unbound);
        EXPECT_EQ(unbound.error().message(), "statement parameter ?1 is not bound");
        ASSERT_TRUE(again->bind_all(3));
        ASSERT_TRUE(*again->step());
        EXPECT_EQ(*again->text(0), "three");
    }
    // A write after a reused read is not blocked by a run left open.
    EXPECT_EQ(*conn_.execute("DELETE FROM t WHERE id = ?1", 5), 1);
    Connection moved = std::move(conn_);
    EXPECT_EQ(*moved.execute("DELETE FROM t WHERE id = ?1", 4), 1);
}

// The connection's own counts: its page cache grows with the pages read and
// stops at its bound, the schema and the kept statements are counted, and
// the process's total includes them.
TEST_F(SqliteTest, MemoryCountsTheCacheUpToItsBoundAndTheKeptStatements) {
    // A negative cache_size counts KiB, so the bound is 262144 bytes, while 4000 rows of 500
    // characters come to about 2000000.
    ASSERT_TRUE(
        conn_.execute_batch("PRAGMA cache_size = -256; CREATE TABLE big (id INTEGER PRIMARY KEY, v TEXT);"
                            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<4000) "
                            "INSERT INTO big SELECT i, printf('%0500d', i) FROM n;"));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(conn_.execute("SELECT count(*) FROM t WHERE n > ?1", i));
    ASSERT_TRUE(conn_.execute("SELECT sum(length(v)) FROM big"));
    const Connection::Memory m = conn_.memory();
    EXPECT_GT(m.schema, 0);
    EXPECT_GT(m.statements, 0);
    // The three runs of the first query share one text and count once; the sum query is the
    // second.
    EXPECT_EQ(m.kept_statements, 2u);
    // 256 KiB of pages at most, with their headers; the table is 2 MB.
    EXPECT_GT(m.page_cache, 128 << 10);
    // The limits are 131072 and 327680 bytes; the upper one leaves 64 KiB over the page bound.
    EXPECT_LT(m.page_cache, 320 << 10);
    const GlobalMemory g = global_memory();
    EXPECT_GE(g.used, m.page_cache + m.schema + m.statements);
    EXPECT_GE(g.highest, g.used);
    EXPECT_GT(g.allocations, 0);
}

TEST_F(SqliteTest, TransactionCommitsOrRollsBackWhole) {
    auto count = [&] {
        auto s = conn_.prepare("SELECT COUNT(*) FROM t");
        EXPECT_TRUE(s && *s->step());
        return *s->int64(0);
    };
    {
        auto tx = Transaction::begin(conn_);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(conn_.execute("DELETE FROM t WHERE id = 1"));
        EXPECT_TRUE(conn_.in_transaction());
    }  // dropped uncommitted
    EXPECT_FALSE(conn_.in_transaction());
    EXPECT_EQ(count(), 5);
    {
        auto tx = Transaction::begin(conn_);
        ASSERT_TRUE(conn_.execute("DELETE FROM t WHERE id = 1"));
        {
            auto sp = Savepoint::open(conn_, "inner");
            ASSERT_TRUE(sp);
            ASSERT_TRUE(conn_.execute("DELETE FROM t WHERE id = 2"));
            ASSERT_TRUE(sp->rollback());  // undoes only its own statement
        }
        ASSERT_TRUE(tx->commit());
    }
    // Only the delete of row 1 survives, 5 - 1 = 4, because the savepoint brought row 2 back
    // before the commit.
    EXPECT_EQ(count(), 4);
    EXPECT_EQ(*row(2).text(0), "two");

    // A trigger's RAISE(ROLLBACK) ends the whole transaction: the savepoint
    // cannot undo only its part, and the commit fails.
    ASSERT_TRUE(conn_.execute_batch(
        "CREATE TRIGGER stop BEFORE INSERT ON t WHEN NEW.id = 99 BEGIN SELECT RAISE(ROLLBACK, 'stopped'); END"));
    auto tx = Transaction::begin(conn_);
    ASSERT_TRUE(conn_.execute("DELETE FROM t WHERE id = 2"));
    auto sp = Savepoint::open(conn_, "inner");
    auto stopped = conn_.execute("INSERT INTO t(id, label) VALUES (99, 'x')");
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), "stopped");
    EXPECT_FALSE(sp->rollback());
    EXPECT_FALSE(tx->commit());
    EXPECT_FALSE(conn_.in_transaction());
    // The trigger's rollback also undid the delete of row 2, so the count is still 4.
    EXPECT_EQ(count(), 4);
}

TEST(SqliteOpen, RefusesNulInPathAndReportsOpenFailure) {
    using namespace std::string_literals;
    // The s suffix keeps the whole literal. As a C string the path would end at /tmp/a, and a
    // different file would be opened.
    auto nul = Connection::open("/tmp/a\0b"s, Connection::kReadWrite | Connection::kCreate);
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().message(), "database path contains a NUL character");

    testing::TempDir dir;
    // SQLite's create flag makes a missing file but not missing directories.
    auto missing =
        Connection::open((dir / "no/such/dir/x.sqlite").string(), Connection::kReadWrite | Connection::kCreate);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "unable to open database file");
    // The low byte is the primary code, so the check holds whichever extended code comes with it.
    EXPECT_EQ(error_code(missing.error()) & 0xff, SQLITE_CANTOPEN);
}

TEST(SqliteOpen, MovedConnectionKeepsWorking) {
    testing::TempDir dir;
    auto conn = Connection::open((dir / "m.sqlite").string(), Connection::kReadWrite | Connection::kCreate);
    ASSERT_TRUE(conn);
    Connection moved = std::move(*conn);
    EXPECT_FALSE(static_cast<bool>(*conn));
    EXPECT_TRUE(moved.execute_batch("CREATE TABLE x (a)"));
    // A default connection is the other way to receive one: move assignment has to carry over the
    // open database just as move construction does.
    Connection assigned;
    assigned = std::move(moved);
    EXPECT_EQ(*assigned.execute("INSERT INTO x VALUES (1)"), 1);
}

}  // namespace
}  // namespace zelmorant::sqlite
