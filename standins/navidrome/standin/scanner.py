"""Scanning the library folders into media_file, album, artist and folder rows."""

import json
import os
import posixpath
import re
import sys
import threading
import time
import unicodedata
from collections import defaultdict

from . import db, lrc, search
from .media import AUDIO_TYPES, read_tags, suffix_of

IMAGE_SUFFIXES = {"jpg", "jpeg", "png", "webp", "gif", "bmp"}
UNKNOWN_ARTIST = "[Unknown Artist]"
UNKNOWN_ALBUM = "[Unknown Album]"
_LEADING_NUMBER = re.compile(r"^\s*(\d+)\s*(?:[-._)]\s*|\s+|$)(.*)$")

_MEDIA_COLUMNS = (
    "id", "path", "title", "album", "artist", "artist_id", "album_artist", "album_id",
    "has_cover_art", "track_number", "disc_number", "year", "size", "suffix", "duration",
    "bit_rate", "genre", "created_at", "updated_at", "full_text", "album_artist_id", "date",
    "order_album_name", "order_album_artist_name", "order_artist_name", "order_title",
    "sort_title", "channels", "sample_rate", "library_id", "folder_id", "pid", "missing",
    "participants", "birth_time", "lyrics",
)
_ALBUM_COLUMNS = (
    "id", "name", "embed_art_path", "album_artist", "min_year", "max_year", "song_count",
    "duration", "genre", "created_at", "updated_at", "full_text", "album_artist_id", "size",
    "date", "order_album_name", "order_album_artist_name", "library_id", "imported_at",
    "missing", "participants", "folder_ids",
)
_ARTIST_COLUMNS = ("id", "name", "full_text", "order_artist_name", "missing", "stats",
                   "created_at", "updated_at")
_FOLDER_COLUMNS = ("id", "library_id", "path", "name", "missing", "parent_id",
                   "num_audio_files", "image_files", "updated_at", "created_at")


def _upsert(table, columns, keep=("created_at", "birth_time")):
    names = ", ".join(columns)
    marks = ", ".join("?" for _ in columns)
    sets = ", ".join(f"{c} = excluded.{c}" for c in columns if c != "id" and c not in keep)
    return f"INSERT INTO {table} ({names}) VALUES ({marks}) ON CONFLICT(id) DO UPDATE SET {sets}"


_UPSERT_MEDIA = _upsert("media_file", _MEDIA_COLUMNS)
_UPSERT_ALBUM = _upsert("album", _ALBUM_COLUMNS, keep=("created_at", "imported_at"))
_UPSERT_ARTIST = _upsert("artist", _ARTIST_COLUMNS)
_UPSERT_FOLDER = _upsert("folder", _FOLDER_COLUMNS)


def album_id(library_id, album_artist, album):
    return db.hash_id("album", library_id, album_artist.lower(), album.lower())


def artist_id(name):
    return db.hash_id("artist", name.lower())


# Navidrome's default IgnoredArticles, left out of the order_* names of artists.
IGNORED_ARTICLES = "The El La Los Las Le Les Os As O A"
_ARTICLES = set(IGNORED_ARTICLES.lower().split())


def _order(text):
    """An order_* column: lower case, accents folded, spaces collapsed."""
    return " ".join(_fold(text).split())


def _artist_order(text):
    """order_artist_name and order_album_artist_name: also without a leading article."""
    words = _order(text).split(" ", 1)
    return words[1] if len(words) == 2 and words[0] in _ARTICLES else " ".join(words)


def _fold(text):
    decomposed = unicodedata.normalize("NFKD", text.lower())
    return "".join(c for c in decomposed if not unicodedata.combining(c))


def _full_text(*parts):
    """Navidrome's full_text: the distinct words, lower case, accents folded, each after a space."""
    words = sorted({w for p in parts for w in _fold(p).split()})
    return " " + " ".join(words) if words else ""


