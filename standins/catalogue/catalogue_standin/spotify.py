"""The Spotify accounts token endpoint and Web API under /spotify, in Spotify's JSON shapes."""

import base64
import hashlib
import re
import secrets
from urllib.parse import quote

from . import fixtures
from .web import as_json, image, matches, number

CLIENT_ID = "standin-id"
CLIENT_SECRET = "standin-secret"
MARKETS = ["DE", "ES", "FR", "GB", "IT", "NL", "US"]
ID_RE = re.compile(r"^[A-Za-z0-9]+$")
IMAGE_SIZES = {"artist": (640, 320, 160), "album": (640, 300, 64)}
GROUPS = {"album": "album", "single": "single", "compilation": "compilation"}


def error(status, message, **headers):
    return as_json({"error": {"status": status, "message": message}}, status, **headers)


def token_error(code, description):
    return as_json({"error": code, "error_description": description}, 400)


class Spotify:
    def __init__(self, base, state):
        self.base = base
        self.api = base + "/spotify/v1"
        self.state = state
        self.artists = {a["id"]: a for a in fixtures.SPOTIFY_ARTISTS}
        self.albums = {a["id"]: a for a in fixtures.SPOTIFY_ALBUMS}
        self.tracks = {}  # id -> (album, number from 1, track)
        for album in fixtures.SPOTIFY_ALBUMS:
            for n, track in enumerate(album["tracks"], 1):
                self.tracks[self.track_id(album, n)] = (album, n, track)

    # ---- records --------------------------------------------------------------------

    @staticmethod
    def track_id(album, n):
        return "%st%03d" % (album["id"], n)

    def images(self, kind, key, count):
        sizes = IMAGE_SIZES[kind][:count]
        return [{"url": image(self.base, "spotify-%s-%s-%d" % (kind, key, px)),
                 "height": px, "width": px} for px in sizes]

    def _common(self, kind, key):
        return {"external_urls": {"spotify": "https://open.spotify.com/%s/%s" % (kind, key)},
                "href": "%s/%ss/%s" % (self.api, kind, key), "id": key}

    def artist_ref(self, key):
        a = self.artists[key]
        out = self._common("artist", key)
        out.update({"name": a["name"], "type": "artist", "uri": "spotify:artist:" + key})
        return out

    def artist_full(self, key):
        a = self.artists[key]
        out = self._common("artist", key)
        out.update({"followers": {"href": None, "total": a["followers"]}, "genres": a["genres"],
                    "images": self.images("artist", key, a["images"]), "name": a["name"],
                    "popularity": a["popularity"], "type": "artist",
                    "uri": "spotify:artist:" + key})
        return out

    def album_simple(self, album, group=None):
        out = {"album_type": album["album_type"], "total_tracks": len(album["tracks"]),
               "available_markets": MARKETS}
        out.update(self._common("album", album["id"]))
        out.update({"images": self.images("album", album["id"], album["images"]),
                    "name": album["name"], "release_date": album["release_date"],
                    "release_date_precision": album.get("precision", "day"), "type": "album",
                    "uri": "spotify:album:" + album["id"],
                    "artists": [self.artist_ref(k) for k in album["artists"]]})
        if group:
            out["album_group"] = group
        return out

    def track_simple(self, album, n, track):
        key = self.track_id(album, n)
        out = {"artists": [self.artist_ref(k) for k in track["artists"] or album["artists"]],
               "available_markets": MARKETS, "disc_number": 1, "duration_ms": track["ms"],
               "explicit": track["explicit"]}
        out.update(self._common("track", key))
        out.update({"is_local": False, "is_playable": True, "name": track["name"],
                    "preview_url": None, "track_number": n, "type": "track",
                    "uri": "spotify:track:" + key})
        return out

    def isrc(self, album, track):
        # One recording keeps its code on every album it appears on.
        lead = self.artists[(track["artists"] or album["artists"])[0]]
        digest = int(hashlib.md5(track["name"].encode("utf-8")).hexdigest()[:8], 16)
        return "%s%07d" % (lead["isrc"], digest % 10000000)

    def track_full(self, album, n, track):
        out = self.track_simple(album, n, track)
        out["album"] = self.album_simple(album)
        out["external_ids"] = {"isrc": self.isrc(album, track)}
        out["popularity"] = max(0, album["popularity"] - n % 10)
        return dict(sorted(out.items()))

    def page(self, where, items, offset, limit, extra=""):
        """Spotify's paging object; next and previous are full addresses or null."""
        sep = "&" if "?" in where else "?"

        def at(o):
            return "%s%soffset=%d&limit=%d%s" % (where, sep, o, limit, extra)
        return {"href": at(offset), "items": items[offset:offset + limit], "limit": limit,
                "next": at(offset + limit) if offset + limit < len(items) else None,
                "offset": offset, "previous": at(max(0, offset - limit)) if offset > 0 else None,
                "total": len(items)}

    def album_tracks(self, album):
        return [self.track_simple(album, n, t) for n, t in enumerate(album["tracks"], 1)]

    def album_full(self, album):
        out = self.album_simple(album)
        out.update({
            "tracks": self.page("%s/albums/%s/tracks" % (self.api, album["id"]),
                                self.album_tracks(album), 0, 50),
            "copyrights": [{"text": "%s %s" % (album["release_date"][:4], album["label"]),
                            "type": "C"}] if album["label"] else [],
            "external_ids": {"upc": album["upc"]},
            "genres": album["genres"],
            "label": album["label"],
            "popularity": album["popularity"],
        })
        return out

    # ---- token endpoint -------------------------------------------------------------

    def token(self, request):
        if request.method != "POST":
            return as_json({"error": "method_not_allowed"}, 405)
        given = request.headers.get("authorization", "")
        expected = "Basic " + base64.b64encode(
            ("%s:%s" % (CLIENT_ID, CLIENT_SECRET)).encode()).decode()
        if given != expected:
            return token_error("invalid_client", "Invalid client")
        grant = request.form().get("grant_type")
        if grant is None:
            return token_error("unsupported_grant_type", "grant_type parameter is missing")
        if grant != "client_credentials":
            return token_error("unsupported_grant_type",
                               "grant_type must be client_credentials, authorization_code "
                               "or refresh_token")
        value = "BQ" + secrets.token_urlsafe(48)
        self.state.issue(value)
        return as_json({"access_token": value, "token_type": "Bearer", "expires_in": 3600})

    # ---- Web API --------------------------------------------------------------------

    def handle(self, request):
        rest = request.path[len("/spotify"):]
        if rest == "/api/token":
            return self.token(request)
        if not rest.startswith("/v1/"):
            return error(404, "Service not found")
        refused = self.refuse(request)
        if refused:
            return refused
        if request.method != "GET":
            return error(405, "Method not allowed")
        parts = rest[len("/v1/"):].strip("/").split("/")
        kind, key, more = parts[0], parts[1] if len(parts) > 1 else None, parts[2:]
        if kind == "search" and key is None:
            return self.search(request)
        if kind == "tracks" and key is None:
            return self.several_tracks(request)
        if key is None or len(more) > 1:
            return error(404, "Service not found")
        if not ID_RE.match(key):
            return error(400, "Invalid base62 id")
        sub = more[0] if more else None
        if kind == "artists" and sub in (None, "albums", "top-tracks"):
            if key not in self.artists:
                return error(404, "Resource not found")
            return self.artist_route(request, key, sub)
        if kind == "albums" and sub in (None, "tracks"):
            if key not in self.albums:
                return error(404, "Resource not found")
            album = self.albums[key]
            if sub is None:
                return as_json(self.album_full(album))
            limit = number(request.param("limit"), 20, least=0)
            if not 1 <= limit <= 50:
                return error(400, "Invalid limit")
            return as_json(self.page("%s/albums/%s/tracks" % (self.api, key),
                                     self.album_tracks(album),
                                     number(request.param("offset"), 0), limit))
        if kind == "tracks" and sub is None:
            if key not in self.tracks:
                return error(404, "Resource not found")
            return as_json(self.track_full(*self.tracks[key]))
        return error(404, "Service not found")

    def refuse(self, request):
        """Spotify's 401 for a missing, unknown or expired bearer token, else None."""
        given = request.headers.get("authorization", "")
        if not given:
            return error(401, "No token provided", **{"WWW-Authenticate": 'Bearer realm="spotify"'})
        scheme, _, value = given.partition(" ")
        standing = self.state.token_standing(value) if scheme == "Bearer" else "unknown"
        if standing == "expired":
            return error(401, "The access token expired",
                         **{"WWW-Authenticate": 'Bearer realm="spotify", error="invalid_token", '
                                                'error_description="The access token expired"'})
        if standing != "valid":
            return error(401, "Invalid access token",
                         **{"WWW-Authenticate": 'Bearer realm="spotify", error="invalid_token", '
                                                'error_description="Invalid access token"'})
        return None

    def artist_route(self, request, key, sub):
        if sub is None:
            return as_json(self.artist_full(key))
        if sub == "top-tracks":
            return as_json({"tracks": [self.track_full(self.albums[a], n,
                                                       self.albums[a]["tracks"][n - 1])
                                       for a, n in fixtures.SPOTIFY_TOP.get(key, [])]})
        groups = request.param("include_groups", "album,single,compilation,appears_on")
        wanted = [g for g in groups.split(",") if g]
        limit = number(request.param("limit"), 20, least=0)
        if not 1 <= limit <= 50:
            return error(400, "Invalid limit")
        items = [self.album_simple(a, GROUPS[a["album_type"]]) for a in fixtures.SPOTIFY_ALBUMS
                 if key in a["artists"] and GROUPS[a["album_type"]] in wanted]
        return as_json(self.page("%s/artists/%s/albums" % (self.api, key), items,
                                 number(request.param("offset"), 0), limit,
                                 "&include_groups=" + ",".join(wanted)))

    def several_tracks(self, request):
        ids = [i for i in request.param("ids").split(",") if i]
        if not ids:
            return error(400, "invalid request")
        if len(ids) > 50:
            return error(400, "Too many ids requested")
        if not all(ID_RE.match(i) for i in ids):
            return error(400, "Invalid base62 id")
        return as_json({"tracks": [self.track_full(*self.tracks[i]) if i in self.tracks else None
                                   for i in ids]})

    def search(self, request):
        q = request.param("q")
        if not q:
            return error(400, "No search query")
        types = [t for t in request.param("type").split(",") if t]
        if not types:
            return error(400, "Missing parameter type")
        limit = number(request.param("limit"), 20, least=0)
        if not 1 <= limit <= 50:
            return error(400, "Invalid limit")
        offset = number(request.param("offset"), 0)
        names = lambda keys: [self.artists[k]["name"] for k in keys]  # noqa: E731
        found = {
            "artist": lambda: [self.artist_full(k) for k, a in self.artists.items()
                               if matches(q, a["name"])],
            "album": lambda: [self.album_simple(a) for a in fixtures.SPOTIFY_ALBUMS
                              if matches(q, *names(a["artists"]), a["name"])],
            "track": lambda: [self.track_full(a, n, t) for a in fixtures.SPOTIFY_ALBUMS
                              for n, t in enumerate(a["tracks"], 1)
                              if matches(q, *names(t["artists"] or a["artists"]), t["name"])],
        }
        out = {}
        for kind in types:
            if kind not in found:
                return error(400, "Bad search type field " + kind)
            where = "%s/search?query=%s&type=%s" % (self.api, quote(q), kind)
            items = found[kind]()
            result = self.page(where, items, offset, limit)
            out[kind + "s"] = result
        return as_json(out)
