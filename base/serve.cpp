#include "base/serve.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <optional>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/workers.h"

namespace groovance::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

struct Listener {
    net::io_context context{1};
    tcp::acceptor acceptor{context};
    std::string address;
};

namespace {

constexpr std::size_t kBatch = 128 * 1024;  // bytes of a body worth waking up for
// Chunked framing the parser holds until it is whole: one chunk-size line with its extensions,
// and the trailer after the last chunk. Bytes are read 64 KiB at a time, so neither grows far past.
constexpr std::size_t kChunkLineBytes = 4096;
constexpr std::size_t kTrailerBytes = 8192;
constexpr std::size_t kFramingRead = 65536;

// Asio's and the system's error codes become the system's message; nothing else looks at them.
Error netError(std::string_view op, const error_code& ec) {
    return Error{.status = 0, .message = std::string(op) + ": " + ec.message()};
}

error_code lastError() { return error_code(errno, boost::system::system_category()); }

std::string statusLine(unsigned version, int status) {
    auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    std::string line = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    line += std::to_string(status);
    line += ' ';
    line.append(reason.data(), reason.size());
    line += "\r\n";
    return line;
}

std::string plainAnswer(int status, std::string_view text) {
    std::string out = statusLine(11, status);
    out += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    out += text;
    return out;
}

std::string refusal(int status) {
    return status == 431 ? plainAnswer(431, "431 Request Header Fields Too Large") : plainAnswer(400, "400 Bad Request");
}

// The status that refuses a chunked body whose unparsed framing (all of `pending`, which the
// parser could not take yet) grew too long, or 0 while it may still grow.
int framingRefusal(std::string_view pending) {
    if (pending.starts_with("\r\n")) pending.remove_prefix(2);  // the end of the previous chunk's data
    const auto eol = pending.find('\n');
    if (eol == std::string_view::npos) return pending.size() > kChunkLineBytes ? 400 : 0;
    // A whole line the parser still holds is the last chunk's: its trailer has not ended.
    return pending.size() - eol - 1 > kTrailerBytes ? 431 : 0;
}

// Blocking reads and writes on a non-blocking socket, for the worker thread that owns the
// connection while it handles a request. Each call fails once `stall` passes without a byte
// moving; progress, however slow, is never cut off.
struct Blocking {
    int fd;
    std::chrono::milliseconds stall;

    // Waits for the socket to be readable or writable; false on time-out.
    bool wait(short events, error_code& ec) const {
        for (;;) {
            pollfd p{fd, events, 0};
            int n = ::poll(&p, 1, static_cast<int>(stall.count()));
            if (n > 0) return true;
            if (n == 0) {
                ec = net::error::timed_out;
                return false;
            }
            if (errno != EINTR) {
                ec = lastError();
                return false;
            }
        }
    }

    // SyncReadStream, for Beast's parser.
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, error_code& ec) {
        ec = {};
        net::mutable_buffer into;
        for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it)
            if (net::mutable_buffer b(*it); b.size() > 0) {
                into = b;
                break;
            }
        if (into.size() == 0) return 0;
        for (;;) {
            ssize_t n = ::recv(fd, into.data(), into.size(), 0);
            if (n > 0) return static_cast<std::size_t>(n);
            if (n == 0) {
                ec = net::error::eof;
                return 0;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                ec = lastError();
                return 0;
            }
            if (!wait(POLLIN, ec)) return 0;
        }
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        error_code ec;
        std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

    Result<> writeAll(std::string_view a, std::string_view b = {}) {
        std::array<iovec, 2> parts{iovec{const_cast<char*>(a.data()), a.size()},
                                   iovec{const_cast<char*>(b.data()), b.size()}};
        iovec* next = parts.data();
        std::size_t count = parts.size();
        while (count > 0) {
            if (next->iov_len == 0) {
                ++next;
                --count;
                continue;
            }
            msghdr m{};
            m.msg_iov = next;
            m.msg_iovlen = count;
            ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                error_code ec;
                if (errno != EAGAIN && errno != EWOULDBLOCK) ec = lastError();
                else if (wait(POLLOUT, ec)) continue;
                return std::unexpected(netError("write", ec));
            }
            auto left = static_cast<std::size_t>(n);
            while (count > 0 && left >= next->iov_len) {
                left -= next->iov_len;
                ++next;
                --count;
            }
            if (count > 0) {
                next->iov_base = static_cast<char*>(next->iov_base) + left;
                next->iov_len -= left;
            }
        }
        return {};
    }
};

