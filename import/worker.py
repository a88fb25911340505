#!/usr/bin/python3
"""The import worker: files every hand-off folder of the import queues into its library.

run.py starts it beside Navidrome and the server. Every second it looks at the five queue folders
of each library of the libraries file (GROOVANCE_LIBRARIES) and takes the hand-off folders, oldest
first, one at a time:

    ready  beets looks the album up (MusicBrainz) and tags it; when it trusts no match it writes
           "skip <folder>" to the library's beets log and the folder is left for the server,
           which moves it to the as-is queue with the catalogue's tags
    asis   tagged from crate.json (the catalogue's album and its tracks)
    fill   songs added to an album folder already in the library (crate.json's libDir)
    add    loose files filed by their own tags; result.json tells the server what happened
    copy   albums and songs copied from another library, filed by their own tags

Every song becomes a 256 kbit/s MP3 with its tags and the album's cover, in
<music>/<album artist>/<album>/<NN title>.mp3 ("<disc>-<NN title>" on albums of several discs),
with the cover as a file in the album folder. A failure leaves the files where they were with
"crate.failed", whose last line says why (for added files, result.json's "error"). Filing is all
or nothing (see filing.py), and the beets lock (BEETS_LOCK) is held while a library changes.

Environment: GROOVANCE_LIBRARIES, BEETS_LOCK and GROOVANCE_HOME (required);
GROOVANCE_MUSICBRAINZ (host:port of a MusicBrainz stand-in, plain http), GROOVANCE_COVERART_API
(default https://coverartarchive.org), GROOVANCE_BEETS_TIMEOUT (seconds, default 300).
"""

import concurrent.futures
import fcntl
import json
import os
import re
import secrets
import shutil
import signal
import sqlite3
import stat
import subprocess
import sys
import time
import unicodedata

sys.dont_write_bytecode = True  # keep the checkout clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import audio  # noqa: E402
import filetags  # noqa: E402
import filing  # noqa: E402
import textrules  # noqa: E402
import wholefile  # noqa: E402

QUEUES = ("ready", "asis", "fill", "add", "copy")
PASS = 0.3  # seconds between looks at the queues: listing them costs next to nothing
BEETS_LIMIT = float(os.environ.get("GROOVANCE_BEETS_TIMEOUT") or 300)
RETRY_AFTER = 60.0  # a folder whose failure could not even be written down is tried again then
NO_SONG = "Untitled"
MARKERS = ("crate.failed", "result.json")  # the notes the server reads in a hand-off folder
# Kept written beside each library's queue folders: given up when a full drive refuses a marker.
RESERVE = ".groovance-reserve"
RESERVE_BYTES = 64 * 1024
ROOM = 1024 * 1024  # freed on a full drive before the worker files again


def say(message):
    print("import: " + message, file=sys.stderr, flush=True)


class Stopping(Exception):
    pass


STOP = {"asked": False}
JUDGED = {}  # ready folders beets decided on, left alone until the server acts
FULL = {}  # library key -> {folder: free bytes when its drive was found full}


def on_signal(signum, frame):
    STOP["asked"] = True


def check_stop():
    if STOP["asked"]:
        raise Stopping()


# ---- libraries ------------------------------------------------------------------------------

def read_libraries(path):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    libs = {}
    for key, value in data.items():
        if key.lower() == "libraries" and isinstance(value, dict):
            for name, lib in value.items():
                if isinstance(lib, dict):
                    libs[name] = {k.lower(): v for k, v in lib.items()}
    return libs


def beets_dir(home, key):
    return os.path.join(home, "beets", key)


def write_beets_config(home, key, lib):
    """Each library's own beets configuration, apart from the user's (BEETSDIR)."""
    folder = beets_dir(home, key)
    os.makedirs(folder, exist_ok=True)
    lines = [
        "# Written by the Groovance import worker at every start.",
        "directory: " + json.dumps(lib["music"]),
        "library: " + json.dumps(lib["beetsdb"]),
        "plugins: []",
        "threaded: yes",
        "import:",
        "  copy: yes",
        "  move: no",
        "  write: yes",
        "  resume: no",
        "  incremental: no",
        "  quiet_fallback: skip",
        "  duplicate_action: skip",
        "  log: null",
    ]
    host = os.environ.get("GROOVANCE_MUSICBRAINZ", "").strip()
    if host:
        lines += ["musicbrainz:", "  host: " + json.dumps(host), "  https: no",
                  "  ratelimit: 100"]
    text = "\n".join(lines) + "\n"
    path = os.path.join(folder, "config.yaml")
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    wholefile.write(path, text)


