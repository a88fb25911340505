"""The import worker (import/worker.py) with real beets and FFmpeg on scratch libraries."""

import fcntl
import http.server
import json
import os
import shutil
import signal
import sqlite3
import struct
import subprocess
import sys
import threading
import time
import zlib

import pytest

from conftest import stop_child

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WORKER = os.path.join(ROOT, "import", "worker.py")
QUEUES = ("ready", "asis", "fill", "copy", "add")


def png(size=8, rgb=(200, 40, 90)):
    raw = b"".join(b"\x00" + bytes(rgb) * size for _ in range(size))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(
            ">I", zlib.crc32(kind + data) & 0xffffffff)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


COVER = png()


class Covers(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body, kind = (COVER, "image/png") if self.path == "/cover.png" else (b"<html>no</html>",
                                                                             "text/html")
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def covers():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Covers)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield "http://127.0.0.1:%d" % server.server_address[1]
    server.shutdown()


def tone(path, seconds=2, codec="flac", **tags):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    argv = ["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
            "sine=frequency=440:duration=%s" % seconds]
    for k, v in tags.items():
        argv += ["-metadata", "%s=%s" % (k, v)]
    argv += {"flac": ["-c:a", "flac"], "mp3": ["-c:a", "libmp3lame", "-b:a", "192k"],
             "m4a": ["-c:a", "aac"], "wav": ["-c:a", "pcm_s16le"]}[codec]
    subprocess.run(argv + [path], check=True)


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                          "format=bit_rate,format_name:format_tags:stream=codec_name,codec_type",
                          "-of", "json", path], capture_output=True, check=True, text=True)
    return json.loads(out.stdout)


class Setup:
    def __init__(self, base):
        self.base = str(base)
        self.home = os.path.join(self.base, "home")
        self.libs = {}
        os.makedirs(os.path.join(self.home, "data"))
        self.add_library("main", filing="own")
        self.proc = None

    def add_library(self, key, root=None, **extra):
        """A library with its music and queue folders under root (the test's folder if none)."""
        root = root or self.base
        music = os.path.join(root, "music", key)
        lib = {"name": key, "music": music, "filing": "own",
               "beetsDb": os.path.join(self.home, "beets", key + ".db"),
               "beetsLog": os.path.join(self.home, "beets", key + ".log")}
        lib.update(extra)
        for q in QUEUES:
            lib[q] = os.path.join(root, "queue", key, q)
            os.makedirs(lib[q], exist_ok=True)
        os.makedirs(lib["music"], exist_ok=True)
        self.libs[key] = lib
        return lib

    def start(self, **env):
        path = os.path.join(self.base, "libraries.json")
        with open(path, "w") as f:
            json.dump({"Libraries": self.libs, "Users": {}}, f)
        full = dict(os.environ, GROOVANCE_LIBRARIES=path, GROOVANCE_HOME=self.home,
                    BEETS_LOCK=os.path.join(self.home, "beets", "lock"),
                    GROOVANCE_MUSICBRAINZ="127.0.0.1:9", PYTHONDONTWRITEBYTECODE="1")
        full.update(env)
        self.log_path = os.path.join(self.base, "worker.log")
        self.proc = subprocess.Popen([sys.executable, WORKER], env=full,
                                     stdout=open(self.log_path, "ab"), stderr=subprocess.STDOUT)
        return self.proc

    def stop(self):
        if self.proc and self.proc.poll() is None:
            stop_child(self.proc)

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def hand_off(self, key, queue, name):
        path = os.path.join(self.libs[key][queue], name)
        os.makedirs(path)
        return path

    def hand_over(self, key, queue, name, fill):
        """A hand-off folder filled first and then renamed into the queue, as the server does, so
        that a running worker never sees it half-made."""
        hidden = self.hand_off(key, queue, "." + name)
        fill(hidden)
        path = os.path.join(self.libs[key][queue], name)
        os.rename(hidden, path)
        return path

    def items(self, key):
        db = self.libs[key]["beetsDb"]
        if not os.path.exists(db):
            return []
        conn = sqlite3.connect(db)
        try:
            return conn.execute("SELECT CAST(path AS TEXT), title, track, album_id FROM items "
                                "ORDER BY path").fetchall()
        finally:
            conn.close()


