/*
 * Checks the database wrapper against real SQLite files: how values come back as text, how
 * arguments are bound, what errors say, and how connections open, move and close. Each test works
 * in its own TempDir, usually on a file built by makeDB, and compares whole rows or exact
 * messages. The TempDir is declared before the connection, so it is destroyed after it and the
 * file outlives its user.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>

#include "server/core/settings.h"
#include "server/music/db.h"

namespace groovance::db {
namespace {

using Rows = std::vector<Row>;

// Owns a fresh directory and deletes it with all its contents at the end of the scope. A copy
// would delete the directory a second time, so helpers take it by reference.
struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp replaces the X's in place, so it needs a writable buffer and not a literal.
        std::string t = (std::filesystem::temp_directory_path() / "db_test.XXXXXX").string();
        path = mkdtemp(t.data());
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

// A database made with SQLite itself, so the code under test only ever opens existing files.
std::string makeDB(const TempDir& dir, const char* sql) {
    std::string path = dir.path + "/test.db";
    sqlite3* h = nullptr;
    // Unlike openDB, sqlite3_open creates the file when it does not exist.
    EXPECT_EQ(sqlite3_open(path.c_str(), &h), SQLITE_OK);
    char* err = nullptr;
    // sqlite3_exec runs each statement in the string, so one call can create a table and fill it.
    EXPECT_EQ(sqlite3_exec(h, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    // The message belongs to SQLite and must go back through sqlite3_free, which accepts null when
    // there was no error.
    sqlite3_free(err);
    sqlite3_close(h);
    return path;
}

// Gives the row count of table t, or the error message in its place, so one string comparison
// checks both that the query ran and what it found.
std::string count(DB& db) {
    auto r = db.query("SELECT count(*) FROM t");
    return r ? (*r)[0][0] : r.error().message;
}

TEST(Query, EmptyResultIsAnEmptyList) {
    TempDir dir;
    auto db = openDB(makeDB(dir, "CREATE TABLE t(x)"), Mode::read);
    ASSERT_TRUE(db) << db.error().message;
    auto rows = db->query("SELECT x FROM t");
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_EQ(*rows, Rows{});
}

TEST(Query, EveryColumnComesBackAsSQLitesText) {
    TempDir dir;
    // The columns have no declared type, so SQLite keeps each value in the form it was inserted in
    // and the test sees the conversion to text alone.
    auto db = openDB(makeDB(dir, "CREATE TABLE t(a, b, c, d, e, f, g);"
                                 "INSERT INTO t VALUES (NULL, 42, 1.5, 3.0, X'610062', 'h\xC3\xA9llo', -9223372036854775808);"
                                 "INSERT INTO t VALUES ('', -1, 1e100, 0.1, X'', 'a' || char(0) || 'b', 9223372036854775807)"),
                     Mode::read);
    ASSERT_TRUE(db) << db.error().message;
    // The order on b fixes which row comes first: 42, then -1.
    auto rows = db->query("SELECT * FROM t ORDER BY b DESC");
    ASSERT_TRUE(rows) << rows.error().message;
    // NULL and the empty string both come back as "", so a caller cannot tell them apart. The
    // explicit length 3 keeps the zero byte, where a bare literal would end.
    EXPECT_EQ(*rows, (Rows{{"", "42", "1.5", "3.0", std::string("a\0b", 3), "h\xC3\xA9llo", "-9223372036854775808"},
                           {"", "-1", "1.0e+100", "0.1", "", std::string("a\0b", 3), "9223372036854775807"}}));
}

TEST(Query, ArgumentsBindAsIntegerBlobOrTextAndEmptyIsNeverNull) {
    // Arguments of different types cannot share one table column, so each case wraps its whole
    // call in a function.
    struct Case {
        const char* name;
        std::function<Result<Rows>(DB&)> run;
        Row want;
    };
    // A typed variable, because a bare nullptr would arrive as a type of its own and not as a C
    // string.
    const char* nullText = nullptr;
    // On 64-bit Linux std::int64_t is long, a different type from long long, so both are tried. A
    // placeholder such as ?1 may occur several times and still takes one argument.
    const Case kCases[] = {
        {"int64", [](DB& d) { return d.query("SELECT typeof(?1), ?1", std::int64_t{-7}); }, {"integer", "-7"}},
        {"long long", [](DB& d) { return d.query("SELECT typeof(?1), ?1", 1LL << 40); }, {"integer", "1099511627776"}},
        {"blob with zero bytes",
         [](DB& d) { return d.query("SELECT typeof(?1), length(?1), hex(?1)", Bytes{std::string("a\0b", 3)}); },
         {"blob", "3", "610062"}},
        {"std::string", [](DB& d) { return d.query("SELECT typeof(?1), ?1", std::string("x\0y", 3)); },
         {"text", std::string("x\0y", 3)}},
        {"string_view", [](DB& d) { return d.query("SELECT ?", std::string_view("abc").substr(1, 1)); }, {"b"}},
        {"literal", [](DB& d) { return d.query("SELECT typeof(?1), ?1", "lit"); }, {"text", "lit"}},
        {"empty ones are empty, not NULL",
         [](DB& d) {
             // The last column is 1 if at least one argument arrived as NULL, so "0" clears all
             // four at once.
             return d.query("SELECT typeof(?1), typeof(?2), typeof(?3), typeof(?4), "
                            "?1 IS NULL OR ?2 IS NULL OR ?3 IS NULL OR ?4 IS NULL",
                            std::string(), Bytes{}, "", std::string_view{});  // the last one's data() is null
         },
         {"text", "blob", "text", "text", "0"}},
        {"null C string is empty text",
         [&](DB& d) { return d.query("SELECT typeof(?1), length(?1)", nullText); }, {"text", "0"}},
        {"by position", [](DB& d) { return d.query("SELECT ?2, ?1", "first", "second"); }, {"second", "first"}},
    };
    TempDir dir;
    auto db = openDB(makeDB(dir, "CREATE TABLE t(x)"), Mode::read);
    ASSERT_TRUE(db) << db.error().message;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto rows = c.run(*db);
        ASSERT_TRUE(rows) << rows.error().message;
        EXPECT_EQ(*rows, Rows{c.want});
    }
}

TEST(Query, OtherArgumentKindsFailBeforeAnythingRuns) {
    struct Case {
        std::function<Result<Rows>(DB&)> run;
        const char* want;
    };
    // A plain 1 is an int and is refused; callers have to write std::int64_t{1}. The messages
    // carry the compiler's type names, hence "long unsigned int" for std::uint64_t on 64-bit
    // Linux.
    const Case kCases[] = {
        {[](DB& d) { return d.query("INSERT INTO t VALUES (?)", 1); }, "database: cannot use int"},
        {[](DB& d) { return d.query("INSERT INTO t VALUES (?)", 1.5); }, "database: cannot use double"},
        {[](DB& d) { return d.query("INSERT INTO t VALUES (?)", true); }, "database: cannot use bool"},
        {[](DB& d) { return d.query("INSERT INTO t VALUES (?)", 1.5f); }, "database: cannot use float"},
        {[](DB& d) { return d.query("INSERT INTO t VALUES (?)", std::uint64_t{1}); },
         "database: cannot use long unsigned int"},
        {[](DB& d) { return d.query("INSERT INTO t VALUES (?)", 'x'); }, "database: cannot use char"},
        // A good argument first changes nothing: the bad one stops the query before it runs.
        {[](DB& d) { return d.query("INSERT INTO t VALUES (?), (?)", std::int64_t{1}, 2); },
         "database: cannot use int"},
    };
    TempDir dir;
    // Write mode matters here: on a read-only connection the table would stay empty even if an
    // insert were tried.
    auto db = openDB(makeDB(dir, "CREATE TABLE t(x)"), Mode::write);
    ASSERT_TRUE(db) << db.error().message;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.want);
        auto rows = c.run(*db);
        ASSERT_FALSE(rows);
        EXPECT_EQ(rows.error().message, c.want);
        EXPECT_EQ(rows.error().status, 0);
        // Still no rows after each case, which shows that the refusal came before the insert ran.
        EXPECT_EQ(count(*db), "0");
    }
}

TEST(Query, SQLiteRefusalsCarryItsMessage) {
    struct Case {
        const char* name;
        const char* sql;
        const char* want;
    };
    // "SELECT 1" has no placeholder, so an argument for position 1 is out of range.
    const Case kCases[] = {
        {"syntax", "SELEC 1", "database: near \"SELEC\": syntax error"},
        {"missing table", "SELECT * FROM nope", "database: no such table: nope"},
        {"too many arguments", "SELECT 1", "database: column index out of range"},
        // A step failure after some rows: the rows gathered so far are dropped.
        {"fails mid-way", "SELECT x, abs(x) FROM t ORDER BY x DESC", "database: integer overflow"},
        {"constraint", "INSERT INTO t VALUES (1)", "database: UNIQUE constraint failed: t.x"},
    };
    TempDir dir;
    // The three values serve two cases. Inserting another 1 breaks UNIQUE, and in descending order
    // the smallest 64-bit integer comes after 2 and 1, where abs() fails because its positive
    // counterpart does not fit in 64 bits.
    auto db = openDB(makeDB(dir, "CREATE TABLE t(x UNIQUE); INSERT INTO t VALUES (1), (2), (-9223372036854775808)"),
                     Mode::write);
    ASSERT_TRUE(db) << db.error().message;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Just one case passes an argument, and it is picked by its name: renaming it in the table
        // means renaming it here.
        auto rows = std::string_view(c.name) == "too many arguments" ? db->query(c.sql, "extra") : db->query(c.sql);
        ASSERT_FALSE(rows);
        EXPECT_EQ(rows.error().message, c.want);
    }
}

TEST(Query, RunsOnlyTheFirstStatement) {
    TempDir dir;
    auto db = openDB(makeDB(dir, "CREATE TABLE t(x)"), Mode::write);
    ASSERT_TRUE(db) << db.error().message;
    auto rows = db->query("INSERT INTO t VALUES (1); INSERT INTO t VALUES (2); DROP TABLE t");
    ASSERT_TRUE(rows) << rows.error().message;
    // "1" rules out both later statements: a second insert would give "2", and a dropped table
    // would give an error message.
    EXPECT_EQ(count(*db), "1");
    // Text holding only a comment compiles to no statement at all, which counts as success with no
    // rows.
    auto blank = db->query("  -- nothing to run");
    ASSERT_TRUE(blank) << blank.error().message;
    EXPECT_EQ(*blank, Rows{});
}

TEST(OpenDB, MissingFileFailsAndIsNotCreated) {
    TempDir dir;
    // Write mode is tried as well, since that is where a database library might be expected to
    // create the file.
    for (auto mode : {Mode::read, Mode::write}) {
        std::string path = dir.path + "/missing.db";
        auto db = openDB(path, mode);
        ASSERT_FALSE(db);
        EXPECT_EQ(db.error().message, "database: unable to open database file");
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

TEST(OpenDB, ReadOnlyRefusesWritesAndBothModesWaitTenSeconds) {
    TempDir dir;
    std::string path = makeDB(dir, "CREATE TABLE t(x)");
    auto ro = openDB(path, Mode::read);
    ASSERT_TRUE(ro) << ro.error().message;
    auto w = ro->query("INSERT INTO t VALUES (?)", std::int64_t{1});
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message, "database: attempt to write a readonly database");
    EXPECT_EQ(ro->query("PRAGMA busy_timeout"), Rows{{"10000"}});

    auto rw = openDB(path, Mode::write);
    ASSERT_TRUE(rw) << rw.error().message;
    EXPECT_EQ(rw->query("PRAGMA busy_timeout"), Rows{{"10000"}});
    ASSERT_TRUE(rw->query("INSERT INTO t VALUES (?)", std::int64_t{1}));
    // The connection opened earlier for reading sees the row, so the insert was committed at once
    // and no old state is held on to.
    EXPECT_EQ(count(*ro), "1");
}

TEST(OpenDB, NotADatabaseFailsAtTheFirstQuery) {
    TempDir dir;
    std::string path = dir.path + "/junk.db";
    // The shell's printf writes a file that exists but lacks SQLite's header.
    ASSERT_EQ(std::system(("printf 'this is not sqlite, not at all' > " + path).c_str()), 0);
    auto db = openDB(path, Mode::read);
    // Opening succeeds because SQLite does not read the file's header until a query needs it.
    ASSERT_TRUE(db) << db.error().message;
    auto rows = db->query("SELECT * FROM sqlite_master");
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().message, "database: file is not a database");
}

TEST(DB, ClosedOrMovedFromConnectionAnswersNotOpen) {
    TempDir dir;
    auto db = openDB(makeDB(dir, "CREATE TABLE t(x)"), Mode::read);
    ASSERT_TRUE(db) << db.error().message;
    DB moved = std::move(*db);
    // The source of a move stays usable and answers with an error, while the new owner carries on
    // with the open connection.
    EXPECT_EQ(count(*db), "database: not open");
    EXPECT_EQ(count(moved), "0");
    moved.close();
    // A second close must be harmless.
    moved.close();
    EXPECT_EQ(count(moved), "database: not open");
}

TEST(Navidrome, QueriesTheConfiguredDatabaseReadOnly) {
    TempDir dir;
    settings().navidromeDB = makeDB(dir, "CREATE TABLE media_file(id, path); INSERT INTO media_file VALUES ('a', 'x/y.flac')");
    EXPECT_EQ(navidrome("SELECT path FROM media_file WHERE id = ?", "a"), Rows{{"x/y.flac"}});
    auto w = navidrome("DELETE FROM media_file");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message, "database: attempt to write a readonly database");

    // The setting is changed between calls and the next call must follow it, not stay with the
    // first database.
    settings().navidromeDB = dir.path + "/gone.db";
    auto gone = navidrome("SELECT 1");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "database: unable to open database file");
    // The settings are shared by the whole process, so the path into this test's directory is
    // cleared before the directory goes.
    settings().navidromeDB.clear();
}

}  // namespace
}  // namespace groovance::db
