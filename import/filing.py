"""Filing songs into a library: names, the beets database, and the all-or-nothing hand-over.

A hand-off folder is filed in three steps. Everything is first made complete in a work folder
inside the music folder (".groovance-work/<token>", hidden, on the music's own file system, so
that filing is a rename and no half-written song ever carries its real name). Then, under the
beets lock, the plan is written beside it and the songs go into the beets database, in one
transaction, each marked with the token. Last the files are renamed into place and the hand-off
folder is removed (or, for added files, given its result.json). A worker stopped anywhere finds
the work folder again: with its songs in the database it finishes the renames, without them it
throws the work folder away and files the hand-off folder anew.
"""

import json
import os
import re
import shutil
import sqlite3
import sys
import unicodedata

sys.path.insert(0, "/usr/share/beets")  # Debian installs beets' modules outside sys.path
from beets import library as beets_library  # noqa: E402
from beets import util as beets_util  # noqa: E402

import wholefile  # noqa: E402

WORK = ".groovance-work"
PLAN = "plan.json"
FORBIDDEN = re.compile(r'[\\/:*?"<>|\x00-\x1f]')
NAME_BYTES = 255
COVER_FILES = ("cover.jpg", "cover.png", "cover.jpeg", "folder.jpg", "folder.png", "front.jpg",
               "front.png")


class Failed(Exception):
    """The hand-off folder cannot be filed; the message is the reason told to the owner."""


def fit_bytes(name, limit=NAME_BYTES):
    """name cut at a character boundary to fit limit bytes of UTF-8, its extension kept."""
    if len(name.encode()) <= limit:
        return name
    stem, dot, ext = name.rpartition(".")
    if not dot or len(ext) > 8:
        stem, ext = name, ""
    tail = ("." + ext) if ext else ""
    room = limit - len(tail.encode())
    out = stem.encode()[:room].decode("utf-8", "ignore")
    return out.rstrip() + tail


def _safe(name):
    name = FORBIDDEN.sub("_", unicodedata.normalize("NFC", name))
    # A leading dot would hide the folder from the library and from Navidrome.
    return re.sub(r"^\.+", "_", name)


class Namer:
    """Folder and file names as the library's filing scheme writes them: the import side's own
    (names up to 120 characters) or the Music app's ("apple": trimmed, 40 characters)."""

    def __init__(self, filing):
        self.apple = filing == "apple"

    def folder(self, name, fallback):
        name = (name or "").strip() or fallback
        if self.apple:
            out = _safe(name).strip()[:40].strip()
        else:
            out = _safe(name)[:120]
        out = fit_bytes(out or fallback)
        return out if out not in (".", "..") else "_"

    def song(self, disc, disctotal, track, tracktotal, title):
        title = (title or "").strip() or "Untitled"
        width = 3 if (tracktotal or 0) >= 100 or (track or 0) >= 100 else 2
        number = ("%0*d " % (width, track)) if track else ""
        if number and ((disctotal or 0) > 1 or (disc or 0) > 1):
            number = "%d-%s" % (disc or 1, number)
        name = number + _safe(title).strip()
        if self.apple:
            name = name[:36].rstrip()
        return fit_bytes(name + ".mp3")


def unique(name, taken):
    """name, or name with " (2)", " (3)"… before the extension, whichever is not in taken."""
    if name not in taken:
        return name
    stem, ext = os.path.splitext(name)
    n = 2
    while True:
        candidate = fit_bytes("%s (%d)%s" % (stem, n, ext))
        if candidate not in taken:
            return candidate
        n += 1


def inside(folder, root):
    """True when the real folder lies inside the real root (links resolved)."""
    folder, root = os.path.realpath(folder), os.path.realpath(root)
    return folder.startswith(root.rstrip("/") + "/")


def cover_file(folder):
    for name in COVER_FILES:
        if os.path.isfile(os.path.join(folder, name)):
            return os.path.join(folder, name)
    return None


# ---- the beets database ---------------------------------------------------------------------

def open_read(db):
    conn = sqlite3.connect("file:%s?mode=ro" % db, uri=True, timeout=30)
    return conn


def album_id_in(db, folder):
    """The beets album (one that exists) whose songs lie directly in folder, or None."""
    if not os.path.exists(db):
        return None
    prefix = os.fsencode(folder.rstrip("/")) + b"/"
    try:
        conn = open_read(db)
        try:
            rows = conn.execute("SELECT i.path, i.album_id FROM items i JOIN albums a ON "
                                "a.id = i.album_id WHERE substr(i.path, 1, ?) = ?",
                                (len(prefix), prefix)).fetchall()
        finally:
            conn.close()
    except sqlite3.Error:
        return None
    for path, album in rows:
        if b"/" not in bytes(path)[len(prefix):]:
            return album
    return None


