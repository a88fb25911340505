#!/usr/bin/python3
"""Deleting an artist of 50 albums and 600 songs from a real groovance-server: the removal's own
time (the files, the folders tidied, the beets database cleaned), apart from the waits that are
prescribed (the 8 s grace period, the runner's 500 ms tick, Navidrome's rescan).

    GROOVANCE_BIN=build-bench/bin /usr/bin/python3 bench/delete_bench.py [--runs 5] [--keep]

The songs are tiny tagged FLAC copies; the beets database is made once by Debian's beets
(`beet import -A`, files left in place) and Navidrome's by the stand-in's scan. Each run puts the
same folder and beets database back, lets Navidrome rescan, and asks for the deletion as the
owner. The whole removal runs while the server holds the beets lock, so its span is read from
/proc/locks, polled every 0.5 ms: from the moment the server's lock on the lock file shows up to
the moment it is gone. The other spans come from the request's states (polled every 20 ms).
Each run starts the server anew with an empty deletes.json; with --keep the earlier runs'
requests stay (as finished requests do for 30 days), and since every removed file rewrites
deletes.json whole, the removal then grows with them; the per-run lines show it.
Prints min / median / max over the runs. Goal: removal median < 2 s. Exit 0 when met, 1 when
missed, 2 when a run failed.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from library import (OWNER, World, album, ask_delete, beets_count, scan,  # noqa: E402
                     wait_delete)

ARTIST, ALBUMS, SONGS = "Prolific Artist", 50, 12
GOAL = 2.0


def lock_held(inode):
    """True while some process holds a lock on the file with this inode."""
    tag = ":%d " % inode
    with open("/proc/locks") as f:
        return any(tag in line for line in f)


def one_run(w, template, template_db):
    main = w.music["main"]
    shutil.rmtree(main / ARTIST, ignore_errors=True)
    shutil.copytree(template, main / ARTIST)
    shutil.copyfile(template_db, w.db("main"))
    scan(w.nd)
    artist = w.artist_id("main", ARTIST)
    inode = os.stat(w.server.env["BEETS_LOCK"]).st_ino
    asked = time.monotonic()
    r = ask_delete(w.server, OWNER, "artist", artist, name=ARTIST)
    assert r.status_code == 200, r.text
    req = r.json()
    assert req["count"] == ALBUMS * SONGS, req
    run_at = asked + (req["runAt"] - req["at"]) / 1000
    while not lock_held(inode):
        time.sleep(0.0005)
        assert time.monotonic() - asked < 30, "the server never took the beets lock"
    locked = time.monotonic()
    while lock_held(inode):
        time.sleep(0.0005)
    unlocked = time.monotonic()
    done = wait_delete(w.server, OWNER, req["id"], timeout=90)
    finished = time.monotonic()
    assert done["state"] == "done" and done["files"] == ALBUMS * SONGS, done
    assert not (main / ARTIST).exists()
    assert beets_count(w.db("main"), "items") == 0 and beets_count(w.db("main"), "albums") == 0
    return {"removal (lock held)": unlocked - locked, "runAt to lock": locked - run_at,
            "rescan wait": finished - unlocked, "ask to done": finished - asked}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--keep", action="store_true",
                    help="keep the earlier runs' requests (each run otherwise starts the server anew "
                         "with an empty deletes.json)")
    args = ap.parse_args()
    root = Path("/tmp/groovance-bench")
    root.mkdir(parents=True, exist_ok=True)
    base = Path(tempfile.mkdtemp(prefix="delete-", dir=root))
    w = World(base / "world", beets=("main",))

    def make(w):
        for i in range(ALBUMS):
            album(w.music["main"], ARTIST, "Album %02d" % (i + 1), SONGS, cover=True)

    try:
        started = time.monotonic()
        w.start(make)
        print("library made in %.1f s (%d songs, beets items %d)" % (
            time.monotonic() - started, ALBUMS * SONGS, beets_count(w.db("main"), "items")))
        template = base / "template"
        shutil.copytree(w.music["main"] / ARTIST, template)
        template_db = base / "template.db"
        shutil.copyfile(w.db("main"), template_db)
        Path(w.server.env["BEETS_LOCK"]).touch()
        figures = {}
        for n in range(args.runs):
            if not args.keep:
                w.server.stop()
                (w.server.data / "deletes.json").unlink(missing_ok=True)
                w.server.start()
            for k, v in one_run(w, template, template_db).items():
                figures.setdefault(k, []).append(v)
            # Every earlier request stays in deletes.json, which each removed file rewrites.
            print("run %d: removal %.3f s, deletes.json %d bytes" % (
                n + 1, figures["removal (lock held)"][-1], (w.server.data / "deletes.json").stat().st_size))
        print("%d runs, %d CPUs usable; seconds        min   median      max" % (
            args.runs, len(os.sched_getaffinity(0))))
        for k, v in figures.items():
            print("%-28s %8.3f %8.3f %8.3f" % (k, min(v), statistics.median(v), max(v)))
        med = statistics.median(figures["removal (lock held)"])
        print("removal of %d songs: median %.3f s (goal < %.1f s)" % (ALBUMS * SONGS, med, GOAL))
        return 0 if med < GOAL else 1
    except AssertionError as e:
        print("run failed:", e)
        return 2
    finally:
        w.stop()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
