"""Callers identified from Subsonic credentials, the people map, "/api/me" and the front's routing."""

import hashlib
import json
import urllib.parse

import pytest
import requests

from conftest import creds_for, header_for


@pytest.fixture(scope="module")
def people(navidrome, admin):
    navidrome.add_user("kid", "kid-password")
    navidrome.add_user("anna", "anna-password")
    navidrome.add_user("lost", "lost-password")
    navidrome.add_user("boss", "boss-password")
    return {
        "kid": creds_for("kid", "kid-password"),
        "anna": creds_for("anna", "anna-password"),
        "lost": creds_for("lost", "lost-password"),
        "boss": creds_for("boss", "boss-password"),
    }


@pytest.fixture
def server(make_server, people):
    s = make_server()
    s.libraries["anna"] = s.library("anna", "Anna's")
    s.libraries["zoe"] = s.library("zoe", "Zoe's", apple=True)
    s.users = {
        "kid": {"lib": "anna", "wishOnly": True},
        "anna": {"lib": "anna"},
        "lost": {"lib": "nowhere"},
        "boss": {"lib": "anna", "all": True, "wishOnly": True},
    }
    return s.start()


def me(server, creds=None, **kw):
    r = server.get("/api/me", creds, **kw)
    assert r.status_code == 200, r.text
    return r.json()


def test_me_answers_keys_in_order_for_each_kind_of_caller(server, admin, people):
    anonymous = server.get("/api/me")
    assert anonymous.text == ('{"user":null,"lib":"main","own":"main","name":"Groovance","all":false,'
                              '"wishOnly":false,"mayDelete":false,"trash":false,"libs":[]}')
    cases = [
        # caller, lib, own, all, wishOnly, mayDelete
        ("anna", people["anna"], "anna", "anna", False, False, True),
        ("kid", people["kid"], "anna", "anna", False, True, True),
        ("lost", people["lost"], "main", "main", False, False, False),
        ("boss", people["boss"], "anna", "anna", True, False, True),
        ("owner", admin, "main", "main", True, False, True),
    ]
    for name, creds, lib, own, all_, wish_only, may_delete in cases:
        got = me(server, creds)
        assert list(got) == ["user", "lib", "own", "name", "all", "wishOnly", "mayDelete", "trash", "libs"]
        assert (got["user"], got["lib"], got["own"], got["all"], got["wishOnly"], got["mayDelete"]) == \
            (name, lib, own, all_, wish_only, may_delete), name
        assert (got["libs"] != []) == all_


def test_owner_sees_every_library_in_order_and_may_switch(server, admin, people):
    got = me(server, admin)
    assert [l["key"] for l in got["libs"]] == ["main", "anna", "zoe"]
    assert got["libs"][0] == {"key": "main", "name": "Groovance", "ndId": None}
    switched = me(server, dict(admin, lib="zoe"))
    assert (switched["lib"], switched["own"], switched["name"], switched["trash"]) == ("zoe", "main", "Zoe's", True)
    assert me(server, dict(admin, lib="nosuch"))["lib"] == "main"
    # Anybody else always acts on their own library.
    assert me(server, dict(people["anna"], lib="main"))["lib"] == "anna"


def test_nd_id_comes_from_navidromes_library_table(make_server, navidrome, admin):
    s = make_server()
    s.libraries["main"]["music"] = str(navidrome.music) + "/"  # cleaned before comparing
    s.start()
    assert me(s, admin)["libs"][0]["ndId"] == 1


def test_where_the_credentials_come_from(server, admin):
    query = "?x=" + urllib.parse.quote(json.dumps(admin))
    cases = [
        ("query when the header is empty", {"X-Groovance": ""}, query, "owner"),
        ("header wins even when broken", {"X-Groovance": "{broken"}, query, None),
        ("empty salt", header_for(dict(admin, s="")), "", None),
        ("wrong token", header_for(dict(admin, t="0" * 32)), "", None),
        ("not an object", {"X-Groovance": "[1,2]"}, "", None),
        ("deeply nested", {"X-Groovance": "[" * 5000 + "]" * 5000}, "", None),
        ("invalid utf-8", {"X-Groovance": b'{"u":"\xff"}'}, "", None),
    ]
    for name, headers, q, user in cases:
        r = requests.get(server.url + "/api/me" + q, headers=headers, timeout=10)
        assert r.status_code == 200, name
        assert r.json()["user"] == user, name