struct Shared {
    net::io_context& context;
    tcp::acceptor& acceptor;
    Handler handler;
    Limits limits;
    net::steady_timer retry{context};
    bool accepting = false;  // an accept or its retry is pending
};

// What a connection does once its request was handled.
enum class After { next, linger, drop };

// One connection. Between requests it lives on the event loop (the serving thread), with no
// thread of its own; while a request is handled, a worker thread owns it, and hands it back by
// posting to the loop. Its socket is never used by both at once.
struct Connection : std::enable_shared_from_this<Connection> {
    tcp::socket socket;
    Shared& shared;
    net::steady_timer timer;
    beast::flat_buffer buffer;
    std::optional<bhttp::request_parser<bhttp::buffer_body>> parser;
    unsigned deadline = 0;  // the generation of the running deadline
    bool expired = false;
    std::size_t discarded = 0;

    Connection(tcp::socket s, Shared& sh) : socket(std::move(s)), shared(sh), timer(sh.context) {}

    const Limits& limits() const { return shared.limits; }

    // Cancels the socket's operation when the time is up, unless disarmed first.
    template <class Duration>
    void arm(Duration limit) {
        const unsigned generation = ++deadline;
        expired = false;
        timer.expires_after(limit);
        timer.async_wait([self = shared_from_this(), generation](const error_code& ec) {
            if (ec || generation != self->deadline) return;
            self->expired = true;
            error_code ignore;
            self->socket.cancel(ignore);
        });
    }
    void disarm() {
        ++deadline;
        timer.cancel();
    }

    void close() {
        disarm();
        error_code ignore;
        socket.close(ignore);
    }

    // Waits for the next request; an idle connection is closed.
    void awaitRequest() {
        if (buffer.size() > 0) return readHeader();
        buffer.shrink_to_fit();  // idle connections hold no buffer
        arm(limits().idle);
        socket.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
            self->disarm();
            if (ec || self->expired) return self->close();
            self->readHeader();
        });
    }

    void readHeader() {
        parser.emplace();
        parser->header_limit(static_cast<std::uint32_t>(limits().headerBytes));
        parser->body_limit(boost::none);
        arm(limits().header);
        parseHeader();
    }

    void parseHeader() {
        if (buffer.size() > 0) {
            error_code ec;
            try {
                buffer.consume(parser->put(buffer.data(), ec));
            } catch (const std::length_error&) {
                // One header field longer than the fields container takes (64 KiB).
                ec = bhttp::error::header_limit;
            }
            if (!ec && parser->is_header_done()) {
                disarm();
                return dispatch();
            }
            if (ec && ec != bhttp::error::need_more) {
                disarm();
                return refuse(ec == bhttp::error::header_limit ? 431 : 400);
            }
        }
        const std::size_t room = std::max<std::size_t>(4096, buffer.size());
        socket.async_read_some(buffer.prepare(room), [self = shared_from_this()](const error_code& ec, std::size_t n) {
            self->buffer.commit(n);
            if (ec || self->expired) return self->close();  // timed out, or the client went away
            self->parseHeader();
        });
    }

    // A header the server cannot take: answered in plain text, then the connection closes.
    void refuse(int status) {
        const std::string text = refusal(status);
        // A fresh socket takes this small answer at once; one that does not is not waited for.
        (void)::send(socket.native_handle(), text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        linger();
    }

    void dispatch() {
        auto self = shared_from_this();
        if (!workers::run([self] {
                After after = After::drop;
                try {
                    after = self->handle();
                } catch (...) {
                    // Nothing of one connection's trouble may end the process.
                }
                net::post(self->shared.context, [self, after] { self->afterRequest(after); });
            }))
            close();  // out of threads: this connection is dropped, the others go on
    }

    void afterRequest(After after) {
        parser.reset();
        switch (after) {
            case After::next: return awaitRequest();
            case After::linger: return linger();
            case After::drop: return close();
        }
    }

    // Stops sending, then discards what the client still sends for a while, so that closing does
    // not reset the connection before the client has read the answer.
    void linger() {
        error_code ignore;
        socket.shutdown(tcp::socket::shutdown_send, ignore);
        buffer.clear();
        discarded = 0;
        arm(limits().linger);
        discard();
    }

    void discard() {
        buffer.clear();
        socket.async_read_some(buffer.prepare(16384), [self = shared_from_this()](const error_code& ec, std::size_t n) {
            self->discarded += n;
            if (ec || self->expired || self->discarded >= self->limits().lingerBytes) return self->close();
            self->discard();
        });
    }

    After handle();
};

