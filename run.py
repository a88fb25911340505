#!/usr/bin/python3
"""Groovance supervisor: prepares the music root, then runs Navidrome, the import worker and
groovance-server.

The app starts this script and restarts it whenever it exits; it can also be run by hand
(scripts/run). Stop it with SIGTERM, SIGINT (Ctrl-C) or SIGHUP: it stops every program, in the
reverse of the order they were started, and exits 0, also while it waits to start one again.
Whatever ends this script, SIGKILL included, its children are sent SIGTERM by the kernel, so
none of them outlives it and holds a port against the next start.

The programs start in this order, each once the port of the one before answers: with
--offline the catalogue stand-in and the MusicBrainz stand-in, then Navidrome (or its
stand-in), the import worker (import/worker.py) and the server. A program is up once its port
answers; the worker, which has none, once it has run 5 s. A program that ends after it was
up is started again after a pause: 1 s, doubled at each end up to 30 s, and 1 s again once it
had stayed up 60 s; each end is told, as in "groovance-server ended with status -9; starting
it again in 1 s". A program that ends before it was up would only fail again: everything is
stopped and this script exits 1 with "<program> could not start (status N)", after the
program's own message.

One runs per app folder: it holds an exclusive lock on ``home/run.lock`` for as long as it
lives (the kernel drops it with the process, however it ends) and writes there the address
to open. A second start on the same folder says that Groovance is already running, with that
address, and exits 1 without writing or starting anything.

A start then waits for both ports as the app does (ten probes, 2 s apart while either is in
use), moves a port still taken to the first free one above it and saves that in config.json.
Once the server answers, the address to open is printed on a line of its own:
"Open http://127.0.0.1:<port> in a browser" (127.0.0.1 also when sharing is on).

Folders and files
-----------------
App folder (``home``): ``$GROOVANCE_HOME``, else ``${XDG_DATA_HOME:-~/.local/share}/groovance``.

    home/config.json              settings (the app's file; created here on a first run)
    home/run.lock                 held while this script runs; the address to open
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

config.json is made here only when it is missing or empty (nothing but white space), and
"root" only when that key is missing or empty; otherwise only a moved port is written back. A file that
holds something other than a JSON object stops the start (status 1) with its line and column,
and is left as it is: replacing it would lose the people, their libraries and the music root.
A value of the wrong type counts as that key's default, told on a line; the file keeps it.

``--print-env`` prepares everything as a start would (the lock included, but without waiting
for the ports), prints the server's environment with the service keys masked, and exits.

``--offline`` also starts the catalogue stand-in (standins/catalogue) on 127.0.0.1, before the
others, and points the server at it instead of Deezer, Spotify, LRCLIB and Genius, with the
stand-in's own Spotify and Genius keys in place of those of keys.json (which is left as it is).
So the catalogue, artist pages and lyrics work without a network. When the code folder has the
MusicBrainz stand-in (standins/musicbrainz), it is started too, on the first free port from
5200, and the worker looks albums and cover pictures up there (GROOVANCE_MUSICBRAINZ,
GROOVANCE_COVERART_API) instead of on MusicBrainz and the Cover Art Archive.

The worker gets the environment this script was given, plus the server's GROOVANCE_LIBRARIES,
BEETS_LOCK, GROOVANCE_DATA and GROOVANCE_CODE, and GROOVANCE_HOME, the app folder. Navidrome
gets ND_SCANNER_WATCHERWAIT=2s, so that its folder watcher shows newly filed songs within
seconds, unless keys.json "custom" sets it.
"""

import ctypes
import fcntl
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # keep the checkout clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "import"))

