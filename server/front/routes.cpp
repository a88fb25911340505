// The routing table, in the order it is searched. Later features add their rows in table order.
#include "server/catalogue/lyrics.h"
#include "server/catalogue/search.h"
#include "server/deletions/deletes.h"
#include "server/front/album.h"
#include "server/front/busy.h"
#include "server/front/front.h"
#include "server/imports/adds.h"
#include "server/imports/inbox.h"
#include "server/imports/jobs.h"
#include "server/imports/matching.h"
#include "server/imports/uploads.h"
#include "server/people/copies.h"
#include "server/people/identity.h"
#include "server/people/wishes.h"

namespace groovance::front {

// api() takes the first row whose method and pattern both fit, so order matters only where two
// rows with the same method can match one path. Patterns are anchored at both ends: "/api/imports"
// does not catch "/api/imports/add". Each plain pair of parentheses adds an entry to call.path,
// counted from 1, so adding one shifts those after it; (?:...) groups without adding an entry. For
// "/dl/album/sp:4aB/3" the entries are "sp:4aB" and "3"; without the last part, the second is
// empty.
const std::vector<Route>& routes() {
    // Built on the first call, which the language runs once even when threads race for it. The
    // table is const afterwards, so requests can search it at the same time without a lock.
    static const std::vector<Route> table = {
        route("GET", "/api/first", Access::anyone, identity::firstQueryRoute),
        route("POST", "/api/first", Access::anyone, identity::firstAccount),
        route("GET", "/api/awake", Access::anyone, busy::awakeRoute),
        route("GET", "/api/me", Access::anyone, identity::aboutMe),
        route("GET", "/api/lyrics", Access::signedIn, lyrics::lyricsRoute),
        route("POST", "/api/copy", Access::signedIn, copies::copyRoute),
        route("GET", "/api/wishes", Access::signedIn, wishes::wishesRoute),
        route("POST", "/api/wishes", Access::signedIn, wishes::wishRoute),
        route("GET", "/api/requests", Access::signedIn, wishes::requestsRoute),
        route("GET", "/api/search", Access::signedIn, search::searchRoute),
        route("GET", R"(/api/artist/(sp:[A-Za-z0-9]+|\d+))", Access::signedIn, search::artistRoute),
        route("GET", R"(/api/album/((?:sp:)?[A-Za-z0-9]+))", Access::signedIn, album::albumRoute),
        route("GET", "/api/libcheck", Access::signedIn, album::libcheckRoute),
        route("GET", "/api/where", Access::signedIn, album::whereRoute),
        route("GET", "/api/deletes", Access::signedIn, deletes::deletesRoute),
        route("POST", "/api/deletes", Access::signedIn, deletes::deleteRoute),
        route("POST", "/api/deletes/([a-z0-9]+)/undo", Access::signedIn, deletes::undoRoute),
        route("POST", "/api/imports", Access::importer, uploads::startImportRoute),
        route("POST", "/api/imports/add", Access::importer, adds::startAddRoute),
        route("PUT", "/api/imports/([a-z0-9]+)/file", Access::importer, uploads::putFileRoute),
        route("POST", "/api/imports/([a-z0-9]+)/finish", Access::importer, adds::finishRoute),
        route("GET", "/api/inbox", Access::importer, inbox::listRoute),
        route("POST", "/api/inbox", Access::importer, inbox::importRoute),
        route("GET", "/api/jobs", Access::signedIn, jobs::jobsRoute),
        route("DELETE", "/api/jobs/([a-z0-9]+)", Access::importer, jobs::removeJobRoute),
        route("GET", R"(/dl/album/((?:sp:)?[A-Za-z0-9]+)(?:/(\d{1,6}))?)", Access::signedIn, copies::downloadRoute),
    };
    // The reference stays valid until the process ends, because the table is static.
    return table;
}

}  // namespace groovance::front
