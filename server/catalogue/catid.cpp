/*
 * Turns catalogue ids into JSON and back, and checks their form. Reading takes the token as it
 * comes and strips only the outer quotes, so a malformed id is kept as text and shows up when
 * valid() is asked. Writing chooses by the text's shape alone: "302127" goes out as a number,
 * "007" as a string.
 */
#include "server/catalogue/catid.h"

namespace groovance {

namespace {

bool plainDecimal(std::string_view s) {
    std::string_view digits = s.starts_with('-') ? s.substr(1) : s;
    // An empty text or a lone "-" stops here, so toJSON writes it as a string and std::stoll never
    // meets text without digits.
    if (digits.empty() || digits.size() > 18) return false;
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    // A JSON number cannot keep a leading zero ("007") or a negative zero.
    if (digits.size() > 1 && digits.front() == '0') return false;
    if (s.starts_with('-') && digits == "0") return false;
    return true;
}

std::string trimQuotes(std::string s) {
    std::size_t from = s.find_first_not_of('"');
    // Nothing but quotes, or nothing at all: substr would throw on npos.
    if (from == std::string::npos) return {};
    std::size_t to = s.find_last_not_of('"');
    return s.substr(from, to - from + 1);
}

}  // namespace

std::string_view CatID::bare() const {
    std::string_view v = text;
    if (v.starts_with("sp:")) v.remove_prefix(3);
    return v;
}

bool CatID::valid() const {
    auto all = [](std::string_view s, auto pred) {
        // So "sp:" with nothing after it is not valid.
        if (s.empty()) return false;
        for (unsigned char c : s)
            if (!pred(c)) return false;
        return true;
    };
    auto digit = [](unsigned char c) { return c >= '0' && c <= '9'; };
    auto alnum = [&](unsigned char c) { return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (isSpotify()) return all(bare(), alnum);
    return text.size() <= 18 && all(text, digit);
}

void toJSON(json::Value& out, const CatID& id) {
    if (plainDecimal(id.text)) out = std::stoll(id.text);  // 18 digits always fit 64 bits
    else out = id.text;
}

Result<> fromJSON(const json::Value& in, CatID& id) {
    if (in.is_null()) id.text.clear();
    else if (in.is_string()) id.text = trimQuotes(in.get<std::string>());
    else id.text = trimQuotes(json::dump(in));
    return {};
}

}  // namespace groovance