def from_layout(rel_path):
    """Artist, album, track number and title read from "Artist/Album/NN Title.ext"."""
    parts = rel_path.split("/")
    stem = parts[-1].rsplit(".", 1)[0]
    track, title = 0, stem
    m = _LEADING_NUMBER.match(stem)
    if m:
        track, title = int(m.group(1)), m.group(2).strip() or stem
    album = parts[-2] if len(parts) >= 2 else UNKNOWN_ALBUM
    artist = parts[-3] if len(parts) >= 3 else UNKNOWN_ARTIST
    return {"artist": artist, "album": album, "track": track, "title": title}


class _Batch:
    """Writes in transactions of a few hundred statements, so readers and logins never wait long."""

    def __init__(self, conn, every=300):
        self.conn, self.every, self.n = conn, every, 0
        conn.execute("BEGIN IMMEDIATE")

    def run(self, sql, params=()):
        self.conn.execute(sql, params)
        self.n += 1
        if self.n >= self.every:
            self.conn.execute("COMMIT")
            self.conn.execute("BEGIN IMMEDIATE")
            self.n = 0

    def commit(self):
        self.conn.execute("COMMIT")

    def rollback(self):
        if self.conn.in_transaction:
            self.conn.execute("ROLLBACK")


class Scanner:
    """Runs one scan at a time over every library row and keeps the figures of getScanStatus."""

    def __init__(self, db_path, log=None, verbose=False):
        self._db_path = db_path
        self._log = log or (lambda text: print(text, file=sys.stderr, flush=True))
        self._verbose = verbose
        self._run_lock = threading.Lock()
        self._state = threading.Lock()
        self.scanning = False
        self.count = 0
        self.folders = 0
        self.error = ""
        self.scan_type = ""
        self._started = 0.0
        self.elapsed_ns = 0
        self._again = self._again_full = False  # a startScan came in during the running scan

    # --- running

    def scan(self, full=False):
        """Scans now, in the calling thread, after any scan already running."""
        with self._run_lock:
            self._rounds(full)

    def start(self, full=False):
        """Starts a scan in the background; waits up to 3 s for it to begin. While one runs, that
        one goes round once more afterwards, so the caller's changes are in before `scanning`
        turns false."""
        begun = threading.Event()

        def background():
            while not self._run_lock.acquire(blocking=False):
                with self._state:
                    if self.scanning:
                        self._again = True
                        self._again_full = self._again_full or full
                        begun.set()
                        return
                time.sleep(0.01)  # a scan is just starting or just letting go
            try:
                self._rounds(full, begun)
            finally:
                self._run_lock.release()

        threading.Thread(target=background, name="scan", daemon=True).start()
        begun.wait(3.0)

    def _rounds(self, full, begun=None):
        """Scans until no request came in during the last round; the caller holds the run lock."""
        done = False
        try:
            while not done:
                self._run(full, begun)
                with self._state:  # one critical section, so that no request falls in between
                    if self._again:
                        full, self._again, self._again_full = self._again_full, False, False
                    else:
                        self.scanning, done = False, True
        finally:
            if not done:
                with self._state:
                    self.scanning = False

    def _run(self, full, begun=None):
        with self._state:
            self.scanning, self.count, self.folders, self.error = True, 0, 0, ""
            self.scan_type = "full" if full else "quick"
            self._started = time.monotonic()
        if begun:
            begun.set()
        errors = []
        conn = db.connect(self._db_path)
        try:
            for lib in conn.execute("SELECT id, name, path FROM library ORDER BY id").fetchall():
                try:
                    self._scan_library(conn, lib, full)
                except OSError as e:
                    errors.append(str(e))
            _refresh_artists(conn)
            search.refresh(conn)
        except Exception as e:  # a scan failure is reported through getScanStatus
            errors.append(f"scan failed: {e}")
        finally:
            conn.close()
            with self._state:
                self.error = "; ".join(errors)
                self.elapsed_ns = int((time.monotonic() - self._started) * 1e9)
        for e in errors:
            self._log(f"scan: {e}")

    def _progress(self, files=0, folders=0):
        with self._state:
            self.count += files
            self.folders += folders

    def status(self, conn):
        """The scanStatus object."""
        with self._state:
            scanning, count, folders = self.scanning, self.count, self.folders
            error, scan_type = self.error, self.scan_type
            elapsed = int((time.monotonic() - self._started) * 1e9) if scanning else self.elapsed_ns
        row = conn.execute("SELECT coalesce(sum(total_songs), 0), coalesce(sum(total_folders), 0), "
                           "max(last_scan_at) FROM library").fetchone()
        if not scanning:
            count, folders = row[0], row[1]
        last = row[2] if row[2] and not str(row[2]).startswith("0000") else None
        status = {"scanning": scanning, "count": count, "folderCount": folders,
                  "lastScan": db.rfc3339(last)}
        if error:
            status["error"] = error
        if scan_type:
            status["scanType"] = scan_type
        if elapsed:
            status["elapsedTime"] = elapsed
        return status

    # --- one library

    def _scan_library(self, conn, lib, full):
        lib_id, root = lib["id"], lib["path"]
        if not os.path.isdir(root):
            raise OSError(f"library {lib['name']!r}: folder {root} is not accessible")
        started = db.time_text()
        conn.execute("UPDATE library SET last_scan_started_at = ?, full_scan_in_progress = ? "
                     "WHERE id = ?", (started, 1 if full else 0, lib_id))
        old_files = {r["path"]: r for r in conn.execute(
            "SELECT id, path, size, updated_at, created_at, missing FROM media_file "
            "WHERE library_id = ?", (lib_id,))}
        old_folders = {r["id"]: r["created_at"] for r in conn.execute(
            "SELECT id, created_at FROM folder WHERE library_id = ?", (lib_id,))}
        seen_files, seen_folders, visited = set(), set(), set()
        batch = _Batch(conn)
        try:
            for dirpath, dirnames, filenames in os.walk(root, followlinks=True):
                real = os.path.realpath(dirpath)
                if real in visited:  # a link back up the tree
                    dirnames[:] = []
                    continue
                visited.add(real)
                dirnames[:] = sorted(d for d in dirnames if not d.startswith("."))
                rel_dir = os.path.relpath(dirpath, root).replace(os.sep, "/")
                folder = db.hash_id("folder", lib_id, rel_dir)
                seen_folders.add(folder)
                audio, images = [], []
                for name in sorted(filenames):
                    if name.startswith("."):
                        continue
                    suffix = suffix_of(name)
                    if suffix in AUDIO_TYPES:
                        audio.append(name)
                    elif suffix in IMAGE_SUFFIXES:
                        images.append(name)
                now = db.time_text()
                parent, name = posixpath.split(rel_dir)
                batch.run(_UPSERT_FOLDER, (
                    folder, lib_id, posixpath.normpath(parent or "."), name, 0,
                    "" if rel_dir == "." else db.hash_id("folder", lib_id, parent or "."),
                    len(audio), json.dumps(images), now, old_folders.get(folder) or now))
                self._progress(folders=1)
                for name in audio:
                    rel = name if rel_dir == "." else f"{rel_dir}/{name}"
                    path = os.path.join(dirpath, name)
                    try:
                        st = os.stat(path)
                    except OSError:
                        continue
                    seen_files.add(rel)
                    self._progress(files=1)
                    old = old_files.get(rel)
                    if (old is not None and not full and not db.truth(old["missing"])
                            and old["size"] == st.st_size
                            and old["updated_at"] == db.time_text(st.st_mtime)):
                        continue
                    batch.run(_UPSERT_MEDIA, _media_row(lib_id, rel, path, st, folder, old))
            for rel, old in old_files.items():
                if rel not in seen_files and not db.truth(old["missing"]):
                    batch.run("UPDATE media_file SET missing = 1 WHERE id = ?", (old["id"],))
            for folder in old_folders:
                if folder not in seen_folders:
                    batch.run("UPDATE folder SET missing = 1 WHERE id = ?", (folder,))
            _refresh_albums(batch, conn, lib_id)
            _update_totals(batch, lib_id)
            batch.commit()
        except BaseException:
            batch.rollback()
            raise
        missing = sum(1 for rel, old in old_files.items() if rel not in seen_files)
        if self._verbose:
            self._log(f"scan: library {lib_id} {lib['name']!r}: {len(seen_files)} files, "
                      f"{missing} missing")


