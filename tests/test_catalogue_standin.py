"""The catalogue stand-in itself: the service shapes the server reads, paging, tokens, the control API."""

import base64
import struct
import zlib

import pytest
import requests

BASIC = "Basic " + base64.b64encode(b"standin-id:standin-secret").decode()
NO_DATA = {"error": {"type": "DataException", "message": "no data", "code": 800}}


def get(catalogue, path, **kw):
    r = requests.get(catalogue.url + path, timeout=10, **kw)
    return r


def token(catalogue):
    r = requests.post(catalogue.env["GROOVANCE_SPOTIFY_TOKEN"], data="grant_type=client_credentials",
                      headers={"Authorization": BASIC, "Content-Type": "application/x-www-form-urlencoded"},
                      timeout=10)
    assert r.status_code == 200, r.text
    return r.json()["access_token"]


def spotify(catalogue, path, bearer):
    return requests.get(catalogue.env["GROOVANCE_SPOTIFY_API"] + path,
                        headers={"Authorization": "Bearer " + bearer}, timeout=10)


@pytest.fixture
def cat(catalogue):
    catalogue.reset()
    return catalogue


# ---- Deezer -----------------------------------------------------------------------------

def test_deezer_artists_with_and_without_the_extra_large_picture(cat):
    marta = get(cat, "/deezer/artist/27").json()
    assert marta["name"] == "Marta Vell" and marta["nb_fan"] > 0
    for size in ("small", "medium", "big", "xl"):
        assert marta["picture_" + size].startswith(cat.url + "/img/")
    engines = get(cat, "/deezer/artist/28").json()
    assert engines["name"] == "The Quiet Engines"
    assert engines["picture_xl"] == "" and engines["picture_big"].startswith(cat.url + "/img/")


def test_deezer_album_302_has_everything_the_server_reads(cat):
    album = get(cat, "/deezer/album/302").json()
    assert {k: album[k] for k in ("id", "title", "release_date", "record_type", "nb_tracks")} == {
        "id": 302, "title": "Harbour Lights", "release_date": "1999-05-01", "record_type": "album",
        "nb_tracks": 12}
    assert album["artist"]["id"] == 27 and album["artist"]["name"] == "Marta Vell"
    assert album["label"] and album["upc"]
    assert [g["name"] for g in album["genres"]["data"]] == ["Pop", "Folk"]
    tracks = album["tracks"]["data"]
    assert len(tracks) == 12
    assert album["duration"] == sum(t["duration"] for t in tracks)
    assert all(t["album"]["id"] == 302 and t["album"]["cover_medium"] and t["artist"]["name"]
               and t["isrc"] and t["duration"] > 0 for t in tracks)
    assert len({t["id"] for t in tracks}) == 12
    assert any(t["title"].endswith("(Live)") for t in tracks)
    feat = [t for t in tracks if "(feat. Oro Blanco)" in t["title"]]
    assert [t["artist"]["name"] for t in feat] == ["Marta Vell feat. Oro Blanco"]
    for other, count, kind in ((303, 15, "album"), (304, 10, "album"), (305, 4, "ep")):
        a = get(cat, "/deezer/album/%d" % other).json()
        assert (len(a["tracks"]["data"]), a["record_type"]) == (count, kind), other
    assert get(cat, "/deezer/album/306").json()["title"] == "Déjà Vu"


def test_deezer_artist_lists_and_unknown_ids(cat):
    albums = get(cat, "/deezer/artist/27/albums?limit=100").json()["data"]
    assert {302, 303, 304} <= {a["id"] for a in albums}
    assert all("artist" not in a and a["release_date"] and a["cover_medium"] for a in albums)
    top = get(cat, "/deezer/artist/27/top?limit=5").json()["data"]
    assert len(top) == 5 and all(t["album"]["id"] and t["album"]["cover_medium"] for t in top)
    assert len(get(cat, "/deezer/artist/27/top?limit=2").json()["data"]) == 2
    for path in ("/deezer/album/999", "/deezer/artist/999", "/deezer/artist/999/albums",
                 "/deezer/album/abc", "/deezer/track/1"):
        r = get(cat, path)
        assert (r.status_code, r.json()) == (200, NO_DATA), path


