"""The Navidrome relay: which paths and headers cross, compression, streaming, the busy time."""

import gzip
import json
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest
import requests

SVG = b'<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><rect width="10" height="10"/></svg>' * 5
JPEG = b"\xff\xd8\xff\xe0" + b"\x00" * 2000


class Origin(BaseHTTPRequestHandler):
    """A Navidrome-shaped origin that shows what reached it."""

    protocol_version = "HTTP/1.1"

    def answer(self, status, body, headers):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_GET(self):
        path = self.path.split("?")[0]
        if path == "/rest/echo.view":
            length = int(self.headers.get("Content-Length") or 0)
            seen = {"method": self.command, "path": self.path, "headers": dict(self.headers.items()),
                    "body": self.rfile.read(length).decode() if length else ""}
            self.answer(200, json.dumps(seen).encode(), [("Content-Type", "application/json"),
                                                         ("Set-Cookie", "a=b"), ("X-Secret", "1"),
                                                         ("ETag", '"e1"'), ("Cache-Control", "private")])
        elif path == "/rest/svg":
            self.answer(200, SVG, [("Content-Type", "image/svg+xml")])
        elif path == "/rest/jpeg":
            self.answer(200, JPEG, [("Content-Type", "image/jpeg")])
        elif path == "/rest/brotli":
            self.answer(200, b"packed", [("Content-Type", "text/plain"), ("Content-Encoding", "br")])
        elif path == "/rest/missing":
            self.answer(404, b"gone", [("Content-Type", "text/plain")])
        else:
            self.answer(500, b"?", [("Content-Type", "text/plain")])

    do_POST = do_GET
    do_HEAD = do_GET

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def origin():
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), Origin)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    yield f"http://127.0.0.1:{httpd.server_address[1]}"
    httpd.shutdown()


@pytest.fixture
def echo_server(make_server, origin):
    return make_server(navidrome_url=origin + "/ignored/path").start()


def test_only_listed_request_headers_cross(echo_server):
    r = requests.post(echo_server.url + "/nd/rest/echo.view?a=1&b=%20x", data=b"body!", timeout=10, headers={
        "Cookie": "session=1", "Authorization": "Basic eA==", "X-Forwarded-For": "1.2.3.4",
        "Range": "bytes=0-1", "Content-Type": "text/plain", "If-None-Match": '"t"', "User-Agent": "browser",
        "Accept": "application/json"})
    seen = r.json()
    sent = {k.lower(): v for k, v in seen["headers"].items()}
    assert seen["method"] == "POST"
    assert seen["path"] == "/rest/echo.view?a=1&b=%20x"  # the query exactly as received
    assert seen["body"] == "body!"
    for gone in ("cookie", "authorization", "x-forwarded-for", "user-agent", "expect"):
        assert gone not in sent, gone
    assert sent["range"] == "bytes=0-1"
    assert sent["accept"] == "application/json"
    assert sent["if-none-match"] == '"t"'
    assert sent["host"] == echo_server.env["NAVIDROME_URL"].split("/")[2]
    # And only listed answer headers come back.
    assert "Set-Cookie" not in r.headers and "X-Secret" not in r.headers
    assert r.headers["ETag"] == '"e1"' and r.headers["Cache-Control"] == "private"


def test_compression_rules(echo_server):
    def get(path, method="GET", gz=True):
        h = {"Accept-Encoding": "gzip" if gz else "identity"}
        return requests.request(method, echo_server.url + "/nd/rest/" + path, headers=h, timeout=10, stream=True)

    r = get("echo.view")
    assert r.headers["Content-Encoding"] == "gzip"
    assert "Content-Length" not in r.headers
    assert r.headers["Vary"] == "Accept-Encoding"
    assert json.loads(r.content)["method"] == "GET"  # requests unpacks it

    plain = get("echo.view", gz=False)
    assert "Content-Encoding" not in plain.headers
    assert plain.headers["Content-Length"] == str(len(plain.raw.read()))

    head = get("echo.view", method="HEAD")
    assert "Content-Encoding" not in head.headers

    svg = get("svg")
    assert svg.headers["Content-Encoding"] == "gzip"
    assert gzip.decompress(svg.raw.read()) == SVG
    jpeg = get("jpeg")
    assert "Content-Encoding" not in jpeg.headers
    assert jpeg.raw.read() == JPEG

    br = get("brotli")
    assert br.headers["Content-Encoding"] == "br"
    assert br.raw.read() == b"packed"

    missing = get("missing", gz=False)
    assert (missing.status_code, missing.raw.read()) == (404, b"gone")


def test_only_login_and_subsonic_methods_pass(echo_server):
    cases = [
        ("/nd/rest/echo.view", 200),
        ("/nd/rest/svg", 200),
        ("/nd/rest/echo.view/more", 404),
        ("/nd/rest/", 404),
        ("/nd/api/user", 404),
        ("/nd/rest/a-b", 404),
        ("/nd/rest/%2e%2e", 404),
    ]
    for path, status in cases:
        r = requests.get(echo_server.url + path, timeout=10)
        assert r.status_code == status, path
        if status == 404:
            assert r.json() == {"error": "not found"}
    # Without the slash it is not the relay at all: the web interface answers.
    assert requests.get(echo_server.url + "/nd", timeout=10).status_code in (200, 500)


