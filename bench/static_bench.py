#!/usr/bin/python3
"""Static files: requests per second for a small gzip-accepting JavaScript file, groovance-server vs nginx.

The same ~2 KB app.js is served by groovance-server (from $GROOVANCE_CODE/app/public, compressed
once into its in-memory cache) and by nginx in two ways:

  nginx gzip_static  app.js.gz made once beside the file, open_file_cache on: like the server,
                     nothing is compressed per request. This is the reference for the goal.
  nginx gzip 9       `gzip on; gzip_comp_level 9`: compresses every answer, shown for scale.

Each gets a short warm-up, then `wrk -t2 -c64 -d10s --latency -H 'Accept-Encoding: gzip'` over
keep-alive connections. wrk runs on the same machine and shares its cores with the server it
measures. Goal: server >= 0.5x nginx gzip_static requests/sec. Exit status 0 when met, 1 when
missed, 2 when the run itself failed.

    /usr/bin/python3 bench/static_bench.py [--server build/bin/groovance-server] [--duration 10]
"""

import argparse
import gzip
import http.client
import os
import re
import subprocess
import sys
import tempfile

from relay_bench import WORK, BenchError, Nginx, Server, exit_on_sigterm, find_server, server_environment

WRK = "/usr/bin/wrk"
GOAL = 0.5


def app_js(size=2048):
    """About 2 KB of front-end-looking code: names recur as in a real bundle, so it compresses about 2-3x."""
    import random

    rng = random.Random(7)  # the same file every run
    words = ["state", "items", "album", "artist", "title", "track", "queue", "render", "send", "row", "node",
             "list", "wish", "cover", "year", "disc", "play", "pause", "next", "prev", "index", "length"]
    out = "'use strict';\n"
    n = 0
    while len(out) < size:
        a, b, c = rng.sample(words, 3)
        out += (f"function {a}{n}({b},{c}){{const x{n}={b}.{c}?.[{rng.randrange(1000)}]??'{rng.getrandbits(40):x}';"
                f"return {c}.{a}(x{n},{rng.randrange(100000)})}}\n")
        n += 1
    return out.encode()


