/*
 * Serves HTTP/1.0 and 1.1 over IPv4 with one thread per connection. listen opens the socket, and
 * serve accepts connections and gives each a detached thread with its own io_context. There
 * Connection::run waits for bytes and calls serveOne once per request, which parses the head,
 * fills a Request and hands the handler callbacks that read the body and send the answer. The
 * connection's open flag ties this together: once a step clears it, the loop ends after the
 * current request.
 */
#include "serve.h"

#include <algorithm>
#include <array>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace groovance::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

// The context is declared first because the acceptor is built on it and must be destroyed before
// it.
struct Listener {
    net::io_context context;
    tcp::acceptor acceptor{context};
    std::string address;
};

namespace {

// Beast's error codes become the system's message; nothing else looks at them.
Error netError(std::string_view op, const beast::error_code& ec) {
    return Error{.status = 0, .message = std::string(op) + ": " + ec.message()};
}

// Versions are Beast's numbers: 10 is HTTP/1.0, and everything else is answered as HTTP/1.1.
std::string statusLine(unsigned version, int status) {
    auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    std::string line = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    line += std::to_string(status);
    line += ' ';
    line.append(reason.data(), reason.size());
    line += "\r\n";
    return line;
}

// One connection's state; lives on its thread's stack.
struct Connection {
    net::io_context& context;
    beast::tcp_stream stream;
    // Belongs to the connection, not to a request: bytes read past the end of one request are the
    // start of the next.
    beast::flat_buffer buffer;
    const Limits& limits;
    // Only ever goes from true to false.
    bool open = true;

    Connection(net::io_context& c, tcp::socket s, const Limits& l)
        : context(c), stream(std::move(s)), limits(l) {}

    // Runs one asynchronous operation to completion on this thread, under a deadline.
    template <class Start>
    beast::error_code runWithDeadline(std::chrono::seconds limit, Start start) {
        // The stream's timer covers asynchronous operations only, so the waits that need a limit
        // are started here and run to their end at once. The callback may write to this local
        // because run returns only after it was called. A missed deadline arrives as an error like
        // any other.
        beast::error_code result;
        stream.expires_after(limit);
        start([&](beast::error_code ec, std::size_t) { result = ec; });
        // A finished run leaves the context stopped; without the restart the second operation on a
        // connection would never execute.
        context.restart();
        context.run();
        stream.expires_never();
        return result;
    }

    // Sends both parts with one gathered write, so a head and its first body bytes leave together
    // without being copied into one string. Returns only when everything is written or the
    // connection has failed.
    Result<> writeAll(std::string_view a, std::string_view b = {}) {
        std::array<net::const_buffer, 2> parts{net::buffer(a.data(), a.size()), net::buffer(b.data(), b.size())};
        beast::error_code ec;
        net::write(stream.socket(), parts, ec);
        if (ec) {
            open = false;
            return std::unexpected(netError("write", ec));
        }
        return {};
    }

    // Answers a request that never reaches the handler. There is no Content-Length, so closing the
    // connection is what marks the end of the text.
    void plainAnswer(int status, std::string_view text) {
        std::string head = statusLine(11, status);
        head += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
        (void)writeAll(head, text);  // the connection closes either way
        open = false;
    }

