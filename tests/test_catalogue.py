"""Catalogue search, artist pages, catalogue albums and lyrics, against the real server, the Navidrome
stand-in and the catalogue stand-in."""

import threading
import time
import urllib.parse

import pytest

from conftest import creds_for


@pytest.fixture(scope="module")
def people(navidrome, admin):
    if not navidrome.sql("select 1 from user where user_name = 'anna'"):
        navidrome.add_user("anna", "anna-password")
    return {"owner": admin, "anna": creds_for("anna", "anna-password")}


@pytest.fixture
def cat(catalogue):
    catalogue.reset()
    return catalogue


@pytest.fixture
def make(make_server, people, cat):
    """A server whose main library holds Marta Vell's "Harbour Lights" folder; anna has her own library."""

    def build(**env):
        s = make_server()
        s.libraries["anna"] = s.library("anna", "Anna's")
        s.users = {"anna": {"lib": "anna"}}
        (s.music_root / "main" / "Music" / "Marta Vell" / "Harbour Lights").mkdir(parents=True)
        (s.music_root / "anna" / "Music" / "Someone Else" / "Harbour Lights").mkdir(parents=True)
        return s.start(**{**cat.env, **env})

    return build


def ok(r, status=200):
    assert r.status_code == status, r.text
    return r.json()


def query(**values):
    return "?" + urllib.parse.urlencode(values)


def test_anonymous_callers_reach_no_service(make, cat):
    s = make()
    for path in ("/api/search?q=Marta", "/api/artist/27", "/api/artist/sp:4mSpArtistSolenne",
                 "/api/lyrics?artist=Marta+Vell&title=Salt+Road"):
        r = s.get(path)
        assert (r.status_code, r.json()) == (401, {"error": "Sign in first"}), path
    assert cat.requests() == []


def test_search_marks_albums_held_by_the_callers_library_and_is_cached(make, cat, people):
    s = make()
    q = "/api/search" + query(q="Marta Vell Harbour Lights")
    got = ok(s.get(q, people["owner"]))
    assert list(got) == ["artists", "albums", "tracks"]  # Deezer's results carry no source
    assert [(a["id"], a["title"], a["inLibrary"]) for a in got["albums"]] == [
        (302, "Harbour Lights", True), (303, "Harbour Lights (Deluxe)", True), (304, "Harbour Lights", True)]
    first = got["albums"][0]
    assert list(first) == ["id", "title", "artist", "cover", "coverSmall", "year", "type", "tracks", "inLibrary"]
    assert (first["artist"], first["year"], first["type"], first["tracks"]) == ("Marta Vell", "1999", "album", 12)
    assert all(t["artist"] == "Marta Vell" and isinstance(t["id"], int) for t in got["tracks"])
    asked = sorted((r["path"], r["query"]) for r in cat.requests())
    assert asked == [("/deezer/search", "q=Marta%20Vell%20Harbour%20Lights&limit=10"),
                     ("/deezer/search/album", "q=Marta%20Vell%20Harbour%20Lights&limit=16"),
                     ("/deezer/search/artist", "q=Marta%20Vell%20Harbour%20Lights&limit=8")]

    # Anna's library has the folder under another artist; the answers come from the cache.
    theirs = ok(s.get(q, people["anna"]))
    assert [a["inLibrary"] for a in theirs["albums"]] == [False, False, False]
    assert len(cat.requests()) == 3

    assert ok(s.get("/api/search?q=", people["owner"])) == {"artists": [], "albums": [], "tracks": []}
    long = "é" * 150
    ok(s.get("/api/search" + query(q=long), people["owner"]))
    cut = urllib.parse.quote("é" * 100)
    assert ("/deezer/search/artist", "q=" + cut + "&limit=8") in [(r["path"], r["query"]) for r in cat.requests()]