def committed(db, token):
    """True when songs of this hand-over are in the beets database."""
    if not os.path.exists(db):
        return False
    try:
        conn = open_read(db)
        try:
            row = conn.execute("SELECT 1 FROM item_attributes WHERE key = 'gv_handoff' AND "
                               "value = ? LIMIT 1", (token,)).fetchone()
        finally:
            conn.close()
    except sqlite3.Error:
        return False
    return row is not None


def snapshot(db, dest):
    """A consistent copy of the beets database at dest (an empty one when there is none)."""
    if not os.path.exists(db):
        return
    source = sqlite3.connect("file:%s?mode=ro" % db, uri=True, timeout=30)
    target = sqlite3.connect(dest)
    try:
        source.backup(target)
    finally:
        target.close()
        source.close()


def add_to_beets(db, music, albums, token):
    """Puts every song of the plan's albums into the beets database under its final path, in one
    transaction: all of them or, on any failure, none."""
    if not any(a["songs"] for a in albums):
        return
    os.makedirs(os.path.dirname(db), exist_ok=True)
    lib = beets_library.Library(db, music)
    try:
        with lib.transaction():
            try:
                for album in albums:
                    items = []
                    for song in album["songs"]:
                        item = beets_library.Item.from_path(song["tmp"])
                        item.path = beets_util.bytestring_path(song["dest"])
                        item["gv_handoff"] = token
                        items.append(item)
                    if not items:
                        continue
                    if album.get("beetsAlbum") is not None:
                        for item in items:
                            item.album_id = album["beetsAlbum"]
                            lib.add(item)
                    else:
                        made = lib.add_album(items)
                        if album.get("coverDest"):
                            made.artpath = beets_util.bytestring_path(album["coverDest"])
                            made.store()
            except BaseException:
                # beets commits whatever a transaction did when it ends, even by an exception.
                lib._connection().rollback()
                raise
    finally:
        lib._close()


# ---- the hand-over --------------------------------------------------------------------------

def write_json(path, value):
    wholefile.write(path, json.dumps(value, ensure_ascii=False, indent=1))


def place(tmp, dest):
    """Renames tmp to dest unless something is already there (never replaces a song)."""
    os.makedirs(os.path.dirname(dest), mode=0o755, exist_ok=True)
    if os.path.isdir(tmp):
        if os.path.lexists(dest):
            raise Failed("%s is already in the library" % os.path.basename(dest))
        os.rename(tmp, dest)
        return
    os.link(tmp, dest)  # fails when dest exists
    os.unlink(tmp)


def finish(plan, work):
    """Completes a committed hand-over: files into place, the Music app told, the hand-off folder
    removed or given its result. Safe to run again after a stop at any point."""
    for tmp, dest in plan["dirs"]:
        if os.path.lexists(tmp):
            place(tmp, dest)
    for tmp, dest in plan["moves"]:
        if os.path.lexists(tmp):
            if os.path.lexists(dest):
                continue  # placed before a stop: the link was made, the unlink was not
            place(tmp, dest)
    told = os.path.join(work, "announced")
    if plan.get("announce") and plan.get("appleList") and not os.path.exists(told):
        os.makedirs(os.path.dirname(plan["appleList"]), exist_ok=True)
        with open(plan["appleList"], "a", encoding="utf-8") as f:
            for path in plan["announce"]:
                f.write(json.dumps(path, ensure_ascii=False) + "\n")
        open(told, "w").close()
    queue = plan["queue"]
    if plan.get("result") is not None:
        if os.path.isdir(queue):
            write_json(os.path.join(queue, "result.json"), plan["result"])
    else:
        shutil.rmtree(queue, ignore_errors=True)
    shutil.rmtree(work, ignore_errors=True)


def commit(plan, work, db, music, albums):
    """Writes the plan, puts the songs into beets, then finishes. REQUIRES: the beets lock."""
    write_json(os.path.join(work, PLAN), plan)
    try:
        add_to_beets(db, music, albums, plan["token"])
    except Exception as e:
        os.unlink(os.path.join(work, PLAN))
        raise Failed("beets could not take the songs: %s" % e) from e
    finish(plan, work)


def recover(work, db):
    """Deals with a work folder left by a stopped worker. REQUIRES: the beets lock."""
    path = os.path.join(work, PLAN)
    try:
        with open(path, encoding="utf-8") as f:
            plan = json.load(f)
    except (OSError, ValueError):
        plan = None
    if not plan:
        shutil.rmtree(work, ignore_errors=True)
        return
    has_songs = bool(plan["dirs"] or plan["moves"])
    if has_songs and not committed(db, plan["token"]):
        shutil.rmtree(work, ignore_errors=True)
        return
    finish(plan, work)