    void serveOne(const Handler& handler);
    void run(const Handler& handler);
};

void Connection::run(const Handler& handler) {
    while (open) {
        // With bytes already buffered the next request has begun, and waiting for more could stall
        // a client that has sent all of it.
        if (buffer.size() == 0) {
            // Wait for the next request's first bytes; an idle connection is closed.
            auto ec = runWithDeadline(limits.idle, [&](auto done) {
                stream.async_read_some(buffer.prepare(16384), [&, done](beast::error_code e, std::size_t n) {
                    buffer.commit(n);
                    done(e, n);
                });
            });
            if (ec) return;
        }
        try {
            serveOne(handler);
        } catch (...) {
            // Nothing of one connection's trouble may end the process.
            return;
        }
    }
}

void Connection::serveOne(const Handler& handler) {
    // This body type stores nothing itself: readSome lends it the caller's memory, so a large
    // upload is never held whole. That is why no body limit is set, while the header has one.
    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.headerBytes));
    parser.body_limit(boost::none);
    beast::error_code ec;
    try {
        ec = runWithDeadline(limits.header, [&](auto done) { bhttp::async_read_header(stream, buffer, parser, done); });
    } catch (const std::length_error&) {
        // One header field longer than the fields container takes (64 KiB).
        ec = bhttp::error::header_limit;
    }
    if (ec) {
        // bad_target is only borrowed for its category, which is that of HTTP parse errors. End of
        // stream and a partial message share it, but mean that the client went away.
        const bool malformed = ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
        // Tested before malformed, because this error is in the same category and would otherwise
        // be answered with 400.
        if (ec == bhttp::error::header_limit) plainAnswer(431, "431 Request Header Fields Too Large");
        else if (malformed) plainAnswer(400, "400 Bad Request");
        else open = false;  // timed out, or the client went away
        return;
    }

    auto& head = parser.get();
    Request request;
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    request.version = head.version();
    std::string_view target = request.target;
    // An absolute-form target carries scheme and host before the path.
    if (target.starts_with("http://") || target.starts_with("https://")) {
        auto slash = target.find('/', target.find("//") + 2);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    auto q = target.find('?');
    request.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) request.query = std::string(target.substr(q + 1));
    // The query was split off before unescaping, so an encoded %3F stays part of the path. A
    // target such as "*" is refused here as well.
    if (request.path.empty() || request.path[0] != '/' || !unescape(request.path, false)) {
        plainAnswer(400, "400 Bad Request");
        return;
    }
    // Inserting instead of setting keeps repeated fields.
    for (auto& f : head) request.headers.insert(f.name_string(), f.value());
    beast::error_code pe;
    auto remote = stream.socket().remote_endpoint(pe);
    if (!pe) {
        auto address = remote.address();
        if (address.is_v6() && address.to_v6().is_v4_mapped())
            address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
        request.peer = address.to_string();
        request.peerLoopback = address.is_loopback();
    }

    const bool keepAlive = head.keep_alive();
    const bool wantsContinue = beast::iequals(head[bhttp::field::expect], "100-continue");
    const bool isHead = request.method == "HEAD";
    bool bodyTouched = false;

    // Gives the next body bytes, or 0 at the end of the body. The client is told to go on at the
    // first read, so a handler that refuses a request without reading never asks for its body.
    request.readSome = [&](char* into, std::size_t size) -> Result<std::size_t> {
        if (parser.is_done() || size == 0) return std::size_t{0};
        if (wantsContinue && !bodyTouched) TRY(writeAll("HTTP/1.1 100 Continue\r\n\r\n"));
        bodyTouched = true;
        // A read may parse only chunk framing; go on until body bytes arrive or the body ends.
        while (!parser.is_done()) {
            parser.get().body().data = into;
            parser.get().body().size = size;
            beast::error_code e;
            bhttp::read_some(stream, buffer, parser, e);
            // The lent memory is full, which is success here.
            if (e == bhttp::error::need_buffer) e = {};
            if (e) {
                open = false;
                return std::unexpected(netError("read body", e));
            }
            // The parser lowers size to the room left over: of 16384 bytes lent with 15384 left,
            // 1000 have arrived.
            if (std::size_t got = size - parser.get().body().size; got > 0) return got;
        }
        return std::size_t{0};
    };

    // Framing is decided when the head goes out.
    enum class Framing { length, chunked, close, none } framing = Framing::none;
    Response response;
    std::string pendingHead;
    // Only builds the head; it goes out with the first body bytes or after the handler returns. A
    // failed write therefore shows up later than this call.
    response.sendHead = [&](int status, Fields& fields) -> Result<> {
        const bool noBody = isHead || status == 204 || status == 304 || (status >= 100 && status < 200);
        // A length set by the handler is kept, also for HEAD. The handler must then send exactly
        // that many bytes, since sendData passes them on uncounted.
        if (fields.count(bhttp::field::content_length)) framing = noBody ? Framing::none : Framing::length;
        else if (noBody) framing = Framing::none;
        else if (request.version >= 11) {
            framing = Framing::chunked;
            fields.set(bhttp::field::transfer_encoding, "chunked");
        } else {
            // HTTP/1.0 knows no chunks, so without a length only closing the connection can end
            // the body.
            framing = Framing::close;
        }
        if (!keepAlive || framing == Framing::close) {
            fields.set(bhttp::field::connection, "close");
            open = false;
        } else if (request.version == 10) {
            // HTTP/1.0 closes by default, so keeping the connection has to be said; in HTTP/1.1 it
            // goes without saying.
            fields.set(bhttp::field::connection, "keep-alive");
        }
        pendingHead = statusLine(request.version, status);
        for (auto& f : fields) {
            pendingHead.append(f.name_string().data(), f.name_string().size());
            pendingHead += ": ";
            pendingHead.append(f.value().data(), f.value().size());
            pendingHead += "\r\n";
        }
        if (!fields.count(bhttp::field::date)) {
            // Answers carry a Date like any HTTP/1.1 server's.
            std::time_t t = std::time(nullptr);
            std::tm tm{};
            gmtime_r(&t, &tm);
            char date[64];
            std::strftime(date, sizeof date, "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &tm);
            pendingHead += date;
        }
        pendingHead += "\r\n";
        return {};
    };
    response.sendData = [&](std::string_view bytes) -> Result<> {
        switch (framing) {
            // Bytes are dropped, so a handler can answer HEAD with the same code as GET.
            case Framing::none: return {};
            case Framing::length:
            case Framing::close: {
                auto r = writeAll(pendingHead, bytes);
                pendingHead.clear();
                return r;
            }
            case Framing::chunked: {
                char size[24];
                // The size line is hexadecimal: 26 bytes give "1a". Size 0 is the mark that ends
                // the body, so a piece sent here must not be empty.
                int n = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
                pendingHead.append(size, static_cast<std::size_t>(n));
                TRY(writeAll(pendingHead, bytes));
                pendingHead.clear();
                return writeAll("\r\n");
            }
        }
        return {};
    };

    try {
        handler(request, response);
    } catch (const AbortResponse&) {
        // Returns before the final chunk is written, so a client reading chunks can tell that the
        // answer was cut off.
        open = false;
        return;
    } catch (...) {
        // The front answers its own faults; anything reaching here only ends the connection.
        open = false;
        return;
    }
    // A handler that wrote nothing still gets an answer: an empty 200.
    if (!response.headWritten()) (void)response.writeHead(200);
    // Holds the head if no body bytes took it along; a chunked body also needs its closing zero
    // chunk.
    std::string tail = std::move(pendingHead);
    if (framing == Framing::chunked) tail += "0\r\n\r\n";
    if (!tail.empty()) (void)writeAll(tail);
    if (framing == Framing::close) open = false;

    // Whatever is left of this body would otherwise be parsed as the next request.
    if (open && !parser.is_done()) {
        // An unread body must be skipped before the next request; a large one ends the connection.
        if (wantsContinue && !bodyTouched) {
            open = false;
        } else {
            std::array<char, 16384> sink;
            std::size_t drained = 0;
            // Checked before each read of up to 16 KiB, so a little over 256 KiB may be skipped.
            while (open && !parser.is_done() && drained < (256u << 10)) {
                auto n = request.readSome(sink.data(), sink.size());
                if (!n || *n == 0) break;
                drained += *n;
            }
            if (!parser.is_done()) open = false;
        }
    }
    if (!open) {
        beast::error_code ignore;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignore);
    }
}

}  // namespace

