"""The Subsonic API subset: envelope and formats, required parameters, credentials, methods."""

import json
import os
import sys
import traceback
from xml.sax.saxutils import escape, quoteattr

from . import artwork, db
from .auth import subsonic_user
from .media import content_type
from .web import Answer, http_date, json_answer, not_found, serve_file, text

API_VERSION = "1.16.1"
SERVER_VERSION = "0.63.2 (standin)"
NOT_AUTHORIZED = "User is not authorized for the given operation"

# Navidrome answers these in plain text, before any credential check.
NOT_IMPLEMENTED = {"createUser", "updateUser", "deleteUser", "changePassword", "jukeboxControl",
                   "getPodcasts", "getNewestPodcasts", "refreshPodcasts", "createPodcastChannel",
                   "deletePodcastChannel", "deletePodcastEpisode", "downloadPodcastEpisode"}
GONE = {"search", "getChatMessages", "addChatMessage", "getVideos", "getVideoInfo",
        "getCaptions", "hls"}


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

    def param(self, name, default=""):
        return self.request.param(name, default)

    def required(self, name):
        value = self.request.param(name)
        if not value:
            raise Failure(10, f"missing parameter: '{name}'")
        return value

    def in_libraries(self, column="library_id"):
        """SQL condition: `column` is one of the caller's libraries."""
        return f"{column} IN (%s)" % (",".join(str(int(i)) for i in self.libraries) or "NULL")


METHODS = {}


def method(name):
    def register(fn):
        METHODS[name] = fn
        return fn
    return register


# --- answers

def _scalar(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    return str(value)


def _xml(name, value, first_attrs=""):
    attrs, children = [first_attrs], []
    for key, item in value.items():
        if isinstance(item, dict):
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
    return render(request, payload=result)


# --- shared objects

def _hex_time(text_time):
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


def child(row):
    """A song as Navidrome's Child: empty base fields left out, OpenSubsonic fields always there."""
    stamp = _hex_time(row["updated_at"])
    cover = (f"mf-{row['id']}_{stamp}" if db.truth(row["has_cover_art"])
             else f"al-{row['album_id']}_{stamp}")
    song = {"id": row["id"], "parent": row["album_id"], "isDir": False, "title": row["title"],
            "album": row["album"], "artist": row["artist"], "track": row["track_number"],
            "year": row["year"], "genre": row["genre"], "coverArt": cover, "size": row["size"],
            "contentType": content_type(row["suffix"]), "suffix": row["suffix"],
            "duration": int(row["duration"] or 0), "bitRate": row["bit_rate"],
            "path": _fake_path(row), "discNumber": row["disc_number"],
            "created": db.rfc3339(row["created_at"]), "albumId": row["album_id"],
            "artistId": row["artist_id"], "type": "music"}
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
    album = {"id": row["id"], "name": row["name"], "artist": row["album_artist"],
             "artistId": row["album_artist_id"],
             "coverArt": f"al-{row['id']}_{_hex_time(row['updated_at'])}",
             "songCount": row["song_count"], "duration": int(row["duration"] or 0),
             "created": db.rfc3339(row["created_at"])}
    album = {k: v for k, v in album.items() if v or k in ("id", "name", "songCount", "duration")}
    if row["max_year"]:
        album["year"] = row["max_year"]
    if row["genre"]:
        album["genre"] = row["genre"]
    album.update({
        "userRating": 0, "genres": [{"name": row["genre"]}] if row["genre"] else [],
        "musicBrainzId": row["mbz_album_id"], "isCompilation": db.truth(row["compilation"]),
        "sortName": row["sort_album_name"], "discTitles": [], "originalReleaseDate": {},
        "releaseDate": {}, "releaseTypes": [], "recordLabels": [], "moods": [],
        "artists": _artists(row["album_artist_id"], row["album_artist"]),
        "displayArtist": row["album_artist"], "explicitStatus": row["explicit_status"],
        "version": "",
    })
    return album


def _song_row(call, ident):
    return call.conn.execute(f"SELECT * FROM media_file WHERE id = ? AND {call.in_libraries()}",
                             (ident,)).fetchone()


# --- methods

@method("ping")
def ping(call):
    return None


@method("getUser")
def get_user(call):
    username = call.required("username")
    if username.lower() != call.user["user_name"].lower():
        raise Failure(50, NOT_AUTHORIZED)
    admin = db.truth(call.user["is_admin"])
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


def _parse_bool(value):
    return value in ("1", "t", "T", "TRUE", "true", "True")


@method("startScan")
def start_scan(call):
    if not db.truth(call.user["is_admin"]):
        raise Failure(50, NOT_AUTHORIZED)
    call.app.scanner.start(full=_parse_bool(call.param("fullScan")))
    return "scanStatus", call.app.scanner.status(call.conn)


@method("getScanStatus")
def get_scan_status(call):
    return "scanStatus", call.app.scanner.status(call.conn)


@method("getSong")
def get_song(call):
    row = _song_row(call, call.required("id"))
    if row is None:
        raise Failure(70, "Song not found")
    return "song", child(row)


@method("getAlbum")
def get_album(call):
    ident = call.required("id")
    row = call.conn.execute(f"SELECT * FROM album WHERE id = ? AND {call.in_libraries()}",
                            (ident,)).fetchone()
    if row is None:
        raise Failure(70, "Album not found")
    album = album_id3(row)
    songs = call.conn.execute(
        "SELECT * FROM media_file WHERE album_id = ? AND NOT missing "
        "ORDER BY disc_number, track_number, order_title, path", (ident,)).fetchall()
    if songs:
        album["song"] = [child(s) for s in songs]
    return "album", album


@method("stream")
def stream(call):
    row = _song_row(call, call.required("id"))
    if row is None:
        raise Failure(70, "Song not found")
    root = call.conn.execute("SELECT path FROM library WHERE id = ?",
                             (row["library_id"],)).fetchone()["path"]
    path = os.path.join(root, *row["path"].split("/"))
    headers = [("X-Content-Type-Options", "nosniff"),
               ("X-Content-Duration", "%.7g" % float(row["duration"] or 0))]
    try:
        return serve_file(call.request, path, content_type(row["suffix"]),
                          db.unix_time(row["updated_at"]), headers)
    except OSError as e:
        raise Failure(0, f"Internal Server Error: open {path}: {(e.strerror or str(e)).lower()}")


@method("getCoverArt")
def get_cover_art(call):
    found = artwork.find(call.conn, call.param("id"), call.libraries)
    if found is None:
        raise Failure(70, "Artwork not found")
    data, modified = found
    return Answer(200, [("Content-Type", artwork.sniff(data)),
                        ("Cache-Control", "public, max-age=315360000"),
                        ("Last-Modified", http_date(modified or call.app.started))], [data])
