// Serving a file's bytes as a download: whole, or the byte ranges a client asks for.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/http.h"

namespace groovance::http {

// One satisfiable range of a Range header.
struct ByteRange {
    std::int64_t start = 0;
    std::int64_t length = 0;
};
// The ranges of a Range header for a body of `size` bytes, in the header's order: empty (the whole
// body) for no header or a unit other than bytes; nullopt for a header that is malformed or that no
// range of overlaps the body (answered 416). Positions past the body, however large, are clamped.
[[nodiscard]] std::optional<std::vector<ByteRange>> parseRange(std::string_view header, std::int64_t size);

// The ranges to send: ranges that overlap or lie closer than a part's overhead are merged (then in
// the order of the file), others keep their order. Empty, meaning the whole body, when more than
// kMaxParts remain.
inline constexpr std::size_t kMaxParts = 64;
[[nodiscard]] std::vector<ByteRange> coalesce(std::vector<ByteRange> ranges);

// Answers with the open file's `size` bytes: 200 with all of them, 206 with the one range or a
// multipart/byteranges body for several (coalesced; the whole file when that body would not be
// smaller than the file), or 416 for a range that cannot be met. The caller sets
// Content-Type and any other header first. No modification time is sent or compared, so an
// If-Range header always gets the whole file. A file that ends early (cut while it is sent) or a
// client gone away ends the connection; the caller keeps and closes the file.
void serveFile(Request& r, Response& w, int fd, std::int64_t size);

}  // namespace groovance::http
