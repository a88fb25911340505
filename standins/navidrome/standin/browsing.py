"""Browsing methods: songs, albums and album lists, artists and their index, genres, random songs
and search3, each limited to the caller's libraries and carrying the caller's annotations."""

import unicodedata

from . import db
from .scanner import IGNORED_ARTICLES
from .subsonic import (ALBUMS, ARTISTS, SONGS, Failure, album_id3, artist_id3, artist_stats,
                       child, keyed, method, song_row)

MAX_SIZE = 500  # Navidrome's cap on size/count parameters
# Navidrome's default IndexGroups: a letter or range per group, "#" for the rest.
INDEX_GROUPS = "A B C D E F G H I J K L M N O P Q R S T U V W X-Z(XYZ) [Unknown]([)"

# getAlbumList2 types: extra condition and order over the caller's annotations (an.*).
ALBUM_LISTS = {
    "newest": ("", "al.created_at DESC, al.id"),
    "recent": ("an.play_date IS NOT NULL", "an.play_date DESC, al.id"),
    "frequent": ("an.play_count > 0", "an.play_count DESC, al.id"),
    "highest": ("an.rating > 0", "an.rating DESC, al.id"),
    "starred": ("an.starred", "an.starred_at DESC, al.id"),
    "random": ("", "random()"),
    "alphabeticalByName": ("", "al.order_album_name, al.id"),
    "alphabeticalByArtist": ("", "al.order_album_artist_name, al.order_album_name, al.id"),
}


def fold(text):
    """Lower case without accents, as Navidrome compares search words."""
    decomposed = unicodedata.normalize("NFKD", text.lower())
    return "".join(c for c in decomposed if not unicodedata.combining(c))


def _size(call, name, default):
    return max(0, min(call.integer(name, default), MAX_SIZE))


@method("getSong")
def get_song(call):
    row = song_row(call, call.required("id"))
    if row is None:
        raise Failure(70, "Song not found")
    return "song", child(row)


def album_songs(call, album):
    return call.conn.execute(
        f"{SONGS} WHERE mf.album_id = :album AND NOT mf.missing "
        "ORDER BY mf.disc_number, mf.track_number, mf.order_title, mf.path",
        {"user": call.user_id, "album": album}).fetchall()


@method("getAlbum")
def get_album(call):
    ident = call.required("id")
    row = call.conn.execute(f"{ALBUMS} WHERE al.id = :id AND {call.in_libraries('al.library_id')}",
                            {"user": call.user_id, "id": ident}).fetchone()
    if row is None:
        raise Failure(70, "Album not found")
    album = album_id3(row)
    songs = album_songs(call, ident)
    if songs:
        album["song"] = [child(s) for s in songs]
    return "album", album


@method("getAlbumList2")
def get_album_list2(call):
    kind = call.required("type")
    args = {"user": call.user_id}
    if kind in ALBUM_LISTS:
        where, order = ALBUM_LISTS[kind]
    elif kind == "byYear":
        start, end = call.required_integer("fromYear"), call.required_integer("toYear")
        order = "al.max_year, al.name"
        if start > end:
            start, end, order = end, start, "al.max_year DESC, al.name"
        where = ("((al.min_year BETWEEN :start AND :end) OR (al.max_year BETWEEN :start AND :end))")
        args.update(start=start, end=end)
    elif kind == "byGenre":
        args["genre"] = call.required("genre")
        where = ("EXISTS (SELECT 1 FROM media_file g WHERE g.album_id = al.id AND NOT g.missing "
                 "AND g.genre = :genre COLLATE NOCASE)")
        order = "al.genre, al.order_album_name, al.id"
    else:
        raise Failure(0, f"type '{kind}' not implemented")
    libraries = call.music_folders()
    condition = f"NOT al.missing AND {call.in_libraries('al.library_id', libraries)}"
    if where:
        condition += f" AND {where}"
    size, offset = _size(call, "size", 10), max(0, call.integer("offset"))
    rows = call.conn.execute(f"{ALBUMS} WHERE {condition} ORDER BY {order} LIMIT :size OFFSET "
                             ":offset", {**args, "size": size, "offset": offset}).fetchall()
    total = call.conn.execute(
        f"SELECT count(*) FROM album al LEFT JOIN annotation an ON an.item_id = al.id "
        f"AND an.item_type = 'album' AND an.user_id = :user WHERE {condition}", args).fetchone()[0]
    return ("albumList2", keyed(album=[album_id3(r) for r in rows]),
            [("X-Total-Count", str(total))])


# --- artists

def _groups():
    groups = []
    for part in INDEX_GROUPS.split():
        name, _, letters = part.partition("(")
        groups.append((name, letters.rstrip(")") if letters else name))
    return groups


def sort_name(name):
    """The name without a leading ignored article, for indexing and ordering."""
    words = name.split(None, 1)
    if len(words) == 2 and words[0].lower() in IGNORED_ARTICLES.lower().split():
        return words[1]
    return name


def index_of(name):
    first = sort_name(name)[:1].upper()
    for group, letters in _groups():
        if first and first in letters:
            return group
    return "#"


def _album_artists(call, libraries):
    rows = call.conn.execute(
        f"{ARTISTS} WHERE NOT ar.missing AND EXISTS (SELECT 1 FROM library_artist la WHERE "
        f"la.artist_id = ar.id AND {call.in_libraries('la.library_id', libraries)})",
        {"user": call.user_id}).fetchall()
    return [r for r in rows if "albumartist" in artist_stats(r)]


