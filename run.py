#!/usr/bin/python3
"""Groovance supervisor: prepares the music root, then runs Navidrome and groovance-server.

The app starts this script and restarts it whenever it exits; it can also be run by hand
(scripts/run). Stop it with SIGTERM, SIGINT (Ctrl-C) or SIGHUP: it stops both programs and
exits 0. If either program ends on its own, the other is stopped and the exit status is 1.

Folders and files
-----------------
App folder (``home``): ``$GROOVANCE_HOME``, else ``${XDG_DATA_HOME:-~/.local/share}/groovance``.

    home/config.json              settings (the app's file; created here on a first run)
    home/keys.json                service keys and custom Navidrome settings (read only)
    home/libraries.json           the libraries file handed to the server (rewritten each start)
    home/data/                    the server's state files and log
    home/navidrome/               Navidrome's data folder: navidrome.db, navidrome.toml
    home/beets/<key>.db, .log     each library's beets database and log
    home/beets/lock               the beets lock shared by the import side and deletions

Music root (``root`` in config.json; on a first run ``$GROOVANCE_MUSIC``, else the XDG music
folder + "/Groovance"):

    root/.groovance-root          marker: this folder is a music root
    root/Music/                   the main library's music
    root/Libraries/<key>/         the music of every other library
    root/Import/                  the Import folder
    root/.groovance/queue/        the import queue, on the music's own file system so that
        staging/                    handing files on is a rename (the server's staging folder)
        <key>/ready asis fill copy add   one set of hand-off folders per library

A library in config.json ``libraries`` is an object of text values: ``name`` and, to place it
elsewhere, any of ``music``, ``ready``, ``asis``, ``fill``, ``copy``, ``add``, ``beetsDb``,
``beetsLog`` (a relative path is taken from the music root). ``filing`` comes from config.json
``filing`` unless the library names its own. When config.json ``apple`` has ``use`` true, the
main library's music is the Apple Music folder ``apple.music``, which is never created here.
Library keys name folders, so only plain names are accepted, and "staging" is refused because
the server empties that queue folder at every start.

``--print-env`` prepares everything as a start would, prints the server's environment with the
service keys masked, and exits.

``--offline`` also starts the catalogue stand-in (standins/catalogue) on 127.0.0.1, before the
others, and points the server at it instead of Deezer, Spotify, LRCLIB and Genius, with the
stand-in's own Spotify and Genius keys in place of those of keys.json (which is left as it is).
So the catalogue, artist pages and lyrics work without a network.
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

MARK = ".groovance-root"
QUEUES = ("ready", "asis", "fill", "copy", "add")
LIBRARY_TEXTS = ("music", "beetsDb", "beetsLog", "filing") + QUEUES
KEY_RE = re.compile(r"^[A-Za-z0-9][A-Za-z0-9_-]*$")
SERVICE_RE = re.compile(r"^[A-Z][A-Z0-9_]*$")
CUSTOM_RE = re.compile(r"^ND_[A-Z0-9_]+$")
# Navidrome settings this script decides; keys.json cannot override them.
ND_OWN = ("ND_MUSICFOLDER", "ND_DATAFOLDER", "ND_PORT", "ND_ADDRESS",
          "ND_SCANNER_PURGEMISSING", "ND_CONFIGFILE")
# Variables this script sets for the server; keys.json cannot override them.
SERVER_OWN = ("GROOVANCE_CODE", "GROOVANCE_DATA", "GROOVANCE_QUEUE", "GROOVANCE_INBOX",
              "GROOVANCE_PYTHON", "NAVIDROME_URL", "NAVIDROME_DB", "BEETS_LOCK",
              "GROOVANCE_LIBRARIES", "GROOVANCE_HOST", "GROOVANCE_PORT")
SECRETS = ("SPOTIFY_CLIENT_ID", "SPOTIFY_CLIENT_SECRET", "GENIUS_ACCESS_TOKEN")
SHOWN_PREFIXES = ("GROOVANCE_", "NAVIDROME_", "BEETS_", "SPOTIFY_", "GENIUS_")
NAVIDROME_WAIT = 30.0
# The catalogue stand-in: its first port to try, where each service lives on it, and the keys
# it accepts.
CATALOGUE_PORT = 5190
CATALOGUE_PATHS = {
    "GROOVANCE_DEEZER_API": "/deezer",
    "GROOVANCE_SPOTIFY_API": "/spotify/v1",
    "GROOVANCE_SPOTIFY_TOKEN": "/spotify/api/token",
    "GROOVANCE_LRCLIB_API": "/lrclib",
    "GROOVANCE_GENIUS_API": "/genius",
    "GROOVANCE_GENIUS_WEB": "/genius-web",
}
CATALOGUE_KEYS = {"SPOTIFY_CLIENT_ID": "standin-id", "SPOTIFY_CLIENT_SECRET": "standin-secret",
                  "GENIUS_ACCESS_TOKEN": "standin-genius"}
STOP_WAIT = 10.0


class Stop(Exception):
    """A reason to give up, told to the user as it stands."""


def say(message):
    print("run.py: " + message, flush=True)


# ---- files --------------------------------------------------------------------------------

def home_folder():
    if os.environ.get("GROOVANCE_HOME"):
        return os.environ["GROOVANCE_HOME"]
    data = os.environ.get("XDG_DATA_HOME") or os.path.expanduser("~/.local/share")
    return os.path.join(data, "groovance")


def music_folder():
    """The desktop's music folder; xdg-user-dir answers the home folder when none is set."""
    home = os.path.expanduser("~")
    tool = shutil.which("xdg-user-dir")
    if tool:
        try:
            found = subprocess.run([tool, "MUSIC"], capture_output=True, text=True,
                                   timeout=5).stdout.strip()
        except (OSError, subprocess.SubprocessError):
            found = ""
        if found and os.path.normpath(found) != os.path.normpath(home):
            return found
    return os.path.join(home, "Music")