class BeetsLock:
    """The exclusive advisory lock deletions share; waits as long as a deletion holds it."""

    def __init__(self, path):
        self.path = path
        self.fd = None

    def __enter__(self):
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        self.fd = os.open(self.path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        while True:
            try:
                fcntl.flock(self.fd, fcntl.LOCK_EX)
                return self
            except InterruptedError:
                continue

    def __exit__(self, *exc):
        os.close(self.fd)  # releases the lock
        self.fd = None


# ---- the queues -----------------------------------------------------------------------------

def waiting(libs, skip):
    """(arrival, key, queue, folder) of every hand-off folder to file now, oldest first."""
    found = []
    for key, lib in libs.items():
        if not os.path.isdir(lib["music"]):
            continue  # the music drive is away: its queues wait
        if not has_room(key, lib):
            continue  # nothing is written to a full drive until room is made
        for queue in QUEUES:
            top = lib.get(queue)
            if not top:
                continue
            try:
                entries = list(os.scandir(top))
            except OSError:
                continue
            for entry in entries:
                if entry.name.startswith(".") or not entry.is_dir(follow_symlinks=False):
                    continue
                path = os.path.join(top, entry.name)
                if any(is_file(os.path.join(path, name)) for name in MARKERS):
                    continue
                if max(skip.get(path, 0), JUDGED.get(path, 0)) > time.monotonic():
                    continue
                try:
                    arrival = entry.stat(follow_symlinks=False).st_ctime
                except OSError:
                    continue
                found.append((arrival, key, queue, path))
    found.sort()
    return found


def judged(log, folder):
    """The beets log's words about folder (beets already decided on it)."""
    words = set()
    try:
        with open(log, "rb") as f:
            data = f.read()
    except OSError:
        return words
    want = unicodedata.normalize("NFC", folder)
    for line in data.decode("utf-8", "ignore").splitlines():
        word, _, rest = line.partition(" ")
        if rest and unicodedata.normalize("NFC", rest) == want:
            words.add(word)
    return words


def is_file(path):
    """True for a regular file (not a folder or a link of that name)."""
    try:
        return stat.S_ISREG(os.lstat(path).st_mode)
    except OSError:
        return False


def clear_markers(folder):
    """Moves aside anything not a file that bears a marker's name (a folder of songs called
    result.json), so that the marker can be written and read."""
    for name in MARKERS:
        path = os.path.join(folder, name)
        if not os.path.lexists(path) or is_file(path):
            continue
        n = 1
        while os.path.lexists(os.path.join(folder, "_" * n + name)):
            n += 1
        os.rename(path, os.path.join(folder, "_" * n + name))


def fail_folder(folder, reason):
    """Leaves crate.failed in the hand-off folder; its last line is the reason."""
    reason = " ".join(str(reason).split())[:400] or "the import failed"
    wholefile.write(os.path.join(folder, "crate.failed"),
                    "Groovance could not file these songs.\n" + reason + "\n")


def verdict(queue, folder, reason):
    """Tells the server why the folder was not filed: result.json's error for added files, else
    crate.failed. A drive too full for the note gets the reserve's room."""
    def write():
        if queue == "add":
            filing.write_json(os.path.join(folder, "result.json"), {
                "added": 0, "already": 0, "unreadable": [], "paths": [], "albums": [],
                "error": str(reason)})
        else:
            fail_folder(folder, reason)
    try:
        write()
    except OSError:
        reserve = os.path.join(queue_home(folder), RESERVE)
        if not os.path.lexists(reserve):
            raise
        os.unlink(reserve)
        write()


# ---- room on the drive ----------------------------------------------------------------------

def queue_home(folder):
    """Where a hand-off folder's reserve lies: beside its queue folder, on the same drive."""
    return os.path.dirname(os.path.dirname(folder))


def make_reserve(home):
    """Keeps RESERVE_BYTES written in home, so that a full drive still takes a failure note."""
    path = os.path.join(home, RESERVE)
    try:
        if os.lstat(path).st_size >= RESERVE_BYTES:
            return
    except OSError:
        pass
    try:
        with open(path, "wb") as f:
            f.write(bytes(RESERVE_BYTES))
            f.flush()
            os.fsync(f.fileno())
    except OSError:  # no room for it now: made when room is back
        try:
            os.unlink(path)
        except OSError:
            pass


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


def note_full(key, paths):
    """Makes the library wait until room is made on the drives of these folders."""
    FULL[key] = {}
    for path in paths:
        try:
            FULL[key][path] = free_bytes(path)
        except OSError:
            pass
    say("the music drive of %s is full: waiting for room" % key)


def has_room(key, lib):
    """False while the library's drive is full: room is back once ROOM bytes more are free
    than when it filled up. Only looks (statvfs), never writes."""
    full = FULL.get(key)
    if full is None:
        return True
    grown = not full
    for path, before in full.items():
        try:
            grown = grown or free_bytes(path) > before + ROOM
        except OSError:
            pass
    if not grown:
        return False
    del FULL[key]
    say("room again on the music drive of %s" % key)
    for q in QUEUES:
        if lib.get(q):
            make_reserve(os.path.dirname(lib[q]))
    return True


# ---- songs and albums -----------------------------------------------------------------------

def song_files(folder, depth=4):
    """Audio files under folder (hidden names skipped), in natural order, as relative paths."""
    out = []

    def walk(rel, level):
        here = os.path.join(folder, rel) if rel else folder
        try:
            names = os.listdir(here)
        except OSError:
            return
        names.sort(key=lambda n: [(0, int(p)) if p.isdigit() else (1, p.lower())
                                  for p in re.split(r"(\d+)", n)])
        for name in names:
            if name.startswith("."):
                continue
            path = os.path.join(here, name)
            sub = os.path.join(rel, name) if rel else name
            if os.path.isdir(path) and not os.path.islink(path):
                if level < depth:
                    walk(sub, level + 1)
            elif textrules.ext_of(name) in filetags.AUDIO and os.path.isfile(path):
                out.append(sub)
    walk("", 0)
    return out


def number(value):
    try:
        n = int(value)
    except (TypeError, ValueError):
        return 0
    return n if 0 < n < 100000 else 0


class Plan:
    """What one hand-off folder becomes: albums of songs, each with its destination."""

    def __init__(self, lib, key, queue, folder, work):
        self.lib = lib
        self.key = key
        self.queue = queue
        self.folder = folder
        self.work = work
        self.namer = filing.Namer(lib.get("filing") or "")
        self.albums = []  # {"artist", "album", "dir", "new", "songs", "picture", ...}
        self.unreadable = []
        self.already = 0
        self.taken = {}  # album dir -> names already given in it
        self.times = {}  # seconds spent by step, for the log

    def album(self, artist, title, picture=None, existing=None):
        """The plan's album for this artist and title (made on first use)."""
        music = self.lib["music"]
        if existing:
            path = existing
        else:
            artist_dir = self.namer.folder(artist, "Unknown Artist")
            path = os.path.join(music, artist_dir, self.namer.folder(title, "Unknown Album"))
        for a in self.albums:
            if a["dir"] == path:
                if picture and not a["picture"]:
                    a["picture"] = picture
                return a
        a = {"artist": artist, "title": title, "dir": path, "new": not os.path.isdir(path),
             "songs": [], "picture": picture, "index": len(self.albums)}
        if not a["new"]:
            a["beetsAlbum"] = filing.album_id_in(self.lib["beetsdb"], path)
        self.albums.append(a)
        return a

    def add_song(self, album, source, tags, bitrate, kind, rel):
        name = self.namer.song(number(tags.get("disc")), number(tags.get("disctotal")),
                               number(tags.get("track")), number(tags.get("tracktotal")),
                               tags.get("title"))
        taken = self.taken.setdefault(album["dir"], set())
        dest = os.path.join(album["dir"], name)
        if os.path.lexists(dest) or name in taken:
            return False
        taken.add(name)
        tmp = os.path.join(self.work, "a%d" % album["index"], name)
        album["songs"].append({"source": source, "tags": tags, "bitrate": bitrate, "kind": kind,
                               "tmp": tmp, "dest": dest, "rel": rel})
        return True


def build(plan, lenient):
    """Converts every song of the plan into the work folder, with tags and covers. lenient: a
    file FFmpeg turns down as not audio is counted unreadable (added files); otherwise it fails
    all. Any other failure fails all: audio.Trouble when it is no fault of the files."""
    jobs = []
    for album in plan.albums:
        os.makedirs(os.path.join(plan.work, "a%d" % album["index"]), exist_ok=True)
        for song in album["songs"]:
            jobs.append((album, song))

    def one(album, song):
        check_stop()
        audio.convert(song["source"], song["tmp"], song["bitrate"], song["kind"])
        audio.write_tags(song["tmp"], song["tags"], album["picture"])

    def trouble(song, e):
        # An FFmpeg stopped with the worker (run.py signals the whole group) says nothing of the
        # files; the worker's own handler may run a moment after FFmpeg's end is seen.
        if e.signal in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            time.sleep(1)
        check_stop()
        if e.full:
            return e
        return audio.Trouble("Could not convert %s: %s" % (song["rel"], e))

    started = time.monotonic()
    # One FFmpeg per core this process may run on (a taskset or a container may allow fewer).
    workers = max(1, min(len(jobs), len(os.sched_getaffinity(0))))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        futures = [(album, song, pool.submit(one, album, song)) for album, song in jobs]
        try:
            for album, song, future in futures:
                try:
                    future.result()
                except audio.Unreadable as e:
                    if not lenient:
                        why = str(e).replace(song["source"] + ": ", "").replace(song["source"], "")
                        raise filing.Failed("Could not convert %s: %s" % (song["rel"], why))
                    plan.unreadable.append(song["rel"])
                    album["songs"].remove(song)
                    try:
                        os.unlink(song["tmp"])
                    except OSError:
                        pass
                except audio.Trouble as e:
                    raise trouble(song, e) from e
                except (filing.Failed, Stopping):
                    raise
                except Exception as e:
                    found = audio.trouble_of(e)
                    if found:
                        raise trouble(song, found) from e
                    raise filing.Failed("Could not write %s: %s" % (song["rel"], e))
        except BaseException:
            for _, _, future in futures:  # the batch has failed: convert nothing more
                future.cancel()
            raise
    check_stop()
    plan.times["converting"] = time.monotonic() - started
    for album in plan.albums:
        if not album["songs"] or not album["picture"]:
            continue
        if filing.cover_file(album["dir"]):
            continue
        name = "cover." + audio.image_kind(album["picture"])
        with open(os.path.join(plan.work, "a%d" % album["index"], name), "wb") as f:
            f.write(album["picture"])
        album["cover"] = name


def hand_over(plan, result=None):
    """The plan as filing.commit wants it, then committed. REQUIRES: the beets lock."""
    dirs, moves, announce, albums = [], [], [], []
    db = plan.lib["beetsdb"]
    for album in plan.albums:
        if not album["songs"]:
            continue
        tmp_dir = os.path.join(plan.work, "a%d" % album["index"])
        # Looked at again under the lock: a deletion may have taken the album while its songs
        # converted, and an item must never join a beets album that is gone.
        there = os.path.lexists(album["dir"])
        found = filing.album_id_in(db, album["dir"]) if there else None
        if plan.queue == "fill" and (not there or (album.get("beetsAlbum") is not None and
                                                   found is None)):
            raise filing.Failed("The album was deleted from the library while these songs "
                                "were being added")
        album["beetsAlbum"] = found
        if not there:  # new, or deleted meanwhile: the songs make an album of their own
            dirs.append([tmp_dir, album["dir"]])
        else:
            for song in album["songs"]:
                if os.path.lexists(song["dest"]):
                    raise filing.Failed("%s is already in the library" % song["dest"])
                moves.append([song["tmp"], song["dest"]])
            if album.get("cover") and not filing.cover_file(album["dir"]):
                moves.append([os.path.join(tmp_dir, album["cover"]),
                              os.path.join(album["dir"], album["cover"])])
        if album.get("cover"):
            album["coverDest"] = os.path.join(album["dir"], album["cover"])
        announce += [s["dest"] for s in album["songs"]]
        albums.append(album)
    token = os.path.basename(plan.work)
    apple = plan.lib.get("apple") is True
    home = os.environ["GROOVANCE_HOME"]
    record = {"token": token, "queue": plan.folder, "kind": plan.queue, "library": plan.key,
              "dirs": dirs, "moves": moves, "result": result,
              "announce": announce if apple else [],
              "appleList": os.path.join(home, "data", "apple-new.txt") if apple else ""}
    filing.commit(record, plan.work, plan.lib["beetsdb"], plan.lib["music"], albums)


# ---- the five queues ------------------------------------------------------------------------

def read_crate(folder):
    try:
        with open(os.path.join(folder, "crate.json"), encoding="utf-8") as f:
            crate = json.load(f)
    except (OSError, ValueError) as e:
        raise filing.Failed("The crate file cannot be read: %s" % e)
    if not isinstance(crate, dict):
        raise filing.Failed("The crate file cannot be read: it is not an object")
    crate = {k.lower(): v for k, v in crate.items()}
    files = crate.get("files")
    if not isinstance(files, list) or not files:
        raise filing.Failed("The crate file lists no songs")
    entries = []
    for entry in files:
        if not isinstance(entry, dict):
            raise filing.Failed("The crate file cannot be read: a song is not an object")
        entry = {k.lower(): v for k, v in entry.items()}
        name = entry.get("file")
        if not isinstance(name, str) or not name or "/" in name or name in (".", "..") \
                or "\x00" in name:
            raise filing.Failed("The crate file names a song outside its folder")
        path = os.path.join(folder, name)
        if not os.path.isfile(path) or os.path.islink(path):
            raise filing.Failed("%s is missing from the import" % name)
        entries.append(entry)
    return crate, entries


def text(value):
    return value.strip() if isinstance(value, str) else ""


def crate_tags(entry, album_tags):
    tags = dict(album_tags)
    tags["title"] = text(entry.get("title")) or NO_SONG
    if text(entry.get("artist")):
        tags["artist"] = text(entry.get("artist"))
    elif album_tags.get("albumartist"):
        tags["artist"] = album_tags["albumartist"]
    if text(entry.get("isrc")):
        tags["isrc"] = text(entry.get("isrc"))
    tags["track"] = number(entry.get("n"))
    total = number(entry.get("total"))
    if total:
        tags["tracktotal"] = total
    return tags


def source_of(folder, name):
    path = os.path.join(folder, name)
    try:
        _, bitrate, _, kind = audio.read_tags(path)
    except audio.Unreadable:
        bitrate, kind = 0, ""  # FFmpeg may still read it; its verdict counts
    return path, bitrate, kind


def file_asis(plan):
    crate, entries = read_crate(plan.folder)
    tags = {"disc": 1, "disctotal": 1}
    for field, key in (("album", "album"), ("albumartist", "albumartist"), ("genre", "genre"),
                       ("label", "label"), ("albumtype", "type"), ("barcode", "upc")):
        if text(crate.get(key)):
            tags[field] = text(crate.get(key))
    year = re.match(r"\d{4}", text(crate.get("year")) or text(crate.get("date")))
    if year:
        tags["year"] = int(year.group())
    date = re.match(r"(\d{4})-(\d\d)-(\d\d)", text(crate.get("date")))
    if date:
        tags["year"], tags["month"], tags["day"] = (int(x) for x in date.groups())
    if not tags.get("album") or not tags.get("albumartist"):
        raise filing.Failed("The crate file names no album or artist")
    picture = audio.fetch_picture(crate.get("cover")) or audio.folder_picture(plan.folder)
    album = plan.album(tags["albumartist"], tags["album"], picture)
    for entry in entries:
        source, bitrate, kind = source_of(plan.folder, entry["file"])
        if not album["picture"]:
            album["picture"] = audio.embedded_picture(source)
        if not plan.add_song(album, source, crate_tags(entry, tags), bitrate, kind,
                             entry["file"]):
            raise filing.Failed("%s is already in the library" % entry["file"])
    build(plan, lenient=False)
    return None


def file_fill(plan):
    crate, entries = read_crate(plan.folder)
    music = plan.lib["music"]
    lib_dir = text(crate.get("libdir"))
    if not lib_dir:
        raise filing.Failed("The crate file names no album folder")
    folder = os.path.normpath(lib_dir if lib_dir.startswith("/") else os.path.join(music, lib_dir))
    if not filing.inside(folder, music):
        raise filing.Failed("The album folder lies outside the library")
    if not os.path.isdir(folder):
        raise filing.Failed("The album's folder is gone from the library")
    # The songs take the album's own tags from a song already there.
    tags, picture = {}, None
    for rel in song_files(folder, depth=0):
        try:
            found, _, _, _ = audio.read_tags(os.path.join(folder, rel))
        except audio.Unreadable:
            continue
        for field in ("album", "albumartist", "year", "month", "day", "genre", "label",
                      "albumtype", "mb_albumid", "mb_albumartistid", "mb_releasegroupid",
                      "barcode", "comp", "country", "original_year"):
            if found.get(field):
                tags[field] = found[field]
        if not tags.get("albumartist") and found.get("artist"):
            tags["albumartist"] = found["artist"]
        picture = audio.embedded_picture(os.path.join(folder, rel))
        break
    tags.setdefault("album", os.path.basename(folder))
    tags.setdefault("albumartist", os.path.basename(os.path.dirname(folder)))
    tags["disc"], tags["disctotal"] = 1, 1
    cover = filing.cover_file(folder)
    if cover:
        picture = audio.folder_picture(folder) or picture
    picture = picture or audio.fetch_picture(crate.get("cover")) or \
        audio.folder_picture(plan.folder)
    album = plan.album(tags["albumartist"], tags["album"], picture, existing=folder)
    for entry in entries:
        source, bitrate, kind = source_of(plan.folder, entry["file"])
        if not plan.add_song(album, source, crate_tags(entry, tags), bitrate, kind,
                             entry["file"]):
            raise filing.Failed("The album already holds a song named like %s" % entry["file"])
    build(plan, lenient=False)
    return None


def own_tags(folder, rel):
    """A loose file's tags, with the gaps filled from its name and folder."""
    path = os.path.join(folder, rel)
    tags, bitrate, _, kind = audio.read_tags(path)
    stem = os.path.splitext(os.path.basename(rel))[0]
    disc, track, titles = filetags.read_name(os.path.basename(rel))
    if not tags.get("title"):
        tags["title"] = (titles[0] if titles else stem).strip() or stem
    if not number(tags.get("track")) and track:
        tags["track"] = track
    if not number(tags.get("disc")) and disc:
        tags["disc"] = disc
    parent = os.path.basename(os.path.dirname(rel))
    if filetags.DISC_FOLDER.match(parent or ""):
        parent = os.path.basename(os.path.dirname(os.path.dirname(rel)))
    if not tags.get("album"):
        tags["album"] = parent or "Unknown Album"
    tags["_own_artist"] = bool(tags.get("albumartist") or tags.get("artist"))
    if not tags.get("albumartist"):
        tags["albumartist"] = tags.get("artist") or "Unknown Artist"
    if not tags.get("artist"):
        tags["artist"] = tags["albumartist"]
    return path, tags, bitrate, kind


def file_loose(plan, lenient):
    """add and copy: every file by its own tags, into the album folders they name."""
    read = []
    for rel in song_files(plan.folder):
        check_stop()
        try:
            read.append((rel, own_tags(plan.folder, rel)))
        except audio.Unreadable:
            plan.unreadable.append(rel)
    # A file with no artist of its own belongs with the tagged songs of its folder.
    artists = {}
    for rel, (_, tags, _, _) in read:
        if tags.get("_own_artist"):
            artists.setdefault(os.path.dirname(rel), []).append(tags["albumartist"])
    for rel, (path, tags, bitrate, kind) in read:
        if not tags.pop("_own_artist", False) and artists.get(os.path.dirname(rel)):
            names = artists[os.path.dirname(rel)]
            tags["albumartist"] = max(set(names), key=names.count)
            tags["artist"] = tags["albumartist"]
        here = os.path.dirname(path)
        album = plan.album(tags["albumartist"], tags["album"], audio.folder_picture(here))
        if not album["picture"]:
            album["picture"] = audio.embedded_picture(path)
        if not plan.add_song(album, path, tags, bitrate, kind, rel):
            plan.already += 1
    build(plan, lenient=True)
    added = [s for a in plan.albums for s in a["songs"]]
    music = plan.lib["music"]
    return {
        "added": len(added),
        "already": plan.already,
        "unreadable": plan.unreadable,
        "paths": [os.path.relpath(s["dest"], music) for s in added],
        "albums": ["%s - %s" % (a["artist"], a["title"]) for a in plan.albums if a["songs"]],
        "error": "",
    }


# ---- ready: beets' own lookup ---------------------------------------------------------------

def run_beets(plan, home):
    """Lets beets look the album up and tag copies of its files in the work folder. Answers
    the imported beets items, or None when beets judged the folder (its log says so)."""
    lib = plan.lib
    log = lib["beetslog"]
    scratch = os.path.join(plan.work, "scratch.db")
    with BeetsLock(os.environ["BEETS_LOCK"]):
        try:
            filing.snapshot(lib["beetsdb"], scratch)
        except sqlite3.Error as e:
            if getattr(e, "sqlite_errorcode", None) == sqlite3.SQLITE_FULL:
                raise audio.Trouble(audio.FULL, full=True) from e
            raise
    before = 0
    if os.path.exists(scratch):
        conn = sqlite3.connect(scratch)
        try:
            before = conn.execute("SELECT coalesce(max(id), 0) FROM items").fetchone()[0]
        except sqlite3.Error:
            before = 0
        finally:
            conn.close()
    env = dict(os.environ, BEETSDIR=beets_dir(home, plan.key))
    argv = ["/usr/bin/beet", "-l", scratch, "-d", os.path.join(plan.work, "beets"), "import",
            "-q", "--flat", "-l", log, plan.folder]
    os.makedirs(os.path.dirname(log), exist_ok=True)
    # In the worker's process group, so that run.py stopping the worker stops beets too.
    child = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT)
    deadline = time.monotonic() + BEETS_LIMIT
    output = b""
    try:
        while True:
            try:
                output, _ = child.communicate(timeout=0.5)
                break
            except subprocess.TimeoutExpired:
                if STOP["asked"]:
                    raise Stopping()
                if time.monotonic() > deadline:
                    child.kill()
                    child.communicate()
                    with open(log, "a", encoding="utf-8") as f:
                        f.write("skip %s\n" % plan.folder)
                    say("beets took longer than %d s over %s: skipped" % (BEETS_LIMIT,
                                                                           plan.folder))
                    return None
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    if child.returncode != 0:
        trouble = audio.told_trouble(output.decode("utf-8", "replace"), plan.work)
        if trouble:
            raise trouble
    if judged(log, plan.folder) & {"skip", "duplicate-skip", "duplicate-keep", "asis",
                                    "duplicate-replace"}:
        return None
    if not os.path.exists(plan.folder):
        return None
    items = []
    if os.path.exists(scratch):
        scratch_lib = filing.beets_library.Library(scratch, plan.work)
        try:
            items = [i for i in scratch_lib.items() if i.id > before]
        finally:
            scratch_lib._close()
    if not items:
        last = [l for l in output.decode("utf-8", "replace").splitlines() if l.strip()]
        raise filing.Failed("beets filed none of these songs" +
                            (": " + last[-1].strip() if last else ""))
    return items


