/*
 * Works out who sent a request and answers the routes about accounts and the caller. whoAsks reads
 * credentials from the request, has subsonic check them with Navidrome unless identityCache still
 * knows them, and joins the outcome with the people map into a Who; credentials that cannot be
 * verified leave the result of anonymous. aboutMe reports that Who to the browser, while
 * firstAccount creates an administrator as long as Navidrome's user table is empty.
 */
#include "server/people/identity.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "base/text.h"
#include "server/catalogue/fetch.h"
#include "server/catalogue/memo.h"
#include "server/core/settings.h"
#include "server/music/db.h"
#include "server/music/libraries.h"

namespace groovance::identity {

namespace {

// Filled from a getUser answer. A ping answer carries no user, so there the name stays empty and
// the role false.
struct SubsonicUser {
    std::string username;
    bool adminRole = false;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("username", &SubsonicUser::username),
                          json::field("adminRole", &SubsonicUser::adminRole)};
    }
};
struct SubsonicInner {
    std::string status;
    SubsonicUser user;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("status", &SubsonicInner::status), json::field("user", &SubsonicInner::user)};
    }
};
struct SubsonicAnswer {
    SubsonicInner response;
    static constexpr auto jsonFields() { return std::tuple{json::field("subsonic-response", &SubsonicAnswer::response)}; }
};

// What Navidrome said about one set of credentials.
struct Known {
    std::string user;  // the stored user name
    bool admin = false;
};

// Credentials checked within the last ten minutes.
memo<Known>& identityCache() {
    static memo<Known> cache(200);
    return cache;
}

// Each part length-prefixed: text moved from one field into its neighbour gives another key.
std::string cacheKey(const Creds& c) {
    // For example u "ab" and s "c" give "2:ab1:c" plus t, while u "a" and s "bc" give "1:a2:bc"
    // plus t. The last part needs no length. The chosen library is left out, so switching
    // libraries reuses the same check.
    return std::to_string(c.u.size()) + ":" + c.u + std::to_string(c.s.size()) + ":" + c.s + c.t;
}

struct First {
    bool first = false;
    static constexpr auto jsonFields() { return std::tuple{json::field("first", &First::first)}; }
};
struct NewAccount {
    std::string username;
    std::string password;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("username", &NewAccount::username), json::field("password", &NewAccount::password)};
    }
};
struct Ok {
    bool ok = true;
    static constexpr auto jsonFields() { return std::tuple{json::field("ok", &Ok::ok)}; }
};

struct One {
    std::string key;
    std::string name;
    // Empty when Navidrome lists no library at this one's music path, or its database could not be
    // read.
    std::optional<std::int64_t> ndId;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("key", &One::key), json::field("name", &One::name), json::field("ndId", &One::ndId)};
    }
};
struct Me {
    std::optional<std::string> user;
    std::string lib;
    std::string own;
    std::string name;
    bool all = false;
    bool wishOnly = false;
    bool mayDelete = false;
    bool trash = false;
    std::vector<One> libs;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("user", &Me::user),         json::field("lib", &Me::lib),
                          json::field("own", &Me::own),           json::field("name", &Me::name),
                          json::field("all", &Me::all),           json::field("wishOnly", &Me::wishOnly),
                          json::field("mayDelete", &Me::mayDelete), json::field("trash", &Me::trash),
                          json::field("libs", &Me::libs)};
    }
};

}  // namespace

// Both library pointers start on the main library and whoAsks replaces them only with non-null
// ones, so they can be followed for a caller without a user too.
Who anonymous() {
    const Library* main = &libraries::mainLibrary();
    return Who{.user = {}, .lib = main, .own = main, .all = false, .wishOnly = false, .creds = std::nullopt};
}

SubsonicResult subsonic(const Creds& c, std::string_view method,
                        const std::vector<std::pair<std::string, std::string>>& extra) {
    // Extras are written after the fixed parameters and replace one of the same name. The map
    // sorts by key, so a ping sends c, f, s, t, u, v in that order.
    std::map<std::string, std::string> values{{"u", c.u}, {"s", c.s}, {"t", c.t},
                                              {"v", "1.16.1"}, {"c", "groovance"}, {"f", "json"}};
    for (auto& [k, v] : extra) values[k] = v;
    std::string query;
    for (auto& [k, v] : values) {
        if (!query.empty()) query += '&';
        query += text::formPart(k) + "=" + text::formPart(v);
    }
    std::string url = settings().navidromeURL + "/rest/" + std::string(method) + ".view?" + query;
    SubsonicAnswer answer;
    auto fetched = fetchJSON("GET", url, {}, "", answer);
    return SubsonicResult{.status = answer.response.status,
                          .admin = answer.response.user.adminRole,
                          .user = answer.response.user.username,
                          .httpStatus = fetched.status,
                          .error = fetched.error};
}

