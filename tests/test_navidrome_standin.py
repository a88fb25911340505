"""The Navidrome stand-in as groovance-server meets it: /auth routes, Subsonic credentials and
methods, audio streaming and cover art over HTTP, and the rows of its database."""

import base64
import hashlib
import hmac
import json
import os
import queue
import re
import signal
import sqlite3
import subprocess
import threading
import time
import xml.etree.ElementTree as ET

import pytest
import requests

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STANDIN = os.path.join(ROOT, "standins", "navidrome", "navidrome.py")
READY = re.compile(r"^navidrome stand-in listening on (http://127\.0\.0\.1:\d+)$")
ENVELOPE = {"version": "1.16.1", "type": "navidrome", "serverVersion": "0.63.2 (standin)",
            "openSubsonic": True}
ADMIN, PASSWORD = "boss", "pässword 1"

SONG1 = "Artist One/First Album/01 Opening.mp3"
SONG2 = "Artist One/First Album/02 - Second Song.mp3"
SONG3 = "Artist Two/Other/1 Alone.flac"
SHELF_SONG = "Band/Record/03 Track.ogg"


class Standin:
    """One stand-in process on a free port; `stop` returns its exit status."""

    def __init__(self, data, music, extra=(), **env):
        self.db = os.path.join(data, "navidrome.db")
        inherited = {k: v for k, v in os.environ.items() if not k.startswith("ND_")}
        full_env = {**inherited, "ND_PORT": "0", "ND_ADDRESS": "127.0.0.1",
                    "ND_DATAFOLDER": str(data), "ND_MUSICFOLDER": str(music),
                    "ND_EXTRAFOLDERS": os.pathsep.join(str(e) for e in extra), **env}
        self.proc = subprocess.Popen(["/usr/bin/python3", STANDIN], env=full_env,
                                     stdout=subprocess.PIPE, text=True)
        lines = queue.Queue()
        threading.Thread(target=lambda: lines.put(self.proc.stdout.readline()),
                         daemon=True).start()
        try:
            line = lines.get(timeout=30).rstrip("\n")
        except queue.Empty:
            self.proc.kill()
            raise AssertionError("the stand-in did not get ready")
        match = READY.match(line)
        assert match, f"readiness line: {line!r}"
        self.url = match.group(1)
        self.http = requests.Session()

    def stop(self):
        self.http.close()
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=15)
        finally:
            self.proc.stdout.close()

    def rows(self, sql, *args):
        conn = sqlite3.connect(f"file:{self.db}?mode=ro", uri=True)
        try:
            return conn.execute(sql, args).fetchall()
        finally:
            conn.close()

    def post(self, route, body, content_type="application/json"):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        return self.http.post(f"{self.url}/auth/{route}", data=data,
                              headers={"Content-Type": content_type})

    def call(self, method, creds, **params):
        """The "subsonic-response" object of one JSON call, which must be HTTP 200."""
        answer = self.http.get(f"{self.url}/rest/{method}",
                               params={"v": "1.16.1", "c": "test", "f": "json", **creds, **params})
        assert answer.status_code == 200, answer.text
        assert answer.headers["Content-Type"] == "application/json"
        return answer.json()["subsonic-response"]


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def make_music(base):
    music, shelf = os.path.join(base, "music"), os.path.join(base, "Second Shelf")
    for rel, size in ((SONG1, 200_000), (SONG2, 1000), (SONG3, 500),
                      (".hidden/Secret/01 x.mp3", 10), ("Artist Two/.skipped.mp3", 10)):
        write(os.path.join(music, rel), os.urandom(size))
    write(os.path.join(music, "Artist One/First Album/cover.jpg"), b"\xff\xd8\xff\xe0" + os.urandom(64))
    write(os.path.join(shelf, SHELF_SONG), os.urandom(100))
    return music, shelf


def failure(answer):
    return answer["status"], answer.get("error")


@pytest.fixture(scope="module")
def nd(tmp_path_factory):
    base = tmp_path_factory.mktemp("nd")
    music, shelf = make_music(str(base))
    standin = Standin(base / "data", music, [shelf], ND_AUTHREQUESTLIMIT="1000")
    standin.music, standin.shelf = music, shelf
    standin.first = standin.post("createAdmin", {"username": ADMIN, "password": PASSWORD})
    payload = standin.first.json()
    standin.admin = {"u": ADMIN, "t": payload["subsonicToken"], "s": payload["subsonicSalt"]}
    yield standin
    assert standin.stop() == 0


def song_id(nd, rel):
    return nd.rows("SELECT id FROM media_file WHERE path = ?", rel)[0][0]


