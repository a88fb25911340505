"""The MusicBrainz stand-in: real beets finds and applies the albums it knows and skips the ones
it does not; its search, lookups, cover art and control API."""

import signal
import sqlite3
import subprocess
import xml.etree.ElementTree as ET

import pytest
import requests

from conftest import PYTHON, ROOT, stop_child

SCRIPT = ROOT / "standins" / "musicbrainz" / "musicbrainz.py"
BEET = "/usr/bin/beet"
NS = {"mb": "http://musicbrainz.org/ns/mmd-2.0#"}
PREFIX = "musicbrainz stand-in listening on "

# The catalogue stand-in's albums 320 (known here) and 321 (not known), by Ferrous Wren.
KNOWN = ("a1b00000-0000-4000-8000-000000000320", "Copper Kettle",
         [("Tin Whistle", 5), ("Brass Tacks", 7), ("Copper Kettle", 6)])
UNKNOWN = ("Iron Filings", [("Rust Flakes", 4), ("Magnetic North", 8), ("Iron Filings", 6)])


def start(port=0):
    proc = subprocess.Popen([PYTHON, str(SCRIPT)], env={"MUSICBRAINZ_PORT": str(port)},
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return proc, proc.stdout.readline()


@pytest.fixture(scope="module")
def standin():
    proc, line = start()
    assert line.startswith(PREFIX), line
    url = line[len(PREFIX):].strip()
    try:
        yield url
    finally:
        assert stop_child(proc) == 0


@pytest.fixture
def mb(standin):
    requests.post(standin + "/_control/reset", timeout=10).raise_for_status()
    return standin


def control(url, what, body=None):
    r = requests.post(url + "/_control/" + what, json=body, timeout=10)
    assert r.status_code == 200, r.text
    return r.json()


def ws(url, path, **params):
    r = requests.get(url + "/ws/2/" + path, params=params, timeout=10)
    return r.status_code, ET.fromstring(r.content)


def album_dir(tmp_path, album, tracks):
    """Sine tones tagged like the catalogue's album, as a user's rip would be."""
    folder = tmp_path / "in" / album
    folder.mkdir(parents=True)
    for n, (title, seconds) in enumerate(tracks, 1):
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                        "sine=frequency=%d:duration=%d" % (220 * n, seconds), "-c:a", "libmp3lame",
                        "-b:a", "64k", "-metadata", "artist=Ferrous Wren", "-metadata",
                        "album=" + album, "-metadata", "title=" + title, "-metadata", "track=%d" % n,
                        str(folder / ("%02d %s.mp3" % (n, title)))], check=True, timeout=60)
    return folder