// One request on the worker thread, from its header to the end of its answer: the request the
// handler reads its body from, and the response whose head and bytes it frames onto the socket.
struct Exchange {
    Blocking io;
    beast::flat_buffer& buffer;
    bhttp::request_parser<bhttp::buffer_body>& parser;
    Request request;
    Response response;
    bool keepAlive = false;
    bool wantsContinue = false;
    bool isHead = false;
    bool bodyTouched = false;
    bool broken = false;         // a read or write failed: the connection is of no further use
    bool open = true;            // the connection may carry another request
    bool answerStarted = false;  // bytes of the answer went out
    bool refused = false;        // the body was refused with an answer of our own
    // The bytes left of a body of a stated length, read straight into the handler's buffer.
    std::optional<std::uint64_t> left;
    int rcvlowat = 1;
    // Framing is decided when the head goes out.
    enum class Framing { length, chunked, close, none } framing = Framing::none;
    std::string pendingHead;

    // The request's body and the response's writers point here, so an exchange is never copied.
    // Its end gives the socket back the usual low-water mark.
    ~Exchange() {
        const int one = 1;
        if (rcvlowat != 1) (void)::setsockopt(io.fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
    }

    // Method, target, path and query from the head; false when the path is no path.
    bool readTarget(const bhttp::request<bhttp::buffer_body>& head) {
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
        return !request.path.empty() && request.path[0] == '/' && unescape(request.path, false);
    }

    // The header fields, the peer, and how the connection and the body go on.
    void readFields(const bhttp::request<bhttp::buffer_body>& head, const tcp::socket& socket) {
        for (auto& f : head) request.headers.insert(f.name_string(), f.value());
        error_code pe;
        auto remote = socket.remote_endpoint(pe);
        if (!pe) {
            auto address = remote.address();
            if (address.is_v6() && address.to_v6().is_v4_mapped())
                address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
            request.peer = address.to_string();
            request.peerLoopback = address.is_loopback();
        }
        keepAlive = head.keep_alive();
        wantsContinue = beast::iequals(head[bhttp::field::expect], "100-continue");
        isHead = request.method == "HEAD";
        // A body of a stated length is read past the parser: one copy less and reads as large as
        // the handler asks for, which makes large uploads much faster. Chunked bodies go through
        // the parser, which knows their framing.
        if (!parser.is_done() && !parser.chunked() && parser.content_length_remaining())
            left = *parser.content_length_remaining();
    }

    // The request's body and the response's writers run on this exchange.
    void connect() {
        request.readSome = [this](char* into, std::size_t size) { return readSome(into, size); };
        response.sendHead = [this](int status, Fields& fields) { return sendHead(status, fields); };
        response.sendData = [this](std::string_view bytes) { return sendData(bytes); };
    }

    [[nodiscard]] bool bodyDone() const { return left ? *left == 0 : parser.is_done(); }

    Result<> write(std::string_view a, std::string_view b = {}) {
        auto r = io.writeAll(a, b);
        if (!r) broken = true;
        return r;
    }

    // A body the server cannot take ends the request: the handler's answer gives way to ours.
    Result<std::size_t> refuseBody(int status, std::string_view why) {
        broken = true;
        if (!answerStarted) {
            answerStarted = refused = true;
            (void)io.writeAll(refusal(status));
        }
        return fail(status, "read body: " + std::string(why));
    }

    Result<std::size_t> readSome(char* into, std::size_t size) {
        if (bodyDone() || size == 0) return std::size_t{0};
        if (wantsContinue && !bodyTouched) TRY(write("HTTP/1.1 100 Continue\r\n\r\n"));
        bodyTouched = true;
        return left ? readStated(into, size) : readChunked(into, size);
    }

    Result<std::size_t> readStated(char* into, std::size_t size) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, *left));
        std::size_t n = 0;
        if (buffer.size() > 0) {
            // Bytes that came in with the head; what lies beyond the body stays for the next request.
            n = net::buffer_copy(net::buffer(into, want), buffer.data());
            buffer.consume(n);
        } else {
            // Wake for a good batch of bytes, not for every packet: fewer wake-ups for this thread
            // and for the event loop. A poll that times out still takes what did arrive.
            const int lowat = static_cast<int>(std::min<std::size_t>(want, kBatch));
            if (lowat != rcvlowat && ::setsockopt(io.fd, SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof lowat) == 0)
                rcvlowat = lowat;
            error_code e;
            n = io.read_some(net::buffer(into, want), e);
            if (e == net::error::timed_out && rcvlowat > 1) {
                const ssize_t got = ::recv(io.fd, into, want, MSG_DONTWAIT);
                if (got > 0) {
                    n = static_cast<std::size_t>(got);
                    e = {};
                }
            }
            if (e) {
                broken = true;
                return std::unexpected(netError("read body", e == net::error::eof ? bhttp::error::partial_message : e));
            }
        }
        *left -= n;
        return n;
    }

    // A read may parse only chunk framing; go on until body bytes arrive or the body ends.
    Result<std::size_t> readChunked(char* into, std::size_t size) {
        while (!parser.is_done()) {
            parser.get().body().data = into;
            parser.get().body().size = size;
            error_code e = bhttp::error::need_more;
            if (buffer.size() > 0) buffer.consume(parser.put(buffer.data(), e));
            if (std::size_t got = size - parser.get().body().size; got > 0) return got;
            if (e == bhttp::error::need_buffer) continue;
            if (e && e != bhttp::error::need_more) return refuseBody(400, e.message());
            if (e != bhttp::error::need_more) continue;
            const std::string_view pending(static_cast<const char*>(buffer.data().data()), buffer.size());
            if (int status = framingRefusal(pending)) return refuseBody(status, "chunk framing too long");
            std::size_t n = io.read_some(buffer.prepare(kFramingRead), e);
            buffer.commit(n);
            if (e) {
                broken = true;
                return std::unexpected(netError("read body", e == net::error::eof ? bhttp::error::partial_message : e));
            }
        }
        return std::size_t{0};
    }

    // Decides the framing and builds the head; it goes out with the first bytes of the body.
    Result<> sendHead(int status, Fields& fields) {
        const bool noBody = isHead || status == 204 || status == 304 || (status >= 100 && status < 200);
        if (fields.count(bhttp::field::content_length)) framing = noBody ? Framing::none : Framing::length;
        else if (noBody) framing = Framing::none;
        else if (request.version >= 11) {
            framing = Framing::chunked;
            fields.set(bhttp::field::transfer_encoding, "chunked");
        } else {
            framing = Framing::close;
        }
        // An answer given before the body was read ends the connection: the rest of the body is
        // not waited for.
        if (!keepAlive || framing == Framing::close || !bodyDone()) {
            fields.set(bhttp::field::connection, "close");
            open = false;
        } else if (request.version == 10) {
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
    }

    Result<> sendData(std::string_view bytes) {
        if (refused) return failure("the request was refused");
        answerStarted = true;
        switch (framing) {
            case Framing::none: return {};
            case Framing::length:
            case Framing::close: {
                auto r = write(pendingHead, bytes);
                pendingHead.clear();
                return r;
            }
            case Framing::chunked: {
                char size[24];
                int n = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
                pendingHead.append(size, static_cast<std::size_t>(n));
                TRY(write(pendingHead, bytes));
                pendingHead.clear();
                return write("\r\n");
            }
        }
        return {};
    }

    // After the handler returned: the head if it wrote none, the end of a chunked body, and what
    // the connection does next.
    After finish() {
        if (refused) return After::linger;
        if (broken) return After::drop;
        if (!response.headWritten()) (void)response.writeHead(200);
        answerStarted = true;
        std::string tail = std::move(pendingHead);
        if (framing == Framing::chunked) tail += "0\r\n\r\n";
        if (!tail.empty() && !write(tail)) return After::drop;
        if (open && bodyDone()) return After::next;
        return After::linger;
    }
};

