"""The HTTP side every stand-in shares: one threaded server on one port, its readiness line,
and a clean stop on SIGTERM or SIGINT. The app answers; this only carries requests to it."""

import os
import signal
import sys
import threading
import traceback
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from .web import Answer, Request, request_path

MAX_BODY = 1 << 20


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "standin"

    def version_string(self):
        return self.server.version

    def do_GET(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length < 0 or length > MAX_BODY:
            self.close_connection = True
            return self.send(400, "text/plain; charset=utf-8", b"bad request body\n", {})
        body = self.rfile.read(length) if length else b""
        path, query = request_path(self.path)
        request = Request(self.command, path, query,
                          {k.lower(): v for k, v in self.headers.items()}, body,
                          self.server.app.base)
        try:
            answer = self.server.app.answer(request)
        except Exception:  # a fault of the stand-in: show it to the test rather than hang up
            fault = traceback.format_exc()
            print(fault, file=sys.stderr, flush=True)
            answer = Answer(500, fault.encode("utf-8"), "text/plain; charset=utf-8")
        self.send(answer.status, answer.content_type, answer.body, answer.headers)

    do_POST = do_HEAD = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = do_GET

    def send(self, status, content_type, body, headers):
        try:
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            for name, value in headers.items():
                self.send_header(name, value)
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            # The client gave up, as one does on a delayed answer: nothing left to tell it.
            self.close_connection = True

    def log_message(self, format, *args):
        pass  # quiet: tests read the request log through /_control/requests


class Server(ThreadingHTTPServer):
    daemon_threads = True  # a delayed answer must not hold up the stop


def run(name, env_prefix, make_app):
    """Serve make_app(base) at $<env_prefix>_ADDRESS:$<env_prefix>_PORT until a signal; the
    exit status."""
    address = os.environ.get(env_prefix + "_ADDRESS") or "127.0.0.1"
    try:
        port = int(os.environ.get(env_prefix + "_PORT") or 0)
        server = Server((address, port), Handler)
    except (ValueError, OSError) as e:
        print("%s stand-in: %s" % (name, e), file=sys.stderr)
        return 1
    host = "127.0.0.1" if address in ("0.0.0.0", "") else address
    host = "[%s]" % host if ":" in host else host
    if host == "[::]":
        host = "[::1]"
    base = "http://%s:%d" % (host, server.server_address[1])
    server.app = make_app(base)
    server.version = name + "-standin"

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    threading.Thread(target=server.serve_forever, name="http", daemon=True).start()
    print("%s stand-in listening on %s" % (name, base), flush=True)
    while not stop.wait(0.5):
        pass
    server.shutdown()
    server.server_close()
    return 0
