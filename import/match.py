#!/usr/bin/env python3
"""Pairs the audio files of a folder with an album's tracks, or guesses a folder's artist and album.

    match.py match <folder>    track list as JSON on stdin, {"files": [...], "left": [...]} on stdout
    match.py inspect <folder>  {"artist": ..., "album": ...} on stdout

Only the folder's own files count: the server stages every file of a job side by side, and disc
folders of the Import folder arrive there already renamed "2-01.flac".

Pairing runs in passes, strongest evidence first; a file or track paired in one pass is out of the
later ones. Within a pass, candidate pairs are taken best first (numbers and lengths agreeing,
then a title equal to the letter, then the closest duration, then file and track order).
  isrc      the file's ISRC tag is the track's
  tags      the title tag names the track (version words kept apart: "Song (Live)" is not
            "Song (Remastered 2011)")
  name      the file name names the track ("01 Title", "2-01 Title", "CD2_01 Title", "Artist - Title")
  tags      the track and disc numbers of the tags give the track's position
  name      the number in the file name gives it
  duration  the only remaining track within a few seconds of the only remaining file that close
  order     what is left: a file by its own numbers when they name a free track, the others by
            position; never a file whose length plainly differs from the track's
A number alone never overrules a title that names another song, unless the durations agree too.
Files that show they are some other song (a number of a track not wanted, a second copy) are left.

Failure: exit status 1, the reason on the last line of standard error.
"""

import collections
import functools
import json
import os
import re
import sys
import unicodedata

try:
    import mutagen
except ImportError:  # without mutagen every file counts by its name alone
    mutagen = None

AUDIO = {"flac", "mp3", "m4a", "aac", "ogg", "opus", "wav", "aiff", "aif", "alac"}
IGNORED = set("feat ft featuring with remaster remastered explicit clean deluxe edition expanded "
              "bonus track version album single mono stereo the and from".split())
TOLERANCE = 3  # seconds between a file's length and the catalogue's rounded one
TEXT_CAP = 1000  # characters of a tag or title looked at: no song is named at greater length
DIGITS_CAP = 6  # digits of a track or disc number, leading zeros aside; longer ones name nothing
ORDER_SLACK = 15  # seconds (or a tenth of the song) beyond which order alone pairs nothing

# The server's rules run on RE2, whose \s, \d and \b are ASCII; re.ASCII keeps them so here.
SPACE = "[\t\n\x0b\f\r \u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000\ufeff]"
SPACES = frozenset("\t\n\x0b\f\r \u00a0\u1680\u2028\u2029\u202f\u205f\u3000\ufeff"
                   + "".join(map(chr, range(0x2000, 0x200b))))
# Python's re backtracks where RE2 does not: a pattern that can fail after scanning far is run
# only where it cannot fail that way, or replaced by a scan (see drop_bracket_parts, dash_tail).
OPENER = re.compile(r"[(\[]")
CLOSER_OR_LINE_END = re.compile(r"[)\]\n]")
FEATURED = re.compile(r"(?i)[(\[]" + SPACE + r"*(feat|ft|featuring|with)\b[^)\]]*[)\]]", re.ASCII)
BRACKET_INSIDE = re.compile(r"[(\[]([^)\]]*)[)\]]", re.ASCII)
MARKS = re.compile("[\u0300-\u036f]")
NOT_KEY = re.compile("[^a-z0-9]+")
# On plain keys: names made only of numbers and such words ("track 03", "cd2 02") name no song.
GENERIC = re.compile(r"^(?:(?:audio|track|piste|pista|titel|traccia|untitled|unknown|song|cd|disc|"
                     r"disk|disque|disco|side)?\d*(?: |$))*$", re.ASCII)
DISC_FOLDER = re.compile(r"(?i)^(cd|disc|disk|disque|disco)\s*(?:[-_.]\s*)?\d+\b", re.ASCII)
FOLDER_NOISE = re.compile(r"(?i)" + SPACE + r"*[(\[](?:\d{4}|flac|mp3|aac|alac|wav|web|cd|vinyl|"
                          r"\d+ ?k(?:bps)?|\d+ ?bit|hi-?res|[\d ./-]*(?:khz|bit)[^)\]]*)[)\]]\Z",
                          re.ASCII)


class Refusal(Exception):
    """A failure whose message is meant for the last line of standard error."""


# The server's text rules (its C++ versions live in server/text.cpp).

def plain(s):
    s = MARKS.sub("", unicodedata.normalize("NFKD", s)).lower().replace("&", " and ")
    return NOT_KEY.sub(" ", s).strip()


