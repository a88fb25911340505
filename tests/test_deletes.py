"""Delete requests and the delete runner: the real server over scratch libraries with real beets
databases and the Navidrome stand-in (its watcher off, so only the server's startScan rescans).

Deletions wait 8 s before they run and run one at a time, so the outcome cases are all asked for
at once by the `batch` fixture and checked by the tests that follow it."""

import fcntl
import os
import shutil
import signal
import subprocess
import time

import pytest

from library import (ANNA, BOB, OWNER, World, album, ask_delete, beets_albums_of, beets_count,
                     beets_items, beets_relative, owner_in, scan, song, stored_deletes, tone, tree,
                     wait_delete)

WAITING_NOTE = "Waiting for the library import to finish"
DAY = 24 * 3600 * 1000
# Songs in formats Navidrome plays that an upload never has, beside a booklet.
MIXED = {"01 First.mp3": ["-c:a", "libmp3lame"], "02 Second.wv": ["-c:a", "wavpack"],
         "03 Third.wma": ["-c:a", "wmav2", "-f", "asf"], "04 Fourth.oga": ["-c:a", "libvorbis", "-f", "ogg"]}


def encoded(path, codec, artist, album_title, track):
    """A one-second tagged song written by FFmpeg in the given codec and container."""
    title = path.stem[3:]
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=1",
                    "-metadata", "artist=" + artist, "-metadata", "album_artist=" + artist,
                    "-metadata", "album=" + album_title, "-metadata", "title=" + title,
                    "-metadata", "track=%d" % track] + codec + [str(path)], check=True)


def make(w):
    main, anna, apple, second = (w.music[k] for k in ("main", "anna", "apple", "second"))
    out = w.outside
    # Tidying.
    album(main, "Solo", "Only", 2, cover=True, crate=True)
    album(main, "Pair", "Gone", 2, cover=True)
    album(main, "Pair", "Stays", 2, cover=True)
    album(main, "Keep", "Songs", 3, cover=True)
    album(main, "Keep", "Sub", 2, extras={"Scans/back.jpg": b"jpg"})
    album(main, "Whole", "A", 2)
    album(main, "Whole", "B", 2, discs=["CD1", "CD2"])
    mixed = main / "Mixed" / "Formats"
    mixed.mkdir(parents=True)
    for track, (name, codec) in enumerate(MIXED.items(), 1):
        encoded(mixed / name, codec, "Mixed", "Formats", track)
    (mixed / "booklet.pdf").write_bytes(b"%PDF-1.4 the booklet")
    # Requests that are asked for and undone.
    album(main, "Api", "One", 3)
    album(main, "Api", "Two", 1)
    album(main, "Api", "Three", 1)
    album(anna, "Anna Artist", "Anna Album", 2)
    album(anna, "Anna Artist", "Undo Me", 1)
    album(anna, "Anna Artist", "Kept Album", 1)
    # A Music-app library.
    album(apple, "Apple Artist", "With Cover", 2, cover=True)
    album(apple, "Apple Artist", "Bare", 1, extras={".DS_Store": b"\x00\x00\x00\x01Bud1"})
    # Paths that lead out of the music folder: Navidrome rows forged later, and links.
    for name in ("Dots", "Absolute", "Other"):
        album(main, "Forge", name, 1)
    song(out / "victim-dots.flac", "V", "V", "dots", 1)
    song(out / "victim-abs.flac", "V", "V", "abs", 1)
    album(main, "Linked", "File Link", ["01 Real.flac"])
    song(out / "victim-link.flac", "Linked", "File Link", "Link", 2)
    os.symlink(out / "victim-link.flac", main / "Linked" / "File Link" / "02 Link.flac")
    album(out, "Linked Folder", "Folder Link", 2, cover=True)
    (main / "Linked Folder").mkdir()
    os.symlink(out / "Linked Folder" / "Folder Link", main / "Linked Folder" / "Folder Link")
    album(out / "artist", "Link Artist", "Far Away", 2, cover=True)
    os.symlink(out / "artist" / "Link Artist", main / "Link Artist")
    # A big song for a download that outlives its file.
    tone(main / "Oro Blanco" / "Mareas" / "01 Long.wav", 40, codec="wav")
    # The second server's library.
    album(second, "Locked", "Album", 2)
    album(second, "Killed", "Album", 3)