def wait_for(check, timeout=60, what="the worker"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError("timed out waiting for " + what)


@pytest.fixture
def setup(tmp_path):
    s = Setup(tmp_path)
    yield s
    s.stop()


def crate(folder, files, **album):
    meta = {"album": "Harbour Lights", "albumartist": "Marta Vell", "year": "2019",
            "date": "2019-05-03", "genre": "Pop", "label": "Tide Records", "type": "album"}
    meta.update(album)
    entries = [dict(file=f, n=i + 1, title=t, artist="Marta Vell", total=len(files))
               for i, (f, t) in enumerate(files)]
    with open(os.path.join(folder, "crate.json"), "w") as f:
        json.dump(dict(meta, trust=True, files=entries), f, indent=1)


def music_files(setup, key):
    out = []
    for top, dirs, files in os.walk(setup.libs[key]["music"]):
        out += [os.path.relpath(os.path.join(top, f), setup.libs[key]["music"]) for f in files]
    return sorted(out)


def test_asis_album_is_filed_as_tagged_256k_mp3_with_its_cover(setup, covers):
    q = setup.hand_off("main", "asis", "Marta Vell - Harbour Lights (j1)")
    tone(os.path.join(q, "a.flac"), title="wrong title")
    tone(os.path.join(q, "b.m4a"), codec="m4a")
    tone(os.path.join(q, "c.mp3"), codec="mp3")
    crate(q, [("a.flac", "First Light"), ("b.m4a", "AC/DC: Back?"), ("c.mp3", "Tide")],
          cover=covers + "/cover.png")
    setup.start()
    wait_for(lambda: not os.path.exists(q), what="the hand-off folder to go")
    album = os.path.join(setup.libs["main"]["music"], "Marta Vell", "Harbour Lights")
    assert music_files(setup, "main") == [
        "Marta Vell/Harbour Lights/01 First Light.mp3",
        "Marta Vell/Harbour Lights/02 AC_DC_ Back_.mp3",
        "Marta Vell/Harbour Lights/03 Tide.mp3",
        "Marta Vell/Harbour Lights/cover.png",
    ]
    with open(os.path.join(album, "cover.png"), "rb") as f:
        assert f.read() == COVER
    info = probe(os.path.join(album, "02 AC_DC_ Back_.mp3"))
    tags = {k.lower(): v for k, v in info["format"]["tags"].items()}
    assert info["format"]["format_name"] == "mp3"
    assert abs(int(info["format"]["bit_rate"]) - 256000) < 12000
    assert tags["title"] == "AC/DC: Back?" and tags["album"] == "Harbour Lights"
    assert tags["album_artist"] == "Marta Vell" and tags["track"] == "2/3"
    assert tags["date"].startswith("2019") and tags["genre"] == "Pop"
    assert [s["codec_type"] for s in info["streams"]] == ["audio", "video"]  # the cover
    rows = setup.items("main")
    assert [r[0] for r in rows] == [os.path.join(album, n) for n in (
        "01 First Light.mp3", "02 AC_DC_ Back_.mp3", "03 Tide.mp3")]
    assert len({r[3] for r in rows}) == 1
    assert not os.listdir(os.path.join(setup.libs["main"]["music"], ".groovance-work"))


@pytest.mark.parametrize("case", ["not audio", "crate nonsense", "outside", "bad cover"])
def test_failures_leave_files_in_place_with_a_reason(setup, covers, case):
    q = setup.hand_off("main", "asis", "X - Y (%s)" % case.replace(" ", ""))
    tone(os.path.join(q, "a.flac"))
    with open(os.path.join(q, "b.flac"), "wb") as f:
        f.write(b"fLaC" + os.urandom(3000) if case == "not audio" else b"")
    if case == "not audio":
        crate(q, [("a.flac", "One"), ("b.flac", "Two")])
    elif case == "crate nonsense":
        with open(os.path.join(q, "crate.json"), "w") as f:
            f.write('{"files": [{"file": 3}], "album": ')
    elif case == "outside":
        crate(q, [("a.flac", "One"), ("../../x.flac", "Two")])
    else:
        os.unlink(os.path.join(q, "b.flac"))
        crate(q, [("a.flac", "One")], cover=covers + "/page.html")
    before = sorted(os.listdir(q))
    setup.start()
    if case == "bad cover":  # a cover that is no picture is done without, not a failure
        wait_for(lambda: not os.path.exists(q))
        assert music_files(setup, "main") == ["Marta Vell/Harbour Lights/01 One.mp3"]
        return
    failed = os.path.join(q, "crate.failed")
    wait_for(lambda: os.path.exists(failed), what="crate.failed")
    reason = open(failed).read().strip().splitlines()[-1]
    assert {"not audio": "Could not convert b.flac", "crate nonsense": "The crate file cannot be read",
            "outside": "The crate file names a song outside its folder"}[case] in reason
    assert sorted(os.listdir(q)) == sorted(before + ["crate.failed"])
    assert music_files(setup, "main") == [] and setup.items("main") == []
    time.sleep(2)  # never taken up again
    assert sum(q in line for line in setup.log().splitlines()) == 1


def test_fill_adds_songs_to_the_album_folder_and_its_beets_album(setup):
    q = setup.hand_off("main", "asis", "Marta Vell - Harbour Lights (j1)")
    tone(os.path.join(q, "a.flac"))
    crate(q, [("a.flac", "First Light"), ], cover="")
    setup.start()
    wait_for(lambda: not os.path.exists(q))
    def fill(f):
        tone(os.path.join(f, "x.wav"), codec="wav")
        with open(os.path.join(f, "crate.json"), "w") as out:
            json.dump({"libDir": "Marta Vell/Harbour Lights", "cover": None, "trust": True,
                       "files": [{"file": "x.wav", "n": 7, "title": "Seventh", "artist": "Marta Vell",
                                  "total": 12}]}, out)
    f = setup.hand_over("main", "fill", "Marta Vell - Harbour Lights (j2)", fill)
    wait_for(lambda: not os.path.exists(f))
    rows = setup.items("main")
    assert [os.path.basename(r[0]) for r in rows] == ["01 First Light.mp3", "07 Seventh.mp3"]
    assert rows[0][3] == rows[1][3]
    tags = probe(rows[1][0])["format"]["tags"]
    assert tags["album"] == "Harbour Lights" and tags["track"] == "7/12"


def test_added_files_get_a_result_and_keep_their_own_tags(setup):
    q = setup.hand_off("main", "add", "addjob")
    tone(os.path.join(q, "Live 1999", "01 opening.mp3"), codec="mp3", artist="Oro Blanco",
         album="Live 1999", title="Opening", track="1")
    tone(os.path.join(q, "Live 1999", "02 second.flac"), title="Second", track="2")
    with open(os.path.join(q, "notes.mp3"), "w") as f:
        f.write("not a song")
    setup.start()
    result = os.path.join(q, "result.json")
    wait_for(lambda: os.path.exists(result))
    assert json.load(open(result)) == {
        "added": 2, "already": 0, "unreadable": ["notes.mp3"],
        "paths": ["Oro Blanco/Live 1999/01 Opening.mp3", "Oro Blanco/Live 1999/02 Second.mp3"],
        "albums": ["Oro Blanco - Live 1999"], "error": ""}
    assert os.path.exists(os.path.join(q, "notes.mp3"))  # the server removes the folder
    # The same files again are already there.
    os.unlink(result)
    wait_for(lambda: os.path.exists(result))
    again = json.load(open(result))
    assert (again["added"], again["already"]) == (0, 2)


def test_ready_album_beets_cannot_find_is_left_for_the_server(setup):
    q = setup.hand_off("main", "ready", "Nobody - Unknown (j9)")
    tone(os.path.join(q, "1.mp3"), codec="mp3", artist="Nobody", album="Unknown", title="One")
    setup.start()
    log = setup.libs["main"]["beetsLog"]
    wait_for(lambda: os.path.exists(log) and ("skip " + q) in open(log).read())
    time.sleep(3)
    assert open(log).read().count("skip " + q) == 1  # judged once, not again
    assert sorted(os.listdir(q)) == ["1.mp3"] and setup.items("main") == []


def test_two_libraries_and_the_music_app_library(setup):
    setup.add_library("anna", filing="apple", apple=True)
    long = "An Album Title That Goes On Far Beyond Forty Characters"
    q1 = setup.hand_off("main", "asis", "a (1)")
    q2 = setup.hand_off("anna", "asis", "b (2)")
    for q in (q1, q2):
        tone(os.path.join(q, "a.flac"))
    crate(q1, [("a.flac", "Main Song")])
    crate(q2, [("a.flac", "A Song Whose Title Is Much Too Long For The App")], album=long,
          albumartist="AC/DC")
    setup.start()
    wait_for(lambda: not os.path.exists(q1) and not os.path.exists(q2))
    assert music_files(setup, "main") == ["Marta Vell/Harbour Lights/01 Main Song.mp3"]
    anna = music_files(setup, "anna")
    # The Music app's names: 40 characters at most, the file's with its extension.
    assert anna == ["AC_DC/" + long[:40].strip() + "/01 A Song Whose Title Is Much Too Lo.mp3"]
    assert setup.items("main")[0][1] == "Main Song" and len(setup.items("anna")) == 1
    lines = open(os.path.join(setup.home, "data", "apple-new.txt")).read().splitlines()
    assert [json.loads(l) for l in lines] == [
        os.path.join(setup.libs["anna"]["music"], anna[0])]


@pytest.mark.parametrize("committed", [True, False])
def test_a_worker_stopped_midway_finishes_or_starts_over(setup, committed):
    """A worker killed after the beets transaction finishes the renames at its next start;
    one killed before it throws the half-made work away and files the folder anew."""
    sys.path.insert(0, os.path.join(ROOT, "import"))
    import filing
    q = setup.hand_off("main", "asis", "Marta Vell - Harbour Lights (j5)")
    tone(os.path.join(q, "a.flac"))
    crate(q, [("a.flac", "First Light")])
    music = setup.libs["main"]["music"]
    work = os.path.join(music, ".groovance-work", "deadbeef")
    os.makedirs(os.path.join(work, "a0"))
    tmp = os.path.join(work, "a0", "01 First Light.mp3")
    tone(tmp, codec="mp3")
    dest = os.path.join(music, "Marta Vell", "Harbour Lights")
    plan = {"token": "deadbeef", "queue": q, "kind": "asis", "library": "main",
            "dirs": [[os.path.join(work, "a0"), dest]], "moves": [], "result": None,
            "announce": [], "appleList": ""}
    filing.write_json(os.path.join(work, "plan.json"), plan)
    if committed:
        filing.add_to_beets(setup.libs["main"]["beetsDb"], music,
                            [{"songs": [{"tmp": tmp, "dest": os.path.join(dest, "01 First Light.mp3")}]}],
                            "deadbeef")
    setup.start()
    wait_for(lambda: not os.path.exists(q) and not os.path.exists(work))
    assert music_files(setup, "main") == ["Marta Vell/Harbour Lights/01 First Light.mp3"]
    assert len(setup.items("main")) == 1


@pytest.fixture(scope="module")
def musicbrainz():
    from road import MusicBrainz
    mb = MusicBrainz().start()
    yield mb
    mb.stop()


def kettle(folder):
    for n, (title, seconds) in enumerate([("Tin Whistle", 5), ("Brass Tacks", 7), ("Copper Kettle", 6)], 1):
        tone(os.path.join(folder, "%d.flac" % n), seconds, artist="Ferrous Wren", album="Copper Kettle",
             title=title, track=str(n))


def test_beets_match_then_a_duplicate_then_a_hang(setup, musicbrainz):
    import requests
    env = dict(GROOVANCE_MUSICBRAINZ=musicbrainz.host, GROOVANCE_COVERART_API=musicbrainz.url + "/coverart",
               GROOVANCE_BEETS_TIMEOUT="4")
    log = setup.libs["main"]["beetsLog"]
    first = setup.hand_off("main", "ready", "Ferrous Wren - Copper Kettle (r1)")
    kettle(first)
    setup.start(**env)
    wait_for(lambda: not os.path.exists(first))
    rows = setup.items("main")
    assert [os.path.basename(r[0]) for r in rows] == ["01 Tin Whistle.mp3", "02 Brass Tacks.mp3",
                                                       "03 Copper Kettle.mp3", ]
    album = os.path.dirname(rows[0][0])
    assert sorted(os.listdir(album))[-1] == "cover.png"  # from the cover archive's stand-in
    tags = probe(rows[0][0])["format"]["tags"]
    assert tags["date"].startswith("2024")  # MusicBrainz's, the files had none

    # The same album again: beets calls it a duplicate, and the folder is left for the server.
    second = setup.hand_over("main", "ready", "Ferrous Wren - Copper Kettle (r2)", kettle)
    wait_for(lambda: os.path.exists(log) and ("duplicate-skip " + second) in open(log).read())
    assert len(setup.items("main")) == 3 and sorted(os.listdir(second)) == ["1.flac", "2.flac", "3.flac"]

    # MusicBrainz that never answers: the run is cut off and logged as a skip.
    requests.post(musicbrainz.url + "/_control/rule", json={"prefix": "/ws/2/release", "delay": 60},
                  timeout=5)
    try:
        third = setup.hand_over("main", "ready", "Ferrous Wren - Other (r3)", lambda q: tone(
            os.path.join(q, "1.flac"), 2, artist="Ferrous Wren", album="Other", title="X"))
        wait_for(lambda: ("skip " + third) in open(log).read(), timeout=30)
        assert sorted(os.listdir(third)) == ["1.flac"]
    finally:
        requests.post(musicbrainz.url + "/_control/reset", timeout=5)


def test_a_copy_from_another_library_is_filed_by_its_tags(setup):
    q = setup.hand_off("main", "copy", "Marta Vell - Harbour Lights (mk3x9a)")
    for disc, (name, title) in enumerate([("01 Harbour Lights.mp3", "Harbour Lights"),
                                          ("01 Coda.mp3", "Coda")], 1):
        tone(os.path.join(q, "CD%d" % disc, name), codec="mp3", artist="Marta Vell",
             album="Harbour Lights", title=title, track="1", disc="%d/2" % disc)
    with open(os.path.join(q, "CD1", "._01 Harbour Lights.mp3"), "wb") as f:
        f.write(b"\x00\x05\x16\x07")  # an AppleDouble file: hidden, never a song
    setup.start()
    wait_for(lambda: not os.path.exists(q))
    assert music_files(setup, "main") == ["Marta Vell/Harbour Lights/1-01 Harbour Lights.mp3",
                                          "Marta Vell/Harbour Lights/2-01 Coda.mp3"]
    # Already at 192k: copied as they are, not encoded again.
    info = probe(os.path.join(setup.libs["main"]["music"], "Marta Vell", "Harbour Lights", "2-01 Coda.mp3"))
    assert abs(int(info["format"]["bit_rate"]) - 192000) < 12000


@pytest.fixture(params=["music and queues", "music alone"])
def small_drive(request, setup, tmp_path):
    """A 2 MB file system of its own for the main library's music folder (and its queues)."""
    drive = str(tmp_path / "drive")
    os.makedirs(drive)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", drive],
                      capture_output=True).returncode:
        pytest.skip("mounting a tmpfs is not permitted here")
    try:
        if request.param == "music alone":
            setup.add_library("main", music=os.path.join(drive, "music"))
        else:
            setup.add_library("main", root=drive)
        yield drive
    finally:
        setup.stop()
        subprocess.run(["umount", "-l", drive], check=False)


