"""Deleting with undo, copying between libraries and downloads in a real browser, against the real
server, the Navidrome stand-in (serving the main library and Anna's) and the catalogue stand-in."""

import json
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import ROOT, Navidrome

BROWSER = ROOT / "tests" / "browser"

# "Night Shift EP" is the catalogue's record 305; "Second Wind" is deleted whole.
ALBUMS = {("The Quiet Engines", "Night Shift EP"): ["Night Shift", "Sodium Lamps", "Overtime", "Clocking Out"],
          ("Oro Blanco", "Second Wind"): ["North", "South"]}


def tone(path, **tags):
    """A one-second generated song with the given tags."""
    args = ["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000",
            "-t", "1", "-b:a", "8k"]
    for key, value in tags.items():
        args += ["-metadata", f"{key}={value}"]
    subprocess.run(args + [str(path)], check=True, timeout=60)


@pytest.fixture(scope="module")
def navidrome():
    with tempfile.TemporaryDirectory() as base:
        nd = Navidrome(base)
        for (artist, album), titles in ALBUMS.items():
            folder = nd.music / artist / album
            folder.mkdir(parents=True)
            for n, title in enumerate(titles, 1):
                tone(folder / f"{n:02d} {title}.mp3", title=title, artist=artist, album_artist=artist, album=album,
                     track=n)
        nd.anna = Path(base) / "anna"
        nd.anna.mkdir()
        # A short watch, so deletions and the filed copy are seen quickly.
        nd.start(extra_folders=[nd.anna], ND_SCANNER_WATCHERWAIT="300ms")
        nd.add_user("owner", "owner-password", admin=True)
        nd.add_user("guest", "guest-password")
        nd.sql("insert into user_library (user_id, library_id) select id, 1 from user where user_name = 'guest'")
        yield nd
        nd.stop()


@pytest.fixture
def server(make_server, navidrome, catalogue):
    s = make_server(users={"guest": {"lib": "main"}})
    s.libraries["main"]["music"] = str(navidrome.music)
    s.libraries["anna"] = s.library("anna", "Anna", music=str(navidrome.anna))
    return s.start(GROOVANCE_CODE=str(ROOT), **catalogue.env)


@pytest.mark.skipif(not shutil.which("chromium") or not shutil.which("ffmpeg")
                    or not (BROWSER / "node_modules" / "playwright-core").exists(),
                    reason="chromium, FFmpeg and playwright-core are installed by scripts/deps and scripts/test")
def test_delete_undo_copy_and_download_in_a_browser(server, navidrome):
    albums = {name: id for id, name in navidrome.sql("select id, name from album")}
    ep = navidrome.music / "The Quiet Engines" / "Night Shift EP"
    args = {"albums": albums, "epFolder": str(ep), "annaCopy": server.libraries["anna"]["copy"],
            "annaMusic": str(navidrome.anna)}
    Path(args["annaCopy"]).mkdir(parents=True, exist_ok=True)
    done = subprocess.run(["node", str(BROWSER / "deletes.mjs"), server.url + "/", str(ROOT / "build" / "screenshots"),
                           "owner:owner-password", "guest:guest-password", json.dumps(args)],
                          capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stdout + done.stderr + server.log()
    # What the page showed is what happened on disk.
    assert not (navidrome.music / "Oro Blanco").exists()
    assert sorted(p.name for p in ep.iterdir()) == [
        "01 Night Shift.mp3", "02 Sodium Lamps.mp3", "03 Overtime.mp3", "04 Clocking Out.mp3"]
    copied = navidrome.anna / "The Quiet Engines" / "Night Shift EP"
    assert sorted(p.name for p in copied.iterdir()) == sorted(p.name for p in ep.iterdir())
    stored = json.loads((server.data / "deletes.json").read_text())
    assert [(d["name"], d["state"], len(d.get("moved") or [])) for d in stored] == [
        ("Second Wind", "done", 2), ("Sodium Lamps", "undone", 0)]
