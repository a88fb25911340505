#!/usr/bin/python3
"""Catalogue pages answered from a warm cache: requests per second and latency.

Two pages of the companion server, each asked with wrk over keep-alive connections by a signed-in
caller (the identity is cached after the first request, the catalogue answer after the first fetch):

  search      GET /api/search?q=...: 8 artists, 16 albums and 10 songs from the (cached) catalogue,
              the 16 albums marked in or not in the library against an index of 10,000 artists
              (half of the 16 are there).
  album page  GET /api/album/<id>: a 20-track album whose folder holds 20 files, so every request
              reads that folder and matches 20 titles to 20 file names.

The catalogue is standins/catalogue (answers injected with its control API), Navidrome is
standins/navidrome; everything runs on this machine and wrk shares its cores with the server.
Goal: search p99 below 10 ms. Exit 0 when met, 1 when missed, 2 when the run failed.

    /usr/bin/python3 bench/api_bench.py [--server build-bench/bin/groovance-server] [--duration 10]
"""

import argparse
import json
import os
import re
import secrets
import sqlite3
import subprocess
import sys
import tempfile
import urllib.request

from relay_bench import (WORK, BenchError, Server, creds_for, exit_on_sigterm, find_server, free_port,
    server_environment, stop_process, wait_for_port)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WRK = "/usr/bin/wrk"
ARTISTS = 10_000
GOAL_P99_MS = 10.0


def start_navidrome(root):
    port = free_port()
    data, music = os.path.join(root, "nd"), os.path.join(root, "music")
    os.makedirs(data, exist_ok=True)
    env = dict(os.environ, ND_PORT=str(port), ND_ADDRESS="127.0.0.1", ND_DATAFOLDER=data, ND_MUSICFOLDER=music,
               ND_AUTHREQUESTLIMIT="100000")
    proc = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "standins", "navidrome", "navidrome.py")], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for_port(port, proc, "navidrome stand-in")
    db = os.path.join(data, "navidrome.db")
    with sqlite3.connect(db) as c:
        c.execute("insert into user (id, user_name, name, email, password, is_admin, created_at, updated_at) "
                  "values (?, 'owner', 'Owner', '', 'owner-password', 1, '2026-01-01', '2026-01-01')",
                  (secrets.token_hex(11),))
    return proc, f"http://127.0.0.1:{port}", db


def start_catalogue():
    proc = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "standins", "catalogue", "catalogue.py")],
                            env=dict(os.environ, CATALOGUE_PORT="0"), stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    prefix = "catalogue stand-in listening on "
    if not line.startswith(prefix):
        raise BenchError("catalogue stand-in did not start")
    return proc, line[len(prefix):].strip()


CATALOGUE_PATHS = {"GROOVANCE_DEEZER_API": "/deezer", "GROOVANCE_SPOTIFY_API": "/spotify/v1",
                   "GROOVANCE_SPOTIFY_TOKEN": "/spotify/api/token", "GROOVANCE_LRCLIB_API": "/lrclib",
                   "GROOVANCE_GENIUS_API": "/genius", "GROOVANCE_GENIUS_WEB": "/genius-web"}
CATALOGUE_KEYS = {"SPOTIFY_CLIENT_ID": "standin-id", "SPOTIFY_CLIENT_SECRET": "standin-secret",
                  "GENIUS_ACCESS_TOKEN": "standin-genius"}


def catalogue_environment(base):
    """The server's variables that point it at the catalogue stand-in at base, with its keys."""
    return dict({name: base + path for name, path in CATALOGUE_PATHS.items()}, **CATALOGUE_KEYS)