def test_spotify_answers_what_deezer_knows_only_as_songs(make, cat, people):
    s = make()
    got = ok(s.get("/api/search?q=Lonely+Signal", people["owner"]))
    assert got["source"] == "spotify"
    assert [a["id"] for a in got["artists"]] == ["sp:2lonelySignal"]
    assert "fans" not in got["artists"][0]
    assert [a["id"] for a in got["albums"]] == ["sp:8staticBloom"]
    assert all(t["id"].startswith("sp:") and t["album"]["id"].startswith("sp:") for t in got["tracks"])
    spotify = cat.requests("/spotify/v1")
    assert [(r["path"], r["query"]) for r in spotify] == [
        ("/spotify/v1/search", "type=artist,album,track&limit=10&q=Lonely%20Signal")]
    assert spotify[0]["headers"]["authorization"].startswith("Bearer ")

    half = make(SPOTIFY_CLIENT_SECRET=None)
    cat.reset()
    got = ok(half.get("/api/search?q=Lonely+Signal", people["owner"]))
    assert "source" not in got and got["artists"] == [] and got["albums"] == []
    assert [t["title"] for t in got["tracks"]] == ["Static Bloom", "Tunnel Lights"]
    assert all(isinstance(t["id"], int) for t in got["tracks"])
    assert cat.requests("/spotify") == []
    assert " spotify Spotify not configured\n" in half.log()


def test_artist_pages_of_both_catalogues(make, cat, people):
    s = make()
    page = ok(s.get("/api/artist/27", people["owner"]))
    assert list(page) == ["id", "name", "picture", "fans", "albums", "top"]
    assert (page["id"], page["name"], page["fans"]) == (27, "Marta Vell", 48210)
    assert page["picture"] == cat.url + "/img/deezer-artist-27-1000.svg"
    held = {a["id"]: a["inLibrary"] for a in page["albums"]}
    assert held[302] is True and held[301] is False
    assert all(a["artist"] == "Marta Vell" for a in page["albums"])  # the list names no artist of its own
    assert 0 < len(page["top"]) <= 5 and all("artist" not in t for t in page["top"])
    assert {a["id"]: a["inLibrary"] for a in ok(s.get("/api/artist/27", people["anna"]))["albums"]}[302] is False

    engines = ok(s.get("/api/artist/28", people["owner"]))
    assert engines["picture"] == cat.url + "/img/deezer-artist-28-500.svg"  # no extra-large picture: the big one
    assert [a["id"] for a in engines["albums"]] == [305, 306]

    solenne = ok(s.get("/api/artist/sp:4mSpArtistSolenne", people["owner"]))
    assert list(solenne) == ["id", "name", "picture", "albums", "top"]
    assert (solenne["id"], solenne["name"]) == ("sp:4mSpArtistSolenne", "Solenne Ardent")
    assert len(solenne["top"]) == 5 and all("artist" not in t for t in solenne["top"])
    types = {a["id"]: a.get("type") for a in solenne["albums"]}
    assert (types["sp:3single4"], types["sp:3single3"], types["sp:5compil"]) == ("ep", "single", "compile")
    unlit = next(a for a in solenne["albums"] if a["id"] == "sp:6noimage")
    assert "cover" not in unlit and "coverSmall" not in unlit and unlit["year"] == "2016"

    r = s.get("/api/artist/999999", people["owner"])
    assert (r.status_code, r.json()) == (500, {"error": "Deezer: no data"})
    r = s.get("/api/artist/abc", people["owner"])
    assert (r.status_code, r.json()) == (404, {"error": "not found"})


def test_a_spotify_album_follows_its_pages_and_fetches_tracks_in_batches(make, cat, people):
    s = make()
    page = ok(s.get("/api/album/sp:7bigAlbum120", people["owner"]))
    assert [t["title"] for t in page["trackList"]] == ["Room %d" % n for n in range(1, 121)]
    asked = cat.requests("/spotify/v1")
    assert [r["path"] for r in asked if not r["path"].startswith("/spotify/v1/tracks")] == [
        "/spotify/v1/albums/7bigAlbum120", "/spotify/v1/albums/7bigAlbum120/tracks",
        "/spotify/v1/albums/7bigAlbum120/tracks"]
    batches = [urllib.parse.parse_qs(r["query"])["ids"][0].split(",") for r in asked if r["path"] == "/spotify/v1/tracks"]
    assert [len(b) for b in batches] == [50, 50, 20]

    before = len(cat.requests())
    for bad in ("abc123", "1234567890123456789"):
        r = s.get("/api/album/" + bad, people["owner"])
        assert (r.status_code, r.json()) == (404, {"error": "No such album"}), bad
    assert len(cat.requests()) == before


