"""Scratch libraries for the deletion, copy and download tests: folders of short generated songs,
a beets database made by the real beets over them, and the Navidrome stand-in scanning them.
Shared by tests/test_deletes.py, tests/test_copy_download.py and bench/delete_bench.py."""

import atexit
import json
import os
import shutil
import sqlite3
import subprocess
import tempfile
import time
from pathlib import Path

import requests
from mutagen.flac import FLAC

from conftest import Navidrome, Server, creds_for
from road import tone

_BASE_SONG = None

OWNER = creds_for("owner", "owner-password")
ANNA = creds_for("anna", "anna-password")
BOB = creds_for("bob", "bob-password")  # own library is the main one: may not delete


def owner_in(lib):
    """The owner looking at another library."""
    return dict(OWNER, lib=lib)


def base_song():
    """One short untagged FLAC, made once per process; songs are tagged copies of it."""
    global _BASE_SONG
    if _BASE_SONG is None:
        folder = tempfile.mkdtemp(prefix="groovance-song-")
        atexit.register(shutil.rmtree, folder, True)
        _BASE_SONG = tone(os.path.join(folder, "base.flac"), 1)
    return _BASE_SONG


def song(path, artist, album, title, track, disc=None, source=None):
    """A tagged FLAC at path (any name and extension: the content stays FLAC)."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(source or base_song(), path)
    f = FLAC(path)
    f["artist"] = artist
    f["albumartist"] = artist
    f["album"] = album
    f["title"] = title
    f["tracknumber"] = str(track)
    if disc is not None:
        f["discnumber"] = str(disc)
    f.save()
    return path


def album(music, artist, title, songs=2, discs=None, cover=False, crate=False, hidden=False,
          extras=(), names=None):
    """An album folder music/artist/title. songs: a count or a list of file names; discs: a list
    of sub-folder names (such as CD1, CD2), each holding the songs. Answers the album folder."""
    folder = Path(music) / artist / title
    folder.mkdir(parents=True, exist_ok=True)
    if isinstance(songs, int):
        songs = ["%02d %s %d.flac" % (i + 1, title, i + 1) for i in range(songs)]
    for d, sub in enumerate(discs or [None]):
        where = folder / sub if sub else folder
        for i, name in enumerate(songs):
            song(where / name, artist, title, Path(name).stem, i + 1, disc=d + 1 if sub else None)
    if cover:
        (folder / "cover.jpg").write_bytes(b"\xff\xd8\xff\xe0 not really a picture")
    if crate:
        (folder / "crate.json").write_text('{"albumId": 1}')
        (folder / "crate.failed").write_text("an earlier failure\n")
    if hidden:
        first = sorted(p for p in folder.rglob("*.flac"))[0]
        (first.parent / ("._" + first.name)).write_bytes(b"\x00\x05\x16\x07 AppleDouble")
    for name, data in dict(extras).items():
        p = folder / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)
    return folder


def beets_import(music, db, scratch, flex=True):
    """Imports the music folder into the beets database db with Debian's beets, files left where
    they are (no copy, move or tag writing), so every item's path is its file's absolute path."""
    scratch = Path(scratch)
    beetsdir = scratch / ("beetsdir-" + Path(db).stem)
    beetsdir.mkdir(parents=True, exist_ok=True)
    config = beetsdir / "config.yaml"
    config.write_text("directory: %s\nlibrary: %s\nplugins: []\n"
                      "import:\n  copy: no\n  move: no\n  write: no\n  resume: no\n"
                      "  incremental: no\n  log: null\n" % (json.dumps(str(music)), json.dumps(str(db))))
    argv = ["beet", "-c", str(config), "-l", str(db), "import", "-A", "-q"]
    if flex:
        argv += ["--set", "gv_test=1"]
    env = dict(os.environ, BEETSDIR=str(beetsdir), HOME=str(scratch))
    out = subprocess.run(argv + [str(music)], env=env, capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stdout + out.stderr
    return db


def beets_items(db):
    """(path bytes, album id) of every beets item."""
    with sqlite3.connect(db) as conn:
        return [(bytes(p), a) for p, a in conn.execute("select path, album_id from items order by id")]


def beets_count(db, table, where="1", *args):
    with sqlite3.connect(db) as conn:
        return conn.execute("select count(*) from %s where %s" % (table, where), args).fetchone()[0]


def beets_albums_of(db, folder):
    """Album ids of the items whose files lie below folder."""
    prefix = str(folder).encode() + b"/"
    return sorted({a for p, a in beets_items(db) if p.startswith(prefix) and a is not None})


def beets_relative(db, music, folder):
    """Stores the items below folder with paths relative to the music folder, the other form in
    which beets databases hold them. Answers how many were changed."""
    music = str(music).encode() + b"/"
    prefix = str(folder).encode() + b"/"
    with sqlite3.connect(db) as conn:
        rows = [(i, bytes(p)) for i, p in conn.execute("select id, path from items")]
        changed = [(p[len(music):], i) for i, p in rows if p.startswith(prefix)]
        conn.executemany("update items set path = ? where id = ?", changed)
    return len(changed)


def tree(folder):
    """Every entry below folder (links not followed) with its kind, size and content digest."""
    out = {}
    folder = Path(folder)
    for dirpath, dirnames, filenames in os.walk(folder):
        for name in dirnames + filenames:
            p = Path(dirpath) / name
            rel = str(p.relative_to(folder))
            if p.is_symlink():
                out[rel] = ("link", os.readlink(p))
            elif p.is_dir():
                out[rel] = ("dir",)
            else:
                out[rel] = ("file", p.stat().st_size, hash(p.read_bytes()))
    return out


class World:
    """The Navidrome stand-in over several music folders and a groovance-server whose libraries
    are those folders: "main" (the owner's), "anna" (Anna's own) and "apple" (a Music-app library,
    trashed through the freedesktop Trash of XDG_DATA_HOME). make(world) fills the folders before
    Navidrome's first scan; beets databases are made after it, for the libraries listed in beets."""

    def __init__(self, base, catalogue=None, watcher="0", beets=("main", "anna", "apple")):
        self.base = Path(base)
        self.outside = self.base / "outside"
        self.outside.mkdir(parents=True)
        self.nd = Navidrome(self.base / "nd")
        self.music = {"main": self.nd.music, "anna": self.base / "anna" / "Music",
                      "apple": self.base / "apple" / "Music", "second": self.base / "second" / "Music"}
        for m in self.music.values():
            m.mkdir(parents=True, exist_ok=True)
        self.catalogue = catalogue
        self.watcher = watcher
        self.beets = beets
        self.xdg = self.base / "xdg"
        self.servers = []

    def db(self, key):
        return self.base / "beets" / (key + ".db")

    def start(self, make):
        make(self)
        self.nd.start(extra_folders=[self.music[k] for k in ("anna", "apple", "second")],
                      ND_SCANNER_WATCHERWAIT=self.watcher)
        self.nd.add_user("owner", "owner-password", admin=True)
        self.nd.add_user("anna", "anna-password")
        self.nd.add_user("bob", "bob-password")
        (self.base / "beets").mkdir(exist_ok=True)
        for key in self.beets:
            beets_import(self.music[key], self.db(key), self.base / "beets")
        self.server = self.new_server("server", "main")
        return self

    def new_server(self, name, main="main", deletes=None, **env):
        """A server over the world's folders whose main library is the folder of key main;
        deletes, when given, is written as its deletes.json before it starts."""
        s = Server(self.base / name, self.nd.url, self.nd.db)
        if deletes is not None:
            (s.data / "deletes.json").write_text(deletes if isinstance(deletes, str) else json.dumps(deletes))
        libs = {}
        for key, lib_name in (("main", "Groovance"), ("anna", "Anna"), ("apple", "Apple")):
            folder = main if key == "main" else key
            lib = s.library(key, lib_name)
            lib.update(music=str(self.music[folder]), beetsDb=str(self.db(folder)),
                       beetsLog=str(self.base / "beets" / (folder + ".log")))
            if key == "apple":
                lib.update(apple=True, filing="apple")
            libs[key] = lib
        s.libraries = libs
        s.users = {"owner": {"lib": "main", "all": True}, "anna": {"lib": "anna"}, "bob": {"lib": "main"}}
        s.env["XDG_DATA_HOME"] = str(self.xdg)
        if self.catalogue is not None:
            s.env.update(self.catalogue.env)
        s.env.update(env)
        self.servers.append(s)
        return s.start()

    def stop(self):
        for s in self.servers:
            s.stop()
        self.nd.stop()

    # ---- Navidrome's view ----

    def lib_id(self, key):
        return self.nd.sql("select id from library where path = ?", str(self.music[key]))[0][0]

    def songs(self, key, folder):
        """Navidrome's song ids below a folder of library key (relative to its music folder)."""
        return [r[0] for r in self.nd.sql(
            "select id from media_file where library_id = ? and (path like ? or path = ?) order by path",
            self.lib_id(key), str(folder) + "/%", str(folder))]

    def song_id(self, key, rel):
        return self.nd.sql("select id from media_file where library_id = ? and path = ?",
                           self.lib_id(key), str(rel))[0][0]

    def album_id(self, key, rel_folder):
        rows = self.nd.sql("select distinct album_id from media_file where library_id = ? and path like ?",
                           self.lib_id(key), str(rel_folder) + "/%")
        assert len(rows) == 1, rows
        return rows[0][0]

    def artist_id(self, key, rel_folder):
        rows = self.nd.sql("select distinct album_artist_id from media_file where library_id = ? and path like ?",
                           self.lib_id(key), str(rel_folder) + "/%")
        assert len(rows) == 1, rows
        return rows[0][0]

    def missing(self, ids):
        """The ids that Navidrome marks missing (or no longer has)."""
        present = {r[0] for i in ids for r in self.nd.sql(
            "select id from media_file where id = ? and missing = 0", i)}
        return [i for i in ids if i not in present]