def wide(s):
    """plain for titles in other scripts: plain drops Cyrillic or CJK letters altogether."""
    s = unicodedata.normalize("NFC", MARKS.sub("", unicodedata.normalize("NFKD", s)))
    s = s.casefold().replace("&", " and ")
    out = []
    for c in s:
        word = c.isalnum() or unicodedata.category(c) in ("Mn", "Mc")
        out.append(c if word else " ")
    return " ".join("".join(out).split())


def drop_bracket_parts(s):
    """s without each bracketed part, round or square, and the space before it (the server's
    space, an opening bracket, the fewest characters of one line, a closing bracket). A part
    never spans lines, so an opener left unclosed on its line ends the search on that line."""
    out, kept, i = [], 0, 0
    while (opener := OPENER.search(s, i)) is not None:
        end = CLOSER_OR_LINE_END.search(s, opener.end())
        if end is None:
            break
        i = end.end()
        if end.group() == "\n":
            continue
        start = opener.start()
        while start > kept and s[start - 1] in SPACES:
            start -= 1
        out.append(s[kept:start])
        kept = i
    out.append(s[kept:])
    return "".join(out)


def dash_tail(s):
    """The first dash with space on both sides that is followed, after its space, by one line to
    the end: where the space before it begins, and that line; None without one."""
    last_line = s.rfind("\n")
    d = s.find("-", 1)
    while d != -1:
        if s[d - 1] not in SPACES or d + 1 == len(s) or s[d + 1] not in SPACES:
            d = s.find("-", d + 1)
            continue
        after = d + 1
        while after < len(s) and s[after] in SPACES:
            after += 1
        if after > last_line:  # (.*) reaches the end without a line feed
            start = d - 1
            while start > 0 and s[start - 1] in SPACES:
                start -= 1
            return start, s[after:]
        d = s.find("-", after)
    return None


def closed_part(s):
    """s up to its last closing bracket: a bracketed part ends there at the latest, and an opener
    after it would have every pattern scan to the end of s in vain."""
    return s[:max(s.rfind(")"), s.rfind("]")) + 1]


def core_title(title, key=plain):
    s = drop_bracket_parts(title)
    tail = dash_tail(s)
    if tail:
        s = s[:tail[0]]
    return key(s) or key(title)


def version_words(title, key=plain):
    head = closed_part(title)
    s = FEATURED.sub("", head) + title[len(head):]
    parts = BRACKET_INSIDE.findall(closed_part(s))
    tail = dash_tail(s)
    if tail:
        parts.append(tail[1])
    words = []
    for w in key(" ".join(parts)).split(" "):
        if len(w) >= 3 and not w.isdigit() and w not in IGNORED and w not in words:
            words.append(w)
    return words


def foreign(s):
    """Whether s holds letters that plain would drop."""
    return any(c.isalnum() and not c.isascii()
               for c in MARKS.sub("", unicodedata.normalize("NFKD", s)))


@functools.lru_cache(maxsize=None)  # every file's titles meet every track's
def same_title(a, b):
    """The server's sameAlbum rule. Titles with letters outside a-z are compared by `wide` keys,
    since plain keys would make every Cyrillic or Japanese title the same as every other; and a
    title whose key is empty names nothing."""
    if not a or not b:
        return False
    key = wide if foreign(a) or foreign(b) else plain
    ka, kb = key(a), key(b)
    if not ka or not kb:
        return False
    if ka == kb:
        return True
    if core_title(a, key) != core_title(b, key):
        return False
    return sorted(version_words(a, key)) == sorted(version_words(b, key))


def title_key(s):
    return wide(s) if foreign(s) else plain(s)


def simple_lower(s):
    """Lower case letter by letter, as the server does: "İ" is "i", not "i" and a dot above."""
    return "".join(c.lower()[:1] for c in s)


def natural_less(a, b):
    x, y = simple_lower(a).encode(), simple_lower(b).encode()
    i = j = 0
    while True:
        if i == len(x) or j == len(y):
            return (len(x) - i) - (len(y) - j)
        if x[i:i + 1].isdigit() and y[j:j + 1].isdigit():
            ie, je = i, j
            while ie < len(x) and x[ie:ie + 1].isdigit():
                ie += 1
            while je < len(y) and y[je:je + 1].isdigit():
                je += 1
            ra, rb = x[i:ie].lstrip(b"0"), y[j:je].lstrip(b"0")
            if len(ra) != len(rb):
                return len(ra) - len(rb)
            if ra != rb:
                return -1 if ra < rb else 1
            i, j = ie, je
            continue
        if x[i] != y[j]:
            return x[i] - y[j]
        i += 1
        j += 1


