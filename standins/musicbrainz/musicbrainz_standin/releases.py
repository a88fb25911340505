"""The releases MusicBrainz knows: the catalogue stand-in's albums, with the same artists,
titles, track titles and lengths, under MusicBrainz ids of their own.

Every Deezer album but 321 is known, so that importing it finds nothing; so is every Spotify
album. Ids are fixed: a release's id is "a1b00000-0000-4000-8000-" and its Deezer id in twelve
digits (320 gives a1b00000-0000-4000-8000-000000000320); Spotify albums end in twelve hex
digits of the MD5 of their Spotify id.
"""

import hashlib

from catalogue_standin import fixtures

UNKNOWN_DEEZER = {321}
NO_ART_DEEZER = {304}  # a known release with no cover art in the archive

VARIOUS_ARTISTS_ID = "89ad4ac3-39f7-470e-963a-56509c546377"  # MusicBrainz's own

# The first group of an id tells its kind, so that ids never collide across kinds.
KINDS = {"release": "a1b00000", "release-group": "a9000000", "track": "7c000000",
         "recording": "ec000000", "artist": "a7000000", "label": "1abe1000"}

PRIMARY = {"album": "Album", "single": "Single", "ep": "EP", "compile": "Album",
           "compilation": "Album"}


def mbid(kind, key):
    if isinstance(key, int):
        tail = "%012d" % key
    else:
        tail = hashlib.md5(key.encode("utf-8")).hexdigest()[:12]
    return "%s-0000-4000-8000-%s" % (KINDS[kind], tail)


def artist(name):
    if name == "Various Artists":
        return {"id": VARIOUS_ARTISTS_ID, "name": name, "sort-name": name, "type": "Other"}
    words = name.split()
    sort = ", ".join([" ".join(words[1:]), words[0]]) if words[0] == "The" and len(words) > 1 \
        else name
    return {"id": mbid("artist", name), "name": name, "sort-name": sort,
            "type": "Group" if name.startswith("The ") else "Person"}


def joined(pairs):
    """[(name, join phrase)] to a credit of artist records."""
    return [(artist(name), join) for name, join in pairs]


def release(key, title, album_artists, date, kind, label, barcode, tracks, art=True):
    """tracks: [(title, seconds as a float, [(name, join phrase)])]."""
    secondary = ["Compilation"] if kind in ("compile", "compilation") else []
    return {
        "id": mbid("release", key), "title": title, "credit": joined(album_artists),
        "date": date, "country": "XW", "status": "Official", "barcode": barcode,
        "label": {"id": mbid("label", label), "name": label} if label else None,
        "group": {"id": mbid("release-group", key), "title": title,
                  "primary": PRIMARY[kind], "secondary": secondary,
                  "type": "Compilation" if secondary else PRIMARY[kind], "first": date},
        "tracks": [{"id": mbid("track", "%s/%d" % (key, n)),
                    "recording": mbid("recording", "%s/%s" % (names[0][0], name)),
                    "title": name, "ms": round(seconds * 1000), "credit": joined(names)}
                   for n, (name, seconds, names) in enumerate(tracks, 1)],
        "art": art,
    }


def _deezer():
    artists = {a["id"]: a["name"] for a in fixtures.DEEZER_ARTISTS}
    for album in fixtures.DEEZER_ALBUMS:
        if album["id"] in UNKNOWN_DEEZER:
            continue
        own = artists[album["artist"]]
        tracks = []
        for t in album["tracks"]:
            lead = t["artist"][1] if t["artist"] else own
            names = [(lead, " feat. "), (t["feat"][1], "")] if t["feat"] else [(lead, "")]
            tracks.append((t["title"], t["seconds"], names))
        yield release(album["id"], album["title"], [(own, "")], album["release_date"],
                      album["record_type"], album["label"], album["upc"], tracks,
                      art=album["id"] not in NO_ART_DEEZER)


def _spotify():
    artists = {a["id"]: a["name"] for a in fixtures.SPOTIFY_ARTISTS}

    def names(ids):
        return [(artists[i], " & " if n < len(ids) - 1 else "") for n, i in enumerate(ids)]

    for album in fixtures.SPOTIFY_ALBUMS:
        tracks = [(t["name"], t["ms"] / 1000, names(t["artists"] or album["artists"]))
                  for t in album["tracks"]]
        yield release(album["id"], album["name"], names(album["artists"]),
                      album["release_date"], album["album_type"], album["label"], album["upc"],
                      tracks)


RELEASES = list(_deezer()) + list(_spotify())
BY_ID = {r["id"]: r for r in RELEASES}
RECORDINGS = {}
for _r in RELEASES:
    for _t in _r["tracks"]:
        RECORDINGS.setdefault(_t["recording"], (_r, _t))
