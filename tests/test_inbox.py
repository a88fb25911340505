"""The Import folder: what is listed and how, importing a folder (the copy, the match, the refusals),
and the used files moving to _Imported once the songs reached the library."""

import time

import pytest

from conftest import creds_for

TITLES = ["Alpha", "Bravo", "Charlie"]

# Guesses the folder's name as the album; matches the staged files to the tracks in name order.
MATCHER = """import sys, json, os
cmd, folder = sys.argv[1], sys.argv[2]
if cmd == "inspect":
    print(json.dumps({"artist": "Guess", "album": os.path.basename(folder)}))
else:
    tracks = json.loads(sys.stdin.read())["tracks"]
    files = sorted(os.listdir(folder))
    pairs = list(zip(files, tracks))
    print(json.dumps({"files": [{"file": f, "i": t["i"], "how": "order"} for f, t in pairs],
                      "left": files[len(pairs):]}))
"""


def album(album_id, title, tracks=TITLES, artist="Tess Tone"):
    people = {"id": 77, "name": artist}
    return {"id": album_id, "title": title, "artist": people, "release_date": "2019-03-01", "record_type": "album",
            "tracks": {"data": [{"id": album_id * 100 + i, "title": t, "duration": 2, "artist": people}
                                for i, t in enumerate(tracks)]}}


@pytest.fixture(scope="module")
def friend(navidrome):
    if not navidrome.sql("select 1 from user where user_name = 'friend'"):
        navidrome.add_user("friend", "friend-password")
    return creds_for("friend", "friend-password")


@pytest.fixture
def server(make_server, admin, friend, catalogue):
    catalogue.reset()
    for n in range(950, 960):
        catalogue.rule(path=f"/deezer/album/{n}", json=album(n, f"Record {n}"))
    s = make_server()
    s.users = {"friend": {"lib": "main"}}
    (s.code / "import").mkdir(parents=True)
    (s.code / "import" / "match.py").write_text(MATCHER)
    s.inbox.mkdir(parents=True)
    s.start(**catalogue.env)
    return s


def put(s, *paths):
    for p in paths:
        f = s.inbox / p
        f.parent.mkdir(parents=True, exist_ok=True)
        f.write_text(p)


def ok(r, status=200):
    assert r.status_code == status, r.text
    return r.json()


def refused(r, status, message):
    assert (r.status_code, r.json()) == (status, {"error": message})


def job_of(s, creds, job_id, until, timeout=15):
    end = time.time() + timeout
    while True:
        job = next(j for j in ok(s.get("/api/jobs", creds)) if j["id"] == job_id)
        if until(job) or time.time() > end:
            return job
        time.sleep(0.1)


def test_what_is_listed(server, admin, tmp_path):
    s = server
    put(s, "loose.mp3", "notes.txt", "Album/CD1/01.flac", "Album/CD2/01.flac", "Album/CD2/02.flac", "CD1/01.flac",
        "a/b/c/d/four.mp3", "a/b/c/d/e/five.mp3", "_Imported/Old/x.mp3", ".hidden/x.mp3", "Album 10/x.mp3",
        "Album 9/x.mp3")
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / "elsewhere" / "x.mp3").write_text("x")
    (s.inbox / "Linked").symlink_to(tmp_path / "elsewhere")
    (s.inbox / "linked.mp3").symlink_to(tmp_path / "elsewhere" / "x.mp3")
    items = ok(s.get("/api/inbox", admin))
    shown = [(i["folder"], i["name"], i["count"], i["album"]) for i in items]
    assert shown == [
        ("", "Loose songs", 1, "Import"),
        ("a/b/c/d", "d", 1, "d"),
        ("Album", "Album", 3, "CD1"),  # the guess looks at the folder of the first file
        ("Album 9", "Album 9", 1, "Album 9"),
        ("Album 10", "Album 10", 1, "Album 10"),
        ("CD1", "CD1", 1, "CD1"),
    ]
    assert list(items[0]) == ["folder", "name", "count", "artist", "album", "busy"]
    assert all(i["artist"] == "Guess" and i["busy"] is False for i in items)


def test_at_most_200_folders_are_listed(server, admin):
    s = server
    put(s, *[f"F{n:03d}/x.mp3" for n in range(250)])
    items = ok(s.get("/api/inbox", admin))
    assert len(items) == 200
    assert items[-1]["folder"] == "F199"


def test_only_the_owner_uses_the_import_folder(server, admin, friend):
    s = server
    put(s, "Album/01.flac")
    assert ok(s.get("/api/inbox", friend)) == []
    refused(s.request("POST", "/api/inbox", friend, json={"folder": "Album", "albumId": 950}), 403,
            "Only the owner can use the Import folder")
    refused(s.request("POST", "/api/inbox", admin, json={"folder": "Gone", "albumId": 950}), 404,
            "That folder is no longer in Import")
    refused(s.request("POST", "/api/inbox", admin, json={"folder": "../Album", "albumId": 950}), 404,
            "That folder is no longer in Import")
    assert [p.name for p in (s.queue / "staging").iterdir()] == []


