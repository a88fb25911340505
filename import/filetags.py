"""What an audio file tells of itself: whether it is one, its tags and length, and the numbers
and titles in its name."""

import functools
import os
import re

try:
    import mutagen
except ImportError:  # without mutagen every file counts by its name alone
    mutagen = None

from textrules import ext_of, natural_less

AUDIO = {"flac", "mp3", "m4a", "aac", "ogg", "opus", "wav", "aiff", "aif", "alac"}
TEXT_CAP = 1000  # characters of a tag or title looked at: no song is named at greater length
DIGITS_CAP = 6  # digits of a track or disc number, leading zeros aside; longer ones name nothing
DISC_FOLDER = re.compile(r"(?i)^(cd|disc|disk|disque|disco)\s*(?:[-_.]\s*)?\d+\b", re.ASCII)


# Reading files.

def audio_files(folder):
    names = []
    with os.scandir(folder) as entries:
        for e in entries:
            if e.name.startswith(".") or ext_of(e.name) not in AUDIO:
                continue
            try:
                e.name.encode("utf-8")  # a name JSON cannot carry cannot be named back either
                if e.is_file(follow_symlinks=False):
                    names.append(e.name)
            except (OSError, UnicodeEncodeError):
                pass
    return sorted(names, key=functools.cmp_to_key(natural_less))


def number_pair(value):
    """'3/12' → (3, 12); '3' → (3, None); anything else → (None, None)."""
    if isinstance(value, tuple):
        a = value[0] if len(value) > 0 and isinstance(value[0], int) and value[0] > 0 else None
        b = value[1] if len(value) > 1 and isinstance(value[1], int) and value[1] > 0 else None
        return a, b
    m = re.match(r"\s*(\d+)\s*(?:/\s*(\d+))?", str(value)[:TEXT_CAP], re.ASCII)
    if not m:
        return None, None
    return small_number(m.group(1)), small_number(m.group(2))


def small_number(digits):
    """A positive number of at most DIGITS_CAP digits, else None: no album has a millionth track,
    and Python refuses to read numbers of thousands of digits at all."""
    digits = (digits or "").lstrip("0")
    return int(digits) if 0 < len(digits) <= DIGITS_CAP else None


def first_text(value):
    if value is None:
        return ""
    if isinstance(value, (list, tuple)):
        value = value[0] if value else ""
    if hasattr(value, "text"):  # an ID3 frame
        return first_text(list(value.text))
    if isinstance(value, bytes):  # an MP4 free-form atom
        value = value.decode("utf-8", "replace")
    if isinstance(value, tuple):
        return value
    return str(value).strip().strip("\x00").strip()


ID3_KEYS = {"title": "TIT2", "artist": "TPE1", "albumartist": "TPE2", "album": "TALB",
            "track": "TRCK", "disc": "TPOS", "isrc": "TSRC"}
MP4_KEYS = {"title": "\xa9nam", "artist": "\xa9ART", "albumartist": "aART", "album": "\xa9alb",
            "track": "trkn", "disc": "disk", "isrc": "----:com.apple.iTunes:ISRC"}
VORBIS_KEYS = {"title": ["title"], "artist": ["artist"],
               "albumartist": ["albumartist", "album artist", "album_artist"],
               "album": ["album"], "track": ["tracknumber", "track"], "disc": ["discnumber", "disc"],
               "isrc": ["isrc"], "tracktotal": ["tracktotal", "totaltracks"]}
INFO_KEYS = {b"INAM": "title", b"IART": "artist", b"IPRD": "album", b"ITRK": "track",
             b"IPRT": "track"}


def riff_info(path):
    """The LIST/INFO tags of a WAV file, which mutagen does not read."""
    found = {}
    with open(path, "rb") as f:
        head = f.read(12)
        if head[:4] not in (b"RIFF", b"RF64") or head[8:] != b"WAVE":
            return found
        while True:
            head = f.read(8)
            if len(head) < 8:
                return found
            size = int.from_bytes(head[4:], "little")
            if head[:4] == b"LIST" and 4 <= size < 1 << 20:
                body = f.read(size)
                if body[:4] == b"INFO":
                    k = 4
                    while k + 8 <= len(body):
                        sub, n = body[k:k + 4], int.from_bytes(body[k + 4:k + 8], "little")
                        if sub in INFO_KEYS:
                            found[INFO_KEYS[sub]] = body[k + 8:k + 8 + n].split(b"\0")[0] \
                                .decode("utf-8", "replace").strip()
                        k += 8 + n + (n & 1)
                f.seek(size & 1, 1)
            else:
                f.seek(size + (size & 1), 1)


AIFF_TEXT = {b"NAME": "title", b"AUTH": "artist"}


def aiff_text(path):
    """The NAME and AUTH chunks of an AIFF file, which mutagen does not read; FFmpeg writes the
    title and artist there unless asked for ID3."""
    found = {}
    with open(path, "rb") as f:
        head = f.read(12)
        if head[:4] != b"FORM" or head[8:] not in (b"AIFF", b"AIFC"):
            return found
        while True:
            head = f.read(8)
            if len(head) < 8:
                return found
            size = int.from_bytes(head[4:], "big")
            if head[:4] in AIFF_TEXT and size < 1 << 16:
                found[AIFF_TEXT[head[:4]]] = f.read(size).split(b"\0")[0] \
                    .decode("utf-8", "replace").strip()
                f.seek(size & 1, 1)
            else:
                f.seek(size + (size & 1), 1)


