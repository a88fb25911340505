// SQLite access whose answers are rows of text: Navidrome's database read-only, beets' read-write.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "server/core/settings.h"

struct sqlite3;

namespace groovance::db {

// One result row: each column's text in column order; NULL is "", a blob its bytes as they are.
using Row = std::vector<std::string>;

// A query argument bound as a blob rather than as text.
struct Bytes {
    std::string bytes;
};

enum class Mode { read, write };

namespace detail {

struct Blob {
    std::string_view bytes;
};
struct Unsupported {
    std::string_view type;
};
// One argument as bound: a 64-bit integer, a blob, a text, or a kind the query refuses.
using Arg = std::variant<std::int64_t, Blob, std::string_view, Unsupported>;

// The type's name as the compiler spells it ("int", "double", "bool", ...).
template <class T>
constexpr std::string_view typeName() {
    std::string_view f = __PRETTY_FUNCTION__;  // "... [with T = int; std::string_view = ...]"
    auto from = f.find("T = ") + 4;
    auto to = f.find_first_of(";]", from);
    return f.substr(from, to - from);
}

template <class T>
Arg arg(const T& v) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::signed_integral<U> && sizeof(U) == sizeof(std::int64_t)) {  // long and long long
        return static_cast<std::int64_t>(v);
    } else if constexpr (std::same_as<U, Bytes>) {
        return Blob{v.bytes};
    } else if constexpr (std::same_as<U, const char*> || std::same_as<U, char*>) {
        return std::string_view(v ? v : "");
    } else if constexpr (std::same_as<U, std::string> || std::same_as<U, std::string_view> ||
                         (std::is_array_v<U> && std::same_as<std::remove_extent_t<U>, char>)) {
        return std::string_view(v);
    } else {
        return Unsupported{typeName<U>()};
    }
}

}  // namespace detail

// One open connection (`p`), used by one task at a time; closed on destruction or by close().
struct DB {
    sqlite3* p = nullptr;

    DB() = default;
    explicit DB(sqlite3* handle) : p(handle) {}
    DB(DB&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
    DB& operator=(DB&& o) noexcept {
        if (this != &o) {
            close();
            p = std::exchange(o.p, nullptr);
        }
        return *this;
    }
    DB(const DB&) = delete;
    DB& operator=(const DB&) = delete;
    ~DB() { close(); }

    // Closes the connection; a closed DB may be closed again.
    void close();

    // Runs the first statement of `sql` with the arguments bound by position and collects every row.
    // Arguments: 64-bit integers, Bytes (a blob) and texts (std::string, std::string_view, C strings),
    // copied when bound; an empty one is bound empty, never NULL. Any other kind fails with
    // "database: cannot use <type>" before anything runs. SQLite's refusals (prepare, bind, any step
    // outcome but a row or done) fail with "database: <SQLite's message>" and drop the rows gathered.
    template <class... Args>
    [[nodiscard]] Result<std::vector<Row>> query(std::string_view sql, const Args&... args) {
        const std::array<detail::Arg, sizeof...(Args)> bound{detail::arg(args)...};
        return run(sql, bound);
    }

  private:
    [[nodiscard]] Result<std::vector<Row>> run(std::string_view sql, std::span<const detail::Arg> args);
};

// Opens an existing database file, never creating it: read-only or read-write, SQLite's serialized
// threading mode, busy timeout 10 s. Failure: "database: <SQLite's message>".
[[nodiscard]] Result<DB> openDB(const std::string& path, Mode mode);

// Runs one query on Navidrome's database (settings().navidromeDB), on a read-only connection of its
// own that is closed again before returning.
template <class... Args>
[[nodiscard]] Result<std::vector<Row>> navidrome(std::string_view sql, const Args&... args) {
    auto db = TRY(openDB(settings().navidromeDB, Mode::read));
    return db.query(sql, args...);
}

}  // namespace groovance::db
