"""Wishes and requests, the album page, the quick library check, where files lie, and import jobs,
against the real server, the Navidrome stand-in and the catalogue stand-in."""

import json
import time

import pytest

from conftest import creds_for


@pytest.fixture(scope="module")
def people(navidrome, admin):
    for name in ("anna", "kid"):
        if not navidrome.sql("select 1 from user where user_name = ?", name):
            navidrome.add_user(name, name + "-password")
    return {"owner": admin, "anna": creds_for("anna", "anna-password"), "kid": creds_for("kid", "kid-password")}


@pytest.fixture
def server(make_server, people, catalogue):
    catalogue.reset()
    s = make_server()
    s.libraries["anna"] = s.library("anna", "Anna's")
    s.users = {"anna": {"lib": "anna"}, "kid": {"lib": "anna", "wishOnly": True}}
    s.start_env = catalogue.env
    return s


def start(s, **env):
    return s.start(**{**s.start_env, **env})


def restart(s):
    assert s.stop() == 0
    return start(s)


def music(s, lib, *parts):
    return s.music_root / lib / "Music" / "/".join(parts)


def songs(s, lib, folder, names):
    d = music(s, lib, folder)
    d.mkdir(parents=True, exist_ok=True)
    for n in names:
        (d / n).write_bytes(b"")
    return d


def ok(r, status=200):
    assert r.status_code == status, r.text
    return r.json()


def wish(s, creds, **body):
    return s.request("POST", "/api/wishes", creds, json=body)


def test_wishes_change_move_to_the_front_and_survive_a_restart(server, people):
    s = start(server)
    anna = people["anna"]
    assert ok(s.get("/api/wishes", anna)) == []
    assert ok(wish(s, anna, AlbumID=302)) == {"ok": True, "wished": True, "bought": False}
    assert ok(wish(s, anna, albumid="305", bought=False)) == {"ok": True, "wished": True, "bought": False}
    listed = ok(s.get("/api/wishes", anna))
    assert [w["id"] for w in listed] == [305, 302]
    first_at = listed[1]["at"]
    assert listed[1]["title"] == "Harbour Lights" and listed[1]["artist"] == "Marta Vell"
    assert list(listed[1]) == ["id", "title", "artist", "cover", "coverSmall", "year", "type", "tracks", "at",
                               "inLibrary"]
    assert listed[1]["year"] == "1999" and listed[1]["inLibrary"] is False

    assert ok(wish(s, anna, AlbumID=302, On=True, Bought=True)) == {"ok": True, "wished": True, "bought": True}
    listed = ok(s.get("/api/wishes", anna))
    assert [w["id"] for w in listed] == [302, 305]
    assert listed[0]["at"] == first_at and listed[0]["bought"] >= first_at

    text = (s.data / "wishes.json").read_text()
    assert text.startswith('{\n "anna": [\n  {\n   "id": 302') and not text.endswith("\n")
    assert ok(s.get("/api/wishes", people["owner"])) == []  # the owner looks at their own library

    restart(s)
    assert [w["id"] for w in ok(s.get("/api/wishes", anna))] == [302, 305]
    assert ok(wish(s, anna, AlbumID=302, Bought=False))["bought"] is False
    assert "bought" not in ok(s.get("/api/wishes", anna))[0]
    assert ok(wish(s, anna, AlbumID=302, On=False)) == {"ok": True, "wished": False, "bought": False}
    assert ok(wish(s, anna, AlbumID=999, On=False)) == {"ok": True, "wished": False, "bought": False}
    assert [w["id"] for w in ok(s.get("/api/wishes", anna))] == [305]
    # A wish-only person may wish: that is what the list is for.
    assert ok(wish(s, people["kid"], AlbumID=306))["wished"] is True


def test_wish_refusals(server, people, catalogue):
    s = start(server)
    anna = people["anna"]
    cases = [
        ({"AlbumID": "abc"}, 404, "No such album"),
        ({"AlbumID": "1234567890123456789"}, 404, "No such album"),
        ({"AlbumID": 999999}, 500, "Deezer: no data"),
    ]
    for body, status, message in cases:
        r = wish(s, anna, **body)
        assert (r.status_code, r.json()) == (status, {"error": message}), body
    r = s.request("POST", "/api/wishes", anna, data="{not json")
    assert (r.status_code, r.json()) == (400, {"error": "That request could not be read"})
    r = s.request("POST", "/api/wishes", anna, data="x" * 100001)
    assert r.status_code == 400
    assert s.request("POST", "/api/wishes", None, json={"AlbumID": 302}).status_code == 401
    assert ok(s.get("/api/wishes", anna)) == []
    assert not [q for q in catalogue.requests("/deezer") if q["path"] != "/deezer/album/999999"]


