"""The stand-in's music: fictional artists, their albums with full track lists, and lyrics.

Plain data only; deezer.py, spotify.py and lyrics.py give it each service's shape. Track
lengths are seconds on Deezer and milliseconds on Spotify, as the services count them.
"""


def T(title, seconds, artist=None, feat=None, explicit=False):
    """A Deezer track. artist: (id, name) when it is not the album's artist; feat: the
    (id, name) of a featured artist, credited in the track artist's name as Deezer does."""
    return {"title": title, "seconds": seconds, "artist": artist, "feat": feat,
            "explicit": explicit}


def S(name, ms, artists=None, explicit=False):
    """A Spotify track; artists: ids when they are not the album's artists."""
    return {"name": name, "ms": ms, "artists": artists, "explicit": explicit}


# ---- Deezer -----------------------------------------------------------------------------

GENRE_IDS = {"Pop": 132, "Folk": 466, "Rock": 152, "Electro": 106, "Latin Music": 197,
             "Alternative": 85}

# "xl": whether the artist has an extra-large picture (Deezer leaves it empty for some).
DEEZER_ARTISTS = [
    {"id": 27, "name": "Marta Vell", "nb_fan": 48210, "xl": True, "isrc": "QZMV3", "year": 99},
    {"id": 28, "name": "The Quiet Engines", "nb_fan": 1934, "xl": False, "isrc": "QZQE1",
     "year": 21},
    {"id": 29, "name": "Oro Blanco", "nb_fan": 5120, "xl": True, "isrc": "QZOB7", "year": 17},
    {"id": 30, "name": "Ferrous Wren", "nb_fan": 212, "xl": True, "isrc": "QZFW5", "year": 24},
    {"id": 5080, "name": "Various Artists", "nb_fan": 0, "xl": True, "isrc": "QZVA0", "year": 20},
]

# Known to Deezer only through a track credit: no artist page, never found as an artist.
CREDIT_ONLY = {33: {"name": "Lonely Signal", "isrc": "QZLS4", "year": 19}}

MARTA, ENGINES, ORO, VARIOUS, LONELY = (27, "Marta Vell"), (28, "The Quiet Engines"), \
    (29, "Oro Blanco"), (5080, "Various Artists"), (33, "Lonely Signal")
WREN = 30

_HARBOUR = [
    T("Harbour Lights", 221),
    T("Salt Road", 198),
    T("Paper Boats", 187),
    T("The Lighthouse Keeper", 254),
    T("Low Tide", 205),
    T("Gulls Over Grey Water", 176),
    T("Midnight Ferry (feat. Oro Blanco)", 232, feat=ORO),
    T("Anchor", 200),
    T("Weathervane", 213, explicit=True),
    T("Fog Horn Lullaby", 244),
    T("Coming Home", 219),
    T("Harbour Lights (Live)", 268),
]

