#include "server/music/db.h"

#include <sqlite3.h>

#include <memory>

namespace groovance::db {

namespace {

// The one place SQLite's errors become ours.
std::unexpected<Error> sqliteError(sqlite3* p) {
    return failure(std::string("database: ") + sqlite3_errmsg(p));  // a null handle reads "out of memory"
}

struct Finalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

// sqlite3_bind_text/blob bind NULL for a null data pointer, so an empty value points here instead.
constexpr char kEmpty[1] = {};

int bind(sqlite3_stmt* s, int at, const detail::Arg& a) {
    if (auto* n = std::get_if<std::int64_t>(&a)) return sqlite3_bind_int64(s, at, *n);
    if (auto* b = std::get_if<detail::Blob>(&a)) {
        const char* data = b->bytes.empty() ? kEmpty : b->bytes.data();
        return sqlite3_bind_blob64(s, at, data, b->bytes.size(), SQLITE_TRANSIENT);
    }
    auto t = std::get<std::string_view>(a);
    return sqlite3_bind_text64(s, at, t.empty() ? kEmpty : t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

void DB::close() {
    if (p) sqlite3_close_v2(std::exchange(p, nullptr));
}

Result<DB> openDB(const std::string& path, Mode mode) {
    int flags = (mode == Mode::write ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_FULLMUTEX;
    sqlite3* handle = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
    DB db(handle);  // closes the half-open connection on failure
    if (rc != SQLITE_OK) return sqliteError(handle);
    sqlite3_busy_timeout(handle, 10000);
    return db;
}

Result<std::vector<Row>> DB::run(std::string_view sql, std::span<const detail::Arg> args) {
    for (const auto& a : args)
        if (auto* u = std::get_if<detail::Unsupported>(&a))
            return failure("database: cannot use " + std::string(u->type));
    if (!p) return failure("database: not open");

    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(p, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK)
        return sqliteError(p);
    Statement stmt(raw);
    std::vector<Row> rows;
    if (!stmt) return rows;  // only blanks or comments: nothing to run

    for (std::size_t i = 0; i < args.size(); ++i)
        if (bind(stmt.get(), static_cast<int>(i + 1), args[i]) != SQLITE_OK) return sqliteError(p);

    for (;;) {
        int rc = sqlite3_step(stmt.get());
        if (rc == SQLITE_DONE) return rows;
        if (rc != SQLITE_ROW) return sqliteError(p);
        int n = sqlite3_column_count(stmt.get());
        Row row;
        row.reserve(n);
        for (int c = 0; c < n; ++c) {
            // Text first, then its length: the length is of the text form just made.
            auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), c));
            int bytes = sqlite3_column_bytes(stmt.get(), c);
            row.emplace_back(text ? std::string(text, bytes) : std::string());
        }
        rows.push_back(std::move(row));
    }
}

}  // namespace groovance::db