@pytest.fixture(scope="module")
def world(tmp_path_factory, catalogue):
    w = World(tmp_path_factory.mktemp("deletes"), catalogue=catalogue,
              beets=("main", "anna", "apple", "second"))
    w.start(make)
    # One album stored in the relative form beets may also use.
    assert beets_relative(w.db("main"), w.music["main"], w.music["main"] / "Whole" / "B") == 4
    yield w
    w.stop()


SAFETY = {  # case: (kind, what, forged Navidrome path or None)
    "dots": ("song", "Forge/Dots", "../../outside/victim-dots.flac"),
    "absolute": ("song", "Forge/Absolute", "{outside}/victim-abs.flac"),
    "other library": ("song", "Forge/Other", "{anna}/Anna Artist/Kept Album/01 Kept Album 1.flac"),
    "file link": ("album", "Linked/File Link", None),
    "folder link": ("album", "Linked Folder/Folder Link", None),
    "artist link": ("artist", "Link Artist/Far Away", None),
}

OUTCOMES = {  # case: (library, kind, folder)
    "only album": ("main", "album", "Solo/Only"),
    "one of two": ("main", "album", "Pair/Gone"),
    "one song": ("main", "song", "Keep/Songs/01 Songs 1.flac"),
    "subfolder": ("main", "album", "Keep/Sub"),
    "artist": ("main", "artist", "Whole"),  # A stored absolute in beets, B (CD1, CD2) relative
    "anna": ("anna", "album", "Anna Artist/Anna Album"),
    "apple cover": ("apple", "album", "Apple Artist/With Cover"),
    "apple bare": ("apple", "album", "Apple Artist/Bare"),
    "download": ("main", "album", "Oro Blanco/Mareas"),
    "other formats": ("main", "song", "Mixed/Formats/01 First.mp3"),
}


def target(w, key, kind, folder):
    if kind == "song":
        return w.songs(key, folder)[0]
    return (w.album_id if kind == "album" else w.artist_id)(key, folder)


@pytest.fixture(scope="module")
def batch(world):
    """Every outcome case asked for at once, the forged ones first so that they run before any
    rescan could mend Navidrome's rows. Answers case -> (request, creds to list it with)."""
    w = world
    asked = {"outside before": tree(w.outside), "anna kept": tree(w.music["anna"] / "Anna Artist" / "Kept Album"),
             "ids": {}, "mixed listed": w.songs("main", "Mixed/Formats"),
             "mixed in beets": len([p for p, _ in beets_items(w.db("main"))
                                    if p.startswith(bytes(w.music["main"] / "Mixed" / "Formats") + b"/")])}
    for case, (kind, folder, forged) in SAFETY.items():
        t = target(w, "main", kind, folder)
        if forged:
            song_id = w.songs("main", folder)[0]
            w.nd.sql("update media_file set path = ? where id = ?",
                     forged.format(outside=w.outside, anna=w.music["anna"]), song_id)
        r = ask_delete(w.server, OWNER, kind, t, name=case)
        assert r.status_code == 200, (case, r.text)
        asked[case] = (r.json(), OWNER)
    # The download starts before its file is deleted and is read after.
    dl = w.server.get("/dl/album/307/0", OWNER, stream=True)
    assert dl.status_code == 200, dl.text
    asked["download stream"] = (dl, next(dl.iter_content(65536)),
                                (w.music["main"] / "Oro Blanco" / "Mareas" / "01 Long.wav").stat().st_size)
    for case, (key, kind, folder) in OUTCOMES.items():
        creds = OWNER if key == "main" else owner_in(key)
        asked["ids"][case] = w.songs(key, folder)
        r = ask_delete(w.server, creds, kind, target(w, key, kind, folder), name=case)
        assert r.status_code == 200, (case, r.text)
        asked[case] = (r.json(), creds)
    return asked


def finished(w, batch, case):
    req, creds = batch[case]
    return wait_delete(w.server, creds, req["id"])


# ---- asking, undoing, who may ----

