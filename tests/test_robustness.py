"""Nothing a client sends ends or wedges the server."""

import random
import select
import socket
import threading

import pytest

BAD = [
    b"\x00\xff" * 100,
    b"GET / HTTP/1.1\r\nX-Big: " + b"a" * 100000 + b"\r\n\r\n",
    b"GET / HTTP/1.1\r\nX-Big: " + b"a" * (2 << 20) + b"\r\n\r\n",
    b"GET /api/me HTTP/1.1\r\nX-Groovance: " + b"[" * 100000 + b"\r\n\r\n",
    b"GET /api/me HTTP/1.1\r\nX-Groovance: {\"u\":\"\xff\xfe\",\"s\":\"a\",\"t\":\"b\"}\r\n\r\n",
    b"GET /%ff%fe%zz HTTP/1.1\r\n\r\n",
    b"GET /../../../../etc/passwd HTTP/1.1\r\n\r\n",
    b"POST /api/first HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzzzz\r\n",
    b"POST /api/first HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
    b"Content-Length: 99999999999999999999\r\n\r\n",
    b"POST /api/first HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n{",
    b"GET /nd/rest/ping.view HTTP/1.0\r\n\r\n",
    b"GET / HTTP/9.9\r\n\r\n",
]


@pytest.fixture
def server(make_server):
    return make_server().start()


def poke(port, data, half_close):
    with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
        try:
            s.sendall(data)
            if half_close:
                s.shutdown(socket.SHUT_WR)
            s.recv(65536)
        except OSError:
            pass


def test_malformed_requests_in_parallel_leave_the_server_answering(server):
    (server.code / "app" / "public" / "index.html").write_text("<p>home</p>")
    threads = [threading.Thread(target=poke, args=(server.port, data, i % 2 == 0))
               for i in range(4) for data in BAD]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert server.proc.poll() is None
    assert server.get("/api/me").status_code == 200
    assert server.get("/../../etc/passwd").text == "<p>home</p>"


def memory(pid):
    """(VmRSS, VmHWM) of a process, in bytes."""
    fields = {}
    for line in open(f"/proc/{pid}/status"):
        key, _, value = line.partition(":")
        if key in ("VmRSS", "VmHWM"):
            fields[key] = int(value.split()[0]) * 1024
    return fields["VmRSS"], fields["VmHWM"]


CHUNKED = b"POST /nd/auth/login HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n" \
          b"Transfer-Encoding: chunked\r\n\r\n"
# Framing that never ends unless the server stops it: a head, then one piece sent again and again.
ENDLESS = [
    ("chunk-size line", CHUNKED, b"f" * 65536, b"HTTP/1.1 400 "),
    ("chunk extension", CHUNKED + b"4;name=", b"v" * 65536, b"HTTP/1.1 400 "),
    ("after a whole chunk", CHUNKED + b"4\r\n{\"a\"\r\n1", b"0" * 65536, b"HTTP/1.1 400 "),
    ("trailer field", CHUNKED + b"0\r\nX-Trailer: ", b"t" * 65536, b"HTTP/1.1 431 "),
    ("many trailer fields", CHUNKED + b"0\r\n", b"X-T: 1\r\n" * 8192, b"HTTP/1.1 431 "),
    ("many header fields", b"GET /api/me HTTP/1.1\r\nHost: localhost\r\n", b"X-H: 1\r\n" * 8192, b"HTTP/1.1 431 "),
]
FLOOD_BYTES = 48 << 20


def flood(port, head, piece):
    """Sends head, then piece until FLOOD_BYTES or until the server answers; returns the answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
        c.sendall(head)
        sent = 0
        try:
            while sent < FLOOD_BYTES and not select.select([c], [], [], 0)[0]:
                c.sendall(piece)
                sent += len(piece)
        except OSError:
            pass  # the server closed while this side still sent
        got = b""
        try:
            while part := c.recv(65536):
                got += part
        except OSError:
            pass
        return got


def fragments(rng):
    """One request of random pieces: heads, framing, extensions, trailers and raw bytes."""
    heads = [CHUNKED, b"POST /api/first HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
             b"GET /api/me HTTP/1.1\r\n", b"PUT /api/imports/x/file HTTP/1.1\r\nContent-Length: 5\r\n\r\n", b""]
    pieces = [b"\r\n", b"0\r\n\r\n", b"5\r\nhello\r\n", b"ffffffffffffffffffff\r\n", b";ext=\"q\"", b"X-A: b\r\n",
              b"\t folded\r\n", b"Transfer-Encoding: chunked\r\n", b"Content-Length: 3\r\n", b"-1\r\n", b"\x00",
              b"\r\n\r\n", bytes(rng.randrange(256) for _ in range(rng.randrange(1, 64)))]
    out = rng.choice(heads)
    for _ in range(rng.randrange(1, 12)):
        out += rng.choice(pieces) * rng.choice((1, 1, 2, 100, 3000))
    return out


def test_no_request_grows_the_servers_memory_without_bound(server):
    """A chunk-size line or trailer that never ended was once kept whole, however long it grew."""
    _, before = memory(server.proc.pid)
    for name, head, piece, status in ENDLESS:
        answer = flood(server.port, head, piece)
        assert answer.startswith(status), (name, answer[:100])
        assert b"\r\nConnection: close\r\n" in answer, name
    rng = random.Random(17)
    messages = [fragments(rng) for _ in range(240)]
    threads = [threading.Thread(target=lambda part: [poke(server.port, m, True) for m in part],
                                args=(messages[i::8],)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    rss, peak = memory(server.proc.pid)
    assert peak - before < 24 << 20, f"peak grew by {(peak - before) >> 20} MB, now {rss >> 20} MB"
    assert server.proc.poll() is None
    assert server.get("/api/me").status_code == 200
