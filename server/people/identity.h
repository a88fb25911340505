// Who is asking: Subsonic credentials checked with Navidrome, the people map, the first account.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "server/core/call.h"

namespace groovance::identity {

// The caller of a request. Never fails: whatever cannot be verified is the anonymous caller.
// The caller's user name is the one Navidrome stores (it signs in any letter case of it), and the
// people map is looked up with it without regard to ASCII letter case. A caller without an entry
// acts on the main library and may only wish, unless Navidrome makes them an administrator.
[[nodiscard]] Who whoAsks(const http::Request& r);

struct SubsonicResult {
    std::string status;  // "ok", "failed", or empty when no answer could be read
    bool admin = false;
    std::string user;    // the answer's user.username (getUser: the name as the music server stores it)
    int httpStatus = 0;  // 0 when no answer came
    std::optional<Error> error;
};
// One Subsonic call with the caller's credentials (their `lib` is not sent).
[[nodiscard]] SubsonicResult subsonic(const Creds& c, std::string_view method,
                                      const std::vector<std::pair<std::string, std::string>>& extra = {});

// The request comes from a browser on this computer itself, not through a proxy.
[[nodiscard]] bool near(const http::Request& r);

// Signed in, and either sees every library or the library is their own and not the main one.
[[nodiscard]] bool mayDelete(const Who& who, const Library* library);

// Navidrome has no account yet.
[[nodiscard]] Result<bool> noAccounts();

// Cleaned music-folder path → Navidrome library id; empty (and logged) when the database fails.
[[nodiscard]] std::map<std::string, std::int64_t> ndLibraries();

// The anonymous caller: no user, the main library.
[[nodiscard]] Who anonymous();

// Route handlers. The first account's and the caller's own keep the names the rest of the system
// knows them by; every other handler is named for its route.
[[nodiscard]] Result<Answer> firstQueryRoute(Call& c);  // GET "/api/first"
[[nodiscard]] Result<Answer> firstAccount(Call& c);     // POST "/api/first"
[[nodiscard]] Result<Answer> aboutMe(Call& c);          // GET "/api/me"

}  // namespace groovance::identity