// Runs on the worker thread: the request whose header was read, from body to answer.
After Connection::handle() {
    auto& head = parser->get();
    Exchange x{.io = {.fd = socket.native_handle(), .stall = limits().stall}, .buffer = buffer, .parser = *parser};
    if (!x.readTarget(head)) {
        const std::string text = plainAnswer(400, "400 Bad Request");
        return x.io.writeAll(text) ? After::linger : After::drop;
    }
    x.readFields(head, socket);
    x.connect();
    try {
        shared.handler(x.request, x.response);
    } catch (...) {
        // An aborted answer, or a fault the front did not answer itself: either only ends the
        // connection.
        return x.refused ? After::linger : After::drop;
    }
    return x.finish();
}

void acceptNext(Shared& s);

// Trouble accepting is passing (out of descriptors, a connection reset in the backlog): the
// listener waits a moment and goes on. Waiting connections stay in the backlog meanwhile.
void acceptLater(Shared& s, std::chrono::milliseconds pause) {
    s.accepting = true;
    s.retry.expires_after(pause);
    s.retry.async_wait([&s](const error_code&) {
        s.accepting = false;
        acceptNext(s);
    });
}

void acceptNext(Shared& s) {
    s.accepting = true;
    s.acceptor.async_accept(s.context, [&s](const error_code& ec, tcp::socket socket) {
        s.accepting = false;
        if (ec) {
            const bool passing = ec == net::error::connection_aborted || ec == net::error::interrupted ||
                                 ec == net::error::try_again || ec == net::error::would_block;
            return acceptLater(s, std::chrono::milliseconds(passing ? 0 : 50));
        }
        error_code ignore;
        socket.set_option(tcp::no_delay(true), ignore);
        socket.non_blocking(true, ignore);
        acceptNext(s);
        std::make_shared<Connection>(std::move(socket), s)->awaitRequest();
    });
}

}  // namespace

