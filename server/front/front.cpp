/*
 * Sends each request down one of three paths by its prefix: "/nd/" to the Navidrome relay, "/api/"
 * and "/dl/" through the routing table, and the rest to static files. For a table route, api()
 * identifies the caller, takes the first row whose method and pattern both match, checks access,
 * and turns the handler's result into JSON or an error. Static files come from a cache shared by
 * all requests and are reread when their modification time changes. The whole dispatch runs inside
 * guarded(), so an exception cannot leave a request without an ending.
 */
#include "server/front/front.h"

#include <execinfo.h>
#include <sys/stat.h>

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "server/core/settings.h"
#include "server/front/relay.h"
#include "server/people/identity.h"

namespace groovance::front {

Route route(std::string method, std::string_view pattern, Access may, RouteHandler handle) {
    // RE2 objects cannot be copied, while the table copies its rows out of an initializer list;
    // the shared pointer lets those copies use one compiled pattern.
    auto re = std::make_shared<const re2::RE2>("^" + std::string(pattern) + "$");
    return Route{.method = std::move(method), .path = std::move(re), .may = may, .handle = handle};
}

namespace {

bool sendAnswer(http::Request& r, http::Response& w, Result<Answer> answer) {
    if (answer) {
        sendJSON(w, r, 200, answer->body);
        return true;
    }
    if (answer.error().status == kAnsweredAlready) return true;
    sendError(w, r, answer.error());
    return false;
}

// Matches a route's pattern, filling the submatches (empty text for a group that took no part).
bool matches(const Route& route, const std::string& path, std::vector<std::string>& groups) {
    const re2::RE2& re = *route.path;
    const int n = re.NumberOfCapturingGroups();
    // Slot 0 takes the whole match, so the first capture is groups[1]: "/api/album/12" gives
    // {"/api/album/12", "12"}.
    std::vector<re2::StringPiece> parts(static_cast<std::size_t>(n) + 1);
    if (!re.Match(path, 0, path.size(), re2::RE2::ANCHOR_BOTH, parts.data(), n + 1)) return false;
    groups.clear();
    for (auto& p : parts) groups.emplace_back(p.data() ? std::string(p.data(), p.size()) : std::string());
    return true;
}

struct Static {
    timespec at{};
    std::string raw;
    std::string gz;
    std::string tag;
};

// Guards the map only. Entries are const and shared, so a request can go on sending one after the
// lock is gone, even when a newer entry has replaced it.
std::shared_mutex staticLock;
std::unordered_map<std::string, std::shared_ptr<const Static>> staticCache;

const char* contentTypeFor(std::string_view extension) {
    static const std::pair<std::string_view, const char*> kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".webmanifest", "application/manifest+json"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
    };
    for (auto& [ext, type] : kTypes)
        if (ext == extension) return type;
    return "application/octet-stream";
}

std::string stackTrace() {
    void* frames[48];
    int n = ::backtrace(frames, 48);
    char** names = ::backtrace_symbols(frames, n);
    std::string out;
    for (int i = 0; i < n && names; ++i) {
        if (i) out += '\n';
        out += names[i];
    }
    // backtrace_symbols allocates one block for the array and its strings, so a single free
    // releases both.
    std::free(names);
    return out;
}

void recover(http::Request& r, http::Response& w, std::string_view fault) {
    logf("error {} {}\n{}", r.decodedPath(), fault, stackTrace());
    // Once the head is out, the only honest thing left is to cut the answer short.
    if (w.headWritten()) throw http::AbortResponse{};
    sendError(w, r, fail(500, "Something went wrong").error());
}

}  // namespace

Result<> allowed(const Route& route, const Who& who, const http::Request& r) {
    if (route.may != Access::anyone && who.user.empty()) return fail(401, "Sign in first");
    if (route.may == Access::importer && who.wishOnly) {
        if (r.decodedPath().starts_with("/api/imports"))
            return fail(403, "Add it to your wishlist, or tap \u201cI bought this\u201d and it will be added for you");
        return fail(403, "Only the owner can import");
    }
    return {};
}