def test_first_admin_payload_and_login(nd):
    assert nd.first.status_code == 200
    payload = nd.first.json()
    assert set(payload) == {"id", "name", "username", "isAdmin", "subsonicSalt",
                            "subsonicToken", "token"}
    assert (payload["name"], payload["username"], payload["isAdmin"]) == ("Boss", ADMIN, True)
    assert re.fullmatch(r"[0-9A-Za-z]{22}", payload["id"])
    assert re.fullmatch(r"[0-9a-f]{6}", payload["subsonicSalt"])
    assert payload["subsonicToken"] == hashlib.md5(
        (PASSWORD + payload["subsonicSalt"]).encode()).hexdigest()

    def unpack(part):
        return json.loads(base64.urlsafe_b64decode(part + "=" * (-len(part) % 4)))

    head, claims, signature = payload["token"].split(".")
    secret = nd.rows("SELECT value FROM property WHERE id = 'JWTSecret'")[0][0]
    expected = hmac.new(secret.encode(), f"{head}.{claims}".encode(), hashlib.sha256).digest()
    assert base64.urlsafe_b64encode(expected).rstrip(b"=").decode() == signature
    assert unpack(head)["alg"] == "HS256"
    claims = unpack(claims)
    assert {k: claims[k] for k in ("iss", "sub", "uid", "adm")} == {
        "iss": "ND", "sub": ADMIN, "uid": payload["id"], "adm": True}
    assert claims["exp"] - claims["iat"] == 48 * 3600

    again = nd.post("createAdmin", {"username": "other", "password": "x"})
    assert (again.status_code, again.json()) == (403, {"error": "Cannot create another first admin"})
    assert nd.rows("SELECT count(*) FROM user")[0][0] == 1

    cases = [  # body, content type, status, error
        ({"username": "BOSS", "password": PASSWORD}, "text/plain", 200, None),
        ({"username": ADMIN, "password": PASSWORD, "extra": "ignored"}, "application/json", 200, None),
        ({"username": ADMIN, "password": "wrong"}, "application/json", 401, "Invalid username or password"),
        ({"username": "nobody", "password": PASSWORD}, "application/json", 401, "Invalid username or password"),
        ({"password": PASSWORD}, "application/json", 401, "Invalid username or password"),
        (b"username=boss", "application/x-www-form-urlencoded", 422, "invalid request payload"),
        ({"username": ADMIN, "password": 5}, "application/json", 422, "invalid request payload"),
        (b"", "application/json", 422, "invalid request payload"),
    ]
    for body, kind, status, error in cases:
        answer = nd.post("login", body, kind)
        assert answer.status_code == status, (body, answer.text)
        assert answer.headers["Content-Type"] == "application/json"
        if error:
            assert answer.json() == {"error": error}, body
        else:
            login = answer.json()
            assert (login["id"], login["username"]) == (payload["id"], ADMIN)
            creds = {"u": ADMIN, "t": login["subsonicToken"], "s": login["subsonicSalt"]}
            assert nd.call("ping", creds)["status"] == "ok"
    assert nd.http.get(f"{nd.url}/auth/login").status_code == 405


def test_login_rate_limit(tmp_path):
    music = tmp_path / "music"
    music.mkdir()
    standin = Standin(tmp_path / "data", music, ND_AUTHREQUESTLIMIT="3",
                      ND_AUTHWINDOWLENGTH="1m", ND_DEVAUTOCREATEADMINPASSWORD="secret")
    try:
        bodies = [{"username": "admin", "password": "wrong"},
                  {"username": "admin", "password": "secret"}, b"{",
                  {"username": "admin", "password": "secret"}]
        statuses = [standin.post("login", body).status_code for body in bodies]
        assert statuses == [401, 200, 422, 429]
        # createAdmin has no limit: it still answers its own refusal
        assert standin.post("createAdmin", {"username": "a", "password": "b"}).status_code == 403
    finally:
        assert standin.stop() == 0


