#!/usr/bin/python3
"""Relay throughput and memory: a 1 GB song fetched straight from nginx and through groovance-server.

nginx stands in for Navidrome and serves the song at /rest/stream.view as audio/mpeg. The same
client (curl, body to /dev/null) fetches it directly and through /nd/rest/stream.view?id=x, in
alternating rounds after one unmeasured warm-up of each, so both see a hot page cache. While the
relay rounds run, the server's VmRSS is sampled every 50 ms.

Goals: relay >= 0.8x direct (median MB/s), and RSS growth (peak during the rounds minus the value
before them) < 16 MB, i.e. the relay streams instead of buffering. Exit status 0 when both are met,
1 when one is missed, 2 when the run itself failed.

The process harness at the top (nginx, the server and its environment) is shared with
static_bench.py.

    /usr/bin/python3 bench/relay_bench.py [--server build/bin/groovance-server] [--rounds 5] [--sendfile off|on]
"""

import argparse
import hashlib
import json
import os
import secrets
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WORK = "/tmp/groovance-bench"  # kept between runs: the 1 GB song is made once
NGINX = "/usr/sbin/nginx"
CURL = "/usr/bin/curl"
SONG_BYTES = 1 << 30
SONG_ID = "x"
SONG_SECONDS = 180.0
MB = 1e6


class BenchError(Exception):
    """The run could not be carried out (as opposed to a goal being missed)."""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, what, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise BenchError(f"{what} exited with status {proc.returncode} before listening")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise BenchError(f"{what} is not listening on port {port} after {timeout:.0f} s")