def rule(base, **body):
    req = urllib.request.Request(base + "/_control/rule", data=json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json"})
    urllib.request.urlopen(req, timeout=5).read()


def album(i, artist, tracks=0):
    a = {"id": 900000 + i, "title": f"Record Number {i}", "artist": {"id": 800000 + i, "name": artist},
         "cover_xl": f"http://img/{i}.jpg", "cover_medium": f"http://img/{i}s.jpg", "release_date": "2001-02-03",
         "record_type": "album", "nb_tracks": tracks or 11}
    if tracks:
        a["tracks"] = {"data": [{"id": 700000 + n, "title": f"Song Title Number {n + 1}", "duration": 200,
                                 "artist": {"name": artist}, "album": {"id": a["id"]}} for n in range(tracks)]}
        a["genres"] = {"data": [{"name": "Pop"}]}
    return a


def wrk(url, header, duration):
    out = subprocess.run([WRK, "-t2", "-c16", f"-d{duration}s", "--latency", "-H", header, url],
                         capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p = {}
    for pct, value, unit in re.findall(r"^\s+(50|99)%\s+([\d.]+)(us|ms|s)$", out, re.M):
        p[pct] = float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if non2xx:
        raise BenchError(f"{non2xx.group(1)} failed answers from {url}")
    return rps, p["50"], p["99"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server")
    parser.add_argument("--duration", type=int, default=10)
    args = parser.parse_args()
    exit_on_sigterm()
    binary = find_server(args.server)
    os.makedirs(WORK, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=WORK) as root:
        nd, nd_url, nd_db = start_navidrome(root)
        cat, cat_url = start_catalogue()
        try:
            return run(binary, root, nd_url, nd_db, cat_url, args)
        finally:
            stop_process(cat)
            stop_process(nd)


def run(binary, root, nd_url, nd_db, cat_url, args):
    env = server_environment(root, nd_url, nd_db)
    env.update(GROOVANCE_DEEZER_API=cat_url + "/deezer", GROOVANCE_SPOTIFY_API=cat_url + "/spotify/v1")
    music = json.load(open(env["GROOVANCE_LIBRARIES"]))["Libraries"]["main"]["music"]
    for i in range(ARTISTS):
        os.makedirs(os.path.join(music, f"Artist {i:05d}", f"Record Number {i}"), exist_ok=True)
    page = album(0, "Artist 00000", tracks=20)
    folder = os.path.join(music, "Artist 00000", "Record Number 0")
    for n in range(20):
        open(os.path.join(folder, f"{n + 1:02d} Song Title Number {n + 1}.flac"), "w").close()

    # 16 albums: the even ones by artists whose folders exist, the odd ones by unknown artists.
    albums = [album(i * 600, f"Artist {i * 600:05d}" if i % 2 == 0 else f"Stranger {i}") for i in range(16)]
    rule(cat_url, path="/deezer/search/album", json={"data": albums})
    rule(cat_url, path="/deezer/search/artist", json={"data": [{"id": i, "name": f"Artist {i}"} for i in range(8)]})
    rule(cat_url, path="/deezer/search", json={"data": [{"id": i, "title": f"Song {i}", "duration": 180,
                                                         "artist": {"name": "A"}, "album": {"id": 1, "title": "B"}}
                                                        for i in range(10)]})
    rule(cat_url, path=f"/deezer/album/{page['id']}", json=page)

    creds = creds_for("owner", "owner-password")
    header = "X-Groovance: " + json.dumps(creds)
    with Server(binary, env) as server:
        search_url = server.url("/api/search?q=record")
        page_url = server.url(f"/api/album/{page['id']}")
        for url in (search_url, page_url):
            req = urllib.request.Request(url, headers={"X-Groovance": json.dumps(creds)})
            body = json.loads(urllib.request.urlopen(req, timeout=10).read())
            if url == search_url:
                marked = [a["inLibrary"] for a in body["albums"]]
                if marked != [i % 2 == 0 for i in range(16)]:
                    raise BenchError(f"wrong library marks: {marked}")
            elif body["haveCount"] != 20:
                raise BenchError(f"album page holds {body['haveCount']} of 20")
        results = {}
        for name, url in (("search", search_url), ("album page", page_url)):
            results[name] = wrk(url, header, args.duration)
            rps, p50, p99 = results[name]
            print(f"{name:10s}  {rps:9.0f} req/s   p50 {p50:.2f} ms   p99 {p99:.2f} ms", flush=True)
    p99 = results["search"][2]
    print(f"search p99 {p99:.2f} ms (goal < {GOAL_P99_MS:.0f} ms): {'met' if p99 < GOAL_P99_MS else 'MISSED'}")
    return 0 if p99 < GOAL_P99_MS else 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BenchError as e:
        print(f"api_bench: {e}", file=sys.stderr)
        sys.exit(2)
