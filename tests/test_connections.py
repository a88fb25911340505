"""Connections that never finish cost the server a descriptor each and nothing more."""

import os
import resource
import socket
import time

import pytest
import requests

# The server's hard descriptor limit in these tests: low, so that a flood reaches it quickly.
HARD = 400


def limited(soft, hard):
    def apply():
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    return apply


@pytest.fixture
def server(make_server):
    """A server started with a soft descriptor limit of 64 and a hard one of HARD."""
    # This process holds the flood's other ends.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    return make_server().start(preexec=limited(64, HARD))


def proc_counts(pid):
    """(open descriptors, threads) of a process."""
    return len(os.listdir(f"/proc/{pid}/fd")), len(os.listdir(f"/proc/{pid}/task"))


def open_limit(pid):
    for line in open(f"/proc/{pid}/limits"):
        if line.startswith("Max open files"):
            return [int(x) for x in line.split()[3:5]]
    raise AssertionError("no limit line")


def connect(port, first=b""):
    c = socket.create_connection(("127.0.0.1", port), timeout=5)
    if first:
        c.sendall(first)
    return c


def me_answers(s, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            if requests.get(s.url + "/api/me", timeout=2).status_code == 200:
                return True
        except requests.RequestException:
            time.sleep(0.1)
    return False


@pytest.mark.parametrize("first", [b"", b"GET /api/me HTTP/1.1\r\nHost: localhost\r\nX-Slow: "],
                         ids=["idle", "slow header"])
def test_a_flood_of_idle_connections_does_not_kill_the_server(server, first):
    s = server
    pid = s.proc.pid
    assert open_limit(pid) == [HARD, HARD]  # the soft limit was raised to the hard one
    assert me_answers(s, 10)
    fds, threads = proc_counts(pid)

    # Well past the old failure point (four descriptors and a thread each) and the old soft limit.
    held = [connect(s.port, first) for _ in range(300)]
    time.sleep(0.5)
    assert s.proc.poll() is None
    more_fds, more_threads = proc_counts(pid)
    assert more_fds - fds <= 300 + 8, "a connection costs one descriptor"
    assert more_threads - threads <= 8, "waiting connections hold no thread"
    assert me_answers(s, 10)

    # Past the hard limit: the newest wait for a descriptor, and the server stays up.
    held += [connect(s.port, first) for _ in range(200)]
    time.sleep(1.0)
    assert s.proc.poll() is None
    for c in held:
        c.close()
    assert me_answers(s, 20), "the server recovers once the flood goes"
    assert s.proc.poll() is None


def read_answer(c):
    """The status line and the whole answer up to the server's close, and whether it closed."""
    got = b""
    c.settimeout(6)
    start = time.monotonic()
    try:
        while True:
            part = c.recv(65536)
            if not part:
                return got, time.monotonic() - start
            got += part
    except (socket.timeout, TimeoutError):
        return got, None


BODILESS = [
    ("anonymous wish", b"POST /api/wishes HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                       b"Content-Length: 500\r\n\r\n", b"HTTP/1.1 401 ", b""),
    ("415 before the body", b"POST /api/first HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain\r\n"
                            b"Content-Length: 50000000\r\n\r\n", b"HTTP/1.1 415 ", b""),
    ("415 after part of a large body", b"POST /api/first HTTP/1.1\r\nHost: localhost\r\n"
                                       b"Content-Type: text/plain\r\nContent-Length: 50000000\r\n\r\n",
     b"HTTP/1.1 415 ", b"x" * 300000),
    ("chunked, never ended", b"POST /api/wishes HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                             b"10\r\n", b"HTTP/1.1 401 ", b""),
]


@pytest.mark.parametrize("head,status,part", [c[1:] for c in BODILESS], ids=[c[0] for c in BODILESS])
def test_a_body_announced_and_never_sent_does_not_hold_the_connection(server, head, status, part):
    s = server
    c = connect(s.port, head)
    if part:
        c.sendall(part)
    answer, closed_after = read_answer(c)
    c.close()
    assert answer.startswith(status), answer[:200]
    assert closed_after is not None and closed_after < 4.5, "the server lets go of the connection"
    assert answer.endswith(b'"}'), "the client reads the whole answer"
    assert b"\r\nConnection: close\r\n" in answer
    assert me_answers(s, 5)