def test_anonymous_callers_cannot_tell_missing_routes_from_protected_ones(server, admin):
    cases = [
        ("HEAD", "/api/me", None, 401),
        ("HEAD", "/api/me", admin, 404),
        ("GET", "/api/nothing", None, 401),
        ("GET", "/api/nothing", admin, 404),
        ("GET", "/dl/nothing", None, 401),
        ("POST", "/api/me", admin, 404),
    ]
    for method, path, creds, status in cases:
        r = server.request(method, path, creds)
        assert r.status_code == status, (method, path)
        if method != "HEAD":
            assert r.json() == {"error": "Sign in first" if status == 401 else "not found"}


def test_json_answers_have_tags_and_revalidate(server, admin):
    first = server.get("/api/me", admin)
    tag = first.headers["ETag"]
    assert first.headers["Cache-Control"] == "no-cache"
    assert first.headers["Vary"] == "Accept-Encoding"
    again = server.get("/api/me", admin, headers={"If-None-Match": tag})
    assert again.status_code == 304
    assert again.content == b""
    assert "Content-Length" not in again.headers
    other = server.get("/api/me", admin, headers={"If-None-Match": '"other"'})
    assert other.status_code == 200


def test_identity_is_cached_for_ten_minutes(server, navidrome):
    navidrome.add_user("brief", "brief-password")
    creds = creds_for("brief", "brief-password")
    assert me(server, creds)["user"] == "brief"
    navidrome.sql("delete from user where user_name = 'brief'")
    assert me(server, creds)["user"] == "brief"  # answered from the cache
    assert me(server, creds_for("brief", "brief-password"))["user"] is None  # new salt: asked again


@pytest.fixture(scope="module")
def bob(navidrome):
    """Navidrome's user "bob", stored in lower case."""
    if not navidrome.sql("select 1 from user where user_name = 'bob'"):
        navidrome.add_user("bob", "bob-password")
    return "bob-password"


def wish_only_server(make_server, key):
    """Anna's library beside the owner's, each with one job; `key` is a wish-only person of Anna's."""
    s = make_server()
    s.libraries["anna"] = s.library("anna", "Anna's")
    s.users = {key: {"lib": "anna", "wishOnly": True}}
    job = {"kind": "album", "libDir": None, "albumId": 302, "title": "T", "artist": "A", "state": "in_library",
           "note": "", "createdAt": 1, "touched": 1, "progress": 1, "got": 1}
    (s.data / "jobs.json").write_text(json.dumps([dict(job, id="m1", lib="main"), dict(job, id="a1", lib="anna")]))
    return s.start()


@pytest.mark.parametrize("key,typed", [
    ("bob", "Bob"),
    ("bob", "BOB"),
    ("bob", "bOb"),
    ("Bob", "bob"),  # the owner wrote the name in another case than Navidrome keeps it
    ("BOB", "Bob"),
])
def test_wish_only_person_signed_in_with_another_letter_case_stays_wish_only(make_server, bob, key, typed):
    s = wish_only_server(make_server, key)
    creds = creds_for(typed, bob)
    for round_ in ("asked Navidrome", "from the cache"):
        got = me(s, creds)
        assert (got["user"], got["lib"], got["own"], got["all"], got["wishOnly"], got["mayDelete"]) == \
            ("bob", "anna", "anna", False, True, True), round_
        assert [j["id"] for j in s.get("/api/jobs", creds).json()] == ["a1"], round_
        r = s.request("DELETE", "/api/jobs/m1", creds)
        assert (r.status_code, r.json()) == (403, {"error": "Only the owner can import"}), round_
    # Asking for the owner's library changes nothing for someone without every library.
    assert me(s, dict(creds, lib="main"))["lib"] == "anna"


def signed(user, password, salt):
    return {"u": user, "s": salt, "t": hashlib.md5((password + salt).encode()).hexdigest()}