def test_lyrics_from_lrclib_with_a_genius_link_cached_afterwards(make, cat, people):
    s = make()
    owner = people["owner"]
    ferry = "/api/lyrics" + query(artist="Marta Vell feat. Oro Blanco", title="Midnight Ferry (feat. Oro Blanco)",
                                  album="Harbour Lights", duration="232")
    got = ok(s.get(ferry, owner))
    assert got == {"text": "On the midnight ferry\nSomos dos en el mar", "source": "LRCLIB",
                   "genius": cat.url + "/genius-web/Marta-vell-midnight-ferry-lyrics", "down": False}
    asked = {r["path"]: r for r in cat.requests()}
    assert asked["/lrclib/api/search"]["query"] == "artist_name=Marta+Vell&track_name=Midnight+Ferry"
    assert asked["/genius/search"]["query"] == "q=Marta+Vell+Midnight+Ferry"
    assert asked["/genius/search"]["headers"]["authorization"] == "Bearer standin-genius"
    assert ok(s.get(ferry, owner)) == got
    assert len(cat.requests()) == 2

    cases = [
        # title, duration, text, genius
        ("Low Tide", "205", "Low tide, the water's gone\nLeft the shells to carry on\nNothing left but sand",
         cat.url + "/genius-web/Marta-vell-low-tide-lyrics"),
        ("Harbour Lights", "221", "The harbour lights are burning low (deluxe)\nThe boats come in, the boats go out\n"
         "And I am still waiting on the quay", cat.url + "/genius-web/Marta-vell-harbour-lights-lyrics"),
        ("Paper Boats", "187", None, None),
        ("Paper Boats", "", "Paper boats upon the stream", None),
        ("Weathervane", "213", None, None),
    ]
    for title, duration, text, genius in cases:
        # The duration is no part of the cache key: the album tells the cases apart.
        got = ok(s.get("/api/lyrics" + query(artist="Marta Vell", title=title, album=duration, duration=duration), owner))
        assert got == {"text": text, "source": "LRCLIB" if text else None, "genius": genius, "down": False}, title

    tokenless = make(GENIUS_ACCESS_TOKEN=None)
    cat.reset()
    got = ok(tokenless.get("/api/lyrics" + query(artist="Marta Vell", title="Salt Road"), owner))
    assert got["genius"] is None and got["source"] == "LRCLIB"
    assert [r["path"] for r in cat.requests()] == ["/lrclib/api/search"]


def test_garbage_and_hanging_services_are_answered_as_errors(make, cat, people):
    s = make()
    owner = people["owner"]
    cat.rule(path="/deezer/search/album", body="<html>not json")
    r = s.get("/api/search?q=Marta", owner)
    assert r.status_code == 500 and r.json()["error"].startswith("json: "), r.text

    cat.rule(path="/deezer/artist/27", delay=30)
    cat.rule(path="/lrclib/api/search", delay=30)
    answers = {}

    def ask(name, path):
        answers[name] = s.get(path, owner)

    threads = [threading.Thread(target=ask, args=("artist", "/api/artist/27")),
               threading.Thread(target=ask, args=("lyrics", "/api/lyrics?artist=Marta+Vell&title=Salt+Road"))]
    for t in threads:
        t.start()
    time.sleep(1)
    assert ok(s.get("/api/search?q=", owner)) == {"artists": [], "albums": [], "tracks": []}  # still answering
    for t in threads:
        t.join()  # within the client's 15 seconds: the server gives up on a service after 10

    host = cat.url.removeprefix("http://")
    artist = answers["artist"]
    assert artist.status_code == 500 and artist.json()["error"].startswith("could not reach " + host + ": "), artist.text
    lyrics = answers["lyrics"].json()
    assert lyrics == {"text": None, "source": None, "genius": cat.url + "/genius-web/Marta-vell-salt-road-lyrics",
                      "down": True}
    assert s.proc.poll() is None
    log = s.log()
    assert "error /api/artist/27 could not reach " + host + ": " in log
    assert " lyrics could not reach " + host + ": " in log

    # Not cached: the next request asks LRCLIB again.
    cat.reset()
    got = ok(s.get("/api/lyrics?artist=Marta+Vell&title=Salt+Road", owner))
    assert got["down"] is False and got["text"].startswith("Down the salt road")
    assert [r["path"] for r in cat.requests("/lrclib")] == ["/lrclib/api/search"]