@method("getArtists")
def get_artists(call):
    libraries = call.music_folders()
    artists = _album_artists(call, libraries)
    if not artists:
        raise Failure(70, "Library not found or empty")
    artists.sort(key=lambda r: (index_of(r["name"]), fold(sort_name(r["name"])), r["id"]))
    index = []
    for row in artists:
        name = index_of(row["name"])
        if not index or index[-1]["name"] != name:
            index.append({"name": name, "artist": []})
        index[-1]["artist"].append(artist_id3(call, row))
    last = call.conn.execute(
        f"SELECT max(last_scan_at) FROM library WHERE {call.in_libraries('id', libraries)}"
    ).fetchone()[0]
    return "artists", {"index": index, "lastModified": db.unix_time(last) * 1000,
                       "ignoredArticles": IGNORED_ARTICLES}


@method("getArtist")
def get_artist(call):
    ident = call.required("id")
    row = call.conn.execute(
        f"{ARTISTS} WHERE ar.id = :id AND EXISTS (SELECT 1 FROM library_artist la WHERE "
        f"la.artist_id = ar.id AND {call.in_libraries('la.library_id')})",
        {"user": call.user_id, "id": ident}).fetchone()
    if row is None:
        raise Failure(70, "Artist not found")
    albums = call.conn.execute(
        f"{ALBUMS} WHERE al.album_artist_id = :id AND NOT al.missing AND "
        f"{call.in_libraries('al.library_id')} ORDER BY al.max_year, al.order_album_name, al.id",
        {"user": call.user_id, "id": ident}).fetchall()
    artist = artist_id3(call, row)
    if albums:
        artist["album"] = [album_id3(a) for a in albums]
    return "artist", artist


# --- songs by kind

def _songs_where(call, libraries):
    return f"NOT mf.missing AND {call.in_libraries('mf.library_id', libraries)}"


@method("getRandomSongs")
def get_random_songs(call):
    args = {"user": call.user_id, "size": _size(call, "size", 10)}
    where = _songs_where(call, call.music_folders())
    if call.param("genre"):
        where += " AND mf.genre = :genre COLLATE NOCASE"
        args["genre"] = call.param("genre")
    if call.param("fromYear"):
        where += " AND mf.year >= :from"
        args["from"] = call.integer("fromYear")
    if call.param("toYear"):
        where += " AND mf.year <= :to"
        args["to"] = call.integer("toYear")
    rows = call.conn.execute(f"{SONGS} WHERE {where} ORDER BY random() LIMIT :size",
                             args).fetchall()
    return "randomSongs", keyed(song=[child(r) for r in rows])


@method("getGenres")
def get_genres(call):
    rows = call.conn.execute(
        "SELECT genre, count(*) AS songs, count(DISTINCT album_id) AS albums FROM media_file mf "
        f"WHERE {_songs_where(call, call.libraries)} AND genre != '' "
        "GROUP BY genre COLLATE NOCASE ORDER BY genre COLLATE NOCASE").fetchall()
    genres = [{"value": r["genre"], "songCount": r["songs"], "albumCount": r["albums"]}
              for r in rows]
    return "genres", keyed(genre=genres)


@method("getSongsByGenre")
def get_songs_by_genre(call):
    args = {"user": call.user_id, "genre": call.param("genre"), "size": _size(call, "count", 10),
            "offset": max(0, call.integer("offset"))}
    rows = call.conn.execute(
        f"{SONGS} WHERE {_songs_where(call, call.music_folders())} "
        "AND mf.genre = :genre COLLATE NOCASE ORDER BY mf.order_title, mf.id "
        "LIMIT :size OFFSET :offset", args).fetchall()
    return "songsByGenre", keyed(song=[child(r) for r in rows])


# --- search

def search_words(query):
    """Navidrome's query cleaning: quotes dropped, a trailing "*" stripped, lower case, accents
    folded; every word must start a word of the item's full text."""
    query = query.replace('"', " ").strip()
    while query.endswith("*"):
        query = query[:-1].rstrip()
    return fold(query).split()


def _matching(alias, words, args):
    parts = []
    for i, word in enumerate(words):
        escaped = word.replace("\\", "\\\\").replace("%", "\\%").replace("_", "\\_")
        args[f"w{i}"] = f"% {escaped}%"
        parts.append(f"{alias}.full_text LIKE :w{i} ESCAPE '\\'")
    return " AND ".join(parts) or "1"


@method("search3")
def search3(call):
    words = search_words(call.param("query"))
    libraries = call.music_folders()
    result = {}
    kinds = (
        ("artist", ARTISTS, "ar", "NOT ar.missing AND EXISTS (SELECT 1 FROM library_artist la "
         f"WHERE la.artist_id = ar.id AND {call.in_libraries('la.library_id', libraries)})",
         "ar.order_artist_name, ar.id", lambda r: artist_id3(call, r)),
        ("album", ALBUMS, "al",
         f"NOT al.missing AND {call.in_libraries('al.library_id', libraries)}",
         "al.order_album_name, al.id", album_id3),
        ("song", SONGS, "mf", _songs_where(call, libraries), "mf.order_title, mf.id", child),
    )
    for kind, base, alias, where, order, build in kinds:
        count = call.integer(f"{kind}Count", 20)
        if count <= 0:
            continue
        args = {"user": call.user_id, "count": count,
                "offset": max(0, call.integer(f"{kind}Offset"))}
        rows = call.conn.execute(
            f"{base} WHERE {where} AND {_matching(alias, words, args)} ORDER BY {order} "
            "LIMIT :count OFFSET :offset", args).fetchall()
        if rows:
            result[kind] = [build(r) for r in rows]
    return "searchResult3", result
