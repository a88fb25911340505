"""HTTP values: the request a handler reads, the answer it returns, and Go-style file serving."""

import email.utils
import json
import os
import secrets
from dataclasses import dataclass, field


@dataclass
class Request:
    method: str
    path: str
    params: dict  # name -> list of values; for POST forms the body's values come first
    headers: object  # email.message.Message: case-insensitive get()
    body: bytes
    client: str

    def param(self, name, default=""):
        values = self.params.get(name)
        return values[0] if values else default

    def values(self, name):
        return self.params.get(name, [])


@dataclass
class FileSlice:
    path: str
    start: int
    length: int


class Stream:
    """A body of unknown length that a producer writes as it goes (a live transcode): `chunks`
    yields bytes, `close` stops the producer, also when the client leaves early."""

    def __init__(self, chunks, close=lambda: None):
        self.chunks, self.close = chunks, close


@dataclass
class Answer:
    status: int
    headers: list = field(default_factory=list)
    parts: list = field(default_factory=list)  # bytes, FileSlice and Stream, sent in order

    @property
    def streamed(self):
        return any(isinstance(p, Stream) for p in self.parts)

    @property
    def length(self):
        return sum(p.length if isinstance(p, FileSlice) else len(p) for p in self.parts)

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None


def text(status, body, headers=()):
    """A plain-text answer, as Go's http.Error writes it."""
    head = [("Content-Type", "text/plain; charset=utf-8")]
    if not any(key.lower() == "x-content-type-options" for key, _ in headers):
        head.append(("X-Content-Type-Options", "nosniff"))
    return Answer(status, [*head, *headers], [body.encode("utf-8")])


def not_found():
    return text(404, "404 page not found\n")


def json_answer(status, value, headers=()):
    body = json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode("utf-8")
    return Answer(status, [("Content-Type", "application/json"), *headers], [body])


def http_date(unix):
    return email.utils.formatdate(unix, usegmt=True)


def _parse_http_date(value):
    if not value:
        return None
    try:
        return int(email.utils.parsedate_to_datetime(value).timestamp())
    except (TypeError, ValueError, IndexError, OverflowError):
        return None


class _RangeError(Exception):
    def __init__(self, message, no_overlap=False):
        super().__init__(message)
        self.no_overlap = no_overlap


def _parse_range(wanted, size):
    """Go's net/http parseRange: a list of (start, length)."""
    prefix = "bytes="
    if not wanted.startswith(prefix):
        raise _RangeError("invalid range")
    ranges, no_overlap = [], False
    for part in wanted[len(prefix):].split(","):
        part = part.strip()
        if not part:
            continue
        start, dash, end = part.partition("-")
        if not dash:
            raise _RangeError("invalid range")
        start, end = start.strip(), end.strip()
        if not start:
            if not end.isdigit():
                raise _RangeError("invalid range")
            n = min(int(end), size)
            if n == 0:
                no_overlap = True
                continue
            ranges.append((size - n, n))
            continue
        if not start.isdigit():
            raise _RangeError("invalid range")
        first = int(start)
        if first >= size:
            no_overlap = True
            continue
        if not end:
            ranges.append((first, size - first))
            continue
        if not end.isdigit() or int(end) < first:
            raise _RangeError("invalid range")
        last = min(int(end), size - 1)
        ranges.append((first, last - first + 1))
    if no_overlap and not ranges:
        raise _RangeError("invalid range: failed to overlap", no_overlap=True)
    return ranges


def serve_file(request, path, content_type, modified, headers=()):
    """The answer of Go's http.ServeContent for a file on disk: Last-Modified from `modified` (Unix
    seconds, 0 for none), If-Modified-Since / If-Unmodified-Since / If-Range, single and multiple
    byte ranges, 416 for a range outside the file. Raises OSError when the file cannot be read."""
    size = os.stat(path).st_size
    head = list(headers)
    if modified:
        head.append(("Last-Modified", http_date(modified)))
    since = _parse_http_date(request.headers.get("If-Unmodified-Since"))
    if modified and since is not None and modified > since:
        return Answer(412, head)
    since = _parse_http_date(request.headers.get("If-Modified-Since"))
    if (request.method in ("GET", "HEAD") and modified and since is not None
            and modified <= since and not request.headers.get("If-None-Match")):
        return Answer(304, head)
    wanted = request.headers.get("Range") or ""
    if_range = request.headers.get("If-Range")
    if wanted and if_range and (_parse_http_date(if_range) != modified or not modified):
        wanted = ""  # an entity tag or another date: the whole file
    try:
        ranges = _parse_range(wanted, size) if wanted else []
    except _RangeError as e:
        extra = [("Content-Range", f"bytes */{size}")] if e.no_overlap else []
        return text(416, f"{e}\n", [*head, *extra])
    if sum(length for _, length in ranges) > size:
        ranges = []
    head.append(("Accept-Ranges", "bytes"))
    if len(ranges) == 1:
        start, length = ranges[0]
        head += [("Content-Type", content_type),
                 ("Content-Range", f"bytes {start}-{start + length - 1}/{size}")]
        return Answer(206, head, [FileSlice(path, start, length)])
    if len(ranges) > 1:
        boundary = secrets.token_hex(30)
        parts = []
        for i, (start, length) in enumerate(ranges):
            lead = "\r\n" if i else ""
            parts.append((f"{lead}--{boundary}\r\nContent-Range: bytes {start}-{start + length - 1}"
                          f"/{size}\r\nContent-Type: {content_type}\r\n\r\n").encode())
            parts.append(FileSlice(path, start, length))
        parts.append(f"\r\n--{boundary}--\r\n".encode())
        head.append(("Content-Type", f"multipart/byteranges; boundary={boundary}"))
        return Answer(206, head, parts)
    head.append(("Content-Type", content_type))
    return Answer(200, head, [FileSlice(path, 0, size)])