class SearchCase:
    def __init__(self, q, artists, albums, tracks):
        self.q, self.artists, self.albums, self.tracks = q, artists, albums, tracks


SEARCHES = [
    # q, artist ids, album ids, track titles (None: not checked, only "some")
    SearchCase("Marta Vell Harbour Lights", [], [302, 303, 304], None),
    SearchCase("marta", [27], [301, 302, 303, 304], None),
    SearchCase("deja vu", [], [306], ["Déjà Vu"]),
    SearchCase("Ferrous Wren", [30], [320, 321], None),
    SearchCase("Lonely Signal", [], [], ["Static Bloom", "Tunnel Lights"]),
    SearchCase("nothing like this", [], [], []),
]


@pytest.mark.parametrize("case", SEARCHES, ids=lambda c: c.q)
def test_deezer_search_matches_every_word_without_case_or_accents(cat, case):
    q = requests.utils.quote(case.q)
    artists = get(cat, "/deezer/search/artist?q=%s&limit=8" % q).json()["data"]
    albums = get(cat, "/deezer/search/album?q=%s&limit=16" % q).json()["data"]
    tracks = get(cat, "/deezer/search?q=%s&limit=10" % q).json()["data"]
    assert [a["id"] for a in artists] == case.artists
    assert [a["id"] for a in albums] == case.albums
    assert all(a["artist"]["name"] and "nb_tracks" in a for a in albums)
    if case.tracks is None:
        assert tracks
    else:
        assert [t["title"] for t in tracks] == case.tracks
    assert all(t["artist"]["name"] and t["album"]["id"] for t in tracks)


def test_deezer_search_honours_the_limit(cat):
    answer = get(cat, "/deezer/search?q=marta&limit=3").json()
    assert len(answer["data"]) == 3 and answer["total"] > 3 and "index=3" in answer["next"]
    harbour = get(cat, "/deezer/search/album?q=Marta+Vell+Harbour+Lights&limit=16").json()["data"]
    counts = [len(get(cat, "/deezer/album/%d" % a["id"]).json()["tracks"]["data"]) for a in harbour]
    assert sorted(counts) == [10, 12, 15]


# ---- Spotify ----------------------------------------------------------------------------

TOKEN_CASES = [
    # name, headers, body, status, answer (None: a token)
    ("good", {"Authorization": BASIC}, "grant_type=client_credentials", 200, None),
    ("no client", {}, "grant_type=client_credentials", 400,
     {"error": "invalid_client", "error_description": "Invalid client"}),
    ("wrong secret", {"Authorization": "Basic " + base64.b64encode(b"standin-id:nope").decode()},
     "grant_type=client_credentials", 400, {"error": "invalid_client", "error_description": "Invalid client"}),
    ("no grant", {"Authorization": BASIC}, "", 400,
     {"error": "unsupported_grant_type", "error_description": "grant_type parameter is missing"}),
    ("other grant", {"Authorization": BASIC}, "grant_type=password", 400,
     {"error": "unsupported_grant_type",
      "error_description": "grant_type must be client_credentials, authorization_code or refresh_token"}),
]


@pytest.mark.parametrize("name,headers,body,status,answer", TOKEN_CASES, ids=[c[0] for c in TOKEN_CASES])
def test_spotify_token_endpoint(cat, name, headers, body, status, answer):
    headers = dict(headers, **{"Content-Type": "application/x-www-form-urlencoded"})
    r = requests.post(cat.env["GROOVANCE_SPOTIFY_TOKEN"], data=body, headers=headers, timeout=10)
    assert r.status_code == status
    if answer is None:
        got = r.json()
        assert got["token_type"] == "Bearer" and got["expires_in"] == 3600 and got["access_token"]
    else:
        assert r.json() == answer


