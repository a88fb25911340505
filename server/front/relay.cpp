/*
 * Forwards a request to Navidrome through curl and streams the answer back as it arrives. onHeader
 * collects the head in an Exchange; the first body piece, or the end of an answer without one,
 * triggers start(), which picks the headers to pass on, decides on gzip and writes the head. From
 * then on deliver() either gathers plain bytes, which onProgress flushes, or compresses them, and
 * finish() sends what is left. A curl failure before start() becomes a 502, while a later one
 * aborts the answer. Successful audio answers also raise the busy-until time.
 */
#include "server/front/relay.h"

#include <re2/re2.h>
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/curl.h"
#include "server/core/call.h"
#include "server/core/settings.h"
#include "server/front/busy.h"
#include "server/music/db.h"

namespace groovance::relay {

namespace {

// 524288 bytes, the same as the receive buffer given to curl below; gathered body bytes are
// written at this size at the latest.
constexpr std::size_t kGather = 512u << 10;
// Headers outside this list, such as Cookie or Authorization, are not forwarded.
constexpr const char* kRequestHeaders[] = {"Range", "Content-Type", "Accept", "If-None-Match", "If-Modified-Since"};
constexpr const char* kAnswerHeaders[] = {"Content-Type",  "Content-Length", "Content-Range",
                                          "Accept-Ranges", "Content-Disposition", "ETag",
                                          "Last-Modified", "Cache-Control"};

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, CurlDeleter>;

// The answer step runs once the head is in, before anything reaches the caller.
struct Exchange {
    http::Request& in;
    http::Response& out;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // Navidrome's, in order
    bool started = false;
    bool compress = false;
    bool failedWrite = false;
    z_stream z{};
    std::string zout;

    std::string first(std::string_view name) const {
        for (auto& [k, v] : headers)
            if (boost::beast::iequals(k, name)) return v;
        return {};
    }

    void start() {
        // Set before anything is written: once it is true, a failed transfer must end in an abort,
        // since a 502 could no longer be sent.
        started = true;
        const std::string type = first("Content-Type");
        if (type.starts_with("audio/") && status < 300) {
            auto id = in.queryValue("id");
            // A 240-second song keeps the time at least 840 seconds ahead; an unknown length still
            // gives 600.
            busy::needed(songLength(id.value_or("")) + std::chrono::seconds(600));
        }
        for (const char* name : kAnswerHeaders)
            for (auto& [k, v] : headers)
                if (boost::beast::iequals(k, name)) out.headers.insert(name, v);
        const std::string encoding = first("Content-Encoding");
        if (!encoding.empty()) out.headers.set("Content-Encoding", encoding);
        static const re2::RE2 kText("json|xml|text/");
        // A body that is already encoded must not be compressed twice, and HEAD, 204 and 304
        // answers have no body to compress.
        compress = encoding.empty() && re2::RE2::PartialMatch(type, kText) && takesGzip(in) &&
                   in.method != "HEAD" && status != 304 && status != 204;
        if (compress) {
            // The compressed size is not known when the head goes out, so Navidrome's length would
            // be wrong.
            out.headers.erase("Content-Length");
            out.headers.set("Content-Encoding", "gzip");
            out.headers.set("Vary", "Accept-Encoding");
            // 15 + 16 means a 32 KiB window with a gzip wrapper. The state allocated here is
            // released by finish() after a good transfer and by the handler after a failed one.
            deflateInit2(&z, 5, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
            zout.resize(64 << 10);
        }
        if (!out.writeHead(status)) failedWrite = true;
    }

    // curl hands the body over in 16 KiB pieces; one write per network read keeps a stream at
    // the speed of its source. Whatever is gathered goes out as soon as curl's read is done.
    std::string pending;
    bool flushPending() {
        // failedWrite is never reset, so after one failed write the rest is dropped and the
        // callbacks make curl stop.
        if (!pending.empty() && !failedWrite && !out.write(pending)) failedWrite = true;
        pending.clear();
        return !failedWrite;
    }

    bool deliver(const char* data, std::size_t size, int flush) {
        if (!compress) {
            if (pending.capacity() < kGather) pending.reserve(kGather);
            pending.append(data, size);
            if (pending.size() >= kGather) return flushPending();
            return !failedWrite;
        }
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        z.avail_in = static_cast<uInt>(size);
        // A completely filled zout may mean that more output is waiting, so the loop goes round
        // again; room left over means deflate has taken all the input.
        do {
            z.next_out = reinterpret_cast<Bytef*>(zout.data());
            z.avail_out = static_cast<uInt>(zout.size());
            deflate(&z, flush);
            std::size_t have = zout.size() - z.avail_out;
            if (have && !out.write(std::string_view(zout.data(), have))) {
                failedWrite = true;
                return false;
            }
        } while (z.avail_out == 0);
        return true;
    }

    void finish() {
        flushPending();
        if (compress) {
            deliver(nullptr, 0, Z_FINISH);
            deflateEnd(&z);
            compress = false;
        }
    }
};

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new status line (after a 100 Continue, say) starts the head afresh.
        x.headers.clear();
        auto sp = line.find(' ');
        // "HTTP/1.1 206 Partial Content" gives 206: the three characters after the first space.
        x.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        x.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    // curl treats any other count as an error and ends the transfer. The blank line closing the
    // head matches neither branch and is simply accepted.
    return size * count;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    if (!x.started) x.start();
    if (x.failedWrite) return 0;
    return x.deliver(data, size * count, Z_NO_FLUSH) ? size * count : 0;
}

// Called on every turn of curl's loop: the moment to pass on what a read brought.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& x = *static_cast<Exchange*>(user);
    // While compressing, nothing is gathered, so there is nothing to flush. A nonzero return makes
    // curl abort.
    if (!x.compress && !x.flushPending()) return 1;
    return 0;
}

std::size_t onRead(char* into, std::size_t size, std::size_t count, void* user) {
    auto& in = *static_cast<http::Request*>(user);
    if (!in.readSome) return 0;
    auto n = in.readSome(into, size * count);
    // Zero would tell curl that the body is complete; a failed read must abort instead, or
    // Navidrome could take a cut-off body for a whole one.
    return n ? *n : CURL_READFUNC_ABORT;
}

struct Origin {
    std::string base;  // scheme://host[:port]
};

}  // namespace