DEEZER_ALBUMS = [
    {"id": 301, "title": "Salt Road", "artist": 27, "release_date": "1998-10-12",
     "record_type": "single", "label": "Tidewater Records", "upc": "5099749100301",
     "genres": ["Pop"], "fans": 812,
     "tracks": [T("Salt Road", 198), T("Salt Road (Radio Edit)", 181)]},
    {"id": 302, "title": "Harbour Lights", "artist": 27, "release_date": "1999-05-01",
     "record_type": "album", "label": "Tidewater Records", "upc": "5099749100302",
     "genres": ["Pop", "Folk"], "fans": 15230, "tracks": _HARBOUR},
    {"id": 303, "title": "Harbour Lights (Deluxe)", "artist": 27, "release_date": "2019-11-08",
     "record_type": "album", "label": "Tidewater Records", "upc": "5099749100303",
     "genres": ["Pop", "Folk"], "fans": 2210,
     "tracks": _HARBOUR + [T("Salt Road (Acoustic)", 204), T("Driftwood", 191),
                           T("Harbour Lights (Demo)", 209)]},
    {"id": 304, "title": "Harbour Lights", "artist": 27, "release_date": "1999-05-01",
     "record_type": "album", "label": "Tidewater Records", "upc": "5099749100304",
     "genres": ["Pop", "Folk"], "fans": 640,
     "tracks": [t for t in _HARBOUR[:11] if not t["feat"]]},
    {"id": 305, "title": "Night Shift EP", "artist": 28, "release_date": "2021-02-19",
     "record_type": "ep", "label": "Engine Room", "upc": "4062548000305",
     "genres": ["Rock"], "fans": 301,
     "tracks": [T("Night Shift", 214), T("Sodium Lamps", 189), T("Overtime", 236),
                T("Clocking Out", 248, explicit=True)]},
    {"id": 306, "title": "Déjà Vu", "artist": 28, "release_date": "2023-06-02",
     "record_type": "album", "label": "Engine Room", "upc": "4062548000306",
     "genres": ["Rock", "Electro"], "fans": 522,
     "tracks": [T("Déjà Vu", 227), T("Café Noir", 201), T("Pistons", 183),
                T("Signal Box", 242), T("Rêverie", 265), T("Cold Start", 198),
                T("Idle Hands", 211), T("Last Train Home", 289)]},
    {"id": 307, "title": "Mareas", "artist": 29, "release_date": "2017-09-15",
     "record_type": "album", "label": "Sal y Luz", "upc": "8435307000307",
     "genres": ["Latin Music"], "fans": 1170,
     "tracks": [T("Mareas", 233), T("Sal", 197), T("Faro", 222), T("Corazón de Arena", 245),
                T("Viento Sur", 206), T("Orilla", 259)]},
    # Ferrous Wren's two albums are seconds long, for imports that encode real audio: the
    # MusicBrainz stand-in knows 320 but not 321.
    {"id": 320, "title": "Copper Kettle", "artist": WREN, "release_date": "2024-03-08",
     "record_type": "album", "label": "Foundry Tapes", "upc": "5063110000320",
     "genres": ["Folk"], "fans": 41,
     "tracks": [T("Tin Whistle", 5), T("Brass Tacks", 7), T("Copper Kettle", 6)]},
    {"id": 321, "title": "Iron Filings", "artist": WREN, "release_date": "2025-09-19",
     "record_type": "album", "label": "Foundry Tapes", "upc": "5063110000321",
     "genres": ["Folk", "Alternative"], "fans": 17,
     "tracks": [T("Rust Flakes", 4), T("Magnetic North", 8), T("Iron Filings", 6)]},
    {"id": 310, "title": "Night Drive Sessions", "artist": 5080, "release_date": "2020-07-03",
     "record_type": "compile", "label": "Late Radio", "upc": "0602508000310",
     "genres": ["Alternative"], "fans": 95,
     "tracks": [T("Overtime", 236, artist=ENGINES), T("Static Bloom", 224, artist=LONELY),
                T("Faro", 222, artist=ORO), T("Paper Boats", 187, artist=MARTA),
                T("Tunnel Lights", 251, artist=LONELY), T("Sodium Lamps", 189, artist=ENGINES)]},
]

# (album id, track position) in order of popularity.
DEEZER_TOP = {
    27: [(302, 1), (302, 7), (302, 2), (303, 14), (302, 5), (302, 8), (301, 2), (302, 3),
         (302, 11), (302, 4)],
    28: [(305, 1), (306, 1), (306, 4), (305, 3), (306, 2), (306, 8)],
    29: [(307, 1), (302, 7), (307, 3), (307, 4)],
    30: [(320, 2), (321, 2), (320, 1), (321, 3)],
    5080: [],
}

# ---- Spotify ----------------------------------------------------------------------------

SPOTIFY_ARTISTS = [
    {"id": "4mSpArtistSolenne", "name": "Solenne Ardent", "followers": 8812, "popularity": 41,
     "genres": ["dream pop", "art pop"], "images": 3, "isrc": "QZSA2"},
    {"id": "2lonelySignal", "name": "Lonely Signal", "followers": 377, "popularity": 18,
     "genres": ["shoegaze"], "images": 3, "isrc": "QZLS4"},
]

SOLENNE, LONELY_SP = "4mSpArtistSolenne", "2lonelySignal"