def suggested_root():
    return os.environ.get("GROOVANCE_MUSIC") or os.path.join(music_folder(), "Groovance")


def read_object(path):
    """The file's top-level JSON object; {} when it is missing, unreadable or not an object."""
    try:
        with open(path, encoding="utf-8") as f:
            value = json.load(f)
    except (OSError, ValueError):
        return {}
    return value if isinstance(value, dict) else {}


def write_whole(path, obj):
    """Write JSON through a temporary file and a rename, so no reader sees half a file."""
    text = json.dumps(obj, indent=2, sort_keys=True, ensure_ascii=False) + "\n"
    folder = os.path.dirname(path)
    fd, tmp = tempfile.mkstemp(dir=folder, prefix="." + os.path.basename(path) + ".")
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(tmp, 0o644)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def make_home(home):
    if not os.path.isdir(home):
        os.makedirs(home, mode=0o700, exist_ok=True)
        os.chmod(home, 0o700)


def make_folder(path):
    os.makedirs(path, mode=0o755, exist_ok=True)


# ---- configuration ------------------------------------------------------------------------

def used(port):
    """Something accepts TCP connections on 127.0.0.1 at this port."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1.0):
            return True
    except OSError:
        return False


def free(start):
    """The first of fifty ports from start on that nothing listens on; start if all are taken."""
    for offset in range(50):
        if not used(start + offset):
            return start + offset
    return start


def prepare(root):
    """Make a folder a music root: Music, Import and the marker."""
    make_folder(os.path.join(root, "Music"))
    make_folder(os.path.join(root, "Import"))
    mark = os.path.join(root, MARK)
    if not os.path.exists(mark):
        open(mark, "w").close()


def set_config(home, changes):
    """Merge changes into config.json (a shallow merge, every other key kept)."""
    path = os.path.join(home, "config.json")
    config = read_object(path)
    config.update(changes)
    make_home(home)
    write_whole(path, config)
    return config


def load_config(home):
    """config.json, made on a first run the way the app makes it."""
    config = read_object(os.path.join(home, "config.json"))
    if not config:
        root = suggested_root()
        prepare(root)
        config = set_config(home, {
            "root": root,
            "port": free(5040),
            "navidromePort": free(4533),
            "share": False,
            "libraries": {"main": {"name": "Groovance"}},
            "users": {},
        })
        say("created " + os.path.join(home, "config.json") + " with the music root " + root)
    elif not text(config.get("root")):
        root = suggested_root()
        prepare(root)
        config = set_config(home, {"root": root})
    return config


def text(value):
    return value if isinstance(value, str) else ""


def port_of(config, key, default):
    value = config.get(key)
    if isinstance(value, int) and not isinstance(value, bool) and 0 < value < 65536:
        return value
    return default


def read_keys(home):
    """keys.json; a file with any member that is not an object of strings counts as empty."""
    keys = read_object(os.path.join(home, "keys.json"))
    for member in keys.values():
        if not isinstance(member, dict) or not all(isinstance(v, str) for v in member.values()):
            return {}
    return keys


# ---- layout -------------------------------------------------------------------------------

def expand(path, root):
    path = os.path.expanduser(path)
    return os.path.normpath(path if os.path.isabs(path) else os.path.join(root, path))


def layout(config, home, code):
    """Every folder and file of one run, from config.json."""
    root = os.path.normpath(os.path.expanduser(text(config.get("root"))))
    queue = os.path.join(root, ".groovance", "queue")
    filing = text(config.get("filing")) or "own"
    wanted = config.get("libraries")
    if not isinstance(wanted, dict):
        wanted = {}
    if not isinstance(wanted.get("main"), dict):
        wanted = dict(wanted, main={"name": "Groovance"})
    apple = config.get("apple") if isinstance(config.get("apple"), dict) else {}
    apple_music = text(apple.get("music")) if apple.get("use") is True else ""

    libraries = {}
    for key in sorted(wanted):
        given = wanted[key]
        if not KEY_RE.match(key) or key == "staging":
            say("skipped the library " + json.dumps(key) + " in config.json: its key must be a"
                " plain name (letters, digits, - and _) other than staging")
            continue
        if not isinstance(given, dict):
            say("skipped the library " + json.dumps(key) + " in config.json: it is not an object")
            continue
        lib = {
            "name": text(given.get("name")) or ("Groovance" if key == "main" else key),
            "music": os.path.join(root, "Music") if key == "main"
            else os.path.join(root, "Libraries", key),
            "filing": filing,
            "beetsDb": os.path.join(home, "beets", key + ".db"),
            "beetsLog": os.path.join(home, "beets", key + ".log"),
        }
        for q in QUEUES:
            lib[q] = os.path.join(queue, key, q)
        if key == "main" and apple_music:
            lib["music"] = expand(apple_music, root)
            lib["apple"] = True
        for name in LIBRARY_TEXTS:
            value = text(given.get(name))
            if value:
                lib[name] = value if name == "filing" else expand(value, root)
        libraries[key] = lib

    users = {}
    people = config.get("users")
    for name, person in (people.items() if isinstance(people, dict) else ()):
        if isinstance(person, dict):
            users[name] = {"lib": text(person.get("lib")),
                           "all": person.get("all") is True,
                           "wishOnly": person.get("wishOnly") is True}

    return {
        "home": home,
        "code": code,
        "root": root,
        "queue": queue,
        "inbox": os.path.join(root, "Import"),
        "data": os.path.join(home, "data"),
        "navidrome": os.path.join(home, "navidrome"),
        "librariesFile": os.path.join(home, "libraries.json"),
        "libraries": libraries,
        "users": users,
        "port": port_of(config, "port", 5040),
        "navidromePort": port_of(config, "navidromePort", 4533),
        "share": config.get("share") is True,
    }


def make_layout(lay):
    """Create the folders of a run and write the libraries file."""
    if not os.path.exists(os.path.join(lay["root"], MARK)):
        raise Stop(lay["root"] + " is not a Groovance music folder (it has no " + MARK
                   + "): connect the music drive, or choose the folder in Groovance's settings")
    for folder in (lay["data"], lay["navidrome"], os.path.join(lay["home"], "beets"),
                   lay["inbox"]):
        make_folder(folder)
    for lib in lay["libraries"].values():
        if not lib.get("apple"):
            make_folder(lib["music"])
        for q in QUEUES:
            make_folder(lib[q])
    toml = os.path.join(lay["navidrome"], "navidrome.toml")
    if not os.path.exists(toml):
        open(toml, "a").close()
    write_whole(lay["librariesFile"], {"Libraries": lay["libraries"], "Users": lay["users"]})


# ---- environments -------------------------------------------------------------------------

def server_env(lay, keys, inherited):
    env = dict(inherited)
    env.pop("GROOVANCE_HOST", None)
    for name, value in keys.get("services", {}).items():
        if value and SERVICE_RE.match(name) and name not in SERVER_OWN:
            env[name] = value
    env.update({
        "GROOVANCE_CODE": lay["code"],
        "GROOVANCE_DATA": lay["data"],
        "GROOVANCE_QUEUE": lay["queue"],
        "GROOVANCE_INBOX": lay["inbox"],
        "GROOVANCE_PYTHON": sys.executable,
        "NAVIDROME_URL": "http://127.0.0.1:%d" % lay["navidromePort"],
        "NAVIDROME_DB": os.path.join(lay["navidrome"], "navidrome.db"),
        "BEETS_LOCK": os.path.join(lay["home"], "beets", "lock"),
        "GROOVANCE_LIBRARIES": lay["librariesFile"],
        "GROOVANCE_PORT": str(lay["port"]),
    })
    if lay["share"]:
        env["GROOVANCE_HOST"] = "0.0.0.0"
    return env


def navidrome_env(lay, keys, inherited, standin):
    env = dict(inherited)
    for name, value in keys.get("custom", {}).items():
        if CUSTOM_RE.match(name) and name not in ND_OWN and name != "ND_EXTRAFOLDERS":
            env[name] = value
    main = lay["libraries"]["main"]["music"]
    env.update({
        "ND_MUSICFOLDER": main,
        "ND_DATAFOLDER": lay["navidrome"],
        "ND_PORT": str(lay["navidromePort"]),
        "ND_ADDRESS": "127.0.0.1",
        "ND_SCANNER_PURGEMISSING": "never",
        "ND_CONFIGFILE": os.path.join(lay["navidrome"], "navidrome.toml"),
    })
    if standin:
        others = [lib["music"] for key, lib in lay["libraries"].items() if key != "main"]
        env["ND_EXTRAFOLDERS"] = os.pathsep.join(others)
    return env


def offline_env(port):
    """The server's variables that point it at the catalogue stand-in on this port."""
    base = "http://127.0.0.1:%d" % port
    env = {name: base + path for name, path in CATALOGUE_PATHS.items()}
    env.update(CATALOGUE_KEYS)
    return env