def file_ready(plan, home):
    if judged(plan.lib["beetslog"], plan.folder):
        return "judged"  # the server moves it on
    started = time.monotonic()
    items = run_beets(plan, home)
    plan.times["beets"] = time.monotonic() - started
    if items is None:
        return "judged"
    picture = audio.folder_picture(plan.folder)
    first = items[0]
    if not picture:
        for item in items:
            picture = audio.embedded_picture(beets_path(item))
            if picture:
                break
    if not picture and first.get("mb_albumid"):
        base = os.environ.get("GROOVANCE_COVERART_API") or "https://coverartarchive.org"
        picture = audio.fetch_picture("%s/release/%s/front" % (base.rstrip("/"),
                                                               first["mb_albumid"]))
    album = plan.album(first.get("albumartist") or first.get("artist"), first.get("album"),
                       picture)
    for item in items:
        source = beets_path(item)
        tags = {f: item[f] for f in audio.TAG_FIELDS if f in item.keys() and
                item[f] not in (None, "", 0)}
        _, bitrate, _, kind = audio.read_tags(source)
        rel = os.path.basename(source)
        if not plan.add_song(album, source, tags, bitrate, kind, rel):
            raise filing.Failed("%s is already in the library" % rel)
    build(plan, lenient=False)
    return None