def test_spotify_needs_an_issued_token_until_it_expires(cat):
    r = requests.get(cat.env["GROOVANCE_SPOTIFY_API"] + "/artists/4mSpArtistSolenne", timeout=10)
    assert (r.status_code, r.json()) == (401, {"error": {"status": 401, "message": "No token provided"}})
    r = spotify(cat, "/artists/4mSpArtistSolenne", "made-up")
    assert (r.status_code, r.json()) == (401, {"error": {"status": 401, "message": "Invalid access token"}})
    bearer = token(cat)
    assert spotify(cat, "/artists/4mSpArtistSolenne", bearer).status_code == 200
    cat.expire_tokens()
    r = spotify(cat, "/artists/4mSpArtistSolenne", bearer)
    assert (r.status_code, r.json()) == (401, {"error": {"status": 401, "message": "The access token expired"}})
    fresh = token(cat)
    assert spotify(cat, "/artists/4mSpArtistSolenne", fresh).status_code == 200
    cat.reset()
    assert spotify(cat, "/artists/4mSpArtistSolenne", fresh).status_code == 401


def test_spotify_120_track_album_pages_and_batches(cat):
    bearer = token(cat)
    base = cat.env["GROOVANCE_SPOTIFY_API"]
    album = spotify(cat, "/albums/7bigAlbum120", bearer).json()
    assert album["total_tracks"] == 120
    page = album["tracks"]
    assert len(page["items"]) == 50
    assert page["next"] == base + "/albums/7bigAlbum120/tracks?offset=50&limit=50"
    ids = [t["id"] for t in page["items"]]
    pages = 0
    while page["next"]:
        page = spotify(cat, page["next"].replace(base, "", 1), bearer).json()
        ids += [t["id"] for t in page["items"]]
        pages += 1
    assert pages == 2 and page["next"] is None and len(set(ids)) == 120
    full = []
    for start in range(0, 120, 50):
        r = spotify(cat, "/tracks?ids=" + ",".join(ids[start:start + 50]), bearer)
        full += r.json()["tracks"]
    assert [t["id"] for t in full] == ids
    assert [t["name"] for t in full[:3]] == ["Room 1", "Room 2", "Room 3"]
    assert all(t["external_ids"]["isrc"] and t["duration_ms"] > 0 and "explicit" in t
               and t["artists"][0]["name"] == "Solenne Ardent" and t["album"]["id"] == "7bigAlbum120"
               for t in full)
    r = spotify(cat, "/tracks?ids=" + ",".join(ids[:51]), bearer)
    assert (r.status_code, r.json()["error"]["message"]) == (400, "Too many ids requested")


def test_spotify_album_kinds_images_and_durations(cat):
    bearer = token(cat)
    got = {}
    for key in ("3single4", "3single3", "5compil", "6noimage"):
        a = spotify(cat, "/albums/" + key, bearer).json()
        got[key] = (a["album_type"], a["total_tracks"], len(a["tracks"]["items"]), len(a["images"]))
        assert a["tracks"]["next"] is None and a["external_ids"]["upc"] and "label" in a
    assert got == {"3single4": ("single", 4, 4, 3), "3single3": ("single", 3, 3, 3),
                   "5compil": ("compilation", 6, 6, 1), "6noimage": ("album", 5, 5, 0)}
    lengths = [t["duration_ms"] for t in spotify(cat, "/albums/3single4", bearer).json()["tracks"]["items"]]
    assert 200499 in lengths and 200500 in lengths
    r = spotify(cat, "/albums/nosuchalbum", bearer)
    assert (r.status_code, r.json()) == (404, {"error": {"status": 404, "message": "Resource not found"}})