def _media_row(lib_id, rel, path, st, folder, old):
    tags = read_tags(path) or {}
    layout = from_layout(rel)
    title = tags.get("title") or layout["title"]
    artist = tags.get("artist") or layout["artist"]
    album = tags.get("album") or layout["album"]
    album_artist = tags.get("albumartist") or (artist if tags.get("artist") else layout["artist"])
    track = tags.get("track") or layout["track"]
    year = tags.get("year") or 0
    now = db.time_text()
    created = old["created_at"] if old is not None and old["created_at"] else now
    file_id = old["id"] if old is not None else db.hash_id(lib_id, rel)
    artist_ref = {"id": artist_id(artist), "name": artist}
    album_artist_ref = {"id": artist_id(album_artist), "name": album_artist}
    participants = json.dumps({"albumartist": [album_artist_ref], "artist": [artist_ref]})
    has_art = bool(tags.get("picture"))
    values = {
        "id": file_id, "path": rel, "title": title, "album": album, "artist": artist,
        "artist_id": artist_ref["id"], "album_artist": album_artist,
        "album_id": album_id(lib_id, album_artist, album), "has_cover_art": 1 if has_art else 0,
        "track_number": track, "disc_number": tags.get("disc") or 0, "year": year,
        "size": st.st_size, "suffix": suffix_of(rel), "duration": tags.get("duration") or 0.0,
        "bit_rate": tags.get("bit_rate") or 0, "genre": tags.get("genre") or "",
        "created_at": created, "updated_at": db.time_text(st.st_mtime),
        "full_text": _full_text(title, album, artist, album_artist),
        "album_artist_id": album_artist_ref["id"], "date": str(year) if year else "",
        "order_album_name": _order(album), "order_album_artist_name": _artist_order(album_artist),
        "order_artist_name": _artist_order(artist), "order_title": _order(title), "sort_title": "",
        "channels": tags.get("channels") or 0, "sample_rate": tags.get("sample_rate") or 0,
        "library_id": lib_id, "folder_id": folder, "pid": file_id, "missing": 0,
        "participants": participants, "birth_time": created,
        "lyrics": json.dumps([parsed for lang, text in tags.get("lyrics") or []
                              if (parsed := lrc.parse(text, lang))]),
    }
    return tuple(values[c] for c in _MEDIA_COLUMNS)


