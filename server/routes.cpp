// The routing table, in the order it is searched. Later features add their rows in table order.
#include "busy.h"
#include "front.h"
#include "identity.h"

namespace groovance::front {

const std::vector<Route>& routes() {
    static const std::vector<Route> table = {
        route("GET", "/api/first", Access::anyone, identity::firstQuery),
        route("POST", "/api/first", Access::anyone, identity::firstAccount),
        route("GET", "/api/awake", Access::anyone, busy::awake),
        route("GET", "/api/me", Access::anyone, identity::aboutMe),
    };
    return table;
}

}  // namespace groovance::front
