"""Methods other Subsonic clients call first or often: the folder-style ones (getIndexes,
getMusicDirectory, getAlbumList, getStarred, search2, whose albums are directories), ratings,
what is playing now, the play queue, the agent-less artist and album info, and the lists that
stay empty here."""

import time

from . import db
from .annotations import UPSERT, kind_of, starred_rows
from .browsing import (album_list_rows, album_row, album_songs, artist_albums, artist_index,
                       artist_row, search_rows)
from .subsonic import (Failure, Text, album_child, annotation_of, artist_object, artist_stats,
                       child, hex_time, image_url, keyed, method, song_row)


@method("getIndexes")
def get_indexes(call):
    return "indexes", artist_index(call, artist_object)


def _directory(ident, name, row):
    plays, played, starred, rating = annotation_of(row)
    value = {"id": ident, "name": name}
    if plays:
        value["playCount"] = plays
        if played:
            value["played"] = db.rfc3339(played)
    if rating:
        value["userRating"] = rating
    if starred:
        value["starred"] = db.rfc3339(starred)
    return value


@method("getMusicDirectory")
def get_music_directory(call):
    """An artist's albums or an album's songs; any other id is not a directory."""
    ident = call.param("id")
    row = artist_row(call, ident)
    if row is not None:
        value = _directory(ident, row["name"], row)
        children = [album_child(a) for a in artist_albums(call, ident)]
        count = artist_stats(row).get("albumartist", {}).get("a", 0)
        if count:
            value["albumCount"] = count
        if children:
            value["child"] = children
        return "directory", value
    row = album_row(call, ident)
    if row is None:
        raise Failure(70, "Directory not found")
    value = _directory(ident, row["name"], row)
    if row["album_artist_id"]:
        value["parent"] = row["album_artist_id"]
    if row["song_count"]:
        value["songCount"] = row["song_count"]
    value["coverArt"] = f"al-{row['id']}_{hex_time(row['updated_at'])}"
    songs = [child(s) for s in album_songs(call, ident)]
    if songs:
        value["child"] = songs
    return "directory", value


@method("getAlbumList")
def get_album_list(call):
    rows, headers = album_list_rows(call)
    return "albumList", keyed(album=[album_child(r) for r in rows]), headers


@method("getStarred")
def get_starred(call):
    artists, albums, songs = starred_rows(call)
    return "starred", keyed(artist=[artist_object(call, r) for r in artists],
                            album=[album_child(r) for r in albums], song=[child(r) for r in songs])


@method("search2")
def search2(call):
    build = {"artist": lambda r: artist_object(call, r), "album": album_child, "song": child}
    return "searchResult2", {kind: [build[kind](r) for r in rows]
                             for kind, rows in search_rows(call).items()}


@method("setRating")
def set_rating(call):
    """The caller's rating (0 clears it) of an artist, album or song; an id that is none of them
    is not found."""
    ident = call.required("id")
    rating = call.required_integer("rating")
    kind = kind_of(call, ident)
    if kind == "media_file" and not call.conn.execute(
            "SELECT 1 FROM media_file WHERE id = ?", (ident,)).fetchone():
        raise Failure(70, "data not found")
    call.conn.execute(
        UPSERT.format(columns="rating, rated_at", values=":rating, :now",
                       updates="rating = excluded.rating, rated_at = excluded.rated_at"),
        {"user": call.user_id, "item": ident, "kind": kind, "rating": rating,
         "now": db.precise_time_text()})


@method("getNowPlaying")
def get_now_playing(call):
    """What scrobble submission=false noted, for every user, until the song's length (plus 5 s)
    has passed since, as Navidrome keeps it."""
    entries = []
    now = time.time()
    for user_id, (song_id, since, username) in sorted(call.app.now_playing.items(),
                                                       key=lambda item: -item[1][1]):
        row = song_row(call, song_id)
        if row is None or now > since + int(row["duration"] or 0) + 5:
            continue
        entry = child(row)
        entry.update({"username": username, "minutesAgo": int((now - since) // 60),
                      "playerId": 1})
        entries.append(entry)
    return "nowPlaying", keyed(entry=entries)


def _images(call, cover):
    return {"smallImageUrl": Text(image_url(call, cover, 300)),
            "mediumImageUrl": Text(image_url(call, cover, 600)),
            "largeImageUrl": Text(image_url(call, cover, 1200))}


def _artist_info(call):
    """Without an outside agent: no biography and no similar artists, only the image URLs."""
    row = artist_row(call, call.required("id"))
    if row is None:
        raise Failure(70, "data not found")
    info = {}
    if row["mbz_artist_id"]:
        info["musicBrainzId"] = Text(row["mbz_artist_id"])
    info.update(_images(call, f"ar-{row['id']}_{hex_time(row['updated_at'])}"))
    return info


@method("getArtistInfo")
def get_artist_info(call):
    return "artistInfo", _artist_info(call)


@method("getArtistInfo2")
def get_artist_info2(call):
    return "artistInfo2", _artist_info(call)


def get_album_info(call):
    row = album_row(call, call.required("id"))
    if row is None:
        raise Failure(70, "data not found")
    info = {}
    if row["mbz_album_id"]:
        info["musicBrainzId"] = Text(row["mbz_album_id"])
    info.update(_images(call, f"al-{row['id']}_{hex_time(row['updated_at'])}"))
    return "albumInfo", info


method("getAlbumInfo")(get_album_info)
method("getAlbumInfo2")(get_album_info)  # Navidrome answers both with albumInfo


@method("savePlayQueue")
def save_play_queue(call):
    """The caller's queue, replaced; no id clears it. `current` names one of the ids (else the
    first counts), and `c`, the client, is who changed it."""
    ids = call.values("id")
    current = call.param("current")
    index = ids.index(current) if current in ids else 0
    call.app.play_queues[call.user_id] = (ids, index, max(0, call.integer("position")),
                                          call.param("c"), db.precise_time_text())


@method("getPlayQueue")
def get_play_queue(call):
    """The caller's saved queue; with none, or none of its songs left, only the fields that are
    always there (Go's zero time for `changed`)."""
    ids, index, position, changed_by, changed = call.app.play_queues.get(
        call.user_id, ([], 0, 0, "", None))
    rows = [song_row(call, ident) for ident in ids]
    entries = [child(r) for r in rows if r is not None]
    if not entries:
        return "playQueue", {"username": call.user["user_name"],
                             "changed": "0001-01-01T00:00:00Z", "changedBy": ""}
    queue = {"entry": entries, "current": ids[index]}
    if position:
        queue["position"] = position
    queue.update({"username": call.user["user_name"], "changed": db.rfc3339(changed),
                  "changedBy": changed_by})
    return "playQueue", queue


@method("getBookmarks")
def get_bookmarks(call):
    return "bookmarks", {}  # the stand-in takes no bookmarks


@method("getInternetRadioStations")
def get_internet_radio_stations(call):
    return "internetRadioStations", {}  # stations are added by an admin; the stand-in has none