SPOTIFY_ALBUMS = [
    {"id": "7bigAlbum120", "name": "One Hundred Twenty Rooms", "artists": [SOLENNE],
     "album_type": "album", "release_date": "2022-10-14", "label": "Ardent Records",
     "upc": "0197190012012", "genres": ["dream pop"], "images": 3, "popularity": 33,
     "tracks": [S("Room %d" % n, 150000 + (n * 7919) % 90000, explicit=n % 17 == 0)
                for n in range(1, 121)]},
    {"id": "3single4", "name": "Glass Orchard", "artists": [SOLENNE], "album_type": "single",
     "release_date": "2021-04-09", "label": "Ardent Records", "upc": "0197190000344",
     "genres": [], "images": 3, "popularity": 29,
     "tracks": [S("Glass Orchard", 200499), S("Glass Orchard (Night Version)", 200500),
                S("Orchard Wind", 183250), S("Glass Orchard (Instrumental)", 199000)]},
    {"id": "3single3", "name": "Paper Moon", "artists": [SOLENNE], "album_type": "single",
     "release_date": "2020-08-21", "label": "Ardent Records", "upc": "0197190000333",
     "genres": [], "images": 3, "popularity": 22,
     "tracks": [S("Paper Moon", 214320), S("Paper Moon (Acoustic)", 221870),
                S("Tin Stars", 176040)]},
    {"id": "5compil", "name": "Ardent Years", "artists": [SOLENNE], "album_type": "compilation",
     "release_date": "2023-01-20", "label": "Ardent Records", "upc": "0197190000555",
     "genres": [], "images": 1, "popularity": 19,
     "tracks": [S("Paper Moon", 214320), S("Glass Orchard", 200499), S("Room 7", 205433),
                S("Northern Line", 233910, artists=[SOLENNE, LONELY_SP]),
                S("Quiet Hours", 192000), S("Ember", 187650, explicit=True)]},
    {"id": "6noimage", "name": "Unlit", "artists": [SOLENNE], "album_type": "album",
     "release_date": "2016", "precision": "year", "label": "", "upc": "0197190000666",
     "genres": [], "images": 0, "popularity": 7,
     "tracks": [S("Unlit", 241000), S("Candle Wax", 198500), S("Fuse", 172250),
                S("Dark Room", 263480), S("First Light", 229990)]},
    {"id": "8staticBloom", "name": "Static Bloom", "artists": [LONELY_SP], "album_type": "album",
     "release_date": "2019-03-01", "label": "Late Radio", "upc": "0602508000888",
     "genres": ["shoegaze"], "images": 3, "popularity": 12,
     "tracks": [S("Lonely Signal", 247300), S("Static Bloom", 224100), S("Tunnel Lights", 251200),
                S("Feedback Garden", 301450), S("Low Orbit", 198760),
                S("Northern Line", 233910, artists=[SOLENNE, LONELY_SP])]},
]

# (album id, track number) in order of popularity.
SPOTIFY_TOP = {
    SOLENNE: [("3single4", 1), ("7bigAlbum120", 7), ("3single3", 1), ("7bigAlbum120", 1),
              ("5compil", 4), ("6noimage", 1), ("7bigAlbum120", 42), ("3single4", 2),
              ("7bigAlbum120", 120), ("5compil", 6)],
    LONELY_SP: [("8staticBloom", 1), ("8staticBloom", 2), ("8staticBloom", 6)],
}

# ---- LRCLIB -----------------------------------------------------------------------------

_HARBOUR_PLAIN = ("The harbour lights are burning low\nThe boats come in, the boats go out\n"
                  "And I am waiting on the quay")
_HARBOUR_DELUXE_PLAIN = ("The harbour lights are burning low (deluxe)\nThe boats come in, the "
                         "boats go out\nAnd I am still waiting on the quay")
_HARBOUR_SYNCED = ("[00:12.34] The harbour lights are burning low (deluxe)\n"
                   "[00:17.80] The boats come in, the boats go out\n"
                   "[00:23.05] And I am still waiting on the quay")

