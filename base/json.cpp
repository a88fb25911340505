/*
 * Wraps the nlohmann library for the typed codec: text is scanned for depth, parsed into a tree,
 * and the library's exceptions become failed Results. The helpers for doubles, kind names, key
 * comparison and type errors serve the templates that walk such a tree.
 */
#include "base/json.h"

#include <cmath>

namespace groovance::json {

namespace {

constexpr int kMaxDepth = 10000;

// The parser builds nested values iteratively, but a deep enough document would still cost
// memory and recursion in every walker after it; refuse it before parsing.
bool tooDeep(std::string_view text) {
    // Only depth is counted here; mismatched brackets such as "[}" pass and are left to the
    // parser.
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            // Skips the escaped character, so that \" does not end the string and brackets after
            // it are not counted as nesting.
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

}  // namespace

// 3.0 becomes the integer 3 and 2.5 stays a double; NaN and infinity become null, since JSON has
// no form for them. Below 1e15 the cast fits 64 bits and loses nothing.
void putDouble(Value& out, double d) {
    // Whole numbers are written without a fraction, as other JSON writers do.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) out = static_cast<std::int64_t>(d);
    else if (std::isfinite(d)) out = d;
    else out = nullptr;
}

std::string dump(const Value& v) {
    // The library's default handler would throw on invalid UTF-8.
    return v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string dumpIndented(const Value& v) {
    return v.dump(1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

Result<Value> parse(std::string_view text) {
    if (tooDeep(text)) return failure("json: exceeded max depth");
    try {
        return Value::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        std::string what = e.what();
        // Drop the library's "[json.exception.parse_error.101] " tag: the cause is what matters.
        if (auto at = what.find("] "); at != std::string::npos) what = what.substr(at + 2);
        return failure("json: " + what);
    }
}

std::string_view kindName(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: return "null";
        case Value::value_t::boolean: return "bool";
        case Value::value_t::string: return "string";
        case Value::value_t::array: return "array";
        case Value::value_t::object: return "object";
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned:
        case Value::value_t::number_float: return "number";
        default: return "value";
    }
}

void Reader::wrongType(const Value& got, std::string_view where, std::string_view want) {
    // Later errors leave the first one in place. `where` is the nearest field's key, not a full
    // path.
    if (first) return;
    first = Error{.status = 0,
                  .message = "json: cannot unmarshal " + std::string(kindName(got)) + " into " +
                             std::string(where) + " of type " + std::string(want)};
}

bool keyEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folding adds 32 to capitals, so "A" (65) meets "a" (97). Bytes outside A to Z must match
        // exactly.
        unsigned char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x += 32;
        if (y >= 'A' && y <= 'Z') y += 32;
        if (x != y) return false;
    }
    return true;
}

}  // namespace groovance::json
