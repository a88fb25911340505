#include "server/imports/names.h"

#include <strings.h>

#include "base/text.h"

namespace groovance::uploads::names {

namespace {

// \ / : and controls as "_", then a leading run of dots as one "_"; valid UTF-8 in, valid out.
std::string cleanChars(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        out += (c == '\\' || c == '/' || c == ':' || u < 0x20) ? '_' : c;
    }
    std::size_t dots = 0;
    while (dots < out.size() && out[dots] == '.') ++dots;
    if (dots > 0) out.replace(0, dots, "_");
    return out;
}

}  // namespace

std::string cleanName(std::string_view name) {
    std::string out = cleanChars(text::valid(name));
    out = std::string(text::lastChars(out, 180));
    out = std::string(text::lastBytes(out, text::kNameBytes - kPart.size()));
    // The cut may bare a dot: keep the name from turning hidden.
    return cleanChars(out);
}

std::vector<std::string> folderParts(std::string_view dir) {
    const std::string whole = text::valid(dir);
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (;;) {
        const std::size_t slash = whole.find('/', from);
        std::string_view raw = std::string_view(whole).substr(from, slash == std::string::npos ? slash : slash - from);
        std::string part(text::trimSpace(cleanChars(raw)));
        // Trimming may bare dots (" .. " gives ".."): they are made safe like a leading run.
        part = cleanChars(part);
        part = std::string(text::firstBytes(text::firstChars(part, 100), text::kNameBytes));
        // The import side's own notes lie beside the songs: a folder must not pass for one.
        for (const char* note : {"crate.json", "crate.failed", "result.json"})
            if (strcasecmp(part.c_str(), note) == 0) part.insert(0, "_");
        if (!part.empty()) parts.push_back(std::move(part));
        if (slash == std::string::npos) break;
        from = slash + 1;
    }
    if (parts.size() > 4) parts.erase(parts.begin(), parts.end() - 4);
    return parts;
}

}  // namespace groovance::uploads::names
