"""Playlists: getPlaylists, getPlaylist, createPlaylist, updatePlaylist, deletePlaylist, with
Navidrome's rules: a user sees their own and public playlists (an admin sees all), and only the
owner may change or delete one (an admin's copy is read-only too)."""

from . import db
from .subsonic import (NOT_AUTHORIZED, SONGS, Failure, child, keyed, method, parse_bool,
                       playlist_object)

_PLAYLIST = ("SELECT p.*, u.user_name AS owner_name FROM playlist p "
             "LEFT JOIN user u ON u.id = p.owner_id")


def _visible(call):
    return "1" if call.admin else "(p.owner_id = :user OR p.public)"


def _find(call, ident):
    """The playlist if the caller may see it, else code 70."""
    row = call.conn.execute(f"{_PLAYLIST} WHERE p.id = :id AND {_visible(call)}",
                            {"id": ident, "user": call.user_id}).fetchone()
    if row is None:
        raise Failure(70, "playlist not found")
    return row


def _editable(call, ident):
    row = _find(call, ident)
    if row["owner_id"] != call.user_id:
        raise Failure(50, NOT_AUTHORIZED)
    return row


def _tracks(call, ident):
    return call.conn.execute(
        "SELECT pt.id AS position, pt.media_file_id FROM playlist_tracks pt "
        "WHERE pt.playlist_id = ? ORDER BY pt.id", (ident,)).fetchall()


def _write_tracks(call, ident, song_ids):
    """Replaces the tracks (positions from 1) and refreshes count, duration and size."""
    call.conn.execute("DELETE FROM playlist_tracks WHERE playlist_id = ?", (ident,))
    call.conn.executemany(
        "INSERT INTO playlist_tracks (id, playlist_id, media_file_id) VALUES (?, ?, ?)",
        [(i + 1, ident, song) for i, song in enumerate(song_ids)])
    call.conn.execute(
        "UPDATE playlist SET song_count = (SELECT count(*) FROM playlist_tracks pt "
        "JOIN media_file mf ON mf.id = pt.media_file_id WHERE pt.playlist_id = :id), "
        "duration = (SELECT coalesce(sum(mf.duration), 0) FROM playlist_tracks pt "
        "JOIN media_file mf ON mf.id = pt.media_file_id WHERE pt.playlist_id = :id), "
        "size = (SELECT coalesce(sum(mf.size), 0) FROM playlist_tracks pt "
        "JOIN media_file mf ON mf.id = pt.media_file_id WHERE pt.playlist_id = :id), "
        "updated_at = :now WHERE id = :id", {"id": ident, "now": db.precise_time_text()})


def _known_songs(call, ids):
    """The ids that name songs of the caller's libraries, in the order given."""
    found = []
    for ident in ids:
        if call.conn.execute(f"SELECT 1 FROM media_file WHERE id = ? AND {call.in_libraries()}",
                             (ident,)).fetchone():
            found.append(ident)
    return found


def _with_entries(call, ident):
    row = _find(call, ident)
    playlist = playlist_object(call, row)
    songs = call.conn.execute(
        f"{SONGS} JOIN playlist_tracks pt ON pt.media_file_id = mf.id "
        f"WHERE pt.playlist_id = :id AND {call.in_libraries('mf.library_id')} ORDER BY pt.id",
        {"user": call.user_id, "id": ident}).fetchall()
    if songs:
        playlist["entry"] = [child(s) for s in songs]
    return playlist


def _transaction(call, work):
    call.conn.execute("BEGIN IMMEDIATE")
    try:
        result = work()
        call.conn.execute("COMMIT")
        return result
    except BaseException:
        call.conn.execute("ROLLBACK")
        raise


@method("getPlaylists")
def get_playlists(call):
    rows = call.conn.execute(f"{_PLAYLIST} WHERE {_visible(call)} ORDER BY p.name, p.id",
                             {"user": call.user_id}).fetchall()
    return "playlists", keyed(playlist=[playlist_object(call, r) for r in rows])


@method("getPlaylist")
def get_playlist(call):
    return "playlist", _with_entries(call, call.required("id"))


@method("createPlaylist")
def create_playlist(call):
    existing, name = call.param("playlistId"), call.param("name")
    songs = _known_songs(call, call.values("songId"))

    def work():
        if existing:  # replaces the songs; the name stays
            _editable(call, existing)
            _write_tracks(call, existing, songs)
            return existing
        if not name:
            raise Failure(0, "Internal Server Error: required parameter name is missing")
        ident, now = db.random_id(), db.precise_time_text()
        call.conn.execute("INSERT INTO playlist (id, name, owner_id, created_at, updated_at) "
                          "VALUES (?, ?, ?, ?, ?)", (ident, name, call.user_id, now, now))
        _write_tracks(call, ident, songs)
        return ident

    return "playlist", _with_entries(call, _transaction(call, work))


@method("updatePlaylist")
def update_playlist(call):
    ident = call.required("playlistId")

    def work():
        _editable(call, ident)
        changes = {}
        if call.request.param("name", None) is not None:
            changes["name"] = call.param("name")
        if call.request.param("comment", None) is not None:
            changes["comment"] = call.param("comment")
        if call.param("public"):
            changes["public"] = 1 if parse_bool(call.param("public")) else 0
        for column, value in changes.items():
            call.conn.execute(f"UPDATE playlist SET {column} = ? WHERE id = ?", (value, ident))
        remove = set()
        for value in call.values("songIndexToRemove"):
            try:
                remove.add(int(value))
            except ValueError:
                pass
        songs = [t["media_file_id"] for i, t in enumerate(_tracks(call, ident)) if i not in remove]
        songs += _known_songs(call, call.values("songIdToAdd"))
        _write_tracks(call, ident, songs)

    _transaction(call, work)
    return None


@method("deletePlaylist")
def delete_playlist(call):
    ident = call.required("id")

    def work():
        _editable(call, ident)
        call.conn.execute("DELETE FROM playlist_tracks WHERE playlist_id = ?", (ident,))
        call.conn.execute("DELETE FROM playlist WHERE id = ?", (ident,))

    _transaction(call, work)
    return None
