"""The first account: created from this computer only, while Navidrome has none."""

import sqlite3

import pytest
import requests

from conftest import creds_for


@pytest.fixture
def server(make_server):
    return make_server().start()


def post(server, body, headers=None, raw=None):
    h = {"Content-Type": "application/json"}
    h.update(headers or {})
    if raw is not None:
        return requests.post(server.url + "/api/first", data=raw, headers=h, timeout=15)
    return requests.post(server.url + "/api/first", json=body, headers=h, timeout=15)


def test_refusals_in_order_then_creation(server, navidrome):
    assert server.get("/api/first").json() == {"first": True}
    cases = [
        ("through a proxy", {"username": "me", "password": "long enough"}, {"X-Forwarded-For": "10.0.0.2"}, None,
         403, "Create the first account on the Mac that runs Groovance"),
        ("other host name", {"username": "me", "password": "long enough"}, {"Host": "music.example:5040"}, None,
         403, "Create the first account on the Mac that runs Groovance"),
        ("form body", None, {"Content-Type": "application/x-www-form-urlencoded"}, "username=me", 415, "JSON only"),
        ("blank name", {"username": "   ", "password": "long enough"}, {}, None,
         400, "Choose a name, and a password of at least 8 characters"),
        ("seven characters, eight bytes", {"username": "me", "password": "pässwo"  "r"}, {}, None,
         400, "Choose a name, and a password of at least 8 characters"),
        ("wrong type", {"username": 5, "password": "long enough"}, {}, None, 400, "That request could not be read"),
        ("too large", None, {}, '{"username":"me","password":"long enough","x":"' + "a" * 100001 + '"}',
         400, "That request could not be read"),
    ]
    for name, body, headers, raw, status, message in cases:
        r = post(server, body, headers, raw)
        assert (r.status_code, r.json()) == (status, {"error": message}), name

    r = post(server, {"username": "  owner  ", "password": "pässword"}, {"Content-Type": "Application/JSON; charset=utf-8"})
    assert (r.status_code, r.json()) == (200, {"ok": True})
    assert "first account created" in server.log()
    assert navidrome.sql("select user_name, is_admin from user") == [("owner", 1)]

    assert server.get("/api/first").json() == {"first": False}
    r = post(server, {"username": "second", "password": "long enough"})
    assert (r.status_code, r.json()) == (409, {"error": "There is an account already: sign in"})

    # The new account signs in through the relay and is an owner.
    login = requests.post(server.url + "/nd/auth/login", json={"username": "owner", "password": "pässword"}, timeout=15)
    assert login.status_code == 200
    body = login.json()
    creds = {"u": body["username"], "s": body["subsonicSalt"], "t": body["subsonicToken"]}
    assert server.get("/api/me", creds).json()["all"] is True


def test_navidrome_unreachable(make_server, tmp_path):
    empty = tmp_path / "empty.db"
    with sqlite3.connect(empty) as db:
        db.execute("create table user (id text)")
    s = make_server(navidrome_url="http://127.0.0.1:9", navidrome_db=empty).start()
    r = post(s, {"username": "me", "password": "long enough"})
    assert (r.status_code, r.json()) == (502, {"error": "Could not create the account, try again"})


def test_database_unreadable(make_server, tmp_path):
    s = make_server(navidrome_db=tmp_path / "missing.db").start()
    r = s.get("/api/first")
    assert r.status_code == 500
    assert r.json()["error"].startswith("database: ")
    assert "error /api/first database: " in s.log()
    assert not (tmp_path / "missing.db").exists()
