"""Finishing an album import: the matcher script run on the job's files, its answer checked, the
left-out files removed, the fill crate written and the folder handed to the import queue; and
every way a matcher can fail."""

import json
import shutil
import subprocess
import threading
import time
from pathlib import Path
from urllib.parse import quote

import pytest

from conftest import ROOT

TITLES = ["Alpha", "Bravo", "Charlie"]


def album(album_id, title, tracks=TITLES, artist="Tess Tone"):
    people = {"id": 77, "name": artist}
    return {"id": album_id, "title": title, "artist": people, "cover_xl": f"http://img/{album_id}-xl.jpg",
            "cover_medium": f"http://img/{album_id}-m.jpg", "release_date": "2019-03-01", "record_type": "album",
            "tracks": {"data": [{"id": album_id * 100 + i, "title": t, "duration": 2, "artist": people,
                                 "isrc": f"ISRC{album_id}{i}"} for i, t in enumerate(tracks)]}}


@pytest.fixture
def server(make_server, admin, catalogue):
    catalogue.reset()
    for n in range(930, 960):
        catalogue.rule(path=f"/deezer/album/{n}", json=album(n, f"Record {n}"))
    s = make_server()
    s.libraries["main"]["beetsLog"] = str(s.base / "beets.log")
    (s.code / "import").mkdir(parents=True, exist_ok=True)
    s.start(**catalogue.env)
    return s


def matcher(s, body):
    """A fake import/match.py for the server: `body` runs with sys, json, os imported."""
    (s.code / "import" / "match.py").write_text("import sys, json, os, time\n" + body + "\n")


def ok(r, status=200):
    assert r.status_code == status, r.text
    return r.json()


def upload(s, creds, album_id, names, data=b"x"):
    job = ok(s.request("POST", "/api/imports", creds, json={"albumId": album_id}))
    for name in names:
        ok(s.request("PUT", f"/api/imports/{job['id']}/file?name={quote(name, safe='')}&of={len(names)}", creds,
                     data=data if isinstance(data, bytes) else data[name]))
    return job


def finish(s, creds, job_id):
    return s.request("POST", f"/api/imports/{job_id}/finish", creds)


def saved(s, job_id, until=lambda j: True):
    end = time.time() + 5
    while True:
        p = s.data / "jobs.json"
        jobs = {j["id"]: j for j in json.loads(p.read_text())} if p.exists() else {}
        if (job_id in jobs and until(jobs[job_id])) or time.time() > end:
            return jobs.get(job_id)
        time.sleep(0.1)


ANSWER = """sys.stdin.read()
print(json.dumps({"files": [{"file": "a.mp3", "i": 0, "how": "tags"}, {"file": "b.mp3", "i": 2, "how": "order"}],
                  "left": ["c.mp3", "d.mp3"]}))"""


@pytest.mark.parametrize("log", ["skip /earlier/folder\n", None])
def test_a_good_answer_hands_the_matched_files_on(server, admin, log):
    s = server
    if log is not None:
        (s.base / "beets.log").write_text(log)
    matcher(s, ANSWER)
    job = upload(s, admin, 930, ["a.mp3", "b.mp3", "c.mp3", "d.mp3"])
    done = ok(finish(s, admin, job["id"]))
    ready_dir = f"Tess Tone - Record 930 ({job['id']})"
    assert (done["state"], done["note"]) == ("importing", "Tagging, adding artwork and converting to 256k MP3…")
    assert (done["matched"], done["byOrder"], done["left"], done["readyDir"]) == (2, 1, ["c.mp3", "d.mp3"], ready_dir)
    assert done["progress"] == 1 and done["readyAt"] > 0
    assert done.get("logFrom") == (len(log) if log else None)
    assert "map" not in done and "meta" not in done
    handed = s.queue / "main" / "ready" / ready_dir
    assert sorted(p.name for p in handed.iterdir()) == ["a.mp3", "b.mp3"]
    assert not (s.queue / "staging" / job["id"]).exists()
    stored = saved(s, job["id"], lambda j: "map" in j)
    assert stored["map"] == [{"file": "a.mp3", "i": 0, "how": "tags"}, {"file": "b.mp3", "i": 2, "how": "order"}]
    assert f"import: {ready_dir} 2 matched, 2 left out" in s.log()
    # Over: a second finish, a file that still arrives, and any finish of an unknown job.
    late = f"/api/imports/{job['id']}/file?name=e.mp3"
    for method, path in (("POST", f"/api/imports/{job['id']}/finish"), ("PUT", late),
                         ("POST", "/api/imports/nosuchjob/finish")):
        r = s.request(method, path, admin, data=b"x")
        assert (r.status_code, r.json()) == (404, {"error": "That import is over: start it again"}), path
    assert not (handed / "e.mp3").exists()


