"""Starting album imports and receiving their files, against the real server and the catalogue
stand-in: the tracks wanted, fill jobs, replacing earlier jobs, and the file route's guards (names,
types, room, two files of one name, cut-off and failed uploads)."""

import http.client
import json
import resource
import signal
import threading
import time
from urllib.parse import quote

import pytest

from conftest import creds_for, header_for

TITLES = ["Alpha", "Bravo", "Charlie", "Delta", "Echo", "Foxtrot", "Golf", "Hotel", "India", "Juliett"]
HIDDEN_KEYS = {"matched", "byOrder", "logFrom", "readyAt", "shownAt", "doneAt", "fallback", "readyDir", "map",
               "meta", "left", "inbox", "inboxFiles"}


def album(album_id, title, release_date="2019-03-01", tracks=TITLES, artist="Tess Tone"):
    people = {"id": 77, "name": artist}
    return {"id": album_id, "title": title, "artist": people, "cover_xl": f"http://img/{album_id}-xl.jpg",
            "cover_big": f"http://img/{album_id}-big.jpg", "cover_medium": f"http://img/{album_id}-m.jpg",
            "release_date": release_date, "record_type": "album", "label": "Test Label",
            "tracks": {"data": [{"id": album_id * 100 + i, "title": t, "duration": 100 + i, "artist": people}
                                for i, t in enumerate(tracks)]}}


@pytest.fixture(scope="module")
def people(navidrome, admin):
    if not navidrome.sql("select 1 from user where user_name = 'kid'"):
        navidrome.add_user("kid", "kid-password")
    return {"owner": admin, "kid": creds_for("kid", "kid-password")}


@pytest.fixture
def server(make_server, people, catalogue):
    catalogue.reset()
    for n in range(900, 912):
        catalogue.rule(path=f"/deezer/album/{n}", json=album(n, f"Record {n}"))
    catalogue.rule(path="/deezer/album/920", json=album(920, "Undated", release_date=""))
    s = make_server()
    s.users = {"kid": {"lib": "main", "wishOnly": True}}
    s.start_env = catalogue.env
    return s


def start(s, **kw):
    return s.start(**{**s.start_env, **kw})


def ok(r, status=200):
    assert r.status_code == status, r.text
    return r.json()


def refused(r, status, message):
    assert (r.status_code, r.json()) == (status, {"error": message})


def begin(s, creds, **body):
    return s.request("POST", "/api/imports", creds, json=body)


def put(s, creds, job_id, name, data=b"x", **query):
    q = "&".join([f"name={quote(name, safe='')}"] + [f"{k}={quote(str(v), safe='')}" for k, v in query.items()])
    return s.request("PUT", f"/api/imports/{job_id}/file?{q}", creds, data=data)


def stage(s, job_id):
    return s.queue / "staging" / job_id


def saved_jobs(s, until):
    """jobs.json once `until(jobs)` holds (the saver writes about 300 ms after a change)."""
    end = time.time() + 5
    while True:
        p = s.data / "jobs.json"
        jobs = json.loads(p.read_text()) if p.exists() else []
        if until(jobs) or time.time() > end:
            return jobs
        time.sleep(0.1)


class Streaming:
    """A PUT whose body the test sends piece by piece."""

    def __init__(self, s, creds, job_id, name, length, **query):
        self.conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=15)
        q = "&".join([f"name={quote(name, safe='')}"] + [f"{k}={v}" for k, v in query.items()])
        self.conn.putrequest("PUT", f"/api/imports/{job_id}/file?{q}", skip_accept_encoding=True)
        self.conn.putheader("Content-Length", str(length))
        for k, v in header_for(creds).items():
            self.conn.putheader(k, v)
        self.conn.endheaders()

    def send(self, data):
        self.conn.send(data)

    def answer(self):
        r = self.conn.getresponse()
        return r.status, json.loads(r.read())

    def cut(self):
        if self.conn.sock is not None:
            self.conn.sock.close()
        self.conn.close()


