"""Signing in: the /auth routes, their rate limit, JWTs, and checking Subsonic credentials."""

import base64
import binascii
import collections
import hashlib
import hmac
import json
import math
import secrets
import threading
import time

from . import db
from .web import json_answer, text

INVALID_LOGIN = "Invalid username or password"


# --- JWT (HS256)

def _b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def _unb64(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def make_token(secret, user, lifetime, now=None):
    now = int(time.time() if now is None else now)
    claims = {"adm": db.truth(user["is_admin"]), "exp": now + int(lifetime), "iat": now,
              "iss": "ND", "sub": user["user_name"], "uid": user["id"]}
    head = _b64(json.dumps({"alg": "HS256", "typ": "JWT"}, separators=(",", ":")).encode())
    body = _b64(json.dumps(claims, separators=(",", ":")).encode())
    signed = f"{head}.{body}".encode("ascii")
    return f"{head}.{body}." + _b64(hmac.new(secret.encode(), signed, hashlib.sha256).digest())


def check_token(secret, token, now=None):
    """The claims of a token signed with `secret` that has not expired, else None."""
    try:
        head, body, signature = token.split(".")
        header = json.loads(_unb64(head))
        expected = hmac.new(secret.encode(), f"{head}.{body}".encode("ascii"),
                           hashlib.sha256).digest()
        if header.get("alg") != "HS256" or not hmac.compare_digest(expected, _unb64(signature)):
            return None
        claims = json.loads(_unb64(body))
    except (ValueError, AttributeError, binascii.Error, UnicodeError):
        return None
    if not isinstance(claims, dict):
        return None
    exp = claims.get("exp")
    if isinstance(exp, (int, float)) and exp < (time.time() if now is None else now):
        return None
    return claims


# --- rate limit of /auth/login

class RateLimiter:
    """At most `limit` requests per client address within any `window` seconds; 0 means no limit."""

    def __init__(self, limit, window):
        self.limit, self.window = limit, window
        self._hits = collections.defaultdict(collections.deque)
        self._lock = threading.Lock()

    def wait_needed(self, key):
        """0 when the request may go ahead (and counts it), else seconds until it may."""
        if self.limit <= 0:
            return 0
        now = time.monotonic()
        with self._lock:
            hits = self._hits[key]
            while hits and hits[0] <= now - self.window:
                hits.popleft()
            if len(hits) >= self.limit:
                return max(hits[0] + self.window - now, 0.001)
            hits.append(now)
            return 0


def too_many(limit, wait):
    return text(429, "Too Many Requests\n", [
        ("X-RateLimit-Limit", str(limit)), ("X-RateLimit-Remaining", "0"),
        ("X-RateLimit-Reset", str(int(time.time() + wait))),
        ("Retry-After", str(math.ceil(wait)))])


# --- /auth/login and /auth/createAdmin

def read_credentials(body):
    """username and password from a JSON object of strings, whatever the content type.
    Raises ValueError when the body does not decode so; missing keys read as ""."""
    text_body = body.decode("utf-8")
    value, _ = json.JSONDecoder().raw_decode(text_body.lstrip())
    if value is None:
        value = {}
    if not isinstance(value, dict) or any(v is not None and not isinstance(v, str)
                                          for v in value.values()):
        raise ValueError("not an object of strings")
    return value.get("username") or "", value.get("password") or ""


def _error(status, message):
    return json_answer(status, {"error": message})


def _sign_in(app, conn, username, password):
    user = db.find_user(conn, username)
    # The password column holds the plaintext (Navidrome keeps it encrypted, recoverably).
    if user is None or user["password"] != password:
        return _error(401, INVALID_LOGIN)
    try:
        db.touch_login(conn, user["id"])
    except Exception:  # a busy database must not refuse a valid sign-in
        pass
    salt = secrets.token_hex(3)
    return json_answer(200, {
        "id": user["id"],
        "isAdmin": db.truth(user["is_admin"]),
        "name": user["name"],
        "subsonicSalt": salt,
        "subsonicToken": hashlib.md5((user["password"] + salt).encode("utf-8")).hexdigest(),
        "token": make_token(app.secret, user, app.config.session_timeout),
        "username": user["user_name"],
    })


def login(app, request):
    wait = app.limiter.wait_needed(request.client)
    if wait:
        return too_many(app.limiter.limit, wait)
    try:
        username, password = read_credentials(request.body)
    except (ValueError, UnicodeError):
        return _error(422, "invalid request payload")
    with app.db() as conn:
        return _sign_in(app, conn, username, password)


def create_admin(app, request):
    try:
        username, password = read_credentials(request.body)
    except (ValueError, UnicodeError):
        return _error(422, "invalid request payload")
    with app.db() as conn:
        with app.account_lock:
            if db.user_count(conn) > 0:
                return _error(403, "Cannot create another first admin")
            try:
                db.add_user(conn, username, password, admin=True)
            except Exception as e:  # like Navidrome: logged, then the sign-in below refuses
                app.log(f"could not create the first admin: {e}")
        return _sign_in(app, conn, username, password)


ROUTES = {"/auth/login": login, "/auth/createAdmin": create_admin}


def handle(app, request):
    route = ROUTES.get(request.path)
    if route is None:
        return text(404, "404 page not found\n")
    if request.method != "POST":
        return text(405, "", [("Allow", "POST")])
    return route(app, request)


# --- Subsonic credentials

def subsonic_user(app, conn, params):
    """The user named by "u" when "jwt", "p" (plain or "enc:" hex) or "t"+"s" prove it, else None."""
    def first(name):
        values = params.get(name)
        return values[0] if values else ""

    user = db.find_user(conn, first("u"))
    if user is None:
        return None
    password = user["password"]
    token, salt, plain, jwt = first("t"), first("s"), first("p"), first("jwt")
    if jwt:
        claims = check_token(app.secret, jwt)
        valid = claims is not None and claims.get("sub") == user["user_name"]
    elif plain:
        if plain.startswith("enc:"):
            try:
                plain = bytes.fromhex(plain[4:]).decode("utf-8", "surrogateescape")
            except ValueError:
                pass
        valid = plain == password
    elif token:
        valid = hashlib.md5((password + salt).encode("utf-8")).hexdigest() == token
    else:
        valid = False
    return user if valid else None
