#!/usr/bin/python3
"""The web interface over a large library: first cover, scrolling the artists, search as you type,
and the gap between two songs.

The real groovance-server serves this checkout's app/public, signed in as the Navidrome admin
(the session is put in localStorage), over the Navidrome stand-in seeded by
standins/navidrome/seed.py with 10,000 albums / 100,000 songs by 2,000 artists; every song row
points at one of a few 2-second MP3s. bench/library_bench.mjs drives Debian's chromium through
playwright-core (tests/browser/node_modules) and prints one JSON line of figures:

  first cover   navigation start to the first shelf cover loaded on the home page, fresh
                browser context (cold cache) each load, median of --loads
  artists       /library/artists scrolled top to bottom with mouse.wheel steps: the share of
                requestAnimationFrame intervals over 1.5 frame times, and the longest one
  search        /library/search: last keystroke to the results on screen, for a few queries
  gap on next   the click on "next" to the next song's currentTime > 0
  gap at end    the "ended" of one song to the next one's first advance

Goals: first cover < 1.5 s, dropped frames <= 5%, search < 300 ms (worst), gap < 300 ms on next
and < 100 ms at a natural end (worst of the runs). Exit 0 when met, 1 when missed, 2 when the
run failed.

    /usr/bin/python3 bench/library_bench.py [--server build/bin/groovance-server] [--loads 5] [--gaps 5]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

from relay_bench import (WORK, BenchError, Server, creds_for, exit_on_sigterm, find_server, free_port,
    server_environment, stop_process, wait_for_port)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(ROOT, "bench", "library_bench.mjs")
ARTISTS, ALBUMS, SONGS = 2000, 10_000, 100_000
PASSWORD = "library-bench"
GOALS = {"first cover": 1500.0, "dropped": 5.0, "search": 300.0, "gap next": 300.0, "gap end": 100.0}


def start_navidrome(root):
    """The stand-in over a freshly seeded large library; returns (process, url, database)."""
    data, music = os.path.join(root, "nd"), os.path.join(root, "music")
    os.makedirs(data, exist_ok=True)
    started = time.monotonic()
    seeded = subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "standins", "navidrome", "seed.py"),
                             "--data", data, "--music", music, "--artists", str(ARTISTS), "--albums", str(ALBUMS),
                             "--songs", str(SONGS), "--admin-password", PASSWORD],
                            capture_output=True, text=True)
    if seeded.returncode != 0:
        raise BenchError("seed.py failed:\n" + seeded.stderr[-2000:])
    print(f"seeded {ARTISTS} artists, {ALBUMS} albums, {SONGS} songs in {time.monotonic() - started:.1f} s",
          flush=True)
    port = free_port()
    env = dict(os.environ, ND_PORT=str(port), ND_ADDRESS="127.0.0.1", ND_DATAFOLDER=data, ND_MUSICFOLDER=music,
               ND_AUTHREQUESTLIMIT="0")
    proc = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "standins", "navidrome", "navidrome.py")],
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for_port(port, proc, "navidrome stand-in", timeout=120)
    return proc, f"http://127.0.0.1:{port}", os.path.join(data, "navidrome.db")


def subsonic(base, creds, method, **query):
    q = dict(creds, v="1.16.1", c="bench", f="json", **query)
    url = f"{base}/nd/rest/{method}?" + urllib.parse.urlencode(q)
    answer = json.loads(urllib.request.urlopen(url, timeout=30).read())["subsonic-response"]
    if answer.get("status") != "ok":
        raise BenchError(f"{method}: {answer}")
    return answer


def median(xs):
    return statistics.median(xs) if xs else float("nan")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server")
    parser.add_argument("--loads", type=int, default=5, help="home page loads for the first cover")
    parser.add_argument("--gaps", type=int, default=5, help="song changes of each kind")
    args = parser.parse_args()
    exit_on_sigterm()
    binary = find_server(args.server)
    os.makedirs(WORK, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=WORK) as root:
        nd, nd_url, nd_db = start_navidrome(root)
        try:
            return run(binary, root, nd_url, nd_db, args)
        finally:
            stop_process(nd)


def run(binary, root, nd_url, nd_db, args):
    env = server_environment(root, nd_url, nd_db)
    env["GROOVANCE_CODE"] = ROOT  # this checkout's web interface
    creds = creds_for("admin", PASSWORD)
    with Server(binary, env) as server:
        base = server.url("").rstrip("/")
        artists = subsonic(base, creds, "getArtists")["artists"].get("index") or []
        count = sum(len(ix.get("artist") or []) for ix in artists)
        if count != ARTISTS:
            raise BenchError(f"the stand-in lists {count} artists, want {ARTISTS}")
        # An album in the middle of the list, with enough songs for every change.
        albums = subsonic(base, creds, "getAlbumList2", type="alphabeticalByName", size="50", offset="5000")
        album = next((a for a in albums["albumList2"].get("album") or [] if a.get("songCount", 0) > args.gaps + 1),
                     None)
        if not album:
            raise BenchError(f"no album with more than {args.gaps + 1} songs near offset 5000")
        config = {"base": base, "session": creds, "album": album["id"], "loads": args.loads, "gaps": args.gaps,
                  "artists": ARTISTS}
        started = time.monotonic()
        out = subprocess.run(["node", SCRIPT, json.dumps(config)], capture_output=True, text=True, timeout=900)
        took = time.monotonic() - started
        if out.returncode != 0:
            raise BenchError("library_bench.mjs failed:\n" + (out.stderr or out.stdout)[-3000:])
    lines = [line for line in out.stdout.splitlines() if line.startswith("{")]
    if not lines:
        raise BenchError("library_bench.mjs printed no figures:\n" + out.stdout[-2000:])
    r = json.loads(lines[-1])
    return report(r, took)


def report(r, took):
    covers, scroll, search = r["covers"], r["scroll"], r["search"]
    figures = {
        "first cover": median(covers),
        "dropped": 100.0 * scroll["dropped"] / max(scroll["frames"], 1),
        "search": max(q["ms"] for q in search),
        "gap next": max(r["next"]),
        "gap end": max(r["ends"]),
    }
    met = {k: figures[k] < GOALS[k] if k != "dropped" else figures[k] <= GOALS[k] for k in GOALS}
    mark = lambda k: "met" if met[k] else "MISSED"  # noqa: E731
    print(f"browser run: {took:.1f} s; CPUs usable: {len(os.sched_getaffinity(0))}")
    print(f"first cover   median {figures['first cover']:7.0f} ms   loads: {', '.join(f'{x:.0f}' for x in covers)}"
          f"   goal < {GOALS['first cover']:.0f} ms: {mark('first cover')}")
    print(f"artists       {scroll['rows']} rows, {scroll['steps']} wheel steps, {scroll['frames']} frames "
          f"(frame {scroll['frameMs']:.1f} ms): {scroll['dropped']} dropped = {figures['dropped']:.1f}%, "
          f"longest {scroll['longest']:.0f} ms   goal <= 5%: {mark('dropped')}")
    ms = [q["ms"] for q in search]
    print(f"search        median {median(ms):7.0f} ms, worst {max(ms):.0f} ms   "
          + f"goal < {GOALS['search']:.0f} ms: {mark('search')}")
    for q in search:
        print(f"  {q['q']!r:15s} {q['ms']:5.0f} ms = wait {q['wait']:4.0f} + answer {q['answer']:4.0f} + draw "
              f"{q['draw']:4.0f}{'' if q['found'] else '  (nothing found)'}")
    for key, name, values in (("gap next", "gap on next", r["next"]), ("gap end", "gap at end", r["ends"])):
        print(f"{name:13s} median {median(values):7.0f} ms, worst {max(values):.0f} ms   "
              f"runs: {', '.join(f'{x:.0f}' for x in values)}   goal < {GOALS[key]:.0f} ms: {mark(key)}")
    ok = all(met.values())
    print(f"goals: {'met' if ok else 'MISSED: ' + ', '.join(k for k in GOALS if not met[k])}")
    return 0 if ok else 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (BenchError, subprocess.TimeoutExpired, OSError, KeyError, ValueError) as e:
        print(f"library_bench: {e}", file=sys.stderr)
        sys.exit(2)