def test_asking_again_answers_the_waiting_request_and_run_at_is_spaced(world, batch):
    w = world
    one = ask_delete(w.server, OWNER, "album", w.album_id("main", "Api/One"), name="One").json()
    assert one["state"] == "pending" and one["count"] == 3 and one["files"] == 0
    assert one["runAt"] == one["at"] + 8000  # every earlier request runs before it anyway
    again = ask_delete(w.server, OWNER, "album", w.album_id("main", "Api/One")).json()
    its_song = ask_delete(w.server, OWNER, "song", w.songs("main", "Api/One")[1]).json()
    assert again["id"] == one["id"] and its_song["id"] == one["id"]
    time.sleep(1)
    two = ask_delete(w.server, OWNER, "album", w.album_id("main", "Api/Two")).json()
    three = ask_delete(w.server, OWNER, "album", w.album_id("main", "Api/Three")).json()
    assert two["runAt"] == two["at"] + 8000
    assert three["runAt"] == max(three["at"] + 8000, two["runAt"] + 1)
    listed = [d["id"] for d in w.server.get("/api/deletes", OWNER).json()]
    assert listed[:3] == [three["id"], two["id"], one["id"]]  # newest first

    undone = w.server.request("POST", "/api/deletes/%s/undo" % one["id"], OWNER)
    assert undone.status_code == 200 and undone.json()["state"] == "undone" and undone.json()["doneAt"] > 0
    for req in (two, three):
        assert w.server.request("POST", "/api/deletes/%s/undo" % req["id"], OWNER).status_code == 200
    again = w.server.request("POST", "/api/deletes/%s/undo" % one["id"], OWNER)
    assert (again.status_code, again.json()) == (409, {"error": "Too late to undo"})
    # Past their time, undone requests have not run.
    time.sleep(max(0, three["runAt"] / 1000 + 1.5 - time.time()))
    assert len(list((w.music["main"] / "Api" / "One").glob("*.flac"))) == 3
    assert {d["id"]: d["state"] for d in w.server.get("/api/deletes", OWNER).json()}[one["id"]] == "undone"


def test_who_may_delete_and_undo(world, batch):
    w, s = world, world.server
    assert s.request("POST", "/api/deletes", None, json={"kind": "album", "id": "x"}).status_code == 401
    for creds, body, want in [
        (OWNER, {"kind": "playlist", "id": "x"}, (400, "nothing to delete")),
        (OWNER, {"kind": "album", "id": ""}, (400, "nothing to delete")),
        (OWNER, {"kind": "album", "id": "noSuchAlbum"}, (404, "Already gone from the library")),
        (BOB, {"kind": "album", "id": w.album_id("main", "Api/One")}, (403, "Only the library owner can delete")),
    ]:
        r = s.request("POST", "/api/deletes", creds, json=body)
        assert (r.status_code, r.json()) == (want[0], {"error": want[1]}), body

    # Anna may delete in her own library, and undo there.
    mine = ask_delete(s, ANNA, "album", w.album_id("anna", "Anna Artist/Undo Me"))
    assert mine.status_code == 200, mine.text
    hers = [d["id"] for d in s.get("/api/deletes", ANNA).json()]
    assert hers[0] == mine.json()["id"]
    assert hers == [d["id"] for d in s.get("/api/deletes", owner_in("anna")).json()]  # her library's list
    assert batch["only album"][0]["id"] not in hers
    # Not a request of the main library, and not the owner's request in hers.
    main_req = batch["only album"][0]["id"]
    for creds in (ANNA, BOB):
        r = s.request("POST", "/api/deletes/%s/undo" % main_req, creds)
        assert (r.status_code, r.json()) == (404, {"error": "not found"})
    r = s.request("POST", "/api/deletes/%s/undo" % mine.json()["id"], ANNA)
    assert r.status_code == 200 and r.json()["state"] == "undone"
    r = s.request("POST", "/api/deletes/nosuchid/undo", OWNER)
    assert (r.status_code, r.json()) == (404, {"error": "not found"})


# ---- what the runner did ----

@pytest.mark.parametrize("case", SAFETY)
def test_nothing_outside_the_music_folder_is_touched(world, batch, case):
    w = world
    req = finished(w, batch, case)
    kind, folder, forged = SAFETY[case]
    assert tree(w.outside) == batch["outside before"]
    assert tree(w.music["anna"] / "Anna Artist" / "Kept Album") == batch["anna kept"]
    if case == "file link":  # the link is only a name in the library: it goes, its target stays
        assert req["state"] == "done" and req["files"] == 2, req
        assert not os.path.lexists(w.music["main"] / "Linked" / "File Link")
    else:  # a song path through a folder link lies outside, whatever its spelling
        assert req["state"] == "failed" and req["files"] == 0, req
        assert req["note"].startswith("path outside the library: "), req


