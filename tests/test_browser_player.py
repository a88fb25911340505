"""The library and its player in a real browser: the real server, the Navidrome stand-in over a
music folder of short files made with FFmpeg, and real audio through the relay."""

import json
import shutil
import subprocess

import pytest

from conftest import ROOT, own_navidrome

BROWSER = ROOT / "tests" / "browser"
FFMPEG = "/usr/bin/ffmpeg"

# Artist, album, year, genre, songs (title, tone in Hz, or None for a file that is not audio at all).
ALBUMS = [
    ("Juno Vale", "First Light", "2021", "Folk", [("Morning", 440), ("Noon", 550), ("Evening", 660)]),
    ("Oro Blanco", "Second Wind", "2019", "Ambient", [("North", 330), ("Static", None), ("South", 770)]),
    # Two songs of the catalogue's "Harbour Lights", so the album links to its catalogue page and back.
    ("Marta Vell", "Harbour Lights", "1999", "Folk", [("Harbour Lights", 500), ("Salt Road", 600)]),
]


def make_music(folder):
    for artist, album, year, genre, songs in ALBUMS:
        where = folder / artist / album
        where.mkdir(parents=True)
        for n, (title, tone) in enumerate(songs, 1):
            path = where / f"{n:02d} {title}.mp3"
            if tone is None:
                path.write_bytes(b"this is not an mp3 file\n" * 400)
                continue
            if title == "South":  # lyrics beside the song, as a sidecar file
                path.with_suffix(".lrc").write_text("[00:01.00] Down south the river bends\n[00:04.00] And so do I\n")
            subprocess.run([FFMPEG, "-loglevel", "error", "-f", "lavfi", "-i", f"sine=frequency={tone}:duration=8",
                            "-ac", "1", "-b:a", "64k", "-metadata", f"title={title}", "-metadata", f"artist={artist}",
                            "-metadata", f"album_artist={artist}", "-metadata", f"album={album}",
                            "-metadata", f"track={n}", "-metadata", f"date={year}", "-metadata", f"genre={genre}",
                            str(path)], check=True)


@pytest.fixture(scope="module")
def navidrome():
    """This module's own Navidrome, scanning the two albums at its start."""
    yield from own_navidrome(make_music)


@pytest.fixture
def server(make_server, navidrome, admin, catalogue):
    s = make_server()
    # The library's folder is the one Navidrome serves, as on the owner's Mac.
    s.libraries["main"]["music"] = str(navidrome.music)
    return s.start(GROOVANCE_CODE=str(ROOT), **catalogue.env)


@pytest.mark.skipif(not shutil.which("chromium") or not (BROWSER / "node_modules" / "playwright-core").exists()
                    or not shutil.which(FFMPEG), reason="chromium, playwright-core and FFmpeg are installed by scripts/test")
def test_browse_and_play_the_library_in_a_browser(server, navidrome):
    albums = {name: id for id, name in navidrome.sql("select id, name from album")}
    assert set(albums) == {"First Light", "Second Wind", "Harbour Lights"}
    shots = ROOT / "build" / "screenshots"
    done = subprocess.run(["node", str(BROWSER / "player.mjs"), server.url + "/", str(shots), "owner:owner-password",
                           json.dumps(albums)], capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stdout + done.stderr + server.log()
    print(done.stdout)
    # What the player told Navidrome: Morning was heard past its middle, and starred.
    if "scrobble" not in done.stdout:
        plays = navidrome.sql("select a.play_count from annotation a join media_file m on m.id = a.item_id "
                              "where a.item_type = 'media_file' and m.title = 'Morning'")
        assert plays and plays[0][0] >= 1, plays


@pytest.mark.skipif(not shutil.which("chromium") or not (BROWSER / "node_modules" / "playwright-core").exists()
                    or not shutil.which(FFMPEG), reason="chromium, playwright-core and FFmpeg are installed by scripts/test")
def test_record_player_and_data_saver_seek_in_a_browser(server, navidrome):
    albums = {name: id for id, name in navidrome.sql("select id, name from album")}
    shots = ROOT / "build" / "screenshots"
    done = subprocess.run(["node", str(BROWSER / "record.mjs"), server.url + "/", str(shots), "owner:owner-password",
                           json.dumps(albums)], capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stdout + done.stderr + server.log()


@pytest.mark.skipif(not shutil.which("chromium") or not (BROWSER / "node_modules" / "playwright-core").exists(),
                    reason="chromium and playwright-core are installed by scripts/test")
def test_shell_opens_offline_once_the_server_is_stopped(server):
    shots = ROOT / "build" / "screenshots"
    node = subprocess.Popen(["node", str(BROWSER / "offline.mjs"), server.url + "/", str(shots), "owner:owner-password"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        said = []
        for line in node.stdout:
            said.append(line)
            if line.strip() == "stop the server":
                server.stop()
                node.stdin.write("stopped\n")
                node.stdin.close()
        assert node.wait(timeout=120) == 0, "".join(said) + server.log()
    finally:
        if node.poll() is None:
            node.kill()