std::string listenAddress(const std::string& host, const std::string& port) {
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
    return host + ":" + port;
}

Result<std::shared_ptr<Listener>> listen(const std::string& host, const std::string& port) {
    auto l = std::make_shared<Listener>();
    l->address = listenAddress(host, port);
    const std::string prefix = "listen tcp4 " + l->address + ": ";
    const bool digits = !port.empty() && port.size() <= 5 &&
                        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || std::stoi(port) > 65535) return failure(prefix + "address " + port + ": invalid port");
    error_code ec;
    tcp::resolver resolver(l->context);
    auto found = resolver.resolve(tcp::v4(), host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || found.empty()) {
        auto parsed = net::ip::make_address(host, ec);
        if (!ec && !parsed.is_v4()) return failure(prefix + "address " + host + ": non-IPv4 address");
        return failure(prefix + "address " + host + ": " + (ec ? ec.message() : "no suitable address"));
    }
    tcp::endpoint endpoint = *found.begin();
    l->acceptor.open(tcp::v4(), ec);
    if (ec) return failure(prefix + "socket: " + ec.message());
    l->acceptor.set_option(net::socket_base::reuse_address(true), ec);
    l->acceptor.bind(endpoint, ec);
    if (ec) return failure(prefix + "bind: " + ec.message());
    l->acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return failure(prefix + "listen: " + ec.message());
    return l;
}

unsigned short boundPort(const Listener& l) {
    error_code ec;
    return l.acceptor.local_endpoint(ec).port();
}

void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    // An unlimited hard limit is refused for descriptors; the kernel's own ceiling is then tried.
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 && limit.rlim_max == RLIM_INFINITY) {
        limit.rlim_cur = 1 << 20;
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

Result<> serve(Listener& l, Handler handler, Limits limits) {
    Shared shared{.context = l.context, .acceptor = l.acceptor, .handler = std::move(handler), .limits = limits};
    for (;;) {
        if (!shared.accepting) acceptNext(shared);
        try {
            l.context.run();
        } catch (...) {
            // A fault in one connection's step is that connection's end, not the server's.
        }
        l.context.restart();
    }
}

}  // namespace groovance::http
