"""Importing in a real browser, against the real server, the matcher, the Navidrome stand-in and the
catalogue stand-in: an album's files through the picker with a bar per file, a refused file sent
again, the matching result, the job followed to its outcome; the Import folder; loose files through
the app's add dialog; the missing songs of a record the library holds part of."""

import json
import shutil
import subprocess

import pytest

from conftest import ROOT

BROWSER = ROOT / "tests" / "browser"
EP = 305  # "Night Shift EP" by The Quiet Engines: Night Shift, Sodium Lamps, Overtime, Clocking Out


def tone(path, seconds=1, **tags):
    """A short generated song with the given tags (mp3, flac, m4a by the name's extension)."""
    source = "anullsrc=r=8000:cl=mono" if seconds > 3 else "sine=frequency=440:sample_rate=8000"
    args = ["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", source, "-t", str(seconds)]
    for key, value in tags.items():
        args += ["-metadata", f"{key}={value}"]
    if path.suffix == ".mp3":
        args += ["-b:a", "8k"]
    subprocess.run(args + [str(path)], check=True, timeout=60)


@pytest.fixture
def picked(tmp_path):
    """What the person picks for the EP: tags partly wrong, one file known by its position only
    (no tags, no number, about the right length), one extra song and one file that is no music."""
    folder = tmp_path / "picked"
    folder.mkdir()
    tone(folder / "01 Night Shift.flac", title="Night Shift", track=1)
    tone(folder / "02 - sodium lamps.mp3", title="Sodium Lamp")
    tone(folder / "untitled.mp3", seconds=230)
    tone(folder / "clocking.m4a", title="Clocking Out", artist="Quiet Engines")
    tone(folder / "Backstage Chat.mp3", title="Backstage Chat")
    tone(folder / "03 Paper Boats.mp3", title="Paper Boats", track=3)  # for Harbour Lights, which the library has part of
    (folder / "notes.txt").write_text("tracklist\n")
    return folder


@pytest.fixture
def server(make_server, navidrome, admin, catalogue):
    s = make_server()
    (s.music_root / "main" / "Music").mkdir(parents=True)
    harbour = s.music_root / "main" / "Music" / "Marta Vell" / "Harbour Lights"
    harbour.mkdir(parents=True)
    for name in ("01 Harbour Lights.mp3", "02 Salt Road.mp3"):
        tone(harbour / name)
    dropped = s.inbox / "Oro Blanco - Mareas"
    dropped.mkdir(parents=True)
    tone(dropped / "01 Mareas.mp3", title="Mareas", artist="Oro Blanco", album="Mareas", track=1)
    tone(dropped / "02 Sal.mp3", title="Sal", artist="Oro Blanco", album="Mareas", track=2)
    return s.start(GROOVANCE_CODE=str(ROOT), **catalogue.env)


@pytest.mark.skipif(not shutil.which("chromium") or not shutil.which("ffmpeg")
                    or not (BROWSER / "node_modules" / "playwright-core").exists(),
                    reason="chromium, FFmpeg and playwright-core are installed by scripts/deps and scripts/test")
def test_import_an_album_the_import_folder_and_loose_files_in_a_browser(server, admin, picked):
    shots = ROOT / "build" / "screenshots"
    done = subprocess.run(["node", str(BROWSER / "imports.mjs"), server.url + "/", str(shots),
                           "owner:owner-password", str(picked), str(server.queue / "main")],
                          capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stdout + done.stderr + server.log()
    # What the page showed is what the server holds.
    jobs = {j["albumId"]: j for j in server.get("/api/jobs", admin).json()}
    ep = jobs[EP]
    assert (ep["state"], ep["matched"], ep["byOrder"], ep["left"]) == ("in_library", 4, 1, ["Backstage Chat.mp3"])
    assert jobs[307]["inbox"] == "Oro Blanco - Mareas"
    fill = jobs[302]
    assert (fill["kind"], fill["state"], fill["want"], fill["matched"]) == ("fill", "importing", list(range(2, 12)), 1)
    loose = [j for j in jobs.values() if j["kind"] == "add"]
    assert [(j["state"], j["title"]) for j in loose] == [("in_library", "Backstage")]
