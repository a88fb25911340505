#!/usr/bin/python3
"""A kill -9 soak over deletions, copies and adds.

Each round starts from a known state (two libraries, main and Anna's, with short generated songs
and real beets databases; the Navidrome stand-in watching both; the real groovance-server; the real
import worker with beets and FFmpeg), starts one operation, and kills the server or the worker:

  steps   at the N-th call of one system call in that program, through strace's fault injection
          (`-e inject=SYSCALL:signal=SIGKILL:when=N`, strace attached just before the operation).
          strace counts calls per thread, so a kill point is a call in one thread: strace is
          attached to that thread alone when it was there before the operation, else to all of
          them. The kill points come from a census round per operation and program that traces
          the same calls without killing: every call it saw (for open, the ones that create).
  random  after a random delay within the time the census took.

It then restarts the killed program, lets everything settle (jobs final, deletions ended, the
worker's queues drained) and checks that no song was lost, that every song file in the libraries
is whole, and that beets, the files and the jobs agree. Usage:

    python3 tests/soak.py --rounds N --seed S [--mode steps|random|both] [--jobs J]

It prints its figures and every violation with the round's operation, program, call and N, and
exits 1 when it found any. The server is taken from GROOVANCE_BIN (default build/bin).
"""

import argparse
import collections
import concurrent.futures
import hashlib
import json
import os
import random
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True
if __name__ == "__main__" and os.path.realpath(sys.executable) != os.path.realpath("/usr/bin/python3"):
    # Debian's Python has the packages the harness reads songs with (mutagen) and beets.
    os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)

import mutagen  # noqa: E402
import requests  # noqa: E402

from conftest import PYTHON, ROOT, stop_child  # noqa: E402
from library import OWNER, World, album, ask_delete, owner_in, song, stored_deletes  # noqa: E402

AUDIO = {"mp3", "flac", "oga", "ogg", "m4a", "wav", "wv", "wma", "opus", "aiff", "aif", "ape", "mpc"}
QUEUES = ("ready", "asis", "fill", "add", "copy")
LIBS = ("main", "anna")

# The system calls a kill can be put on, by the name the figures give them.
CALLS = {"rename": ("rename", "renameat", "renameat2"), "unlink": ("unlink", "unlinkat", "rmdir"),
         "open": ("open", "openat", "creat"), "write": ("write", "pwrite64", "writev", "copy_file_range"),
         "fsync": ("fsync", "fdatasync"), "link": ("link", "linkat")}
STEP_OF = {name: step for step, names in CALLS.items() for name in names}
ALL_CALLS = ",".join(n for names in CALLS.values() for n in names)

RESTART_AFTER = 1.5  # seconds between a kill and the restart
SETTLE = 100.0  # seconds for everything to come to rest after an operation
LINE = re.compile(r"^(?:(\d+) +)?(\d+\.\d+) +(\w+)\((.*)")


# ---- the known state --------------------------------------------------------------------------

def make(w):
    main, anna = w.music["main"], w.music["anna"]
    album(main, "Alpha", "First", 2, cover=True)           # copied whole to Anna
    album(main, "Beta", "Shared", 2)                        # its second song copied into Anna's
    album(anna, "Beta", "Shared", 1)
    album(main, "Gamma", "Solo", ["01 Solo 1.flac", "02 Solo 2.oga", "03 Solo 3.wv"])  # formats Navidrome plays
    album(main, "Delta", "Both", 2, cover=True)             # deleted whole
    album(main, "Delta", "Keep", 1)
    song(main / "Zeta" / "01 Lone.flac", "Zeta", "Lone", "Lone", 1)  # an album lying in its artist folder
    album(main, "Zeta", "Other", 1)
    album(anna, "Eta", "Hers", 1)


def added_song(path, title, track):
    return song(path, "Epsilon", "Loose", title, track)