import wholefile  # noqa: E402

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
# How long a program with a port gets to answer before the next one is started anyway.
PORT_WAIT = 30.0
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
# The MusicBrainz stand-in's first port to try; it serves the cover pictures too.
MUSICBRAINZ_PORT = 5200
# The server's variables the import worker gets as they are.
WORKER_SHARED = ("GROOVANCE_LIBRARIES", "BEETS_LOCK", "GROOVANCE_DATA", "GROOVANCE_CODE")
# Lets Navidrome's own folder watcher show newly filed songs within seconds.
WATCHER_WAIT = "2s"
# A program without a port counts as up once it has run this long.
UP_AFTER = 5.0
# The pause before a program that ended is started again: the first, doubled at each end up to
# the longest, and the first again once the program had stayed up STEADY seconds.
PAUSE_FIRST = 1
PAUSE_LONGEST = 30
STEADY = 60.0
STOP_WAIT = 10.0
# How long to wait for a port held by a program that is just ending, as the app waits.
SETTLE_ATTEMPTS = 10
SETTLE_PAUSE = 2.0
LOCK_FILE = "run.lock"
PR_SET_PDEATHSIG = 1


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
    """Write JSON whole (see wholefile.py), so no reader sees half a file."""
    text = json.dumps(obj, indent=2, sort_keys=True, ensure_ascii=False) + "\n"
    wholefile.write(path, text, mode=0o644)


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


def free(start, besides=()):
    """The first of fifty ports from start on that nothing listens on and that is not one of
    besides (ports handed out already, their programs not yet listening); start if all are
    taken."""
    for port in range(start, min(start + 50, 65536)):  # never past the last port number
        if port not in besides and not used(port):
            return port
    return start


def prepare(root):
    """Make a folder a music root: Music, Import and the marker."""
    make_folder(os.path.join(root, "Music"))
    make_folder(os.path.join(root, "Import"))
    mark = os.path.join(root, MARK)
    if not os.path.exists(mark):
        open(mark, "w").close()


def line_column(data, index):
    """1-based line and column of a position in text or bytes."""
    newline = b"\n" if isinstance(data, bytes) else "\n"
    line_start = data.rfind(newline, 0, index) + 1
    return data.count(newline, 0, index) + 1, index - line_start + 1


def unreadable(path, line, column, why):
    return ("%s: line %d, column %d: %s; the file is left as it is: mend it, or move it away"
            " to start with new settings" % (path, line, column, why))


