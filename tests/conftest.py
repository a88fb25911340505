"""Integration harness: the real groovance-server against the Navidrome stand-in on 127.0.0.1."""

import hashlib
import json
import os
import secrets
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest
import requests

ROOT = Path(__file__).resolve().parent.parent
BIN = Path(os.environ.get("GROOVANCE_BIN", ROOT / "build" / "bin"))
PYTHON = "/usr/bin/python3"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=20.0, proc=None):
    end = time.time() + timeout
    while time.time() < end:
        if proc is not None and proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def stop_child(proc, sig=signal.SIGTERM):
    """Stops a child with the signal (killing it after 10 s) and returns its exit status."""
    if proc is None:
        return None
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode


def creds_for(user, password, lib=None):
    """Subsonic token-scheme credentials, as the web interface keeps them after signing in."""
    salt = secrets.token_hex(3)
    c = {"u": user, "s": salt, "t": hashlib.md5((password + salt).encode()).hexdigest()}
    if lib is not None:
        c["lib"] = lib
    return c


def header_for(creds):
    return {"X-Groovance": json.dumps(creds)}


def own_navidrome(make_music):
    """A test module's own Navidrome stand-in over a music folder that make_music(folder) fills,
    scanned at its start; use it as a generator fixture's body."""
    with tempfile.TemporaryDirectory() as base:
        nd = Navidrome(base)
        make_music(nd.music)
        nd.start()
        try:
            yield nd
        finally:
            nd.stop()


class Navidrome:
    def __init__(self, base):
        self.base = Path(base)
        self.data = self.base / "nd"
        self.music = self.base / "music"
        self.data.mkdir(parents=True, exist_ok=True)
        self.music.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.db = self.data / "navidrome.db"
        self.proc = None

    def start(self, extra_folders=(), **settings):
        env = dict(os.environ, ND_PORT=str(self.port), ND_ADDRESS="127.0.0.1", ND_DATAFOLDER=str(self.data),
                   ND_MUSICFOLDER=str(self.music), ND_AUTHREQUESTLIMIT="1000",
                   ND_EXTRAFOLDERS=os.pathsep.join(str(f) for f in extra_folders))
        env.update(settings)
        # Into a file, not a pipe nobody reads, which would stop a talkative stand-in once full.
        with open(self.base / "navidrome.log", "ab") as log:
            self.proc = subprocess.Popen([PYTHON, str(ROOT / "standins" / "navidrome" / "navidrome.py")], env=env,
                                         stdout=log, stderr=subprocess.STDOUT)
        assert wait_port(self.port, proc=self.proc), "navidrome stand-in did not start"
        return self

    def stop(self):
        stop_child(self.proc)

    def add_user(self, name, password, admin=False):
        # The stand-in keeps passwords in the clear so the token scheme can be checked.
        with sqlite3.connect(self.db) as db:
            now = "2026-01-01 00:00:00"
            db.execute("insert into user (id, user_name, name, email, password, is_admin, created_at, updated_at) "
                       "values (?, ?, ?, '', ?, ?, ?, ?)",
                       (secrets.token_hex(11), name, name.title(), password, 1 if admin else 0, now, now))
        return creds_for(name, password)

    def sql(self, statement, *args):
        with sqlite3.connect(self.db) as db:
            return db.execute(statement, args).fetchall()


class Server:
    """One groovance-server with its own folders, environment and libraries file."""

    def __init__(self, base, navidrome_url, navidrome_db, libraries=None, users=None):
        self.base = Path(base)
        self.code = self.base / "code"
        self.data = self.base / "data"
        self.queue = self.base / "queue"
        self.inbox = self.base / "Import"
        self.music_root = self.base / "libs"
        for p in (self.code / "app" / "public", self.data, self.music_root):
            p.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.libraries_file = self.base / "libraries.json"
        self.libraries = libraries if libraries is not None else {"main": self.library("main", "Groovance")}
        self.users = users or {}
        self.env = {
            "GROOVANCE_CODE": str(self.code),
            "GROOVANCE_DATA": str(self.data),
            "GROOVANCE_QUEUE": str(self.queue),
            "GROOVANCE_INBOX": str(self.inbox),
            "GROOVANCE_PYTHON": PYTHON,
            "NAVIDROME_URL": navidrome_url,
            "NAVIDROME_DB": str(navidrome_db),
            "BEETS_LOCK": str(self.base / "beets.lock"),
            "GROOVANCE_LIBRARIES": str(self.libraries_file),
            "GROOVANCE_PORT": str(self.port),
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(self.base),
        }
        self.proc = None

    def library(self, key, name, **extra):
        root = self.music_root / key
        lib = {"name": name, "music": str(root / "Music")}
        for q in ("ready", "asis", "fill", "copy", "add"):
            lib[q] = str(self.queue / key / q)
        lib.update(extra)
        return lib

    def write_libraries(self):
        self.libraries_file.write_text(json.dumps({"Libraries": self.libraries, "Users": self.users}))

    def start(self, wait=True, write=True, preexec=None, wrap=(), **env):
        """Starts the server; preexec runs in the child before it executes (to set limits), and
        wrap is a command line the server runs under (such as strace)."""
        if write:
            self.write_libraries()
        full = dict(self.env)
        for k, v in env.items():
            if v is None:
                full.pop(k, None)
            else:
                full[k] = v
        self.proc = subprocess.Popen([*wrap, str(BIN / "groovance-server")], env=full, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, preexec_fn=preexec)
        if wait:
            assert wait_port(self.port, proc=self.proc), "server did not start: " + self.output()
        return self

    def output(self):
        if self.proc.poll() is None:
            return ""
        out, err = self.proc.communicate()
        return (out or "") + (err or "")

    def stop(self, sig=signal.SIGTERM):
        return stop_child(self.proc, sig)

    def log(self):
        p = self.data / "groovance.log"
        return p.read_text() if p.exists() else ""

    def get(self, path, creds=None, **kw):
        headers = kw.pop("headers", {})
        if creds is not None:
            headers.update(header_for(creds))
        return requests.get(self.url + path, headers=headers, timeout=15, **kw)

    def request(self, method, path, creds=None, **kw):
        headers = kw.pop("headers", {})
        if creds is not None:
            headers.update(header_for(creds))
        return requests.request(method, self.url + path, headers=headers, timeout=15, **kw)


