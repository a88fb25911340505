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



def add_listener(db):
    """A non-admin "listener" (password "pw") who sees library 1, added as the README says."""
    conn = sqlite3.connect(db)
    with conn:
        conn.execute("INSERT INTO user (id, user_name, name, password, is_admin, created_at, "
                     "updated_at) VALUES ('listener00000000000000', 'listener', 'Listener', "
                     "'pw', 0, '2024-01-01 00:00:00+00:00', '2024-01-01 00:00:00+00:00')")
        conn.execute("INSERT INTO user_library (user_id, library_id) "
                     "VALUES ('listener00000000000000', 1)")
    conn.close()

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
    # A changed signature character that always changes the signature's bytes: the last one
    # also holds padding bits, which a lenient base64 decoder ignores.
    signed, signature = token.rsplit(".", 1)
    forged = f"{signed}.{'A' if signature[0] != 'A' else 'B'}{signature[1:]}"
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
        ({"u": ADMIN, "jwt": forged}, wrong),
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
    add_listener(nd.db)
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


# --- a music player's calls, over a small library of real files made by FFmpeg

FFMPEG, FFPROBE = "/usr/bin/ffmpeg", "/usr/bin/ffprobe"
DAWN = "Alpha Band/Sunrise/01 Dawn.mp3"
NOON = "Alpha Band/Sunrise/02 Noon.mp3"
NIGHT = "The Beta/Évasion/01 Night.flac"
LATE = "Gamma/Later/01 Late.ogg"
CHILD_KEYS = ["id", "parent", "isDir", "title", "album", "artist", "track", "year", "genre",
              "coverArt", "size", "contentType", "suffix", "duration", "bitRate", "path",
              "discNumber", "created", "albumId", "artistId", "type", "bpm", "comment",
              "sortName", "mediaType", "musicBrainzId", "isrc", "genres", "replayGain",
              "channelCount", "samplingRate", "bitDepth", "moods", "artists", "displayArtist",
              "albumArtists", "displayAlbumArtist", "contributors", "displayComposer",
              "explicitStatus", "groupings", "works", "movements"]
ALBUM_KEYS = ["id", "name", "artist", "artistId", "coverArt", "songCount", "duration", "created",
              "year", "genre", "userRating", "genres", "musicBrainzId", "isCompilation",
              "sortName", "discTitles", "originalReleaseDate", "releaseDate", "releaseTypes",
              "recordLabels", "moods", "artists", "displayArtist", "explicitStatus", "version"]
ARTIST_KEYS = ["id", "name", "coverArt", "albumCount", "artistImageUrl", "musicBrainzId",
               "sortName", "roles"]


