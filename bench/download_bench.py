#!/usr/bin/python3
"""Song download speed: a 50 MB song through GET /dl/album/<id>/0 of a real groovance-server,
fetched by curl into /dev/null, against `cat file > /dev/null` reading the same file, and against
nginx (sendfile on, one worker) serving it to the same curl. The album is the catalogue stand-in's
"Copper Kettle" (320), whose folder holds the one song; the file stays in the page cache, so every
side reads memory. cat makes no network copy at all, so nginx is the yardstick for the goal.

    GROOVANCE_BIN=build-bench/bin /usr/bin/python3 bench/download_bench.py [--mb 50] [--runs 5]

Each side runs as a whole process (its start included), in alternating rounds after one unmeasured
round. Prints MB/s (10^6 bytes) min / median / max of each, curl's own transfer time, and the
medians of the paired ratios. Goal: download >= 0.8x nginx (median of pairs). Exit 0 when met, 1
when missed, 2 when a run failed.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from conftest import Catalogue, Navidrome, Server, header_for  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from relay_bench import Nginx  # noqa: E402

GOAL = 0.8


def timed(argv, **kw):
    start = time.perf_counter()
    out = subprocess.run(argv, capture_output=True, text=True, check=True, **kw)
    return time.perf_counter() - start, out.stdout


def spread(values):
    return "%8.1f %8.1f %8.1f" % (min(values), statistics.median(values), max(values))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=int, default=50)
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    root = Path("/tmp/groovance-bench")
    root.mkdir(parents=True, exist_ok=True)
    base = Path(tempfile.mkdtemp(prefix="download-", dir=root))
    base.chmod(0o755)  # nginx's worker runs as another user
    stops = []
    cat = Catalogue().start()
    nd = Navidrome(base / "nd").start(ND_SCANNER_WATCHERWAIT="0")
    s = Server(base / "server", nd.url, nd.db)
    try:
        s.libraries["main"]["music"] = str(nd.music)
        s.users = {"owner": {"lib": "main", "all": True}}
        owner = nd.add_user("owner", "owner-password", admin=True)
        song = nd.music / "Ferrous Wren" / "Copper Kettle" / "01 Big.flac"
        song.parent.mkdir(parents=True)
        size = args.mb * 1000 * 1000
        with open(song, "wb") as f:
            for _ in range(args.mb):
                f.write(os.urandom(1000 * 1000))
        s.start(**cat.env)
        header = "%s: %s" % next(iter(header_for(owner).items()))
        url = s.url + "/dl/album/320/0"
        curl = ["curl", "-s", "-f", "-o", "/dev/null", "-H", header, "-w", "%{size_download} %{time_total}", url]
        plain = ["sh", "-c", 'cat "$1" > /dev/null', "sh", str(song)]
        http_block = """    sendfile on;
    tcp_nopush on;
    server {
        listen 127.0.0.1:@PORT@;
        location = /song.flac { alias "%s"; types { } default_type audio/flac; }
    }""" % song
        nginx = Nginx(str(base), http_block).__enter__()
        stops.append(nginx.__exit__)
        direct = ["curl", "-s", "-f", "-o", "/dev/null", "-w", "%{size_download} %{time_total}",
                  "http://127.0.0.1:%d/song.flac" % nginx.port]
        assert timed(direct)[1].split()[0] == str(size)
        got = timed(curl)[1].split()
        if int(got[0]) != size:
            print("download gave %s bytes, not %d" % (got[0], size))
            return 2
        timed(plain)
        dl, own, ref, ngx, ratios, to_cat = [], [], [], [], [], []
        for _ in range(args.runs):
            took, out = timed(curl)
            bytes_, total = out.split()
            assert int(bytes_) == size
            dl.append(size / took / 1e6)
            own.append(size / float(total) / 1e6)
            ref.append(size / timed(plain)[0] / 1e6)
            ngx.append(size / timed(direct)[0] / 1e6)
            ratios.append(dl[-1] / ngx[-1])
            to_cat.append(dl[-1] / ref[-1])
        print("%d MB song, %d runs, %d CPUs usable" % (args.mb, args.runs, len(os.sched_getaffinity(0))))
        print("MB/s                              min   median      max")
        print("GET /dl/album/320/0 (curl)   %s" % spread(dl))
        print("  curl's own transfer time   %s" % spread(own))
        print("nginx, sendfile (curl)       %s" % spread(ngx))
        print("cat file > /dev/null         %s" % spread(ref))
        ratio = statistics.median(ratios)
        print("download / cat, median of pairs: %.2f" % statistics.median(to_cat))
        print("download / nginx, median of pairs: %.2f (goal >= %.2f)" % (ratio, GOAL))
        return 0 if ratio >= GOAL else 1
    finally:
        for stop in stops:
            stop()
        s.stop()
        nd.stop()
        cat.stop()
        subprocess.run(["rm", "-rf", str(base)])


if __name__ == "__main__":
    sys.exit(main())