def _refresh_albums(batch, conn, lib_id):
    """Recomputes every album of the library from its tracks; an album is missing when all are."""
    tracks = defaultdict(list)
    for r in conn.execute(
            "SELECT album_id, album, album_artist, album_artist_id, year, duration, size, missing, "
            "has_cover_art, path, folder_id, created_at, updated_at, genre FROM media_file "
            "WHERE library_id = ? ORDER BY disc_number, track_number, path", (lib_id,)):
        tracks[r["album_id"]].append(r)
    now = db.time_text()
    for album, rows in tracks.items():
        present = [r for r in rows if not db.truth(r["missing"])]
        use = present or rows
        first = use[0]
        years = [r["year"] for r in use if r["year"]]
        art = next((r["path"] for r in use if db.truth(r["has_cover_art"])), "")
        genre = next((r["genre"] for r in use if r["genre"]), "")
        ref = {"id": first["album_artist_id"], "name": first["album_artist"]}
        values = {
            "id": album, "name": first["album"], "embed_art_path": art,
            "album_artist": first["album_artist"], "min_year": min(years, default=0),
            "max_year": max(years, default=0), "song_count": len(use),
            "duration": sum(r["duration"] for r in use), "genre": genre,
            "created_at": min(r["created_at"] or now for r in rows),
            "updated_at": max(r["updated_at"] or now for r in use),
            "full_text": _full_text(first["album"], first["album_artist"]),
            "album_artist_id": first["album_artist_id"], "size": sum(r["size"] for r in use),
            "date": str(max(years)) if years else "", "order_album_name": _order(first["album"]),
            "order_album_artist_name": _artist_order(first["album_artist"]), "library_id": lib_id,
            "imported_at": now, "missing": 0 if present else 1,
            "participants": json.dumps({"albumartist": [ref]}),
            "folder_ids": json.dumps(sorted({r["folder_id"] for r in use})),
        }
        batch.run(_UPSERT_ALBUM, tuple(values[c] for c in _ALBUM_COLUMNS))
    for r in conn.execute("SELECT id FROM album WHERE library_id = ?", (lib_id,)).fetchall():
        if r["id"] not in tracks:  # its tracks now carry other tags
            batch.run("UPDATE album SET missing = 1, song_count = 0 WHERE id = ?", (r["id"],))