def test_subsonic_credentials_and_formats(nd):
    token = nd.post("login", {"username": ADMIN, "password": PASSWORD}).json()["token"]
    ok = {"status": "ok", **ENVELOPE}
    wrong = ("failed", {"code": 40, "message": "Wrong username or password"})
    cases = [  # credentials, expected (status, error)
        (nd.admin, ("ok", None)),
        ({**nd.admin, "u": "BOSS"}, ("ok", None)),
        ({"u": ADMIN, "p": PASSWORD}, ("ok", None)),
        ({"u": ADMIN, "p": "enc:" + PASSWORD.encode().hex()}, ("ok", None)),
        ({"u": ADMIN, "jwt": token}, ("ok", None)),
        ({**nd.admin, "t": nd.admin["t"].upper()}, wrong),
        ({**nd.admin, "s": "other"}, wrong),
        ({"u": ADMIN, "p": "nope"}, wrong),
        ({"u": ADMIN, "jwt": token[:-2] + "xx"}, wrong),
        ({"u": "nobody", "p": PASSWORD}, wrong),
        ({"u": ADMIN}, wrong),
    ]
    for creds, expected in cases:
        assert failure(nd.call("ping", creds)) == expected, creds
    assert nd.call("ping", nd.admin) == ok

    for missing in ("u", "v", "c"):
        params = {"u": ADMIN, "p": PASSWORD, "v": "1.16.1", "c": "test", "f": "json"}
        del params[missing]
        answer = nd.http.get(f"{nd.url}/rest/ping.view", params=params).json()["subsonic-response"]
        assert answer == {"status": "failed", **ENVELOPE, "error": {
            "code": 10, "message": f"missing parameter: '{missing}'"}}

    # A form post is merged into the query; no "f" gives the XML form of the same envelope.
    answer = nd.http.post(f"{nd.url}/rest/ping.view?v=1.16.1&c=test",
                          data={"u": ADMIN, "p": "nope"})
    assert (answer.status_code, answer.headers["Content-Type"]) == (200, "application/xml")
    root = ET.fromstring(answer.content)
    assert root.tag == "{http://subsonic.org/restapi}subsonic-response"
    assert (root.get("status"), root.get("openSubsonic")) == ("failed", "true")
    error = root.find("{http://subsonic.org/restapi}error")
    assert (error.get("code"), error.get("message")) == ("40", "Wrong username or password")


def test_get_user_roles_and_a_regular_user(nd):
    user = nd.call("getUser", nd.admin, username="BOSS")["user"]
    assert (user["username"], user["adminRole"], user["streamRole"], user["folder"]) == (
        ADMIN, True, True, [1, 2])
    assert failure(nd.call("getUser", nd.admin, username="someone")) == (
        "failed", {"code": 50, "message": "User is not authorized for the given operation"})
    assert failure(nd.call("getUser", nd.admin)) == (
        "failed", {"code": 10, "message": "missing parameter: 'username'"})

    # How tests add users: a row with the plaintext password, libraries through user_library.
    conn = sqlite3.connect(nd.db)
    with conn:
        conn.execute("INSERT INTO user (id, user_name, name, password, is_admin, created_at, "
                     "updated_at) VALUES ('listener00000000000000', 'listener', 'Listener', "
                     "'pw', 0, '2024-01-01 00:00:00+00:00', '2024-01-01 00:00:00+00:00')")
        conn.execute("INSERT INTO user_library (user_id, library_id) "
                     "VALUES ('listener00000000000000', 1)")
    conn.close()
    listener = {"u": "listener", "p": "pw"}
    user = nd.call("getUser", listener, username="listener")["user"]
    assert (user["adminRole"], user["folder"]) == (False, [1])
    assert nd.call("getMusicFolders", listener)["musicFolders"] == {
        "musicFolder": [{"id": 1, "name": "Music Library"}]}
    assert failure(nd.call("startScan", listener)) == (
        "failed", {"code": 50, "message": "User is not authorized for the given operation"})
    # the second library is not the listener's
    assert failure(nd.call("getSong", listener, id=song_id(nd, SHELF_SONG))) == (
        "failed", {"code": 70, "message": "Song not found"})


def test_stream_serves_bytes_and_ranges(nd):
    with open(os.path.join(nd.music, SONG1), "rb") as f:
        data = f.read()
    size = len(data)
    url = f"{nd.url}/rest/stream"
    params = {"v": "1.16.1", "c": "test", **nd.admin, "id": song_id(nd, SONG1)}

    whole = nd.http.get(url, params=params)
    assert (whole.status_code, whole.content) == (200, data)
    assert {k: whole.headers.get(k) for k in ("Content-Type", "Accept-Ranges", "Content-Length",
                                              "X-Content-Type-Options", "X-Content-Duration")} == {
        "Content-Type": "audio/mpeg", "Accept-Ranges": "bytes", "Content-Length": str(size),
        "X-Content-Type-Options": "nosniff", "X-Content-Duration": "0"}

    cases = [  # Range, status, Content-Range, body
        ("bytes=10-19", 206, f"bytes 10-19/{size}", data[10:20]),
        ("bytes=-5", 206, f"bytes {size - 5}-{size - 1}/{size}", data[-5:]),
        (f"bytes={size - 3}-{size + 100}", 206, f"bytes {size - 3}-{size - 1}/{size}", data[-3:]),
        (f"bytes={size}-", 416, f"bytes */{size}", None),
    ]
    for wanted, status, content_range, body in cases:
        answer = nd.http.get(url, params=params, headers={"Range": wanted})
        assert (answer.status_code, answer.headers["Content-Range"]) == (status, content_range), wanted
        if body is not None:
            assert answer.content == body, wanted
            assert answer.headers["Content-Length"] == str(len(body))

    head = nd.http.head(url, params=params)
    assert (head.status_code, head.headers["Content-Length"], head.content) == (200, str(size), b"")
    unchanged = nd.http.get(url, params=params,
                            headers={"If-Modified-Since": whole.headers["Last-Modified"]})
    assert (unchanged.status_code, unchanged.content) == (304, b"")

    missing = nd.call("stream", nd.admin, id="nosuchsong")
    assert failure(missing) == ("failed", {"code": 70, "message": "Song not found"})