def test_owner_sees_bought_wishes_until_the_album_is_in_that_library(server, people):
    s = start(server)
    anna, owner = people["anna"], people["owner"]
    ok(wish(s, anna, AlbumID=302, Bought=True))
    ok(wish(s, anna, AlbumID=305))  # wished, not bought: no request
    ok(wish(s, owner, AlbumID=306, Bought=True))
    got = ok(s.get("/api/requests", owner))
    assert [(r["id"], r["lib"], r["libName"]) for r in got] == [(306, "main", "Groovance"), (302, "anna", "Anna's")]
    assert list(got[1])[-3:] == ["bought", "lib", "libName"]
    assert ok(s.get("/api/requests", anna)) == []

    songs(s, "anna", "Marta Vell/Harbour Lights", ["01 Harbour Lights.flac"])
    restart(s)  # the library index is rebuilt at start
    assert [r["id"] for r in ok(s.get("/api/requests", owner))] == [306]
    assert [(w["id"], w["inLibrary"]) for w in ok(s.get("/api/wishes", anna))] == [(305, False), (302, True)]


def test_album_page_shows_songs_wish_and_latest_job(server, people, catalogue):
    old = {"id": "old1", "kind": "album", "lib": "main", "libDir": None, "albumId": 302, "title": "Harbour Lights",
           "artist": "Marta Vell", "state": "failed", "note": "no", "createdAt": 1, "touched": 1, "progress": 0, "got": 0}
    new = dict(old, id="new1", state="in_library", note="In your library", meta={"album": "Harbour Lights"},
               map=[{"file": "a.flac", "i": 0, "how": "title"}])
    other = dict(old, id="anna1", lib="anna", state="importing")
    server.data.mkdir(parents=True, exist_ok=True)
    (server.data / "jobs.json").write_text(json.dumps([new, other, old]))
    album = catalogue_album(catalogue, 302)
    titles = [t["title"] for t in album["tracks"]["data"]]
    songs(server, "main", "Marta Vell/Harbour Lights", [f"{i + 1:02d} {t}.flac" for i, t in enumerate(titles[:5])])
    s = start(server)
    owner = people["owner"]
    ok(wish(s, owner, AlbumID=302, Bought=True))

    page = ok(s.get("/api/album/302", owner))
    assert list(page) == ["id", "title", "artist", "cover", "coverSmall", "year", "type", "tracks", "inLibrary",
                          "label", "duration", "downloadable", "artistId", "artistPicture", "trackState", "haveCount",
                          "wished", "bought", "genres", "trackList", "job"]
    assert (page["id"], page["inLibrary"], page["downloadable"], page["wished"], page["bought"]) == (302, True, True,
                                                                                                   True, True)
    assert page["trackState"] == ["have"] * 5 + ["missing"] * (len(titles) - 5)
    assert page["haveCount"] == 5
    assert page["genres"] == ["Pop", "Folk"] and page["artistId"] == 27
    assert page["trackList"][0] == {"n": 1, "title": titles[0], "artist": album["tracks"]["data"][0]["artist"]["name"],
                                    "duration": album["tracks"]["data"][0]["duration"],
                                    "explicit": album["tracks"]["data"][0]["explicit_lyrics"]}
    assert page["job"]["id"] == "new1" and "meta" not in page["job"] and "map" not in page["job"]

    missing = ok(s.get("/api/album/305", owner))
    assert (missing["downloadable"], missing["trackState"], missing["haveCount"], missing["job"]) == (False, None, 0,
                                                                                                     None)
    anna_page = ok(s.get("/api/album/302", people["anna"]))
    assert anna_page["job"]["id"] == "anna1" and anna_page["wished"] is False and anna_page["inLibrary"] is False
    for path, status, message in [("/api/album/abc", 404, "No such album"), ("/api/album/999999", 500,
                                                                             "Deezer: no data")]:
        r = s.get(path, owner)
        assert (r.status_code, r.json()) == (status, {"error": message}), path


def catalogue_album(catalogue, album_id):
    import requests
    return requests.get(f"{catalogue.url}/deezer/album/{album_id}", timeout=5).json()


