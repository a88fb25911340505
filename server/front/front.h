// The front: one handler for every request — the Navidrome relay, the API routes, static files.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string>
#include <vector>

#include "base/http.h"
#include "base/serve.h"
#include "server/core/call.h"

namespace groovance::front {

// One entry of the routing table.
struct Route {
    std::string method;                 // compared exactly (no HEAD for GET)
    std::shared_ptr<const re2::RE2> path;  // anchored at both ends, matched on the escaped path
    Access may;
    RouteHandler handle;
};

// A route whose pattern is anchored as "^" + pattern + "$".
Route route(std::string method, std::string_view pattern, Access may, RouteHandler handle);

// The routing table, in the order it is searched.
const std::vector<Route>& routes();

// Whether the caller may take the route: 401 without sign-in, 403 for a wish-only importer.
[[nodiscard]] Result<> allowed(const Route& route, const Who& who, const http::Request& r);

// Routing and access for "/api/" and "/dl/" paths.
void api(http::Request& r, http::Response& w);

// Serves a file of the code folder's "app/public", or its "index.html" when there is none.
[[nodiscard]] Result<> sendStatic(http::Request& r, http::Response& w);

// Runs `serve`; a fault inside it is logged with a stack trace and answered 500
// "Something went wrong", or, once the answer has begun, cuts the connection.
void guarded(http::Request& r, http::Response& w, const std::function<void()>& serve);

// The dispatching handler; builds the Navidrome relay once.
[[nodiscard]] Result<http::Handler> handler();

}  // namespace groovance::front
