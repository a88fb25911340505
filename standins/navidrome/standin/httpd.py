"""The HTTP server: reads requests, routes /auth and /rest, writes answers with keep-alive."""

import socket
import socketserver
import sys
import traceback
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit

from . import auth, streaming, subsonic
from .web import FileSlice, Request, Stream, not_found, text

MAX_BODY = 10 << 20  # Navidrome's limit for form posts
CHUNK = 64 << 10


def route(app, request):
    if request.path.startswith("/auth/"):
        return auth.handle(app, request)
    if request.path.startswith("/rest/"):
        name = request.path[len("/rest/"):]
        if name.endswith(".view"):
            name = name[:-len(".view")]
        if not name or "/" in name:
            return not_found()
        return subsonic.handle(app, request, name)
    if request.path.startswith("/share/img/") and request.method in ("GET", "HEAD"):
        return streaming.public_image(app, request, request.path[len("/share/img/"):])
    return not_found()


class _BodyTooLarge(Exception):
    pass


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "navidrome-standin"
    timeout = 300  # an idle keep-alive connection is closed after this many seconds

    def version_string(self):
        return self.server_version

    def do_GET(self):
        self._serve()

    do_POST = do_HEAD = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = do_GET

    def _read_body(self):
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            data = bytearray()
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass  # trailers
                    return bytes(data)
                if len(data) + size > MAX_BODY:
                    raise _BodyTooLarge()
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        if length < 0:
            raise ValueError("negative length")
        if length > MAX_BODY:
            raise _BodyTooLarge()
        return self.rfile.read(length) if length else b""

    def _serve(self):
        app = self.server.app
        try:
            body = self._read_body()
        except _BodyTooLarge:
            self.close_connection = True
            return self._send(text(413, "http: request body too large\n"))
        except ValueError:
            self.close_connection = True
            return self._send(text(400, "400 Bad Request\n"))
        url = urlsplit(self.path)
        params = {}
        kind = (self.headers.get("Content-Type") or "").split(";")[0].strip().lower()
        if self.command == "POST" and kind == "application/x-www-form-urlencoded":
            for key, values in parse_qs(body.decode("utf-8", "replace"),
                                        keep_blank_values=True).items():
                params.setdefault(key, []).extend(values)
        for key, values in parse_qs(url.query, keep_blank_values=True).items():
            params.setdefault(key, []).extend(values)
        request = Request(method=self.command, path=unquote(url.path), params=params,
                          headers=self.headers, body=body, client=self.client_address[0])
        try:
            answer = route(app, request)
        except Exception:
            traceback.print_exc(file=sys.stderr)
            answer = text(500, "Internal Server Error\n")
        self._send(answer)

    def _send(self, answer):
        try:
            self._send_answer(answer)
        finally:
            for part in answer.parts:
                if isinstance(part, Stream):
                    part.close()

    def _send_answer(self, answer):
        self.send_response(answer.status)
        for key, value in answer.headers:
            self.send_header(key, value)
        bodiless = answer.status in (204, 304) or answer.status < 200
        declared = answer.header("Content-Length")
        chunked = answer.streamed and declared is None
        if not bodiless:
            if chunked:
                self.send_header("Transfer-Encoding", "chunked")
            elif declared is None:
                self.send_header("Content-Length", str(answer.length))
        self.end_headers()
        if bodiless or self.command == "HEAD":
            return
        if answer.streamed:
            return self._send_stream(answer, chunked, int(declared or 0))
        try:
            for part in answer.parts:
                if isinstance(part, FileSlice):
                    if not self._send_file(part):
                        self.close_connection = True  # the file shrank: the length was a lie
                        return
                else:
                    self.wfile.write(part)
        except OSError:  # the client went away or stalled past the timeout, or the file did
            self.close_connection = True

    def _send_stream(self, answer, chunked, declared):
        """Chunks as they come; with a declared length (an estimate) the body is cut there, and
        a shorter body closes the connection, as Go's server does."""
        left = declared
        try:
            for part in answer.parts:
                for data in (part.chunks if isinstance(part, Stream) else [part]):
                    if not data:
                        continue
                    if chunked:
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                        continue
                    data = data[:left]
                    self.wfile.write(data)
                    left -= len(data)
                    if left <= 0:
                        return
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
            elif left > 0:
                self.close_connection = True
        except OSError:
            self.close_connection = True

    def _send_file(self, part):
        """Streams one slice of a file in chunks; False when the file ended early."""
        with open(part.path, "rb") as f:
            f.seek(part.start)
            left = part.length
            while left > 0:
                data = f.read(min(CHUNK, left))
                if not data:
                    return False
                self.wfile.write(data)
                left -= len(data)
        return True

    def log_message(self, format, *args):
        if self.server.app.config.log_level in ("debug", "trace"):
            sys.stderr.write("%s - %s\n" % (self.address_string(), format % args))


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, app):
        if ":" in address[0]:
            self.address_family = socket.AF_INET6
        self.app = app
        super().__init__(address, Handler)

    def handle_error(self, request, client_address):
        # A client that drops its connection is normal; anything else is worth a trace.
        if not isinstance(sys.exc_info()[1], OSError):
            super().handle_error(request, client_address)

    def server_bind(self):
        # HTTPServer.server_bind looks the host name up, which can stall without DNS.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]
