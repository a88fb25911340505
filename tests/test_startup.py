"""Start-up: the environment, log rotation, folders, restored state and stopping."""

import json
import re
import shutil
import signal
import socket
import time

import pytest

from conftest import Server, free_port, wait_port

REQUIRED = ["GROOVANCE_CODE", "GROOVANCE_DATA", "GROOVANCE_QUEUE", "GROOVANCE_INBOX", "GROOVANCE_PYTHON",
            "NAVIDROME_URL", "NAVIDROME_DB", "BEETS_LOCK", "GROOVANCE_LIBRARIES"]


STARTED = []


@pytest.fixture(autouse=True)
def stop_all():
    yield
    while STARTED:
        STARTED.pop().stop()


def server(tmp_path, **kw):
    s = Server(tmp_path, "http://127.0.0.1:9", tmp_path / "none.db", **kw)
    STARTED.append(s)
    return s


def finish(s, timeout=10):
    out, err = s.proc.communicate(timeout=timeout)
    return s.proc.returncode, out, err


@pytest.mark.parametrize("missing", REQUIRED)
def test_each_required_variable_stops_the_start(tmp_path, missing):
    for how in (None, ""):
        s = server(tmp_path / (how is None and "absent" or "empty"))
        s.start(wait=False, **{missing: how})
        code, out, err = finish(s)
        assert code == 1
        assert err == f"{missing} is not set: start Groovance with run.py\n"
        assert out == ""


def test_only_the_first_missing_variable_is_named(tmp_path):
    s = server(tmp_path)
    s.start(wait=False, GROOVANCE_CODE=None, NAVIDROME_DB=None)
    code, _, err = finish(s)
    assert (code, err) == (1, "GROOVANCE_CODE is not set: start Groovance with run.py\n")


def test_log_rotates_only_above_two_million_bytes(tmp_path):
    for size, rotated in ((2000000, False), (2000001, True)):
        s = server(tmp_path / str(size))
        (s.data / "groovance.log").write_bytes(b"x" * size)
        (s.data / "groovance.log.1").write_text("older")
        s.start()
        s.stop()
        old = (s.data / "groovance.log.1").read_bytes()
        assert (old == b"x" * size) == rotated
        assert (old == b"older") == (not rotated)