def ext_of(name):
    m = re.search(r"(?i)\.([a-z0-9]+)\Z", name, re.ASCII)
    return m.group(1).lower() if m else ""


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


# Matching.

def positions(entries, total):
    """Album positions (n, from 1) from (file, disc, track, tracktotal) entries. Discs are counted
    one after another, so a later disc has positions only when the sizes of the discs before it
    are known: from their total tags, or because the sizes found add up to the album's total (a
    missing last song of disc 1 would otherwise shift every song of disc 2). A disc whose
    numbers already run past the earlier discs is taken as numbered across the album."""
    by_disc = collections.defaultdict(list)
    for f, disc, track, tracktotal in entries:
        if track:
            by_disc[disc or 1].append((f, track, tracktotal))
    sizes, tagged = {}, {}
    for d, items in by_disc.items():
        # A disc is at least as long as its highest number, whatever its total tags claim.
        totals = collections.Counter(t for _, _, t in items if t)
        highest = max(t for _, t, _ in items)
        sizes[d] = max(totals.most_common(1)[0][0], highest) if totals else highest
        tagged[d] = bool(totals)
    adds_up = bool(total) and sum(sizes.values()) == total
    out = {}
    for d, items in by_disc.items():
        if any(k not in sizes for k in range(1, d)):
            continue
        offset = sum(sizes[k] for k in range(1, d))
        across = d > 1 and all(t > offset for _, t, _ in items)
        if not across and not adds_up and not all(tagged[k] for k in range(1, d)):
            continue
        for f, track, _ in items:
            n = track if across else offset + track
            if not total or n <= total:
                out[f] = n
    return out


def close(a, b):
    return a is not None and b is not None and abs(a - b) <= TOLERANCE