@pytest.fixture(scope="module")
def navidrome():
    with tempfile.TemporaryDirectory() as base:
        nd = Navidrome(base).start()
        yield nd
        nd.stop()


@pytest.fixture
def make_server(navidrome, tmp_path):
    """Builds servers against the module's Navidrome; all are stopped at the end of the test."""
    made = []

    def make(libraries=None, users=None, navidrome_url=None, navidrome_db=None, base=None):
        s = Server(base or tmp_path / f"s{len(made)}", navidrome_url or navidrome.url, navidrome_db or navidrome.db,
                   libraries, users)
        made.append(s)
        return s

    yield make
    for s in made:
        s.stop()


@pytest.fixture(scope="module")
def admin(navidrome):
    """An administrator of the module's Navidrome, created once."""
    if not navidrome.sql("select 1 from user where user_name = 'owner'"):
        navidrome.add_user("owner", "owner-password", admin=True)
    return creds_for("owner", "owner-password")


class Catalogue:
    """The catalogue stand-in: Deezer, Spotify, LRCLIB and Genius on one port, with its control API."""

    ENDPOINTS = {"GROOVANCE_DEEZER_API": "/deezer", "GROOVANCE_SPOTIFY_API": "/spotify/v1",
                 "GROOVANCE_SPOTIFY_TOKEN": "/spotify/api/token", "GROOVANCE_LRCLIB_API": "/lrclib",
                 "GROOVANCE_GENIUS_API": "/genius", "GROOVANCE_GENIUS_WEB": "/genius-web"}
    KEYS = {"SPOTIFY_CLIENT_ID": "standin-id", "SPOTIFY_CLIENT_SECRET": "standin-secret",
            "GENIUS_ACCESS_TOKEN": "standin-genius"}

    def __init__(self):
        self.proc = None
        self.url = None
        self.env = {}

    def start(self):
        env = dict(os.environ, CATALOGUE_PORT="0", CATALOGUE_ADDRESS="127.0.0.1")
        self.proc = subprocess.Popen([PYTHON, str(ROOT / "standins" / "catalogue" / "catalogue.py")], env=env,
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        prefix = "catalogue stand-in listening on "
        assert line.startswith(prefix), "catalogue stand-in did not start: " + repr(line)
        self.url = line[len(prefix):].strip()
        self.env = {name: self.url + path for name, path in self.ENDPOINTS.items()}
        self.env.update(self.KEYS)
        return self

    def stop(self):
        stop_child(self.proc)

    def _post(self, what, body=None):
        r = requests.post(self.url + "/_control/" + what, json=body, timeout=10)
        assert r.status_code == 200, r.text
        return r.json()

    def requests(self, prefix=None):
        """The service requests since the last reset, in arrival order."""
        log = requests.get(self.url + "/_control/requests", timeout=10).json()
        return [r for r in log if prefix is None or r["path"].startswith(prefix)]

    def reset(self):
        self._post("reset")

    def rule(self, **rule):
        """One answer rule: path= or prefix=, optional query=, status=, json= or body=, delay=, times=."""
        self._post("rule", rule)

    def expire_tokens(self):
        self._post("expire-tokens")


@pytest.fixture(scope="module")
def catalogue():
    """The module's catalogue stand-in, reset: no log, no rules, no Spotify tokens."""
    cat = Catalogue().start()
    try:
        cat.reset()
        yield cat
    finally:
        cat.stop()