def fill_up(drive):
    """Fills the file system to its last byte; answers the filler's path."""
    path = os.path.join(drive, "filler")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)
    try:
        while True:
            os.write(fd, bytes(65536))
    except OSError:
        pass
    finally:
        os.close(fd)
    return path


def everything_under(folder):
    return sorted(os.path.relpath(os.path.join(top, f), folder)
                  for top, _, files in os.walk(folder) for f in files)


@pytest.mark.parametrize("queue", ["add", "copy", "asis"])
def test_a_full_drive_fails_the_batch_keeps_every_original_and_waits_for_room(setup, small_drive,
                                                                             queue):
    setup.start()
    wait_for(lambda: "watching the import queues" in setup.log())

    def songs(q):
        for n, title in enumerate(["One", "Two"], 1):
            tone(os.path.join(q, "%d.flac" % n), title=title, track=str(n), artist="Marta Vell",
                 album="Harbour Lights")
        if queue == "asis":
            crate(q, [("1.flac", "One"), ("2.flac", "Two")])

    top = setup.libs["main"][queue]
    for name in ("j1", "j2"):
        songs(setup.hand_off("main", queue, "." + name))
    filler = fill_up(small_drive)
    first = os.path.join(top, "j1")
    os.rename(os.path.join(top, ".j1"), first)
    before = everything_under(first)
    if queue == "add":
        marker = os.path.join(first, "result.json")
        wait_for(lambda: os.path.isfile(marker), what="result.json")
        assert json.load(open(marker)) == {"added": 0, "already": 0, "unreadable": [], "paths": [],
                                           "albums": [], "error": "The music drive is full"}
    else:
        marker = os.path.join(first, "crate.failed")
        wait_for(lambda: os.path.isfile(marker), what="crate.failed")
        assert open(marker).read().strip().splitlines()[-1] == "The music drive is full"
    assert everything_under(first) == sorted(before + [os.path.basename(marker)])
    assert not [f for f in everything_under(small_drive) if f.endswith(".tmp")]
    assert setup.items("main") == [] and not [f for f in music_files(setup, "main")
                                              if f.endswith(".mp3")]

    # While the drive stays full the worker files nothing, tries nothing again, writes nothing.
    second = os.path.join(top, "j2")
    os.rename(os.path.join(top, ".j2"), second)
    untouched = everything_under(second)
    time.sleep(3)
    assert everything_under(second) == untouched
    assert sum(first in line for line in setup.log().splitlines()) == 1

    # Room again: the worker carries on by itself; the failed batch keeps its verdict.
    os.unlink(filler)
    if queue == "add":
        done = os.path.join(second, "result.json")
        wait_for(lambda: os.path.isfile(done), what="the second batch")
        assert json.load(open(done))["added"] == 2
    else:
        wait_for(lambda: not os.path.exists(second), what="the second batch")
    assert [os.path.basename(r[0]) for r in setup.items("main")] == ["01 One.mp3", "02 Two.mp3"]
    assert os.path.isfile(marker) and everything_under(first) == sorted(
        before + [os.path.basename(marker)])


