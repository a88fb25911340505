"""The whole import road on 127.0.0.1: the catalogue and MusicBrainz stand-ins, the Navidrome
stand-in watching the music folder, groovance-server with the real matcher, and the import worker
with real beets and FFmpeg. Shared by the end-to-end tests and bench/import_bench.py."""

import json
import os
import subprocess
import time
from pathlib import Path
from urllib.parse import quote

import requests

from conftest import PYTHON, ROOT, Catalogue, Navidrome, Server, creds_for, stop_child


class MusicBrainz:
    def __init__(self):
        self.proc = None
        self.url = None

    def start(self):
        env = dict(os.environ, MUSICBRAINZ_PORT="0", MUSICBRAINZ_ADDRESS="127.0.0.1")
        self.proc = subprocess.Popen([PYTHON, str(ROOT / "standins" / "musicbrainz" / "musicbrainz.py")],
                                     env=env, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        prefix = "musicbrainz stand-in listening on "
        assert line.startswith(prefix), "musicbrainz stand-in did not start: " + repr(line)
        self.url = line[len(prefix):].strip()
        return self

    @property
    def host(self):
        return self.url.split("://", 1)[1]

    def stop(self):
        stop_child(self.proc)


class Road:
    def __init__(self, base, **worker_env):
        self.base = Path(base)
        self.catalogue = Catalogue().start()
        self.musicbrainz = MusicBrainz().start()
        self.nd = Navidrome(self.base / "nd")
        self.server = Server(self.base / "server", self.nd.url, self.nd.db)
        main = self.server.libraries["main"]
        main.update(music=str(self.nd.music), beetsDb=str(self.base / "beets" / "main.db"),
                    beetsLog=str(self.base / "beets" / "main.log"))
        self.library = main
        self.server.users = {"owner": {"lib": "main", "all": True}}
        self.server.env["GROOVANCE_CODE"] = str(ROOT)
        self.home = self.base / "home"
        (self.home / "data").mkdir(parents=True, exist_ok=True)
        for q in ("ready", "asis", "fill", "copy", "add"):
            Path(main[q]).mkdir(parents=True, exist_ok=True)
        self.worker_env = worker_env
        self.worker = None
        self.worker_log = self.base / "worker.log"

    def start(self):
        self.nd.start(ND_SCANNER_WATCHERWAIT="300ms")
        self.nd.add_user("owner", "owner-password", admin=True)
        self.owner = creds_for("owner", "owner-password")
        self.server.start(**self.catalogue.env)
        env = dict(os.environ, GROOVANCE_LIBRARIES=str(self.server.libraries_file),
                   GROOVANCE_HOME=str(self.home), BEETS_LOCK=self.server.env["BEETS_LOCK"],
                   GROOVANCE_MUSICBRAINZ=self.musicbrainz.host,
                   GROOVANCE_COVERART_API=self.musicbrainz.url + "/coverart",
                   PYTHONDONTWRITEBYTECODE="1")
        env.update(self.worker_env)
        self.worker = subprocess.Popen([PYTHON, str(ROOT / "import" / "worker.py")], env=env,
                                       stdout=open(self.worker_log, "ab"), stderr=subprocess.STDOUT)
        return self

    def stop(self):
        stop_child(self.worker)
        self.server.stop()
        self.nd.stop()
        self.musicbrainz.stop()
        self.catalogue.stop()

    # ---- the web interface's calls ----

    def call(self, method, path, **kw):
        r = self.server.request(method, path, self.owner, **kw)
        assert r.status_code == 200, (path, r.status_code, r.text)
        return r.json()

    def import_album(self, album_id, files, tracks=None, add=None):
        """Uploads files (name -> path) as the album page does, then asks for the matching."""
        body = {"albumId": album_id}
        if tracks is not None:
            body["tracks"] = tracks
        job = self.call("POST", "/api/imports", json=body) if add is None else \
            self.call("POST", "/api/imports/add", json={"name": add, "count": len(files)})
        for name, path in files.items():
            folder, _, plain = name.rpartition("/")
            query = "name=%s&of=%d" % (quote(plain, safe=""), len(files))
            if folder:
                query += "&dir=" + quote(folder, safe="")
            with open(path, "rb") as f:
                r = self.server.request("PUT", "/api/imports/%s/file?%s" % (job["id"], query),
                                        self.owner, data=f)
            assert r.status_code == 200, r.text
        return self.call("POST", "/api/imports/%s/finish" % job["id"])

    def job(self, job_id):
        for job in self.call("GET", "/api/jobs"):
            if job["id"] == job_id:
                return job
        return None

    def wait_job(self, job_id, timeout=120):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            job = self.job(job_id)
            if job and job["state"] not in ("downloading", "importing"):
                return job
            time.sleep(0.2)
        raise AssertionError("job %s still %s; worker log:\n%s" % (
            job_id, job and job["state"], self.worker_log.read_text(errors="replace")))

    def navidrome_album(self, title, timeout=30):
        """The album as Navidrome lists it, once it does."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            r = requests.get(self.nd.url + "/rest/search3", timeout=10, params={
                "u": "owner", "p": "owner-password", "v": "1.16.1", "c": "test", "f": "json",
                "query": title, "songCount": 0, "artistCount": 0})
            albums = r.json()["subsonic-response"].get("searchResult3", {}).get("album", [])
            for album in albums:
                if album["name"] == title:
                    return album
            time.sleep(0.1)
        return None


def tone(path, seconds, codec="flac", **tags):
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    argv = ["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
            "sine=frequency=%d:duration=%s" % (300 + hash(str(path)) % 500, seconds)]
    for k, v in tags.items():
        argv += ["-metadata", "%s=%s" % (k, v)]
    argv += {"flac": ["-c:a", "flac"], "mp3": ["-c:a", "libmp3lame", "-b:a", "192k"],
             "wav": ["-c:a", "pcm_s16le"]}[codec]
    subprocess.run(argv + [str(path)], check=True)
    return str(path)


def catalogue_album(road, album_id):
    return requests.get(road.catalogue.url + "/deezer/album/%s" % album_id, timeout=10).json()


def describe(value):
    return json.dumps(value, indent=1, ensure_ascii=False)
