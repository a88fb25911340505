#!/usr/bin/python3
"""Upload speed and memory: PUT a 500 MB file into an add job of a real groovance-server and compare
with dd writing the same file to the same disk. Each side is timed twice over: until it has written
the file (into the page cache: neither fsyncs, as the server does not fsync an upload), and until
the bytes are on the disk (the same, followed by a sync). The goal is judged on the disk figure, the
one "to the same disk" means; the cached one compares memory copies and swings widely with the
page cache's state (dd alone from under 1 to over 3 GB/s here). Also reports how much the server's
resident memory grew, and how fast the same client sends to a Python process that only reads and
drops the bytes (loopback TCP with one reader that does nothing else). The client sends the body with sendfile(2), so that
its own copies do not count against the server.

    GROOVANCE_BIN=build/bin /usr/bin/python3 bench/upload_bench.py [--mb 500] [--runs 5]

Goal: upload ≥ 0.8× dd to the disk (median of the paired runs), resident memory growth < 16 MB.
Exit 0 when met, 1 when missed.
"""

import argparse
import http.client
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from conftest import Navidrome, Server, header_for  # noqa: E402

CHUNK = 1 << 20


def status_kb(pid, key):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def upload(s, creds, job_id, path, size):
    conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=120)
    conn.putrequest("PUT", f"/api/imports/{job_id}/file?name=big.flac&of=1", skip_accept_encoding=True)
    conn.putheader("Content-Length", str(size))
    for k, v in header_for(creds).items():
        conn.putheader(k, v)
    start = time.perf_counter()
    conn.endheaders()
    with open(path, "rb") as f:
        conn.sock.sendfile(f)
    r = conn.getresponse()
    body = r.read()
    took = time.perf_counter() - start
    conn.close()
    assert r.status == 200, body
    return took


def sink_speed(path, size):
    """The same client sending the same bytes to a Python process that only reads and drops them:
    loopback TCP with a reader that does nothing else, for scale."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    child = os.fork()
    if child == 0:
        conn, _ = listener.accept()
        buffer, got = bytearray(CHUNK), 0
        while got < size and (n := conn.recv_into(buffer)):
            got += n
        conn.sendall(b"k")
        os._exit(0)
    address = listener.getsockname()
    listener.close()
    conn = socket.create_connection(address)
    start = time.perf_counter()
    with open(path, "rb") as f:
        conn.sendfile(f)
    conn.recv(1)
    took = time.perf_counter() - start
    conn.close()
    os.waitpid(child, 0)
    return took


def dd(src, dst):
    start = time.perf_counter()
    subprocess.run(["dd", f"if={src}", f"of={dst}", "bs=1M"], check=True, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def synced():
    start = time.perf_counter()
    os.sync()
    return time.perf_counter() - start


def figures(name, values, unit):
    print(f"{name:<28} min {min(values):8.2f}  median {statistics.median(values):8.2f}  "
          f"max {max(values):8.2f} {unit}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=int, default=500)
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    size = args.mb << 20

    with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR")) as base:
        nd = Navidrome(Path(base) / "nd").start()
        try:
            creds = nd.add_user("owner", "owner-password", admin=True)
            s = Server(Path(base) / "server", nd.url, nd.db).start()
            try:
                src = Path(base) / "source.flac"
                with open(src, "wb") as f:
                    for _ in range(args.mb):
                        f.write(os.urandom(CHUNK))
                pid = s.proc.pid
                server_s, dd_s, sink_s, growth = [], [], [], []
                server_disk, dd_disk = [], []
                for run in range(args.runs + 1):  # the first pair warms up and is not counted
                    r = s.request("POST", "/api/imports/add", creds, json={"name": f"bench {run}", "count": 1})
                    job = r.json()
                    os.sync()  # each side starts with no dirty pages of the other's
                    rss_before = status_kb(pid, "VmRSS")
                    peak = [rss_before]
                    done = threading.Event()

                    def sample():
                        while not done.is_set():
                            peak[0] = max(peak[0], status_kb(pid, "VmRSS"))
                            time.sleep(0.01)

                    sampler = threading.Thread(target=sample)
                    sampler.start()
                    server_s.append(upload(s, creds, job["id"], src, size))
                    done.set()
                    sampler.join()
                    server_disk.append(server_s[-1] + synced())
                    growth.append((peak[0] - rss_before) / 1024)
                    (s.queue / "staging" / job["id"] / "big.flac").unlink()

                    out = Path(base) / "server" / "queue" / "dd.out"
                    os.sync()
                    dd_s.append(dd(src, out))
                    dd_disk.append(dd_s[-1] + synced())
                    out.unlink()
                    sink_s.append(sink_speed(src, size))

                server_s, dd_s, sink_s, growth = server_s[1:], dd_s[1:], sink_s[1:], growth[1:]
                server_disk, dd_disk = server_disk[1:], dd_disk[1:]
                mb = size / (1 << 20)
                print(f"{args.mb} MB, {args.runs} runs")
                print("to the disk (each followed by a sync):")
                figures("  server upload", [mb / t for t in server_disk], "MB/s")
                figures("  dd bs=1M", [mb / t for t in dd_disk], "MB/s")
                on_disk = [d / u for u, d in zip(server_disk, dd_disk)]
                figures("  upload speed / dd speed", on_disk, "")
                print("into the page cache (no sync):")
                figures("  server upload", [mb / t for t in server_s], "MB/s")
                figures("  dd bs=1M", [mb / t for t in dd_s], "MB/s")
                figures("  upload speed / dd speed", [d / u for u, d in zip(server_s, dd_s)], "")
                figures("client to a dropping sink", [mb / t for t in sink_s], "MB/s")
                figures("upload speed / sink speed", [k / u for u, k in zip(server_s, sink_s)], "")
                figures("server RSS growth", growth, "MB")
                print(f"VmHWM of the server at the end: {status_kb(pid, 'VmHWM') / 1024:.1f} MB")
                met = statistics.median(on_disk) >= 0.8 and max(growth) < 16
                print("goal (upload >= 0.8x dd to the disk, RSS growth < 16 MB):", "met" if met else "MISSED")
                return met
            finally:
                s.stop()
        finally:
            nd.stop()


if __name__ == "__main__":
    sys.exit(0 if main() else 1)
