// The one JSON codec: every record declares its fields once and is written and read from that.
//
// A record declares
//     static constexpr auto jsonFields() {
//         return std::tuple{json::field("key", &R::member), json::field("x", &R::x, json::omitEmpty)};
//     }
// Writing puts keys in declared order; std::optional writes null when absent; omitEmpty leaves a
// field out when it is zero, empty, false or absent. Maps are written with sorted keys.
// Reading ignores unknown keys, matches keys without regard to case, leaves a field alone on null,
// and reports the first value of a wrong type while keeping everything that could be read.
// A type of its own can take part with ADL functions toJSON(Value&, const T&) and
// fromJSON(const Value&, T&) -> Result<>, and optionally jsonEmpty(const T&).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace groovance::json {

using Value = nlohmann::ordered_json;

enum Flags : unsigned { plainField = 0, omitEmpty = 1 };

template <class R, class M>
struct Field {
    std::string_view key;
    M R::*member;
    unsigned flags;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, unsigned flags = plainField) {
    return {key, member, flags};
}

template <class T>
concept Record = requires { T::jsonFields(); };

template <class T>
concept Custom = requires(Value& v, const T& t, T& m) {
    toJSON(v, t);
    { fromJSON(std::as_const(v), m) } -> std::same_as<Result<>>;
};

template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};
template <class T>
struct isVector : std::false_type {};
template <class T, class A>
struct isVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct isMap : std::false_type {};
template <class T, class C, class A>
struct isMap<std::map<std::string, T, C, A>> : std::true_type {};

// ---- writing ----

template <class T>
void put(Value& out, const T& value);

template <class T>
bool isEmpty(const T& v) {
    if constexpr (Custom<T>) {
        if constexpr (requires { jsonEmpty(v); }) return jsonEmpty(v);
        else return false;
    } else if constexpr (std::is_same_v<T, bool>) return !v;
    else if constexpr (std::is_arithmetic_v<T>) return v == 0;
    else if constexpr (std::is_same_v<T, std::string>) return v.empty();
    // A number left out when zero is left out when zero whether or not it is optional; a present
    // empty text stays (an optional text tells "none" from "empty").
    else if constexpr (isOptional<T>::value) {
        if constexpr (std::is_arithmetic_v<typename T::value_type>) return !v.has_value() || *v == 0;
        else return !v.has_value();
    }
    else if constexpr (isVector<T>::value || isMap<T>::value) return v.empty();
    else if constexpr (std::is_same_v<T, Value>) return v.is_null();
    else return false;  // records are never empty
}

void putDouble(Value& out, double d);

template <class T>
void put(Value& out, const T& value) {
    if constexpr (Custom<T>) {
        toJSON(out, value);
    } else if constexpr (std::is_same_v<T, Value>) {
        out = value;
    } else if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T>) {
        out = value;
    } else if constexpr (std::is_floating_point_v<T>) {
        putDouble(out, static_cast<double>(value));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        out = std::string(std::string_view(value));
    } else if constexpr (isOptional<T>::value) {
        if (value) put(out, *value);
        else out = nullptr;
    } else if constexpr (isVector<T>::value) {
        out = Value::array();
        for (const auto& item : value) {
            Value v;
            put(v, item);
            out.push_back(std::move(v));
        }
    } else if constexpr (isMap<T>::value) {
        out = Value::object();
        for (const auto& [key, item] : value) put(out[key], item);
    } else if constexpr (Record<T>) {
        out = Value::object();
        std::apply(
            [&](const auto&... fields) {
                (
                    [&](const auto& f) {
                        const auto& member = value.*(f.member);
                        if ((f.flags & omitEmpty) && isEmpty(member)) return;
                        put(out[std::string(f.key)], member);
                    }(fields),
                    ...);
            },
            T::jsonFields());
    } else {
        static_assert(sizeof(T) == 0, "no JSON form for this type");
    }
}

template <class T>
Value toValue(const T& value) {
    Value v;
    put(v, value);
    return v;
}

// Compact text: no HTML escaping, invalid UTF-8 replaced, no line feed at the end.
std::string dump(const Value& v);
// One blank per level, as the state files are written.
std::string dumpIndented(const Value& v);

