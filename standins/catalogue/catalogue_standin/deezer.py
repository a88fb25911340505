"""The Deezer API under /deezer: artists, albums, tracks and search, in Deezer's JSON shapes."""

import hashlib
import re

from . import fixtures
from .web import as_json, image, matches, number

NO_DATA = {"error": {"type": "DataException", "message": "no data", "code": 800}}
SIZES = (("small", 56), ("medium", 250), ("big", 500), ("xl", 1000))
VERSION_RE = re.compile(r"^(.*\S)\s+(\((?!feat\.)[^()]*\))$")


def _md5(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


class Deezer:
    def __init__(self, base):
        self.base = base
        self.api = base + "/deezer"
        self.artists = {a["id"]: a for a in fixtures.DEEZER_ARTISTS}
        self.albums = {a["id"]: a for a in fixtures.DEEZER_ALBUMS}
        # Every track of every album as (album, position from 1, track), in album order.
        self.placed = [(a, n, t) for a in fixtures.DEEZER_ALBUMS
                       for n, t in enumerate(a["tracks"], 1)]
        self.by_track_id = {self.track_id(a, n): (a, n, t) for a, n, t in self.placed}

    # ---- pieces ---------------------------------------------------------------------

    @staticmethod
    def track_id(album, position):
        return album["id"] * 1000 + position

    def artist_of(self, artist_id):
        if artist_id in self.artists:
            return self.artists[artist_id]
        return dict(fixtures.CREDIT_ONLY[artist_id], id=artist_id, xl=False)

    def pictures(self, artist):
        out = {"picture": image(self.base, "deezer-artist-%d" % artist["id"])}
        for size, px in SIZES:
            has = size != "xl" or artist["xl"]
            out["picture_" + size] = (image(self.base, "deezer-artist-%d-%d" % (artist["id"], px))
                                      if has else "")
        return out

    def covers(self, album):
        out = {"cover": image(self.base, "deezer-album-%d" % album["id"])}
        for size, px in SIZES:
            out["cover_" + size] = image(self.base, "deezer-album-%d-%d" % (album["id"], px))
        out["md5_image"] = _md5("album %d" % album["id"])
        return out

    def artist_ref(self, artist, name=None, pictures=True):
        out = {"id": artist["id"], "name": name or artist["name"],
               "link": "https://www.deezer.com/artist/%d" % artist["id"]}
        if pictures:
            out.update(self.pictures(artist))
        out.update({"tracklist": "%s/artist/%d/top?limit=50" % (self.api, artist["id"]),
                    "type": "artist"})
        return out

    def artist_full(self, artist):
        out = self.artist_ref(artist)
        tracklist = out.pop("tracklist")
        out.pop("type")
        out.update({"share": "https://www.deezer.com/artist/%d?utm_source=deezer" % artist["id"],
                    "nb_album": sum(1 for a in fixtures.DEEZER_ALBUMS
                                    if a["artist"] == artist["id"]),
                    "nb_fan": artist["nb_fan"], "radio": True, "tracklist": tracklist,
                    "type": "artist"})
        return out

    def album_ref(self, album):
        out = {"id": album["id"], "title": album["title"]}
        out.update(self.covers(album))
        out.update({"tracklist": "%s/album/%d/tracks" % (self.api, album["id"]), "type": "album"})
        return out

    def album_entry(self, album, with_artist):
        """An album as lists give it: the search carries its artist, an artist's list does not."""
        out = {"id": album["id"], "title": album["title"],
               "link": "https://www.deezer.com/album/%d" % album["id"]}
        out.update(self.covers(album))
        out.update({"genre_id": fixtures.GENRE_IDS[album["genres"][0]], "fans": album["fans"],
                    "release_date": album["release_date"], "record_type": album["record_type"],
                    "tracklist": "%s/album/%d/tracks" % (self.api, album["id"]),
                    "explicit_lyrics": any(t["explicit"] for t in album["tracks"])})
        if with_artist:
            out["nb_tracks"] = len(album["tracks"])
            out["artist"] = self.artist_ref(self.artists[album["artist"]])
        out["type"] = "album"
        return out

    def credit(self, album, track):
        """(artist record, credited name, contributors) of a track."""
        artist = self.artist_of(track["artist"][0] if track["artist"] else album["artist"])
        name = artist["name"]
        contributors = [artist]
        if track["feat"]:
            name += " feat. " + track["feat"][1]
            contributors.append(self.artist_of(track["feat"][0]))
        return artist, name, contributors

    def isrc(self, artist, title):
        # One recording keeps its code on every edition it appears on.
        return "%s%02d%05d" % (artist["isrc"], artist["year"], int(_md5(title)[:8], 16) % 100000)

    def track_entry(self, album, position, track, full=False, contributors=False):
        artist, name, credited = self.credit(album, track)
        tid = self.track_id(album, position)
        short, version = track["title"], ""
        m = VERSION_RE.match(track["title"])
        if m:
            short, version = m.group(1), m.group(2)
        out = {"id": tid, "readable": True, "title": track["title"], "title_short": short,
               "title_version": version}
        if full:
            out["isrc"] = self.isrc(artist, track["title"])
        out["link"] = "https://www.deezer.com/track/%d" % tid
        out["duration"] = track["seconds"]
        if full:
            out["track_position"] = position
            out["disk_number"] = 1
        out.update({"rank": 100000 + int(_md5(str(tid))[:6], 16) % 800000,
                    "explicit_lyrics": track["explicit"],
                    "explicit_content_lyrics": 1 if track["explicit"] else 0,
                    "explicit_content_cover": 2, "preview": "",
                    "md5_image": _md5("album %d" % album["id"])})
        if contributors:
            out["contributors"] = [dict(self.artist_ref(c), role="Main" if i == 0 else "Featured")
                                   for i, c in enumerate(credited)]
        out["artist"] = self.artist_ref(artist, name, pictures=not full)
        out["album"] = self.album_ref(album)
        out["type"] = "track"
        return out

    def album_full(self, album):
        artist = self.artists[album["artist"]]
        out = {"id": album["id"], "title": album["title"], "upc": album["upc"],
               "link": "https://www.deezer.com/album/%d" % album["id"],
               "share": "https://www.deezer.com/album/%d?utm_source=deezer" % album["id"]}
        out.update(self.covers(album))
        out.update({
            "genre_id": fixtures.GENRE_IDS[album["genres"][0]],
            "genres": {"data": [{"id": fixtures.GENRE_IDS[g], "name": g,
                                 "picture": image(self.base, "deezer-genre-%d" % fixtures.GENRE_IDS[g]),
                                 "type": "genre"} for g in album["genres"]]},
            "label": album["label"],
            "nb_tracks": len(album["tracks"]),
            "duration": sum(t["seconds"] for t in album["tracks"]),
            "fans": album["fans"],
            "release_date": album["release_date"],
            "record_type": album["record_type"],
            "available": True,
            "tracklist": "%s/album/%d/tracks" % (self.api, album["id"]),
            "explicit_lyrics": any(t["explicit"] for t in album["tracks"]),
            "explicit_content_lyrics": 0, "explicit_content_cover": 2,
            "contributors": [dict(self.artist_ref(artist), role="Main")],
            "artist": {k: v for k, v in self.artist_ref(artist).items() if k != "link"},
            "type": "album",
            "tracks": {"data": [self.track_entry(album, n, t, full=True)
                                for n, t in enumerate(album["tracks"], 1)]},
        })
        return out

    def listing(self, request, items, default_limit=25):
        """Deezer's paged list: data, total, and prev/next addresses with index and limit."""
        index = number(request.param("index"), 0)
        limit = number(request.param("limit"), default_limit, least=1, most=100)
        out = {"data": items[index:index + limit], "total": len(items)}
        q = request.param("q")
        where = self.api + request.path[len("/deezer"):] + "?" + ("q=%s&" % q if q else "")
        if index > 0:
            out["prev"] = "%slimit=%d&index=%d" % (where, limit, max(0, index - limit))
        if index + limit < len(items):
            out["next"] = "%slimit=%d&index=%d" % (where, limit, index + limit)
        return out

    # ---- routes ---------------------------------------------------------------------

    def handle(self, request):
        parts = request.path[len("/deezer"):].strip("/").split("/")
        if request.method != "GET":
            return as_json(NO_DATA)
        kind = parts[0]
        if kind == "search":
            return as_json(self.search(request, parts[1] if len(parts) > 1 else "track"))
        if len(parts) < 2 or not parts[1].isdigit():
            return as_json(NO_DATA)
        key, rest = int(parts[1]), parts[2:]
        if kind == "artist" and key in self.artists:
            return as_json(self.artist_route(request, self.artists[key], rest))
        if kind == "album" and key in self.albums:
            album = self.albums[key]
            if not rest:
                return as_json(self.album_full(album))
            if rest == ["tracks"]:
                return as_json(self.listing(request, [
                    self.track_entry(album, n, t, full=True)
                    for n, t in enumerate(album["tracks"], 1)]))
        if kind == "track" and key in self.by_track_id and not rest:
            album, position, track = self.by_track_id[key]
            out = self.track_entry(album, position, track, full=True, contributors=True)
            out["release_date"] = album["release_date"]
            return as_json(out)
        return as_json(NO_DATA)

    def artist_route(self, request, artist, rest):
        if not rest:
            return self.artist_full(artist)
        if rest == ["albums"]:
            return self.listing(request, [self.album_entry(a, with_artist=False)
                                          for a in fixtures.DEEZER_ALBUMS
                                          if a["artist"] == artist["id"]])
        if rest == ["top"]:
            top = [self.track_entry(self.albums[a], n, self.albums[a]["tracks"][n - 1],
                                    contributors=True)
                   for a, n in fixtures.DEEZER_TOP.get(artist["id"], [])]
            return self.listing(request, top, default_limit=5)
        return NO_DATA

    def search(self, request, kind):
        q = request.param("q")
        if kind == "artist":
            found = [self.artist_full(a) for a in fixtures.DEEZER_ARTISTS
                     if matches(q, a["name"])]
            for a in found:
                a.pop("share")
        elif kind == "album":
            found = [self.album_entry(a, with_artist=True) for a in fixtures.DEEZER_ALBUMS
                     if matches(q, self.artists[a["artist"]]["name"], a["title"])]
        elif kind == "track":
            found = [self.track_entry(a, n, t) for a, n, t in self.placed
                     if matches(q, self.credit(a, t)[1], t["title"])]
        else:
            return NO_DATA
        return self.listing(request, found)