def test_a_killed_ffmpeg_fails_the_whole_batch(setup, tmp_path):
    """An FFmpeg killed midway says nothing about the file: no song of the batch is filed and
    none is counted unreadable."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    # Killed as the kernel's out-of-memory killer would, over the second song only.
    (bin_dir / "ffmpeg").write_text('#!/bin/sh\ncase "$*" in *2.flac*) kill -9 $$ ;; esac\n'
                                    'exec %s "$@"\n' % shutil.which("ffmpeg"))
    (bin_dir / "ffmpeg").chmod(0o755)
    q = setup.hand_off("main", "add", "addjob")
    for n in (1, 2):
        tone(os.path.join(q, "%d.flac" % n), title="Song %d" % n, artist="Oro Blanco", album="Night")
    before = everything_under(q)
    setup.start(PATH=str(bin_dir) + os.pathsep + os.environ["PATH"])
    result = os.path.join(q, "result.json")
    wait_for(lambda: os.path.isfile(result), what="result.json")
    got = json.load(open(result))
    assert (got["added"], got["unreadable"], got["paths"]) == (0, [], [])
    assert got["error"] == "Could not convert 2.flac: FFmpeg was stopped by signal 9", got
    assert everything_under(q) == sorted(before + ["result.json"])
    assert setup.items("main") == [] and music_files(setup, "main") == []


@pytest.mark.parametrize("queue", ["fill", "copy"])
def test_an_album_deleted_while_its_songs_convert_leaves_no_orphan(setup, tmp_path, queue):
    """A fill of an album deleted meanwhile fails with its reason; loose songs meant for that
    album become an album of their own. Never a beets item of an album that is gone."""
    first = setup.hand_off("main", "asis", "Marta Vell - Harbour Lights (j1)")
    tone(os.path.join(first, "a.flac"))
    crate(first, [("a.flac", "First Light")], cover="")
    setup.start()
    wait_for(lambda: not os.path.exists(first))
    setup.stop()
    # An FFmpeg that waits at its start until the test has made the deletion.
    gate = str(tmp_path / "gate")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "ffmpeg").write_text('#!/bin/sh\ntouch %s.started\nwhile [ ! -e %s.go ]; do sleep 0.1; '
                                    'done\nexec %s "$@"\n' % (gate, gate, shutil.which("ffmpeg")))
    (bin_dir / "ffmpeg").chmod(0o755)
    setup.start(PATH=str(bin_dir) + os.pathsep + os.environ["PATH"])

    def songs(f):
        if queue == "fill":
            tone(os.path.join(f, "x.wav"), codec="wav")
            with open(os.path.join(f, "crate.json"), "w") as out:
                json.dump({"libDir": "Marta Vell/Harbour Lights", "cover": None, "trust": True,
                           "files": [{"file": "x.wav", "n": 7, "title": "Seventh",
                                      "artist": "Marta Vell", "total": 12}]}, out)
        else:
            tone(os.path.join(f, "x.flac"), title="Seventh", track="7", artist="Marta Vell",
                 album="Harbour Lights")
    q = setup.hand_over("main", queue, "Marta Vell - Harbour Lights (j2)", songs)
    before = sorted(os.listdir(q))
    wait_for(lambda: os.path.exists(gate + ".started"), what="the conversion")
    # The deletion as the server makes it: under the beets lock, the folder and its album go.
    album = os.path.join(setup.libs["main"]["music"], "Marta Vell", "Harbour Lights")
    with open(os.path.join(setup.home, "beets", "lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        shutil.rmtree(album)
        with sqlite3.connect(setup.libs["main"]["beetsDb"]) as db:
            for table in ("items", "item_attributes", "albums", "album_attributes"):
                db.execute("DELETE FROM " + table)
    open(gate + ".go", "w").close()
    if queue == "fill":
        failed = os.path.join(q, "crate.failed")
        wait_for(lambda: os.path.isfile(failed), what="crate.failed")
        assert open(failed).read().strip().splitlines()[-1] == (
            "The album was deleted from the library while these songs were being added")
        assert sorted(os.listdir(q)) == sorted(before + ["crate.failed"])
        assert not os.path.exists(album) and setup.items("main") == []
        return
    wait_for(lambda: not os.path.exists(q))
    rows = setup.items("main")
    assert [r[0] for r in rows] == [os.path.join(album, "07 Seventh.mp3")]
    with sqlite3.connect(setup.libs["main"]["beetsDb"]) as db:
        assert db.execute("SELECT count(*) FROM albums WHERE id = ?", (rows[0][3],)).fetchone() == (1,)


def test_folders_named_like_the_workers_markers_are_filed_like_any_folder(setup):
    q = setup.hand_off("main", "add", "addjob")
    for n, folder in enumerate(["result.json", "crate.failed"], 1):
        tone(os.path.join(q, folder, "%d.flac" % n), title="Song %d" % n, track=str(n),
             artist="Oro Blanco", album="Markers")
    setup.start()
    result = os.path.join(q, "result.json")
    wait_for(lambda: os.path.isfile(result), what="result.json")
    got = json.load(open(result))
    assert (got["added"], got["error"], got["albums"]) == (2, "", ["Oro Blanco - Markers"])
    assert music_files(setup, "main") == ["Oro Blanco/Markers/01 Song 1.mp3",
                                          "Oro Blanco/Markers/02 Song 2.mp3"]
