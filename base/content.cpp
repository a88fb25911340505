/*
 * Answers a download request with the bytes of an open file that its Range header asks for.
 * serveFile drives it: parseRange reads the header against the file's size, coalesce joins the
 * ranges or gives them up, and what is left picks a 200, a single-range 206 or a multipart 206. An
 * empty list means the whole file at each step, while nullopt from parseRange means 416.
 * Content-Length goes out before the bytes, so when sendBytes reports a shortfall serveFile throws
 * AbortResponse.
 */
#include "base/content.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <limits>
#include <random>
#include <string>

namespace groovance::http {

namespace {

constexpr std::size_t kChunk = 256 * 1024;
// Ranges closer than this are cheaper sent as one: a part's head takes about as much.
constexpr std::int64_t kPartOverhead = 80;

// A position or length: digits only; one too large for 64 bits stands for the largest there is,
// which lies past any body.
std::optional<std::int64_t> decimal(std::string_view s) {
    std::int64_t n = 0;
    if (s.empty()) return std::nullopt;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // This check comes before the overflow one because from_chars moves past all the digits even
    // when they overflow: twenty nines give the largest value, but twenty nines and an "x" give
    // nullopt.
    if (ptr != s.data() + s.size() || n < 0) return std::nullopt;
    if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::int64_t>::max();
    if (ec != std::errc()) return std::nullopt;
    return n;
}

bool unitIsBytes(std::string_view unit) {
    constexpr std::string_view kBytes = "bytes";
    if (unit.size() != kBytes.size()) return false;
    for (std::size_t i = 0; i < unit.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(unit[i])) != kBytes[i]) return false;
    return true;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string contentRange(const ByteRange& br, std::int64_t size) {
    // The end is inclusive, hence the minus one: start 100 and length 100 of 1000 give "bytes
    // 100-199/1000".
    return "bytes " + std::to_string(br.start) + "-" + std::to_string(br.start + br.length - 1) + "/" +
           std::to_string(size);
}

// Sends `length` bytes of the file from `offset`. False when the client went away or the file
// ended early; the connection must end then, since the length was promised.
bool sendBytes(Response& w, int fd, std::int64_t offset, std::int64_t length) {
    std::string buffer(static_cast<std::size_t>(std::min<std::int64_t>(length, kChunk)), '\0');
    while (length > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(length, kChunk));
        // pread takes its own offset and ignores the descriptor's, so ranges can be sent in any
        // order. It may return less than asked, so offset and length move by what really came.
        ssize_t n = ::pread(fd, buffer.data(), want, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (!w.write(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return false;
        offset += n;
        length -= n;
    }
    return true;
}

std::string boundary() {
    // One generator per thread, seeded at its first use there, so drawing from it needs no lock.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string b;
    for (int i = 0; i < 30; ++i) b += kHex[random() & 15];
    return b;
}

}  // namespace

std::optional<std::vector<ByteRange>> parseRange(std::string_view header, std::int64_t size) {
    std::vector<ByteRange> out;
    if (header.empty()) return out;
    const auto equals = header.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    // A unit the server does not know is ignored: the whole body goes.
    if (!unitIsBytes(header.substr(0, equals))) return out;
    header.remove_prefix(equals + 1);
    bool missed = false;
    // One round per comma-separated part. Empty parts are skipped, so "bytes=0-1,,5-6" gives two
    // ranges, while a part without a dash refuses the whole header.
    for (;;) {
        const auto comma = header.find(',');
        std::string_view part = trimmed(header.substr(0, comma));
        header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
        if (!part.empty()) {
            const auto dash = part.find('-');
            if (dash == std::string_view::npos) return std::nullopt;
            std::string_view first = trimmed(part.substr(0, dash)), last = trimmed(part.substr(dash + 1));
            if (first.empty()) {
                // The last n bytes.
                auto n = decimal(last);
                if (!n) return std::nullopt;
                // "-0", or any suffix of an empty body, covers no bytes and counts as missed.
                // Otherwise n is cut to the size: "-500" of 200 bytes gives start 0, length 200.
                if (*n == 0 || size == 0) missed = true;
                else out.push_back({.start = size - std::min(*n, size), .length = std::min(*n, size)});
            } else {
                auto start = decimal(first);
                if (!start) return std::nullopt;
                if (*start >= size) {
                    missed = true;
                } else if (last.empty()) {
                    out.push_back({.start = *start, .length = size - *start});
                } else {
                    auto end = decimal(last);
                    if (!end || *end < *start) return std::nullopt;
                    // The end is inclusive and may lie past the body: "100-999" of 200 bytes gives
                    // min(999, 199) - 100 + 1 = 100.
                    out.push_back({.start = *start, .length = std::min(*end, size - 1) - *start + 1});
                }
            }
        }
        if (comma == std::string_view::npos) break;
    }
    // A missed range is dropped silently as long as another one can be met.
    if (out.empty() && missed) return std::nullopt;
    return out;
}

std::vector<ByteRange> coalesce(std::vector<ByteRange> ranges) {
    if (ranges.size() < 2) return ranges;
    std::vector<ByteRange> sorted = ranges;
    // In order of start, a range can only touch the last merged one, so one pass is enough.
    std::ranges::sort(sorted, {}, &ByteRange::start);
    std::vector<ByteRange> merged{sorted.front()};
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        ByteRange& last = merged.back();
        const std::int64_t end = last.start + last.length;
        // 0-99 and 150-199: the first ends at 100 and 150 is within 100 + 80, so they become start
        // 0, length 200. The max keeps the old end when the next range lies inside the last one.
        if (sorted[i].start <= end + kPartOverhead) last.length = std::max(end, sorted[i].start + sorted[i].length) - last.start;
        else merged.push_back(sorted[i]);
    }
    if (merged.size() > kMaxParts) return {};
    // Equal counts mean nothing was merged, so the list goes back in the header's order.
    return merged.size() == ranges.size() ? ranges : merged;
}

void serveFile(Request& r, Response& w, int fd, std::int64_t size) {
    w.headers.set("Accept-Ranges", "bytes");
    std::string header = r.header("Range");
    // Without a validator to compare, If-Range can never match: the whole file goes.
    if (r.hasHeader("If-Range")) header.clear();
    auto ranges = parseRange(header, size);
    if (!ranges) {
        w.headers.set("Content-Range", "bytes */" + std::to_string(size));
        w.headers.set("Content-Type", "text/plain; charset=utf-8");
        const std::string_view body = "invalid range\n";
        w.headers.set("Content-Length", std::to_string(body.size()));
        if (w.writeHead(416)) (void)w.write(body);
        return;
    }
    *ranges = coalesce(std::move(*ranges));

    // Several parts are framed first: when heads and parts come to the file's size or more, the
    // file itself is the smaller answer.
    const std::string type(w.headers["Content-Type"]);
    const std::string mark = ranges->size() > 1 ? boundary() : std::string();
    const std::string tail = "\r\n--" + mark + "--\r\n";
    std::vector<std::string> heads;
    std::int64_t length = static_cast<std::int64_t>(tail.size());
    if (ranges->size() > 1) {
        // Each head after the first begins with the line end that closes the previous part. The
        // length started from the tail and gains every head and part, so it is exactly the
        // Content-Length sent below.
        for (const auto& br : *ranges) {
            heads.push_back((heads.empty() ? "--" : "\r\n--") + mark + "\r\nContent-Range: " + contentRange(br, size) +
                            "\r\nContent-Type: " + type + "\r\n\r\n");
            length += static_cast<std::int64_t>(heads.back().size()) + br.length;
        }
        // Emptying the list leads into the 200 branch below.
        if (length >= size) ranges->clear();
    }

    bool whole = true;
    if (ranges->empty()) {
        w.headers.set("Content-Length", std::to_string(size));
        if (!w.writeHead(200)) throw AbortResponse{};
        whole = sendBytes(w, fd, 0, size);
    } else if (ranges->size() == 1) {
        const ByteRange& br = ranges->front();
        w.headers.set("Content-Range", contentRange(br, size));
        w.headers.set("Content-Length", std::to_string(br.length));
        if (!w.writeHead(206)) throw AbortResponse{};
        whole = sendBytes(w, fd, br.start, br.length);
    } else {
        w.headers.set("Content-Type", "multipart/byteranges; boundary=" + mark);
        w.headers.set("Content-Length", std::to_string(length));
        if (!w.writeHead(206)) throw AbortResponse{};
        // The first failed write stops the loop and also skips the tail.
        for (std::size_t i = 0; i < ranges->size() && whole; ++i)
            whole = w.write(heads[i]).has_value() && sendBytes(w, fd, (*ranges)[i].start, (*ranges)[i].length);
        if (whole) whole = w.write(tail).has_value();
    }
    if (!whole) throw AbortResponse{};
}

}  // namespace groovance::http