def wait_for(what, timeout=10):
    end = time.time() + timeout
    while time.time() < end:
        if what():
            return True
        time.sleep(0.02)
    return False


def test_tracks_wanted_year_and_meta(server, people):
    s = start(server)
    owner = people["owner"]
    cases = [
        (900, None, list(range(10))),
        (901, [3, 1, 3, 99, -1], [3, 1]),
    ]
    for album_id, tracks, want in cases:
        body = {"albumId": album_id} if tracks is None else {"AlbumID": str(album_id), "Tracks": tracks}
        job = ok(begin(s, owner, **body))
        assert job["want"] == want, album_id
        assert job["songs"] == [TITLES[i] for i in want]
        assert (job["kind"], job["libDir"], job["state"], job["note"]) == ("album", None, "downloading",
                                                                          "Copying your files…")
        assert job["albumId"] == album_id and job["title"] == f"Record {album_id}" and job["artist"] == "Tess Tone"
        assert job["cover"] == f"http://img/{album_id}-xl.jpg" and job["coverSmall"] == f"http://img/{album_id}-m.jpg"
        assert job["year"] == "2019" and job["progress"] == 0 and job["got"] == 0
        assert not HIDDEN_KEYS & set(job), job
        assert stage(s, job["id"]).is_dir()

    dated = ok(begin(s, owner, albumId=902))
    undated = ok(begin(s, owner, albumId=920))
    assert "year" not in undated
    saved = {j["id"]: j for j in saved_jobs(s, lambda jobs: len(jobs) == 4)}
    meta = saved[dated["id"]]["meta"]
    assert (meta["year"], meta["date"], meta["cover"]) == (2019, "2019-03-01", "http://img/902-xl.jpg")
    assert [t["n"] for t in meta["tracks"]] == list(range(1, 11))
    blank = saved[undated["id"]]["meta"]
    assert blank["year"] is None and blank["date"] is None


def test_a_catalogue_failure_is_the_answer_and_leaves_nothing(server, people, catalogue):
    catalogue.rule(path="/deezer/album/913", json={"error": {"type": "DataException", "message": "no data"}})
    s = start(server)
    owner = people["owner"]
    cases = [  # (album id, status, message)
        ("abc", 404, "No such album"),
        (913, 500, "Deezer: no data"),
    ]
    for album_id, status, message in cases:
        for _ in range(2):  # asked again: the failed start is not left under way
            refused(begin(s, owner, albumId=album_id), status, message)
    assert ok(s.get("/api/jobs", owner)) == []
    assert not (s.queue / "staging").exists() or not list((s.queue / "staging").iterdir())