def files_as_the_import_side_does(s, handed, record):
    """The album's songs appear in the music folder and the hand-off folder goes."""
    music = s.music_root / "main" / "Music" / "Tess Tone" / record
    music.mkdir(parents=True)
    for n, title in enumerate(TITLES, 1):
        (music / f"{n:02d} {title}.mp3").write_bytes(b"")
    for p in handed.iterdir():
        p.unlink()
    handed.rmdir()


def test_import_copy_match_and_move_to_imported(server, admin):
    s = server
    put(s, "Album/CD1/01.flac", "Album/CD1/02.flac", "Album/CD2/01.flac", "Album/zz bonus.flac", "Album/notes.txt",
        "Other/01.flac")
    job = ok(s.request("POST", "/api/inbox", admin, json={"folder": "Album", "albumID": 950}))
    assert (job["inbox"], job["albumId"], job["kind"]) == ("Album", 950, "album")
    refused(s.request("POST", "/api/inbox", admin, json={"folder": "Album", "albumId": 951}), 409,
            "Already importing that folder")
    # Another folder for the same album: the album's own refusal.
    refused(s.request("POST", "/api/inbox", admin, json={"folder": "Other", "albumId": 950}), 409,
            "Already importing this album")
    assert [j["id"] for j in ok(s.get("/api/jobs", admin))] == [job["id"]]  # no second job was made

    job = job_of(s, admin, job["id"], lambda j: j["state"] != "downloading")
    assert job["state"] == "importing", job
    assert (job["got"], job["matched"], job["left"]) == (4, 3, ["zz bonus.flac"])
    assert job["inboxFiles"] == ["Album/zz bonus.flac", "Album/CD1/01.flac", "Album/CD1/02.flac", "Album/CD2/01.flac"]
    handed = s.queue / "main" / "ready" / job["readyDir"]
    assert sorted(p.name for p in handed.iterdir()) == ["1-01.flac", "1-02.flac", "2-01.flac"]
    assert (s.inbox / "Album" / "CD1" / "01.flac").exists()  # copied, not moved
    assert next(i for i in ok(s.get("/api/inbox", admin)) if i["folder"] == "Album")["busy"] is True

    # The import side files the songs and removes the hand-off folder.
    files_as_the_import_side_does(s, handed, "Record 950")
    job = job_of(s, admin, job["id"], lambda j: j["state"] != "importing")
    assert job["state"] == "in_library", job
    imported = s.inbox / "_Imported" / "Album"
    assert sorted(str(p.relative_to(imported)) for p in imported.rglob("*.flac")) == [
        "CD1/01.flac", "CD1/02.flac", "CD2/01.flac"]
    assert (s.inbox / "Album" / "zz bonus.flac").exists()  # left out: stays, and so does its folder
    assert not (s.inbox / "Album" / "CD1").exists() and not (s.inbox / "Album" / "CD2").exists()
    assert [i["folder"] for i in ok(s.get("/api/inbox", admin))] == ["Album", "Other"]


def test_a_file_that_cannot_be_copied_fails_the_job(server, admin):
    s = server
    # Both become "1-01.flac" in the job: the second copy would overwrite the first.
    put(s, "Album/1-01.flac", "Album/CD1/01.flac")
    job = ok(s.request("POST", "/api/inbox", admin, json={"folder": "Album", "albumId": 952}))
    job = job_of(s, admin, job["id"], lambda j: j["state"] != "downloading")
    assert job["state"] == "failed"
    assert job["note"].startswith("open ") and job["note"].endswith("1-01.flac: file exists"), job["note"]
    assert not (s.queue / "staging" / job["id"]).exists()
    assert sorted(str(p.relative_to(s.inbox)) for p in s.inbox.rglob("*.flac")) == ["Album/1-01.flac",
                                                                                   "Album/CD1/01.flac"]


def test_loose_songs_import_and_leave_the_import_folder_in_place(server, admin):
    s = server
    put(s, "01 a.mp3", "02 b.mp3", "03 c.mp3", "notes.txt")
    job = ok(s.request("POST", "/api/inbox", admin, json={"folder": "", "albumId": 953}))
    assert (job["inbox"], job["state"], job["note"]) == ("", "downloading", "Copying your files…")
    job = job_of(s, admin, job["id"], lambda j: j["state"] != "downloading")
    assert (job["state"], job["matched"], job["inboxFiles"]) == ("importing", 3, ["01 a.mp3", "02 b.mp3", "03 c.mp3"])
    handed = s.queue / "main" / "ready" / job["readyDir"]
    files_as_the_import_side_does(s, handed, "Record 953")
    job = job_of(s, admin, job["id"], lambda j: j["state"] != "importing")
    assert job["state"] == "in_library", job
    assert sorted(p.name for p in s.inbox.iterdir()) == ["_Imported", "notes.txt"]
    assert sorted(p.name for p in (s.inbox / "_Imported").iterdir()) == ["01 a.mp3", "02 b.mp3", "03 c.mp3"]