def test_the_matcher_gets_the_wanted_tracks(server, admin):
    s = server
    matcher(s, """open(os.path.join(os.path.dirname(sys.argv[2]), "input.json"), "w").write(
    json.dumps({"args": sys.argv[1:2], "input": json.loads(sys.stdin.read())}))
print(json.dumps({"files": [{"file": "a.mp3", "i": 2, "how": "tags"}]}))""")
    job = ok(s.request("POST", "/api/imports", admin, json={"albumId": 931, "tracks": [2, 0]}))
    ok(s.request("PUT", f"/api/imports/{job['id']}/file?name=a.mp3", admin, data=b"x"))
    ok(finish(s, admin, job["id"]))
    said = json.loads((s.queue / "staging" / "input.json").read_text())
    assert said["args"] == ["match"]
    assert said["input"] == {"total": 3, "tracks": [
        {"i": 2, "n": 3, "title": "Charlie", "artist": "Tess Tone", "isrc": "ISRC9312", "duration": 2},
        {"i": 0, "n": 1, "title": "Alpha", "artist": "Tess Tone", "isrc": "ISRC9310", "duration": 2}]}
    assert list(said["input"]["tracks"][0]) == ["i", "n", "title", "artist", "isrc", "duration"]


def test_a_fill_job_gets_its_crate(server, admin):
    s = server
    folder = s.music_root / "main" / "Music" / "Tess Tone" / "Record 932"
    folder.mkdir(parents=True)
    (folder / "01 Alpha.mp3").write_bytes(b"")
    matcher(s, """sys.stdin.read()
print(json.dumps({"files": [{"file": "c.mp3", "i": 2, "how": "tags"}, {"file": "b.mp3", "i": 1, "how": "tags"}]}))""")
    job = upload(s, admin, 932, ["b.mp3", "c.mp3"])
    assert job["kind"] == "fill"
    done = ok(finish(s, admin, job["id"]))
    assert (done["state"], done["note"]) == ("importing", "Adding 2 songs to the album…")
    crate_file = s.queue / "main" / "fill" / done["readyDir"] / "crate.json"
    text = crate_file.read_text()
    crate = json.loads(text)
    assert list(crate) == ["libDir", "cover", "trust", "files"]
    assert (crate["libDir"], crate["cover"], crate["trust"]) == (job["libDir"], "http://img/932-xl.jpg", True)
    assert crate["files"] == [
        {"file": "c.mp3", "n": 3, "title": "Charlie", "artist": "Tess Tone", "isrc": "ISRC9322", "duration": 2,
         "total": 3},
        {"file": "b.mp3", "n": 2, "title": "Bravo", "artist": "Tess Tone", "isrc": "ISRC9321", "duration": 2,
         "total": 3}]
    assert list(crate["files"][0]) == ["file", "n", "title", "artist", "isrc", "duration", "total"]
    assert text.startswith('{\n "libDir": ') and '\n  {\n   "file": "c.mp3",' in text and not text.endswith("\n")
    assert crate_file.stat().st_mode & 0o777 == 0o644


def test_a_job_of_another_library_is_over_for_this_one(make_server, admin, catalogue):
    catalogue.reset()
    catalogue.rule(path="/deezer/album/936", json=album(936, "Record 936"))
    s = make_server()
    s.libraries["zoe"] = s.library("zoe", "Zoe")
    (s.code / "import").mkdir(parents=True, exist_ok=True)
    s.start(**catalogue.env)
    job = upload(s, admin, 936, ["a.mp3"])
    elsewhere = dict(admin, lib="zoe")
    for method, path in (("POST", f"/api/imports/{job['id']}/finish"),
                         ("PUT", f"/api/imports/{job['id']}/file?name=b.mp3")):
        r = s.request(method, path, elsewhere, data=b"x")
        assert (r.status_code, r.json()) == (404, {"error": "That import is over: start it again"}), method
    shown = ok(s.get("/api/jobs", admin))[0]
    assert (shown["state"], shown["got"]) == ("downloading", 1)
    assert sorted(p.name for p in (s.queue / "staging" / job["id"]).iterdir()) == ["a.mp3"]