@pytest.mark.parametrize("salt,forge", [
    ("zz:q1", lambda c: {"u": "bob:zz", "s": "q1", "t": c["t"]}),
    ("q1:zz", lambda c: {"u": "bob", "s": "q1", "t": "zz:" + c["t"]}),
    ("x:y:z", lambda c: {"u": "bob:x", "s": "y", "t": "z:" + c["t"]}),
], ids=["user-salt boundary", "salt-token boundary", "both boundaries"])
def test_identity_cache_key_cannot_be_forged_by_moving_text_between_fields(make_server, bob, salt, forge):
    s = wish_only_server(make_server, "bob")
    first = signed("bob", bob, salt)
    assert me(s, first)["user"] == "bob"
    forged = forge(first)
    r = s.get("/api/wishes", forged)
    assert (r.status_code, r.json()) == (401, {"error": "Sign in first"})
    assert me(s, forged)["user"] is None
    assert me(s, first)["user"] == "bob"  # the first sign-in is unharmed


def test_near_only_for_this_computer(server):
    cases = [
        ({"Host": f"localhost:{server.port}"}, 200),
        ({"Host": "127.0.0.1"}, 200),
        ({"Host": "groovance.local:5040"}, 404),
        ({"Host": f"localhost:{server.port}", "X-Forwarded-For": ""}, 404),
        ({"Host": f"localhost:{server.port}", "X-Forwarded-For": "100.64.0.2"}, 404),
    ]
    for headers, status in cases:
        r = server.get("/api/awake", headers=headers)
        assert r.status_code == status, headers
        if status == 404:
            assert r.json() == {"error": "not found"}
        else:
            assert r.json() == {"until": 0}


def test_account_without_people_entry_may_only_wish_unless_navidrome_admin(make_server, navidrome, admin, catalogue):
    """An account the owner has not added acts on the main library but may not import into it."""
    if not navidrome.sql("select 1 from user where user_name = 'stranger'"):
        navidrome.add_user("stranger", "stranger-password")
    stranger = creds_for("stranger", "stranger-password")
    catalogue.reset()
    catalogue.rule(path="/deezer/album/302", json={
        "id": 302, "title": "T", "artist": {"id": 7, "name": "A"}, "record_type": "album",
        "tracks": {"data": [{"id": 30200, "title": "One", "duration": 2, "artist": {"id": 7, "name": "A"}}]}})
    s = make_server()
    job = {"kind": "album", "libDir": None, "albumId": 302, "title": "T", "artist": "A", "state": "in_library",
           "note": "", "createdAt": 1, "touched": 1, "progress": 1, "got": 1, "lib": "main"}
    (s.data / "jobs.json").write_text(json.dumps([dict(job, id="m1"), dict(job, id="m2")]))
    s.start(**catalogue.env)

    got = me(s, stranger)
    assert (got["user"], got["lib"], got["own"], got["all"], got["wishOnly"], got["mayDelete"]) == \
        ("stranger", "main", "main", False, True, False)
    album = {"albumId": 302, "title": "T", "artist": "A"}
    wish_refusal = "Add it to your wishlist, or tap \u201cI bought this\u201d and it will be added for you"
    for method, path, body, message in [
        ("POST", "/api/imports", album, wish_refusal),
        ("POST", "/api/imports/add", {"files": ["a.mp3"]}, wish_refusal),
        ("DELETE", "/api/jobs/m1", None, "Only the owner can import"),
    ]:
        r = s.request(method, path, stranger, json=body)
        assert (r.status_code, r.json()) == (403, {"error": message}), path
    assert [j["id"] for j in s.get("/api/jobs", admin).json()] == ["m1", "m2"]
    r = s.request("POST", "/api/wishes", stranger, json={"AlbumID": 302})
    assert (r.status_code, r.json()) == (200, {"ok": True, "wished": True, "bought": False})

    # The owner, Navidrome's administrator, keeps every right without an entry of their own.
    assert me(s, admin)["wishOnly"] is False
    assert s.request("DELETE", "/api/jobs/m1", admin).status_code == 200
    assert [j["id"] for j in s.get("/api/jobs", admin).json()] == ["m2"]