def test_libcheck_picks_the_fewest_tracks_that_are_enough(server, people, catalogue):
    titles = [t["title"] for t in catalogue_album(catalogue, 302)["tracks"]["data"]]
    songs(server, "main", "Marta Vell/Harbour Lights", [f"{i + 1:02d} {t}.flac" for i, t in enumerate(titles[:7])])
    s = start(server)
    owner = people["owner"]
    q = "/api/libcheck?artist=Marta%20Vell&album=Harbour%20Lights"
    assert ok(s.get(q + "&songs=12", owner)) == {"albumId": 302, "missing": 5, "total": 12}
    assert ok(s.get(q + "&songs=11", owner))["albumId"] == 302
    assert ok(s.get(q + "&songs=13", owner))["total"] == 15
    assert ok(s.get(q + "&songs=99", owner)) == {"missing": 0}
    assert ok(s.get(q + "&songs=12", people["anna"])) == {"missing": 0}  # no folder in Anna's library
    catalogue.rule(prefix="/deezer/search/album", status=503)
    assert ok(s.get("/api/libcheck?artist=Marta%20Vell&album=Other&songs=1", owner)) == {"missing": 0}


def test_where_answers_paths_the_caller_may_see(server, people, navidrome):
    s = start(server)
    roots = {lib: str(music(s, lib)) for lib in ("main", "anna")}
    ids = []
    for lib, path, album_id in [("main", "A/B/CD1/01 x.flac", "whereA"), ("main", "A/B/CD2/01 y.flac", "whereA"),
                                ("anna", "C/D/01 z.flac", "whereC")]:
        lib_id = navidrome.sql("select id from library where path = ?", roots[lib])
        if not lib_id:
            navidrome.sql("insert into library (name, path) values (?, ?)", lib + str(time.time()), roots[lib])
            lib_id = navidrome.sql("select id from library where path = ?", roots[lib])
        song_id = f"where{len(ids)}{int(time.time() * 1000)}"
        navidrome.sql("insert into media_file (id, path, library_id, album_id, missing) values (?, ?, ?, ?, 0)",
                      song_id, path, lib_id[0][0], album_id)
        ids.append(song_id)
    owner, anna = people["owner"], people["anna"]
    assert ok(s.get(f"/api/where?song={ids[0]}", owner)) == {"path": roots["main"] + "/A/B/CD1/01 x.flac"}
    assert ok(s.get("/api/where?album=whereA", owner)) == {"path": roots["main"] + "/A/B"}
    assert ok(s.get(f"/api/where?song={ids[2]}&album=whereA", anna)) == {"path": roots["anna"] + "/C/D/01 z.flac"}
    for creds, query in [(anna, f"song={ids[0]}"), (anna, "album=whereA"), (owner, "song=nothing")]:
        r = s.get("/api/where?" + query, creds)
        assert (r.status_code, r.json()) == (404, {"error": "That is not in your library"}), query


def job(id_, state, lib="main", **extra):
    return dict({"id": id_, "kind": "album", "lib": lib, "libDir": None, "albumId": 302, "title": "T", "artist": "A",
                 "state": state, "note": "n", "createdAt": 1, "touched": 1, "progress": 0.5, "got": 1}, **extra)


def test_jobs_are_restored_listed_and_removed(server, people):
    # b2 waits for the import side: its hand-off folder holds a song and it was handed off just now.
    jobs = [job("a1", "downloading"), job("b2", "importing", readyDir="b2", readyAt=int(time.time() * 1000)),
            job("c3", "in_library", readyDir="c3"),
            job("d4", "failed", lib="anna"), job("e5", "needs_review", lib="gone")]
    server.data.mkdir(parents=True, exist_ok=True)
    (server.data / "jobs.json").write_text(json.dumps(jobs))
    stage = server.queue / "staging"
    ready = server.queue / "main" / "ready"
    (ready / "b2").mkdir(parents=True)
    (ready / "b2" / "01.flac").write_bytes(b"x")
    s = start(server)
    owner, anna, kid = people["owner"], people["anna"], people["kid"]
    listed = ok(s.get("/api/jobs", owner))
    assert [(j["id"], j["state"]) for j in listed] == [("a1", "failed"), ("b2", "importing"), ("c3", "in_library"),
                                                        ("e5", "needs_review")]
    assert listed[0]["note"] == "Interrupted: import the files again" and listed[0]["libDir"] is None
    assert [j["id"] for j in ok(s.get("/api/jobs", anna))] == ["d4"]
    assert s.get("/api/jobs").status_code == 401

    r = s.request("DELETE", "/api/jobs/d4", kid)
    assert (r.status_code, r.json()) == (403, {"error": "Only the owner can import"})
    (ready / "c3").mkdir(parents=True)
    (ready / "c3" / "01.flac").write_bytes(b"x")
    for id_ in ("c3", "b2", "d4", "zzz"):  # b2 is importing and d4 is Anna's: both stay
        assert ok(s.request("DELETE", f"/api/jobs/{id_}", owner)) == {"ok": True}
    assert not (ready / "c3").exists() and (ready / "b2").exists()
    assert [j["id"] for j in ok(s.get("/api/jobs", owner))] == ["a1", "b2", "e5"]
    for _ in range(50):
        saved = [j["id"] for j in json.loads((s.data / "jobs.json").read_text())]
        if "c3" not in saved:
            break
        time.sleep(0.05)
    assert saved == ["a1", "b2", "d4", "e5"]
    assert ok(s.request("DELETE", "/api/jobs/d4", anna)) == {"ok": True}
    assert stage.exists()


