"""The Navidrome stand-in's folder watcher: songs filed into the library appear, and removed ones
go missing, within seconds and without startScan; hidden folders stay out of it."""

import errno
import os
import shutil
import subprocess
import sys
import threading
import time

import pytest

from test_navidrome_standin import ROOT, Standin, wait_for_scan

sys.dont_write_bytecode = True  # keep the stand-in's source tree clean
sys.path.insert(0, os.path.join(ROOT, "standins", "navidrome"))
from standin import config, db, scanner, watcher  # noqa: E402

WAIT = "300ms"
ADMIN = {"u": "admin", "p": "pw"}


@pytest.fixture(scope="module")
def mp3(tmp_path_factory):
    """One second of sine without tags, so titles come from the file names."""
    path = tmp_path_factory.mktemp("mp3") / "sine.mp3"
    subprocess.run(["/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                    "sine=duration=1", "-b:a", "64k", str(path)], check=True)
    return path


def place(mp3, folder, *names):
    os.makedirs(folder, exist_ok=True)
    for name in names:
        shutil.copy(mp3, os.path.join(folder, name))


def start(base, wait):
    nd = Standin(base / "data", base / "music", ND_SCANNER_WATCHERWAIT=wait,
                 ND_DEVAUTOCREATEADMINPASSWORD=ADMIN["p"])
    nd.music, nd.admin = str(base / "music"), ADMIN
    return nd


@pytest.fixture(scope="module")
def nd(tmp_path_factory, mp3):
    base = tmp_path_factory.mktemp("watched")
    place(mp3, base / "music" / "Old Band" / "Record", "01 Start.mp3", "02 Stay.mp3")
    place(mp3, base / "music" / ".hidden" / "Secret", "01 Hidden.mp3")
    standin = start(base, WAIT)
    yield standin
    assert standin.stop() == 0


def until(check, what, timeout=10.0):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        assert time.monotonic() < deadline, f"not within {timeout} s: {what}"
        time.sleep(0.05)


def found(nd, query):
    answer = nd.call("search3", nd.admin, query=query)["searchResult3"]
    return ([a["name"] for a in answer.get("album", [])],
            sorted(s["title"] for s in answer.get("song", [])))


def titles(nd, album):
    return sorted(s["title"] for s in nd.call("getAlbum", nd.admin, id=album)["album"]["song"])


def album_of(nd, rel):
    rows = nd.rows("SELECT album_id FROM media_file WHERE path = ? AND NOT missing", rel)
    return rows[0][0] if rows else None


def last_scan(nd):
    return nd.rows("SELECT last_scan_at FROM library WHERE id = 1")[0][0]


def test_an_album_renamed_in_from_a_hidden_work_folder_appears_and_hidden_files_never_do(nd, mp3):
    work = os.path.join(nd.music, ".groovance-work", "job1")
    # Filling hidden folders starts no scan: last_scan_at (whole seconds) stays as it is.
    wait_for_scan(nd)
    before = last_scan(nd)
    until(lambda: time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime()) > before[:19],
          "the next second")
    place(mp3, os.path.join(work, "Fresh Album"), "01 First.mp3", "02 Second.mp3")
    place(mp3, os.path.join(nd.music, ".hidden", "Secret"), "02 More Hidden.mp3")
    time.sleep(1.2)  # four waits
    assert last_scan(nd) == before

    # The import side files an album by renaming it into an artist folder it has just made.
    os.mkdir(os.path.join(nd.music, "New Artist"))
    os.rename(os.path.join(work, "Fresh Album"),
              os.path.join(nd.music, "New Artist", "Fresh Album"))
    until(lambda: found(nd, "Fresh")[0] == ["Fresh Album"], "the album in search3")
    album = album_of(nd, "New Artist/Fresh Album/01 First.mp3")
    assert titles(nd, album) == ["First", "Second"]

    # A folder moved into a watched one is watched too: a song renamed into it appears.
    place(mp3, os.path.join(work, "B-Sides"), "01 Flip.mp3")
    os.rename(os.path.join(work, "B-Sides"), os.path.join(nd.music, "New Artist", "B-Sides"))
    until(lambda: found(nd, "Flip")[1] == ["Flip"], "the second album")
    place(mp3, work, "02 Extra.mp3")
    os.rename(os.path.join(work, "02 Extra.mp3"),
              os.path.join(nd.music, "New Artist", "B-Sides", "02 Extra.mp3"))
    other = album_of(nd, "New Artist/B-Sides/01 Flip.mp3")
    until(lambda: titles(nd, other) == ["Extra", "Flip"], "the song renamed into the second album")

    assert [p for (p,) in nd.rows("SELECT path FROM media_file")
            if any(part.startswith(".") for part in p.split("/"))] == []
    assert found(nd, "Hidden") == ([], [])


def test_a_song_added_to_an_album_appears_and_a_removed_one_goes_missing(nd, mp3):
    record = os.path.join(nd.music, "Old Band", "Record")
    album = album_of(nd, "Old Band/Record/01 Start.mp3")
    assert titles(nd, album) == ["Start", "Stay"]
    place(mp3, os.path.join(nd.music, ".groovance-work", "job2"), "03 Added.mp3")
    os.rename(os.path.join(nd.music, ".groovance-work", "job2", "03 Added.mp3"),
              os.path.join(record, "03 Added.mp3"))
    until(lambda: titles(nd, album) == ["Added", "Start", "Stay"], "the added song")

    os.remove(os.path.join(record, "02 Stay.mp3"))
    until(lambda: found(nd, "Stay") == ([], []), "the removed song gone from search3")
    assert titles(nd, album) == ["Added", "Start"]
    assert nd.rows("SELECT missing FROM media_file WHERE path = 'Old Band/Record/02 Stay.mp3'") == [(1,)]


def test_with_a_wait_of_0_songs_appear_only_on_start_scan(tmp_path, mp3):
    nd = start(tmp_path, "0")
    try:
        place(mp3, os.path.join(nd.music, "Quiet", "Album"), "01 Late.mp3")
        time.sleep(1.0)
        assert found(nd, "Late") == ([], [])
        nd.call("startScan", nd.admin)
        wait_for_scan(nd)
        assert found(nd, "Late") == ([], ["Late"])
    finally:
        assert nd.stop() == 0


@pytest.mark.parametrize("text, seconds", [(None, 5.0), ("500ms", 0.5), ("2s", 2.0),
                                           ("1m", 60.0), ("0", 0.0)])
def test_watcher_wait_is_a_go_duration(text, seconds):
    env = {} if text is None else {"ND_SCANNER_WATCHERWAIT": text}
    assert config.from_env(env).watcher_wait == seconds


# --- the watcher alone, with a scan that only takes note

class Notes:
    def __init__(self):
        self.scans, self.log = [], []

    def scan(self):
        self.scans.append(time.monotonic())


def test_a_steady_trickle_is_scanned_before_it_ends(tmp_path):
    notes = Notes()
    w = watcher.Watcher([tmp_path], 0.3, notes.scan, notes.log.append)
    w.start()
    try:
        for i in range(20):  # a change every 0.1 s for 2 s, never a quiet 0.3 s
            (tmp_path / f"{i:02} Song.mp3").write_bytes(b"")
            time.sleep(0.1)
        ended = time.monotonic()
        assert notes.scans and notes.scans[0] < ended
        until(lambda: notes.scans[-1] > ended, "a scan after the trickle")
    finally:
        w.stop()
    assert notes.log == []


def test_past_the_watch_limit_it_says_so_once_and_polls(tmp_path, monkeypatch):
    for name in ("A", "B", "C"):
        (tmp_path / name / "Album").mkdir(parents=True)
    added = []
    real_add = watcher._Inotify.add

    def add(self, path):
        if len(added) == 2:
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC), path)
        added.append(path)
        return real_add(self, path)

    monkeypatch.setattr(watcher._Inotify, "add", add)
    notes = Notes()
    w = watcher.Watcher([tmp_path], 0.2, notes.scan, notes.log.append)
    w.start()
    try:
        assert w.polling and len(notes.log) == 1 and "max_user_watches" in notes.log[0]
        until(lambda: notes.scans, "the scan for what the missing watches would have seen")
        for folder in ("C/Album/New", "D/Album"):  # below a folder never watched, and a new one
            seen = len(notes.scans)
            time.sleep(0.3)
            assert len(notes.scans) == seen  # nothing changed, nothing scanned
            (tmp_path / folder).mkdir(parents=True)
            until(lambda: len(notes.scans) > seen, f"a scan after {folder} appeared")
    finally:
        w.stop()
    assert len(notes.log) == 1


def test_start_scan_during_a_watcher_scan_still_takes_in_the_callers_changes(tmp_path, mp3,
                                                                            monkeypatch):
    music, path = tmp_path / "music", str(tmp_path / "data" / "navidrome.db")
    music.mkdir()
    db.initialise(path)
    conn = db.connect(path)
    db.sync_libraries(conn, str(music), [])
    conn.close()
    walked = threading.Event()
    real_scan_library = scanner.Scanner._scan_library

    def slow(self, *args):  # the folders are walked; the scan is still writing
        real_scan_library(self, *args)
        walked.set()
        time.sleep(0.5)

    monkeypatch.setattr(scanner.Scanner, "_scan_library", slow)
    s = scanner.Scanner(path)
    threading.Thread(target=s.scan, daemon=True).start()  # as the watcher runs it
    assert walked.wait(5)
    place(mp3, music / "Caller" / "Album", "01 Mine.mp3")
    s.start()
    until(lambda: not s.scanning, "the scans to end")
    conn = db.connect(path)
    try:
        assert [tuple(r) for r in conn.execute("SELECT path FROM media_file")] == [
            ("Caller/Album/01 Mine.mp3",)]
    finally:
        conn.close()