std::string listenAddress(const std::string& host, const std::string& port) {
    // Brackets keep an IPv6 host apart from the port: "::1" and "80" give "[::1]:80".
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
    return host + ":" + port;
}

Result<std::shared_ptr<Listener>> listen(const std::string& host, const std::string& port) {
    auto l = std::make_shared<Listener>();
    l->address = listenAddress(host, port);
    const std::string prefix = "listen tcp4 " + l->address + ": ";
    // At most five digits, so stoi cannot overflow. "65536" is refused below; "0" passes and lets
    // the system pick a port, which boundPort then reports.
    const bool digits = !port.empty() && port.size() <= 5 &&
                        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || std::stoi(port) > 65535) return failure(prefix + "address " + port + ": invalid port");
    beast::error_code ec;
    tcp::resolver resolver(l->context);
    auto found = resolver.resolve(tcp::v4(), host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || found.empty()) {
        // Tells an IPv6 literal such as "::1", which an IPv4 lookup cannot resolve, from other
        // failures.
        auto parsed = net::ip::make_address(host, ec);
        if (!ec && !parsed.is_v4()) return failure(prefix + "address " + host + ": non-IPv4 address");
        return failure(prefix + "address " + host + ": " + (ec ? ec.message() : "no suitable address"));
    }
    tcp::endpoint endpoint = *found.begin();
    l->acceptor.open(tcp::v4(), ec);
    if (ec) return failure(prefix + "socket: " + ec.message());
    // Must come before bind: it lets a restarted server take the port while old connections are
    // still in TIME_WAIT.
    l->acceptor.set_option(net::socket_base::reuse_address(true), ec);
    l->acceptor.bind(endpoint, ec);
    if (ec) return failure(prefix + "bind: " + ec.message());
    l->acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return failure(prefix + "listen: " + ec.message());
    return l;
}

// Gives 0 when the socket has no local address to ask for.
unsigned short boundPort(const Listener& l) {
    beast::error_code ec;
    return l.acceptor.local_endpoint(ec).port();
}

Result<> serve(Listener& l, Handler handler, Limits limits) {
    // All connections call this one handler, possibly at the same time, so it must bear concurrent
    // calls. Shared ownership keeps it alive for detached threads that outlast serve.
    auto shared = std::make_shared<Handler>(std::move(handler));
    for (;;) {
        // The accepted socket is bound to this context, so a run in runWithDeadline handles this
        // connection's work alone.
        auto context = std::make_unique<net::io_context>(1);
        beast::error_code ec;
        tcp::socket socket = l.acceptor.accept(*context, ec);
        if (ec) {
            // Running out of descriptors or a connection reset before accept is passing trouble.
            if (ec == net::error::connection_aborted || ec == net::error::no_descriptors ||
                ec == net::error::no_buffer_space || ec == net::error::interrupted) {
                // Descriptors and buffers come free only as other connections end; retrying
                // without a pause would spin.
                if (ec != net::error::connection_aborted && ec != net::error::interrupted)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            return std::unexpected(netError("accept", ec));
        }
        socket.set_option(tcp::no_delay(true), ec);
        try {
            // The thread owns the context, the socket and a copy of the limits. Connection keeps
            // references to the context and the limits, which live in the lambda until run
            // returns.
            std::thread([context = std::move(context), socket = std::move(socket), shared, limits]() mutable {
                Connection c(*context, std::move(socket), limits);
                c.run(*shared);
            }).detach();
        } catch (const std::system_error&) {
            // Out of threads: this connection is dropped (the socket closes with the lambda) and
            // the listener breathes before taking the next.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

}  // namespace groovance::http