def shown(env, keys):
    """The server's variables as NAME=value lines, secrets masked."""
    secret = set(SECRETS) | set(keys.get("services", {}))
    lines = []
    for name in sorted(env):
        if name.startswith(SHOWN_PREFIXES) or name in secret:
            lines.append(name + "=" + ("***" if name in secret else env[name]))
    return "\n".join(lines)


# ---- programs -----------------------------------------------------------------------------

def executable(path):
    return os.path.isfile(path) and os.access(path, os.X_OK)


def server_program(code):
    given = os.environ.get("GROOVANCE_SERVER")
    if given:
        if not executable(given):
            raise Stop("GROOVANCE_SERVER is " + given + ", which is not an executable program")
        return given
    candidates = []
    if os.environ.get("GROOVANCE_BIN"):
        candidates.append(os.path.join(os.environ["GROOVANCE_BIN"], "groovance-server"))
    candidates.append(os.path.join(code, "build", "bin", "groovance-server"))
    for path in candidates:
        if executable(path):
            return path
    found = shutil.which("groovance-server")
    if found:
        return found
    raise Stop("groovance-server not found: build it with scripts/run (or cmake --build build),"
               " or set GROOVANCE_SERVER to the program")


def navidrome_program(config, code):
    """(command, is the stand-in)."""
    given = text(config.get("navidrome"))
    if given:
        path = os.path.expanduser(given)
        if not executable(path):
            raise Stop("navidrome in config.json is " + given
                       + ", which is not an executable program")
        return [path], False
    found = shutil.which("navidrome")
    if found:
        return [found], False
    script = os.path.join(code, "standins", "navidrome", "navidrome.py")
    if not os.path.isfile(script):
        raise Stop("no navidrome program on PATH, and no stand-in at " + script)
    python = "/usr/bin/python3" if executable("/usr/bin/python3") else sys.executable
    return [python, script], True


