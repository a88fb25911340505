"""Adding loose files: the job's title, the folders kept below its stage folder, finishing, and the
watcher judging the import side's result while Navidrome catches up, against the real server and a
Navidrome stand-in that serves the library's music folder."""

import json
import time
import unicodedata
from urllib.parse import quote

import pytest

from conftest import own_navidrome


@pytest.fixture(scope="module")
def navidrome():
    yield from own_navidrome(lambda folder: None)


@pytest.fixture
def server(make_server, navidrome, admin):
    s = make_server()
    s.libraries = {"main": s.library("main", "Groovance", music=str(navidrome.music))}
    return s


def ok(r, status=200):
    assert r.status_code == status, r.text
    return r.json()


def add(s, creds, **body):
    return s.request("POST", "/api/imports/add", creds, json=body)


def put(s, creds, job_id, query, data=b"x"):
    return s.request("PUT", f"/api/imports/{job_id}/file?{query}", creds, data=data)


def finish(s, creds, job_id):
    return s.request("POST", f"/api/imports/{job_id}/finish", creds)


def job_now(s, creds, job_id):
    return next(j for j in ok(s.get("/api/jobs", creds)) if j["id"] == job_id)


def wait_for(what, timeout):
    end = time.time() + timeout
    while time.time() < end:
        got = what()
        if got:
            return got
        time.sleep(0.2)
    return what()


def test_titles(server, admin):
    s = server.start()
    cases = [  # (name, count, title)
        ("", 1, "1 file"),
        ("", 0, "1 file"),
        ("", 5, "5 files"),
        ("Summer Trip", 9, "Summer Trip"),
        ("x" * 200, 2, "x" * 120),
        ("\u97f3\u697d" * 70, 2, "\u97f3\u697d" * 60),
    ]
    for name, count, title in cases:
        job = ok(add(s, admin, Name=name, COUNT=count))
        assert job["title"] == title, (name, count)
        assert (job["kind"], job["albumId"], job["libDir"], job["artist"]) == ("add", "add:" + job["id"], None, "")
        assert (job["state"], job["note"], job["got"]) == ("downloading", "Copying your files…", 0)
        assert not {"want", "cover", "coverSmall", "year", "songs", "meta", "map", "readyDir", "inbox"} & set(job)
        assert (s.queue / "staging" / job["id"]).is_dir()
    assert len(ok(s.get("/api/jobs", admin))) == len(cases)  # several add jobs may run at once


def test_folders_kept_below_the_stage_folder(server, admin):
    s = server.start()
    job = ok(add(s, admin, name="Picked", count=12))
    stage = s.queue / "staging" / job["id"]
    cases = [  # (raw dir query value, file name, where it is stored below the stage folder)
        ("a/b/c/d/e", "1.mp3", "b/c/d/e/1.mp3"),
        (quote("../../x"), "2.mp3", "_/_/x/2.mp3"),
        (quote(" .. /./y"), "3.mp3", "_/_/y/3.mp3"),
        (quote("a\\b:c"), "4.mp3", "a_b_c/4.mp3"),
        ("%00z", "5.mp3", "_z/5.mp3"),
        ("%2F%2F", "6.mp3", "6.mp3"),
        (quote("\u0410\u043b\u044c\u0431\u043e\u043c/\u97f3\u697d"), "7.flac",
         "\u0410\u043b\u044c\u0431\u043e\u043c/\u97f3\u697d/7.flac"),
        ("%FF", "8.mp3", "\ufffd/8.mp3"),
        ("Art", "folder.PNG", "Art/folder.PNG"),
        # Folders named like the import side's notes in the hand-off folder.
        ("result.json", "m1.mp3", "_result.json/m1.mp3"),
        (quote("Crate.Failed/crate.json"), "m2.mp3", "_Crate.Failed/_crate.json/m2.mp3"),
        ("result.json.old", "m3.mp3", "result.json.old/m3.mp3"),
    ]
    for raw_dir, name, stored in cases:
        ok(put(s, admin, job["id"], f"name={quote(name)}&dir={raw_dir}", data=name.encode()))
        assert (stage / stored).read_bytes() == name.encode(), raw_dir
    landed = [p for p in s.base.rglob("*") if p.is_file() and p.name in {c[1] for c in cases}]
    assert len(landed) == len(cases) and all(stage in p.parents for p in landed), landed
    refusals = [  # (query, status, message)
        ("name=notes.txt&dir=a", 415, "notes.txt is not a music file"),
        ("name=9.mp3&dir=6.mp3", 500, f"mkdir {stage}/6.mp3: not a directory"),  # a file is in the way
    ]
    for query, status, message in refusals:
        r = put(s, admin, job["id"], query)
        assert (r.status_code, r.json()) == (status, {"error": message}), query
    assert job_now(s, admin, job["id"])["got"] == len(cases)
    assert not list(stage.rglob("*.part"))


def test_finish_without_files(server, admin):
    s = server.start()
    job = ok(add(s, admin, name="Nothing", count=2))
    done = ok(finish(s, admin, job["id"]))
    assert (done["state"], done["note"]) == ("failed", "No music files there")
    assert not (s.queue / "staging" / job["id"]).exists()


def test_filed_once_navidrome_lists_the_last_song(server, admin, navidrome):
    s = server.start()
    job = ok(add(s, admin, name="Summer Trip", count=2))
    ok(put(s, admin, job["id"], "name=01%20Caf%C3%A9.mp3&dir=Summer%20Trip/CD1&of=2"))
    ok(put(s, admin, job["id"], "name=cover.jpg&dir=Summer%20Trip&of=2"))
    handed = ok(finish(s, admin, job["id"]))
    assert (handed["state"], handed["note"], handed["readyDir"], handed["progress"]) == (
        "importing", "Filing your songs in the Music folder…", job["id"], 1)
    q = s.queue / "main" / "add" / job["id"]
    assert (q / "Summer Trip" / "CD1" / "01 Café.mp3").exists() and (q / "Summer Trip" / "cover.jpg").exists()
    assert not (s.queue / "staging" / job["id"]).exists()
    r = finish(s, admin, job["id"])
    assert (r.status_code, r.json()) == (404, {"error": "That import is over: start it again"})

    song = "Tess Tone/Summer/01 Café.mp3"
    (q / "result.json").write_text(json.dumps({"added": 1, "paths": ["Tess Tone/Summer/00 Intro.mp3", song],
                                               "albums": ["Tess Tone - Summer"]}))
    assert wait_for(lambda: job_now(s, admin, job["id"]).get("shownAt"), 10)
    time.sleep(4.5)  # two more watcher passes
    assert job_now(s, admin, job["id"])["state"] == "importing"

    # The stand-in keeps paths as the file system gave them: decomposed, here.
    library = navidrome.sql("select id from library where path = ?", str(navidrome.music))[0][0]
    navidrome.sql("insert into media_file (id, path, library_id, title) values ('addtest1', ?, ?, 'Café')",
                  unicodedata.normalize("NFD", song), library)
    done = wait_for(lambda: (j := job_now(s, admin, job["id"]))["state"] != "importing" and j, 10)
    assert (done["state"], done["note"], done["artist"], done["title"]) == (
        "in_library", "Added 1 song", "Tess Tone", "Summer")
    assert done["doneAt"] >= done["shownAt"] and not q.exists()
    assert "in_library: Tess Tone - Summer - Added 1 song" in s.log()