def test_a_ready_dir_outside_the_queue_is_never_removed(server, people):
    # Hand-edited records whose readyDir leads out of the ready queue, to folders of songs.
    victims = {name: server.base / name for name in ("removed", "replaced")}
    for folder in victims.values():
        folder.mkdir(parents=True)
        (folder / "01 Song.flac").write_bytes(b"x")
    jobs = [job("f6", "failed", readyDir="../../../removed"),
            job("g7", "in_library", albumId=302, readyDir="../../../replaced"),
            job("h8", "needs_review", readyDir="..")]
    server.data.mkdir(parents=True, exist_ok=True)
    (server.data / "jobs.json").write_text(json.dumps(jobs))
    s = start(server)
    owner = people["owner"]
    ready = s.queue / "main" / "ready"
    (ready / "other").mkdir(parents=True)
    (ready / "other" / "01.flac").write_bytes(b"x")
    for id_ in ("f6", "h8"):
        assert ok(s.request("DELETE", f"/api/jobs/{id_}", owner)) == {"ok": True}
    new = ok(s.request("POST", "/api/imports", owner, json={"albumId": 302}))  # replaces g7
    assert [j["id"] for j in ok(s.get("/api/jobs", owner))] == [new["id"]]
    for folder in victims.values():
        assert (folder / "01 Song.flac").exists(), folder
    assert (ready / "other" / "01.flac").exists()


@pytest.mark.parametrize("jobs_text,wishes_text,jobs_kept,wishes_kept,aside", [
    ('[{"id": "a1", "state": "importing"}, {"id": ', '{"main": [{"id": 302, "title": "T", "artist": "A", "at": 5}]}',
     [], [302], ["jobs.json.unreadable"]),
    ('[{"id": "a1", "state": "importing", "lib": "main"}]', '{"main": [{"id": 302, "at": "soon"}, 5], "x": {}}',
     ["a1"], [302], ["wishes.json.unreadable"]),
    ('{"a1": 1}', "\x00\xff garbage", [], [], ["jobs.json.unreadable", "wishes.json.unreadable"]),
])
def test_state_files_edited_into_nonsense_are_set_aside_alone(server, people, jobs_text, wishes_text, jobs_kept,
                                                              wishes_kept, aside):
    server.data.mkdir(parents=True, exist_ok=True)
    (server.data / "jobs.json").write_text(jobs_text)
    (server.data / "wishes.json").write_text(wishes_text)
    s = start(server)
    owner = people["owner"]
    assert [j["id"] for j in ok(s.get("/api/jobs", owner))] == jobs_kept
    assert [w["id"] for w in ok(s.get("/api/wishes", owner))] == wishes_kept
    assert sorted(p.name for p in s.data.iterdir() if p.name.endswith(".unreadable")) == aside
    for name in aside:
        assert f"{s.data / name[:-len('.unreadable')]}: " in s.log()
    # What was kept is written back whole at the next change.
    ok(wish(s, owner, AlbumID=305))
    assert [w["id"] for w in json.loads((s.data / "wishes.json").read_text())["main"]] == [305] + wishes_kept


def test_state_files_stay_whole_when_the_server_is_killed_while_writing(server, people):
    import random
    import signal
    import threading

    owner = people["owner"]
    rng = random.Random(5)
    for round_ in range(4):
        s = start(server)
        stop = threading.Event()

        def keep_wishing():
            ids = [302, 303, 304, 305, 306]
            while not stop.is_set():
                try:
                    wish(s, owner, AlbumID=rng.choice(ids), Bought=rng.random() < 0.5)
                except Exception:
                    return

        workers = [threading.Thread(target=keep_wishing) for _ in range(3)]
        for w in workers:
            w.start()
        time.sleep(0.3 + rng.random() * 0.4)
        s.proc.send_signal(signal.SIGKILL)
        s.proc.wait()
        stop.set()
        for w in workers:
            w.join()
        saved = json.loads((s.data / "wishes.json").read_text())  # whole: it parses
        assert {w["id"] for w in saved["main"]} <= {302, 303, 304, 305, 306}, round_
        assert not list(s.data.glob("*.unreadable"))