class Matcher:
    def __init__(self, names, infos, tracks, total):
        self.names, self.infos, self.tracks = names, infos, tracks
        self.by_n = {}
        for t, tr in enumerate(tracks):
            self.by_n.setdefault(tr["n"], t)
        self.file_of = {}  # track index → (file index, how)
        self.track_of = {}  # file index → track index
        # Disc folders without disc tags: the disc their files were merged from counts.
        self.tag_pos = positions([(f, i["disc"] or i["name_disc"], i["track"], i["tracktotal"])
                                  for f, i in enumerate(infos)], total)
        self.name_pos = positions([(f, i["name_disc"] or i["disc"], i["name_track"], None)
                                   for f, i in enumerate(infos)], total)

    def free_files(self):
        return [f for f in range(len(self.names)) if f not in self.track_of]

    def free_tracks(self):
        return [t for t in range(len(self.tracks)) if t not in self.file_of]

    def gap(self, f, t):
        a, b = self.infos[f]["length"], self.tracks[t]["duration"]
        return abs(a - b) if a is not None and b is not None else 1e9

    def take(self, how, pairs):
        """pairs: (score, file, track); best first, ties by duration, then file and track order."""
        for _, f, t in sorted(pairs, key=lambda p: (-p[0], self.gap(p[1], p[2]), p[1], p[2])):
            if f not in self.track_of and t not in self.file_of:
                self.track_of[f] = t
                self.file_of[t] = (f, how)

    def bonus(self, f, t):
        n = self.tracks[t]["n"]
        agree = self.tag_pos.get(f) == n or self.name_pos.get(f) == n
        return (2 if agree else 0) + (1 if close(self.infos[f]["length"], self.tracks[t]["duration"])
                                      else 0)

    def by_isrc(self):
        pairs = []
        for f in self.free_files():
            code = self.infos[f]["isrc"]
            for t in self.free_tracks():
                if code and code == self.tracks[t]["isrc"]:
                    pairs.append((self.bonus(f, t), f, t))
        self.take("isrc", pairs)

    def by_titles(self, how, titles_of):
        pairs = []
        for f in self.free_files():
            titles = titles_of(f)
            for t in self.free_tracks():
                want = self.tracks[t]["title"]
                if any(same_title(x, want) for x in titles):
                    # Numbers and lengths first; then a title that is the track's to the
                    # letter beats one that only agrees without its notes ("One (1)").
                    exact = any(title_key(x) == title_key(want) for x in titles)
                    pairs.append((2 * self.bonus(f, t) + exact, f, t))
        self.take(how, pairs)

    def by_numbers(self, how, pos, titles_of):
        pairs = []
        for f in self.free_files():
            t = self.by_n.get(pos.get(f))
            if t is None or t in self.file_of:
                continue
            titles = [x for x in titles_of(f) if not GENERIC.match(plain(x)) or foreign(x)]
            # A title naming another song outweighs a bare number, unless the lengths agree.
            if titles and not close(self.infos[f]["length"], self.tracks[t]["duration"]):
                continue
            pairs.append((0, f, t))
        self.take(how, pairs)

    def unclaimed(self):
        """Free files that show no sign of being another track: a position of their own that is
        not a free wanted track (a song the library has already, say), or the title of a wanted
        track paired already (a second copy). Positions shared by several files prove nothing."""
        out = []
        for f in self.free_files():
            claims = [p[f] for p in (self.tag_pos, self.name_pos)
                      if f in p and list(p.values()).count(p[f]) == 1]
            if any(self.by_n.get(n) is None or self.by_n[n] in self.file_of for n in claims):
                continue
            titles = [self.infos[f]["title"]] + self.infos[f]["name_titles"]
            if any(same_title(x, self.tracks[t]["title"]) for t in self.file_of for x in titles):
                continue
            out.append(f)
        return out

    def by_duration(self):
        changed = True
        while changed:
            changed = False
            files, tracks = self.unclaimed(), self.free_tracks()
            for f in files:
                near = [t for t in tracks if close(self.infos[f]["length"], self.tracks[t]["duration"])]
                if len(near) != 1:
                    continue
                rivals = [g for g in files if close(self.infos[g]["length"],
                                                    self.tracks[near[0]]["duration"])]
                if rivals == [f]:
                    self.take("duration", [(0, f, near[0])])
                    changed = True
                    break

    def own_position(self, f):
        """The free wanted track that the file's numbers name, when they name one."""
        for pos in (self.tag_pos, self.name_pos):
            t = self.by_n.get(pos.get(f))
            if t is not None and t not in self.file_of:
                return t
        return None

    def by_order(self):
        """What is left, file by file: the track its own numbers name (they lost only to a title
        that names nothing wanted), else the next free track whose length does not plainly
        contradict the file's."""
        rest = []
        for f in self.unclaimed():
            t = self.own_position(f)
            if t is None:
                rest.append(f)
            else:
                self.take("order", [(0, f, t)])
        for f in rest:
            t = next((t for t in self.free_tracks() if not self.contradicts(f, t)), None)
            if t is not None:
                self.take("order", [(0, f, t)])

    def contradicts(self, f, t):
        a, b = self.infos[f]["length"], self.tracks[t]["duration"]
        return a is not None and b is not None and abs(a - b) > max(ORDER_SLACK, b * 0.1)

    def run(self):
        tag_title = lambda f: [self.infos[f]["title"]] if self.infos[f]["title"] else []
        name_titles = lambda f: self.infos[f]["name_titles"]
        self.by_isrc()
        self.by_titles("tags", tag_title)
        self.by_titles("name", name_titles)
        self.by_numbers("tags", self.tag_pos, tag_title)
        self.by_numbers("name", self.name_pos, name_titles)
        self.by_duration()
        self.by_order()
        files = [{"file": self.names[f], "i": self.tracks[t]["i"], "how": how}
                 for t, (f, how) in sorted(self.file_of.items(), key=lambda p: self.tracks[p[0]]["i"])]
        left = [self.names[f] for f in self.free_files()]
        return {"files": files, "left": left}


def isrc_key(s):
    return re.sub(r"[^0-9A-Z]", "", str(s or "").upper())


def read_input(data):
    try:
        doc = json.loads(data)
    except (ValueError, UnicodeDecodeError) as e:
        raise Refusal(f"The track list is not JSON: {e}")
    if not isinstance(doc, dict):
        raise Refusal("The track list is not a JSON object")
    doc = {str(k).lower(): v for k, v in doc.items()}
    total, tracks = doc.get("total", 0), doc.get("tracks")
    if total is None:
        total = 0
    if not isinstance(total, int) or isinstance(total, bool) or not isinstance(tracks, list):
        raise Refusal("The track list needs a number \"total\" and a list \"tracks\"")
    out = []
    for k, raw in enumerate(tracks):
        if not isinstance(raw, dict):
            raise Refusal(f"Track {k + 1} of the list is not an object")
        tr = {str(key).lower(): v for key, v in raw.items()}
        i, n, dur = tr.get("i"), tr.get("n"), tr.get("duration")
        if not isinstance(i, int) or isinstance(i, bool) or i < 0:
            raise Refusal(f"Track {k + 1} of the list has no position \"i\"")
        out.append({
            "i": i,
            "n": n if isinstance(n, int) and not isinstance(n, bool) else i + 1,
            "title": tr.get("title")[:TEXT_CAP] if isinstance(tr.get("title"), str) else "",
            "isrc": isrc_key(tr.get("isrc")),
            "duration": dur if isinstance(dur, (int, float)) and not isinstance(dur, bool)
            and dur > 0 else None,
        })
    return total, out