def read_tags(path):
    """Tag values of one file as text ('' when missing) and its length in seconds (or None).
    A file mutagen cannot read is simply untagged."""
    raw, length = {}, None
    try:
        f = mutagen.File(path) if mutagen else None
    except Exception:
        f = None
    if f is not None:
        try:
            length = float(f.info.length) if f.info and f.info.length else None
        except Exception:
            length = None
        tags = getattr(f, "tags", None)
        try:
            if tags is not None and hasattr(tags, "getall"):  # ID3, also inside WAV and AIFF
                for k, frame in ID3_KEYS.items():
                    if frame in tags:
                        raw[k] = first_text(tags[frame])
                if not raw.get("isrc") and "TXXX:ISRC" in tags:  # how FFmpeg and some taggers write it
                    raw["isrc"] = first_text(tags["TXXX:ISRC"])
            elif tags is not None and type(tags).__name__ == "MP4Tags":
                for k, atom in MP4_KEYS.items():
                    if atom in tags:
                        raw[k] = first_text(tags[atom])
            elif tags is not None:
                lower = {str(k).lower(): v for k, v in tags.items()}
                for k, names in VORBIS_KEYS.items():
                    for name in names:
                        if name in lower:
                            raw[k] = first_text(lower[name])
                            break
        except Exception:
            pass
    chunks = {"wav": riff_info, "aiff": aiff_text, "aif": aiff_text}.get(ext_of(path))
    if not raw.get("title") and chunks:
        try:
            raw.update((k, v) for k, v in chunks(path).items() if v)
        except (OSError, ValueError):
            pass
    out = {k: raw[k][:TEXT_CAP] if isinstance(raw.get(k), str) else ""
           for k in ("title", "artist", "albumartist", "album", "isrc")}
    track, total = number_pair(raw.get("track", ""))
    disc, _ = number_pair(raw.get("disc", ""))
    if total is None and raw.get("tracktotal"):
        total, _ = number_pair(raw["tracktotal"])
    out.update(track=track, tracktotal=total, disc=disc)
    return out, length


# File names.

NAME_DISC_TRACK = [
    # The run between the numbers: white space holding one of - _ . or a blank.
    re.compile(r"(?i)^(?:cd|disc|disk|disque|disco)\s*(?:[-_.]\s*)?(\d{1,2})"
               r"(?=[^\S ]*[-_. ])\s*(?:[-_.]\s*)?(\d{1,3})(?!\d)(.*)$", re.ASCII),
    re.compile(r"^(\d{1,2})[-.](\d{2,3})(?!\d)(.*)$", re.ASCII),
]
NAME_TRACK = [
    re.compile(r"(?i)^(?:track|piste|pista)\s*(?:[-_]\s*)?(\d{1,3})(?!\d)(.*)$", re.ASCII),
    re.compile(r"^(\d{1,3})(?![\d,])(.*)$", re.ASCII),
]
LEAD = re.compile(r"^[\s\-_.)\]]+", re.ASCII)
DISC_PREFIX = re.compile(r"^(\d{1,2})-(\S.*)$", re.ASCII)


def name_numbers(stem):
    """Disc, track and the text after them from a file name without its extension."""
    for pattern in NAME_DISC_TRACK:
        m = pattern.match(stem)
        if m:
            return int(m.group(1)), int(m.group(2)), m.group(3)
    for pattern in NAME_TRACK:
        m = pattern.match(stem)
        if m:
            track, rest = int(m.group(1)), m.group(2)
            if track >= 100 and track % 100:  # "101 Title": disc 1, track 1
                return track // 100, track % 100, rest
            return None, track, rest
    # "Artist - 03 - Title", "Artist - 03 Title"
    parts = stem.split(" - ")
    for k in range(1, len(parts)):
        m = NAME_TRACK[1].match(parts[k].strip())
        if m and (k < len(parts) - 1 or LEAD.sub("", m.group(2)).strip()):
            return None, int(m.group(1)), " - ".join([m.group(2)] + parts[k + 1:])
    return None, None, stem


def read_name(name):
    """Disc, track and candidate titles from a file name."""
    stem = name[:-len(ext_of(name)) - 1] if ext_of(name) else name
    stem = stem.replace("_", " ").strip()
    disc, track, rest = name_numbers(stem)
    # Files of a disc folder arrive as "<disc>-<own name>": "CD2/1 Title.flac" as "2-1 Title.flac",
    # "CD2/Track 01.wav" as "2-Track 01.wav". When the own name has a number, that is the track.
    m = DISC_PREFIX.match(stem)
    if disc is None and m:
        _, own, own_rest = name_numbers(m.group(2))
        if own:
            disc, track, rest = int(m.group(1)), own, own_rest
    rest = LEAD.sub("", rest).strip()
    titles = []
    # "Artist - Title" gives its last part too, and the whole stem stays a candidate: "99
    # Luftballons" is a title, not track 99.
    for text in (rest, stem):
        for t in (text, *text.split(" - ", 1)[1:], *text.rsplit(" - ", 1)[1:]):
            t = t.strip()
            if t and t not in titles:
                titles.append(t)
    return disc, (track or None), titles

