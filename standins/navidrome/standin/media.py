"""Audio files: which suffixes count, their content types, and what mutagen can read from them."""

import base64

try:
    import mutagen
except ImportError:  # tags then come from the folder layout
    mutagen = None

# Navidrome's table of audio types (resources/mime_types.yaml) for the suffixes scanned.
AUDIO_TYPES = {
    "mp3": "audio/mpeg",
    "flac": "audio/flac",
    "ogg": "audio/ogg",
    "oga": "audio/ogg",
    "opus": "audio/ogg",
    "m4a": "audio/mp4",
    "aac": "audio/mp4",
    "alac": "audio/mp4",
    "wav": "audio/x-wav",
    "aiff": "audio/x-aiff",
    "aif": "audio/x-aiff",
    "wma": "audio/x-ms-wma",
    "wv": "audio/x-wavpack",
    "dsf": "audio/x-dsf",
}


def suffix_of(name):
    return name.rpartition(".")[2].lower() if "." in name else ""


def content_type(suffix):
    return AUDIO_TYPES.get(suffix.lower(), "application/octet-stream")


# Where each tag lives: easy/Vorbis names, ID3 frames, MP4 atoms, ASF and APEv2 names.
_TAG_NAMES = {
    "title": ("title", "TIT2", "\u00a9nam"),
    "artist": ("artist", "TPE1", "\u00a9ART", "Author"),
    "album": ("album", "TALB", "\u00a9alb", "WM/AlbumTitle"),
    "albumartist": ("albumartist", "album artist", "TPE2", "aART", "WM/AlbumArtist"),
    "genre": ("genre", "TCON", "\u00a9gen", "WM/Genre"),
    "track": ("tracknumber", "track", "TRCK", "trkn", "WM/TrackNumber"),
    "disc": ("discnumber", "disc", "TPOS", "disk", "WM/PartOfSet"),
    "year": ("date", "year", "TDRC", "TYER", "\u00a9day", "WM/Year"),
}


def _tag(tags, keys, names):
    for name in names:
        key = keys.get(name.lower())
        if key is None:
            continue
        value = tags[key]
        value = getattr(value, "text", value)  # an ID3 frame
        if isinstance(value, list):
            value = value[0] if value else ""
        value = getattr(value, "value", value)  # an ASF attribute
        if isinstance(value, tuple):  # MP4 track and disc: (number, total)
            value = value[0] if value else ""
        value = str(value).strip()
        if value:
            return value
    return ""


def _leading_int(text):
    digits = ""
    for c in text.strip():
        if not c.isdigit():
            break
        digits += c
    return int(digits) if digits else 0


def _open(path):
    if mutagen is None:
        return None
    try:
        return mutagen.File(path)
    except Exception:  # mutagen raises many kinds on a damaged file
        return None


def read_tags(path):
    """Tags of one file as a dict (title, artist, album, albumartist, genre, track, disc, year,
    duration, bit_rate, sample_rate, channels, picture), or None when mutagen is missing or
    cannot read the file."""
    audio = _open(path)
    if audio is None:
        return None
    tags = audio.tags
    try:
        keys = {str(k).lower(): k for k in tags.keys()} if tags is not None else {}
        found = {field: _tag(tags, keys, names) for field, names in _TAG_NAMES.items()}
    except Exception:
        found = {field: "" for field in _TAG_NAMES}
    info = getattr(audio, "info", None)
    for field in ("track", "disc", "year"):
        found[field] = _leading_int(found[field])
    found.update({
        "duration": float(getattr(info, "length", 0) or 0),
        "bit_rate": int((getattr(info, "bitrate", 0) or 0) // 1000),
        "sample_rate": int(getattr(info, "sample_rate", 0) or 0),
        "channels": int(getattr(info, "channels", 0) or 0),
        "picture": _picture(audio) is not None,
        "lyrics": _lyrics(tags),
    })
    return found


def _lyrics(tags):
    """Embedded lyrics as (language, text): ID3 USLT frames, Vorbis LYRICS/UNSYNCEDLYRICS, MP4
    ©lyr. The language is "xxx" when the tag names none."""
    found = []
    if tags is None:
        return found
    try:
        for key in list(tags.keys()):
            name = str(key)
            if name.startswith("USLT"):
                frame = tags[key]
                lang = (getattr(frame, "lang", "") or "").strip("\x00 ") or "xxx"
                found.append((lang, str(frame.text)))
            elif name.lower() in ("lyrics", "unsyncedlyrics", "©lyr"):
                for value in tags[key]:
                    found.append(("xxx", str(value)))
    except Exception:  # a damaged tag gives no lyrics, not a failed scan
        return found
    return [(lang, text) for lang, text in found if text.strip()]


def embedded_picture(path):
    """The bytes of the first picture embedded in the file, or None."""
    audio = _open(path)
    return _picture(audio) if audio is not None else None


def _picture(audio):
    pictures = getattr(audio, "pictures", None)  # FLAC
    if pictures:
        return pictures[0].data
    tags = audio.tags
    if tags is None:
        return None
    try:
        for key in list(tags.keys()):
            if str(key).startswith("APIC"):  # ID3
                return tags[key].data
            if str(key).lower() == "covr" and tags[key]:  # MP4
                return bytes(tags[key][0])
            if str(key).lower() == "metadata_block_picture" and tags[key]:  # Vorbis comments
                from mutagen.flac import Picture
                return Picture(base64.b64decode(tags[key][0])).data
    except Exception:
        return None
    return None
