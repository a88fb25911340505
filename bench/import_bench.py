#!/usr/bin/python3
"""The whole import road for a 12-song album of FLAC files of about 4 minutes: upload, matching,
beets (which finds the album in the MusicBrainz stand-in), conversion to 256k MP3, filing, and
Navidrome (its stand-in, watching the folder) listing all 12 songs. Each run starts anew from an
empty library. Against it: FFmpeg alone converting the same 12 files, as many at once as there are
cores (what the worker does too).

    GROOVANCE_BIN=build/bin /usr/bin/python3 bench/import_bench.py [--runs 3]

Prints min / median / max of each step over the runs. Goal: the worker's conversion within 1.25×
FFmpeg alone (median), and Navidrome listing the album within 5 s of its filing. Exit 0 when met,
1 when missed, 2 when a run failed.
"""

import argparse
import concurrent.futures
import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from road import Road, catalogue_album  # noqa: E402

ALBUM = 302  # Harbour Lights: 12 songs of 2:56 to 4:14


def make_files(folder, album):
    files = {}

    def one(n, track):
        name = "%02d %s.flac" % (n, track["title"])
        path = os.path.join(folder, name)
        if not os.path.exists(path):
            subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                            "sine=frequency=%d:duration=%d:sample_rate=44100" % (200 + 40 * n,
                                                                               track["duration"]),
                            "-ac", "2", "-metadata", "title=" + track["title"],
                            "-metadata", "artist=" + album["artist"]["name"],
                            "-metadata", "album=" + album["title"], "-metadata", "track=%d" % n,
                            "-c:a", "flac", path + ".tmp.flac"], check=True)
            os.rename(path + ".tmp.flac", path)
        return name, path
    tracks = album["tracks"]["data"]
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
        for name, path in pool.map(lambda p: one(*p), enumerate(tracks, 1)):
            files[name] = path
    return files


def ffmpeg_alone(files, out):
    def one(path):
        dest = os.path.join(out, os.path.basename(path) + ".mp3")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", path, "-map", "0:a:0",
                        "-c:a", "libmp3lame", "-b:a", "256k", dest], check=True)
    start = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
        list(pool.map(one, files.values()))
    return time.perf_counter() - start


def one_run(base, files):
    road = Road(base).start()
    try:
        times = {}
        album_dir = None
        seen = {}

        def watch():
            while "nd" not in seen:
                if album_dir and "folder" not in seen and os.path.isdir(album_dir):
                    seen["folder"] = time.perf_counter()
                found = road.navidrome_album("Harbour Lights", timeout=0.05)
                if found and found.get("songCount") == len(files):
                    seen["nd"] = time.perf_counter()
                time.sleep(0.05)

        album_dir = os.path.join(road.library["music"], "Marta Vell", "Harbour Lights")
        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        start = time.perf_counter()
        job = road.call("POST", "/api/imports", json={"albumId": ALBUM})
        from urllib.parse import quote
        for name, path in files.items():
            with open(path, "rb") as f:
                r = road.server.request("PUT", "/api/imports/%s/file?name=%s&of=%d" % (
                    job["id"], quote(name, safe=""), len(files)), road.owner, data=f)
            assert r.status_code == 200, r.text
        uploaded = time.perf_counter()
        finished = road.call("POST", "/api/imports/%s/finish" % job["id"])
        matched = time.perf_counter()
        assert finished["state"] == "importing", finished
        done = road.wait_job(job["id"], timeout=600)
        judged = time.perf_counter()
        assert done["state"] == "in_library", done
        watcher.join(60)
        log = road.worker_log.read_text()
        steps = dict((k, float(v)) for k, v in re.findall(r"(beets|converting|filing) ([\d.]+) s", log))
        times = {
            "upload": uploaded - start,
            "match": matched - uploaded,
            "beets": steps.get("beets", 0.0),
            "conversion": steps.get("converting", 0.0),
            "filing": steps.get("filing", 0.0),
            "filed (after matching)": seen.get("folder", judged) - matched,
            "Navidrome lists it (after filing)": seen.get("nd", judged) - seen.get("folder", judged),
            "server says In your library (after filing)": judged - seen.get("folder", judged),
            "whole road (to Navidrome)": seen.get("nd", judged) - start,
        }
        if ("skip " + road.library["ready"]) in open(road.library["beetsLog"]).read():
            times["note: beets skipped, catalogue tags used"] = 1.0
        return times
    finally:
        road.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    cache = Path(tempfile.gettempdir()) / "groovance-import-bench"
    cache.mkdir(exist_ok=True)
    with tempfile.TemporaryDirectory() as base:
        probe = Road(Path(base) / "probe")
        album = catalogue_album(probe, ALBUM)
        probe.stop()
        files = make_files(str(cache), album)
        size = sum(os.path.getsize(p) for p in files.values())
        seconds = sum(t["duration"] for t in album["tracks"]["data"])
        print("album: %d FLAC files, %.0f MB, %.1f minutes of audio; %d cores" % (
            len(files), size / 1e6, seconds / 60, os.cpu_count()))
        results, alone = [], []
        for run in range(args.runs):
            results.append(one_run(Path(base) / ("run%d" % run), files))
            out = Path(base) / ("ffmpeg%d" % run)
            out.mkdir()
            alone.append(ffmpeg_alone(files, str(out)))
        print("%-45s %8s %8s %8s" % ("step (seconds)", "min", "median", "max"))
        for key in results[0]:
            values = [r.get(key, 0.0) for r in results]
            print("%-45s %8.2f %8.2f %8.2f" % (key, min(values), statistics.median(values),
                                               max(values)))
        print("%-45s %8.2f %8.2f %8.2f" % ("FFmpeg alone, same files, parallel", min(alone),
                                           statistics.median(alone), max(alone)))
        conv = statistics.median(r["conversion"] for r in results)
        ratio = conv / statistics.median(alone)
        print("conversion in the worker / FFmpeg alone: %.2f" % ratio)
        listed = max(r["Navidrome lists it (after filing)"] for r in results)
        met = ratio <= 1.25 and listed <= 5
        print("goal (conversion ≤ 1.25× FFmpeg alone, Navidrome ≤ 5 s): %s" % ("met" if met else "missed"))
        return 0 if met else 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (AssertionError, OSError, subprocess.CalledProcessError) as e:
        print("import_bench: the run failed: %s" % e, file=sys.stderr)
        sys.exit(2)