def vm_rss_kb(pid):
    """The process's resident set in KiB, from /proc; None once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def stop_process(proc, sig=signal.SIGTERM, timeout=10.0):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(sig)
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def nginx_temp_paths(d):
    # Debian's built-in temp paths are under /var/lib/nginx; keep everything in the run folder.
    return "\n".join(
        f"    {name}_temp_path {d}/{name};" for name in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi")
    )


class Nginx:
    """An nginx of our own: `daemon off`, its config, pid and error log in a private folder.

    `http_block` goes inside `http { }`; "@PORT1@", "@PORT2@", ... in it become free ports
    (`ports` of them; "@PORT@" is the first), listed in `self.ports`.
    """

    def __init__(self, root, http_block, workers=1, ports=1):
        self.dir = os.path.join(root, "nginx")
        os.makedirs(self.dir, exist_ok=True)
        self.ports = [free_port() for _ in range(ports)]
        self.port = self.ports[0]
        self.conf = os.path.join(self.dir, "nginx.conf")
        body = http_block.replace("@PORT@", str(self.port))
        for i, port in enumerate(self.ports, 1):
            body = body.replace(f"@PORT{i}@", str(port))
        with open(self.conf, "w") as f:
            f.write(
                "daemon off;\nmaster_process on;\n"
                f"worker_processes {workers};\n"
                f"pid {self.dir}/nginx.pid;\n"
                f"error_log {self.dir}/error.log warn;\n"
                "events { worker_connections 1024; }\n"
                "http {\n    access_log off;\n"
                f"{nginx_temp_paths(self.dir)}\n"
                f"{body}\n}}\n"
            )
        self.proc = None

    def __enter__(self):
        self.proc = subprocess.Popen(
            [NGINX, "-c", self.conf, "-p", self.dir + "/", "-e", self.dir + "/error.log"],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
        )
        try:
            for port in self.ports:
                wait_for_port(port, self.proc, "nginx")
        except BenchError as e:
            err = self.proc.stderr.read().decode(errors="replace") if self.proc.poll() is not None else ""
            self.__exit__()
            raise BenchError(f"{e}\n{err}") from None
        return self

    def __exit__(self, *exc):
        stop_process(self.proc)  # TERM: fast shutdown, the master takes its workers down


def make_navidrome_db(path, songs):
    """A Navidrome database with just the tables the server reads; `songs` maps id -> seconds."""
    if os.path.exists(path):
        os.remove(path)
    db = sqlite3.connect(path)
    db.execute("create table media_file (id text primary key, duration real)")
    db.execute("create table library (id integer primary key, path text)")
    db.execute("create table user (id text)")
    db.executemany("insert into media_file values (?, ?)", songs.items())
    db.commit()
    db.close()


def creds_for(user, password):
    """Subsonic token-scheme credentials, as the web interface keeps them after signing in."""
    salt = secrets.token_hex(3)
    return {"u": user, "s": salt, "t": hashlib.md5((password + salt).encode()).hexdigest()}


def server_environment(root, navidrome_url, navidrome_db):
    """Folders, libraries file and the environment groovance-server needs, all under `root`."""
    code = os.path.join(root, "code")
    os.makedirs(os.path.join(code, "app", "public"), exist_ok=True)
    main = os.path.join(root, "music")
    queue = os.path.join(root, "queue")
    folders = {name: os.path.join(queue, "main", name) for name in ("ready", "asis", "fill", "copy", "add")}
    for d in [main, queue, os.path.join(root, "data"), os.path.join(root, "inbox"), *folders.values()]:
        os.makedirs(d, exist_ok=True)
    libraries = os.path.join(root, "libraries.json")
    with open(libraries, "w") as f:
        json.dump({"Libraries": {"main": {"name": "Groovance", "music": main, **folders}}, "Users": {}}, f)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("GROOVANCE_", "NAVIDROME_"))}
    env.update(
        GROOVANCE_CODE=code,
        GROOVANCE_DATA=os.path.join(root, "data"),
        GROOVANCE_QUEUE=queue,
        GROOVANCE_INBOX=os.path.join(root, "inbox"),
        GROOVANCE_PYTHON="/usr/bin/python3",
        NAVIDROME_URL=navidrome_url,
        NAVIDROME_DB=navidrome_db,
        BEETS_LOCK=os.path.join(root, "beets.lock"),
        GROOVANCE_LIBRARIES=libraries,
        GROOVANCE_PORT=str(free_port()),
    )
    return env


class Server:
    """groovance-server in the given environment; ready once it logs that it listens."""

    def __init__(self, binary, env):
        self.binary = binary
        self.env = env
        self.port = int(env["GROOVANCE_PORT"])
        self.proc = None
        self.output = []
        self.listening = threading.Event()

    def _drain(self):
        want = f"Groovance on 127.0.0.1:{self.port}"
        for raw in self.proc.stdout:
            line = raw.decode(errors="replace").rstrip("\n")
            self.output.append(line)
            del self.output[:-50]
            if want in line:
                self.listening.set()

    def __enter__(self):
        self.proc = subprocess.Popen(
            [self.binary], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT
        )
        threading.Thread(target=self._drain, daemon=True).start()
        deadline = time.monotonic() + 15
        while not self.listening.wait(0.05):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.__exit__()
                tail = "\n".join(self.output[-10:])
                raise BenchError(f"groovance-server did not start (status {self.proc.returncode}):\n{tail}")
        wait_for_port(self.port, self.proc, "groovance-server")
        return self

    def __exit__(self, *exc):
        stop_process(self.proc)

    @property
    def pid(self):
        return self.proc.pid

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"


def find_server(given):
    candidates = [given] if given else [
        os.path.join(REPO, "build-bench", "bin", "groovance-server"),
        os.path.join(REPO, "build", "bin", "groovance-server"),
    ]
    for c in candidates:
        if c and os.path.isfile(c) and os.access(c, os.X_OK):
            return os.path.abspath(c)
    raise BenchError("no groovance-server binary: build it, or pass --server (tried " + ", ".join(candidates) + ")")


def exit_on_sigterm():
    # A SIGTERM to the benchmark still runs the finally blocks that stop nginx and the server.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(2))


# ---------------------------------------------------------------------------------------------


def ensure_song(path):
    """A 1 GiB file of incompressible bytes, made once and reused."""
    if os.path.isfile(path) and os.path.getsize(path) == SONG_BYTES:
        return False
    os.makedirs(os.path.dirname(path), exist_ok=True)
    block = os.urandom(16 << 20)  # repeats every 16 MiB: far beyond any compressor's window
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        for _ in range(SONG_BYTES // len(block)):
            f.write(block)
    os.replace(tmp, path)
    return True


def fetch(url):
    """One GET with curl, the body thrown away. Returns (bytes, seconds)."""
    fmt = "%{http_code} %{size_download} %{time_total} %{content_type}"
    r = subprocess.run([CURL, "-sS", "-o", "/dev/null", "-w", fmt, url], capture_output=True, text=True)
    if r.returncode != 0:
        raise BenchError(f"curl {url}: exit {r.returncode}: {r.stderr.strip()}")
    code, size, seconds, *ctype = r.stdout.split(" ", 3)
    size, seconds = int(size), float(seconds)
    if code != "200" or size != SONG_BYTES or not (ctype and ctype[0].startswith("audio/mpeg")):
        raise BenchError(f"{url}: status {code}, {size} bytes, type {ctype[0] if ctype else '?'}")
    return size, seconds


class RssSampler(threading.Thread):
    def __init__(self, pid, every=0.05):
        super().__init__(daemon=True)
        self.pid, self.every = pid, every
        self.peak = 0
        self.samples = 0
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            kb = vm_rss_kb(self.pid)
            if kb is not None:
                self.peak = max(self.peak, kb)
                self.samples += 1
            self.stopping.wait(self.every)

    def stop(self):
        self.stopping.set()
        self.join()


def busy_until_ms(server):
    """The server's busy-until time (ms since the epoch), or None if it cannot be read."""
    r = subprocess.run([CURL, "-sS", server.url("/api/awake")], capture_output=True, text=True)
    try:
        return int(json.loads(r.stdout)["until"])
    except (ValueError, KeyError, TypeError):
        return None


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--server", help="groovance-server binary (default: build-bench, then build)")
    p.add_argument("--rounds", type=int, default=5, help="measured rounds of each kind (default 5)")
    p.add_argument(
        "--sendfile",
        choices=("on", "off"),
        default="off",
        help="nginx sendfile (default off: Navidrome copies through user space, it never uses sendfile for streams)",
    )
    args = p.parse_args()
    exit_on_sigterm()

    try:
        binary = find_server(args.server)
        song = os.path.join(WORK, "song.mp3")
        if ensure_song(song):
            print(f"made {song} ({SONG_BYTES >> 20} MiB)")
        os.makedirs(WORK, exist_ok=True)
        with tempfile.TemporaryDirectory(prefix="relay-", dir=WORK) as root:
            return run(binary, song, root, args)
    except BenchError as e:
        print(f"relay_bench: {e}", file=sys.stderr)
        return 2