def _update_totals(batch, lib_id):
    now = db.time_text()
    batch.run("""
        UPDATE library SET
          total_songs = (SELECT count(*) FROM media_file WHERE library_id = :id AND NOT missing),
          total_albums = (SELECT count(*) FROM album WHERE library_id = :id AND NOT missing),
          total_artists = (SELECT count(DISTINCT album_artist_id) FROM media_file
                           WHERE library_id = :id AND NOT missing),
          total_folders = (SELECT count(*) FROM folder WHERE library_id = :id AND NOT missing),
          total_files = (SELECT count(*) FROM media_file WHERE library_id = :id AND NOT missing),
          total_missing_files = (SELECT count(*) FROM media_file WHERE library_id = :id AND missing),
          total_size = (SELECT coalesce(sum(size), 0) FROM media_file
                        WHERE library_id = :id AND NOT missing),
          total_duration = (SELECT coalesce(sum(duration), 0) FROM media_file
                            WHERE library_id = :id AND NOT missing),
          last_scan_at = :now, full_scan_in_progress = false, updated_at = :now
        WHERE id = :id""", {"id": lib_id, "now": now})


def _refresh_artists(conn):
    """Artists span libraries, so they are recomputed once all libraries are scanned."""
    stats = defaultdict(lambda: {"name": "", "present": False, "roles": defaultdict(
        lambda: {"albums": set(), "songs": 0, "size": 0})})
    per_library = defaultdict(set)
    for r in conn.execute("SELECT artist_id, artist, album_artist_id, album_artist, album_id, size, "
                          "missing, library_id FROM media_file"):
        for role, ident, name in (("artist", r["artist_id"], r["artist"]),
                                  ("albumartist", r["album_artist_id"], r["album_artist"])):
            entry = stats[ident]
            entry["name"] = entry["name"] or name
            per_library[r["library_id"]].add(ident)
            if db.truth(r["missing"]):
                continue
            entry["present"] = True
            counts = entry["roles"][role]
            counts["albums"].add(r["album_id"])
            counts["songs"] += 1
            counts["size"] += r["size"]
    now = db.time_text()
    batch = _Batch(conn)
    try:
        for ident, entry in stats.items():
            roles = {role: {"a": len(c["albums"]), "s": c["songs"], "z": c["size"]}
                     for role, c in entry["roles"].items()}
            batch.run(_UPSERT_ARTIST, (ident, entry["name"], _full_text(entry["name"]),
                                       _artist_order(entry["name"]), 0 if entry["present"] else 1,
                                       json.dumps(roles), now, now))
        for r in conn.execute("SELECT id FROM artist").fetchall():
            if r["id"] not in stats:
                batch.run("UPDATE artist SET missing = 1 WHERE id = ?", (r["id"],))
        batch.run("DELETE FROM library_artist")
        for library, idents in per_library.items():
            for ident in idents:
                batch.run("INSERT INTO library_artist (library_id, artist_id) VALUES (?, ?)",
                          (library, ident))
        batch.commit()
    except BaseException:
        batch.rollback()
        raise