def test_already_importing_the_album(server, people, catalogue):
    s = start(server)
    owner = people["owner"]
    # The catalogue answers slowly, so both requests are under way at once.
    catalogue.rule(path="/deezer/album/903", json=album(903, "Slow"), delay=1)
    answers = []
    threads = [threading.Thread(target=lambda: answers.append(begin(s, owner, albumId=903))) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(r.status_code for r in answers) == [200, 409]
    refused(next(r for r in answers if r.status_code == 409), 409, "Already importing this album")
    refused(begin(s, owner, albumId=903), 409, "Already importing this album")  # while it is active
    assert len(ok(s.get("/api/jobs", owner))) == 1


def test_the_library_has_some_or_all_of_the_songs(server, people):
    s = start(server)
    owner = people["owner"]
    folder = s.music_root / "main" / "Music" / "Tess Tone" / "Record 904"
    folder.mkdir(parents=True)
    for i in (0, 2, 5):
        (folder / f"{i + 1:02d} {TITLES[i]}.mp3").write_bytes(b"")
    fill = ok(begin(s, owner, albumId=904))
    assert (fill["kind"], fill["libDir"]) == ("fill", "Tess Tone/Record 904")
    assert fill["want"] == [1, 3, 4, 6, 7, 8, 9]
    assert fill["songs"] == [TITLES[i] for i in fill["want"]]
    saved = saved_jobs(s, lambda jobs: jobs and "meta" in jobs[0])
    assert len(saved[0]["meta"]["tracks"]) == 10

    for i in range(10):
        (folder / f"{i + 1:02d} {TITLES[i]}.mp3").write_bytes(b"")
    before = sorted((s.queue / "staging").iterdir())
    folder.rename(folder.parent / "Record 905")
    refused(begin(s, owner, albumId=905), 409, "The library already has those songs")
    refused(begin(s, owner, albumId=906, tracks=[]), 409, "The library already has those songs")
    assert sorted((s.queue / "staging").iterdir()) == before


def test_an_earlier_finished_job_is_replaced_and_its_files_dropped(server, people):
    s = server
    old = {"id": "lq0old000001", "kind": "album", "lib": "main", "libDir": None, "albumId": 907,
           "title": "Record 907", "artist": "Tess Tone", "state": "in_library", "note": "Done", "createdAt": 1,
           "touched": 1, "progress": 1, "got": 3, "readyDir": "Tess Tone - Record 907 (lq0old000001)"}
    other = dict(old, id="lq0other0002", albumId=908, readyDir="Tess Tone - Record 908 (lq0other0002)")
    s.data.mkdir(parents=True, exist_ok=True)
    (s.data / "jobs.json").write_text(json.dumps([old, other]))
    handed = s.queue / "main" / "ready"
    for j in (old, other):
        (handed / j["readyDir"]).mkdir(parents=True)
        (handed / j["readyDir"] / "01.mp3").write_bytes(b"x")
    start(s)
    owner = people["owner"]
    new = ok(begin(s, owner, albumId=907))
    assert [j["id"] for j in ok(s.get("/api/jobs", owner))] == [new["id"], other["id"]]
    assert wait_for(lambda: not (handed / old["readyDir"]).exists())
    assert (handed / other["readyDir"] / "01.mp3").exists()


def test_a_job_at_work_is_not_replaced_under_another_spelling_of_its_album_id(server, people, catalogue):
    catalogue.rule(path="/deezer/album/0909", json=album(909, "Record 909"))
    s = start(server)
    owner = people["owner"]
    first = ok(begin(s, owner, albumId=909))
    ok(put(s, owner, first["id"], "01 Alpha.flac"))
    second = ok(begin(s, owner, albumId="0909"))
    assert [j["id"] for j in ok(s.get("/api/jobs", owner))] == [second["id"], first["id"]]
    assert (stage(s, first["id"]) / "01 Alpha.flac").exists()
    assert ok(put(s, owner, first["id"], "02 Bravo.flac"))["got"] == 2


def test_wish_only_caller_is_refused(server, people):
    s = start(server)
    wish_text = "Add it to your wishlist, or tap \u201cI bought this\u201d and it will be added for you"
    refused(begin(s, people["kid"], albumId=900), 403, wish_text)
    refused(put(s, people["kid"], "abc", "01.flac"), 403, wish_text)
    assert ok(s.get("/api/jobs", people["owner"])) == []


def test_files_count_and_show_progress(server, people):
    s = start(server)
    owner = people["owner"]
    job = ok(begin(s, owner, albumId=900))
    cases = [  # (name, of, progress, note)
        ("01 Alpha.flac", 0, 1, "Copying your files: 1 of 1"),
        ("02 Bravo.mp3", None, 1, "Copying your files: 2 of 2"),
        ("03 Charlie.MP3", 4, 0.75, "Copying your files: 3 of 4"),
        ("04 Delta.m4a", "abc", 1, "Copying your files: 4 of 4"),
        ("05 Echo.flac", "+10", 0.5, "Copying your files: 5 of 10"),
    ]
    for name, of, progress, note in cases:
        query = {} if of is None else {"of": of}
        got = ok(put(s, owner, job["id"], name, data=name.encode(), **query))
        assert (got["progress"], got["note"]) == (progress, note), name
        assert not HIDDEN_KEYS & set(got)
        assert (stage(s, job["id"]) / name).read_bytes() == name.encode()
    assert got["got"] == 5 and got["touched"] >= job["touched"]
    assert not list(stage(s, job["id"]).glob("*.part"))


def test_names_and_types(server, people):
    s = start(server)
    owner = people["owner"]
    job = ok(begin(s, owner, albumId=900))
    cases = [  # (name as sent, stored as, or the refusal)
        ("../a:b.mp3", "__a_b.mp3"),
        ("..\\..\\c.mp3", "__.._c.mp3"),
        ("x\x00y.flac", "x_y.flac"),
        ("\u0416\u0443\u043a.ogg", "\u0416\u0443\u043a.ogg"),
        ("\u97f3" * 200 + ".opus", "\u97f3" * 81 + ".opus"),
        ("a" * 296 + ".mp3", "a" * 176 + ".mp3"),  # the last 180 characters
        ("cover.jpg", (415, "cover.jpg is not a music file")),
        ("notes.txt", (415, "notes.txt is not a music file")),
        ("", (415, "That file is not a music file")),
        ("..", (415, "_ is not a music file")),
        ("..\\a:b.mp3", (409, "Two files are called __a_b.mp3")),  # the same name once cleaned
    ]
    for sent, want in cases:
        r = put(s, owner, job["id"], sent)
        if isinstance(want, tuple):
            refused(r, *want)
        else:
            assert r.status_code == 200, (sent, r.text)
            assert (stage(s, job["id"]) / want).exists(), sent
    stored = [p for p in (s.queue / "staging").rglob("*") if p.is_file()]
    assert all(p.parent == stage(s, job["id"]) for p in stored), stored
    assert len(stored) == 6

    # Bytes that are not UTF-8 neither crash the server nor leave the stage folder.
    r = s.request("PUT", f"/api/imports/{job['id']}/file?name=%2E%2E%2F%FF%FE.mp3", owner, data=b"z")
    assert ok(r)["got"] == 7
    assert (stage(s, job["id"]) / "__\ufffd\ufffd.mp3").read_bytes() == b"z"


def test_two_files_of_one_name_at_once(server, people):
    s = start(server)
    owner = people["owner"]
    albums = ok(begin(s, owner, albumId=900))
    adds = ok(s.request("POST", "/api/imports/add", owner, json={"name": "Loose", "count": 3}))
    for job, second in ((albums, (409, {"error": "Two files are called 01.flac"})), (adds, 200)):
        first = Streaming(s, owner, job["id"], "01.flac", 20000)
        first.send(b"a" * 1000)
        assert wait_for(lambda: (stage(s, job["id"]) / "01.flac.part").exists())
        r = put(s, owner, job["id"], "01.flac", data=b"b")
        if job is albums:
            assert (r.status_code, r.json()) == second
        else:
            assert r.status_code == 200
            assert (stage(s, job["id"]) / "disc 2" / "01.flac").read_bytes() == b"b"
        first.send(b"a" * 19000)
        status, body = first.answer()
        assert status == 200 and body["state"] == "downloading"
        assert (stage(s, job["id"]) / "01.flac").read_bytes() == b"a" * 20000
    ok(put(s, owner, adds["id"], "01.flac", data=b"c"))
    assert (stage(s, adds["id"]) / "disc 3" / "01.flac").read_bytes() == b"c"
    assert [j["got"] for j in ok(s.get("/api/jobs", owner))] == [3, 1]


def test_bodies_of_a_stated_length_and_chunked_bodies_land_whole(server, people):
    s = start(server)
    owner = people["owner"]
    job = ok(begin(s, owner, albumId=900))
    big = bytes(range(256)) * 12289  # a little over 3 MiB, not a multiple of any buffer
    ok(put(s, owner, job["id"], "01 Alpha.flac", data=big))
    ok(put(s, owner, job["id"], "02 Bravo.flac", data=(big[i:i + 70000] for i in range(0, len(big), 70000))))
    for name in ("01 Alpha.flac", "02 Bravo.flac"):
        assert (stage(s, job["id"]) / name).read_bytes() == big, name


def test_an_upload_cut_off_leaves_nothing_and_does_not_count(server, people):
    s = start(server)
    owner = people["owner"]
    job = ok(begin(s, owner, albumId=900))
    up = Streaming(s, owner, job["id"], "01 Alpha.flac", 1_000_000)
    up.send(b"a" * 100_000)
    assert wait_for(lambda: (stage(s, job["id"]) / "01 Alpha.flac.part").exists())
    up.cut()
    assert wait_for(lambda: not list(stage(s, job["id"]).iterdir()))
    assert ok(s.get("/api/jobs", owner))[0]["got"] == 0
    # The name is free again: the client may send the file once more.
    assert ok(put(s, owner, job["id"], "01 Alpha.flac", data=b"whole"))["got"] == 1


def test_refusals_are_read_by_a_client_still_sending(server, people):
    s = start(server)
    owner = people["owner"]
    job = ok(begin(s, owner, albumId=900))
    # More than twice the free space announced: refused before anything is written.
    up = Streaming(s, owner, job["id"], "01 Alpha.flac", 10 ** 18)
    up.send(b"a" * 65536)
    assert up.answer() == (507, {"error": "Not enough room on the music drive"})
    up.cut()
    # A client that reads only once it has sent everything, as browsers do, gets the refusal of a
    # body well past what the connection would discard on its own.
    size = 64 << 20
    up = Streaming(s, owner, job["id"], "big.txt", size)
    chunk = b"x" * (1 << 20)
    for _ in range(size // len(chunk)):
        up.send(chunk)
    assert up.answer() == (415, {"error": "big.txt is not a music file"})
    assert not list(stage(s, job["id"]).iterdir())
    refused(put(s, owner, "lq0nosuch0001", "01.flac"), 404, "That import is over: start it again")


def test_a_failed_write_answers_its_error_and_leaves_no_part_file(server, people):
    def small_files():
        # A file size limit stands in for a full disk: writes past it fail with EFBIG.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))

    s = start(server, preexec=small_files)
    owner = people["owner"]
    job = ok(begin(s, owner, albumId=900))
    r = put(s, owner, job["id"], "01 Alpha.flac", data=b"a" * (3 << 20))
    assert r.status_code == 500
    assert r.json()["error"].startswith(f"write {stage(s, job['id'])}/01 Alpha.flac.part: ")
    assert "too large" in r.json()["error"]
    assert not list(stage(s, job["id"]).iterdir())
    assert ok(s.get("/api/jobs", owner))[0]["got"] == 0


def test_a_file_after_the_job_left_downloading(server, people):
    s = start(server)
    owner = people["owner"]
    job = ok(begin(s, owner, albumId=900))
    ok(put(s, owner, job["id"], "01 Alpha.flac"))
    assert s.stop() == 0
    start(s)  # the interrupted upload fails at start
    assert ok(s.get("/api/jobs", owner))[0]["state"] == "failed"
    refused(put(s, owner, job["id"], "02 Bravo.flac"), 404, "That import is over: start it again")


def test_a_server_killed_during_an_upload_leaves_no_part_of_it(server, people):
    s = start(server)
    owner = people["owner"]
    job = ok(begin(s, owner, albumId=900))
    ok(put(s, owner, job["id"], "01 Alpha.flac"))
    assert saved_jobs(s, lambda jobs: jobs and jobs[0]["got"] == 1)[0]["got"] == 1
    up = Streaming(s, owner, job["id"], "02 Bravo.flac", 1_000_000)
    up.send(b"a" * 100_000)
    assert wait_for(lambda: (stage(s, job["id"]) / "02 Bravo.flac.part").exists())
    assert s.stop(signal.SIGKILL) == -signal.SIGKILL
    up.cut()
    start(s)
    listed = ok(s.get("/api/jobs", owner))
    assert (listed[0]["state"], listed[0]["note"]) == ("failed", "Interrupted: import the files again")
    assert list((s.queue / "staging").iterdir()) == []
    refused(put(s, owner, job["id"], "02 Bravo.flac"), 404, "That import is over: start it again")