def test_folders_are_tidied(world, batch):
    w = world
    for case in OUTCOMES:
        req = finished(w, batch, case)
        assert req["state"] == "done", req
        assert req["files"] == len(batch["ids"][case]), req
    main = w.music["main"]
    assert not (main / "Solo").exists()  # album folder with picture and crate files, then the artist
    assert not (main / "Pair" / "Gone").exists()
    assert sorted(p.name for p in (main / "Pair" / "Stays").iterdir()) == [
        "01 Stays 1.flac", "02 Stays 2.flac", "cover.jpg"]
    assert sorted(p.name for p in (main / "Keep" / "Songs").iterdir()) == [
        "02 Songs 2.flac", "03 Songs 3.flac", "cover.jpg"]
    assert sorted(str(p.relative_to(main / "Keep" / "Sub")) for p in (main / "Keep" / "Sub").rglob("*")) == [
        "Scans", "Scans/back.jpg"]
    assert not (main / "Whole").exists()  # disc folders, album folders, then the artist folder
    assert not (w.music["anna"] / "Anna Artist" / "Anna Album").exists()
    assert (w.music["anna"] / "Anna Artist" / "Kept Album").is_dir()
    assert tree(w.outside) == batch["outside before"]


def test_deleting_one_song_keeps_the_other_songs_of_its_folder(world, batch):
    w = world
    folder = w.music["main"] / "Mixed" / "Formats"
    listed = batch["mixed listed"]
    assert len(listed) == 4 and batch["mixed in beets"] == 4  # songs to Navidrome and to beets alike
    req = finished(w, batch, "other formats")
    assert req["state"] == "done" and req["files"] == 1, req
    assert sorted(p.name for p in folder.iterdir()) == ["02 Second.wv", "03 Third.wma", "04 Fourth.oga",
                                                        "booklet.pdf"]
    assert w.missing(listed) == listed[:1]
    left = sorted(p.rsplit(b"/", 1)[1] for p, _ in beets_items(w.db("main")) if p.startswith(bytes(folder) + b"/"))
    assert left == [b"02 Second.wv", b"03 Third.wma", b"04 Fourth.oga"]
    assert {d["name"]: d for d in stored_deletes(w.server)}["other formats"]["beets"] == 1


def test_music_app_library_goes_to_the_trash(world, batch):
    w = world
    for case in ("apple cover", "apple bare"):
        assert finished(w, batch, case)["state"] == "done"
    folder = w.music["apple"] / "Apple Artist"
    assert sorted(p.name for p in (folder / "With Cover").iterdir()) == ["cover.jpg"]
    assert not (folder / "Bare").exists()
    trashed = sorted(p.name for p in (w.xdg / "Trash" / "files").iterdir())
    assert trashed == ["01 Bare 1.flac", "01 With Cover 1.flac", "02 With Cover 2.flac"]
    assert len(list((w.xdg / "Trash" / "info").glob("*.trashinfo"))) == 3


def test_beets_forgets_the_items_and_empty_albums(world, batch):
    w = world
    for case in OUTCOMES:
        finished(w, batch, case)
    main_db, music = w.db("main"), w.music["main"]
    paths = {p for p, _ in beets_items(main_db)}
    for folder in ("Solo/Only", "Pair/Gone", "Whole/A", "Keep/Sub"):
        assert not [p for p in paths if p.startswith(str(music / folder).encode())], folder
    assert not [p for p in paths if p.startswith(b"Whole/")]  # the relative ones too
    assert str(music / "Keep" / "Songs" / "02 Songs 2.flac").encode() in paths
    assert str(music / "Keep" / "Songs" / "01 Songs 1.flac").encode() not in paths
    # No orphans: every flexible attribute belongs to an item or album still there.
    for table, of in (("item_attributes", "items"), ("album_attributes", "albums")):
        assert beets_count(main_db, table, "entity_id not in (select id from %s)" % of) == 0
    assert beets_count(main_db, "albums", "id not in (select album_id from items where album_id is not null)") == 0
    assert beets_albums_of(main_db, music / "Keep" / "Songs")  # its album still has songs
    stored = {d["name"]: d for d in stored_deletes(w.server)}
    assert stored["only album"]["beets"] == 2 and stored["one song"]["beets"] == 1
    assert stored["artist"]["beets"] == 6
    assert stored["only album"]["moved"] == ["Solo/Only/01 Only 1.flac", "Solo/Only/02 Only 2.flac"]
    assert beets_items(w.db("apple")) == [] and beets_count(w.db("apple"), "albums") == 0  # trashed ones too
    anna = sorted(p.rsplit(b"/", 2)[1] for p, _ in beets_items(w.db("anna")))
    assert anna == [b"Kept Album", b"Undo Me"]