class Soak:
    """One round's world: the libraries, Navidrome, the server and the import worker."""

    def __init__(self, base):
        self.base = Path(base)
        self.world = World(self.base / "w", watcher="300ms", beets=LIBS)
        self.worker = None
        self.worker_log = self.base / "worker.log"
        self.home = self.base / "home"

    def start(self):
        self.world.start(make)
        self.server = self.world.server
        (self.home / "data").mkdir(parents=True, exist_ok=True)
        self.start_worker()
        deadline = time.monotonic() + 30
        while "watching the import queues" not in self.worker_log.read_text(errors="replace"):
            assert time.monotonic() < deadline and self.worker.poll() is None, self.worker_log.read_text()
            time.sleep(0.05)
        return self

    def start_worker(self):
        env = dict(os.environ, GROOVANCE_LIBRARIES=str(self.server.libraries_file),
                   GROOVANCE_HOME=str(self.home), BEETS_LOCK=self.server.env["BEETS_LOCK"],
                   GROOVANCE_MUSICBRAINZ="127.0.0.1:9", PYTHONDONTWRITEBYTECODE="1")
        self.worker = subprocess.Popen([PYTHON, str(ROOT / "import" / "worker.py")], env=env,
                                       stdout=open(self.worker_log, "ab"), stderr=subprocess.STDOUT)

    def proc(self, target):
        return self.server.proc if target == "server" else self.worker

    def restart(self, target):
        # As run.py would, a moment later: long enough for Navidrome to see what changed.
        time.sleep(RESTART_AFTER)
        if target == "server":
            self.server.proc.communicate()
            self.server.start()
        else:
            self.start_worker()

    def stop(self):
        stop_child(self.worker)
        self.world.stop()

    def lib(self, key):
        return self.server.libraries[key]

    def music(self, key):
        return Path(self.lib(key)["music"])

    def db(self, key):
        return self.world.db(key)

    def creds(self, key):
        return OWNER if key == "main" else owner_in(key)

    def get(self, path, key="main"):
        r = self.server.get(path, self.creds(key))
        r.raise_for_status()
        return r.json()

    def song_id(self, key, rel):
        return self.world.song_id(key, rel)

    def album_of(self, key, rel):
        return self.world.nd.sql("select album_id from media_file where id = ?", self.song_id(key, rel))[0][0]


# ---- what the libraries hold ------------------------------------------------------------------

def hidden(rel):
    return any(part.startswith(".") for part in Path(rel).parts)


def audio_files(music):
    """Relative path -> absolute path of every song file outside hidden names."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(music):
        for name in filenames:
            p = Path(dirpath) / name
            rel = str(p.relative_to(music))
            if not hidden(rel) and name.rsplit(".", 1)[-1].lower() in AUDIO and not p.is_symlink():
                out[rel] = p
    return out


def hidden_files(music):
    out = []
    for dirpath, dirnames, filenames in os.walk(music):
        for name in filenames:
            rel = str((Path(dirpath) / name).relative_to(music))
            if hidden(rel):
                out.append(rel)
    return out


def digest(path):
    return hashlib.sha1(Path(path).read_bytes()).hexdigest()


def tags(path):
    try:
        f = mutagen.File(path, easy=True)
    except Exception:
        return {}
    if f is None or f.tags is None:
        return {}
    return {k: (v[0] if isinstance(v, list) and v else v) for k, v in f.tags.items()}


def whole(path, seconds=1.0):
    """None when the song decodes whole and lasts as long as its source, else why not. The length
    is what FFmpeg decodes, not what a header claims: a cut MP3 keeps its header's length."""
    out = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", str(path), "-map", "0:a:0", "-ac", "1",
                          "-ar", "8000", "-f", "s16le", "-"], capture_output=True)
    # The generated covers are not real pictures; only the audio decoder's words count.
    errors = [l for l in out.stderr.decode(errors="replace").splitlines()
              if l.strip() and not re.match(r"\[(mjpeg|png|image2?) @", l)]
    decoded = len(out.stdout) / 16000
    if out.returncode != 0:
        return "does not decode: " + " / ".join(errors)[-160:]
    if not seconds - 0.1 <= decoded <= seconds + 0.3:
        return "decodes to %.2f s, its source lasts %.2f s" % (decoded, seconds)
    if errors:
        return "decodes with errors: " + " / ".join(errors)[-160:]
    return None


