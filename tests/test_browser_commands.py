"""Every command of the desktop app's menus, driven in a real browser through groovanceDo: the
real server, the Navidrome stand-in over a music folder of short songs made with FFmpeg, and a
fake `webkit.messageHandlers` that records what the page tells the app."""

import json
import shutil
import subprocess

import pytest

from conftest import ROOT, own_navidrome

BROWSER = ROOT / "tests" / "browser"
FFMPEG = "/usr/bin/ffmpeg"

# Artist, album, year, genre, songs (title, tone in Hz). Three-second songs, so the ends come fast;
# Lena Holm has two albums (for what follows the end of one), Piet Ravel shares her genre (for a
# radio that runs out of her songs) and Tova Lund is of another genre, so no radio of hers.
ALBUMS = [
    ("Lena Holm", "Early Days", "2018", "Folk", [("Dawn", 440), ("Field", 494)]),
    ("Lena Holm", "Late Hours", "2022", "Folk", [("Dusk", 523), ("Ember", 587)]),
    ("Piet Ravel", "Open Road", "2020", "Folk", [("Mile", 659), ("Bridge", 698)]),
    ("Tova Lund", "Quiet Room", "2021", "Ambient", [("Hum", 330)]),
]


def make_music(folder):
    for artist, album, year, genre, songs in ALBUMS:
        where = folder / artist / album
        where.mkdir(parents=True)
        for n, (title, tone) in enumerate(songs, 1):
            subprocess.run([FFMPEG, "-loglevel", "error", "-f", "lavfi", "-i", f"sine=frequency={tone}:duration=3",
                            "-ac", "1", "-b:a", "64k", "-metadata", f"title={title}", "-metadata", f"artist={artist}",
                            "-metadata", f"album_artist={artist}", "-metadata", f"album={album}",
                            "-metadata", f"track={n}", "-metadata", f"date={year}", "-metadata", f"genre={genre}",
                            str(where / f"{n:02d} {title}.mp3")], check=True)


@pytest.fixture(scope="module")
def navidrome():
    """This module's own Navidrome, scanning the music folder at its start."""
    yield from own_navidrome(make_music)


@pytest.fixture
def server(make_server, navidrome, admin, catalogue):
    s = make_server()
    # The library's folder is the one Navidrome serves, as on the owner's Mac.
    s.libraries["main"]["music"] = str(navidrome.music)
    return s.start(GROOVANCE_CODE=str(ROOT), **catalogue.env)


@pytest.mark.skipif(not shutil.which("chromium") or not (BROWSER / "node_modules" / "playwright-core").exists()
                    or not shutil.which(FFMPEG), reason="chromium, playwright-core and FFmpeg are installed by scripts/test")
def test_every_menu_command_in_a_browser(server, navidrome):
    albums = {name: id for id, name in navidrome.sql("select id, name from album")}
    assert set(albums) == {a[1] for a in ALBUMS}
    shots = ROOT / "build" / "screenshots"
    done = subprocess.run(["node", str(BROWSER / "commands.mjs"), server.url + "/", str(shots), "owner:owner-password",
                           json.dumps(albums), str(navidrome.music)], capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stdout + done.stderr + server.log()
    print(done.stdout)

    # What the commands left in Navidrome: the song starred by "like", and the playlists made and
    # filled by "newplaylist", "addto", the More panel's button and the album page's.
    starred = navidrome.sql("select m.title from annotation a join media_file m on m.id = a.item_id "
                            "where a.item_type = 'media_file' and a.starred")
    assert [t for (t,) in starred] == ["Dawn"]
    lists = {}
    for name, title in navidrome.sql("select p.name, m.title from playlist p left join playlist_tracks t "
                                     "on t.playlist_id = p.id left join media_file m on m.id = t.media_file_id "
                                     "order by p.name, t.id"):
        lists.setdefault(name, []).extend([title] if title else [])
    assert lists == {"Night drive": ["Dawn", "Dusk", "Ember"], "Sunday": ["Dawn"]}