template <class T>
std::string encode(const T& value) {
    return dump(toValue(value));
}
template <class T>
std::string encodeIndented(const T& value) {
    return dumpIndented(toValue(value));
}

// ---- reading ----

// Parses JSON text; refuses nesting deeper than 10000 levels.
[[nodiscard]] Result<Value> parse(std::string_view text);

// Collects the first type error while decoding goes on.
struct Reader {
    std::optional<Error> first;
    void wrongType(const Value& got, std::string_view where, std::string_view want);
};

std::string_view kindName(const Value& v);
bool keyEquals(std::string_view a, std::string_view b);  // without regard to ASCII case

template <class T>
void get(Reader& rd, const Value& in, T& out, std::string_view where);

template <class T>
void get(Reader& rd, const Value& in, T& out, std::string_view where) {
    if constexpr (Custom<T>) {
        auto r = fromJSON(in, out);
        if (!r && !rd.first) rd.first = r.error();
    } else if constexpr (std::is_same_v<T, Value>) {
        out = in;
    } else if constexpr (isOptional<T>::value) {
        if (in.is_null()) {
            out.reset();
            return;
        }
        typename T::value_type v{};
        if (out) v = *out;
        get(rd, in, v, where);
        out = std::move(v);
    } else if (in.is_null()) {
        if constexpr (isVector<T>::value || isMap<T>::value) out.clear();
        return;  // null leaves the field alone
    } else if constexpr (std::is_same_v<T, bool>) {
        if (in.is_boolean()) out = in.template get<bool>();
        else rd.wrongType(in, where, "bool");
    } else if constexpr (std::is_integral_v<T>) {
        if (in.is_number_integer() && !in.is_number_unsigned()) {
            auto n = in.template get<std::int64_t>();
            if (std::in_range<T>(n)) out = static_cast<T>(n);
            else rd.wrongType(in, where, "integer");
        } else if (in.is_number_unsigned()) {
            auto n = in.template get<std::uint64_t>();
            if (std::in_range<T>(n)) out = static_cast<T>(n);
            else rd.wrongType(in, where, "integer");
        } else {
            rd.wrongType(in, where, "integer");
        }
    } else if constexpr (std::is_floating_point_v<T>) {
        if (in.is_number()) out = in.template get<T>();
        else rd.wrongType(in, where, "number");
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (in.is_string()) out = in.template get_ref<const std::string&>();
        else rd.wrongType(in, where, "string");
    } else if constexpr (isVector<T>::value) {
        if (!in.is_array()) {
            rd.wrongType(in, where, "array");
            return;
        }
        out.clear();
        out.reserve(in.size());
        for (const auto& item : in) {
            typename T::value_type v{};
            get(rd, item, v, where);
            out.push_back(std::move(v));
        }
    } else if constexpr (isMap<T>::value) {
        if (!in.is_object()) {
            rd.wrongType(in, where, "object");
            return;
        }
        for (const auto& [key, item] : in.items()) {
            auto& slot = out[key];
            get(rd, item, slot, where);
        }
    } else if constexpr (Record<T>) {
        if (!in.is_object()) {
            rd.wrongType(in, where, "object");
            return;
        }
        const auto fields = T::jsonFields();
        for (const auto& [key, item] : in.items()) {
            // An exact match wins over one that differs only in case.
            bool done = false;
            std::apply([&](const auto&... f) { ((!done && f.key == key ? (get(rd, item, out.*(f.member), f.key), done = true) : false), ...); }, fields);
            if (done) continue;
            std::apply([&](const auto&... f) { ((!done && keyEquals(f.key, key) ? (get(rd, item, out.*(f.member), f.key), done = true) : false), ...); }, fields);
        }
    } else {
        static_assert(sizeof(T) == 0, "no JSON form for this type");
    }
}

// Decodes a parsed value; the first wrong type is returned after everything readable was kept.
template <class T>
[[nodiscard]] Result<> fromValue(const Value& in, T& out) {
    Reader rd;
    get(rd, in, out, "value");
    if (rd.first) return std::unexpected(*rd.first);
    return {};
}

// Decodes JSON text into `out`: a syntax error keeps nothing; a wrong type keeps what could be read.
template <class T>
[[nodiscard]] Result<> decode(std::string_view text, T& out) {
    auto v = TRY(parse(text));
    return fromValue(v, out);
}

}  // namespace groovance::json