def test_cover_art(nd):
    with open(os.path.join(nd.music, "Artist One/First Album/cover.jpg"), "rb") as f:
        cover = f.read()
    album, lone_album = (nd.rows("SELECT album_id FROM media_file WHERE path = ?", p)[0][0]
                         for p in (SONG1, SONG3))
    cases = [  # id, content type, body (None: a PNG placeholder)
        (f"al-{album}_0", "image/jpeg", cover),
        (album, "image/jpeg", cover),
        (f"mf-{song_id(nd, SONG1)}_1f", "image/jpeg", cover),
        (f"al-{lone_album}_0", "image/png", None),
        ("al-unknown_0", "image/png", None),
    ]
    for ident, kind, body in cases:
        answer = nd.http.get(f"{nd.url}/rest/getCoverArt",
                             params={"v": "1.16.1", "c": "test", **nd.admin, "id": ident})
        assert (answer.status_code, answer.headers["Content-Type"]) == (200, kind), ident
        assert answer.headers["Cache-Control"] == "public, max-age=315360000"
        if body is None:
            assert answer.content.startswith(b"\x89PNG\r\n\x1a\n"), ident
        else:
            assert answer.content == body, ident
    assert failure(nd.call("getCoverArt", nd.admin, id="unknown")) == (
        "failed", {"code": 70, "message": "Artwork not found"})


def wait_for_scan(nd):
    deadline = time.monotonic() + 30
    while nd.call("getScanStatus", nd.admin)["scanStatus"]["scanning"]:
        assert time.monotonic() < deadline, "scan did not finish"
        time.sleep(0.05)


def test_database_rows_and_rescan(nd):
    assert nd.rows("SELECT id, name, path FROM library ORDER BY id") == [
        (1, "Music Library", nd.music), (2, "Second Shelf", nd.shelf)]
    assert nd.rows("PRAGMA journal_mode") == [("wal",)]
    assert nd.rows("SELECT library_id, path, missing, duration FROM media_file "
                   "ORDER BY library_id, path") == [
        (1, SONG1, 0, 0.0), (1, SONG2, 0, 0.0), (1, SONG3, 0, 0.0), (2, SHELF_SONG, 0, 0.0)]
    assert nd.rows("SELECT a.name, a.album_artist, m.album_artist, m.album FROM album a "
                   "JOIN media_file m ON m.album_id = a.id AND m.path = ?", SONG1) == [
        ("First Album", "Artist One", "Artist One", "First Album")]
    album = nd.rows("SELECT album_id FROM media_file WHERE path = ?", SONG1)[0][0]
    songs = nd.call("getAlbum", nd.admin, id=album)["album"]["song"]
    assert [(s["title"], s["track"]) for s in songs] == [("Opening", 1), ("Second Song", 2)]

    gone = song_id(nd, SONG2)
    os.remove(os.path.join(nd.music, SONG2))
    answer = nd.call("startScan", nd.admin)
    assert answer["status"] == "ok" and "scanStatus" in answer
    wait_for_scan(nd)
    assert nd.rows("SELECT path, missing FROM media_file WHERE library_id = 1 ORDER BY path") == [
        (SONG1, 0), (SONG2, 1), (SONG3, 0)]
    assert song_id(nd, SONG2) == gone
    album_answer = nd.call("getAlbum", nd.admin, id=album)["album"]
    assert (album_answer["songCount"], [s["title"] for s in album_answer["song"]]) == (1, ["Opening"])
    # get-by-id still finds the missing song
    assert nd.call("getSong", nd.admin, id=gone)["song"]["title"] == "Second Song"


def test_restart_keeps_library_and_album_ids(tmp_path):
    music, shelf = make_music(str(tmp_path))
    third = tmp_path / "Third"
    third.mkdir()
    first = Standin(tmp_path / "data", music, [shelf])
    before = first.rows("SELECT id, path FROM library ORDER BY id")
    albums = first.rows("SELECT id, name FROM album ORDER BY id")
    files = first.rows("SELECT id, path FROM media_file ORDER BY id")
    assert first.stop() == 0

    again = Standin(tmp_path / "data", music, [third, shelf])
    try:
        assert again.rows("SELECT id, path FROM library ORDER BY id") == before + [(3, str(third))]
        assert again.rows("SELECT id, name FROM album ORDER BY id") == albums
        assert again.rows("SELECT id, path FROM media_file ORDER BY id") == files
    finally:
        assert again.stop() == 0
