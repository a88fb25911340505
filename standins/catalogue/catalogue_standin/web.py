"""Request and answer values shared by the services, and the search rule they all use."""

import json
import unicodedata
from dataclasses import dataclass, field
from urllib.parse import parse_qs, unquote


@dataclass
class Request:
    method: str
    path: str           # full path, percent-decoded, without the query
    query: str          # the raw query string
    headers: dict       # names lower-cased
    body: bytes = b""
    base: str = ""      # http://ADDR:PORT, as the fixtures' own addresses begin

    def param(self, name, default=""):
        values = parse_qs(self.query, keep_blank_values=True).get(name)
        return values[0] if values else default

    def form(self):
        return {k: v[0] for k, v in parse_qs(self.body.decode("utf-8", "replace"),
                                             keep_blank_values=True).items()}


@dataclass
class Answer:
    status: int = 200
    body: bytes = b""
    content_type: str = "application/json; charset=utf-8"
    headers: dict = field(default_factory=dict)


def as_json(value, status=200, **headers):
    return Answer(status, json.dumps(value, ensure_ascii=False).encode("utf-8"),
                  headers=headers)


def number(text, default, least=0, most=None):
    """A query number, or default when it is missing or not a number; clamped to the range."""
    try:
        value = int(text)
    except (TypeError, ValueError):
        return default
    value = max(least, value)
    return min(value, most) if most is not None else value


def fold(text):
    """Lower case without accents, so "Deja" finds "Déjà"."""
    decomposed = unicodedata.normalize("NFKD", text)
    return "".join(c for c in decomposed if not unicodedata.combining(c)).casefold()


def matches(query, *texts):
    """Every word of the query occurs in the texts joined by blanks; an empty query finds nothing."""
    words = fold(query).split()
    haystack = fold(" ".join(texts))
    return bool(words) and all(w in haystack for w in words)


def image(base, name):
    # The addresses keep the .svg they had when the pictures were drawings; what answers is a
    # PNG, and it says so in its Content-Type.
    return "%s/img/%s.svg" % (base, name)


def request_path(raw):
    """The percent-decoded path and the raw query of a request target."""
    path, _, query = raw.partition("?")
    if path.startswith(("http://", "https://")):  # absolute form, as a proxy would send it
        path = "/" + path.split("/", 3)[3] if path.count("/") >= 3 else "/"
    return unquote(path), query
