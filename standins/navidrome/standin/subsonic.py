"""The Subsonic API: envelope and formats, required parameters, credentials, the objects that
answers share (Child, AlbumID3, ArtistID3, Playlist) and the account methods. The other methods
live by role in browsing, annotations, playlists, streaming and lyrics."""

import json
import sys
import traceback
from urllib.parse import quote
from xml.sax.saxutils import escape, quoteattr

from . import db
from .auth import subsonic_user
from .media import content_type
from .web import Answer, json_answer, not_found, text

API_VERSION = "1.16.1"
SERVER_VERSION = "0.63.2 (standin)"
NOT_AUTHORIZED = "User is not authorized for the given operation"

# Navidrome answers these in plain text, before any credential check.
NOT_IMPLEMENTED = {"createUser", "updateUser", "deleteUser", "changePassword", "jukeboxControl",
                   "getPodcasts", "getNewestPodcasts", "refreshPodcasts", "createPodcastChannel",
                   "deletePodcastChannel", "deletePodcastEpisode", "downloadPodcastEpisode"}
GONE = {"search", "getChatMessages", "addChatMessage", "getVideos", "getVideoInfo",
        "getCaptions", "hls"}


class Text(str):
    """A field Navidrome writes as a child element with text in XML (`xml:"name"`), not as an
    attribute; in JSON it is a plain string."""


class Failure(Exception):
    """A Subsonic error answer (HTTP 200, status "failed")."""

    def __init__(self, code, message):
        super().__init__(message)
        self.code, self.message = code, message


class Call:
    """One authenticated call: the app, an open connection, the caller and the request."""

    def __init__(self, app, conn, user, request):
        self.app, self.conn, self.user, self.request = app, conn, user, request
        self.libraries = db.library_ids(conn, user)

        self.user_id = user["id"]
        self.admin = db.truth(user["is_admin"])

    def param(self, name, default=""):
        return self.request.param(name, default)

    def values(self, name):
        return [v for v in self.request.values(name) if v != ""]

    def required(self, name):
        value = self.request.param(name)
        if not value:
            raise Failure(10, f"missing parameter: '{name}'")
        return value

    def integer(self, name, default=0):
        """Navidrome's IntOr: the default when the value is absent or not a number."""
        try:
            return int(self.request.param(name))
        except ValueError:
            return default

    def required_integer(self, name):
        value = self.required(name)
        try:
            return int(value)
        except ValueError:
            raise Failure(10, f"missing parameter: '{name}'") from None

    def flag(self, name, default=False):
        value = self.request.param(name)
        return parse_bool(value) if value else default

    def in_libraries(self, column="library_id", libraries=None):
        """SQL condition: `column` is one of the caller's libraries (or of `libraries`)."""
        ids = self.libraries if libraries is None else libraries
        return f"{column} IN (%s)" % (",".join(str(int(i)) for i in ids) or "NULL")

    def music_folders(self):
        """The libraries "musicFolderId" selects, all the caller's when none is given."""
        wanted = self.values("musicFolderId")
        if not wanted:
            return self.libraries
        chosen = []
        for value in wanted:
            try:
                ident = int(value)
            except ValueError:
                ident = -1
            if ident not in self.libraries:
                raise Failure(70, f"Library {value} not found or not accessible")
            if ident not in chosen:
                chosen.append(ident)
        return chosen


METHODS = {}


def method(name):
    def register(fn):
        METHODS[name] = fn
        return fn
    return register


# --- answers

def parse_bool(value):
    """Go's strconv.ParseBool, false for anything else."""
    return value in ("1", "t", "T", "TRUE", "true", "True")


