#!/usr/bin/python3
"""A flood of idle and slow-header connections: the API's latency with and without it.

wrk asks GET /api/wishes as a signed-in owner (identity cached after the first request) over 16
keep-alive connections, first on a quiet server, then while this script holds

  --idle 10000  connections that were opened and never sent a byte, and
  --slow 500    connections that send one more byte of an endless header field every second
                (each stays within the 60-second header limit for the length of the run).

Between the two it checks that the server took every connection (its open descriptors) and
prints its descriptors, threads and resident memory. Goal: the loaded p99 stays within 2x of the
quiet p99. Exit 0 when met, 1 when missed, 2 when the run failed.

    /usr/bin/python3 bench/flood_bench.py [--server build-bench/bin/groovance-server] [--duration 10]

The flood needs about 11,000 descriptors in this process and in the server: the script raises its
soft limit to the hard one (the server raises its own), and stops at once when the hard limit is
too low (`ulimit -Hn`).
"""

import argparse
import json
import os
import resource
import socket
import sys
import tempfile
import threading
import time
import urllib.request

from api_bench import start_navidrome, wrk
from relay_bench import (WORK, BenchError, Server, creds_for, exit_on_sigterm, find_server,
    server_environment, stop_process, vm_rss_kb)

GOAL_RATIO = 2.0


def counts(pid):
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    threads = len(os.listdir(f"/proc/{pid}/task"))
    return fds, threads, vm_rss_kb(pid) / 1024


class Flood:
    """Holds the idle and slow-header connections; a thread feeds the slow ones."""

    def __init__(self, port, idle, slow):
        self.port = port
        self.idle = [self._connect() for _ in range(idle)]
        self.slow = [self._connect() for _ in range(slow)]
        for c in self.slow:
            c.sendall(b"GET /api/me HTTP/1.1\r\nHost: localhost\r\nX-Slow: ")
        self.stopping = threading.Event()
        self.cut = 0
        self.feeder = threading.Thread(target=self._feed, daemon=True)
        self.feeder.start()

    def _connect(self):
        try:
            c = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        except OSError as e:
            raise BenchError(f"a flood connection failed: {e}") from e
        c.setblocking(False)
        return c

    def _feed(self):
        while not self.stopping.wait(1.0):
            for c in self.slow:
                try:
                    c.send(b"z")
                except BlockingIOError:
                    pass
                except OSError:
                    self.cut += 1

    def closed_by_server(self):
        """How many held connections the server has closed."""
        closed = 0
        for c in self.idle + self.slow:
            try:
                if c.recv(1) == b"":
                    closed += 1
            except BlockingIOError:
                pass
            except OSError:
                closed += 1
        return closed

    def close(self):
        self.stopping.set()
        self.feeder.join()
        for c in self.idle + self.slow:
            c.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server")
    parser.add_argument("--duration", type=int, default=10)
    parser.add_argument("--idle", type=int, default=10000)
    parser.add_argument("--slow", type=int, default=500)
    args = parser.parse_args()
    exit_on_sigterm()
    binary = find_server(args.server)
    need = args.idle + args.slow + 500
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < need:
        raise BenchError(f"the hard descriptor limit is {hard}; the flood needs {need} (raise `ulimit -Hn`)")
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard if hard != resource.RLIM_INFINITY else need, hard))
    os.makedirs(WORK, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=WORK) as root:
        nd, nd_url, nd_db = start_navidrome(root)
        try:
            return run(binary, root, nd_url, nd_db, args)
        finally:
            stop_process(nd)


def run(binary, root, nd_url, nd_db, args):
    env = server_environment(root, nd_url, nd_db)
    creds = creds_for("owner", "owner-password")
    header = "X-Groovance: " + json.dumps(creds)
    with Server(binary, env) as server:
        url = server.url("/api/wishes")
        body = json.loads(urllib.request.urlopen(urllib.request.Request(url, headers={"X-Groovance": json.dumps(creds)}),
                                                 timeout=10).read())
        if body != []:
            raise BenchError(f"not signed in: {body}")
        wrk(url, header, 2)  # warm-up
        quiet = wrk(url, header, args.duration)
        time.sleep(1)  # wrk's connections are closed
        before = counts(server.pid)
        print(f"quiet       {quiet[0]:9.0f} req/s   p50 {quiet[1]:.3f} ms   p99 {quiet[2]:.3f} ms", flush=True)
        print(f"            server: {before[0]} descriptors, {before[1]} threads, {before[2]:.1f} MB resident")

        start = time.monotonic()
        flood = Flood(server.port, args.idle, args.slow)
        try:
            held = args.idle + args.slow
            deadline = time.monotonic() + 20
            while counts(server.pid)[0] < before[0] + held and time.monotonic() < deadline:
                time.sleep(0.1)
            during = counts(server.pid)
            print(f"flood       {held} connections opened in {time.monotonic() - start:.1f} s; server: "
                  f"{during[0]} descriptors, {during[1]} threads, {during[2]:.1f} MB resident", flush=True)
            if during[0] < before[0] + held:
                raise BenchError(f"the server holds {during[0] - before[0]} of the {held} connections")
            loaded = wrk(url, header, args.duration)
            print(f"loaded      {loaded[0]:9.0f} req/s   p50 {loaded[1]:.3f} ms   p99 {loaded[2]:.3f} ms", flush=True)
            after = counts(server.pid)
            closed = flood.closed_by_server()
            print(f"            server: {after[0]} descriptors, {after[1]} threads, {after[2]:.1f} MB resident; "
                  f"{closed} held connections closed by it, {flood.cut} slow sends failed", flush=True)
            if time.monotonic() - start < 55 and closed:
                raise BenchError(f"the server closed {closed} connections that were within their limits")
        finally:
            flood.close()
        if server.proc.poll() is not None:
            raise BenchError("the server ended during the flood")
    ratio = loaded[2] / quiet[2]
    met = ratio <= GOAL_RATIO
    print(f"p99 loaded / quiet = {ratio:.2f} (goal <= {GOAL_RATIO:.0f}): {'met' if met else 'MISSED'}")
    return 0 if met else 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BenchError as e:
        print(f"flood_bench: {e}", file=sys.stderr)
        sys.exit(2)
