"""LRCLIB under /lrclib, and Genius's API under /genius with its website under /genius-web."""

import html

from . import fixtures
from .web import Answer, as_json, image, matches

GENIUS_TOKEN = "standin-genius"


class Lrclib:
    def handle(self, request):
        if request.path != "/lrclib/api/search":
            return as_json({"code": 404, "name": "NotFound", "message": "Not found"}, 404)
        q, track = request.param("q"), request.param("track_name")
        artist, album = request.param("artist_name"), request.param("album_name")
        if not q and not track:
            return as_json({"code": 400, "name": "QueryParamsError",
                            "message": "At least one of q or track_name must be present"}, 400)

        def fits(hit):
            if q and not matches(q, hit["trackName"], hit["artistName"], hit["albumName"]):
                return False
            return all(not wanted or matches(wanted, hit[key]) for wanted, key in
                       ((track, "trackName"), (artist, "artistName"), (album, "albumName")))

        return as_json([dict(hit, name=hit["trackName"]) for hit in fixtures.LRCLIB if fits(hit)])


class Genius:
    def __init__(self, base):
        self.base = base
        self.web = base + "/genius-web/"

    def url(self, song):
        return song["web"] if song["web"].startswith(("http://", "https://")) \
            else self.web + song["web"]

    def artist(self, name):
        key = fixtures.GENIUS_ARTISTS[name]
        slug = name.replace(" ", "-")
        return {"api_path": "/artists/%d" % key,
                "header_image_url": image(self.base, "genius-artist-%d-header" % key),
                "id": key, "image_url": image(self.base, "genius-artist-%d" % key),
                "is_meme_verified": False, "is_verified": False, "name": name,
                "url": self.web + "artists/" + slug}

    def song(self, song):
        featured = [self.artist(song["feat"])] if song.get("feat") else []
        with_featured = song["title"] + (" (Ft. %s)" % song["feat"] if featured else "")
        names = song["artist"] + (" & " + song["feat"] if featured else "")
        path = "/" + self.url(song).rsplit("/", 1)[1]
        return {
            "annotation_count": 2, "api_path": "/songs/%d" % song["id"],
            "artist_names": names,
            "full_title": "%s by %s" % (with_featured, names),
            "header_image_thumbnail_url": image(self.base, "genius-song-%d-thumb" % song["id"]),
            "header_image_url": image(self.base, "genius-song-%d" % song["id"]),
            "id": song["id"], "lyrics_owner_id": 4410021, "lyrics_state": "complete",
            "path": path, "pyongs_count": None,
            "release_date_for_display": str(song["year"]),
            "song_art_image_thumbnail_url": image(self.base, "genius-song-%d-thumb" % song["id"]),
            "song_art_image_url": image(self.base, "genius-song-%d" % song["id"]),
            "stats": {"unreviewed_annotations": 0, "hot": False},
            "title": song["title"], "title_with_featured": with_featured,
            "url": self.url(song),
            "featured_artists": featured,
            "primary_artist": self.artist(song["artist"]),
        }

    def handle(self, request):
        given = request.headers.get("authorization", "")
        if not given:
            return as_json({"meta": {"status": 401, "message": "This call requires an "
                                     "access_token. Please see: https://genius.com/developers"}},
                           401)
        if given != "Bearer " + GENIUS_TOKEN:
            return as_json({"error": "invalid_token",
                            "error_description": "The access token provided is expired, revoked,"
                                                 " malformed or invalid for other reasons."}, 401)
        if request.path != "/genius/search":
            return as_json({"meta": {"status": 404, "message": "Not found"}}, 404)
        q = request.param("q")
        hits = [{"highlights": [], "index": "song", "type": "song", "result": self.song(s)}
                for s in fixtures.GENIUS
                if matches(q, s["artist"], s.get("feat", ""), s["title"])]
        return as_json({"meta": {"status": 200}, "response": {"hits": hits}})

    def page(self, request):
        """A song page of the website, so a link from the web interface leads somewhere."""
        slug = request.path[len("/genius-web/"):]
        for song in fixtures.GENIUS:
            if song["web"] == slug:
                body = ("<!doctype html><title>%s</title><h1>%s</h1><p>by %s</p>"
                        "<p>The lyrics page of the catalogue stand-in.</p>"
                        % ((html.escape("%s by %s" % (song["title"], song["artist"])),)
                           + tuple(html.escape(song[k]) for k in ("title", "artist"))))
                return Answer(200, body.encode("utf-8"), "text/html; charset=utf-8")
        return Answer(404, b"<!doctype html><title>Page not found</title>",
                      "text/html; charset=utf-8")