def beets_path(item):
    path = item.path
    return os.fsdecode(path) if isinstance(path, bytes) else path


# ---- one hand-off folder --------------------------------------------------------------------

def file_folder(key, lib, queue, folder, home):
    music = lib["music"]
    make_reserve(queue_home(folder))
    clear_markers(folder)
    work = os.path.join(music, filing.WORK, secrets.token_hex(8))
    plan = Plan(lib, key, queue, folder, work)
    started = time.monotonic()
    try:
        os.makedirs(work, mode=0o755)
        if queue == "ready":
            outcome = file_ready(plan, home)
            if outcome == "judged":
                # The server moves it to the as-is queue or drops it within a pass.
                JUDGED[folder] = time.monotonic() + 10
                return
            result = None
        elif queue == "asis":
            result = file_asis(plan)
        elif queue == "fill":
            result = file_fill(plan)
        else:
            result = file_loose(plan, lenient=True)
            if queue == "copy":
                if not result["added"] and not result["already"]:
                    raise filing.Failed("None of these files could be read")
                result = None
        if not os.path.isdir(folder):
            say("%s went away while it was being filed" % folder)
            return
        filed = time.monotonic()
        with BeetsLock(os.environ["BEETS_LOCK"]):
            hand_over(plan, result)
        plan.times["filing"] = time.monotonic() - filed
        count = sum(len(a["songs"]) for a in plan.albums)
        steps = ", ".join("%s %.2f s" % (k, v) for k, v in plan.times.items())
        say("filed %s of %s in %.2f s (%s)" % ("1 song" if count == 1 else "%d songs" % count,
                                                folder, time.monotonic() - started, steps))
    except filing.Failed as e:
        say("%s: %s" % (folder, e))
        if os.path.isdir(folder):
            verdict(queue, folder, e)
    except (audio.Trouble, OSError) as e:
        trouble = e if isinstance(e, audio.Trouble) else audio.trouble_of(e)
        if isinstance(e, OSError) and e.errno not in audio.SYSTEM_ERRORS:
            raise  # a folder that went away meanwhile and the like: tried again later
        check_stop()
        if os.path.exists(os.path.join(work, filing.PLAN)):
            raise  # the songs are in beets: the hand-over is finished at the next recovery
        shutil.rmtree(work, ignore_errors=True)  # its room first, for the note
        say("%s: %s" % (folder, trouble))
        full = [music]  # filing writes to the music folder's drive, the note to the queue's
        try:
            if os.path.isdir(folder):
                verdict(queue, folder, trouble)
        except OSError as again:
            if not trouble.full:
                raise
            # Not even the note fits: the folder is filed anew once room is back.
            say("%s: could not write down the failure: %s" % (folder, again))
            full.append(os.path.dirname(folder))
        if trouble.full:
            note_full(key, full)
    finally:
        if os.path.isdir(work) and not os.path.exists(os.path.join(work, filing.PLAN)):
            shutil.rmtree(work, ignore_errors=True)