std::chrono::seconds songLength(const std::string& songID) {
    auto rows = db::navidrome("select duration from media_file where id = ?", songID);
    if (!rows || rows->empty() || rows->front().empty()) return std::chrono::seconds(0);
    const std::string& text = rows->front()[0];
    char* end = nullptr;
    double seconds = std::strtod(text.c_str(), &end);
    // The whole text must be a number: "215.4" gives 215 seconds, while "215s", infinity and
    // negative values give 0.
    if (end == text.c_str() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0) return std::chrono::seconds(0);
    if (seconds > 21600) seconds = 21600;
    return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

Result<http::Handler> navidromeProxy() {
    // At most 16 idle connections to Navidrome, one per cache.
    auto pool = std::make_shared<Connections>(16, 1);
    const std::string& url = settings().navidromeURL;
    CURLU* u = curl_url();
    // The flag lets a scheme unknown to curl through the parsing; such a URL fails at each request
    // instead, with a 502.
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    // Each step runs only if the one before succeeded, so rc keeps the first error and the
    // pointers not reached stay null, which curl_free accepts.
    if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_HOST, &host, 0);
    std::string message = rc == CURLUE_OK ? "" : curl_url_strerror(rc);
    Origin origin;
    if (rc == CURLUE_OK) {
        origin.base = std::string(scheme) + "://" + host;
        if (curl_url_get(u, CURLUPART_PORT, &port, 0) == CURLUE_OK) origin.base += std::string(":") + port;
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(u);
    if (!message.empty()) return failure("parse \"" + url + "\": " + message);

    return http::Handler([pool, origin](http::Request& in, http::Response& out) {
        Easy easy(startEasy());
        CURL* c = easy.get();
        if (!c) {
            sendError(out, in, fail(502, "Navidrome: out of memory").error());
            return;
        }
        // Drops the "/nd" that the dispatcher has already checked for: "/nd/rest/ping.view"
        // becomes "/rest/ping.view".
        std::string target = origin.base + in.decodedPath().substr(3);
        if (!in.query.empty()) target += "?" + in.query;
        // The curl callbacks hold plain pointers to this object, so it must outlive the transfer.
        Exchange x{.in = in, .out = out};
        char errorText[CURL_ERROR_SIZE] = "";

        curl_slist* headers = nullptr;
        for (const char* name : kRequestHeaders)
            for (auto& f : in.headers)
                if (boost::beast::iequals(f.name_string(), name))
                    headers = curl_slist_append(headers, (std::string(name) + ": " + std::string(f.value())).c_str());
        // No User-Agent, no default Accept, no Expect: only what the caller sent crosses.
        headers = curl_slist_append(headers, "User-Agent:");
        // A name with nothing after its colon makes curl leave out its own header. Accept is
        // suppressed only when the caller sent none, as the caller's value is already in the list.
        if (!in.hasHeader("Accept")) headers = curl_slist_append(headers, "Accept:");
        headers = curl_slist_append(headers, "Expect:");

        curl_easy_setopt(c, CURLOPT_URL, target.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, 30L);
        curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L << 10);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
        // Progress is off by default in curl; without this, onProgress would not run and small
        // pieces would wait until 512 KiB had gathered.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);
        if (in.method == "HEAD") {
            curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        } else if (in.method != "GET") {
            // CURLOPT_UPLOAD alone would send PUT; this keeps the caller's own method.
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, in.method.c_str());
            const std::string length = in.header("Content-Length");
            if (!length.empty() || in.hasHeader("Transfer-Encoding")) {
                curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
                curl_easy_setopt(c, CURLOPT_READFUNCTION, onRead);
                curl_easy_setopt(c, CURLOPT_READDATA, &in);
                // Without a length, curl sends the body in chunks over HTTP/1.1.
                if (!length.empty()) curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, std::strtoll(length.c_str(), nullptr, 10));
            }
        }

        CURLcode result = perform(*pool, c);
        // curl uses the list without copying it, so it can be freed only after the transfer.
        curl_slist_free_all(headers);
        if (result == CURLE_OK && !x.started) x.start();  // an answer without a body
        // finish() ends the compressor itself, so deflateEnd is left for a transfer that broke off
        // after start().
        if (result == CURLE_OK) x.finish();
        else if (x.compress) deflateEnd(&x.z);

        if (result != CURLE_OK && !x.started) {
            sendError(out, in, fail(502, "Navidrome: " + curlCause(result, errorText)).error());
            return;
        }
        // Broken midway: the caller's answer ends early rather than looking complete.
        if (result != CURLE_OK || x.failedWrite) throw http::AbortResponse{};
    });
}

}  // namespace groovance::relay