void api(http::Request& r, http::Response& w) {
    Who who = identity::whoAsks(r);
    Call call{.w = w, .r = r, .who = who, .l = who.lib, .path = {}};
    for (const Route& route : routes()) {
        // A path that exists only under another method is passed over too, and ends as 404 or 401
        // below, not 405.
        if (route.method != r.method || !matches(route, r.path, call.path)) continue;
        if (auto ok = allowed(route, call.who, r); !ok) {
            sendError(w, r, ok.error());
            return;
        }
        sendAnswer(r, w, route.handle(call));
        return;
    }
    // An anonymous caller cannot tell a missing route from a protected one.
    if (call.who.user.empty()) sendError(w, r, fail(401, "Sign in first").error());
    else sendError(w, r, fail(404, "not found").error());
}

Result<> sendStatic(http::Request& r, http::Response& w) {
    const std::string root = settings().code + "/app/public";
    std::string file = root + text::clean("/" + r.path);
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        // The second stat refills st, so the cache key and the time compared below both belong to
        // index.html.
        file = root + "/index.html";
        if (::stat(file.c_str(), &st) != 0) return std::unexpected(files::osError("stat", file, errno));
    }
    std::shared_ptr<const Static> entry;
    {
        std::shared_lock lock(staticLock);
        if (auto it = staticCache.find(file); it != staticCache.end()) entry = it->second;
    }
    // Any difference in time counts, so a file put back with an older date is reread too. Reading
    // and compressing happen outside the lock; two requests may build the same entry, and the last
    // one stored stays.
    if (!entry || entry->at.tv_sec != st.st_mtim.tv_sec || entry->at.tv_nsec != st.st_mtim.tv_nsec) {
        auto raw = TRY(files::readFile(file));
        auto fresh = std::make_shared<Static>();
        fresh->at = st.st_mtim;
        fresh->gz = zip(raw, 9);
        fresh->tag = entityTag(raw);
        // Moved last, because zip and entityTag still read it above.
        fresh->raw = std::move(raw);
        std::unique_lock lock(staticLock);
        staticCache[file] = fresh;
        entry = std::move(fresh);
    }
    std::string_view extension;
    // A dot counts only in the last path component: "v1.2/LICENSE" has no extension.
    if (auto dot = file.rfind('.'); dot != std::string::npos && file.find('/', dot) == std::string::npos)
        extension = std::string_view(file).substr(dot);
    const bool revalidate = extension == ".html" || extension == ".js" || extension == ".webmanifest";
    sendBody(w, r, 200, contentTypeFor(extension), entry->raw, revalidate ? "no-cache" : "public, max-age=86400",
             &entry->gz, &entry->tag);
    return {};
}

void guarded(http::Request& r, http::Response& w, const std::function<void()>& serve) {
    try {
        serve();
    } catch (const http::AbortResponse&) {
        throw;
    } catch (const std::exception& e) {
        // recover may throw AbortResponse itself; thrown from inside a catch block, it passes the
        // sibling handlers and leaves guarded.
        recover(r, w, e.what());
    } catch (...) {
        recover(r, w, "unknown fault");
    }
}

Result<http::Handler> handler() {
    auto proxy = TRY(relay::navidromeProxy());
    static const re2::RE2 kRelayed("^/nd/(auth/login|rest/[A-Za-z0-9]+(\\.view)?)$");
    return http::Handler([proxy](http::Request& r, http::Response& w) {
        guarded(r, w, [&] {
            if (r.path.starts_with("/nd/")) {
                // The pattern admits "/nd/rest/ping.view" but no percent sign, so the relay's
                // decoded path equals the path tested here.
                if (re2::RE2::FullMatch(r.path, kRelayed)) proxy(r, w);
                else sendError(w, r, fail(404, "not found").error());
            } else if (r.path.starts_with("/api/") || r.path.starts_with("/dl/")) {
                api(r, w);
            } else if (auto e = sendStatic(r, w); !e) {
                sendError(w, r, e.error());
            }
        });
    });
}

}  // namespace groovance::front
