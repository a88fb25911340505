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

sys.dont_write_bytecode = True  # keep the checkout clean
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))

from filetags import DISC_FOLDER, TEXT_CAP, audio_files, read_name, read_tags  # noqa: E402
from textrules import SPACE, foreign, natural_less, plain, same_title, title_key  # noqa: E402

TOLERANCE = 3  # seconds between a file's length and the catalogue's rounded one
ORDER_SLACK = 15  # seconds (or a tenth of the song) beyond which order alone pairs nothing

# On plain keys: names made only of numbers and such words ("track 03", "cd2 02") name no song.
GENERIC = re.compile(r"^(?:(?:audio|track|piste|pista|titel|traccia|untitled|unknown|song|cd|disc|"
                     r"disk|disque|disco|side)?\d*(?: |$))*$", re.ASCII)
FOLDER_NOISE = re.compile(r"(?i)" + SPACE + r"*[(\[](?:\d{4}|flac|mp3|aac|alac|wav|web|cd|vinyl|"
                          r"\d+ ?k(?:bps)?|\d+ ?bit|hi-?res|[\d ./-]*(?:khz|bit)[^)\]]*)[)\]]\Z",
                          re.ASCII)


class Refusal(Exception):
    """A failure whose message is meant for the last line of standard error."""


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