def test_libraries_file_problems_are_fatal_with_a_dated_message(tmp_path):
    cases = {
        "no_main": (json.dumps({"Libraries": {"anna": {"name": "Anna"}}}), "has no main library"),
        "not_json": ("{broken", ""),
        "wrong_type": (json.dumps({"Libraries": {"main": {"name": 5}}}), "cannot unmarshal"),
    }
    for name, (text, words) in cases.items():
        s = server(tmp_path / name)
        s.libraries_file.write_text(text)
        s.start(wait=False, write=False)
        code, out, err = finish(s)
        assert code == 1, name
        assert re.match(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \S", err), err
        assert words in err
        assert out == ""  # fatal errors never reach the log
    assert err  # the last case too


def test_folders_are_made_and_staging_is_emptied(tmp_path):
    s = server(tmp_path)
    s.libraries["anna"] = s.library("anna", "Anna")
    s.libraries["apple"] = s.library("apple", "Apple", apple=True)
    shutil.rmtree(s.data)
    leftover = s.queue / "staging" / "job1" / ".hidden"
    leftover.parent.mkdir(parents=True)
    leftover.write_text("half done")
    s.start()
    assert list((s.queue / "staging").iterdir()) == []
    assert s.data.is_dir()
    assert s.inbox.is_dir()
    for key in ("main", "anna", "apple"):
        for q in ("ready", "asis", "fill", "copy", "add"):
            assert (s.queue / key / q).is_dir()
    assert (s.music_root / "anna" / "Music").is_dir()
    assert not (s.music_root / "apple" / "Music").exists()  # the Music app's folder is never made


def test_listen_address_and_its_failures(tmp_path):
    s = server(tmp_path / "v6")
    s.start(wait=False, GROOVANCE_HOST="::1")
    code, out, _ = finish(s)
    assert code == 1
    assert re.search(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d listen tcp4 \[::1\]:\d+: ", out, re.M), out

    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    s = server(tmp_path / "taken")
    s.start(wait=False, GROOVANCE_PORT=str(taken.getsockname()[1]))
    code, out, _ = finish(s)
    taken.close()
    assert code == 1
    assert "address already in use" in out.lower()


def test_serving_logs_its_address_and_stops_cleanly_on_each_signal(tmp_path):
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        s = server(tmp_path / sig.name)
        s.start()
        assert s.stop(sig) == 0
        assert f"Groovance on 127.0.0.1:{s.port}" in s.log()
        assert json.loads((s.data / "jobs.json").read_text()) == []


def test_empty_port_falls_back_to_5040(tmp_path):
    probe = socket.socket()
    try:
        probe.bind(("127.0.0.1", 5040))
    except OSError:
        pytest.skip("port 5040 is taken on this machine")
    probe.close()
    s = server(tmp_path)
    s.port = 5040
    s.start(GROOVANCE_PORT="")
    assert "Groovance on 127.0.0.1:5040" in s.log()


def test_a_bad_navidrome_url_stops_the_start(tmp_path):
    s = server(tmp_path)
    s.start(wait=False, NAVIDROME_URL="http://[::1")
    code, _, err = finish(s)
    assert code == 1
    assert re.match(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", err)


PARTLY_BAD_WISHES = json.dumps({"main": [{"id": 302, "title": "T", "artist": "A", "at": 5},
                                         {"id": 303, "title": "U", "artist": "B", "at": "soon"}]}, indent=1)
# Handed off just now: the watcher leaves it waiting for its two hours.
NOW_MS = int(time.time() * 1000)
PARTLY_BAD_JOBS = json.dumps([dict({"id": id_, "kind": "album", "lib": "main", "libDir": None, "albumId": 302,
                                    "title": "T", "artist": "A", "state": state, "note": "", "createdAt": 1,
                                    "touched": 1, "progress": 1, "got": 1}, **extra)
                              for id_, state, extra in (("a1", "downloading", {}),
                                                        ("b2", "importing", {"progress": "half", "readyAt": NOW_MS}),
                                                        ("c3", "in_library", {}))], indent=1)


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL], ids=["stopped", "killed"])
@pytest.mark.parametrize("name,text,served", [
    ("wishes.json", PARTLY_BAD_WISHES, [(302, 5), (303, 0)]),  # the wrong "at" alone is lost
    ("jobs.json", PARTLY_BAD_JOBS, [("a1", "failed"), ("b2", "importing"), ("c3", "in_library")]),
    ("wishes.json", '{"main": [{"id": 302', []),  # not JSON: nothing to keep
    ("jobs.json", '[{"id": "a1"', []),
], ids=["wishes", "jobs", "wishes-not-json", "jobs-not-json"])
def test_state_kept_from_a_partly_bad_file_survives_restarts(make_server, admin, sig, name, text, served):
    s = make_server()
    (s.data / name).write_text(text)
    route = "/api/wishes" if name == "wishes.json" else "/api/jobs"
    for start in range(3):
        s.start()
        listed = s.get(route, admin)
        assert listed.status_code == 200, listed.text
        if name == "wishes.json":
            got = [(w["id"], w["at"]) for w in listed.json()]
        else:
            got = [(j["id"], j["state"]) for j in listed.json()]
        assert got == served, f"start {start + 1}"
        # Set aside once, at the first start: later starts find a whole file (or none) beside it.
        assert (s.data / (name + ".unreadable")).read_bytes() == text.encode(), f"start {start + 1}"
        s.stop(sig)
    assert s.log().count(f"{s.data / name}: ") == 1
