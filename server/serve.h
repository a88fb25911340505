// The HTTP/1.1 listener: one thread per connection, header and keep-alive limits, framing.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "error.h"
#include "http.h"

namespace groovance::http {

using Handler = std::function<void(Request&, Response&)>;

struct Limits {
    std::chrono::seconds header{60};   // to read a request's header
    std::chrono::seconds idle{120};    // a keep-alive connection waiting for its next request
    std::size_t headerBytes = 1 << 20;
};

struct Listener;  // an open IPv4 listening socket

// Joins host and port as a listen address; a host holding a colon goes in brackets.
std::string listenAddress(const std::string& host, const std::string& port);

// Opens a TCP listener for IPv4 only. Failure: the system's message.
[[nodiscard]] Result<std::shared_ptr<Listener>> listen(const std::string& host, const std::string& port);

// The port actually bound (useful with port 0).
unsigned short boundPort(const Listener& l);

// Serves until accepting fails; each connection runs `handler` on its own thread. Protocol
// errors of single connections are answered or dropped, never logged.
[[nodiscard]] Result<> serve(Listener& l, Handler handler, Limits limits = {});

}  // namespace groovance::http