def match(folder, data):
    total, tracks = read_input(data)
    names = audio_files(folder)
    infos = []
    for name in names:
        tags, length = read_tags(os.path.join(folder, name))
        disc, track, titles = read_name(name)
        tags.update(length=length, isrc=isrc_key(tags["isrc"]), name_disc=disc, name_track=track,
                    name_titles=titles)
        infos.append(tags)
    return Matcher(names, infos, tracks, total).run()


# Guessing artist and album.

def most_common(values):
    counts = collections.Counter(v for v in values if v)
    return counts.most_common(1)[0][0] if counts else ""


def tidy_folder(name):
    while True:
        cut = FOLDER_NOISE.sub("", name).strip()
        if cut == name:
            return cut
        name = cut


def folder_guess(folder):
    """(artist, album) from "Artist - Album" or "Artist/Album"; the Import folder itself names
    neither."""
    path = os.path.abspath(folder)
    if DISC_FOLDER.match(os.path.basename(path)):
        path = os.path.dirname(path)
    inbox = os.environ.get("GROOVANCE_INBOX")
    inbox = os.path.abspath(inbox) if inbox else None
    if path == inbox or path == os.path.dirname(path):
        return "", ""
    name = tidy_folder(os.path.basename(path))
    for dash in (" - ", " – ", " — "):
        if dash in name:
            parts = [p.strip() for p in name.split(dash)]
            if len(parts) == 3 and re.fullmatch(r"\d{4}", parts[1], re.ASCII):
                return parts[0], parts[2]  # "Artist - 1999 - Album"
            return parts[0], tidy_folder(dash.join(parts[1:]))
    parent = os.path.dirname(path)
    if parent != inbox and parent != os.path.dirname(parent):
        return os.path.basename(parent).strip(), name
    return "", name


def inspect(folder):
    names = [os.path.join(folder, n) for n in audio_files(folder)]
    if not names:  # an album folder whose files all sit in disc folders
        with os.scandir(folder) as entries:
            discs = sorted((e.path for e in entries if e.is_dir() and DISC_FOLDER.match(e.name)),
                           key=functools.cmp_to_key(natural_less))
        for d in discs:
            names += [os.path.join(d, n) for n in audio_files(d)]
    tags = [read_tags(p)[0] for p in names[:40]]
    artist = most_common(t["albumartist"] for t in tags) or most_common(t["artist"] for t in tags)
    album = most_common(t["album"] for t in tags)
    if not artist or not album:
        fa, fb = folder_guess(folder)
        artist, album = artist or fa, album or fb
    return {"artist": artist, "album": album}


def main(argv):
    if len(argv) != 3 or argv[1] not in ("match", "inspect"):
        raise Refusal("usage: match.py match|inspect <folder>")
    folder = argv[2]
    if not os.path.isdir(folder):
        raise Refusal(f"No such folder: {folder}")
    try:
        if argv[1] == "match":
            answer = match(folder, sys.stdin.buffer.read())
        else:
            answer = inspect(folder)
    except OSError as e:  # the folder itself could not be read; single files never get here
        raise Refusal(f"Cannot read the folder {folder}: {e.strerror or e}")
    # A folder or tag name that is not valid UTF-8 cannot stop a guess (file names never get here).
    sys.stdout.buffer.write(json.dumps(answer, ensure_ascii=False).encode("utf-8", "replace"))
    sys.stdout.buffer.write(b"\n")
    sys.stdout.flush()


def fail(message):
    """The server shows the last line of standard error to the user: one line, never empty."""
    line = " ".join(str(message).split()) or "Something went wrong"
    print(line, file=sys.stderr)
    sys.exit(1)


if __name__ == "__main__":
    try:
        main(sys.argv)
    except Refusal as e:
        fail(e)
    except Exception as e:  # no traceback: its last line would be all the user sees
        fail(f"{type(e).__name__}: {e}")