def catalogue_program(code):
    script = os.path.join(code, "standins", "catalogue", "catalogue.py")
    if not os.path.isfile(script):
        raise Stop("--offline needs the catalogue stand-in, which is not at " + script)
    python = "/usr/bin/python3" if executable("/usr/bin/python3") else sys.executable
    return [python, script]


class Supervisor:
    """Runs the children, each in a process group of its own so that a terminal's Ctrl-C
    reaches only this script, which then stops them in order."""

    def __init__(self):
        self.signalled = None
        self.children = []  # (label, Popen), in start order

    def on_signal(self, signum, frame):
        self.signalled = signum

    def start(self, label, argv, env):
        child = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                 start_new_session=True)
        self.children.append((label, child))
        return child

    def wait_for_port(self, label, child, port):
        deadline = time.monotonic() + NAVIDROME_WAIT
        while time.monotonic() < deadline:
            if self.signalled is not None or child.poll() is not None:
                return
            if used(port):
                return
            time.sleep(0.2)
        say("%s does not answer on port %d yet; starting the server anyway" % (label, port))

    def ended(self):
        for label, child in self.children:
            if child.poll() is not None:
                return label, child.returncode
        return None

    def watch(self):
        """Block until a signal or a child's end; returns the exit status."""
        while True:
            if self.signalled is not None:
                say("stopping (signal %d)" % self.signalled)
                return 0
            end = self.ended()
            if end:
                say("%s ended with status %s; stopping" % end)
                return 1
            time.sleep(0.2)

    def stop_all(self):
        for label, child in reversed(self.children):
            stop(child)


