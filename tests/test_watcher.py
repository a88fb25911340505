"""What the server does with restored jobs at start: finished deletions mark the jobs whose albums
they emptied, and the watcher judges imports whose hand-off folders the import side took."""

import json
import time

NOW_MS = int(time.time() * 1000)


def job(id_, state, title, **extra):
    return dict({"id": id_, "kind": "album", "lib": "main", "libDir": None, "albumId": 950, "title": title,
                 "artist": "Tess Tone", "state": state, "note": "In your library", "createdAt": 1, "touched": 1,
                 "progress": 1, "got": 1, "doneAt": 1000}, **extra)


def album_folder(s, title, *names):
    d = s.music_root / "main" / "Music" / "Tess Tone" / title
    d.mkdir(parents=True, exist_ok=True)
    for n in names:
        (d / n).write_bytes(b"")
    return d


def jobs_of(s, creds, until, timeout=10):
    end = time.time() + timeout
    while True:
        r = s.get("/api/jobs", creds)
        assert r.status_code == 200, r.text
        got = {j["id"]: j for j in r.json()}
        if until(got) or time.time() > end:
            return got
        time.sleep(0.1)


def test_start_marks_deleted_albums_and_the_watcher_judges_restored_imports(make_server, admin):
    s = make_server()
    music = s.music_root / "main" / "Music"
    album_folder(s, "Record 950", "cover.jpg")  # the deletion took every song
    album_folder(s, "Record 951", "02 Bravo.mp3")  # one song is still there
    album_folder(s, "Record 952", "01 Alpha.mp3")  # filed by the import side
    jobs = [
        job("a1", "in_library", "Record 950"),
        job("b2", "in_library", "Record 951"),
        job("c3", "importing", "Record 952", doneAt=0, readyDir="c3", readyAt=NOW_MS, matched=1,
            map=[{"file": "01.flac", "i": 0, "how": "title"}],
            meta={"album": "Record 952", "albumartist": "Tess Tone", "tracks": [{"n": 1, "title": "Alpha"}]}),
    ]
    (s.data / "jobs.json").write_text(json.dumps(jobs))
    (s.data / "deletes.json").write_text(json.dumps([
        {"id": "d1", "kind": "album", "target": "x", "state": "done", "at": 2000, "runAt": 2000, "doneAt": 3000,
         "count": 2, "root": str(music), "moved": ["Tess Tone/Record 950/01 Alpha.mp3",
                                                    "Tess Tone/Record 951/01 Alpha.mp3"]}]))
    s.start()
    got = jobs_of(s, admin, lambda g: g["c3"]["state"] != "importing")
    assert (got["a1"]["state"], got["a1"]["note"], got["a1"]["doneAt"]) == ("deleted", "Deleted from your library",
                                                                            1000)
    assert (got["b2"]["state"], got["b2"]["note"]) == ("in_library", "In your library")
    assert (got["c3"]["state"], got["c3"]["note"]) == ("in_library", "In your library")
    assert "in_library: c3 - In your library" in s.log()
    # The saver writes the changes without a stop.
    end = time.time() + 5
    while time.time() < end:
        saved = {j["id"]: j["state"] for j in json.loads((s.data / "jobs.json").read_text())}
        if saved == {"a1": "deleted", "b2": "in_library", "c3": "in_library"}:
            break
        time.sleep(0.1)
    assert saved == {"a1": "deleted", "b2": "in_library", "c3": "in_library"}


def test_nothing_is_judged_while_the_music_drive_is_away(make_server, admin):
    s = make_server()
    # The Music app's folder is never made at start: left missing, it stands for a drive that is away.
    s.libraries["main"]["apple"] = True
    music = s.music_root / "main" / "Music"
    jobs = [job("a1", "in_library", "Record 950"),
            job("c3", "importing", "Record 950", doneAt=0, readyDir="c3", readyAt=NOW_MS - 3 * 3600 * 1000)]
    (s.data / "jobs.json").write_text(json.dumps(jobs))
    (s.data / "deletes.json").write_text(json.dumps([
        {"id": "d1", "kind": "album", "target": "x", "state": "done", "at": 2000, "runAt": 2000, "doneAt": 3000,
         "count": 1, "root": str(music), "moved": ["Tess Tone/Record 950/01 Alpha.mp3"]}]))
    s.start()
    time.sleep(2.5)  # at least one watcher pass
    got = jobs_of(s, admin, lambda g: True)
    assert (got["a1"]["state"], got["c3"]["state"]) == ("in_library", "importing")
    album_folder(s, "Record 950", "01 Alpha.mp3")  # the drive is back
    got = jobs_of(s, admin, lambda g: g["c3"]["state"] != "importing")
    assert (got["a1"]["state"], got["c3"]["state"], got["c3"]["note"]) == ("in_library", "in_library",
                                                                           "In your library")
