/*
 * Reads what a request carries and writes the answers. Call::q and Call::number take query values,
 * and readBodyText takes the body with a size limit. On the way out, sendJSON decides on
 * compression and sendBody sets the headers, answers 304 when the client's copy is current, or
 * sends the plain or the zipped bytes.
 */
#include "server/core/call.h"

#include <charconv>

#include <openssl/sha.h>
#include <zlib.h>

#include "base/log.h"
#include "base/text.h"

namespace groovance {

std::string Call::q(std::string_view name) const {
    auto v = r.queryValue(name);
    if (!v) return {};
    return std::string(text::firstChars(*v, 200));
}

// The whole value must be a number: "+12" gives 12, while "12x", an empty value or one too large
// for 64 bits gives 0. The plus is skipped by hand because from_chars does not accept it.
std::int64_t Call::number(std::string_view name) const {
    std::string v = q(name);
    std::int64_t n = 0;
    const char* begin = v.data();
    const char* end = v.data() + v.size();
    if (begin != end && *begin == '+') ++begin;
    auto [ptr, ec] = std::from_chars(begin, end, n);
    if (ec != std::errc() || ptr != end || begin == end) return 0;
    return n;
}

bool takesGzip(const http::Request& r) {
    return r.header("Accept-Encoding").find("gzip") != std::string::npos;
}

std::string zip(std::string_view bytes, int level) {
    // Adding 16 to the window bits asks zlib for a gzip wrapper. The buffer is sized from
    // deflateBound, so one deflate call with Z_FINISH can complete the stream.
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out;
    out.resize(deflateBound(&z, bytes.size()) + 32);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string entityTag(std::string_view body) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest);
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string tag = "\"";
    unsigned bits = 0, value = 0;
    for (unsigned char c : digest) {
        value = (value << 8) | c;
        bits += 8;
        // The limit of 23 is the opening quote plus 22 characters of six bits, or 132 of the
        // digest's 160 bits.
        while (bits >= 6 && tag.size() < 23) {
            bits -= 6;
            tag += kAlphabet[(value >> bits) & 63];
        }
    }
    tag += '"';
    return tag;
}

void sendBody(http::Response& w, const http::Request& r, int status, std::string_view contentType,
              std::string_view body, std::string_view cacheControl, const std::string* gz, const std::string* tag) {
    // The tag is taken from the uncompressed body, so it is the same whether or not the client
    // accepts gzip.
    std::string computed;
    if (!tag) {
        computed = entityTag(body);
        tag = &computed;
    }
    w.headers.set("Content-Type", contentType);
    w.headers.set("Cache-Control", cacheControl);
    w.headers.set("ETag", *tag);
    w.headers.set("Vary", "Accept-Encoding");
    if (status == 200 && r.header("If-None-Match") == *tag) {
        (void)w.writeHead(304);
        return;
    }
    std::string_view out = body;
    if (gz && takesGzip(r)) {
        w.headers.set("Content-Encoding", "gzip");
        out = *gz;
    }
    w.headers.set("Content-Length", std::to_string(out.size()));
    // A failed write means the client went away; there is no one left to tell.
    if (!w.writeHead(status)) return;
    (void)w.write(out);
}

void sendJSON(http::Response& w, const http::Request& r, int status, std::string_view json) {
    if (json.size() > 1024 && takesGzip(r)) {
        std::string gz = zip(json, 6);
        sendBody(w, r, status, "application/json", json, "no-cache", &gz);
    } else {
        sendBody(w, r, status, "application/json", json, "no-cache", nullptr);
    }
}

namespace {
struct ErrorBody {
    std::string error;
    static constexpr auto jsonFields() { return std::tuple{json::field("error", &ErrorBody::error)}; }
};
}  // namespace

void sendError(http::Response& w, const http::Request& r, const Error& e) {
    int status = e.status;
    // An error without a status is logged and becomes 500; others keep their status and are not
    // logged here.
    if (status <= 0) {
        logf("error {} {}", r.decodedPath(), e.message);
        status = 500;
    }
    send(w, r, status, ErrorBody{.error = e.message});
}

Result<std::optional<std::string>> readBodyText(http::Request& r) {
    // One byte more than the 100000 accepted: a full buffer proves the body too long, and the
    // result is then an empty optional, distinct from an empty text.
    constexpr std::size_t kLimit = 100001;
    std::string text;
    if (!r.readSome) return std::optional<std::string>(std::move(text));
    text.resize(kLimit);
    std::size_t have = 0;
    while (have < kLimit) {
        auto n = TRY(r.readSome(text.data() + have, kLimit - have));
        if (n == 0) break;
        have += n;
    }
    if (have >= kLimit) return std::optional<std::string>();
    text.resize(have);
    return std::optional<std::string>(std::move(text));
}

}  // namespace groovance