def test_spotify_artist_albums_and_top_tracks(cat):
    bearer = token(cat)
    artist = spotify(cat, "/artists/4mSpArtistSolenne", bearer).json()
    assert artist["name"] == "Solenne Ardent" and len(artist["images"]) == 3
    albums = spotify(cat, "/artists/4mSpArtistSolenne/albums?include_groups=album,single,compilation&limit=50",
                     bearer).json()["items"]
    assert [a["id"] for a in albums] == ["7bigAlbum120", "3single4", "3single3", "5compil", "6noimage"]
    singles = spotify(cat, "/artists/4mSpArtistSolenne/albums?include_groups=single&limit=50", bearer).json()
    assert [a["id"] for a in singles["items"]] == ["3single4", "3single3"]
    top = spotify(cat, "/artists/4mSpArtistSolenne/top-tracks?market=IT", bearer).json()["tracks"]
    assert len(top) == 10
    assert all(t["album"]["id"] and t["album"]["images"] is not None and t["duration_ms"] for t in top)


def test_spotify_search_filters_by_the_query(cat):
    bearer = token(cat)
    found = spotify(cat, "/search?type=artist,album,track&limit=10&q=Lonely%20Signal", bearer).json()
    assert [a["name"] for a in found["artists"]["items"]] == ["Lonely Signal"]
    assert [a["id"] for a in found["albums"]["items"]] == ["8staticBloom"]
    tracks = found["tracks"]["items"]
    assert tracks and all(any(a["name"] == "Lonely Signal" for a in t["artists"]) and t["album"]["name"]
                          for t in tracks)
    solenne = spotify(cat, "/search?type=artist,album,track&limit=10&q=solenne", bearer).json()
    assert len(solenne["tracks"]["items"]) == 10 and solenne["tracks"]["total"] > 10
    none = spotify(cat, "/search?type=artist,album,track&limit=10&q=Marta%20Vell", bearer).json()
    assert none == {k: dict(none[k], items=[]) for k in ("artists", "albums", "tracks")}


# ---- LRCLIB and Genius ------------------------------------------------------------------

def lrclib(cat, artist, track):
    r = requests.get(cat.env["GROOVANCE_LRCLIB_API"] + "/api/search",
                     params={"artist_name": artist, "track_name": track}, timeout=10)
    assert r.status_code == 200
    return r.json()


def test_lrclib_hits(cat):
    harbour = [h for h in lrclib(cat, "Marta Vell", "Harbour Lights") if h["trackName"] == "Harbour Lights"]
    assert [(bool(h["plainLyrics"]), bool(h["syncedLyrics"])) for h in harbour] == [(True, False), (True, True)]
    assert all(isinstance(h["duration"], float) and "instrumental" in h and h["albumName"] for h in harbour)
    [salt] = lrclib(cat, "Marta Vell", "Salt Road")
    assert salt["plainLyrics"] and salt["syncedLyrics"] is None
    [low] = lrclib(cat, "Marta Vell", "Low Tide")
    assert low["plainLyrics"] is None
    assert all(line.startswith("[00:") and "] " in line for line in low["syncedLyrics"].splitlines())
    assert [h["duration"] for h in lrclib(cat, "Marta Vell", "Anchor")] == [200.0]
    assert [h["artistName"] for h in lrclib(cat, "Marta Vell", "Midnight Ferry")] == ["Marta Vell feat. Oro Blanco"]
    assert lrclib(cat, "Marta Vell", "No Such Song") == []


def test_genius_search_and_its_token(cat):
    api = cat.env["GROOVANCE_GENIUS_API"] + "/search"
    q = {"q": "Marta Vell Harbour Lights"}
    assert requests.get(api, params=q, timeout=10).status_code == 401
    assert requests.get(api, params=q, headers={"Authorization": "Bearer nope"}, timeout=10).status_code == 401
    r = requests.get(api, params=q, headers={"Authorization": "Bearer standin-genius"}, timeout=10)
    answer = r.json()
    assert answer["meta"] == {"status": 200}
    [hit] = answer["response"]["hits"]
    assert hit["type"] == "song"
    song = hit["result"]
    assert (song["title"], song["primary_artist"]["name"]) == ("Harbour Lights", "Marta Vell")
    assert song["url"] == cat.env["GROOVANCE_GENIUS_WEB"] + "/Marta-vell-harbour-lights-lyrics"
    page = requests.get(song["url"], timeout=10)
    assert page.status_code == 200 and "Harbour Lights" in page.text