def test_a_second_finish_while_matching_is_refused(server, admin):
    s = server
    runs = s.base / "runs"
    matcher(s, f"""open({str(runs)!r}, "a").write("run\\n"); sys.stdin.read(); time.sleep(2)
print(json.dumps({{"files": [{{"file": "a.mp3", "i": 0, "how": "tags"}}]}}))""")
    job = upload(s, admin, 933, ["a.mp3"])
    first = []
    t = threading.Thread(target=lambda: first.append(finish(s, admin, job["id"])))
    t.start()
    end = time.time() + 5
    while time.time() < end and not runs.exists():
        time.sleep(0.02)
    shown = ok(s.get("/api/jobs", admin))[0]
    assert (shown["state"], shown["note"]) == ("downloading", "Matching your files to the songs…")
    r = finish(s, admin, job["id"])
    assert (r.status_code, r.json()) == (409, {"error": "Already matching these files"})
    t.join()
    assert ok(first[0])["state"] == "importing"
    assert runs.read_text() == "run\n"


BAD = "Could not read the files: "


@pytest.mark.parametrize("name,body,note", [
    ("garbage", "print('this is not json')", None),
    ("crash with a reason", "sys.stderr.write('Traceback\\n  boom: the tags are broken\\n'); sys.exit(1)",
     BAD + "boom: the tags are broken"),
    ("killed", "import signal; os.kill(os.getpid(), signal.SIGKILL)", BAD + "the matcher was stopped by signal 9"),
    ("a file outside the folder",
     "print(json.dumps({'files': [{'file': 'a.mp3', 'i': 0, 'how': 'tags'}], 'left': ['../x']}))",
     BAD + "the matcher named a file that is not one of them: ../x"),
    ("a position out of range", "print(json.dumps({'files': [{'file': 'a.mp3', 'i': 3, 'how': 'tags'}]}))",
     BAD + "the matcher named song 3 of an album of 3"),
    ("no file matches", "print(json.dumps({'files': [], 'left': ['a.mp3']}))",
     "None of these files match the songs on this album"),
])
def test_a_bad_answer_fails_the_job_and_drops_its_files(server, admin, name, body, note):
    s = server
    matcher(s, "sys.stdin.read()\n" + body)
    job = upload(s, admin, 934, ["a.mp3"])
    neighbour = s.queue / "staging" / "x"  # what "../x" would reach from the job's folder
    neighbour.write_text("keep")
    done = ok(finish(s, admin, job["id"]))
    assert done["state"] == "failed"
    if note is None:
        assert done["note"].startswith(BAD + "the matcher's answer could not be read: "), done["note"]
    else:
        assert done["note"] == note
    assert not (s.queue / "staging" / job["id"]).exists()
    assert neighbour.read_text() == "keep"
    assert list((s.queue / "main" / "ready").iterdir()) == []
    # The server goes on serving.
    assert ok(s.get("/api/jobs", admin))[0]["state"] == "failed"


@pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="needs ffmpeg")
def test_the_real_matcher_pairs_a_simple_album(server, admin, tmp_path):
    s = server
    (s.code / "import" / "match.py").symlink_to(ROOT / "import" / "match.py")
    names = {}
    for i, title in enumerate(TITLES):
        f = tmp_path / f"{i + 1:02d} {title}.mp3"
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", f"sine=frequency={300 + 100 * i}:duration=2",
                        "-metadata", f"title={title}", "-metadata", f"track={i + 1}", str(f)], check=True)
        names[f.name] = f.read_bytes()
    job = upload(s, admin, 935, sorted(names), data=names)
    done = ok(finish(s, admin, job["id"]))
    assert (done["state"], done["matched"], done.get("left")) == ("importing", 3, None), done
    stored = saved(s, job["id"], lambda j: "map" in j)
    assert {m["file"]: m["i"] for m in stored["map"]} == {"01 Alpha.mp3": 0, "02 Bravo.mp3": 1, "03 Charlie.mp3": 2}


ONE = """sys.stdin.read()
print(json.dumps({"files": [{"file": "a.mp3", "i": 0, "how": "tags"}], "left": []}))"""