def sine(path, codec, tags, rate="192k"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    meta = [arg for key, value in tags.items() for arg in ("-metadata", f"{key}={value}")]
    subprocess.run([FFMPEG, "-nostdin", "-v", "error", "-f", "lavfi",
                    "-i", "sine=frequency=440:duration=2", "-c:a", codec, "-b:a", rate, *meta,
                    path], check=True)


def probe(data, tmp_path):
    path = tmp_path / "probe.bin"
    path.write_bytes(data)
    out = subprocess.run([FFPROBE, "-v", "error", "-show_entries",
                          "format=format_name,bit_rate,duration", "-of", "json", str(path)],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)["format"]


def make_player_music(base):
    assert os.access(FFMPEG, os.X_OK), "these tests make their music with Debian's ffmpeg"
    from mutagen.id3 import ID3, USLT
    music = os.path.join(base, "music")
    tags = {"artist": "Alpha Band", "album": "Sunrise", "genre": "Rock", "date": "2001"}
    sine(os.path.join(music, DAWN), "libmp3lame", {**tags, "title": "Dawn", "track": "1"})
    sine(os.path.join(music, NOON), "libmp3lame", {**tags, "title": "Noon", "track": "2"})
    sine(os.path.join(music, NIGHT), "flac", {"artist": "The Beta", "album": "Évasion",
                                              "title": "Night", "genre": "Jazz", "date": "1999",
                                              "lyrics": "[00:00.50]Hello\n[00:01.25]World"})
    sine(os.path.join(music, LATE), "libvorbis", {"artist": "Gamma", "album": "Later",
                                                  "title": "Late", "date": "2015"}, rate="96k")
    dawn = ID3(os.path.join(music, DAWN))
    dawn.add(USLT(encoding=3, lang="eng", desc="", text="First line\nSecond line"))
    dawn.save()
    write(os.path.join(music, NOON[:-4] + ".lrc"),
          b"[ar:Alpha Band]\n[ti:Noon]\n[offset:-100]\n[00:01.00]One\n[00:00.20][00:01.50]Two\n")
    subprocess.run([FFMPEG, "-nostdin", "-v", "error", "-f", "lavfi", "-i", "color=c=red:s=64x40",
                    "-frames:v", "1", os.path.join(music, "Alpha Band/Sunrise/cover.png")],
                   check=True)
    return music


@pytest.fixture(scope="module")
def player(tmp_path_factory):
    base = tmp_path_factory.mktemp("player")
    music = make_player_music(str(base))
    standin = Standin(base / "data", music, ND_AUTHREQUESTLIMIT="1000",
                      ND_DEVAUTOCREATEADMINPASSWORD=PASSWORD, ND_FFMPEGPATH=FFMPEG)
    standin.admin, standin.music_dir = {"u": "admin", "p": PASSWORD}, music
    add_listener(standin.db)
    standin.listener = {"u": "listener", "p": "pw"}
    standin.song = {rel: standin.rows("SELECT id FROM media_file WHERE path = ?", rel)[0][0]
                    for rel in (DAWN, NOON, NIGHT, LATE)}
    standin.album = {name: standin.rows("SELECT id FROM album WHERE name = ?", name)[0][0]
                     for name in ("Sunrise", "Évasion", "Later")}
    standin.artist = {name: standin.rows("SELECT id FROM artist WHERE name = ?", name)[0][0]
                      for name in ("Alpha Band", "The Beta", "Gamma")}
    yield standin
    assert standin.stop() == 0


def names(items, key="name"):
    return [item[key] for item in items]


def test_browsing_calls_and_their_shapes(player):
    admin = player.admin
    cases = [  # method, params, payload key, what to read from the payload, expected
        ("getAlbumList2", {"type": "alphabeticalByName"}, "albumList2",
         lambda p: names(p["album"]), ["Évasion", "Later", "Sunrise"]),
        ("getAlbumList2", {"type": "alphabeticalByArtist"}, "albumList2",
         lambda p: names(p["album"]), ["Sunrise", "Évasion", "Later"]),  # "The" ignored
        ("getAlbumList2", {"type": "alphabeticalByName", "size": "1", "offset": "1"},
         "albumList2", lambda p: names(p["album"]), ["Later"]),
        ("getAlbumList2", {"type": "byYear", "fromYear": "2000", "toYear": "2020"}, "albumList2",
         lambda p: names(p["album"]), ["Sunrise", "Later"]),
        ("getAlbumList2", {"type": "byYear", "fromYear": "2020", "toYear": "1990"}, "albumList2",
         lambda p: names(p["album"]), ["Later", "Sunrise", "Évasion"]),
        ("getAlbumList2", {"type": "byGenre", "genre": "jazz"}, "albumList2",
         lambda p: names(p["album"]), ["Évasion"]),
        ("getAlbumList2", {"type": "random", "musicFolderId": "1"}, "albumList2",
         lambda p: sorted(names(p["album"])), ["Later", "Sunrise", "Évasion"]),
        ("getAlbumList2", {"type": "starred"}, "albumList2", lambda p: p, {}),
        ("getArtists", {}, "artists",
         lambda p: [(i["name"], names(i["artist"])) for i in p["index"]],
         [("A", ["Alpha Band"]), ("B", ["The Beta"]), ("G", ["Gamma"])]),
        ("getArtists", {}, "artists", lambda p: p["ignoredArticles"],
         "The El La Los Las Le Les Os As O A"),
        ("getArtist", {"id": player.artist["Alpha Band"]}, "artist",
         lambda p: (p["albumCount"], names(p["album"])), (1, ["Sunrise"])),
        ("getAlbum", {"id": player.album["Sunrise"]}, "album",
         lambda p: (p["songCount"], p["year"], p["genre"], names(p["song"], "title")),
         (2, 2001, "Rock", ["Dawn", "Noon"])),
        ("getSong", {"id": player.song[NIGHT]}, "song",
         lambda p: (p["title"], p["album"], p["suffix"], p["contentType"], p["duration"],
                    p["genres"]), ("Night", "Évasion", "flac", "audio/flac", 2, [{"name": "Jazz"}])),
        ("getGenres", {}, "genres", lambda p: p["genre"],
         [{"value": "Jazz", "songCount": 1, "albumCount": 1},
          {"value": "Rock", "songCount": 2, "albumCount": 1}]),
        ("getSongsByGenre", {"genre": "Rock"}, "songsByGenre",
         lambda p: names(p["song"], "title"), ["Dawn", "Noon"]),
        ("getSongsByGenre", {"genre": "Rock", "count": "1", "offset": "1"}, "songsByGenre",
         lambda p: names(p["song"], "title"), ["Noon"]),
        ("getRandomSongs", {"size": "2"}, "randomSongs", lambda p: len(p["song"]), 2),
        ("getRandomSongs", {"genre": "Jazz"}, "randomSongs",
         lambda p: names(p["song"], "title"), ["Night"]),
        ("getRandomSongs", {"fromYear": "2010", "toYear": "2020"}, "randomSongs",
         lambda p: names(p["song"], "title"), ["Late"]),
        ("search3", {"query": ""}, "searchResult3",
         lambda p: (len(p["artist"]), len(p["album"]), len(p["song"])), (3, 3, 4)),
        ("search3", {"query": '""'}, "searchResult3", lambda p: len(p["song"]), 4),
        ("search3", {"query": "EVASION"}, "searchResult3",
         lambda p: (list(p), names(p["album"]), names(p["song"], "title")),
         (["album", "song"], ["Évasion"], ["Night"])),
        ("search3", {"query": "alpha no*"}, "searchResult3",
         lambda p: names(p["song"], "title"), ["Noon"]),
        ("search3", {"query": "", "artistCount": "0", "albumCount": "0", "songCount": "2",
                     "songOffset": "1"}, "searchResult3",
         lambda p: (list(p), names(p["song"], "title")), (["song"], ["Late", "Night"])),
        ("search3", {"query": "nothing-like-this"}, "searchResult3", lambda p: p, {}),
        ("getMusicFolders", {}, "musicFolders", lambda p: p,
         {"musicFolder": [{"id": 1, "name": "Music Library"}]}),
        ("getSimilarSongs2", {"id": player.song[DAWN]}, "similarSongs2", lambda p: p, {}),
        ("getTopSongs", {"artist": "Alpha Band"}, "topSongs", lambda p: p, {}),
        # the older, folder-style methods: albums are directories
        ("getIndexes", {}, "indexes",
         lambda p: [(i["name"], names(i["artist"]), "albumCount" in i["artist"][0])
                    for i in p["index"]],
         [("A", ["Alpha Band"], False), ("B", ["The Beta"], False), ("G", ["Gamma"], False)]),
        ("getMusicDirectory", {"id": player.artist["Alpha Band"]}, "directory",
         lambda p: (p["name"], p["albumCount"], [(c["title"], c["isDir"]) for c in p["child"]]),
         ("Alpha Band", 1, [("Sunrise", True)])),
        ("getMusicDirectory", {"id": player.album["Sunrise"]}, "directory",
         lambda p: (p["parent"], p["songCount"], names(p["child"], "title")),
         (player.artist["Alpha Band"], 2, ["Dawn", "Noon"])),
        ("getAlbumList", {"type": "alphabeticalByName"}, "albumList",
         lambda p: [(a["title"], a["isDir"], a["mediaType"]) for a in p["album"]],
         [("Évasion", True, "album"), ("Later", True, "album"), ("Sunrise", True, "album")]),
        ("search2", {"query": "EVASION"}, "searchResult2",
         lambda p: (list(p), names(p["album"], "title"), names(p["song"], "title")),
         (["album", "song"], ["Évasion"], ["Night"])),
        ("getStarred", {}, "starred", lambda p: p, {}),
        ("getLicense", {}, "license", lambda p: p, {"valid": True}),
        ("getOpenSubsonicExtensions", {}, "openSubsonicExtensions", lambda p: names(p),
         ["transcodeOffset", "formPost", "songLyrics", "indexBasedQueue", "transcoding",
          "playbackReport"]),
        ("getNowPlaying", {}, "nowPlaying", lambda p: p, {}),
        ("getBookmarks", {}, "bookmarks", lambda p: p, {}),
        ("getInternetRadioStations", {}, "internetRadioStations", lambda p: p, {}),
    ]
    for method, params, key, read, expected in cases:
        answer = player.call(method, admin, **params)
        assert answer["status"] == "ok", (method, params, answer)
        assert read(answer[key]) == expected, (method, params)

    listing = player.http.get(f"{player.url}/rest/getAlbumList2", params={
        "v": "1.16.1", "c": "test", "f": "json", **admin, "type": "newest", "size": "2"})
    assert listing.headers["x-total-count"] == "3"
    album = listing.json()["subsonic-response"]["albumList2"]["album"][0]
    assert list(album) == [k for k in ALBUM_KEYS if k in album]
    assert set(ALBUM_KEYS) - set(album) <= {"year", "genre"}
    song = player.call("getSong", admin, id=player.song[DAWN])["song"]
    assert list(song) == [k for k in CHILD_KEYS if k in song]
    assert set(CHILD_KEYS) - set(song) == {"discNumber"}  # zero: left out, as omitempty does
    assert song["coverArt"].startswith(f"al-{player.album['Sunrise']}_")
    index = player.call("getArtists", admin)["artists"]
    assert list(index) == ["index", "lastModified", "ignoredArticles"]
    artist = index["index"][0]["artist"][0]
    assert list(artist) == ARTIST_KEYS
    assert (artist["coverArt"].split("_")[0], artist["roles"]) == (
        f"ar-{player.artist['Alpha Band']}", ["albumartist", "artist"])
    image = player.http.get(artist["artistImageUrl"])  # public: no credentials
    assert (image.status_code, image.headers["Content-Type"]) == (200, "image/png")

    # In XML a genre's name is the element's text, as Navidrome's chardata field gives it.
    xml = player.http.get(f"{player.url}/rest/getGenres", params={"v": "1.16.1", "c": "test",
                                                                  **admin})
    genres = ET.fromstring(xml.content).find("{http://subsonic.org/restapi}genres")
    assert [(g.text, g.attrib) for g in genres] == [
        ("Jazz", {"songCount": "1", "albumCount": "1"}),
        ("Rock", {"songCount": "2", "albumCount": "1"})]
    # Without an outside agent an artist's info is its image URLs, elements with text in XML.
    xml = player.http.get(f"{player.url}/rest/getArtistInfo2", params={
        "v": "1.16.1", "c": "test", **admin, "id": player.artist["Alpha Band"]})
    info = ET.fromstring(xml.content).find("{http://subsonic.org/restapi}artistInfo2")
    assert [(e.tag.split("}")[1], e.text.rsplit("?", 1)[1]) for e in info] == [
        ("smallImageUrl", "size=300"), ("mediumImageUrl", "size=600"), ("largeImageUrl", "size=1200")]
    assert (info.attrib, info.text) == ({}, None)


def test_cover_art_size_scales_within_the_box(player):
    def fetch(**params):
        answer = player.http.get(f"{player.url}/rest/getCoverArt", params={
            "v": "1.16.1", "c": "test", **player.admin, "id": f"al-{player.album['Sunrise']}_0",
            **params})
        assert (answer.status_code, answer.headers["Content-Type"]) == (200, "image/png")
        return struct_size(answer.content)

    def struct_size(png):
        return int.from_bytes(png[16:20], "big"), int.from_bytes(png[20:24], "big")

    assert fetch() == (64, 40)
    assert fetch(size="16") == (16, 10)
    assert fetch(size="300") == (64, 40)  # never enlarged


def stream(player, params, **headers):
    return player.http.get(f"{player.url}/rest/stream", headers=headers, params={
        "v": "1.16.1", "c": "test", **player.admin, **params})


def test_stream_with_max_bit_rate_is_mp3_at_that_rate(player, tmp_path):
    answer = stream(player, {"id": player.song[NIGHT], "maxBitRate": "64"})
    assert answer.status_code == 200
    assert {k: answer.headers.get(k) for k in ("Content-Type", "Accept-Ranges", "Content-Length",
                                               "Transfer-Encoding", "X-Content-Type-Options")} == {
        "Content-Type": "audio/mpeg", "Accept-Ranges": "none", "Content-Length": None,
        "Transfer-Encoding": "chunked", "X-Content-Type-Options": "nosniff"}
    found = probe(answer.content, tmp_path)
    assert found["format_name"] == "mp3"
    assert int(found["bit_rate"]) == pytest.approx(64000, rel=0.1)
    assert float(found["duration"]) == pytest.approx(2.0, abs=0.15)

    # format alone: the transcoding's own rate; the same format at a rate above the file's: raw
    found = probe(stream(player, {"id": player.song[LATE], "format": "mp3"}).content, tmp_path)
    assert (found["format_name"], int(found["bit_rate"]) // 1000) == ("mp3", 192)
    for params in ({"id": player.song[DAWN], "maxBitRate": "320"},
                   {"id": player.song[DAWN], "format": "mp3"},
                   {"id": player.song[NIGHT], "format": "raw", "maxBitRate": "64"}):
        raw = stream(player, params)
        assert raw.headers["Accept-Ranges"] == "bytes", params
        assert raw.headers["Content-Length"] == str(len(raw.content)), params


def test_stream_time_offset_skips_and_length_estimate(player, tmp_path):
    skipped = stream(player, {"id": player.song[NIGHT], "format": "mp3", "maxBitRate": "128",
                              "timeOffset": "1"})
    assert float(probe(skipped.content, tmp_path)["duration"]) == pytest.approx(1.0, abs=0.15)

    estimated = stream(player, {"id": player.song[NIGHT], "format": "mp3", "maxBitRate": "128",
                                "estimateContentLength": "true"})
    duration = player.rows("SELECT duration FROM media_file WHERE id = ?", player.song[NIGHT])[0][0]
    assert estimated.headers["Content-Length"] == str(int(duration * 128 / 8 * 1024))
    assert "Transfer-Encoding" not in estimated.headers
    assert estimated.headers["Accept-Ranges"] == "none"


def test_scrobble_moves_frequent_recent_and_play_counts(player):
    admin, listener = player.admin, player.listener
    # now playing counts no play
    assert player.call("scrobble", admin, id=player.song[LATE], submission="false")["status"] == "ok"
    assert player.call("getAlbumList2", admin, type="frequent")["albumList2"] == {}
    for _ in range(2):
        player.call("scrobble", admin, id=player.song[NIGHT])
    player.call("scrobble", admin, id=player.song[DAWN], time=str(int(time.time() * 1000)))
    player.call("scrobble", admin, id=player.song[NOON])

    def albums(kind, creds=admin):
        return names(player.call("getAlbumList2", creds, type=kind)["albumList2"].get("album", []))

    assert albums("frequent") == ["Sunrise", "Évasion"]  # 2 plays each, in its order
    assert albums("recent") == ["Sunrise", "Évasion"]
    player.call("scrobble", admin, id=player.song[NIGHT])
    assert albums("frequent") == ["Évasion", "Sunrise"]
    assert albums("recent") == ["Évasion", "Sunrise"]
    song = player.call("getSong", admin, id=player.song[NIGHT])["song"]
    assert song["playCount"] == 3 and re.fullmatch(r"\d{4}-\d\d-\d\dT[\d:.]+Z", song["played"])
    assert list(song).index("playCount") == list(song).index("path") + 1
    album = player.call("getAlbum", admin, id=player.album["Sunrise"])["album"]
    assert (album["playCount"], [s.get("playCount") for s in album["song"]]) == (2, [1, 1])
    assert player.rows("SELECT item_type, play_count FROM annotation WHERE item_id = ? "
                       "AND user_id != 'listener00000000000000'", player.artist["The Beta"]) == [
        ("artist", 3)]
    # plays are per user
    assert albums("frequent", listener) == []
    assert "playCount" not in player.call("getSong", listener, id=player.song[NIGHT])["song"]
    assert failure(player.call("scrobble", admin, id=player.song[DAWN], time=["1", "2"])) == (
        "failed", {"code": 0, "message": "Wrong number of timestamps provided"})


def test_star_unstar_and_starred2(player):
    admin = player.admin
    assert player.call("star", admin, id=[player.song[NOON], player.album["Later"]],
                       artistId=player.artist["Gamma"])["status"] == "ok"
    time.sleep(0.01)
    player.call("star", admin, albumId=player.album["Sunrise"])
    starred = player.call("getStarred2", admin)["starred2"]
    assert (names(starred["artist"]), names(starred["album"]), names(starred["song"], "title")) == (
        ["Gamma"], ["Sunrise", "Later"], ["Noon"])
    assert names(player.call("getAlbumList2", admin, type="starred")["albumList2"]["album"]) == [
        "Sunrise", "Later"]
    song = player.call("getSong", admin, id=player.song[NOON])["song"]
    assert list(song).index("starred") == list(song).index("suffix") + 1
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT[\d:.]+Z", song["starred"])
    assert player.call("getStarred2", player.listener)["starred2"] == {}  # stars are per user

    player.call("unstar", admin, id=player.song[NOON], albumId=player.album["Later"],
                artistId=player.artist["Gamma"])
    left = player.call("getStarred2", admin)["starred2"]
    assert (list(left), names(left["album"])) == (["album"], ["Sunrise"])
    assert "starred" not in player.call("getSong", admin, id=player.song[NOON])["song"]
    assert failure(player.call("star", admin)) == (
        "failed", {"code": 10, "message": "Required id parameter is missing"})


def test_playlist_life(player):
    admin, listener = player.admin, player.listener
    made = player.call("createPlaylist", listener, name="Road",
                       songId=[player.song[DAWN], player.song[NOON], player.song[DAWN]])
    playlist = made["playlist"]
    ident = playlist["id"]
    assert list(playlist) == ["id", "name", "songCount", "duration", "owner", "created",
                              "changed", "coverArt", "readonly", "entry"]
    assert (playlist["name"], playlist["songCount"], playlist["owner"], playlist["readonly"],
            names(playlist["entry"], "title")) == ("Road", 3, "listener", False,
                                                   ["Dawn", "Noon", "Dawn"])

    assert player.call("updatePlaylist", listener, playlistId=ident, name="Road trip",
                       comment="long", public="true", songIdToAdd=player.song[NIGHT],
                       songIndexToRemove=["0", "1"])["status"] == "ok"
    got = player.call("getPlaylist", listener, id=ident)["playlist"]
    assert (got["name"], got["comment"], got["public"], got["songCount"],
            names(got["entry"], "title")) == ("Road trip", "long", True, 2, ["Dawn", "Night"])
    assert got["duration"] == 4

    # another user: sees it (public) read-only, cannot change or delete it
    seen = player.call("getPlaylists", admin)["playlists"]["playlist"]
    assert [(p["name"], p["readonly"]) for p in seen] == [("Road trip", True)]
    other = player.call("createPlaylist", admin, name="Mine", songId=player.song[LATE])
    refused = ("failed", {"code": 50, "message": "User is not authorized for the given operation"})
    hidden = ("failed", {"code": 70, "message": "playlist not found"})
    assert failure(player.call("updatePlaylist", listener, playlistId=other["playlist"]["id"],
                               name="x")) == hidden  # private: not even visible
    player.call("updatePlaylist", admin, playlistId=other["playlist"]["id"], public="true")
    for method, params in (("updatePlaylist", {"playlistId": other["playlist"]["id"], "name": "x"}),
                           ("deletePlaylist", {"id": other["playlist"]["id"]}),
                           ("createPlaylist", {"playlistId": other["playlist"]["id"]})):
        assert failure(player.call(method, listener, **params)) == refused, method
    assert names(player.call("getPlaylists", listener)["playlists"]["playlist"]) == [
        "Mine", "Road trip"]
    # an admin sees every playlist but changes only its own
    assert failure(player.call("updatePlaylist", admin, playlistId=ident, name="x")) == refused
    assert failure(player.call("deletePlaylist", admin, id=ident)) == refused

    replaced = player.call("createPlaylist", listener, playlistId=ident, name="ignored",
                           songId=player.song[LATE])
    assert (replaced["playlist"]["name"], names(replaced["playlist"]["entry"], "title")) == (
        "Road trip", ["Late"])
    assert player.call("deletePlaylist", listener, id=ident)["status"] == "ok"
    assert failure(player.call("getPlaylist", listener, id=ident)) == hidden
    assert names(player.call("getPlaylists", listener)["playlists"]["playlist"]) == ["Mine"]
    assert player.rows("SELECT count(*) FROM playlist_tracks WHERE playlist_id = ?", ident) == [(0,)]
    assert failure(player.call("createPlaylist", listener)) == (
        "failed", {"code": 0, "message": "Internal Server Error: required parameter name is missing"})


def test_lyrics_from_a_sidecar_and_from_tags(player):
    admin = player.admin

    def lyrics(rel):
        return player.call("getLyricsBySongId", admin, id=player.song[rel])["lyricsList"]

    assert lyrics(NOON) == {"structuredLyrics": [{
        "displayArtist": "Alpha Band", "displayTitle": "Noon", "lang": "xxx",
        "line": [{"start": 200, "value": "Two"}, {"start": 1000, "value": "One"},
                 {"start": 1500, "value": "Two"}], "offset": -100, "synced": True}]}
    assert lyrics(NIGHT) == {"structuredLyrics": [{
        "lang": "xxx", "line": [{"start": 500, "value": "Hello"}, {"start": 1250, "value": "World"}],
        "synced": True}]}
    assert lyrics(DAWN) == {"structuredLyrics": [{
        "lang": "eng", "line": [{"value": "First line"}, {"value": "Second line"}],
        "synced": False}]}
    assert lyrics(LATE) == {}
    # the sidecar is read on each request: no rescan needed
    sidecar = os.path.join(player.music_dir, LATE[:-4] + ".txt")
    write(sidecar, b"Plain words\n")
    try:
        assert lyrics(LATE)["structuredLyrics"][0]["line"] == [{"value": "Plain words"}]
    finally:
        os.remove(sidecar)
    assert player.call("getLyrics", admin, artist="alpha band", title="Noon")["lyrics"] == {
        "artist": "alpha band", "title": "Noon", "value": "Two\nOne\nTwo"}
    assert player.call("getLyrics", admin, artist="Nobody", title="Noon")["lyrics"] == {}


@pytest.mark.parametrize("method, params, error", [
    ("getAlbumList2", {}, (10, "missing parameter: 'type'")),
    ("getAlbumList2", {"type": "byYear", "fromYear": "2000"}, (10, "missing parameter: 'toYear'")),
    ("getAlbumList2", {"type": "byGenre"}, (10, "missing parameter: 'genre'")),
    ("getAlbumList2", {"type": "sideways"}, (0, "type 'sideways' not implemented")),
    ("getAlbumList2", {"type": "newest", "musicFolderId": "9"},
     (70, "Library 9 not found or not accessible")),
    ("getAlbum", {"id": "nosuchalbum"}, (70, "Album not found")),
    ("getArtist", {}, (10, "missing parameter: 'id'")),
    ("getArtist", {"id": "nosuchartist"}, (70, "Artist not found")),
    ("getSong", {"id": "nosuchsong"}, (70, "Song not found")),
    ("getPlaylist", {"id": "nosuchplaylist"}, (70, "playlist not found")),
    ("updatePlaylist", {}, (10, "missing parameter: 'playlistId'")),
    ("deletePlaylist", {"id": "nosuchplaylist"}, (70, "playlist not found")),
    ("scrobble", {}, (10, "missing parameter: 'id'")),
    ("unstar", {}, (10, "Required id parameter is missing")),
    ("getLyricsBySongId", {}, (10, "missing parameter: 'id'")),
    ("getLyricsBySongId", {"id": "nosuchsong"}, (70, "Song not found")),
    ("getTopSongs", {}, (10, "missing parameter: 'artist'")),
    ("stream", {"id": "nosuchsong", "maxBitRate": "64"}, (70, "Song not found")),
    ("getMusicDirectory", {"id": "nosuchdirectory"}, (70, "Directory not found")),
    ("getAlbumList", {"type": "sideways"}, (0, "type 'sideways' not implemented")),
    ("setRating", {"rating": "3"}, (10, "missing parameter: 'id'")),
    ("setRating", {"id": "nosuchsong"}, (10, "missing parameter: 'rating'")),
    ("setRating", {"id": "nosuchsong", "rating": "3"}, (70, "data not found")),
    ("getArtistInfo2", {}, (10, "missing parameter: 'id'")),
    ("getArtistInfo2", {"id": "nosuchartist"}, (70, "data not found")),
    ("getAlbumInfo2", {"id": "nosuchalbum"}, (70, "data not found")),
])
def test_errors_as_navidrome_gives_them(player, method, params, error):
    assert failure(player.call(method, player.admin, **params)) == (
        "failed", {"code": error[0], "message": error[1]})


def test_seeded_library_survives_the_start_up_scan(tmp_path):
    seeder = os.path.join(ROOT, "standins", "navidrome", "seed.py")
    music, data = tmp_path / "music", tmp_path / "data"
    done = subprocess.run(["/usr/bin/python3", seeder, "--data", str(data), "--music", str(music),
                           "--artists", "3", "--albums", "7", "--songs", "20", "--files", "2",
                           "--admin-password", "pw"], capture_output=True, text=True, check=True)
    assert done.stdout == f"seeded {data}/navidrome.db: 3 artists, 7 albums, 20 songs\n"
    standin = Standin(data, music)
    try:
        creds = {"u": "admin", "p": "pw"}
        listing = standin.http.get(f"{standin.url}/rest/getAlbumList2", params={
            "v": "1.16.1", "c": "test", "f": "json", **creds, "type": "alphabeticalByName"})
        assert listing.headers["x-total-count"] == "7"
        assert standin.call("getScanStatus", creds)["scanStatus"]["count"] == 20
        index = standin.call("getArtists", creds)["artists"]["index"]
        assert sorted(a["albumCount"] for i in index for a in i["artist"]) == [2, 2, 3]
        assert standin.rows("SELECT count(*), count(DISTINCT path), sum(missing) FROM media_file"
                            ) == [(20, 2, 0)]
        song = standin.call("search3", creds, query="", songCount="1")["searchResult3"]["song"][0]
        audio = standin.http.get(f"{standin.url}/rest/stream", params={
            "v": "1.16.1", "c": "test", **creds, "id": song["id"]})
        assert (audio.status_code, audio.headers["Content-Type"]) == (200, "audio/mpeg")
        assert len(audio.content) == song["size"]
    finally:
        assert standin.stop() == 0


def test_search_follows_its_rule_and_rows_written_by_others(tmp_path):
    seeder = os.path.join(ROOT, "standins", "navidrome", "seed.py")
    music, data = tmp_path / "music", tmp_path / "data"
    subprocess.run(["/usr/bin/python3", seeder, "--data", str(data), "--music", str(music),
                    "--artists", "3", "--albums", "7", "--songs", "40", "--files", "1",
                    "--admin-password", "pw"], capture_output=True, check=True)
    standin = Standin(data, music)
    creds = {"u": "admin", "p": "pw"}

    def found(query, **params):
        answer = standin.call("search3", creds, query=query, artistCount="0", albumCount="0",
                              **params)["searchResult3"]
        return [s["id"] for s in answer.get("song", [])]

    def expected(query, count, offset=0):
        words = query.lower().split()
        where = " AND ".join("full_text LIKE ?" for _ in words)
        return [r[0] for r in standin.rows(
            f"SELECT id FROM media_file WHERE NOT missing AND {where} ORDER BY order_title, id "
            "LIMIT ? OFFSET ?", *[f"% {w}%" for w in words], count, offset)]

    try:
        def same(*queries):
            for query in queries:
                for count, offset in ((1, 0), (2, 1), (100, 0)):
                    assert found(query, songCount=str(count), songOffset=str(offset)) == expected(
                        query, count, offset), (query, count, offset)

        # Common words walk the search index in answer order; the rule's answer, page by page.
        words = sorted({w for (text,) in standin.rows("SELECT full_text FROM media_file")
                        for w in text.split()})
        same(*words[:2], *words[-2:], f"{words[0]} {words[-1]}", words[-1][:1])
        # Rows that another writer changes or adds are found at once, through the word table
        # when their word is rare; a removed row is gone.
        song, other = standin.rows("SELECT id FROM media_file ORDER BY id LIMIT 2")
        with sqlite3.connect(standin.db) as conn:
            conn.execute("UPDATE media_file SET full_text = full_text || ' zebra' WHERE id = ?",
                         song)
        assert found("zebra") == [song[0]]
        with sqlite3.connect(standin.db) as conn:
            conn.execute("INSERT INTO media_file (id, path, title, album_id, full_text) "
                         "SELECT 'new0000000000000000000', 'x/new.mp3', 'New', album_id, "
                         "' quokka zebra' FROM media_file WHERE id = ?", other)
        assert found("quokk") == ["new0000000000000000000"]
        same("zebra", "zeb", f"zebra {words[-1]}", "quokka zebra")
        with sqlite3.connect(standin.db) as conn:
            conn.execute("DELETE FROM media_file WHERE id = 'new0000000000000000000'")
        assert found("quokka") == []
    finally:
        assert standin.stop() == 0