def recover_all(libs, home):
    for key, lib in libs.items():
        top = os.path.join(lib["music"], filing.WORK)
        try:
            names = os.listdir(top)
        except OSError:
            continue
        db = lib["beetsdb"]
        for name in names:
            with BeetsLock(os.environ["BEETS_LOCK"]):
                try:
                    filing.recover(os.path.join(top, name), db)
                except Exception as e:
                    say("could not finish %s: %s" % (os.path.join(top, name), e))


def main():
    for name in ("GROOVANCE_LIBRARIES", "BEETS_LOCK", "GROOVANCE_HOME"):
        if not os.environ.get(name):
            print("%s is not set: start Groovance with run.py" % name, file=sys.stderr)
            return 1
    if not shutil.which("ffmpeg") or not os.path.exists("/usr/bin/beet"):
        print("the import worker needs beets and FFmpeg: run scripts/deps", file=sys.stderr)
        return 1
    home = os.environ["GROOVANCE_HOME"]
    try:
        libs = read_libraries(os.environ["GROOVANCE_LIBRARIES"])
    except (OSError, ValueError) as e:
        print("cannot read the libraries file: %s" % e, file=sys.stderr)
        return 1
    libs = {k: v for k, v in libs.items() if isinstance(v.get("music"), str) and v["music"]}
    for key, lib in libs.items():
        # A library the libraries file gives no beets database or log gets its own, here.
        lib["beetsdb"] = lib.get("beetsdb") or os.path.join(beets_dir(home, key), "library.db")
        lib["beetslog"] = lib.get("beetslog") or os.path.join(beets_dir(home, key), "import.log")
        write_beets_config(home, key, lib)
    # One worker per app folder: a second one would file the same folders twice.
    guard = os.open(os.path.join(home, "beets", "worker.lock"), os.O_WRONLY | os.O_CREAT, 0o644)
    fcntl.flock(guard, fcntl.LOCK_EX)
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    recover_all(libs, home)
    for lib in libs.values():
        for q in QUEUES:
            if lib.get(q) and os.path.isdir(lib[q]):
                make_reserve(os.path.dirname(lib[q]))
    skip = {}
    say("watching the import queues of %d libraries" % len(libs))
    last_recover = time.monotonic()
    try:
        while not STOP["asked"]:
            found = waiting(libs, skip)
            if not found:
                if time.monotonic() - last_recover > 60:
                    recover_all(libs, home)
                    last_recover = time.monotonic()
                time.sleep(PASS)
                continue
            _, key, queue, folder = found[0]
            try:
                file_folder(key, libs[key], queue, folder, home)
            except Stopping:
                raise
            except Exception as e:  # a full disk, a vanished folder: tried again later
                say("could not file %s: %s" % (folder, e))
                skip[folder] = time.monotonic() + RETRY_AFTER
    except Stopping:
        pass
    say("stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
