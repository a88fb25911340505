// The HTTP/1.1 listener: connections wait on one event loop, requests run on worker threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/http.h"

namespace groovance::http {

using Handler = std::function<void(Request&, Response&)>;

struct Limits {
    std::chrono::seconds header{60};  // to read a request's header, from its first byte
    std::chrono::seconds idle{120};   // a connection waiting for its next request
    // A body read or an answer write that moves no byte for this long ends the connection; there
    // is no limit on the total time (a song or an upload may take hours).
    std::chrono::milliseconds stall{60000};
    // After an answer that left the body unread, what still arrives is discarded for this long or
    // up to this many bytes before the connection closes, so the client reads the answer.
    std::chrono::milliseconds linger{2000};
    std::size_t lingerBytes = 1 << 20;
    std::size_t headerBytes = 1 << 20;
};

struct Listener;  // an open IPv4 listening socket

// Joins host and port as a listen address; a host holding a colon goes in brackets.
std::string listenAddress(const std::string& host, const std::string& port);

// Opens a TCP listener for IPv4 only. Failure: the system's message.
[[nodiscard]] Result<std::shared_ptr<Listener>> listen(const std::string& host, const std::string& port);

// The port actually bound (useful with port 0).
unsigned short boundPort(const Listener& l);

// Raises the soft limit on open descriptors to the hard limit: every connection costs one.
void raiseDescriptorLimit();

// Serves for ever on the calling thread. A connection costs one descriptor and no thread while it
// is idle or still sending its header; each request runs `handler` on a worker thread of its own
// (workers.h). Out of descriptors, new connections wait in the backlog until some close; no
// accept error ends serving. Protocol errors of single connections are answered or dropped,
// never logged. A chunked body with malformed framing or a chunk-size line over 4 KiB is refused
// with 400, one whose trailer runs past 8 KiB with 431 (unless the answer has begun); the handler
// sees a read error, and the connection closes.
[[nodiscard]] Result<> serve(Listener& l, Handler handler, Limits limits = {});

}  // namespace groovance::http
