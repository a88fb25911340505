"""What every request shares: the request log, the answer rules, the issued Spotify tokens,
and the routing to the four services, the control API and the images."""

import json
import threading
import time

from . import images
from .deezer import Deezer
from .lyrics import Genius, Lrclib
from .spotify import Spotify
from .web import Answer, as_json

RULE_KEYS = {"path", "prefix", "query", "status", "json", "body", "delay", "times", "headers"}


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.log = []
        self.rules = []
        self.tokens = set()
        self.expired = set()

    def reset(self):
        with self.lock:
            self.log.clear()
            self.rules.clear()
            self.tokens.clear()
            self.expired.clear()

    def record(self, request):
        entry = {"method": request.method, "path": request.path, "query": request.query,
                 "headers": dict(request.headers),
                 "body": request.body.decode("utf-8", "replace")}
        with self.lock:
            self.log.append(entry)

    def add_rule(self, rule):
        with self.lock:
            self.rules.append(dict(rule))

    def take_rule(self, request):
        """The newest rule that matches, counting one use of it; None when none does."""
        with self.lock:
            for rule in reversed(self.rules):
                if "path" in rule and rule["path"] != request.path:
                    continue
                if "prefix" in rule and not request.path.startswith(rule["prefix"]):
                    continue
                if "query" in rule and rule["query"] != request.query:
                    continue
                if "times" in rule:
                    rule["times"] -= 1
                    if rule["times"] <= 0:
                        self.rules.remove(rule)
                return rule
        return None

    def issue(self, token):
        with self.lock:
            self.tokens.add(token)

    def expire_tokens(self):
        with self.lock:
            self.expired |= self.tokens
            self.tokens.clear()

    def token_standing(self, token):
        with self.lock:
            if token in self.tokens:
                return "valid"
            return "expired" if token in self.expired else "unknown"


def check_rule(rule):
    """The reason a rule cannot be used, or None."""
    if not isinstance(rule, dict):
        return "a rule is a JSON object"
    unknown = set(rule) - RULE_KEYS
    if unknown:
        return "unknown keys: " + ", ".join(sorted(unknown))
    if ("path" in rule) == ("prefix" in rule):
        return "give exactly one of path and prefix"
    for key in ("path", "prefix", "query", "body"):
        if key in rule and not isinstance(rule[key], str):
            return key + " must be a string"
    if "json" in rule and "body" in rule:
        return "give json or body, not both"
    for key, least in (("status", 100), ("times", 1)):
        if key in rule and (not isinstance(rule[key], int) or isinstance(rule[key], bool)
                            or rule[key] < least or (key == "status" and rule[key] > 599)):
            return "%s must be a whole number of at least %d" % (key, least)
    if "delay" in rule and (not isinstance(rule["delay"], (int, float))
                            or isinstance(rule["delay"], bool) or rule["delay"] < 0):
        return "delay must be a number of seconds"
    if "headers" in rule and (not isinstance(rule["headers"], dict)
                              or not all(isinstance(v, str) for v in rule["headers"].values())):
        return "headers must be an object of strings"
    return None


def ruled(rule):
    """The answer a rule gives, after its delay."""
    if rule.get("delay"):
        time.sleep(rule["delay"])
    status = rule.get("status", 200)
    headers = rule.get("headers", {})
    if "json" in rule:
        return as_json(rule["json"], status, **headers)
    return Answer(status, rule.get("body", "").encode("utf-8"), "text/plain; charset=utf-8",
                  headers)


def control(state, request, extra=None):
    """The control API over state: the request log, reset and rules; extra maps other
    POST /_control/<what> names to functions of no argument."""
    what = request.path[len("/_control/"):]
    if what == "requests" and request.method == "GET":
        with state.lock:
            return as_json(list(state.log))
    if request.method != "POST":
        return as_json({"error": "unknown control request"}, 404)
    if what == "reset":
        state.reset()
        return as_json({"ok": True})
    if extra and what in extra:
        extra[what]()
        return as_json({"ok": True})
    if what == "rule":
        try:
            rule = json.loads(request.body or b"null")
        except ValueError as e:
            return as_json({"error": "the rule is not JSON: %s" % e}, 400)
        reason = check_rule(rule)
        if reason:
            return as_json({"error": reason}, 400)
        state.add_rule(rule)
        return as_json({"ok": True})
    return as_json({"error": "unknown control request"}, 404)


def picture(request):
    """/img/<name>.svg, the addresses the fixtures give, or the same image at <name>.png."""
    name = request.path[len("/img/"):]
    stem, dot, kind = name.rpartition(".")
    if request.method in ("GET", "HEAD") and dot and kind in ("png", "svg") and stem \
            and "/" not in name:
        return Answer(200, images.png(stem), "image/png", {"Cache-Control": "max-age=86400"})
    return Answer(404, b"404 page not found\n", "text/plain; charset=utf-8")


class App:
    def __init__(self, base):
        self.base = base
        self.state = State()
        self.deezer = Deezer(base)
        self.spotify = Spotify(base, self.state)
        self.lrclib = Lrclib()
        self.genius = Genius(base)

    def answer(self, request):
        if request.path.startswith("/_control/"):
            return self.control(request)
        if request.path.startswith("/img/"):
            return picture(request)
        self.state.record(request)
        rule = self.state.take_rule(request)
        if rule is not None:
            return ruled(rule)
        return self.service(request)

    def service(self, request):
        path = request.path
        for prefix, handler in (("/deezer/", self.deezer.handle), ("/spotify/", self.spotify.handle),
                                ("/lrclib/", self.lrclib.handle), ("/genius/", self.genius.handle),
                                ("/genius-web/", self.genius.page)):
            if path.startswith(prefix):
                return handler(request)
        return Answer(404, b"404 page not found\n", "text/plain; charset=utf-8")

    def control(self, request):
        return control(self.state, request, {"expire-tokens": self.state.expire_tokens})