def wait_delete(server, creds, req_id, states=("done", "failed", "undone"), timeout=60):
    """The request as GET /api/deletes shows it once its state is one of states."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        r = server.get("/api/deletes", creds)
        assert r.status_code == 200, r.text
        for d in r.json():
            if d["id"] == req_id:
                last = d
                if d["state"] in states:
                    return d
        time.sleep(0.1)
    raise AssertionError("request %s still %s\n%s" % (req_id, last, server.log()[-3000:]))


def ask_delete(server, creds, kind, target, name="x", sub="", cover=""):
    return server.request("POST", "/api/deletes", creds,
                          json={"kind": kind, "id": target, "name": name, "sub": sub, "cover": cover})


def stored_deletes(server):
    p = server.data / "deletes.json"
    return json.loads(p.read_text()) if p.exists() else None


def scan(nd, creds=("owner", "owner-password")):
    """Asks the Navidrome stand-in for a scan and waits for its end."""
    params = {"u": creds[0], "p": creds[1], "v": "1.16.1", "c": "test", "f": "json"}
    requests.get(nd.url + "/rest/startScan", params=params, timeout=10)
    for _ in range(200):
        r = requests.get(nd.url + "/rest/getScanStatus", params=params, timeout=10).json()
        if not r["subsonic-response"]["scanStatus"]["scanning"]:
            return
        time.sleep(0.05)
