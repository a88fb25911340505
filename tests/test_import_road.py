"""The whole road of an import: upload, matching, beets and FFmpeg, the music folder, Navidrome.

Ferrous Wren's two short albums of the catalogue stand-in: MusicBrainz (its stand-in) knows
"Copper Kettle", so beets tags it itself; it does not know "Iron Filings", so beets skips it and
the server falls back to the catalogue's tags.
"""

import os
import shutil
import subprocess

import pytest

from conftest import ROOT
from road import Road, tone

BROWSER = ROOT / "tests" / "browser"

KETTLE = [("Tin Whistle", 5), ("Brass Tacks", 7), ("Copper Kettle", 6)]
FILINGS = [("Rust Flakes", 4), ("Magnetic North", 8), ("Iron Filings", 6)]


@pytest.fixture(scope="module")
def road(tmp_path_factory):
    r = Road(tmp_path_factory.mktemp("road")).start()
    yield r
    r.stop()


def files_of(tmp, album, songs, tagged=True):
    out = {}
    for n, (title, seconds) in enumerate(songs, 1):
        tags = dict(artist="Ferrous Wren", album=album, title=title, track=str(n)) if tagged else {}
        name = "%02d %s.flac" % (n, title) if tagged else "track%d.flac" % n
        out[name] = tone(os.path.join(tmp, album, name), seconds, **tags)
    return out


def listing(road, artist, album):
    folder = os.path.join(road.library["music"], artist, album)
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else None


def test_beets_tags_an_album_musicbrainz_knows(road, tmp_path):
    """Imported from its page in a browser where there is one, else through the same calls."""
    files = files_of(tmp_path, "Copper Kettle", KETTLE)
    if shutil.which("chromium") and (BROWSER / "node_modules" / "playwright-core").exists():
        done = subprocess.run(["node", str(BROWSER / "road.mjs"), road.server.url + "/",
                               str(ROOT / "build" / "screenshots"), "owner:owner-password", "320",
                               *files.values()], capture_output=True, text=True, timeout=240)
        assert done.returncode == 0, done.stdout + done.stderr + road.worker_log.read_text()
        done = [j for j in road.call("GET", "/api/jobs") if j["albumId"] == 320][0]
    else:
        job = road.import_album(320, files)
        assert job["state"] == "importing", job
        done = road.wait_job(job["id"])
    assert (done["state"], done["note"]) == ("in_library", "In your library"), done
    assert listing(road, "Ferrous Wren", "Copper Kettle") == [
        "01 Tin Whistle.mp3", "02 Brass Tacks.mp3", "03 Copper Kettle.mp3", "cover.png"]
    assert done["readyDir"] not in open(road.library["beetsLog"]).read()  # beets applied its match
    album = road.navidrome_album("Copper Kettle")
    assert album and album["songCount"] == 3
    assert road.call("GET", "/api/album/320")["trackState"] == ["have"] * 3


def test_a_file_that_is_not_audio_needs_review_and_stays(road, tmp_path):
    files = files_of(tmp_path, "Iron Filings", FILINGS[:1], tagged=False)
    broken = tmp_path / "track2.flac"
    broken.write_bytes(b"this is no audio at all\n" * 200)
    files["track2.flac"] = str(broken)
    job = road.import_album(321, files, tracks=[0, 1])
    assert job["state"] == "importing", job
    done = road.wait_job(job["id"])
    assert done["state"] == "needs_review", done
    assert done["note"].startswith("Could not import: Could not convert track2.flac: "), done
    queue = os.path.join(road.library["asis"], done["readyDir"])
    assert sorted(os.listdir(queue)) == ["crate.failed", "crate.json", "track1.flac", "track2.flac"]
    assert listing(road, "Ferrous Wren", "Iron Filings") is None


def test_an_album_beets_cannot_find_takes_the_catalogue_tags_then_a_missing_song(road, tmp_path):
    job = road.import_album(321, files_of(tmp_path, "Iron Filings", FILINGS[:2], tagged=False),
                            tracks=[0, 1])
    done = road.wait_job(job["id"])
    assert (done["state"], done["note"]) == ("in_library", "In your library"), done
    assert listing(road, "Ferrous Wren", "Iron Filings") == [
        "01 Rust Flakes.mp3", "02 Magnetic North.mp3", "cover.png"]
    assert ("skip " + os.path.join(road.library["ready"], done["readyDir"])) in \
        open(road.library["beetsLog"]).read()
    assert road.navidrome_album("Iron Filings")["songCount"] == 2
    assert road.call("GET", "/api/album/321")["trackState"] == ["have", "have", "missing"]

    # Import missing songs: the third one joins the same folder.
    fill = road.import_album(321, files_of(tmp_path / "fill", "Iron Filings", FILINGS[2:]), tracks=[2])
    done = road.wait_job(fill["id"])
    assert (done["state"], done["note"]) == ("in_library", "Added the song to the album"), done
    assert listing(road, "Ferrous Wren", "Iron Filings")[2] == "03 Iron Filings.mp3"
    assert road.call("GET", "/api/album/321")["trackState"] == ["have"] * 3
    assert road.navidrome_album("Iron Filings")["songCount"] == 3


def test_loose_files_are_added_and_navidrome_lists_them(road, tmp_path):
    path = tone(tmp_path / "x.mp3", 2, codec="mp3", artist="Oro Blanco", album="Demos", title="Faro Demo")
    job = road.import_album(None, {"Demos/x.mp3": path}, add="Demos")
    done = road.wait_job(job["id"])
    assert (done["state"], done["note"]) == ("in_library", "Added 1 song"), done
    assert (done["artist"], done["title"]) == ("Oro Blanco", "Demos")
    assert listing(road, "Oro Blanco", "Demos") == ["Faro Demo.mp3"]  # it has no track number
    assert road.navidrome_album("Demos")