Who whoAsks(const http::Request& r) {
    Who who = anonymous();
    std::string text = r.header("X-Groovance");
    // The header wins; the query parameter is read only when the header is missing or empty.
    if (text.empty()) text = r.queryValue("x").value_or("");
    Creds creds;
    if (text.empty() || !json::decode(text, creds)) return who;
    if (creds.u.empty() || creds.s.empty() || creds.t.empty()) return who;

    const std::string key = cacheKey(creds);
    Known known;
    // Only Navidrome's answer is cached, for 600 seconds, so a role changed there can take that
    // long to show. The people map is looked up on every signed-in request below.
    if (auto cached = identityCache().get(key, std::chrono::seconds(600))) {
        known = std::move(*cached);
    } else {
        // The ping alone decides whether the credentials hold. If getUser then fails, the caller
        // is still signed in, under the name they sent and without the administrator role.
        auto ping = subsonic(creds, "ping");
        if (ping.error || ping.status != "ok") return who;  // asked again next time
        auto user = subsonic(creds, "getUser", {{"username", creds.u}});
        const bool answered = !user.error && user.status == "ok";
        // Navidrome signs in "Bob" as "bob": its stored name is the one the people map is keyed by.
        known.user = answered && !user.user.empty() ? user.user : creds.u;
        known.admin = answered && user.admin;
        // A refusal is remembered; a failure to reach Navidrome is not.
        if (user.httpStatus >= 200 && user.httpStatus < 300) identityCache().put(key, known);
    }

    // Someone the owner has not added may wish but not import; Navidrome's administrators (the
    // owner's first account among them) see every library whether added or not.
    libraries::Person person{.lib = {}, .all = false, .wishOnly = true};
    if (const libraries::Person* entry = libraries::personNamed(known.user)) person = *entry;
    // A person whose key names no library keeps the main library as their own.
    if (const Library* own = libraries::libNamed(person.lib)) who.own = own;
    who.all = person.all || known.admin;
    who.user = std::move(known.user);
    who.lib = who.own;
    who.wishOnly = person.wishOnly && !who.all;
    // The library asked for in the credentials counts only for callers who see every library; for
    // the others the choice is ignored and they stay on their own.
    if (who.all)
        if (const Library* chosen = libraries::libNamed(creds.lib)) who.lib = chosen;
    who.creds = std::move(creds);
    return who;
}

bool near(const http::Request& r) {
    static const re2::RE2 kLocalHost("^(127\\.0\\.0\\.1|localhost)(:\\d+)?$");
    return r.peerLoopback && !r.hasHeader("X-Forwarded-For") && re2::RE2::FullMatch(r.header("Host"), kLocalHost);
}

bool mayDelete(const Who& who, const Library* library) {
    if (who.user.empty() || !library) return false;
    // Compares addresses, so the pointer must come from the same library list as who.own. The main
    // library is left to callers who see everything.
    return who.all || (library == who.own && library->key != "main");
}

Result<bool> noAccounts() {
    auto rows = TRY(db::navidrome("select count(*) from user"));
    // The count arrives as text. An answer of another shape counts as "there are accounts", which
    // keeps firstAccount closed.
    return rows.size() == 1 && rows[0].size() == 1 && rows[0][0] == "0";
}

std::map<std::string, std::int64_t> ndLibraries() {
    std::map<std::string, std::int64_t> out;
    auto rows = db::navidrome("select id, path from library");
    if (!rows) {
        logf("libraries {}", rows.error().message);
        return out;
    }
    for (const auto& row : *rows) {
        if (row.size() < 2) continue;
        // Keyed by the cleaned path because aboutMe looks up a library's music folder by exact
        // match.
        out[text::clean(row[1])] = std::strtoll(row[0].c_str(), nullptr, 10);
    }
    return out;
}

Result<Answer> firstQueryRoute(Call&) {
    return First{.first = TRY(noAccounts())};
}

Result<Answer> firstAccount(Call& c) {
    if (!near(c.r)) return fail(403, "Create the first account on the Mac that runs Groovance");
    std::string type = c.r.header("Content-Type");
    // Cuts parameters off: "Application/JSON; charset=utf-8" ends up as "application/json".
    // Without a semicolon find gives npos and the whole text stays.
    type = type.substr(0, type.find(';'));
    type = std::string(text::trimSpace(type));
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (type != "application/json") return fail(415, "JSON only");
    if (!TRY(noAccounts())) return fail(409, "There is an account already: sign in");
    NewAccount account;
    TRY(readBody(c.r, account));
    // Only the name is trimmed; the password is passed on exactly as typed, spaces included.
    account.username = std::string(text::trimSpace(account.username));
    if (account.username.empty() || text::charCount(account.password) < 8)
        return fail(400, "Choose a name, and a password of at least 8 characters");

    json::Value answer;
    auto created = fetchJSON("POST", settings().navidromeURL + "/auth/createAdmin",
                                     {{"Content-Type", "application/json"}}, json::encode(account), answer);
    if (created.error) return fail(502, "Could not create the account, try again");
    logf("first account created");
    return Ok{};
}

Result<Answer> aboutMe(Call& c) {
    const Who& who = c.who;
    Me me;
    // The list of libraries, and the database query behind it, is only for callers who see them
    // all; the others get an empty list.
    if (who.all) {
        auto ids = ndLibraries();
        for (const Library& l : libraries::libraryList()) {
            One one{.key = l.key, .name = l.name, .ndId = std::nullopt};
            if (auto it = ids.find(l.music); it != ids.end()) one.ndId = it->second;
            me.libs.push_back(std::move(one));
        }
    }
    if (!who.user.empty()) me.user = who.user;
    me.lib = c.l->key;
    me.own = who.own->key;
    me.name = c.l->name;
    me.all = who.all;
    me.wishOnly = who.wishOnly;
    me.mayDelete = mayDelete(who, c.l);
    me.trash = c.l->apple;
    return me;
}

}  // namespace groovance::identity