def beet_import(url, tmp_path, folder):
    """`beet import -q --flat` with the stand-in as MusicBrainz: (items in the library, log lines)."""
    home = tmp_path / "beets"
    home.mkdir(exist_ok=True)
    (home / "config.yaml").write_text(
        "directory: %s\nlibrary: %s\n" % (tmp_path / "lib", home / "library.db")
        + "musicbrainz: {host: %s, https: no, ratelimit: 100}\n" % url.split("//", 1)[1]
        + "import: {copy: yes, write: yes, quiet_fallback: skip, duplicate_action: skip, "
          "resume: no, incremental: no}\nplugins: []\n")
    log = tmp_path / "import.log"
    done = subprocess.run([BEET, "import", "-q", "--flat", "-l", str(log), str(folder)],
                          env={"BEETSDIR": str(home), "HOME": str(tmp_path), "PATH": "/usr/bin:/bin"},
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    with sqlite3.connect("file:%s?mode=ro" % (home / "library.db"), uri=True) as db:
        items = db.execute("SELECT title, track, length, mb_albumid, mb_trackid, artist, album, "
                           "year, path FROM items ORDER BY track").fetchall()
    return items, log.read_text().splitlines()


def test_beets_applies_a_known_album_and_skips_an_unknown_one(mb, tmp_path):
    mbid, album, tracks = KNOWN
    items, log = beet_import(mb, tmp_path / "a", album_dir(tmp_path / "a", album, tracks))
    assert [(i[0], i[1], i[3], i[5], i[6], i[7]) for i in items] == [
        (title, n, mbid, "Ferrous Wren", album, 2024) for n, (title, _) in enumerate(tracks, 1)]
    assert all(abs(i[2] - seconds) < 0.5 for i, (_, seconds) in zip(items, tracks))
    assert len({i[4] for i in items}) == 3 and all(bytes(i[8]).startswith(bytes(tmp_path / "a" / "lib"))
                                                   for i in items)
    assert [line for line in log if not line.startswith("import started ")] == []  # a match logs nothing
    asked = requests.get(mb + "/_control/requests", timeout=10).json()
    assert [(q["path"], "query=" in q["query"]) for q in asked] == [
        ("/ws/2/release/", True), ("/ws/2/release/" + mbid, False)]

    album, tracks = UNKNOWN
    folder = album_dir(tmp_path / "b", album, tracks)
    items, log = beet_import(mb, tmp_path / "b", folder)
    assert items == [] and log[-1] == "skip %s" % folder


SEARCHES = [
    # query as musicbrainzngs sends it, release ids found (Deezer ids)
    (r"release:(copper kettle) artist:(ferrous wren) tracks:(3)", [320]),
    (r"release:(harbour lights \(deluxe\)) artist:(marta vell)", [303]),
    (r"release:(deja vu)", [306]),                      # accents folded
    (r'release:"Déjà Vu" AND artist:"The Quiet Engines"', [306]),
    (r"release:(harbour lights) artist:(marta vell) tracks:(10)", [304, 302, 303]),  # count first
    (r"release:(iron filings) artist:(ferrous wren)", []),
    (r"release:(copper) artist:(marta vell)", []),
]


@pytest.mark.parametrize("query,found", SEARCHES, ids=[q for q, _ in SEARCHES])
def test_release_search(mb, query, found):
    status, root = ws(mb, "release/", query=query, limit="5")
    listing = root.find("mb:release-list", NS)
    assert status == 200 and listing.get("count") == str(len(found))
    assert [int(r.get("id")[-12:]) for r in listing.findall("mb:release", NS)] == found


def test_lookups_and_cover_art(mb):
    status, root = ws(mb, "release/" + KNOWN[0], inc="recordings artist-credits")
    tracks = root.findall("mb:release/mb:medium-list/mb:medium/mb:track-list/mb:track", NS)
    assert status == 200 and [(t.find("mb:title", NS).text, t.find("mb:length", NS).text)
                              for t in tracks] == [(t, str(s * 1000)) for t, s in KNOWN[2]]
    for path, want in (("release/a1b00000-0000-4000-8000-000000000321", (404, "Not Found")),
                       ("release/not-an-id", (400, "Invalid mbid."))):
        status, root = ws(mb, path)
        assert (status, root.tag, root.find("text").text) == (want[0], "error", want[1]), path

    front = requests.get(mb + "/coverart/release/%s/front" % KNOWN[0], timeout=10)
    assert front.history[0].status_code == 307  # the archive sends the image file's address
    assert front.headers["Content-Type"] == "image/png" and front.content.startswith(b"\x89PNG")
    index = requests.get(mb + "/coverart/release/" + KNOWN[0], timeout=10).json()
    assert index["images"][0]["front"] and requests.get(index["images"][0]["image"], timeout=10).content
    for mbid in ("a1b00000-0000-4000-8000-000000000321",   # unknown
                 "a1b00000-0000-4000-8000-000000000304"):  # known, no art
        assert requests.get(mb + "/coverart/release/%s/front" % mbid, timeout=10).status_code == 404


def test_a_rule_holds_the_answer_and_reset_drops_it(mb):
    control(mb, "rule", {"prefix": "/ws/2/release", "delay": 30})
    with pytest.raises(requests.exceptions.ReadTimeout):
        requests.get(mb + "/ws/2/release/" + KNOWN[0], timeout=1)
    control(mb, "reset")
    assert ws(mb, "release/" + KNOWN[0])[0] == 200
    control(mb, "rule", {"path": "/ws/2/release/", "status": 503, "times": 1})
    assert requests.get(mb + "/ws/2/release/?query=x", timeout=10).status_code == 503
    assert ws(mb, "release/", query="x")[0] == 200


def test_a_taken_port_is_refused(standin):
    proc, line = start(standin.rsplit(":", 1)[1])
    assert (line, proc.wait(10)) == ("", 1)
    assert "musicbrainz stand-in:" in proc.stderr.read()
    stop_child(proc, signal.SIGTERM)