def test_navidrome_is_asked_to_rescan(world, batch):
    w = world
    for case in ("only album", "anna", "apple cover"):
        req = finished(w, batch, case)
        assert "note" not in req, req  # the songs were gone from Navidrome before the wait ended
        assert w.missing(batch["ids"][case]) == batch["ids"][case]


def test_too_late_to_undo_after_the_run(world, batch):
    req = finished(world, batch, "one of two")
    r = world.server.request("POST", "/api/deletes/%s/undo" % req["id"], OWNER)
    assert (r.status_code, r.json()) == (409, {"error": "Too late to undo"})


def test_a_download_outlives_the_deletion_of_its_file(world, batch):
    w = world
    assert finished(w, batch, "download")["state"] == "done"
    assert not (w.music["main"] / "Oro Blanco").exists()
    stream, first, size = batch["download stream"]
    rest = b"".join(stream.iter_content(1 << 20))
    assert len(first) + len(rest) == size
    assert w.server.proc.poll() is None
    assert w.server.get("/api/me", OWNER).status_code == 200


# ---- the beets lock and a restart ----

def test_waits_for_the_beets_lock_and_runs_again_after_a_restart(world, batch):
    w = world
    s = w.new_server("locked", main="second")
    folder = w.music["second"] / "Locked" / "Album"
    lock = open(s.env["BEETS_LOCK"], "a")
    fcntl.flock(lock, fcntl.LOCK_EX)
    try:
        req = ask_delete(s, OWNER, "album", w.album_id("second", "Locked/Album")).json()
        working = wait_delete(s, OWNER, req["id"], states=("working",), timeout=15)
        began = time.monotonic()
        noted = wait_delete(s, OWNER, req["id"], states=("working",), timeout=15)
        while noted.get("note") != WAITING_NOTE and time.monotonic() - began < 5:
            noted = wait_delete(s, OWNER, req["id"], states=("working",))
        assert noted.get("note") == WAITING_NOTE, noted
        assert time.monotonic() - began > 0.5  # not before the lock was waited for a while
        assert "note" not in working or working["note"] == WAITING_NOTE
        r = s.request("POST", "/api/deletes/%s/undo" % req["id"], OWNER)
        assert (r.status_code, r.json()) == (409, {"error": "Already deleting"})
        assert len(list(folder.glob("*.flac"))) == 2  # nothing is removed without the lock

        s.stop()
        assert [d["state"] for d in stored_deletes(s) if d["id"] == req["id"]] == ["working"]
        s.start()
        again = wait_delete(s, OWNER, req["id"], states=("pending", "working"), timeout=5)
        assert again["state"] in ("pending", "working")
        began = time.monotonic()
        while again.get("note") != WAITING_NOTE and time.monotonic() - began < 4:
            again = wait_delete(s, OWNER, req["id"], states=("working",))
        assert again["note"] == WAITING_NOTE, again  # ran again at once, no new grace period
    finally:
        fcntl.flock(lock, fcntl.LOCK_UN)
        lock.close()
    # The restart dropped the asker's credentials, so the server cannot ask for the rescan itself.
    deadline = time.monotonic() + 10
    while folder.exists() and time.monotonic() < deadline:
        time.sleep(0.1)
    scan(w.nd)
    done = wait_delete(s, OWNER, req["id"], timeout=15)
    assert done["state"] == "done" and done["files"] == 2, done
    assert not (w.music["second"] / "Locked").exists()
    assert not [p for p, _ in beets_items(w.db("second")) if b"/Locked/" in p]


# ---- deletes.json at start ----

def test_old_finished_requests_are_pruned_at_start(world):
    w = world
    now = int(time.time() * 1000)
    root = str(w.music["main"])

    def req(i, state, age, **extra):
        d = {"id": "old%d" % i, "kind": "song", "target": "gone%d" % i, "name": "n", "sub": "", "cover": "",
             "state": state, "at": now - age, "runAt": now - age + 8000, "count": 1, "root": root}
        d.update(extra)
        return d

    stored = [req(1, "done", 31 * DAY, doneAt=now - 31 * DAY), req(2, "failed", 31 * DAY, doneAt=now - 31 * DAY),
              req(3, "undone", 40 * DAY, doneAt=now - 31 * DAY), req(4, "pending", 31 * DAY),
              req(5, "done", 31 * DAY, doneAt=now - 29 * DAY), req(6, "done", 29 * DAY)]
    s = w.new_server("pruned", deletes=stored)
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        ids = [d["id"] for d in stored_deletes(s) or []]
        if "old1" not in ids:
            break
        time.sleep(0.1)
    assert sorted(ids) == ["old4", "old5", "old6"]
    s.stop()


