// The routing table, in the order it is searched. Later features add their rows in table order.
#include "album.h"
#include "busy.h"
#include "front.h"
#include "identity.h"
#include "jobs.h"
#include "lyrics.h"
#include "search.h"
#include "wishes.h"

namespace groovance::front {

// The table is built on the first call and the same object is handed out afterwards, so the
// reference stays valid for the life of the process.
const std::vector<Route>& routes() {
    // Paths are patterns, hence the raw strings. The album row's inner (?:sp:)? does not capture,
    // so "sp:4aB" is one capture with its prefix. Rows may share a path and differ by method, as
    // /api/first does. Listing jobs takes Access::signedIn, removing one Access::importer.
    static const std::vector<Route> table = {
        route("GET", "/api/first", Access::anyone, identity::firstQuery),
        route("POST", "/api/first", Access::anyone, identity::firstAccount),
        route("GET", "/api/awake", Access::anyone, busy::awake),
        route("GET", "/api/me", Access::anyone, identity::aboutMe),
        route("GET", "/api/lyrics", Access::signedIn, lyrics::lyricsRoute),
        route("GET", "/api/wishes", Access::signedIn, wishes::getWishes),
        route("POST", "/api/wishes", Access::signedIn, wishes::postWish),
        route("GET", "/api/requests", Access::signedIn, wishes::getRequests),
        route("GET", "/api/search", Access::signedIn, search::searchRoute),
        route("GET", R"(/api/artist/(sp:[A-Za-z0-9]+|\d+))", Access::signedIn, search::artistRoute),
        route("GET", R"(/api/album/((?:sp:)?[A-Za-z0-9]+))", Access::signedIn, album::albumRoute),
        route("GET", "/api/libcheck", Access::signedIn, album::libcheckRoute),
        route("GET", "/api/where", Access::signedIn, album::whereRoute),
        route("GET", "/api/jobs", Access::signedIn, jobs::listJobs),
        route("DELETE", "/api/jobs/([a-z0-9]+)", Access::importer, jobs::removeJob),
    };
    return table;
}

}  // namespace groovance::front