FOLDED = (b"HTTP/1.1 200 OK\r\n\tContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}")
GOOD = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}"


@pytest.fixture
def folding_origin():
    """Answers paths holding "folded" with a head whose first header line begins with a tab."""
    listener = socket.create_server(("127.0.0.1", 0))

    def serve():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            with conn:
                head = b""
                while b"\r\n\r\n" not in head:
                    got = conn.recv(65536)
                    if not got:
                        break
                    head += got
                conn.sendall(FOLDED if b"folded" in head.split(b"\r\n")[0] else GOOD)

    threading.Thread(target=serve, daemon=True).start()
    yield f"http://127.0.0.1:{listener.getsockname()[1]}"
    listener.close()


def test_folded_answers_leave_the_server_answering(make_server, admin, folding_origin):
    """A folded first header line once made libcurl free memory twice on a reused handle."""
    relay = make_server(navidrome_url=folding_origin).start()
    for _ in range(3):
        assert requests.get(relay.url + "/nd/rest/ping.view", timeout=10).status_code == 200
        r = requests.get(relay.url + "/nd/rest/folded.view", timeout=10)
        assert r.status_code == 502 and r.json()["error"].startswith("Navidrome: ")
    assert relay.proc.poll() is None

    # A catalogue fetch, after the sign-in check's good answer from Navidrome on the same pool.
    s = make_server().start(GROOVANCE_DEEZER_API=folding_origin + "/folded")
    for _ in range(3):
        assert s.get("/api/artist/27", admin).status_code in (500, 502)
        assert s.get("/api/me", admin).json()["user"] == "owner"
    assert s.proc.poll() is None


def test_navidrome_down(make_server):
    s = make_server(navidrome_url="http://127.0.0.1:9").start()
    r = requests.get(s.url + "/nd/rest/ping.view", timeout=10)
    assert r.status_code == 502
    assert r.json()["error"].startswith("Navidrome: ")


@pytest.fixture(scope="module")
def song(navidrome, admin):
    folder = navidrome.music / "Artist" / "Album"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "01 Song.mp3").write_bytes(bytes(range(256)) * 4096)
    r = requests.get(f"{navidrome.url}/rest/startScan.view", params=dict(admin, v="1.16.1", c="t", f="json"), timeout=10)
    assert r.json()["subsonic-response"]["status"] == "ok"
    for _ in range(100):
        rows = navidrome.sql("select id from media_file where path = 'Artist/Album/01 Song.mp3' and missing = 0")
        if rows:
            return rows[0][0]
        time.sleep(0.05)
    raise AssertionError("scan found no song")


def stream_url(server, admin, song):
    q = "&".join(f"{k}={v}" for k, v in dict(admin, v="1.16.1", c="t", id=song).items())
    return f"{server.url}/nd/rest/stream.view?{q}"


def test_a_song_streams_with_ranges_and_keeps_the_computer_busy(make_server, navidrome, admin, song):
    s = make_server().start()
    assert s.get("/api/awake").json() == {"until": 0}
    navidrome.sql("update media_file set duration = 360 where id = ?", song)
    before = time.time() * 1000
    r = requests.get(stream_url(s, admin, song), headers={"Range": "bytes=10-19", "Accept-Encoding": "gzip"},
                     timeout=10)
    assert r.status_code == 206
    assert r.content == bytes(range(10, 20))
    assert r.headers["Content-Range"] == "bytes 10-19/1048576"
    assert r.headers["Accept-Ranges"] == "bytes"
    assert "Content-Encoding" not in r.headers
    until = s.get("/api/awake").json()["until"]
    assert before + 960_000 <= until <= time.time() * 1000 + 960_000

    # A shorter song later never lowers it; a very long one counts as six hours.
    navidrome.sql("update media_file set duration = 10 where id = ?", song)
    requests.get(stream_url(s, admin, song), headers={"Range": "bytes=0-0"}, timeout=10)
    assert s.get("/api/awake").json()["until"] == until
    navidrome.sql("update media_file set duration = 30000 where id = ?", song)
    before = time.time() * 1000
    requests.get(stream_url(s, admin, song), headers={"Range": "bytes=0-0"}, timeout=10)
    until = s.get("/api/awake").json()["until"]
    assert before + (21600 + 600) * 1000 <= until <= time.time() * 1000 + (21600 + 600) * 1000


def test_a_slow_stream_never_stalls_the_api(make_server, admin, song):
    s = make_server().start()
    listener = requests.get(stream_url(s, admin, song), stream=True, timeout=10)
    assert listener.raw.read(10) == bytes(range(10))  # then it stops reading
    idle = socket.create_connection(("127.0.0.1", s.port))  # and a client that says nothing
    started = time.time()
    for _ in range(5):
        assert s.get("/api/me").status_code == 200
    assert time.time() - started < 5
    listener.close()
    idle.close()
