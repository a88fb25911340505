#!/usr/bin/python3
"""import/match.py on a 30-track album: wall time of one `match` run, as the server runs it.

The album folder holds 30 short files, FLAC and MP3 in turn, each a sine (2 to 31 seconds, mono,
8 kHz), tagged the way real uploads are, some of them wrongly:

  1-10   title and track number right
  11-15  a misspelt title, the right track number
  16-20  the right title, a wrong track number
  21-25  no tags, "NN Title" file names
  26-28  no tags, meaningless names: only their lengths tell them apart
  29-30  misspelt titles, no numbers, no catalogue length: paired by order

The files are made once with FFmpeg below /tmp/groovance-bench/match/ and reused. Each run pipes the
track list (as the server writes it) into `/usr/bin/python3 import/match.py match <folder>` and
checks that every file went to its own track. Prints min / median / max over --runs (default 5)
after one unmeasured warm-up run.

Goal: median < 1 s (the matcher runs while the user waits for "finish"). Exit 0 when met, 1 when
missed, 2 when the run failed (no FFmpeg, a wrong pairing, a failing matcher).

    /usr/bin/python3 bench/match_bench.py [--runs 5]
"""

import argparse
import collections
import concurrent.futures
import hashlib
import json
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(ROOT, "import", "match.py")
FOLDER = "/tmp/groovance-bench/match"
GOAL = 1.0  # seconds, median
TITLES = ["Overture", "Morning Light", "Paper Boats", "Riverside", "Glass House", "Northern Line",
          "Slow Burn", "Echo Park", "Half Moon", "Static", "Lantern", "Blue Hour", "Copper Sky",
          "Harbour", "Wildfire", "Undertow", "Satellite", "Lighthouse", "Nightswim", "Orchard",
          "Salt and Stone", "Daydream", "Cold Water", "Parallel", "Homeward", "Interlude",
          "Reprise", "Afterglow", "Last Dance", "Coda"]


def typo(title):
    return title[:-1] + "x"


def plan():
    """(file name, seconds, ffmpeg metadata) per track, and the track list given to the matcher."""
    files, tracks = [], []
    for k, title in enumerate(TITLES, start=1):
        ext = "flac" if k % 2 else "mp3"
        seconds = {26: 7, 27: 15, 28: 23}.get(k, k + 1)  # real songs differ by more than 1 s
        meta = {}
        name = f"file{k:02}.{ext}"
        if k <= 10:
            meta = {"title": title, "track": f"{k}/30"}
        elif k <= 15:
            meta = {"title": typo(title), "track": str(k)}
        elif k <= 20:
            meta = {"title": title, "track": str(31 - k)}
        elif k <= 25:
            name = f"{k:02} {title}.{ext}"
        elif k <= 28:
            name = f"untitled {chr(ord('a') + 30 - k)}.{ext}"  # names sort against the order
        else:
            meta = {"title": typo(title)}
        files.append((name, seconds, meta))
        tracks.append({"i": k - 1, "n": k, "title": title, "artist": "The Band",
                       "isrc": None, "duration": None if k > 28 else seconds})
    return files, {"total": len(TITLES), "tracks": tracks}


def make(folder, name, seconds, meta):
    path = os.path.join(folder, name)
    if os.path.exists(path):
        return
    codec = ["-c:a", "flac"] if name.endswith(".flac") else ["-c:a", "libmp3lame", "-b:a", "32k"]
    tags = [x for key, value in meta.items() for x in ("-metadata", f"{key}={value}")]
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                    f"sine=frequency=440:duration={seconds}:sample_rate=8000", "-ac", "1",
                    *codec, *tags, "-y", path + ".part." + name.rsplit(".", 1)[1]], check=True)
    os.rename(path + ".part." + name.rsplit(".", 1)[1], path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()

    files, wanted = plan()
    # One folder per plan, so files made for an older plan are never taken for this one's.
    folder = os.path.join(FOLDER, hashlib.sha1(json.dumps(files).encode()).hexdigest()[:12])
    os.makedirs(folder, exist_ok=True)
    try:
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            for f in [pool.submit(make, folder, *entry) for entry in files]:
                f.result()
    except (OSError, subprocess.CalledProcessError) as e:
        print(f"could not make the files: {e}", file=sys.stderr)
        return 2

    data = json.dumps(wanted).encode()
    expected = {name: k for k, (name, _, _) in enumerate(files)}
    times, answer = [], None
    for run in range(args.runs + 1):
        start = time.perf_counter()
        p = subprocess.run(["/usr/bin/python3", SCRIPT, "match", folder], input=data,
                           capture_output=True)
        elapsed = time.perf_counter() - start
        if p.returncode != 0:
            print(f"the matcher failed: {p.stderr.decode().strip()}", file=sys.stderr)
            return 2
        answer = json.loads(p.stdout)
        if run:
            times.append(elapsed)

    got = {m["file"]: m["i"] for m in answer["files"]}
    if got != expected or answer["left"]:
        wrong = sorted(n for n in expected if got.get(n) != expected[n])
        print(f"wrong pairing: {wrong}, left {answer['left']}", file=sys.stderr)
        return 2
    hows = collections.Counter(m["how"] for m in answer["files"])
    median = statistics.median(times)
    print(f"match.py, 30 files ({', '.join(f'{n} {h}' for h, n in sorted(hows.items()))}), "
          f"{len(times)} runs: min {min(times) * 1000:.0f} ms, median {median * 1000:.0f} ms, "
          f"max {max(times) * 1000:.0f} ms (goal: median < {GOAL * 1000:.0f} ms)")
    return 0 if median < GOAL else 1


if __name__ == "__main__":
    sys.exit(main())
