"""Nothing a client sends ends or wedges the server."""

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
