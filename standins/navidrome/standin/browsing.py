"""Browsing methods: songs, albums and album lists, artists and their index, genres, random songs
and search3, each limited to the caller's libraries and carrying the caller's annotations."""

import unicodedata

from . import db, search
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
    row = album_row(call, ident)
    if row is None:
        raise Failure(70, "Album not found")
    album = album_id3(row)
    songs = album_songs(call, ident)
    if songs:
        album["song"] = [child(s) for s in songs]
    return "album", album


def album_list_rows(call):
    """The page of albums getAlbumList and getAlbumList2 answer, and the X-Total-Count header."""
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
    return rows, [("X-Total-Count", str(total))]


@method("getAlbumList2")
def get_album_list2(call):
    rows, headers = album_list_rows(call)
    return "albumList2", keyed(album=[album_id3(r) for r in rows]), headers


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


def artist_index(call, build):
    """getArtists' and getIndexes' answer: the album artists grouped by index, each built by
    `build` (ArtistID3 or the older Artist)."""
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
        index[-1]["artist"].append(build(call, row))
    last = call.conn.execute(
        f"SELECT max(last_scan_at) FROM library WHERE {call.in_libraries('id', libraries)}"
    ).fetchone()[0]
    return {"index": index, "lastModified": db.unix_time(last) * 1000,
            "ignoredArticles": IGNORED_ARTICLES}


@method("getArtists")
def get_artists(call):
    return "artists", artist_index(call, artist_id3)


def artist_row(call, ident):
    return call.conn.execute(
        f"{ARTISTS} WHERE ar.id = :id AND EXISTS (SELECT 1 FROM library_artist la WHERE "
        f"la.artist_id = ar.id AND {call.in_libraries('la.library_id')})",
        {"user": call.user_id, "id": ident}).fetchone()


def artist_albums(call, ident):
    return call.conn.execute(
        f"{ALBUMS} WHERE al.album_artist_id = :id AND NOT al.missing AND "
        f"{call.in_libraries('al.library_id')} ORDER BY al.max_year, al.order_album_name, al.id",
        {"user": call.user_id, "id": ident}).fetchall()


def album_row(call, ident):
    return call.conn.execute(f"{ALBUMS} WHERE al.id = :id AND {call.in_libraries('al.library_id')}",
                             {"user": call.user_id, "id": ident}).fetchone()


@method("getArtist")
def get_artist(call):
    ident = call.required("id")
    row = artist_row(call, ident)
    if row is None:
        raise Failure(70, "Artist not found")
    albums = artist_albums(call, ident)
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


# A search either checks one by one the items that the query's rarest word proposes, or walks the
# kind's search index in answer order until the page is full. Checking an item by its id costs
# about this many index entries of the walk, and a walk expects to read page * rows / proposed.
CHECK_COST = 5
PROPOSED = 5000  # never more than this many checked one by one

# kind, select, alias, index walked in answer order, answer order
SEARCHED = (("artist", ARTISTS, "ar", "artist_search", "ar.order_artist_name, ar.id"),
            ("album", ALBUMS, "al", "album_search", "al.order_album_name, al.id"),
            ("song", SONGS, "mf", "media_file_search", "mf.order_title, mf.id"))


def search_rows(call):
    """The rows of each kind that the query matches, one page per kind; a count of 0 leaves the
    kind out. The page's ids come first, then their rows: the ids of the items that the query's
    rarest word proposes when they are few, else of a walk of the kind's search index."""
    words = search_words(call.param("query"))
    if words:
        search.refresh(call.conn)
    libraries = call.music_folders()
    visible = {
        "artist": "NOT ar.missing AND EXISTS (SELECT 1 FROM library_artist la WHERE "
                  f"la.artist_id = ar.id AND {call.in_libraries('la.library_id', libraries)})",
        "album": f"NOT al.missing AND {call.in_libraries('al.library_id', libraries)}",
        "song": _songs_where(call, libraries),
    }
    found = {}
    for kind, base, alias, index, order in SEARCHED:
        count = call.integer(f"{kind}Count", 20)
        if count <= 0:
            continue
        args = {"count": count, "offset": max(0, call.integer(f"{kind}Offset"))}
        table = base.split(" FROM ", 1)[1].split()[0]
        source = f"{table} {alias} INDEXED BY {index}"
        if words:
            proposed, rarest = min((search.word_count(call.conn, kind, w, PROPOSED), w)
                                   for w in words)
            if not proposed:
                continue
            size = call.conn.execute(f"SELECT max(rowid) FROM {table}").fetchone()[0] or 0
            walked = min(size, (args["offset"] + count) * size / proposed)
            if proposed <= PROPOSED and proposed * CHECK_COST < walked:
                # CROSS JOIN keeps the proposed ids the outer loop: each row is then found by id
                source = ("(SELECT DISTINCT id FROM search_word WHERE kind = :kind AND word >= "
                          f":rarest AND word < :last) AS proposed CROSS JOIN {table} {alias} "
                          f"ON {alias}.id = proposed.id")
                args.update(kind=kind, rarest=rarest, last=rarest + search.LAST)
        ids = [r[0] for r in call.conn.execute(
            f"SELECT {alias}.id FROM {source} WHERE {visible[kind]} "
            f"AND {_matching(alias, words, args)} ORDER BY {order} LIMIT :count OFFSET :offset",
            args)]
        if not ids:
            continue
        wanted = {f"i{n}": ident for n, ident in enumerate(ids)}
        rows = {r["id"]: r for r in call.conn.execute(
            f"{base} WHERE {alias}.id IN ({','.join(':' + k for k in wanted)})",
            {"user": call.user_id, **wanted})}
        found[kind] = [rows[i] for i in ids]
    return found


@method("search3")
def search3(call):
    build = {"artist": lambda r: artist_id3(call, r), "album": album_id3, "song": child}
    return "searchResult3", {kind: [build[kind](r) for r in rows]
                             for kind, rows in search_rows(call).items()}
