#!/usr/bin/python3
"""Lighthouse 12 on the web interface: performance, accessibility and best practices.

The real groovance-server serves this checkout's app/public, signed in as the owner, over the
Navidrome stand-in with a small library of short songs made by FFmpeg and over the catalogue
stand-in. bench/audit/audit.mjs runs Lighthouse (npm lighthouse@12.2.3, installed into
bench/audit/node_modules on the first run) in Debian's chromium, with the mobile and the desktop
preset, on each page given (default: home, a library album, the library's search and the
catalogue's search). Goal on every page and preset: accessibility >= 95, best practices >= 95,
performance >= 90. Exit 0 when met, 1 when missed, 2 when the run failed. The full reports are kept
in /tmp/groovance-bench/lighthouse/.

    /usr/bin/python3 bench/audit_bench.py [--server build/bin/groovance-server] [PATH ...]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import urllib.parse
import urllib.request

from api_bench import catalogue_environment, start_catalogue, start_navidrome
from relay_bench import (WORK, BenchError, Server, creds_for, exit_on_sigterm, find_server,
    server_environment, stop_process)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
AUDIT = os.path.join(ROOT, "bench", "audit")
REPORTS = os.path.join(WORK, "lighthouse")
GOALS = {"accessibility": 95, "bestPractices": 95, "performance": 90}
ALBUMS = [("Marta Vell", "Harbour Lights", ["Harbour Lights", "Salt Roads", "Night Ferry"]),
          ("Solenne", "Déjà Vu", ["Déjà Vu", "Ailleurs", "Le Quai"])]


def make_music(folder):
    """Two albums of three 3-second songs, tagged, as Artist/Album/NN Title.mp3."""
    for artist, album, titles in ALBUMS:
        d = os.path.join(folder, artist, album)
        os.makedirs(d, exist_ok=True)
        for n, title in enumerate(titles, 1):
            subprocess.run(["/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                            f"sine=frequency={220 * n}:duration=3", "-b:a", "128k",
                            "-metadata", f"title={title}", "-metadata", f"artist={artist}",
                            "-metadata", f"album_artist={artist}", "-metadata", f"album={album}",
                            "-metadata", f"track={n}", "-metadata", "date=2024",
                            os.path.join(d, f"{n:02d} {title}.mp3")], check=True)


def subsonic(base, creds, method, **query):
    q = dict(creds, v="1.16.1", c="bench", f="json", **query)
    url = f"{base}/nd/rest/{method}?" + urllib.parse.urlencode(q)
    return json.loads(urllib.request.urlopen(url, timeout=10).read())["subsonic-response"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server")
    parser.add_argument("paths", nargs="*")
    args = parser.parse_args()
    exit_on_sigterm()
    binary = find_server(args.server)
    if not os.path.isdir(os.path.join(AUDIT, "node_modules", "lighthouse")):
        subprocess.run(["npm", "ci", "--no-audit", "--no-fund"], cwd=AUDIT, check=True)
    os.makedirs(WORK, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=WORK) as root:
        os.makedirs(os.path.join(root, "music"))
        make_music(os.path.join(root, "music"))
        nd, nd_url, nd_db = start_navidrome(root)
        cat, cat_url = start_catalogue()
        try:
            return run(binary, root, nd_url, nd_db, cat_url, args)
        finally:
            stop_process(cat)
            stop_process(nd)


def run(binary, root, nd_url, nd_db, cat_url, args):
    env = server_environment(root, nd_url, nd_db)
    env["GROOVANCE_CODE"] = ROOT  # this checkout's web interface
    env.update(catalogue_environment(cat_url))
    creds = creds_for("owner", "owner-password")
    with Server(binary, env) as server:
        base = server.url("").rstrip("/")
        paths = args.paths
        if not paths:
            albums = subsonic(base, creds, "getAlbumList2", type="alphabeticalByName", size="5")
            album = (albums.get("albumList2") or {}).get("album") or []
            if not album:
                raise BenchError(f"the stand-in lists no album: {albums}")
            paths = ["/", f"/library/album/{album[0]['id']}", "/library/search?q=harbour", "/search?q=Harbour"]
        out = subprocess.run(["node", os.path.join(AUDIT, "audit.mjs"), base, json.dumps(creds), REPORTS, *paths],
                             capture_output=True, text=True, timeout=900)
        if out.returncode != 0:
            raise BenchError("audit.mjs failed:\n" + out.stderr[-3000:])
    rows = [json.loads(line) for line in out.stdout.splitlines() if line.startswith("{")]
    met = True
    print(f"{'preset':8s} {'page':44s} {'perf':>5s} {'a11y':>5s} {'best':>5s}  below 0.9")
    for r in rows:
        ok = all(r[k] >= v for k, v in GOALS.items())
        met &= ok
        print(f"{r['preset']:8s} {r['path'][:44]:44s} {r['performance']:5d} {r['accessibility']:5d} "
              f"{r['bestPractices']:5d}  {' '.join(r['below'][:6])}{'' if ok else '   MISSED'}")
    print(f"goals (performance >= 90, accessibility >= 95, best practices >= 95): {'met' if met else 'MISSED'}; "
          f"reports in {REPORTS}")
    return 0 if met else 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BenchError as e:
        print(f"audit_bench: {e}", file=sys.stderr)
        sys.exit(2)
