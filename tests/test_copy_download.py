"""Copies between libraries (POST /api/copy) and song downloads (GET /dl/album/...): the real
server over scratch libraries, the Navidrome stand-in and the catalogue stand-in."""

import os
import re
import shutil
import signal
import subprocess
import threading
import time
from pathlib import Path
from urllib.parse import quote

import pytest

import requests

from conftest import PYTHON, ROOT, stop_child
from library import ANNA, OWNER, World, album, scan, song

DOWNLOAD_TYPES = {"01 a.mp3": "audio/mpeg", "02 b.m4a": "audio/mp4", "03 c.ogg": "audio/ogg",
                  "04 d.opus": "audio/ogg", "05 e.wav": "audio/wav", "06 f.aiff": "application/octet-stream",
                  "07 g.FLAC": "audio/flac"}


def make(w):
    main, anna = w.music["main"], w.music["anna"]
    album(main, "Duo", "Twice", 2, discs=["CD1", "CD2"], cover=True, hidden=True)
    album(main, "Single", "Flat", 2, cover=True, hidden=True, extras={".DS_Store": b"Bud1",
                                                                      ".hidden/inside.txt": b"x"})
    album(main, "Shared", "Both", 2)
    album(anna, "Shared", "Both", 1)
    album(main, "Lone", "Song", 1)
    # The catalogue stand-in's "Copper Kettle" by Ferrous Wren (320) and "Salt Road" by Marta Vell (301).
    album(main, "Ferrous Wren", "Copper Kettle", ["01 Café.flac", "02 Kettle.flac", "03 Steam.flac"], hidden=True)
    album(main, "Marta Vell", "Salt Road", list(DOWNLOAD_TYPES))
    album(main, "Kept", "Halfway", 2)
    album(anna, "Kept", "Halfway", 1)
    # A one-song album lying in its artist's folder, beside another album of the artist.
    song(main / "Solo" / "01 Alone.flac", "Solo", "Alone", "Alone", 1)
    (main / "Solo" / "cover.jpg").write_bytes(b"\xff\xd8\xff\xe0 the loose album's cover")
    (main / "Solo" / "notes.txt").write_text("not a song")
    album(main, "Solo", "Band Years", 2, cover=True)
    album(main, "Rush", "Hour", 1)


@pytest.fixture(scope="module")
def world(tmp_path_factory, catalogue):
    w = World(tmp_path_factory.mktemp("copies"), catalogue=catalogue, beets=())
    w.start(make)
    yield w
    w.stop()


def copy(w, body, creds=OWNER, server=None):
    return (server or w.server).request("POST", "/api/copy", creds, json=body)


def handed_over(w, since):
    """The hand-over folders that reached Anna's copy folder and are not in since."""
    folder = Path(w.server.libraries["anna"]["copy"])
    return sorted(p for p in folder.iterdir() if p.name not in since)