def read_config(path):
    """config.json's top-level object; None when the file is missing or empty (nothing but
    white space), the only files that may be replaced by a new one. Anything else that is not
    a JSON object raises Stop naming where it goes wrong, and the file is not touched."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return None
    except OSError as e:
        raise Stop("%s cannot be read: %s; the file is left as it is" % (path, e.strerror or e))
    try:
        # utf-8-sig: a byte order mark, as some editors write, is no reason to stop.
        content = data.decode("utf-8-sig")
    except UnicodeDecodeError as e:
        raise Stop(unreadable(path, *line_column(data, e.start), "not UTF-8 text"))
    if not content.strip():
        return None
    try:
        value = json.loads(content)
    except json.JSONDecodeError as e:
        raise Stop(unreadable(path, e.lineno, e.colno, e.msg))
    if not isinstance(value, dict):
        first = len(content) - len(content.lstrip())
        raise Stop(unreadable(path, *line_column(content, first), "Expecting an object"))
    return value


def set_config(home, changes):
    """Merge changes into config.json (a shallow merge, every other key kept). A file that
    cannot be read stops this before anything is written."""
    path = os.path.join(home, "config.json")
    config = read_config(path) or {}
    config.update(changes)
    make_home(home)
    write_whole(path, config)
    return config


def is_port(value):
    return isinstance(value, int) and not isinstance(value, bool) and 0 < value < 65536


# The keys of config.json read here: the test a value must pass, what it must be, the default
# that stands in for a value of another type, and how that default is told.
SETTINGS = (
    ("root", lambda v: isinstance(v, str), "text", "", "not set"),
    ("port", is_port, "a port number (1 to 65535)", 5040, "5040"),
    ("navidromePort", is_port, "a port number (1 to 65535)", 4533, "4533"),
    ("share", lambda v: isinstance(v, bool), "true or false", False, "false"),
    ("filing", lambda v: isinstance(v, str), "text", "own", '"own"'),
    ("libraries", lambda v: isinstance(v, dict), "an object", {}, "the main library alone"),
    ("users", lambda v: isinstance(v, dict), "an object", {}, "no people"),
    ("apple", lambda v: isinstance(v, dict), "an object", {}, "not in use"),
    ("navidrome", lambda v: isinstance(v, str), "text", "", "not set"),
)


def with_defaults(config, path):
    """config with each value of the wrong type replaced by its default, each told. The file
    keeps the value: only the user knows what was meant, so it is never rewritten to mend it."""
    config = dict(config)
    for key, fits, kind, default, told in SETTINGS:
        if key in config and not fits(config[key]):
            say('"%s" in %s is not %s: taken as %s' % (key, path, kind, told))
            config[key] = default
    return config


def load_config(home):
    """config.json, made on a first run the way the app makes it; a missing "root" is made too."""
    path = os.path.join(home, "config.json")
    config = read_config(path)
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
        say("created " + path + " with the music root " + root)
    elif config.get("root", "") == "":
        # No music folder chosen yet: the suggested one, as on a first run. A root of another
        # type is the user's to mend (see with_defaults), never replaced.
        root = suggested_root()
        prepare(root)
        config = set_config(home, {"root": root})
    return with_defaults(config, path)


def text(value):
    return value if isinstance(value, str) else ""


def port_of(config, key, default):
    value = config.get(key)
    return value if is_port(value) else default


def read_keys(home):
    """keys.json; a file with any member that is not an object of strings counts as empty."""
    keys = read_object(os.path.join(home, "keys.json"))
    for member in keys.values():
        if not isinstance(member, dict) or not all(isinstance(v, str) for v in member.values()):
            return {}
    return keys


# ---- one instance, its ports --------------------------------------------------------------

def hold_lock(home):
    """Take the app folder's lock, or stop saying where the running Groovance is.

    A second instance would fail on the taken ports halfway, after rewriting the libraries
    file and writing into the first one's log. flock is dropped by the kernel when the process
    ends, however it ends, so a killed run never blocks the next start."""
    make_home(home)
    fd = os.open(os.path.join(home, LOCK_FILE), os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        address = os.read(fd, 200).decode("utf-8", "replace").strip()
        os.close(fd)
        if address:
            raise Stop("Groovance is already running: open " + address + " in a browser")
        raise Stop("Groovance is already running (it is still starting)")
    os.ftruncate(fd, 0)  # the last run's address is no longer true
    return fd


def record_address(lock, address):
    data = (address + "\n").encode()
    os.pwrite(lock, data, 0)  # written before cutting, so a reader never finds it empty
    os.ftruncate(lock, len(data))


def address_of(port):
    # What to open on this computer, also when sharing makes the server listen everywhere.
    return "http://127.0.0.1:%d" % port


def settle_ports(home, lay):
    """The layout with ports that nothing else holds, as the app settles them: a program that
    is just ending (a previous Navidrome, say) gets up to 18 seconds to let go; a port still
    taken after that moves to the first free one above it, saved in config.json."""
    ports = {"port": lay["port"], "navidromePort": lay["navidromePort"]}
    for attempt in range(SETTLE_ATTEMPTS):
        if not any(used(port) for port in ports.values()):
            break
        if attempt + 1 < SETTLE_ATTEMPTS:
            time.sleep(SETTLE_PAUSE)
    moved = {key: free(port + 1) for key, port in ports.items() if used(port)}
    if not moved:
        return lay  # nothing changed, so config.json keeps its bytes
    path = os.path.join(home, "config.json")
    for key, port in moved.items():
        say("port %d (\"%s\") is taken by another program; using %d, saved in %s"
            % (ports[key], key, port, path))
    try:
        set_config(home, moved)
    except (OSError, Stop) as e:
        # This run still uses the new ports; the next one settles them again.
        say("could not save the new ports: " + str(e))
    return dict(lay, **moved)


# ---- layout -------------------------------------------------------------------------------

def expand(path, root):
    path = os.path.expanduser(path)
    return os.path.normpath(path if os.path.isabs(path) else os.path.join(root, path))


def layout(config, home, code):
    """Every folder and file of one run, from config.json."""
    given_root = text(config.get("root"))
    root = os.path.normpath(os.path.expanduser(given_root)) if given_root else ""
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
    if not lay["root"]:
        raise Stop("no music folder is set (\"root\" in " + os.path.join(lay["home"], "config.json")
                   + "): choose the folder in Groovance's settings")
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
    env["ND_SCANNER_WATCHERWAIT"] = WATCHER_WAIT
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


def worker_env(server, home, inherited, musicbrainz_port):
    """The import worker's variables: the server's folders and files, the app folder, and
    with a MusicBrainz stand-in its address (else the worker asks MusicBrainz itself)."""
    env = dict(inherited)
    env.update({name: server[name] for name in WORKER_SHARED})
    env["GROOVANCE_HOME"] = home
    if musicbrainz_port:
        env["GROOVANCE_MUSICBRAINZ"] = "127.0.0.1:%d" % musicbrainz_port
        env["GROOVANCE_COVERART_API"] = "http://127.0.0.1:%d/coverart" % musicbrainz_port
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
    return [python_program(), script], True


def python_program():
    return "/usr/bin/python3" if executable("/usr/bin/python3") else sys.executable


def catalogue_program(code):
    script = os.path.join(code, "standins", "catalogue", "catalogue.py")
    if not os.path.isfile(script):
        raise Stop("--offline needs the catalogue stand-in, which is not at " + script)
    return [python_program(), script]


def musicbrainz_program(code):
    """The MusicBrainz stand-in's command; None when the code folder has none, and then the
    import worker is left to ask MusicBrainz itself."""
    script = os.path.join(code, "standins", "musicbrainz", "musicbrainz.py")
    return [python_program(), script] if os.path.isfile(script) else None


def worker_program(code):
    script = os.path.join(code, "import", "worker.py")
    if not os.path.isfile(script):
        raise Stop("the import worker is not at " + script)
    return [python_program(), script]


def ending_with(parent):
    """A preexec_fn that has the kernel send the child SIGTERM when parent ends, SIGKILL
    included: a stop that bypasses this script's own must not leave Navidrome and the server
    holding their ports. SIGTERM lets the server save its jobs. The signal comes when the
    thread that forked the child ends, so children are started from the main thread only."""
    prctl = ctypes.CDLL(None, use_errno=True).prctl  # looked up before the fork, not in it
    prctl.argtypes = (ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong,
                      ctypes.c_ulong)

    def bind():
        if prctl(PR_SET_PDEATHSIG, int(signal.SIGTERM), 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_SET_PDEATHSIG) failed")
        # The parent may have died between the fork and the prctl: then no signal will come.
        if os.getppid() != parent:
            os._exit(1)
    return bind


class Child:
    """One program this script keeps running, and how it stands."""

    def __init__(self, label, argv, env, port=None, host="127.0.0.1"):
        self.label, self.argv, self.env, self.port, self.host = label, argv, env, port, host
        self.proc = None       # the Popen of the current run, or of the last one while paused
        self.started = None    # time.monotonic() of the current run's start
        self.up_at = None      # when the current run came up; None until it does
        self.again_at = None   # while paused after an end: when to start it again
        self.pause = PAUSE_FIRST

    def is_up(self, now):
        """Its port answers; a program without one has kept running for UP_AFTER seconds."""
        return used(self.port) if self.port else now - self.started >= UP_AFTER


class Supervisor:
    """Runs the children, each in a process group of its own so that a terminal's Ctrl-C
    reaches only this script, which then stops them in order."""

    def __init__(self):
        self.signalled = None
        self.children = []  # Child, in start order
        self.bind = ending_with(os.getpid())

    def on_signal(self, signum, frame):
        self.signalled = signum

    def start(self, child):
        # Restarts too are started here, from the main thread: see ending_with.
        child.proc = subprocess.Popen(child.argv, env=child.env, stdin=subprocess.DEVNULL,
                                      start_new_session=True, preexec_fn=self.bind)
        child.started = time.monotonic()
        child.up_at = child.again_at = None
        if child not in self.children:
            self.children.append(child)

    def look_after(self, child, now):
        """Notes the child coming up, starts it again once its pause is over, and pauses one
        that ended after it was up. One that ended before it was up raises Stop: it would
        only fail again, and its own message is already on standard error."""
        if child.again_at is not None:
            if now >= child.again_at:
                self.start(child)
            return
        status = child.proc.poll()
        if status is None:
            if child.up_at is None and child.is_up(now):
                child.up_at = now
            return
        # Helpers it started (the matcher, say) go with it, and so do the sockets they share.
        signal_group(child.proc, signal.SIGTERM)
        if child.up_at is None:
            raise Stop("%s could not start (status %d)" % (child.label, status))
        if now - child.up_at >= STEADY:
            child.pause = PAUSE_FIRST
        say("%s ended with status %d; starting it again in %d s"
            % (child.label, status, child.pause))
        child.again_at = now + child.pause
        child.pause = min(child.pause * 2, PAUSE_LONGEST)

    def next_may_start(self, following, now):
        """The last child started is up, has no port to wait for, or had PORT_WAIT seconds."""
        if not self.children:
            return True
        last = self.children[-1]
        if last.port is None or last.up_at is not None:
            return True
        if now - last.started < PORT_WAIT:
            return False
        say("%s does not answer on port %d yet; starting %s anyway"
            % (last.label, last.port, following.label))
        return True

    def run(self, children, server):
        """Starts the children in order, each once the one before answers, and keeps them
        running until a signal (then 0). Once the server answers, tells the address to open
        on a line of its own: a log line is easily missed, and an address printed earlier
        would not answer yet."""
        waiting = list(children)
        told = False
        while True:
            if self.signalled is not None:
                say("stopping (signal %d)" % self.signalled)
                return 0
            now = time.monotonic()
            for child in self.children:
                self.look_after(child, now)
            if waiting and self.next_may_start(waiting[0], now):
                child = waiting.pop(0)
                if child.port:
                    say("starting %s on %s:%d" % (child.label, child.host, child.port))
                else:
                    say("starting " + child.label)
                self.start(child)
            if not told and server.up_at is not None:
                print("Open %s in a browser" % address_of(server.port), flush=True)
                told = True
            time.sleep(0.2)

    def stop_all(self):
        for child in reversed(self.children):
            stop(child.proc)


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
    print_env = "--print-env" in argv
    # A broken config.json stops the start before anything is written, the lock file included.
    read_config(os.path.join(home, "config.json"))
    lock = hold_lock(home)
    # Read again under the lock: an instance that just ended may have changed the file.
    config = load_config(home)
    keys = read_keys(home)
    lay = layout(config, home, code)
    make_layout(lay)
    if not print_env:
        lay = settle_ports(home, lay)
        record_address(lock, address_of(lay["port"]))
    env = server_env(lay, keys, os.environ)
    offline = "--offline" in argv
    taken = {lay["port"], lay["navidromePort"]}
    if offline:
        catalogue_port = free(CATALOGUE_PORT, taken)
        taken.add(catalogue_port)
        env.update(offline_env(catalogue_port))
    if print_env:
        print(shown(env, keys), flush=True)
        return 0

    children = []
    server = Child("groovance-server", [server_program(code)], env, lay["port"],
                   "0.0.0.0" if lay["share"] else "127.0.0.1")
    nd_argv, standin = navidrome_program(config, code)
    navidrome = Child("the Navidrome stand-in" if standin else "Navidrome", nd_argv,
                      navidrome_env(lay, keys, os.environ, standin), lay["navidromePort"])
    worker_argv = worker_program(code)
    musicbrainz_port = None
    if offline:
        children.append(Child("the catalogue stand-in", catalogue_program(code), dict(
            os.environ, CATALOGUE_PORT=str(catalogue_port), CATALOGUE_ADDRESS="127.0.0.1"),
            catalogue_port))
        musicbrainz_argv = musicbrainz_program(code)
        if musicbrainz_argv:
            musicbrainz_port = free(MUSICBRAINZ_PORT, taken)
            children.append(Child("the MusicBrainz stand-in", musicbrainz_argv, dict(
                os.environ, MUSICBRAINZ_PORT=str(musicbrainz_port),
                MUSICBRAINZ_ADDRESS="127.0.0.1"), musicbrainz_port))
    worker = Child("the import worker", worker_argv,
                   worker_env(env, home, os.environ, musicbrainz_port))
    children += [navidrome, worker, server]

    sup = Supervisor()
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, sup.on_signal)
    try:
        return sup.run(children, server)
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
