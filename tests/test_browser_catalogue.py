"""Finding records, album pages, wishes, requests and import jobs in a real browser, against the real
server, the Navidrome stand-in and the catalogue stand-in."""

import json
import shutil
import subprocess

import pytest

from conftest import ROOT

BROWSER = ROOT / "tests" / "browser"

# Songs 1, 2, 5 and 7 of the catalogue's "Harbour Lights" (album 302), as files would be named.
SONGS = ["01 Harbour Lights.flac", "02 Salt Road.flac", "05 Low Tide.m4a", "07 Midnight Ferry (feat. Oro Blanco).mp3"]


def job(id, lib, state, album, title, progress, got, note, ready_dir="", cover=""):
    record = {"id": id, "kind": "album", "lib": lib, "libDir": None, "albumId": album, "title": title,
              "artist": "Marta Vell", "cover": cover, "coverSmall": cover, "year": "1999", "state": state,
              "note": note, "createdAt": 1767225600000, "touched": 1767225600000, "progress": progress,
              "got": got}
    if ready_dir:
        record["readyDir"] = ready_dir
    return record


@pytest.fixture
def server(make_server, navidrome, admin, catalogue):
    if not navidrome.sql("select 1 from user where user_name = 'anna'"):
        navidrome.add_user("anna", "anna-password")
    s = make_server()
    s.libraries["anna"] = s.library("anna", "Anna's")
    s.users = {"anna": {"lib": "anna", "wishOnly": True}}
    album = s.music_root / "main" / "Music" / "Marta Vell" / "Harbour Lights"
    album.mkdir(parents=True)
    for name in SONGS:
        (album / name).write_bytes(b"")
    # The running job's hand-off folder exists, so the import side still has it.
    (s.queue / "main" / "ready" / "harbour-deluxe").mkdir(parents=True)
    art = catalogue.url + "/img/job-{}.svg"
    jobs = [
        job("mq1active0abc123", "main", "importing", 303, "Harbour Lights (Deluxe)", 0.6, 9, "Tagging your songs…",
            ready_dir="harbour-deluxe", cover=art.format(303)),
        job("mq0done00abc124", "main", "in_library", 302, "Harbour Lights", 1, 12, "12 songs in your library",
            cover=art.format(302)),
        job("mp9fail00abc125", "main", "failed", 305, "Night Shift EP", 0.25, 1, "The files stopped arriving"),
        job("mp8anna00abc126", "anna", "failed", 306, "Déjà Vu", 0, 0, "No music files there",
            cover=art.format(306)),
    ]
    (s.data / "jobs.json").write_text(json.dumps(jobs, indent=1, ensure_ascii=False))
    return s.start(GROOVANCE_CODE=str(ROOT), **catalogue.env)


@pytest.mark.skipif(not shutil.which("chromium") or not (BROWSER / "node_modules" / "playwright-core").exists(),
                    reason="chromium and playwright-core are installed by scripts/test")
def test_find_wish_request_and_follow_imports_in_a_browser(server, admin):
    shots = ROOT / "build" / "screenshots"
    done = subprocess.run(["node", str(BROWSER / "catalogue.mjs"), server.url + "/", str(shots),
                           "owner:owner-password", "anna:anna-password"],
                          capture_output=True, text=True, timeout=180)
    assert done.returncode == 0, done.stdout + done.stderr + server.log()
    # What the browser did reached the server's own files.
    wishes = json.loads((server.data / "wishes.json").read_text())
    assert [(w["id"], bool(w.get("bought"))) for w in wishes["anna"]] == [(302, True)]
    jobs = server.get("/api/jobs", admin)
    assert [j["id"] for j in jobs.json()] == ["mq1active0abc123", "mq0done00abc124"]
