"""Lyrics and the radio methods. Lyrics come from a sidecar beside the song (read on every
request) or from the tags the scan stored in media_file.lyrics. getSimilarSongs2 and getTopSongs
need an outside agent (Last.fm and the like), which the stand-in never has: empty lists."""

import json
import os

from . import lrc
from .subsonic import Failure, keyed, method, song_row

# Navidrome's LyricsPriority (0.63) among the sources the stand-in reads; ".elrc" is LRC.
SIDECARS = (".elrc", ".lrc", ".txt")


def _sidecar(call, row):
    root = call.conn.execute("SELECT path FROM library WHERE id = ?",
                             (row["library_id"],)).fetchone()["path"]
    stem = os.path.splitext(os.path.join(root, *row["path"].split("/")))[0]
    for suffix in SIDECARS:
        try:
            with open(stem + suffix, "rb") as f:
                text = f.read().decode("utf-8", "replace").lstrip("\ufeff")
        except OSError:
            continue
        parsed = lrc.parse(text)
        if parsed is not None:
            return [parsed]
    return []


def _embedded(row):
    try:
        found = json.loads(row["lyrics"] or "[]")
    except ValueError:
        return []
    return [f for f in found if isinstance(f, dict) and f.get("line")]


def structured(call, row):
    """The song's lyrics in priority order: a sidecar first, then the embedded ones."""
    return _sidecar(call, row) or _embedded(row)


def _structured_lyric(found):
    """Navidrome's StructuredLyrics field order."""
    value = {}
    for key in ("displayArtist", "displayTitle"):
        if found.get(key):
            value[key] = found[key]
    value["lang"] = found.get("lang") or "xxx"
    value["line"] = [{k: line[k] for k in ("start", "value") if k in line}
                     for line in found.get("line", [])]
    if found.get("offset"):
        value["offset"] = found["offset"]
    value["synced"] = bool(found.get("synced"))
    return value


@method("getLyricsBySongId")
def get_lyrics_by_song_id(call):
    row = song_row(call, call.required("id"))
    if row is None:
        raise Failure(70, "Song not found")
    return "lyricsList", keyed(structuredLyrics=[_structured_lyric(f)
                                                 for f in structured(call, row)])


@method("getLyrics")
def get_lyrics(call):
    artist, title = call.param("artist"), call.param("title")
    rows = call.conn.execute(
        f"SELECT * FROM media_file WHERE artist = ? COLLATE NOCASE AND title = ? COLLATE NOCASE "
        f"AND NOT missing AND {call.in_libraries()} ORDER BY path", (artist, title)).fetchall()
    for row in rows:
        found = structured(call, row)
        if found:
            text = "\n".join(line.get("value", "") for line in found[0].get("line", []))
            return "lyrics", {"artist": artist, "title": title, "value": text}
    return "lyrics", {}


@method("getSimilarSongs2")
def get_similar_songs2(call):
    if song_row(call, call.required("id")) is None and not call.conn.execute(
            "SELECT 1 FROM album WHERE id = ? UNION SELECT 1 FROM artist WHERE id = ?",
            (call.param("id"), call.param("id"))).fetchone():
        raise Failure(70, "data not found")
    return "similarSongs2", {}


@method("getTopSongs")
def get_top_songs(call):
    call.required("artist")
    return "topSongs", {}