def run(binary, song, root, args):
    http_block = f"""    sendfile {args.sendfile};
    tcp_nopush on;
    server {{
        listen 127.0.0.1:@PORT@;
        location = /rest/stream.view {{
            alias {song};
            types {{ }}
            default_type audio/mpeg;
        }}
    }}"""
    db = os.path.join(root, "navidrome.db")
    make_navidrome_db(db, {SONG_ID: SONG_SECONDS})

    with Nginx(root, http_block) as nginx:
        env = server_environment(root, f"http://127.0.0.1:{nginx.port}", db)
        with Server(binary, env) as server:
            direct_url = f"http://127.0.0.1:{nginx.port}/rest/stream.view?id={SONG_ID}"
            relay_url = server.url(f"/nd/rest/stream.view?id={SONG_ID}")

            time.sleep(0.5)
            rss_before = vm_rss_kb(server.pid)
            sampler = RssSampler(server.pid)
            sampler.start()
            asked_at = time.time()
            fetch(direct_url)  # warm-up: page cache, connections, first allocations
            fetch(relay_url)
            direct, relay = [], []
            for i in range(args.rounds):
                for name, url, into in (("direct", direct_url, direct), ("relay ", relay_url, relay)):
                    size, seconds = fetch(url)
                    into.append(size / seconds / MB)
                    print(f"round {i + 1}  {name}  {into[-1]:8.0f} MB/s  ({seconds:.2f} s)", flush=True)
            sampler.stop()
            time.sleep(1.0)
            rss_after = vm_rss_kb(server.pid)
            until = busy_until_ms(server)

    d, r = statistics.median(direct), statistics.median(relay)
    ratio = r / d
    growth_kb = sampler.peak - rss_before
    busy_want = (asked_at + SONG_SECONDS + 600 - 5) * 1000
    busy_ok = until is not None and until >= busy_want

    cores = len(os.sched_getaffinity(0))
    print()
    print(f"relay benchmark: {SONG_BYTES >> 20} MiB audio/mpeg, curl -o /dev/null, {args.rounds} rounds each")
    print(f"  nginx sendfile {args.sendfile}, 1 worker; {cores} cores shared by curl, nginx and the server")
    print(f"  direct  median {d:8.0f} MB/s   (rounds: {', '.join(f'{x:.0f}' for x in direct)})")
    print(f"  relay   median {r:8.0f} MB/s   (rounds: {', '.join(f'{x:.0f}' for x in relay)})")
    print(f"  ratio   {ratio:.2f}x direct        goal >= 0.80x   {'met' if ratio >= 0.8 else 'MISSED'}")
    print(
        f"  VmRSS   before {rss_before / 1024:.1f} MiB, peak {sampler.peak / 1024:.1f} MiB "
        f"({sampler.samples} samples at 50 ms), after {rss_after / 1024:.1f} MiB"
    )
    print(
        f"  growth  {growth_kb / 1024:.1f} MiB (peak - before)   goal < 16 MB   "
        f"{'met' if growth_kb * 1024 < 16 * MB else 'MISSED'}"
    )
    print(f"  busy-until raised for the song (duration from NAVIDROME_DB + 10 min): {'yes' if busy_ok else 'NO'}")
    missed = ratio < 0.8 or growth_kb * 1024 >= 16 * MB
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