def beets_rows(db):
    if not Path(db).exists():
        return [], set()
    with sqlite3.connect(db) as conn:
        items = [(i, bytes(p) if isinstance(p, (bytes, memoryview)) else str(p).encode(), a)
                 for i, p, a in conn.execute("select id, path, album_id from items")]
        albums = {a for (a,) in conn.execute("select id from albums")}
    return items, albums


def state(s):
    """Everything the checks compare, read from the disk and the server's answers."""
    out = {"files": {}, "beets": {}, "hidden": {}}
    for key in LIBS:
        music = s.music(key)
        out["files"][key] = audio_files(music)
        out["hidden"][key] = hidden_files(music)
        out["beets"][key] = beets_rows(s.db(key))
    return out


# ---- operations -------------------------------------------------------------------------------

class Cut(Exception):
    """The server went away in the middle of the operation."""


def call(s, method, path, key="main", **kw):
    try:
        r = s.server.request(method, path, s.creds(key), **kw)
    except requests.RequestException as e:
        raise Cut(str(e))
    return r


def op_add(s, rec):
    files = {"01 Added One.flac": added_song(s.base / "up" / "01 Added One.flac", "Added One", 1),
             "02 Added Two.flac": added_song(s.base / "up" / "02 Added Two.flac", "Added Two", 2)}
    rec["expect"] = {"Added One", "Added Two"}
    r = call(s, "POST", "/api/imports/add", json={"name": "Loose", "count": 2})
    if r.status_code != 200:
        raise Cut("add: %d %s" % (r.status_code, r.text))
    rec["job"] = r.json()["id"]
    for name, path in files.items():
        with open(path, "rb") as f:
            r = call(s, "PUT", "/api/imports/%s/file?name=%s&dir=Loose&of=2" % (rec["job"], requests.utils.quote(name)),
                     data=f)
        if r.status_code != 200:
            raise Cut("put: %d %s" % (r.status_code, r.text))
        rec["uploaded"] = rec.get("uploaded", 0) + 1
    r = call(s, "POST", "/api/imports/%s/finish" % rec["job"])
    if r.status_code != 200:
        raise Cut("finish: %d %s" % (r.status_code, r.text))
    rec["answered"] = r.json()["state"]


def copy_album(s, rec, rel_song, title, songs):
    rec["copy"] = {"album": title, "songs": songs}
    r = call(s, "POST", "/api/copy", json={"To": "anna", "AlbumID": s.album_of("main", rel_song)})
    rec["answered"] = r.status_code
    if r.status_code != 200:
        raise Cut("copy: %d %s" % (r.status_code, r.text))


def op_copy_album(s, rec):
    copy_album(s, rec, "Alpha/First/01 First 1.flac", "First", 2)


def op_copy_flat(s, rec):
    copy_album(s, rec, "Zeta/01 Lone.flac", "Lone", 1)


def op_copy_song(s, rec):
    rec["song"] = ("Beta/Shared/02 Shared 2.flac", digest(s.music("main") / "Beta/Shared/02 Shared 2.flac"))
    r = call(s, "POST", "/api/copy", json={"To": "anna", "SongID": s.song_id("main", rec["song"][0])})
    rec["answered"] = r.status_code
    if r.status_code != 200:
        raise Cut("copy: %d %s" % (r.status_code, r.text))


def delete(s, rec, kind, rel_song, targets):
    rec["targets"] = targets
    target = s.song_id("main", rel_song) if kind == "song" else s.album_of("main", rel_song)
    try:
        r = ask_delete(s.server, OWNER, kind, target, name=kind)
    except requests.RequestException as e:
        raise Cut(str(e))
    if r.status_code != 200:
        raise Cut("delete: %d %s" % (r.status_code, r.text))
    rec["request"] = r.json()["id"]


def op_delete_song(s, rec):
    delete(s, rec, "song", "Gamma/Solo/01 Solo 1.flac", ["Gamma/Solo/01 Solo 1.flac"])


def op_delete_album(s, rec):
    delete(s, rec, "album", "Delta/Both/01 Both 1.flac", ["Delta/Both/01 Both 1.flac", "Delta/Both/02 Both 2.flac"])