def check_answer(port, body):
    """The file comes back gzip-encoded and decodes to what is on disk; returns the encoded size."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        c.request("GET", "/app.js", headers={"Accept-Encoding": "gzip"})
        r = c.getresponse()
        data = r.read()
        encoding = r.getheader("Content-Encoding")
    finally:
        c.close()
    if r.status != 200 or encoding != "gzip" or gzip.decompress(data) != body:
        raise BenchError(f"port {port}: /app.js answered {r.status}, Content-Encoding {encoding}, {len(data)} bytes")
    return len(data)


UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3}


def millis(number, unit):
    return float(number) * UNITS[unit]


def run_wrk(url, threads, connections, seconds):
    cmd = [WRK, f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--latency", "-H", "Accept-Encoding: gzip", url]
    r = subprocess.run(cmd, capture_output=True, text=True)
    out = r.stdout
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    lat = re.search(r"Latency\s+([\d.]+)(us|ms|s)\s+([\d.]+)(us|ms|s)\s+([\d.]+)(us|ms|s)", out)
    if r.returncode != 0 or not rps or not lat:
        raise BenchError(f"wrk {url}: exit {r.returncode}\n{out}{r.stderr}")
    pct = {p: millis(n, u) for p, n, u in re.findall(r"^\s+(50|75|90|99)%\s+([\d.]+)(us|ms|s)", out, re.M)}
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return {
        "rps": float(rps.group(1)),
        "avg": millis(lat.group(1), lat.group(2)),
        "max": millis(lat.group(5), lat.group(6)),
        "p50": pct.get("50"),
        "p99": pct.get("99"),
        "errors": sum(map(int, errors.groups())) if errors else 0,
        "bad": int(bad.group(1)) if bad else 0,
    }


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--server", help="groovance-server binary (default: build-bench, then build)")
    p.add_argument("--duration", type=int, default=10, help="seconds per wrk run (default 10)")
    p.add_argument("--warmup", type=int, default=2, help="seconds of unmeasured wrk before each run (default 2)")
    p.add_argument("--threads", type=int, default=2, help="wrk threads (default 2)")
    p.add_argument("--connections", type=int, default=64, help="wrk connections (default 64)")
    args = p.parse_args()
    exit_on_sigterm()
    try:
        binary = find_server(args.server)
        os.makedirs(WORK, exist_ok=True)
        with tempfile.TemporaryDirectory(prefix="static-", dir=WORK) as root:
            return run(binary, root, args)
    except BenchError as e:
        print(f"static_bench: {e}", file=sys.stderr)
        return 2


def run(binary, root, args):
    os.chmod(root, 0o755)  # nginx started as root reads the files as its unprivileged worker user
    # The server is not asked anything of Navidrome here; the variables only need to be present.
    env = server_environment(root, "http://127.0.0.1:9", os.path.join(root, "navidrome.db"))
    public = os.path.join(env["GROOVANCE_CODE"], "app", "public")
    body = app_js()
    with open(os.path.join(public, "app.js"), "wb") as f:
        f.write(body)
    with open(os.path.join(public, "app.js.gz"), "wb") as f:
        f.write(gzip.compress(body, 9))
    open(env["NAVIDROME_DB"], "wb").close()

    cpus = len(os.sched_getaffinity(0))
    http_block = f"""    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
    keepalive_timeout 120s;
    types {{ text/javascript js; }}
    gzip_vary on;
    server {{
        listen 127.0.0.1:@PORT1@ backlog=1024;
        root {public};
        gzip_static on;
        open_file_cache max=64;
        open_file_cache_valid 60s;
        etag on;
    }}
    server {{
        listen 127.0.0.1:@PORT2@ backlog=1024;
        root {public};
        gzip on;
        gzip_types *;
        gzip_comp_level 9;
        gzip_min_length 0;
    }}"""

    results = {}
    sizes = {}
    with Nginx(root, http_block, workers=cpus, ports=2) as nginx, Server(binary, env) as server:
        targets = [
            ("groovance-server", server.port),
            ("nginx gzip_static", nginx.ports[0]),
            ("nginx gzip 9", nginx.ports[1]),
        ]
        for name, port in targets:
            sizes[name] = check_answer(port, body)
        for name, port in targets:
            url = f"http://127.0.0.1:{port}/app.js"
            if args.warmup > 0:
                run_wrk(url, args.threads, args.connections, args.warmup)
            results[name] = w = run_wrk(url, args.threads, args.connections, args.duration)
            print(f"{name:18s} {w['rps']:9.0f} req/s", flush=True)

    reference = results["nginx gzip_static"]["rps"]
    ratio = results["groovance-server"]["rps"] / reference
    print()
    print(f"static benchmark: /app.js, {len(body)} bytes ({sizes['groovance-server']} gzipped by the server, "
          f"{sizes['nginx gzip_static']} by gzip -9)")
    print(f"  wrk -t{args.threads} -c{args.connections} -d{args.duration}s, keep-alive, Accept-Encoding: gzip")
    print(f"  {cpus} CPUs, shared by wrk, nginx ({cpus} workers) and the server: wrk takes its share from "
          "whichever server it measures")
    print(f"  {'':18s} {'req/s':>9s} {'avg ms':>8s} {'p50 ms':>8s} {'p99 ms':>8s} {'max ms':>8s}  errors")
    for name, w in results.items():
        fmt = lambda v: f"{v:8.2f}" if v is not None else f"{'?':>8s}"  # noqa: E731
        print(f"  {name:18s} {w['rps']:9.0f} {fmt(w['avg'])} {fmt(w['p50'])} {fmt(w['p99'])} {fmt(w['max'])}  "
              f"{w['errors'] + w['bad']}")
    print(f"  ratio  {ratio:.2f}x nginx gzip_static   goal >= {GOAL:.2f}x   {'met' if ratio >= GOAL else 'MISSED'}")
    gz9 = results["nginx gzip 9"]["rps"]
    print(f"         {results['groovance-server']['rps'] / gz9:.2f}x nginx gzip 9 (compressing every answer)")
    failed = any(w["errors"] or w["bad"] for w in results.values())
    if failed:
        print("  some requests failed (socket errors or non-2xx answers): the figures are not comparable")
    return 1 if ratio < GOAL or failed else 0


if __name__ == "__main__":
    sys.exit(main())
