"""run.py: first-run configuration, the layout it hands the server, and supervising the children."""

import json
import os
import signal
import socket
import subprocess
import sys
import time
import urllib.request

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RUN_PY = os.path.join(ROOT, "run.py")
STANDIN = os.path.join(ROOT, "standins", "navidrome", "navidrome.py")
PYTHON = "/usr/bin/python3"
QUEUES = ("ready", "asis", "fill", "copy", "add")

# Records its environment, then waits to be stopped.
FAKE_SERVER = r'''#!/usr/bin/python3
import json, os, signal, socket, sys, urllib.parse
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
while True:
    signal.pause()
'''

# Listens on ND_PORT like Navidrome, recording its environment first.
FAKE_NAVIDROME = r'''#!/usr/bin/python3
import json, os, socket
path = os.path.join(os.environ["FAKE_RECORDS"], "navidrome.json")
with open(path, "w") as f:
    json.dump({"pid": os.getpid(), "env": dict(os.environ)}, f)
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((os.environ["ND_ADDRESS"], int(os.environ["ND_PORT"])))
s.listen()
while True:
    s.accept()[0].close()
'''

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


def spare_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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


def start(place):
    # A session of its own, so that a signal to the group reaches run.py as a terminal's Ctrl-C
    # would: the children, in groups of their own, must hear it from run.py.
    return subprocess.Popen([PYTHON, RUN_PY], env=place["env"], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, start_new_session=True)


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


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
def test_starts_navidrome_then_server_and_stops_both_on_a_signal(place, signum):
    config = running_setup(place, place["navidrome"])
    run = start(place)
    try:
        server = wait_for(lambda: read_record(place, "server"))
        navidrome = read_record(place, "navidrome")
    except AssertionError:
        run.kill()
        pytest.fail(run.communicate()[0])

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
    }
    assert (place["home"] / "navidrome" / "navidrome.toml").exists()

    os.killpg(run.pid, signum)
    output = run.communicate(timeout=30)[0]
    assert run.returncode == 0, output
    assert not alive(server["pid"]) and not alive(navidrome["pid"])
    assert not any(secret in output for secret in SERVICES.values())


def test_a_child_that_ends_stops_the_other_and_run_py_fails(place):
    # The stand-in when there is one, so the real start-up path is covered too.
    running_setup(place, None if os.path.exists(STANDIN) else place["navidrome"])
    run = start(place)
    try:
        server = wait_for(lambda: read_record(place, "server"))
    except AssertionError:
        run.kill()
        pytest.fail(run.communicate()[0])
    others = [pid for pid in children_of(run.pid) if pid != server["pid"]]
    assert len(others) == 1, others

    os.kill(server["pid"], signal.SIGKILL)
    output = run.communicate(timeout=30)[0]
    assert run.returncode == 1, output
    assert "groovance-server ended" in output
    assert not alive(others[0])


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