def signal_group(child, signum):
    try:
        os.killpg(child.pid, signum)
    except (ProcessLookupError, PermissionError):
        pass


def stop(child):
    # The group is signalled while the leader is still unreaped, so its id cannot have been
    # reused; this also reaches the helpers the child started (the matcher, for one).
    if child.poll() is None:
        signal_group(child, signal.SIGTERM)
        try:
            child.wait(STOP_WAIT)
        except subprocess.TimeoutExpired:
            signal_group(child, signal.SIGKILL)
            child.wait()
    else:
        signal_group(child, signal.SIGTERM)


def run(argv):
    code = os.path.dirname(os.path.abspath(__file__))
    home = home_folder()
    config = load_config(home)
    keys = read_keys(home)
    lay = layout(config, home, code)
    make_layout(lay)
    env = server_env(lay, keys, os.environ)
    offline = "--offline" in argv
    if offline:
        catalogue_port = free(CATALOGUE_PORT)
        env.update(offline_env(catalogue_port))
    if "--print-env" in argv:
        print(shown(env, keys), flush=True)
        return 0

    server = server_program(code)
    nd_argv, standin = navidrome_program(config, code)
    nd_label = "the Navidrome stand-in" if standin else "Navidrome"
    nd_env = navidrome_env(lay, keys, os.environ, standin)
    catalogue_argv = catalogue_program(code) if offline else None

    sup = Supervisor()
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, sup.on_signal)
    try:
        if offline:
            label = "the catalogue stand-in"
            say("starting %s on 127.0.0.1:%d" % (label, catalogue_port))
            catalogue = sup.start(label, catalogue_argv, dict(
                os.environ, CATALOGUE_PORT=str(catalogue_port), CATALOGUE_ADDRESS="127.0.0.1"))
            sup.wait_for_port(label, catalogue, catalogue_port)
        if sup.signalled is None and sup.ended() is None:
            say("starting %s on 127.0.0.1:%d" % (nd_label, lay["navidromePort"]))
            navidrome = sup.start(nd_label, nd_argv, nd_env)
            sup.wait_for_port(nd_label, navidrome, lay["navidromePort"])
        if sup.signalled is None and sup.ended() is None:
            host = "0.0.0.0" if lay["share"] else "127.0.0.1"
            say("starting groovance-server on %s:%d" % (host, lay["port"]))
            sup.start("groovance-server", [server], env)
        return sup.watch()
    finally:
        sup.stop_all()


def main():
    try:
        return run(sys.argv[1:])
    except Stop as e:
        print("run.py: " + str(e), file=sys.stderr, flush=True)
        return 1
    except OSError as e:
        print("run.py: " + str(e), file=sys.stderr, flush=True)
        return 1
    except KeyboardInterrupt:
        # Ctrl-C before any program was started: nothing to stop.
        return 0


if __name__ == "__main__":
    sys.exit(main())