OPS = {  # operation: (driver, programs a kill is put on)
    "add": (op_add, ("server", "worker")),
    "copy album": (op_copy_album, ("server", "worker")),
    "copy flat album": (op_copy_flat, ("server",)),
    "copy song": (op_copy_song, ("server",)),
    "delete song": (op_delete_song, ("server",)),
    "delete album": (op_delete_album, ("server",)),
}


# ---- killing ----------------------------------------------------------------------------------

class Strace:
    """strace attached to a running program: tracing the kill calls into a file (census), or
    killing it at the N-th call of one of them."""

    def __init__(self, pid, follow, out, inject=None, tid=None):
        """tid: trace only this thread of pid (strace counts calls per thread)."""
        argv = ["strace", "-qq" if inject else "-q", "-ttt", "-o", str(out), "-e", "trace=" + (inject[0] if inject else ALL_CALLS)]
        if inject:
            argv += ["-e", "inject=%s:signal=SIGKILL:when=%d" % inject]
        if follow and tid is None:
            argv.append("-f")
        argv += ["-p", str(tid or pid)]
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.out = out
        # strace writes to its output file once it holds every thread; a first traced call may
        # be long in coming, so wait for the attach itself through /proc.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if all(tracer_of(pid, t) == self.proc.pid for t in ([tid] if tid else threads(pid) if follow else [pid])):
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.01)
        raise RuntimeError("strace did not attach: %s" % self.proc.stderr.read().decode(errors="replace"))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)  # detaches, the program goes on
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def threads(pid):
    """The threads of pid, oldest first (the ids grow)."""
    try:
        return sorted(int(t) for t in os.listdir("/proc/%d/task" % pid))
    except OSError:
        return []