def test_a_long_non_ascii_title_fits_one_file_name(server, admin, catalogue):
    # 100 CJK characters are 300 bytes: cut to characters only, the name could never be made.
    s = server
    catalogue.rule(path="/deezer/album/961", json=album(961, "音" * 100))
    matcher(s, ONE)
    job = upload(s, admin, 961, ["a.mp3"])
    done = ok(finish(s, admin, job["id"]))
    assert done["state"] == "importing", done
    name = done["readyDir"]
    assert name.startswith("Tess Tone - 音音") and name.endswith(f"音 ({job['id']})")
    assert len(name.encode()) <= 255
    assert (s.queue / "main" / "ready" / name / "a.mp3").exists()


def traced(s, source, when):
    """strace attached to every thread of the running server: on entering its rename of `source` the
    server is killed ("before"), or it is held just after that rename for the test to kill ("after")."""
    if not shutil.which("strace"):
        pytest.skip("strace is not installed")
    act = "signal=SIGKILL" if when == "before" else "delay_exit=5s"
    calls = "rename,renameat,renameat2"
    tracer = subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null", "-p", str(s.proc.pid), "-P", str(source),
                               "-e", f"trace={calls}", "-e", f"inject={calls}:{act}"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    tasks = Path(f"/proc/{s.proc.pid}/task")
    end = time.time() + 10
    while not all("TracerPid:\t0\n" not in (t / "status").read_text() for t in tasks.iterdir()):
        if tracer.poll() is not None or time.time() > end:
            pytest.skip("strace cannot trace the server here: " + tracer.stderr.read())
        time.sleep(0.05)
    return tracer


def killed_at_rename(s, source, to, when, act):
    """Runs `act` with the server killed at its rename of `source` to `to`, before or right after."""
    tracer = traced(s, source, when)
    errors = []

    def run():
        try:
            act()
        except Exception as e:  # the server dies under the request
            errors.append(e)

    worker = threading.Thread(target=run)
    worker.start()
    if when == "after":
        end = time.time() + 20
        while not to.exists() and s.proc.poll() is None and time.time() < end:
            time.sleep(0.01)
        assert to.exists(), "the files never moved"
        s.proc.kill()
        tracer.kill()  # else the dead server is reported to its parent only once the hold is over
    assert s.proc.wait(timeout=20) == -9
    tracer.wait(timeout=20)
    worker.join()


@pytest.mark.parametrize("when", ["before", "after"])
@pytest.mark.parametrize("into", ["ready", "asis", "add"])
def test_job_records_are_saved_before_a_hand_off_move(server, admin, catalogue, into, when):
    # A kill on either side of a hand-off's move: the restarted server finds the job where its files are.
    s = server
    matcher(s, ONE)
    queues = s.queue / "main"
    if into == "add":
        job = ok(s.request("POST", "/api/imports/add", admin, json={"name": "Loose", "count": 1}))
        ok(s.request("PUT", f"/api/imports/{job['id']}/file?name=a.mp3&of=1", admin, data=b"x"))
        source, to = s.queue / "staging" / job["id"], queues / "add" / job["id"]
        act = lambda: finish(s, admin, job["id"])
    else:
        job = upload(s, admin, 933, ["a.mp3"])
        if into == "ready":
            source = s.queue / "staging" / job["id"]
            to = queues / "ready" / f"Tess Tone - Record 933 ({job['id']})"
            act = lambda: finish(s, admin, job["id"])
        else:
            handed = ok(finish(s, admin, job["id"]))
            source, to = queues / "ready" / handed["readyDir"], queues / "asis" / handed["readyDir"]
            saved(s, job["id"], lambda j: j["state"] == "importing")
            # Beets would not tag it: the watcher's next pass moves it to the as-is queue.
            act = lambda: (s.base / "beets.log").write_text(f"skip {source}\n")
    killed_at_rename(s, source, to, when, act)

    s.start(**catalogue.env)
    got = {j["id"]: j for j in ok(s.get("/api/jobs", admin))}[job["id"]]
    assert (got["state"], got.get("fallback", False)) == ("importing", into == "asis"), got
    assert (to / "a.mp3").exists() and not source.exists()
    time.sleep(2.5)  # a watcher pass: the job waits for the import side
    assert ok(s.get("/api/jobs", admin))[0]["state"] == "importing"
