"""Every page and panel of the web interface photographed at phone and wide-desktop width, light and
dark, each checked for sideways overflow and axe violations: the real server, the Navidrome stand-in
over a small FFmpeg-made library, and the catalogue stand-in."""

import json
import shutil
import subprocess

import pytest
import requests

from conftest import ROOT, creds_for, own_navidrome

BROWSER = ROOT / "tests" / "browser"
FFMPEG = "/usr/bin/ffmpeg"

# Artist, album, year, genre, cover colours (None: no picture), songs (title, seconds). The songs are
# minutes long so that one keeps playing through the whole run.
ALBUMS = [
    ("Juno Vale", "First Light", "2021", "Folk", ("0xd9822b", "0x5b2a86"),
     [("Morning", 184), ("Noon", 203), ("Evening", 251)]),
    ("Oro Blanco", "Second Wind", "2019", "Ambient", None, [("North", 197), ("South", 320)]),
    ("Marta Vell", "Harbour Lights", "1999", "Folk", ("0x1f6f8b", "0xe8d5b7"),
     [("Harbour Lights", 212), ("Salt Road", 188)]),
    ("The Quiet Engines", "A Very Long Album Title That Does Not Fit On One Line (Deluxe Edition)", "2024",
     "Electronic", ("0x2b2b2b", "0xc0392b"), [("Signal", 175), ("An Even Longer Song Title, Part Two", 230)]),
]
LYRICS = "[00:01.00] Down south the river bends\n[00:04.00] And so do I\n[00:08.00] Slow water, slow light\n"


def make_music(folder):
    for artist, album, year, genre, colours, songs in ALBUMS:
        where = folder / artist / album
        where.mkdir(parents=True)
        if colours:
            subprocess.run([FFMPEG, "-loglevel", "error", "-f", "lavfi", "-i",
                            f"gradients=s=600x600:c0={colours[0]}:c1={colours[1]}:d=1", "-frames:v", "1",
                            str(where / "cover.jpg")], check=True)
        for n, (title, seconds) in enumerate(songs, 1):
            path = where / f"{n:02d} {title}.mp3"
            if title == "South":
                path.with_suffix(".lrc").write_text(LYRICS)
            subprocess.run([FFMPEG, "-loglevel", "error", "-f", "lavfi", "-i",
                            f"sine=frequency={300 + 60 * n}:duration={seconds}", "-ac", "1", "-b:a", "32k",
                            "-metadata", f"title={title}", "-metadata", f"artist={artist}",
                            "-metadata", f"album_artist={artist}", "-metadata", f"album={album}",
                            "-metadata", f"track={n}", "-metadata", f"date={year}", "-metadata", f"genre={genre}",
                            str(path)], check=True)


@pytest.fixture(scope="module")
def navidrome():
    yield from own_navidrome(make_music)


def subsonic(navidrome, method, **params):
    params.update(creds_for("owner", "owner-password"), v="1.16.1", c="screens", f="json")
    answer = requests.get(f"{navidrome.url}/rest/{method}", params=params, timeout=10).json()["subsonic-response"]
    assert answer["status"] == "ok", answer
    return answer


def job(id, state, album, title, progress, got, note, cover=""):
    return {"id": id, "kind": "album", "lib": "main", "libDir": None, "albumId": album, "title": title,
            "artist": "Marta Vell", "cover": cover, "coverSmall": cover, "year": "1999", "state": state,
            "note": note, "createdAt": 1767225600000, "touched": 1767225600000, "progress": progress, "got": got}


@pytest.fixture
def server(make_server, navidrome, admin, catalogue):
    if not navidrome.sql("select 1 from user where user_name = 'anna'"):
        navidrome.add_user("anna", "anna-password")
    s = make_server()
    s.libraries["main"]["music"] = str(navidrome.music)
    s.libraries["anna"] = s.library("anna", "Anna's")
    s.users = {"anna": {"lib": "anna", "wishOnly": True}}
    art = catalogue.url + "/img/job-{}.svg"
    jobs = [job("mq1active0abc123", "importing", 303, "Harbour Lights (Deluxe)", 0.6, 9, "Tagging your songs…",
                art.format(303)),
            job("mq0done00abc124", "in_library", 302, "Harbour Lights", 1, 12, "12 songs in your library",
                art.format(302)),
            job("mp9fail00abc125", "failed", 305, "Night Shift EP", 0.25, 1, "The files stopped arriving")]
    s.data.mkdir(parents=True, exist_ok=True)
    (s.data / "jobs.json").write_text(json.dumps(jobs, ensure_ascii=False))
    s.start(GROOVANCE_CODE=str(ROOT), **catalogue.env)
    # Wishes of the owner, and a bought one of Anna's that the owner sees as a request.
    owner, anna = creds_for("owner", "owner-password"), creds_for("anna", "anna-password")
    for who, body in ((owner, {"AlbumID": 304, "On": True}), (owner, {"AlbumID": 301, "On": True}),
                      (anna, {"AlbumID": 302, "On": True, "Bought": True})):
        r = s.request("POST", "/api/wishes", who, json=body)
        assert r.status_code == 200, r.text
    return s


@pytest.mark.skipif(not shutil.which("chromium") or not (BROWSER / "node_modules" / "playwright-core").exists()
                    or not shutil.which(FFMPEG), reason="chromium, playwright-core and FFmpeg are installed by scripts/test")
def test_every_page_at_phone_and_wide_width_light_and_dark(server, navidrome):
    ids = {}
    for kind, table in (("album", "album"), ("artist", "artist"), ("song", "media_file")):
        ids[kind] = {name: id for id, name in navidrome.sql(f"select id, {'title' if kind == 'song' else 'name'} "
                                                            f"from {table}")}
    # A playlist and favourites of each kind, made as any Subsonic client would.
    made = subsonic(navidrome, "createPlaylist", name="Road trip",
                    songId=[ids["song"][t] for t in ("Morning", "Salt Road", "South", "Signal")])
    ids["playlist"] = made["playlist"]["id"]
    subsonic(navidrome, "star", id=ids["song"]["Noon"], albumId=ids["album"]["Harbour Lights"],
             artistId=ids["artist"]["Oro Blanco"])
    shots = ROOT / "build" / "screenshots" / "pages"
    done = subprocess.run(["node", str(BROWSER / "screens.mjs"), server.url + "/", str(shots), "owner:owner-password",
                           json.dumps(ids)], capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stdout + done.stderr + server.log()
    print(done.stdout)
