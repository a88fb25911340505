// Wishes and requests: per-library wish lists kept in "wishes.json", and the owner's view of the
// bought wishes whose albums are not in their library yet.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "server/catalogue/catalogue.h"
#include "server/core/call.h"

namespace groovance::wishes {

// One wished album. Times are Unix milliseconds; bought 0 means not bought.
struct Wish : catalogue::Slim {
    std::int64_t at = 0;
    std::int64_t bought = 0;

    static constexpr auto jsonFields() {
        return std::tuple_cat(catalogue::Slim::jsonFields(),
                              std::tuple{json::field("at", &Wish::at), json::field("bought", &Wish::bought, json::omitEmpty)});
    }
};

// Library key to that library's wishes, most recently changed first.
using WishLists = std::map<std::string, std::vector<Wish>>;

// The wish lists. REQUIRES: the state lock (state::stateLock) held.
WishLists& wishLists();

// Reads "wishes.json" at start (an undecodable file is set aside and the lists start empty or with
// what could be read). When values of the wrong type were skipped, the wishes kept are written to
// "wishes.json" at once; a failure to write is logged. REQUIRES: start-up, before any task runs.
void restoreWishes();

struct WishEntry : Wish {
    bool inLibrary = false;
    static constexpr auto jsonFields() {
        return std::tuple_cat(Wish::jsonFields(), std::tuple{json::field("inLibrary", &WishEntry::inLibrary)});
    }
};

struct RequestEntry : Wish {
    std::string lib;
    std::string libName;
    static constexpr auto jsonFields() {
        return std::tuple_cat(Wish::jsonFields(), std::tuple{json::field("lib", &RequestEntry::lib),
                                                             json::field("libName", &RequestEntry::libName)});
    }
};

struct Changed {
    bool ok = true;
    bool wished = false;
    bool bought = false;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("ok", &Changed::ok), json::field("wished", &Changed::wished),
                          json::field("bought", &Changed::bought)};
    }
};

// The library's wishes with whether each album is in the library now.
[[nodiscard]] std::vector<WishEntry> listWishes(const Library& library);
// Across libraries (main first), the bought wishes whose albums are not in their library.
[[nodiscard]] std::vector<RequestEntry> listRequests();
// Sets, changes or clears a wish (on == false clears; bought sets or clears the bought time) and
// writes "wishes.json". A changed wish moves to the front.
[[nodiscard]] Result<Changed> setWish(const CatID& id, std::optional<bool> on, std::optional<bool> bought,
                                      const Library& library);

// GET /api/wishes, POST /api/wishes, GET /api/requests.
[[nodiscard]] Result<Answer> wishesRoute(Call& c);
[[nodiscard]] Result<Answer> wishRoute(Call& c);
[[nodiscard]] Result<Answer> requestsRoute(Call& c);

}  // namespace groovance::wishes