def contents(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*"))


def check_name(folder, artist, title, before, after):
    """The name ends in the copy's id: its base-36 milliseconds, then six hexadecimal digits."""
    m = re.fullmatch(re.escape("%s - %s (" % (artist, title)) + r"([0-9a-z]+)[0-9a-f]{6}\)", folder.name)
    assert m, folder.name
    assert before <= int(m.group(1), 36) <= after


def nothing_left_in_staging(w):
    staging = w.server.queue / "staging"
    return not [p for p in staging.iterdir() if p.name.startswith("_copying-")] if staging.exists() else True


# ---- copies ----

def test_album_copies_are_handed_over_whole(world):
    w = world
    copy_folder = Path(w.server.libraries["anna"]["copy"])
    seen = {p.name for p in copy_folder.iterdir()}
    before = int(time.time() * 1000)
    r = copy(w, {"To": "anna", "AlbumID": w.album_id("main", "Duo/Twice")})
    assert (r.status_code, r.json()) == (200, {"ok": True})
    (duo,) = handed_over(w, seen)
    check_name(duo, "Duo", "Twice", before, int(time.time() * 1000))
    assert contents(duo) == ["CD1", "CD1/01 Twice 1.flac", "CD1/02 Twice 2.flac",
                             "CD2", "CD2/01 Twice 1.flac", "CD2/02 Twice 2.flac"]
    assert (duo / "CD1" / "01 Twice 1.flac").read_bytes() == (
        w.music["main"] / "Duo" / "Twice" / "CD1" / "01 Twice 1.flac").read_bytes()

    # Keys of any case; the same album twice before the first is filed gives two folders.
    seen = {p.name for p in copy_folder.iterdir()}
    flat = w.album_id("main", "Single/Flat")
    for body in ({"to": "anna", "albumid": flat}, {"TO": "anna", "songId": "", "AlbumId": flat}):
        r = copy(w, body)
        assert r.status_code == 200, r.text
        time.sleep(0.002)  # distinct stamps
    folders = handed_over(w, seen)
    assert len(folders) == 2 and folders[0].name != folders[1].name
    for f in folders:
        assert contents(f) == ["01 Flat 1.flac", "02 Flat 2.flac", "cover.jpg"]  # no hidden entries
    assert nothing_left_in_staging(w)


def test_song_copies(world):
    w = world
    seen = {p.name for p in Path(w.server.libraries["anna"]["copy"]).iterdir()}
    # Album not in Anna's library: a hand-over folder with the one song.
    before = int(time.time() * 1000)
    r = copy(w, {"To": "anna", "SongID": w.song_id("main", "Lone/Song/01 Song 1.flac")})
    assert r.status_code == 200, r.text
    (lone,) = handed_over(w, seen)
    check_name(lone, "Lone", "Song", before, int(time.time() * 1000))
    assert contents(lone) == ["01 Song 1.flac"]
    # Album already there: straight into its folder, once.
    song = w.song_id("main", "Shared/Both/02 Both 2.flac")
    r = copy(w, {"To": "anna", "SongID": song})
    assert r.status_code == 200, r.text
    assert sorted(p.name for p in (w.music["anna"] / "Shared" / "Both").iterdir()) == [
        "01 Both 1.flac", "02 Both 2.flac"]
    r = copy(w, {"To": "anna", "SongID": song})
    assert (r.status_code, r.json()) == (409, {"error": "Already in Anna's crate"})
    assert handed_over(w, seen) == [lone]
    assert nothing_left_in_staging(w)


def test_copy_refusals(world):
    w = world
    copy_folder = Path(w.server.libraries["anna"]["copy"])
    seen = {p.name for p in copy_folder.iterdir()}
    duo = w.album_id("main", "Duo/Twice")
    assert w.server.request("POST", "/api/copy", None, json={"To": "anna", "AlbumID": duo}).status_code == 401
    for creds, body, want in [
        (ANNA, {"To": "main", "AlbumID": duo}, (403, "Only the owner can copy between libraries")),
        (OWNER, {"To": "nobody", "AlbumID": duo}, (400, "No such library")),
        (OWNER, {"To": "", "AlbumID": duo}, (400, "No such library")),
        (OWNER, {"To": "main", "AlbumID": duo}, (409, "It is already in that crate")),
        (OWNER, {"To": "anna", "AlbumID": w.album_id("main", "Shared/Both")}, (409, "Already in Anna's crate")),
        (OWNER, {"To": "anna", "AlbumID": "noSuchAlbum"}, (404, "That album is not in the library")),
        (OWNER, {"To": "anna", "AlbumID": ""}, (404, "That album is not in the library")),
        (OWNER, {"To": "anna", "SongID": "noSuchSong"}, (404, "That song is not in the library")),
    ]:
        r = copy(w, body, creds)
        assert (r.status_code, r.json()) == (want[0], {"error": want[1]}), body
    assert handed_over(w, seen) == []
    assert nothing_left_in_staging(w)


def killed_at(server, syscall):
    """Attaches strace to the running server so that its first call of syscall, in any thread,
    kills it with SIGKILL. Answers the tracer once every thread is traced."""
    if not shutil.which("strace"):
        pytest.skip("strace is not installed")
    pid = server.proc.pid
    tracer = subprocess.Popen(["strace", "-f", "-o", "/dev/null", "-p", str(pid), "-e", "trace=" + syscall,
                               "-e", "inject=%s:signal=SIGKILL:when=1" % syscall], stderr=subprocess.DEVNULL)

    def traced(task):
        try:
            return any(line.split() == ["TracerPid:", str(tracer.pid)] for line in (task / "status").open())
        except FileNotFoundError:
            return True  # a thread that has ended

    deadline = time.monotonic() + 10
    while not all(traced(t) for t in Path("/proc/%d/task" % pid).iterdir()):
        if tracer.poll() is not None or time.monotonic() > deadline:
            stop_child(tracer)
            pytest.skip("strace cannot trace the server here")
        time.sleep(0.02)
    return tracer


def test_a_song_copy_killed_midway_leaves_no_half_written_song(world):
    """A song copied into an album folder the target already has: a kill in the middle of the
    copy must not leave a truncated song under its own name, and copying again must work."""
    w = world
    folder = w.music["anna"] / "Kept" / "Halfway"
    name = "02 Halfway 2.flac"
    source = (w.music["main"] / "Kept" / "Halfway" / name).read_bytes()
    body = {"To": "anna", "SongID": w.song_id("main", "Kept/Halfway/" + name)}
    doomed = w.new_server("doomed")
    tracer = killed_at(doomed, "copy_file_range")
    try:
        try:
            r = copy(w, body, server=doomed)
        except requests.ConnectionError:
            r = None
        if r is not None:
            pytest.skip("the file system cloned the song: no byte copy to interrupt (%d)" % r.status_code)
        assert doomed.proc.wait(10) == -signal.SIGKILL
    finally:
        stop_child(tracer)
    left = sorted(p.name for p in folder.iterdir())
    assert name not in left, left
    assert left[-1] == "01 Halfway 1.flac" and all(n.startswith(".") for n in left[:-1]), left
    # What the killed copy left is no song to Navidrome.
    scan(w.nd)
    assert len(w.songs("anna", "Kept/Halfway")) == 1

    after = w.new_server("after-kill")
    r = copy(w, body, server=after)
    assert (r.status_code, r.json()) == (200, {"ok": True})
    assert (folder / name).read_bytes() == source
    assert sorted(p.name for p in folder.iterdir()) == ["01 Halfway 1.flac", name]  # the leftover is gone
    r = copy(w, body, server=after)
    assert (r.status_code, r.json()) == (409, {"error": "Already in Anna's crate"})
    after.stop()


def test_an_album_in_its_artist_folder_is_copied_without_the_artists_other_albums(world):
    w = world
    seen = {p.name for p in Path(w.server.libraries["anna"]["copy"]).iterdir()}
    ((alone,),) = w.nd.sql("select album_id from media_file where library_id = ? and path = ?",
                           w.lib_id("main"), "Solo/01 Alone.flac")
    r = copy(w, {"To": "anna", "AlbumID": alone})
    assert (r.status_code, r.json()) == (200, {"ok": True})
    (handed,) = handed_over(w, seen)
    assert contents(handed) == ["01 Alone.flac", "cover.jpg"]
    assert (handed / "cover.jpg").read_bytes() == (w.music["main"] / "Solo" / "cover.jpg").read_bytes()
    assert nothing_left_in_staging(w)


def test_copies_started_at_the_same_moment_all_arrive(world):
    w = world
    seen = {p.name for p in Path(w.server.libraries["anna"]["copy"]).iterdir()}
    body = {"To": "anna", "AlbumID": w.album_id("main", "Rush/Hour")}
    together = threading.Barrier(6)
    answers = [None] * 6

    def one(i):
        together.wait()
        r = copy(w, body)
        answers[i] = (r.status_code, r.json())

    threads = [threading.Thread(target=one, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert answers == [(200, {"ok": True})] * 6
    folders = handed_over(w, seen)
    assert len(folders) == 6
    for f in folders:
        check_name(f, "Rush", "Hour", 0, int(time.time() * 1000))
        assert contents(f) == ["01 Hour 1.flac"]
    assert nothing_left_in_staging(w)


# ---- downloads ----

def test_download_list_and_song(world):
    w, s = world, world.server
    r = s.get("/dl/album/320", OWNER)
    assert (r.status_code, r.json()) == (200, {"files": ["/dl/album/320/0", "/dl/album/320/1", "/dl/album/320/2"]})
    first = (w.music["main"] / "Ferrous Wren" / "Copper Kettle" / "01 Café.flac").read_bytes()
    r = s.get("/dl/album/320/0", OWNER)
    assert r.status_code == 200 and r.content == first
    assert r.headers["Content-Type"] == "audio/flac"
    assert r.headers["Content-Disposition"] == (
        "attachment; filename=\"song.flac\"; filename*=UTF-8''" + quote("01 Café.flac"))
    assert "Last-Modified" not in r.headers
    r = s.get("/dl/album/320/0", OWNER, headers={"Range": "bytes=0-99"})
    assert r.status_code == 206 and r.content == first[:100]
    assert r.headers["Content-Range"] == "bytes 0-99/%d" % len(first)
    r = s.get("/dl/album/320/2", OWNER)
    assert r.status_code == 200 and r.content == (
        w.music["main"] / "Ferrous Wren" / "Copper Kettle" / "03 Steam.flac").read_bytes()


def test_download_content_types(world):
    s = world.server
    files = s.get("/dl/album/301", OWNER).json()["files"]
    assert len(files) == len(DOWNLOAD_TYPES)
    for address, (name, kind) in zip(files, sorted(DOWNLOAD_TYPES.items())):
        r = s.get(address, OWNER)
        assert r.status_code == 200, (name, r.text)
        assert r.headers["Content-Type"] == kind, name
        ext = name.rsplit(".", 1)[1].lower()
        assert r.headers["Content-Disposition"].startswith('attachment; filename="song.%s";' % ext), name


def test_download_refusals(world):
    s = world.server
    assert s.get("/dl/album/320").status_code == 401
    for creds, path, want in [
        (OWNER, "/dl/album/320/3", (404, "No such song")),
        (OWNER, "/dl/album/320/999999", (404, "No such song")),
        (OWNER, "/dl/album/321", (404, "This album is not in the library")),
        (OWNER, "/dl/album/321/0", (404, "This album is not in the library")),
        (ANNA, "/dl/album/320/0", (404, "This album is not in the library")),  # not in her library
    ]:
        r = s.get(path, creds)
        assert (r.status_code, r.json()) == (want[0], {"error": want[1]}), path
    assert s.get("/dl/album/320/1234567", OWNER).status_code == 404  # no route for 7 digits


# ---- the import side files a copy ----

def test_the_import_worker_files_a_copy_and_then_it_is_already_there(world, tmp_path):
    """The real worker (import/worker.py, real beets and FFmpeg) takes the hand-over folders from
    Anna's copy folder; once Duo - Twice is filed, copying it again is refused."""
    w = world
    copy_folder = Path(w.server.libraries["anna"]["copy"])
    r = copy(w, {"To": "anna", "AlbumID": w.album_id("main", "Duo/Twice")})
    assert r.status_code == 200, r.text
    (tmp_path / "home" / "data").mkdir(parents=True)
    env = dict(os.environ, GROOVANCE_LIBRARIES=str(w.server.libraries_file), GROOVANCE_HOME=str(tmp_path / "home"),
               BEETS_LOCK=w.server.env["BEETS_LOCK"], GROOVANCE_MUSICBRAINZ="127.0.0.1:9",
               PYTHONDONTWRITEBYTECODE="1")
    log = tmp_path / "worker.log"
    worker = subprocess.Popen([PYTHON, str(ROOT / "import" / "worker.py")], env=env,
                              stdout=open(log, "ab"), stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline and [p for p in copy_folder.iterdir() if p.name.startswith("Duo - ")]:
            time.sleep(0.2)
        assert not [p for p in copy_folder.iterdir() if p.name.startswith("Duo - ")], log.read_text()
    finally:
        stop_child(worker)
    filed = sorted(p.name for p in (w.music["anna"] / "Duo").rglob("*") if p.is_file())
    assert len([n for n in filed if n.endswith(".mp3")]) == 4, filed
    r = copy(w, {"To": "anna", "AlbumID": w.album_id("main", "Duo/Twice")})
    assert (r.status_code, r.json()) == (409, {"error": "Already in Anna's crate"})
