"""The caller's annotations: stars (star, unstar, getStarred2) and plays (scrobble), kept per user
in Navidrome's annotation table, which every answer's starred/playCount/played fields read."""

import time

from . import db
from .subsonic import (ALBUMS, ARTISTS, SONGS, Failure, album_id3, artist_id3, child, keyed,
                       method, parse_bool)

UPSERT = ("INSERT INTO annotation (user_id, item_id, item_type, {columns}) VALUES "
          "(:user, :item, :kind, {values}) ON CONFLICT (user_id, item_id, item_type) "
          "DO UPDATE SET {updates}")


def kind_of(call, ident):
    """The table an id names; an unknown id counts as a song, as Navidrome 0.63 writes it."""
    for table, kind in (("artist", "artist"), ("album", "album")):
        if call.conn.execute(f"SELECT 1 FROM {table} WHERE id = ?", (ident,)).fetchone():
            return kind
    return "media_file"


def _set_star(call, starred):
    items = [(i, kind_of(call, i)) for i in call.values("id")]
    items += [(i, "album") for i in call.values("albumId")]
    items += [(i, "artist") for i in call.values("artistId")]
    if not items:
        raise Failure(10, "Required id parameter is missing")
    now = db.precise_time_text()
    sql = UPSERT.format(columns="starred, starred_at", values=":starred, :now",
                        updates="starred = excluded.starred, starred_at = excluded.starred_at")
    call.conn.execute("BEGIN IMMEDIATE")
    try:
        for ident, kind in items:
            call.conn.execute(sql, {"user": call.user_id, "item": ident, "kind": kind,
                                    "starred": 1 if starred else 0, "now": now})
        call.conn.execute("COMMIT")
    except BaseException:
        call.conn.execute("ROLLBACK")
        raise


@method("star")
def star(call):
    _set_star(call, True)


@method("unstar")
def unstar(call):
    _set_star(call, False)


def starred_rows(call):
    """The caller's starred artists, albums and songs, the latest first."""
    libraries = call.music_folders()
    args = {"user": call.user_id}
    artists = call.conn.execute(
        f"{ARTISTS} WHERE an.starred AND EXISTS (SELECT 1 FROM library_artist la WHERE "
        f"la.artist_id = ar.id AND {call.in_libraries('la.library_id', libraries)}) "
        "ORDER BY an.starred_at DESC", args).fetchall()
    albums = call.conn.execute(
        f"{ALBUMS} WHERE an.starred AND NOT al.missing AND "
        f"{call.in_libraries('al.library_id', libraries)} ORDER BY an.starred_at DESC",
        args).fetchall()
    songs = call.conn.execute(
        f"{SONGS} WHERE an.starred AND NOT mf.missing AND "
        f"{call.in_libraries('mf.library_id', libraries)} ORDER BY an.starred_at DESC",
        args).fetchall()
    return artists, albums, songs


@method("getStarred2")
def get_starred2(call):
    artists, albums, songs = starred_rows(call)
    return "starred2", keyed(artist=[artist_id3(call, r) for r in artists],
                             album=[album_id3(r) for r in albums], song=[child(r) for r in songs])


def _count_play(call, song, when):
    """One play of the song: play_count + 1 and the latest play_date on the song, its album and
    its artists."""
    items = {(song["id"], "media_file"), (song["album_id"], "album")}
    for artist in (song["artist_id"], song["album_artist_id"]):
        if artist:
            items.add((artist, "artist"))
    sql = UPSERT.format(
        columns="play_count, play_date", values="1, :when",
        updates="play_count = coalesce(annotation.play_count, 0) + 1, play_date = CASE WHEN "
                "annotation.play_date IS NULL OR annotation.play_date < excluded.play_date "
                "THEN excluded.play_date ELSE annotation.play_date END")
    for ident, kind in sorted(items):
        call.conn.execute(sql, {"user": call.user_id, "item": ident, "kind": kind, "when": when})


@method("scrobble")
def scrobble(call):
    ids = call.values("id")
    if not ids:
        raise Failure(10, "missing parameter: 'id'")
    times = call.values("time")
    if times and len(times) != len(ids):
        raise Failure(0, "Wrong number of timestamps provided")
    submission = parse_bool(call.param("submission")) if call.param("submission") else True
    if not submission:
        song = call.conn.execute("SELECT id FROM media_file WHERE id = ?", (ids[0],)).fetchone()
        if song is not None:  # now playing: kept in memory, as Navidrome does
            call.app.now_playing[call.user_id] = (song["id"], time.time(),
                                                  call.user["user_name"])
        return None
    call.conn.execute("BEGIN IMMEDIATE")
    try:
        for i, ident in enumerate(ids):
            song = call.conn.execute(
                f"SELECT id, album_id, artist_id, album_artist_id FROM media_file WHERE id = ? "
                f"AND {call.in_libraries()}", (ident,)).fetchone()
            if song is None:
                continue  # a failed scrobble still answers ok
            try:
                when = int(times[i]) / 1000 if times else time.time()
            except ValueError:
                when = time.time()
            _count_play(call, song, db.precise_time_text(when))
        call.conn.execute("COMMIT")
    except BaseException:
        call.conn.execute("ROLLBACK")
        raise
    return None