# ---- control API ------------------------------------------------------------------------

def test_request_log_lists_service_requests_only(cat):
    get(cat, "/deezer/search/album?q=marta&limit=16", headers={"X-Probe": "yes"})
    get(cat, "/img/cover.svg")
    requests.post(cat.env["GROOVANCE_SPOTIFY_TOKEN"], data="grant_type=client_credentials",
                  headers={"Authorization": BASIC, "Content-Type": "application/x-www-form-urlencoded"}, timeout=10)
    log = cat.requests()
    assert [(r["method"], r["path"], r["query"]) for r in log] == [
        ("GET", "/deezer/search/album", "q=marta&limit=16"), ("POST", "/spotify/api/token", "")]
    assert log[0]["headers"]["x-probe"] == "yes"
    assert log[1]["headers"]["authorization"] == BASIC
    assert [r["path"] for r in cat.requests("/spotify")] == ["/spotify/api/token"]
    cat.reset()
    assert cat.requests() == []


def test_rules_answer_instead_of_the_service(cat):
    cat.rule(prefix="/deezer/", status=503, body="down")
    cat.rule(path="/deezer/album/302", json={"id": 302, "title": "Ruled"}, times=2)
    cat.rule(path="/deezer/album/302", query="x=1", body="<html>garbage")
    r = get(cat, "/deezer/album/302?x=1")
    assert (r.status_code, r.text) == (200, "<html>garbage")
    for _ in range(2):
        r = get(cat, "/deezer/album/302")
        assert (r.status_code, r.json(), r.headers["Content-Type"].split(";")[0]) == (
            200, {"id": 302, "title": "Ruled"}, "application/json")
    r = get(cat, "/deezer/album/302")  # the counted rule is used up: the prefix rule answers
    assert (r.status_code, r.text) == (503, "down")
    assert len(cat.requests("/deezer/album/302")) == 4
    cat.reset()
    assert get(cat, "/deezer/album/302").json()["title"] == "Harbour Lights"


def test_a_delayed_answer_outlasts_a_short_client_limit(cat):
    cat.rule(path="/lrclib/api/search", delay=3, times=1)
    with pytest.raises(requests.exceptions.ReadTimeout):
        requests.get(cat.env["GROOVANCE_LRCLIB_API"] + "/api/search?track_name=Anchor", timeout=0.5)
    assert get(cat, "/lrclib/api/search?track_name=Anchor").status_code == 200


@pytest.mark.parametrize("rule", [{}, {"path": "/a", "prefix": "/b"}, {"path": "/a", "json": 1, "body": "x"},
                                  {"path": "/a", "times": 0}, {"path": "/a", "status": "500"},
                                  {"path": "/a", "colour": "red"}])
def test_bad_rules_are_refused(cat, rule):
    r = requests.post(cat.url + "/_control/rule", json=rule, timeout=10)
    assert r.status_code == 400 and r.json()["error"]


def test_images_are_png_coloured_by_name(cat):
    cover = get(cat, "/deezer/album/320").json()["cover_xl"]
    assert cover == cat.url + "/img/deezer-album-320-1000.svg"
    a, b = requests.get(cover, timeout=10), get(cat, "/img/spotify-album-5compil-640.svg")
    assert a.status_code == 200 and a.headers["Content-Type"] == "image/png"
    assert a.content.startswith(b"\x89PNG\r\n\x1a\n") and a.content != b.content
    width, height = struct.unpack(">II", a.content[16:24])
    assert width == height >= 200
    at = a.content.index(b"IDAT")
    [size] = struct.unpack(">I", a.content[at - 4:at])
    assert len(zlib.decompress(a.content[at + 4:at + 4 + size])) == (3 * width + 1) * height  # RGB rows
    assert get(cat, "/img/deezer-album-320-1000.png").content == a.content
    for path in ("/img/deezer-album-320-1000", "/img/a/b.png", "/img/x.gif"):
        assert get(cat, path).status_code == 404, path
