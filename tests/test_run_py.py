"""run.py: first-run configuration, the layout it hands the server, and supervising the children."""

import json
import os
import random
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RUN_PY = os.path.join(ROOT, "run.py")
STANDIN = os.path.join(ROOT, "standins", "navidrome", "navidrome.py")
PYTHON = "/usr/bin/python3"
QUEUES = ("ready", "asis", "fill", "copy", "add")

# Records its environment, then listens on GROOVANCE_PORT like the server (once the file
# FAKE_GATE exists, when that is set) until it is stopped.
FAKE_SERVER = r'''#!/usr/bin/python3
import json, os, socket, time, urllib.parse
port = urllib.parse.urlsplit(os.environ["NAVIDROME_URL"]).port
try:
    socket.create_connection(("127.0.0.1", port), timeout=1).close()
    up = True
except OSError:
    up = False
path = os.path.join(os.environ["FAKE_RECORDS"], "server.json")
with open(path + ".tmp", "w") as f:
    json.dump({"pid": os.getpid(), "navidromeUp": up, "env": dict(os.environ)}, f)
os.replace(path + ".tmp", path)
while os.environ.get("FAKE_GATE") and not os.path.exists(os.environ["FAKE_GATE"]):
    time.sleep(0.05)
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((os.environ.get("GROOVANCE_HOST", "127.0.0.1"), int(os.environ["GROOVANCE_PORT"])))
s.listen()
while True:
    s.accept()[0].close()
'''

def fake_listener(record, port, address):
    """A program that listens where run.py tells it to, as Navidrome or a stand-in does, recording
    its environment first in FAKE_RECORDS/<record>.json."""
    return r'''#!/usr/bin/python3
import json, os, socket
with open(os.path.join(os.environ["FAKE_RECORDS"], "%s.json"), "w") as f:
    json.dump({"pid": os.getpid(), "env": dict(os.environ)}, f)
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((os.environ["%s"], int(os.environ["%s"])))
s.listen()
while True:
    s.accept()[0].close()
''' % (record, address, port)


FAKE_NAVIDROME = fake_listener("navidrome", "ND_PORT", "ND_ADDRESS")

SERVICES = {"SPOTIFY_CLIENT_ID": "id-4711", "SPOTIFY_CLIENT_SECRET": "secret-0815",
            "GENIUS_ACCESS_TOKEN": "token-2342"}


def used(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def first_free(start):
    return next(p for p in range(start, start + 50) if not used(p))


def ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def bindable(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def spare_port():
    """A free port below the range the kernel hands to outgoing connections, with the few above
    it free too: run.py moves a taken port to the next free one, and a port of the ephemeral
    range may be taken by any test's client socket between the probe and the bind."""
    low = ephemeral_low()
    while True:
        port = random.randrange(10000, low - 10)
        if all(bindable(port + i) and not used(port + i) for i in range(4)):
            return port


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0] != "Z"


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                found.append(int(entry))
    return found


def wait_for(check, seconds=45.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("gave up waiting")


def parse_env(text):
    return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)


def worker_of(pid):
    """The pid of the import worker run.py (pid) runs, once there is one."""
    def find():
        for child in children_of(pid):
            try:
                with open("/proc/%d/cmdline" % child, "rb") as f:
                    args = f.read().split(b"\0")[:-1]
            except OSError:
                continue
            if args and args[-1].endswith(b"import/worker.py") and alive(child):
                return child
        return None
    return wait_for(find)


def environ_of(pid):
    with open("/proc/%d/environ" % pid, "rb") as f:
        return dict(item.decode().split("=", 1) for item in f.read().split(b"\0") if item)


@pytest.fixture
def place(tmp_path):
    """An app folder, a music root, fake programs and an environment pointing at them."""
    home, music, records = tmp_path / "home", tmp_path / "music", tmp_path / "records"
    records.mkdir()
    server = tmp_path / "fake-server"
    server.write_text(FAKE_SERVER)
    navidrome = tmp_path / "fake-navidrome"
    navidrome.write_text(FAKE_NAVIDROME)
    for program in (server, navidrome):
        program.chmod(0o755)
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("GROOVANCE_", "SPOTIFY_", "GENIUS_", "ND_"))}
    env.update(GROOVANCE_HOME=str(home), GROOVANCE_MUSIC=str(music),
               GROOVANCE_SERVER=str(server), FAKE_RECORDS=str(records),
               PYTHONDONTWRITEBYTECODE="1")
    # A real navidrome on PATH would be chosen over the stand-in.
    env["PATH"] = os.pathsep.join(p for p in env.get("PATH", "").split(os.pathsep)
                                  if not os.path.exists(os.path.join(p, "navidrome")))
    return {"home": home, "music": music, "records": records, "env": env,
            "navidrome": str(navidrome)}