def tracer_of(pid, tid):
    try:
        for line in open("/proc/%d/task/%d/status" % (pid, tid)):
            if line.startswith("TracerPid:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def census_points(trace, pid, tids):
    """From a census trace: (points, times). points: every call worth a kill, in the order they
    came, as (name, N, thread): the N-th call of that name in its thread, the thread given by its
    place among the threads there were at the attach (tids), or None for one started later.
    For open, only the calls that create a file. times: the moments (seconds since the epoch) of
    every traced call."""
    counts = collections.defaultdict(collections.Counter)  # tid -> name -> calls so far
    points, times = [], []
    for line in Path(trace).read_text(errors="replace").splitlines():
        m = LINE.match(line)
        if not m or m.group(3) not in STEP_OF:
            continue
        tid, at, name, args = int(m.group(1) or pid), float(m.group(2)), m.group(3), m.group(4)
        counts[tid][name] += 1
        if STEP_OF[name] != "open" or "O_CREAT" in args:
            points.append((name, counts[tid][name], tids.index(tid) if tid in tids else None))
        times.append(at)
    return points, times


# ---- settling and checking --------------------------------------------------------------------

def pending(s):
    """What still moves, or an empty list once everything is at rest."""
    left = []
    for key in LIBS:
        for job in s.get("/api/jobs", key):
            if job["state"] in ("downloading", "importing"):
                left.append("job %s %s" % (job["id"], job["state"]))
        for d in s.get("/api/deletes", key):
            if d["state"] in ("pending", "working"):
                left.append("delete %s %s" % (d["id"], d["state"]))
        for q in QUEUES:
            top = Path(s.lib(key)[q])
            for entry in (top.iterdir() if top.is_dir() else []):
                if entry.name.startswith(".") or not entry.is_dir():
                    continue
                if not (entry / "crate.failed").exists() and not (entry / "result.json").exists():
                    left.append("%s queue %s/%s" % (key, q, entry.name))
        work = s.music(key) / ".groovance-work"
        if work.is_dir() and list(work.iterdir()):
            left.append("%s work folder" % key)
    return left


def settle(s, round_, tracer):
    """Waits for rest, restarting a program the kill ended. Answers violations."""
    out = []
    deadline = time.monotonic() + SETTLE
    quiet = 0
    left = ["not looked"]
    while time.monotonic() < deadline:
        for target in ("server", "worker"):
            p = s.proc(target)
            if p.poll() is not None:
                if p.returncode == -signal.SIGKILL and round_["target"] == target and not round_.get("killed"):
                    round_["killed"] = True
                else:
                    out.append("the %s ended by itself (status %s)" % (target, p.returncode))
                if tracer is not None:
                    tracer.stop()
                s.restart(target)
        try:
            left = pending(s)
        except (requests.RequestException, OSError) as e:
            left = ["unanswered: %s" % e]
        quiet = quiet + 1 if not left else 0
        if quiet >= 3:
            return out
        time.sleep(0.4)
    out.append("did not settle in %d s: %s" % (SETTLE, "; ".join(left[:6])))
    return out


def check(s, rec, before, after):
    """The invariants, as (kind, text) pairs: lost, half, disagree."""
    bad = []
    files_b, files_a = before["files"], after["files"]
    deletes = {d["id"]: d for d in s.get("/api/deletes", "main")}
    jobs = {j["id"]: j for key in LIBS for j in s.get("/api/jobs", key)}
    request = deletes.get(rec.get("request")) if rec.get("request") else None
    if rec.get("targets") and request is None and deletes:
        request = max(deletes.values(), key=lambda d: d["at"])
    done_targets = set(rec.get("targets", ())) if request and request["state"] == "done" else set()
    gone_targets = {t for t in rec.get("targets", ()) if t not in files_a["main"]}

    # No song lost.
    for key in LIBS:
        for rel, path in files_b[key].items():
            if rel in files_a[key]:
                if digest(files_a[key][rel]) != rec["digests"][key][rel]:
                    bad.append(("lost", "%s: %s changed" % (key, rel)))
            elif not (key == "main" and rel in rec.get("targets", ())):
                bad.append(("lost", "%s: %s is gone, and no deletion asked for it" % (key, rel)))
    if gone_targets and request is None:
        bad.append(("disagree", "the songs %s are gone with no deletion request" % sorted(gone_targets)))

    # No half-written song visible.
    for key in LIBS:
        for rel, path in sorted(files_a[key].items()):
            why = whole(path)
            if why:
                bad.append(("half", "%s: %s %s" % (key, rel, why)))

    # beets, the files and the jobs agree.
    direct = {"Beta/Shared/02 Shared 2.flac"} if "song" in rec else set()
    for key in LIBS:
        items, albums = after["beets"][key]
        music = str(s.music(key)).encode() + b"/"
        paths = collections.Counter(p for _, p, _ in items)
        for p, n in paths.items():
            full = p if p.startswith(b"/") else music + p
            if not os.path.exists(full):
                bad.append(("disagree", "%s: beets holds %s, no such file" % (key, os.fsdecode(full))))
            if n > 1:
                bad.append(("disagree", "%s: beets holds %s %d times" % (key, os.fsdecode(full), n)))
        filed = {os.fsdecode(p[len(music):]) if p.startswith(music) else os.fsdecode(p) for p in paths}
        for rel in files_a[key]:
            if rel not in filed and not (key == "anna" and rel in direct):
                bad.append(("disagree", "%s: %s is no beets item" % (key, rel)))
        used = {a for _, _, a in items if a is not None}
        for a in sorted(used - albums):
            bad.append(("disagree", "%s: beets items of album %d, which does not exist" % (key, a)))
        for a in sorted(albums - used):
            bad.append(("disagree", "%s: beets album %d has no items" % (key, a)))

    # The operation's own outcome.
    if "expect" in rec:
        bad += check_add(s, rec, files_a, jobs)
    if "copy" in rec:
        bad += check_copy(s, rec, files_b, files_a)
    if "song" in rec:
        rel, want = rec["song"]
        there = files_a["anna"].get(rel)
        if there is not None and digest(there) != want:
            bad.append(("half", "anna: the copied song %s differs from its source" % rel))
        if there is None and rec.get("answered") == 200:
            bad.append(("lost", "anna: the copy of %s was answered ok and is not there" % rel))
    if rec.get("targets") and request is not None:
        bad += check_delete(s, rec, request, files_a, after, done_targets)
    return bad


def check_add(s, rec, files_a, jobs):
    bad = []
    filed = collections.Counter()
    for rel, path in files_a["main"].items():
        t = tags(path)
        if t.get("album") == "Loose" and t.get("title") in rec["expect"]:
            filed[t["title"]] += 1
    job = jobs.get(rec.get("job"))
    handoff = Path(s.lib("main")["add"]) / rec["job"] if rec.get("job") else None
    kept = sorted(p.name for p in handoff.rglob("*.flac")) if handoff is not None and handoff.exists() else []
    for title, n in filed.items():
        if n > 1:
            bad.append(("disagree", "main: %s filed %d times" % (title, n)))
    rec["outcome"] = "filed" if len(filed) == 2 else "kept" if kept else "not handed off" if not filed else "partly filed"
    what = "job %s" % ("missing" if job is None else "%s %r" % (job["state"], job["note"]))
    if len(filed) == 2:
        if job is None or job["state"] != "in_library":
            bad.append(("disagree", "both added songs are filed, but the %s" % what))
    elif filed:
        bad.append(("lost", "only %s of the added songs filed (%s, kept %s)" % (sorted(filed), what, kept)))
    elif kept:
        if job is None or job["state"] not in ("needs_review", "failed"):
            bad.append(("disagree", "the added songs wait in the hand-off folder, %s" % what))
    elif rec.get("answered") == "importing":
        bad.append(("lost", "the add was handed off (finish answered importing), nothing is filed or kept, %s" % what))
    elif job is not None and job["state"] == "in_library":
        bad.append(("disagree", "nothing of the add is filed, but the %s" % what))
    return bad


def check_copy(s, rec, files_b, files_a):
    bad = []
    want = rec["copy"]
    before = {tags(p).get("album") for p in files_b["anna"].values()}
    got = collections.Counter()
    for rel, path in files_a["anna"].items():
        if rel in files_b["anna"] or rel == "Beta/Shared/02 Shared 2.flac":
            continue
        album_ = tags(path).get("album")
        if album_ == want["album"]:
            got[album_] += 1
        elif album_ not in before:
            bad.append(("disagree", "anna: %s was copied, but not asked for" % rel))
    held = [p for p in Path(s.lib("anna")["copy"]).iterdir() if p.is_dir()] if Path(s.lib("anna")["copy"]).is_dir() else []
    n = got[want["album"]]
    rec["outcome"] = "filed" if n == want["songs"] else "kept" if held else "not copied" if n == 0 else "partly filed"
    if n > want["songs"]:
        bad.append(("disagree", "anna: %d songs of %s for %d" % (n, want["album"], want["songs"])))
    elif 0 < n < want["songs"]:
        bad.append(("lost", "anna: %d of the %d songs of %s filed" % (n, want["songs"], want["album"])))
    elif n == 0 and not held and rec.get("answered") == 200:
        bad.append(("lost", "anna: the copy of %s was answered ok, nothing is filed or kept" % want["album"]))
    for folder in held:
        reason = (folder / "crate.failed").read_text(errors="replace").strip().splitlines()[-1:] \
            if (folder / "crate.failed").exists() else ["no crate.failed"]
        rec.setdefault("notes", []).append("copy kept in %s: %s" % (folder.name, reason[0] if reason else ""))
    return bad


def check_delete(s, rec, request, files_a, after, done_targets):
    bad = []
    targets = rec["targets"]
    rec["outcome"] = "delete " + request["state"]
    if request["state"] == "failed":
        rec.setdefault("notes", []).append("deletion failed: %s" % request.get("note"))
    if request["state"] != "done":
        return bad
    music = str(s.music("main")).encode() + b"/"
    paths = {p if p.startswith(b"/") else music + p for _, p, _ in after["beets"]["main"][0]}
    for rel in targets:
        if rel in files_a["main"]:
            bad.append(("disagree", "the deletion is done and %s is still there" % rel))
        if music + rel.encode() in paths:
            bad.append(("disagree", "the deletion is done and beets still holds %s" % rel))
    if request["files"] != len(targets):
        bad.append(("disagree", "the deletion counts %d files for %d songs" % (request["files"], len(targets))))
    stored = [d for d in stored_deletes(s.server) or [] if d["id"] == request["id"]]
    if stored and stored[0].get("beets", 0) != len(targets):
        bad.append(("disagree", "the deletion counts %d beets items for %d songs" % (stored[0].get("beets", 0), len(targets))))
    return bad


# ---- one round --------------------------------------------------------------------------------

def run_round(round_, keep=False):
    """round_: op, target, and kill = None (census), ("steps", call, N) or ("random", seconds).
    Fills in killed, violations, outcome, notes, trace (census), seconds."""
    base = Path(tempfile.mkdtemp(prefix="groovance-soak-"))
    s = Soak(base)
    tracer = None
    started = time.monotonic()
    round_["violations"] = []
    try:
        s.start()
        rec = {"digests": {key: {rel: digest(p) for rel, p in audio_files(s.music(key)).items()} for key in LIBS}}
        before = state(s)
        driver, _ = OPS[round_["op"]]
        target = round_["target"]
        pid = s.proc(target).pid
        kill = round_["kill"]
        follow = target == "server"  # the worker's own thread files; FFmpeg children are not it
        timer = None
        tids = threads(pid) if follow else [pid]
        if kill is None:
            tracer = Strace(pid, follow, base / "census.trace")
        elif kill[0] == "steps":
            thread = kill[3] if len(kill) > 3 else None
            tid = tids[thread] if thread is not None and thread < len(tids) else None
            tracer = Strace(pid, follow, "/dev/null", inject=(kill[1], kill[2]), tid=tid)
        else:
            timer = threading.Timer(kill[1], lambda: os.kill(pid, signal.SIGKILL))
            timer.start()
        op_start = time.time()
        try:
            driver(s, rec)
        except Cut as e:
            rec["cut"] = str(e)
        round_["violations"] += settle(s, round_, tracer)
        if timer is not None:
            timer.cancel()
            if s.proc(target).poll() is not None:  # the kill came as everything had come to rest
                round_["violations"] += settle(s, round_, None)
        if tracer is not None:
            tracer.stop()
        if kill is None:
            points, times = census_points(base / "census.trace", pid, tids)
            round_["points"] = points
            round_["times"] = [round(t - op_start, 3) for t in times if t >= op_start] or [0.0]
        after = state(s)
        round_["violations"] += ["%s: %s" % kv for kv in check(s, rec, before, after)]
        round_["outcome"] = rec.get("outcome", "")
        round_["notes"] = rec.get("notes", [])
        round_["hidden left"] = sum(len(v) for v in after["hidden"].values())
        if rec.get("cut"):
            round_["notes"].append("cut: " + rec["cut"][:120])
    except Exception as e:  # a round that could not even run is a finding too
        round_["violations"].append("error: round could not run: %r" % e)
    finally:
        if tracer is not None:
            tracer.stop()
        try:
            s.stop()
        except Exception:
            pass
        round_["seconds"] = time.monotonic() - started
        if round_["violations"] and keep:
            round_["kept"] = str(base)
        else:
            shutil.rmtree(base, ignore_errors=True)
    return round_


# ---- planning and figures ---------------------------------------------------------------------

def combos():
    return [(op, target) for op, (_, targets) in OPS.items() for target in targets]


def census(jobs, keep):
    rounds = [{"op": op, "target": t, "kill": None} for op, t in combos()]
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        return list(pool.map(lambda r: run_round(r, keep), rounds))


def plan_steps(censuses, count, rng):
    """count kill points spread over every operation, program and call: each combination's
    points shuffled by the seed, then taken in turn."""
    queues = []
    for c in censuses:
        pts = sorted(set(map(tuple, c.get("points", ()))), key=str)
        rng.shuffle(pts)
        if pts:
            queues.append((c, pts))
    out = []
    while len(out) < count and any(q for _, q in queues):
        for c, q in queues:
            if q and len(out) < count:
                out.append({"op": c["op"], "target": c["target"], "kill": ("steps",) + q.pop()})
    return out


def plan_random(censuses, count, rng):
    out = []
    for i in range(count):
        c = censuses[rng.randrange(len(censuses))]
        # Near a moment the census saw the program at work: most of a deletion is its wait.
        at = rng.choice(c.get("times") or [1.0]) + rng.uniform(-0.25, 0.25)
        out.append({"op": c["op"], "target": c["target"], "kill": ("random", round(max(0.0, at), 3))})
    return out


def where(r):
    k = r["kill"]
    if k is None:
        return "%s, %s, census (no kill)" % (r["op"], r["target"])
    if k[0] == "steps":
        return "%s, %s, %s N=%d in %s" % (r["op"], r["target"], k[1], k[2],
                                          "thread %d" % k[3] if len(k) > 3 and k[3] is not None else "any thread")
    return "%s, %s, random after %.3f s" % (r["op"], r["target"], k[1])


def figures(done, wall):
    kills_target = collections.Counter(r["target"] for r in done if r.get("killed"))
    kills_step = collections.Counter((r["kill"][1] if r["kill"][0] == "steps" else "random")
                                     for r in done if r.get("killed") and r["kill"])
    unkilled = sum(1 for r in done if r["kill"] and not r.get("killed"))
    kinds = collections.Counter(v.split(":", 1)[0] for r in done for v in r["violations"])
    outcomes = collections.Counter((r["op"], r.get("outcome", "")) for r in done)
    lines = ["rounds: %d (%d census, %d steps, %d random)" % (
        len(done), sum(1 for r in done if r["kill"] is None), sum(1 for r in done if r["kill"] and r["kill"][0] == "steps"),
        sum(1 for r in done if r["kill"] and r["kill"][0] == "random")),
        "kills per target: " + ", ".join("%s %d" % kv for kv in sorted(kills_target.items())),
        "kills per step: " + ", ".join("%s %d" % kv for kv in sorted(kills_step.items())),
        "rounds whose kill point was never reached: %d" % unkilled,
        "songs lost: %d" % kinds["lost"],
        "half-written songs seen: %d" % kinds["half"],
        "disagreements found: %d" % kinds["disagree"],
        "other problems (a program ended, no rest, a round that could not run): %d" % (
            sum(kinds.values()) - kinds["lost"] - kinds["half"] - kinds["disagree"]),
        "rounds with a violation: %d" % sum(1 for r in done if r["violations"]),
        "hidden files left in the music folders: %d" % sum(r.get("hidden left", 0) for r in done),
        "outcomes: " + ", ".join("%s %s %d" % (op, o or "-", n) for (op, o), n in sorted(outcomes.items())),
        "wall time: %.1f s" % wall]
    return lines


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rounds", type=int, default=20, help="kill rounds after the census")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--mode", choices=("steps", "random", "both"), default="both")
    ap.add_argument("--jobs", type=int, default=max(1, min(6, (os.cpu_count() or 2) // 3)),
                    help="rounds run side by side, each in its own world")
    ap.add_argument("--keep", action="store_true", help="keep the folders of rounds with violations")
    ap.add_argument("--json", help="write every round as JSON here")
    args = ap.parse_args(argv)
    if not shutil.which("strace"):
        print("the soak needs strace", file=sys.stderr)
        return 2
    rng = random.Random(args.seed)
    started = time.monotonic()
    done = census(args.jobs, args.keep)
    steps = args.rounds if args.mode == "steps" else args.rounds // 2 if args.mode == "both" else 0
    plan = plan_steps(done, steps, rng) + plan_random(done, args.rounds - steps, rng)
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for r in pool.map(lambda r: run_round(r, args.keep), plan):
            done.append(r)
            if r["violations"]:
                print("round %s:" % where(r), flush=True)
                for v in r["violations"]:
                    print("  " + v, flush=True)
    for r in done[:len(combos())]:
        if r["violations"]:
            print("round %s:" % where(r))
            for v in r["violations"]:
                print("  " + v)
    print("\n".join(figures(done, time.monotonic() - started)))
    if args.json:
        Path(args.json).write_text(json.dumps(done, indent=1, default=str))
    return 1 if any(r["violations"] for r in done) else 0


if __name__ == "__main__":
    sys.exit(main())