def _scalar(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    return str(value)


def _xml(name, value, first_attrs=""):
    attrs, children = [first_attrs], []
    for key, item in value.items():
        if key == "value" and not isinstance(item, (dict, list)):
            children.append(escape(_scalar(item)))  # Navidrome's `xml:",chardata"` fields
        elif isinstance(item, Text):
            children.append(f"<{key}>{escape(item)}</{key}>")
        elif isinstance(item, dict):
            children.append(_xml(key, item))
        elif isinstance(item, list):
            for element in item:
                if isinstance(element, dict):
                    children.append(_xml(key, element))
                else:
                    children.append(f"<{key}>{escape(_scalar(element))}</{key}>")
        elif item is not None:
            attrs.append(f" {key}={quoteattr(_scalar(item))}")
    return f"<{name}{''.join(attrs)}>{''.join(children)}</{name}>"


def render(request, payload=None, error=None):
    """The envelope around one payload (key, value) or one error, in the format "f" asks for."""
    envelope = {"status": "failed" if error else "ok", "version": API_VERSION,
                "type": "navidrome", "serverVersion": SERVER_VERSION, "openSubsonic": True}
    if error is not None:
        envelope["error"] = {"code": error.code, "message": error.message}
    if payload is not None:
        envelope[payload[0]] = payload[1]
    form = request.param("f")
    if form == "json":
        return json_answer(200, {"subsonic-response": envelope})
    if form == "jsonp":
        body = json.dumps({"subsonic-response": envelope}, ensure_ascii=False,
                          separators=(",", ":"))
        callback = request.param("callback")
        return Answer(200, [("Content-Type", "application/javascript")],
                      [f"{callback}({body})".encode("utf-8")])
    body = '<?xml version="1.0" encoding="UTF-8"?>' + _xml(
        "subsonic-response", envelope, ' xmlns="http://subsonic.org/restapi"')
    return Answer(200, [("Content-Type", "application/xml")], [body.encode("utf-8")])


def handle(app, request, name):
    """Answer of /rest/<name>: 404 for an unknown method, else the Subsonic answer."""
    if name in NOT_IMPLEMENTED:
        return text(501, "This endpoint is not implemented, but may be in future releases\n")
    if name in GONE:
        return text(410, "This endpoint will not be implemented\n")
    fn = METHODS.get(name)
    if fn is None:
        return not_found()
    try:
        for required in ("u", "v", "c"):
            if not request.param(required):
                raise Failure(10, f"missing parameter: '{required}'")
        with app.db() as conn:
            user = subsonic_user(app, conn, request.params)
            if user is None:
                raise Failure(40, "Wrong username or password")
            result = fn(Call(app, conn, user, request))
    except Failure as failure:
        return render(request, error=failure)
    except Exception as e:  # reported like Navidrome's unexpected errors
        traceback.print_exc(file=sys.stderr)
        return render(request, error=Failure(0, f"Internal Server Error: {e}"))
    if isinstance(result, Answer):
        return result
    if result is not None and len(result) == 3:  # (key, value, extra headers)
        answer = render(request, payload=result[:2])
        answer.headers.extend(result[2])
        return answer
    return render(request, payload=result)


# --- shared objects

def hex_time(text_time):
    return format(db.unix_time(text_time), "x")


def _artists(ident, name):
    return [{"id": ident, "name": name}] if ident or name else []


def _fake_path(row):
    def clean(part):
        return part.replace("/", "_")
    path = f"{clean(row['album_artist'])}/{clean(row['album'])}/"
    if row["disc_number"]:
        path += "%02d-" % row["disc_number"]
    if row["track_number"]:
        path += "%02d - " % row["track_number"]
    return path + f"{clean(row['title'])}.{row['suffix']}"


# The caller's annotation of an item, joined as an_* columns, so lists can filter and sort on it.
ANNOTATED = ("LEFT JOIN annotation an ON an.item_id = {alias}.id AND an.item_type = '{kind}' "
             "AND an.user_id = :user")
ANNOTATION_COLUMNS = ("an.play_count AS an_play_count, an.play_date AS an_play_date, "
                      "an.starred AS an_starred, an.starred_at AS an_starred_at, "
                      "an.rating AS an_rating")


def select(table, alias, kind):
    """"SELECT alias.*, an_* FROM table alias LEFT JOIN annotation …" for the caller (:user)."""
    return (f"SELECT {alias}.*, {ANNOTATION_COLUMNS} FROM {table} {alias} "
            + ANNOTATED.format(alias=alias, kind=kind))


SONGS = select("media_file", "mf", "media_file")
ALBUMS = select("album", "al", "album")
ARTISTS = select("artist", "ar", "artist")


def annotation_of(row):
    """(play count, last played, starred at, rating) of a row selected with an_* columns."""
    if "an_play_count" not in row.keys():
        return 0, None, None, 0
    starred = row["an_starred_at"] if db.truth(row["an_starred"]) else None
    return row["an_play_count"] or 0, row["an_play_date"], starred, row["an_rating"] or 0


def child(row):
    """A song as Navidrome's Child: empty base fields left out, OpenSubsonic fields always there."""
    stamp = hex_time(row["updated_at"])
    cover = (f"mf-{row['id']}_{stamp}" if db.truth(row["has_cover_art"])
             else f"al-{row['album_id']}_{stamp}")
    plays, played, starred, rating = annotation_of(row)
    song = {"id": row["id"], "parent": row["album_id"], "isDir": False, "title": row["title"],
            "album": row["album"], "artist": row["artist"], "track": row["track_number"],
            "year": row["year"], "genre": row["genre"], "coverArt": cover, "size": row["size"],
            "contentType": content_type(row["suffix"]), "suffix": row["suffix"],
            "starred": db.rfc3339(starred) if starred else None,
            "duration": int(row["duration"] or 0), "bitRate": row["bit_rate"],
            "path": _fake_path(row), "playCount": plays, "discNumber": row["disc_number"],
            "created": db.rfc3339(row["created_at"]), "albumId": row["album_id"],
            "artistId": row["artist_id"], "type": "music", "userRating": rating,
            "played": db.rfc3339(played) if played and plays else None}
    song = {k: v for k, v in song.items() if v or k in ("id", "isDir")}
    gain = {}
    for key, column in (("trackGain", "rg_track_gain"), ("albumGain", "rg_album_gain"),
                        ("trackPeak", "rg_track_peak"), ("albumPeak", "rg_album_peak")):
        if row[column] is not None:
            gain[key] = row[column]
    song.update({
        "bpm": row["bpm"] or 0, "comment": row["comment"], "sortName": row["sort_title"],
        "mediaType": "song", "musicBrainzId": row["mbz_recording_id"], "isrc": [],
        "genres": [{"name": row["genre"]}] if row["genre"] else [], "replayGain": gain,
        "channelCount": row["channels"], "samplingRate": row["sample_rate"],
        "bitDepth": row["bit_depth"] or 0, "moods": [],
        "artists": _artists(row["artist_id"], row["artist"]), "displayArtist": row["artist"],
        "albumArtists": _artists(row["album_artist_id"], row["album_artist"]),
        "displayAlbumArtist": row["album_artist"], "contributors": [], "displayComposer": "",
        "explicitStatus": row["explicit_status"], "groupings": [], "works": [], "movements": [],
    })
    return song


def album_id3(row):
    """An album as Navidrome's AlbumID3."""
    plays, played, starred, rating = annotation_of(row)
    album = {"id": row["id"], "name": row["name"], "artist": row["album_artist"],
             "artistId": row["album_artist_id"],
             "coverArt": f"al-{row['id']}_{hex_time(row['updated_at'])}",
             "songCount": row["song_count"], "duration": int(row["duration"] or 0),
             "playCount": plays, "created": db.rfc3339(row["created_at"]),
             "starred": db.rfc3339(starred) if starred else None}
    album = {k: v for k, v in album.items() if v or k in ("id", "name", "songCount", "duration")}
    if row["max_year"]:
        album["year"] = row["max_year"]
    if row["genre"]:
        album["genre"] = row["genre"]
    if played and plays:
        album["played"] = db.rfc3339(played)
    album.update({
        "userRating": rating, "genres": [{"name": row["genre"]}] if row["genre"] else [],
        "musicBrainzId": row["mbz_album_id"], "isCompilation": db.truth(row["compilation"]),
        "sortName": row["sort_album_name"], "discTitles": [], "originalReleaseDate": {},
        "releaseDate": {}, "releaseTypes": [], "recordLabels": [], "moods": [],
        "artists": _artists(row["album_artist_id"], row["album_artist"]),
        "displayArtist": row["album_artist"], "explicitStatus": row["explicit_status"],
        "version": "",
    })
    return album


def album_child(row):
    """An album as the Child of Navidrome's older methods (childFromAlbum): a directory whose
    OpenSubsonic song fields are all there, empty."""
    plays, played, starred, rating = annotation_of(row)
    album = {"id": row["id"], "parent": row["album_artist_id"], "isDir": True,
             "title": row["name"], "name": row["name"], "album": row["name"],
             "artist": row["album_artist"], "year": row["max_year"], "genre": row["genre"],
             "coverArt": f"al-{row['id']}_{hex_time(row['updated_at'])}",
             "starred": db.rfc3339(starred) if starred else None,
             "duration": int(row["duration"] or 0), "playCount": plays,
             "created": db.rfc3339(row["created_at"]), "artistId": row["album_artist_id"],
             "userRating": rating, "songCount": row["song_count"]}
    album = {k: v for k, v in album.items() if v or k in ("id", "isDir", "title")}
    if played and plays:
        album["played"] = db.rfc3339(played)
    artists = _artists(row["album_artist_id"], row["album_artist"])
    album.update({
        "bpm": 0, "comment": "", "sortName": row["sort_album_name"], "mediaType": "album",
        "musicBrainzId": row["mbz_album_id"], "isrc": [],
        "genres": [{"name": row["genre"]}] if row["genre"] else [], "replayGain": {},
        "channelCount": 0, "samplingRate": 0, "bitDepth": 0, "moods": [], "artists": artists,
        "displayArtist": row["album_artist"], "albumArtists": artists,
        "displayAlbumArtist": row["album_artist"], "contributors": [], "displayComposer": "",
        "explicitStatus": row["explicit_status"], "groupings": [], "works": [], "movements": [],
    })
    return album


def artist_stats(row):
    try:
        return json.loads(row["stats"] or "{}")
    except ValueError:
        return {}


def image_url(call, cover, size):
    """The public URL of a cover id at a size, as artistImageUrl and the *Info answers give it."""
    host = call.request.headers.get("Host") or "localhost"
    return f"http://{host}/share/img/{quote(cover)}?size={size}"


def artist_cover(row):
    return f"ar-{row['id']}_{hex_time(row['updated_at'])}"


def artist_object(call, row):
    """An artist as Navidrome's older Artist (getIndexes, getStarred, search2): no albumCount."""
    _, _, starred, rating = annotation_of(row)
    artist = {"id": row["id"], "name": row["name"], "coverArt": artist_cover(row),
              "artistImageUrl": image_url(call, artist_cover(row), 600)}
    if starred:
        artist["starred"] = db.rfc3339(starred)
    if rating:
        artist["userRating"] = rating
    return artist


def artist_id3(call, row):
    """An artist as Navidrome's ArtistID3; albumCount counts the albums it is album artist of."""
    _, _, starred, rating = annotation_of(row)
    stats = artist_stats(row)
    cover = artist_cover(row)
    artist = {"id": row["id"], "name": row["name"], "coverArt": cover,
              "albumCount": stats.get("albumartist", {}).get("a", 0)}
    if starred:
        artist["starred"] = db.rfc3339(starred)
    if rating:
        artist["userRating"] = rating
    artist.update({
        "artistImageUrl": image_url(call, cover, 600),
        "musicBrainzId": row["mbz_artist_id"], "sortName": row["sort_artist_name"],
        "roles": sorted(stats),
    })
    return artist


def playlist_object(call, row):
    """A playlist as Navidrome's Playlist; `public` is left out when false."""
    value = {"id": row["id"], "name": row["name"]}
    if row["comment"]:
        value["comment"] = row["comment"]
    value.update({"songCount": row["song_count"], "duration": int(row["duration"] or 0)})
    if db.truth(row["public"]):
        value["public"] = True
    if row["owner_name"]:
        value["owner"] = row["owner_name"]
    value.update({"created": db.rfc3339(row["created_at"]),
                  "changed": db.rfc3339(row["updated_at"]),
                  "coverArt": f"pl-{row['id']}_{hex_time(row['updated_at'])}",
                  "readonly": row["owner_id"] != call.user_id or bool(row["rules"])})
    return value


def song_row(call, ident):
    """The song by id in the caller's libraries, missing or not (Navidrome's get-by-id)."""
    return call.conn.execute(f"{SONGS} WHERE mf.id = :id AND {call.in_libraries('mf.library_id')}",
                             {"user": call.user_id, "id": ident}).fetchone()


def keyed(**lists):
    """A payload whose empty lists drop their keys, as Go's omitempty does."""
    return {key: value for key, value in lists.items() if value}


# --- account and scanning methods

@method("ping")
def ping(call):
    return None


@method("getUser")
def get_user(call):
    username = call.required("username")
    if username.lower() != call.user["user_name"].lower():
        raise Failure(50, NOT_AUTHORIZED)
    admin = call.admin
    user = {"username": call.user["user_name"]}
    if call.user["email"]:
        user["email"] = call.user["email"]
    user.update({
        "scrobblingEnabled": True, "adminRole": admin, "settingsRole": False,
        "downloadRole": True, "uploadRole": False, "playlistRole": False,
        "coverArtRole": call.app.config.enable_artwork_upload or admin, "commentRole": False,
        "podcastRole": False, "streamRole": True, "jukeboxRole": False, "shareRole": True,
        "videoConversionRole": False, "folder": call.libraries,
    })
    return "user", user


@method("getMusicFolders")
def get_music_folders(call):
    rows = call.conn.execute(
        f"SELECT id, name FROM library WHERE {call.in_libraries('id')} ORDER BY id").fetchall()
    folders = [{"id": r["id"], "name": r["name"]} for r in rows]
    return "musicFolders", {"musicFolder": folders} if folders else {}


@method("startScan")
def start_scan(call):
    if not call.admin:
        raise Failure(50, NOT_AUTHORIZED)
    call.app.scanner.start(full=parse_bool(call.param("fullScan")))
    return "scanStatus", call.app.scanner.status(call.conn)


@method("getLicense")
def get_license(call):
    return "license", {"valid": True}


# Navidrome 0.63.2's OpenSubsonic extensions and their versions.
EXTENSIONS = (("transcodeOffset", [1]), ("formPost", [1]), ("songLyrics", [1, 2]),
              ("indexBasedQueue", [1]), ("transcoding", [1]), ("playbackReport", [1]))


@method("getOpenSubsonicExtensions")
def get_open_subsonic_extensions(call):
    return "openSubsonicExtensions", [{"name": n, "versions": v} for n, v in EXTENSIONS]


@method("getScanStatus")
def get_scan_status(call):
    return "scanStatus", call.app.scanner.status(call.conn)


# The methods of the other roles register themselves on import.
from . import annotations, browsing, compat, lyrics, playlists, streaming  # noqa: E402,F401