def write_config(place, **config):
    place["home"].mkdir(mode=0o700, exist_ok=True)
    (place["home"] / "config.json").write_text(json.dumps(config))


def print_env(place, *args, **extra):
    env = dict(place["env"], **extra)
    done = subprocess.run([PYTHON, RUN_PY, "--print-env", *args], env=env, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return parse_env(done.stdout)


def queues(music, key):
    return {q: os.path.join(music, ".groovance", "queue", key, q) for q in QUEUES}


def test_first_run_creates_config_root_and_libraries_file(place):
    home, music = str(place["home"]), str(place["music"])
    taken = socket.socket()
    taken.bind(("127.0.0.1", first_free(5040)))
    taken.listen()
    with taken:
        port = first_free(taken.getsockname()[1])
        nd_port = first_free(4533)
        env = print_env(place, GROOVANCE_HOST="10.1.2.3")

    text = (place["home"] / "config.json").read_text()
    config = json.loads(text)
    assert config == {"root": music, "port": port, "navidromePort": nd_port, "share": False,
                      "libraries": {"main": {"name": "Groovance"}}, "users": {}}
    assert text == json.dumps(config, indent=2, sort_keys=True) + "\n"  # sorted, "/" as is
    assert os.stat(home).st_mode & 0o777 == 0o700
    assert (place["music"] / ".groovance-root").read_bytes() == b""
    assert (place["music"] / "Music").is_dir() and (place["music"] / "Import").is_dir()

    libraries = json.loads((place["home"] / "libraries.json").read_text())
    assert libraries == {"Libraries": {"main": {
        "name": "Groovance", "music": music + "/Music", "filing": "own",
        "beetsDb": home + "/beets/main.db", "beetsLog": home + "/beets/main.log",
        **queues(music, "main")}}, "Users": {}}
    assert all(os.path.isdir(p) for p in queues(music, "main").values())

    assert {k: v for k, v in env.items() if k not in ("GROOVANCE_HOME", "GROOVANCE_MUSIC",
                                                      "GROOVANCE_SERVER")} == {
        "GROOVANCE_CODE": ROOT,
        "GROOVANCE_DATA": home + "/data",
        "GROOVANCE_QUEUE": music + "/.groovance/queue",
        "GROOVANCE_INBOX": music + "/Import",
        "GROOVANCE_PYTHON": PYTHON,
        "NAVIDROME_URL": "http://127.0.0.1:%d" % nd_port,
        "NAVIDROME_DB": home + "/navidrome/navidrome.db",
        "BEETS_LOCK": home + "/beets/lock",
        "GROOVANCE_LIBRARIES": home + "/libraries.json",
        "GROOVANCE_PORT": str(port),
    }  # no GROOVANCE_HOST: the inherited one is dropped when sharing is off


def test_libraries_users_and_sharing_come_from_config(place, tmp_path):
    home, music = str(place["home"]), str(place["music"])
    place["music"].mkdir()
    (place["music"] / ".groovance-root").touch()
    elsewhere = str(tmp_path / "bob-music")
    write_config(place, root=music, port=5999, navidromePort=4999, share=True, filing="apple",
                 libraries={"main": {"name": "Ann"}, "zoe": {"name": "Zoe"},
                            "bob": {"name": "Bob", "music": elsewhere, "ready": "bob-ready"},
                            "staging": {"name": "Clash"}, "../up": {"name": "Out"}},
                 users={"zoe": {"lib": "zoe", "wishOnly": True}, "ann": {"all": True},
                        "odd": "not a person"})
    (place["home"] / "keys.json").write_text(json.dumps({"services": SERVICES,
                                                         "custom": {"ND_LOGLEVEL": "debug"}}))
    env = print_env(place)

    assert env["GROOVANCE_HOST"] == "0.0.0.0"
    assert env["GROOVANCE_PORT"] == "5999"
    assert env["NAVIDROME_URL"] == "http://127.0.0.1:4999"
    assert {k: env.get(k) for k in SERVICES} == {k: "***" for k in SERVICES}

    def lib(key, name, music_folder, **over):
        return {"name": name, "music": music_folder, "filing": "apple",
                "beetsDb": home + "/beets/%s.db" % key, "beetsLog": home + "/beets/%s.log" % key,
                **queues(music, key), **over}

    libraries = json.loads((place["home"] / "libraries.json").read_text())
    assert libraries == {
        "Libraries": {
            "main": lib("main", "Ann", music + "/Music"),
            "zoe": lib("zoe", "Zoe", music + "/Libraries/zoe"),
            "bob": lib("bob", "Bob", elsewhere, ready=music + "/bob-ready"),
        },
        "Users": {"zoe": {"lib": "zoe", "all": False, "wishOnly": True},
                  "ann": {"lib": "", "all": True, "wishOnly": False}},
    }
    for folder in (music + "/Libraries/zoe", elsewhere, music + "/bob-ready"):
        assert os.path.isdir(folder)
    assert not os.path.exists(music + "/.groovance/queue/staging/ready")


def read_record(place, name):
    path = place["records"] / (name + ".json")
    return json.loads(path.read_text()) if path.exists() else None


def running_setup(place, navidrome):
    place["music"].mkdir()
    (place["music"] / ".groovance-root").touch()
    config = dict(root=str(place["music"]), port=spare_port(), navidromePort=spare_port())
    if navidrome:
        config["navidrome"] = navidrome
    write_config(place, **config)
    (place["home"] / "keys.json").write_text(json.dumps({
        "services": SERVICES, "custom": {"ND_LOGLEVEL": "debug", "ND_PORT": "1"}}))
    return config


# The watcher wait keys.json sets, if any, and the one Navidrome gets.
@pytest.mark.parametrize("signum, custom_wait, watcher_wait", [
    (signal.SIGTERM, None, "2s"), (signal.SIGINT, "500ms", "500ms"), (signal.SIGHUP, None, "2s")])
def test_starts_navidrome_then_server_and_stops_all_on_a_signal(
        place, runs, signum, custom_wait, watcher_wait):
    config = running_setup(place, place["navidrome"])
    if custom_wait:
        keys = json.loads((place["home"] / "keys.json").read_text())
        keys["custom"]["ND_SCANNER_WATCHERWAIT"] = custom_wait
        (place["home"] / "keys.json").write_text(json.dumps(keys))
    run, output = runs(place)
    server = wait_for(lambda: read_record(place, "server"))
    navidrome = read_record(place, "navidrome")
    worker = worker_of(run.pid)

    assert server["navidromeUp"], "the server started before Navidrome listened"
    assert {k: server["env"].get(k) for k in SERVICES} == SERVICES
    assert server["env"]["GROOVANCE_PORT"] == str(config["port"])
    assert "GROOVANCE_HOST" not in server["env"]
    music, home = str(place["music"]), str(place["home"])
    assert {k: v for k, v in navidrome["env"].items() if k.startswith("ND_")} == {
        "ND_MUSICFOLDER": music + "/Music",
        "ND_DATAFOLDER": home + "/navidrome",
        "ND_PORT": str(config["navidromePort"]),
        "ND_ADDRESS": "127.0.0.1",
        "ND_SCANNER_PURGEMISSING": "never",
        "ND_CONFIGFILE": home + "/navidrome/navidrome.toml",
        "ND_LOGLEVEL": "debug",
        "ND_SCANNER_WATCHERWAIT": watcher_wait,
    }
    assert (place["home"] / "navidrome" / "navidrome.toml").exists()

    os.killpg(run.pid, signum)
    assert run.wait(30) == 0, output.text()
    assert not any(alive(pid) for pid in (server["pid"], navidrome["pid"], worker))
    assert not any(secret in output.text() for secret in SERVICES.values())


def test_a_server_that_dies_is_started_again_after_a_growing_pause(place, runs):
    # The stand-in when there is one, so the real start-up path is covered too.
    config = running_setup(place, None if os.path.exists(STANDIN) else place["navidrome"])
    run, output = runs(place)
    output.wait_for(open_line(config["port"]))
    server = read_record(place, "server")["pid"]
    others = sorted(pid for pid in children_of(run.pid) if pid != server)
    assert len(others) == 2, others  # Navidrome and the worker

    os.kill(server, signal.SIGKILL)
    output.wait_for("run.py: groovance-server ended with status -9; starting it again in 1 s")
    began = time.monotonic()
    wait_for(lambda: read_record(place, "server")["pid"] != server)
    assert time.monotonic() - began > 0.5
    server = read_record(place, "server")["pid"]
    wait_for(lambda: used(config["port"]))
    time.sleep(1.0)  # run.py looks every 0.2 s: a server gone before it saw it up failed
    assert run.poll() is None
    assert sorted(pid for pid in children_of(run.pid) if pid != server) == others

    os.kill(server, signal.SIGKILL)
    output.wait_for("run.py: groovance-server ended with status -9; starting it again in 2 s")
    os.killpg(run.pid, signal.SIGTERM)  # during the pause
    assert run.wait(10) == 0
    assert read_record(place, "server")["pid"] == server  # not started again
    assert not any(alive(pid) for pid in others)
    assert [line for line in output.text().splitlines() if "Open" in line] == [
        open_line(config["port"])]


def test_a_worker_that_dies_is_started_again_and_still_ends_with_run_py(place, runs):
    running_setup(place, place["navidrome"])
    run, output = runs(place)
    worker = worker_of(run.pid)
    env = environ_of(worker)
    time.sleep(5.5)  # a worker counts as up once it has run 5 s
    os.kill(worker, signal.SIGKILL)
    output.wait_for("run.py: the import worker ended with status -9; starting it again in 1 s")
    again = worker_of(run.pid)  # the one that ended is reaped once that is told
    assert again != worker
    assert environ_of(again) == env
    assert run.poll() is None

    run.kill()  # SIGKILL: what ends run.py ends a program it started again too
    run.wait()
    try:
        wait_for(lambda: not alive(again), 10)
    finally:
        if alive(again):
            os.kill(again, signal.SIGKILL)


def test_a_program_that_cannot_start_stops_everything_and_run_py_fails(place, tmp_path):
    running_setup(place, place["navidrome"])
    failing = tmp_path / "failing-server"
    failing.write_text("#!/bin/sh\necho 'cannot open the data folder' >&2\nexit 3\n")
    failing.chmod(0o755)
    place["env"]["GROOVANCE_SERVER"] = str(failing)
    status, out, err = run_to_end(place)
    assert status == 1, out + err
    assert "cannot open the data folder\n" in err  # the program's own words, then run.py's
    assert err.endswith("\nrun.py: groovance-server could not start (status 3)\n")
    assert "Open" not in out and "starting it again" not in out
    assert not alive(read_record(place, "navidrome")["pid"])


def test_missing_server_program_is_told_before_anything_starts(place):
    running_setup(place, place["navidrome"])
    place["env"]["GROOVANCE_SERVER"] = str(place["home"] / "nowhere")
    done = subprocess.run([PYTHON, RUN_PY], env=place["env"], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 1
    assert done.stderr == ("run.py: GROOVANCE_SERVER is %s, which is not an executable program\n"
                           % place["env"]["GROOVANCE_SERVER"])
    assert read_record(place, "navidrome") is None


CATALOGUE_PATHS = {"GROOVANCE_DEEZER_API": "/deezer", "GROOVANCE_SPOTIFY_API": "/spotify/v1",
                   "GROOVANCE_SPOTIFY_TOKEN": "/spotify/api/token", "GROOVANCE_LRCLIB_API": "/lrclib",
                   "GROOVANCE_GENIUS_API": "/genius", "GROOVANCE_GENIUS_WEB": "/genius-web"}


def test_offline_points_the_server_at_the_catalogue_standin(place):
    place["home"].mkdir(mode=0o700)
    keys = json.dumps({"services": SERVICES})
    (place["home"] / "keys.json").write_text(keys)
    base = "http://127.0.0.1:%d" % first_free(5190)
    env = print_env(place, "--offline")
    assert {k: env.get(k) for k in CATALOGUE_PATHS} == {k: base + p for k, p in CATALOGUE_PATHS.items()}
    assert {k: env.get(k) for k in SERVICES} == {k: "***" for k in SERVICES}
    assert (place["home"] / "keys.json").read_text() == keys
    assert not any(k in print_env(place) for k in CATALOGUE_PATHS)


def test_offline_runs_the_catalogue_standin_until_run_py_stops(place):
    running_setup(place, place["navidrome"])
    run = subprocess.Popen([PYTHON, RUN_PY, "--offline"], env=place["env"], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, start_new_session=True)
    try:
        server = wait_for(lambda: read_record(place, "server"))
    except AssertionError:
        run.kill()
        pytest.fail(run.communicate()[0])
    env = server["env"]
    assert {k: env[k] for k in SERVICES} == {"SPOTIFY_CLIENT_ID": "standin-id",
                                            "SPOTIFY_CLIENT_SECRET": "standin-secret",
                                            "GENIUS_ACCESS_TOKEN": "standin-genius"}
    with urllib.request.urlopen(env["GROOVANCE_DEEZER_API"] + "/artist/27", timeout=10) as r:
        assert json.load(r)["name"] == "Marta Vell"
    port = int(env["GROOVANCE_DEEZER_API"].split(":")[2].split("/")[0])

    os.killpg(run.pid, signal.SIGTERM)
    output = run.communicate(timeout=30)[0]
    assert run.returncode == 0, output
    assert not used(port) and not alive(server["pid"])


FAKE_MUSICBRAINZ = fake_listener("musicbrainz", "MUSICBRAINZ_PORT", "MUSICBRAINZ_ADDRESS")


@pytest.mark.parametrize("args, musicbrainz", [([], True), (["--offline"], True),
                                               (["--offline"], False)],
                         ids=["online", "offline", "offline without a MusicBrainz stand-in"])
def test_worker_gets_the_servers_files_and_the_musicbrainz_in_use(place, tmp_path, args,
                                                                 musicbrainz):
    # A code folder of its own, so that it may have a MusicBrainz stand-in or none.
    code = tmp_path / "code"
    (code / "standins").mkdir(parents=True)
    for part in ("run.py", "import", "standins/catalogue"):
        (code / part).symlink_to(os.path.join(ROOT, part))
    if musicbrainz:
        (code / "standins" / "musicbrainz").mkdir()
        (code / "standins" / "musicbrainz" / "musicbrainz.py").write_text(FAKE_MUSICBRAINZ)
    running_setup(place, place["navidrome"])
    inherited = {"GROOVANCE_MUSICBRAINZ": "127.0.0.1:9",
                 "GROOVANCE_COVERART_API": "http://127.0.0.1:9/coverart"}
    place["env"].update(inherited)
    run = subprocess.Popen([PYTHON, str(code / "run.py"), *args], env=place["env"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                           start_new_session=True)
    try:
        env = environ_of(worker_of(run.pid))
        server = wait_for(lambda: read_record(place, "server"))
        standin = read_record(place, "musicbrainz")
    finally:
        os.killpg(run.pid, signal.SIGTERM)
        output = run.communicate(timeout=30)[0]
    assert run.returncode == 0, output

    home = str(place["home"])
    assert {k: env[k] for k in ("GROOVANCE_HOME", "GROOVANCE_CODE", "GROOVANCE_DATA",
                                "GROOVANCE_LIBRARIES", "BEETS_LOCK")} == {
        "GROOVANCE_HOME": home, "GROOVANCE_CODE": str(code), "GROOVANCE_DATA": home + "/data",
        "GROOVANCE_LIBRARIES": home + "/libraries.json", "BEETS_LOCK": home + "/beets/lock"}
    assert {k: server["env"][k] for k in ("GROOVANCE_CODE", "GROOVANCE_DATA",
                                          "GROOVANCE_LIBRARIES", "BEETS_LOCK")} == {
        k: env[k] for k in ("GROOVANCE_CODE", "GROOVANCE_DATA", "GROOVANCE_LIBRARIES",
                            "BEETS_LOCK")}
    assert env["FAKE_RECORDS"] == place["env"]["FAKE_RECORDS"]  # the rest as inherited
    if args and musicbrainz:
        port = int(standin["env"]["MUSICBRAINZ_PORT"])
        assert port >= 5200 and standin["env"]["MUSICBRAINZ_ADDRESS"] == "127.0.0.1"
        assert {k: env[k] for k in inherited} == {
            "GROOVANCE_MUSICBRAINZ": "127.0.0.1:%d" % port,
            "GROOVANCE_COVERART_API": "http://127.0.0.1:%d/coverart" % port}
        assert not alive(standin["pid"])
    else:
        assert standin is None
        assert {k: env[k] for k in inherited} == inherited


# ---- config.json that cannot be read, or holds values of the wrong type -------------------

BROKEN_CONFIGS = [
    # bytes, line, column, reason (None: the JSON parser's own words)
    pytest.param(b'{\n  "port": 5040,\n  "users": {"anna": {"lib": "anna"}},\n}\n', 4, 1, None,
                 id="trailing comma"),
    pytest.param(b'{\n  "root": "/media/music",\n  "users": {"an', 3, 13, None, id="cut short"),
    pytest.param(b'  []\n', 1, 3, "Expecting an object", id="not an object"),
    pytest.param(b'{"root": "/media/m\xfcsic"}', 1, 19, "not UTF-8 text", id="not UTF-8"),
]


def run_to_end(place, *args, seconds=20.0):
    """(status, stdout, stderr) of a run.py that must end by itself. One still running after
    seconds gets SIGTERM, so that it stops its children, and the test fails."""
    proc = subprocess.Popen([PYTHON, RUN_PY, *args], env=place["env"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        proc.terminate()
        out, err = proc.communicate(timeout=30)
        pytest.fail("run.py did not end by itself:\n" + out + err)
    return proc.returncode, out, err


def tree(*folders):
    """Every file and folder under these, with its bytes and modification time."""
    found = {}
    for folder in folders:
        for dirpath, dirnames, filenames in os.walk(folder):
            for name in dirnames + filenames:
                path = os.path.join(dirpath, name)
                info = os.lstat(path)
                data = None
                if os.path.isfile(path):
                    with open(path, "rb") as f:
                        data = f.read()
                found[path] = (data, info.st_mtime_ns)
    return found


@pytest.mark.parametrize("data, line, column, reason", BROKEN_CONFIGS)
def test_unreadable_config_stops_run_py_and_is_never_replaced(place, data, line, column, reason):
    place["home"].mkdir(mode=0o700)
    path = place["home"] / "config.json"
    path.write_bytes(data)
    os.utime(path, ns=(1_600_000_000_000_000_000, 1_600_000_000_000_000_000))
    before = tree(place["home"])
    if reason is None:
        with pytest.raises(json.JSONDecodeError) as parsed:
            json.loads(data)
        reason = parsed.value.msg

    status, out, err = run_to_end(place)
    assert (status, out) == (1, "")
    assert err == (
        "run.py: %s: line %d, column %d: %s; the file is left as it is: mend it, or move it away"
        " to start with new settings\n" % (path, line, column, reason))
    assert tree(place["home"]) == before  # same bytes, same time, no lock file, no folders
    assert not place["music"].exists()
    assert os.listdir(place["records"]) == []


@pytest.mark.parametrize("key, value, told, seen, default", [
    ("port", "five thousand", "a port number (1 to 65535): taken as 5040",
     lambda env, libs: env["GROOVANCE_PORT"], "5040"),
    ("share", "yes", "true or false: taken as false",
     lambda env, libs: env.get("GROOVANCE_HOST"), None),
    ("libraries", [], "an object: taken as the main library alone",
     lambda env, libs: sorted(libs["Libraries"]), ["main"]),
    ("users", 3, "an object: taken as no people", lambda env, libs: libs["Users"], {}),
], ids=["port", "share", "libraries", "users"])
def test_wrong_typed_setting_takes_its_default_and_config_keeps_its_bytes(
        place, key, value, told, seen, default):
    place["music"].mkdir()
    (place["music"] / ".groovance-root").touch()
    config = {"root": str(place["music"]), "port": 5999, "navidromePort": 4999,
              "libraries": {"main": {"name": "Ann"}, "zoe": {"name": "Zoe"}},
              "users": {"zoe": {"lib": "zoe"}}, key: value}
    write_config(place, **config)
    path = place["home"] / "config.json"
    before = (path.read_bytes(), path.stat().st_mtime_ns)

    status, out, err = run_to_end(place, "--print-env")
    assert status == 0, err
    assert out.splitlines()[0] == 'run.py: "%s" in %s is not %s' % (key, path, told)
    libraries = json.loads((place["home"] / "libraries.json").read_text())
    assert seen(parse_env(out), libraries) == default
    assert (path.read_bytes(), path.stat().st_mtime_ns) == before


def test_wrong_typed_root_is_not_replaced_by_a_new_music_folder(place):
    write_config(place, root=7, port=5999, navidromePort=4999, users={"anna": {"lib": "anna"}})
    path = place["home"] / "config.json"
    before = path.read_bytes()
    status, out, err = run_to_end(place)
    assert status == 1
    assert out == 'run.py: "root" in %s is not text: taken as not set\n' % path
    assert err == ('run.py: no music folder is set ("root" in %s): choose the folder in'
                   " Groovance's settings\n" % path)
    assert path.read_bytes() == before
    assert not place["music"].exists()
    assert os.listdir(place["records"]) == []


@pytest.mark.parametrize("content", [b"", b" \n\t\n"], ids=["zero bytes", "white space"])
def test_empty_config_is_made_anew(place, content):
    place["home"].mkdir(mode=0o700)
    (place["home"] / "config.json").write_bytes(content)
    print_env(place)
    config = json.loads((place["home"] / "config.json").read_text())
    assert config["root"] == str(place["music"])
    assert config["libraries"] == {"main": {"name": "Groovance"}}


def test_empty_root_is_filled_with_the_suggested_music_folder(place):
    write_config(place, root="", users={"anna": {"lib": "anna"}}, extra="kept")
    print_env(place)
    config = json.loads((place["home"] / "config.json").read_text())
    assert config["root"] == str(place["music"])
    assert config["users"] == {"anna": {"lib": "anna"}} and config["extra"] == "kept"
    assert (place["music"] / ".groovance-root").exists()


# ---- a running Groovance: its address, one instance, its children ------------------------

class Output:
    """A process's output lines as they come, so a test can wait for one."""

    def __init__(self, proc):
        self.lines = []
        self.reader = threading.Thread(target=self._read, args=(proc.stdout,), daemon=True)
        self.reader.start()

    def _read(self, stream):
        for line in stream:
            self.lines.append(line.rstrip("\n"))

    def wait_for(self, line, seconds=45.0):
        try:
            wait_for(lambda: line in self.lines, seconds)
        except AssertionError:
            raise AssertionError("no line %r in:\n%s" % (line, "\n".join(self.lines)))

    def text(self):
        self.reader.join(30)
        return "\n".join(self.lines)


@pytest.fixture
def runs():
    """Starts run.py with fake children; whatever a test leaves running is stopped after it."""
    started = []

    def launch(place, *args):
        # A session of its own, so that a signal to the group reaches run.py as a terminal's
        # Ctrl-C would: the children, in groups of their own, must hear it from run.py.
        proc = subprocess.Popen([PYTHON, RUN_PY, *args], env=place["env"],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                start_new_session=True)
        started.append(proc)
        return proc, Output(proc)

    yield launch
    for proc in started:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGTERM)
            try:
                proc.wait(20)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


def open_line(port):
    return "Open http://127.0.0.1:%d in a browser" % port


@pytest.mark.parametrize("share", [False, True], ids=["local", "shared"])
def test_start_tells_the_address_once_the_server_answers(place, runs, share):
    config = running_setup(place, place["navidrome"])
    write_config(place, **config, share=share)
    path = place["home"] / "config.json"
    before = (path.read_bytes(), path.stat().st_mtime_ns)
    gate = place["records"] / "listen"
    place["env"]["FAKE_GATE"] = str(gate)

    run, output = runs(place)
    server = wait_for(lambda: read_record(place, "server"))
    assert server["env"].get("GROOVANCE_HOST") == ("0.0.0.0" if share else None)
    time.sleep(1.0)  # the server is running but does not answer yet
    assert not [line for line in output.lines if "Open" in line], output.lines

    gate.touch()
    output.wait_for(open_line(config["port"]))
    assert (path.read_bytes(), path.stat().st_mtime_ns) == before  # both ports were free
    os.killpg(run.pid, signal.SIGTERM)
    assert run.wait(30) == 0
    assert [line for line in output.text().splitlines() if "Open" in line] == [
        open_line(config["port"])]


@pytest.mark.parametrize("args", [[], ["--print-env"]], ids=["start", "print-env"])
def test_second_run_py_on_the_same_settings_says_groovance_runs_and_touches_nothing(
        place, runs, args):
    config = running_setup(place, place["navidrome"])
    first, output = runs(place)
    wait_for(lambda: used(config["port"]))
    server = read_record(place, "server")
    children = sorted(children_of(first.pid))
    before = tree(place["home"], place["music"], place["records"])

    status, out, err = run_to_end(place, *args)
    assert (status, out) == (1, "")
    assert err == ("run.py: Groovance is already running: open http://127.0.0.1:%d in"
                   " a browser\n" % config["port"])
    assert tree(place["home"], place["music"], place["records"]) == before
    assert first.poll() is None and alive(server["pid"])
    assert sorted(children_of(first.pid)) == children


def test_children_end_when_run_py_is_killed_and_the_next_start_works(place, runs):
    config = running_setup(place, place["navidrome"])
    run, output = runs(place)
    wait_for(lambda: used(config["port"]))
    pids = [read_record(place, name)["pid"] for name in ("navidrome", "server")]
    pids.append(worker_of(run.pid))

    run.kill()  # SIGKILL: run.py's own stopping never runs
    run.wait()
    try:
        wait_for(lambda: not any(alive(pid) for pid in pids), 10)
    finally:
        for pid in pids:  # what outlived run.py would hold the ports for good
            if alive(pid):
                os.kill(pid, signal.SIGKILL)

    # Neither the lock nor the ports of the killed run stand in the way.
    os.remove(place["records"] / "server.json")
    again, output = runs(place)
    wait_for(lambda: read_record(place, "server") and used(config["port"]))
    assert read_record(place, "server")["pid"] not in pids
    os.killpg(again.pid, signal.SIGTERM)
    assert again.wait(30) == 0


def test_port_taken_by_another_program_is_moved_and_saved(place, runs):
    config = running_setup(place, place["navidrome"])
    config.update(remote=True, awake="always", users={"anna": {"lib": "anna"}})
    write_config(place, **config)
    path = place["home"] / "config.json"
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", config["port"]))
        taken.listen()
        moved = first_free(config["port"] + 1)
        run, output = runs(place)
        # The app's wait: ten probes 2 s apart while the port stays taken.
        output.wait_for(open_line(moved), 60)

    assert json.loads(path.read_text()) == dict(config, port=moved)
    assert read_record(place, "server")["env"]["GROOVANCE_PORT"] == str(moved)
    assert ('run.py: port %d ("port") is taken by another program; using %d, saved in %s'
            % (config["port"], moved, path)) in output.lines
    # A second start names the new address.
    assert run_to_end(place)[2] == ("run.py: Groovance is already running: open"
                                    " http://127.0.0.1:%d in a browser\n" % moved)


def test_free_port_search_never_passes_the_last_port_number():
    import importlib.util
    found = importlib.util.spec_from_file_location("run_under_test", RUN_PY)
    run = importlib.util.module_from_spec(found)
    found.loader.exec_module(run)
    asked = []
    run.used = lambda port: asked.append(port) or True  # every port taken
    assert run.free(65530) == 65530
    assert asked == list(range(65530, 65536))