# In answer order. None is what LRCLIB sends for lyrics it does not have.
LRCLIB = [
    {"id": 18001, "trackName": "Harbour Lights (Live)", "artistName": "Marta Vell",
     "albumName": "Harbour Lights", "duration": 268.0, "instrumental": False,
     "plainLyrics": "(live) The harbour lights are burning low",
     "syncedLyrics": "[00:31.10] (live) The harbour lights are burning low"},
    {"id": 18002, "trackName": "Harbour Lights", "artistName": "Marta Vell",
     "albumName": "Harbour Lights", "duration": 221.0, "instrumental": False,
     "plainLyrics": _HARBOUR_PLAIN, "syncedLyrics": None},
    {"id": 18003, "trackName": "Harbour Lights", "artistName": "Marta Vell",
     "albumName": "Harbour Lights (Deluxe)", "duration": 221.6, "instrumental": False,
     "plainLyrics": _HARBOUR_DELUXE_PLAIN, "syncedLyrics": _HARBOUR_SYNCED},
    {"id": 18004, "trackName": "Salt Road", "artistName": "Marta Vell",
     "albumName": "Harbour Lights", "duration": 198.0, "instrumental": False,
     "plainLyrics": "Down the salt road, down to the sea\nWhere the gulls are calling me",
     "syncedLyrics": None},
    {"id": 18005, "trackName": "Low Tide", "artistName": "Marta Vell",
     "albumName": "Harbour Lights", "duration": 205.4, "instrumental": False,
     "plainLyrics": None,
     "syncedLyrics": "[00:12.34] Low tide, the water's gone\n[00:18.02] Left the shells to "
                     "carry on\n[00:24.50] Nothing left but sand"},
    {"id": 18006, "trackName": "Anchor", "artistName": "Marta Vell",
     "albumName": "Harbour Lights", "duration": 200.0, "instrumental": False,
     "plainLyrics": "Drop the anchor, hold me here\nThrough the storm and through the year",
     "syncedLyrics": None},
    {"id": 18007, "trackName": "Midnight Ferry", "artistName": "Marta Vell feat. Oro Blanco",
     "albumName": "Harbour Lights", "duration": 232.0, "instrumental": False,
     "plainLyrics": "On the midnight ferry\nSomos dos en el mar",
     "syncedLyrics": "[00:09.50] On the midnight ferry\n[00:14.75] Somos dos en el mar"},
    {"id": 18008, "trackName": "Gulls Over Grey Water", "artistName": "Marta Vell",
     "albumName": "Harbour Lights", "duration": 176.0, "instrumental": True,
     "plainLyrics": None, "syncedLyrics": None},
    # A radio version, far from the album's 187 seconds.
    {"id": 18009, "trackName": "Paper Boats", "artistName": "Marta Vell",
     "albumName": "Late Radio Live", "duration": 240.0, "instrumental": False,
     "plainLyrics": "Paper boats upon the stream", "syncedLyrics": None},
]

# ---- Genius -----------------------------------------------------------------------------

# "web": the song's page on the stand-in's Genius website, else a full address elsewhere.
GENIUS_ARTISTS = {"Marta Vell": 1140271, "Oro Blanco": 1140272, "The Quiet Engines": 1140273}

GENIUS = [
    {"id": 8801001, "title": "Harbour Lights", "artist": "Marta Vell",
     "web": "Marta-vell-harbour-lights-lyrics", "year": 1999},
    {"id": 8801002, "title": "Salt Road", "artist": "Marta Vell",
     "web": "Marta-vell-salt-road-lyrics", "year": 1998},
    {"id": 8801003, "title": "Midnight Ferry", "artist": "Marta Vell", "feat": "Oro Blanco",
     "web": "Marta-vell-midnight-ferry-lyrics", "year": 1999},
    {"id": 8801004, "title": "Low Tide", "artist": "Marta Vell",
     "web": "Marta-vell-low-tide-lyrics", "year": 1999},
    # Not on the stand-in's website: the server must not link it.
    {"id": 8801005, "title": "Weathervane", "artist": "Marta Vell",
     "web": "https://genius.com/Marta-vell-weathervane-lyrics", "year": 1999},
    {"id": 8801006, "title": "Night Shift", "artist": "The Quiet Engines",
     "web": "The-quiet-engines-night-shift-lyrics", "year": 2021},
]