@pytest.mark.parametrize("text,kept", [
    ('[{"id":"good1","kind":"album","target":"t","state":"done","at":%(now)d,"runAt":%(now)d,"count":1', []),
    ('[{"id":"bad1","kind":"album","target":"t","state":"done","at":%(now)d,"runAt":%(now)d,"count":"two"},'
     '{"id":"good1","kind":"album","target":"t","name":"Good","state":"done","at":%(now)d,"runAt":%(now)d,'
     '"doneAt":%(now)d,"count":1}]', ["good1"]),
], ids=["not json", "a wrong type"])
def test_an_unreadable_deletes_file_is_set_aside(world, text, kept):
    w = world
    text = text % {"now": int(time.time() * 1000)}
    s = w.new_server("unreadable-%d" % len(kept), deletes=text)
    aside = s.data / "deletes.json.unreadable"
    assert aside.read_text() == text
    assert "deletes.json: " in s.log()
    listed = [d["id"] for d in s.get("/api/deletes", OWNER).json()]
    assert [i for i in listed if i in kept] == kept  # no root: taken as the main library's
    if kept:
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline and not (s.data / "deletes.json").exists():
            time.sleep(0.1)
        assert "good1" in [d["id"] for d in stored_deletes(s)]
    s.stop()


# ---- a server killed in the middle of a deletion ----

def stored_request(s, req_id):
    return next(d for d in stored_deletes(s) if d["id"] == req_id)


@pytest.mark.skipif(not shutil.which("strace"), reason="needs strace")
def test_a_deletion_killed_midway_leaves_beets_holding_no_deleted_song(world, batch):
    w = world
    folder = w.music["second"] / "Killed" / "Album"
    songs = w.songs("second", "Killed/Album")
    items = [p for p, _ in beets_items(w.db("second")) if b"/Killed/" in p]
    assert len(songs) == 3 and len(items) == 3
    s = w.new_server("killed", main="second")
    s.stop()
    # Killed as it removes the third song; the first two are gone.
    s.start(wrap=["strace", "-f", "-o", "/dev/null", "-e", "inject=unlink:signal=SIGKILL:when=3"])
    req = ask_delete(s, OWNER, "album", w.album_id("second", "Killed/Album")).json()
    s.proc.wait(60)
    assert s.proc.returncode == -signal.SIGKILL
    assert sorted(p.name for p in folder.iterdir()) == ["03 Album 3.flac"]
    scan(w.nd)  # Navidrome no longer lists the two files
    assert w.missing(songs) == songs[:2]

    # Started again it finishes from deletes.json, then waits for Navidrome (no credentials to ask
    # for the rescan): killed there too, it counts nothing twice.
    s.start()
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and "beets" not in stored_request(s, req["id"]):
        time.sleep(0.1)
    waiting = stored_request(s, req["id"])
    assert waiting["state"] == "working", waiting
    assert sorted(waiting["moved"]) == ["Killed/Album/%02d Album %d.flac" % (i, i) for i in (1, 2, 3)]
    assert waiting["beets"] == 3
    s.stop(signal.SIGKILL)
    s.start()
    wait_delete(s, OWNER, req["id"], states=("working",), timeout=10)
    time.sleep(1)  # through the removal again, while Navidrome still lists the third song
    scan(w.nd)
    done = wait_delete(s, OWNER, req["id"], timeout=30)
    assert done["state"] == "done" and done["files"] == 3, done
    stored = stored_request(s, req["id"])
    assert stored["beets"] == 3 and len(stored["moved"]) == 3 and "plan" not in stored, stored
    assert not (w.music["second"] / "Killed").exists()
    assert not [p for p, _ in beets_items(w.db("second")) if b"/Killed/" in p]
    assert beets_count(w.db("second"), "albums", "id not in (select album_id from items where album_id is not null)") == 0
    s.stop()
