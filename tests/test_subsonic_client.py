"""A Subsonic client library (npm subsonic-api) against the Navidrome stand-in through the
server's relay at /nd: the calls of the web interface and of other players, their shapes and
their error codes."""

import json
import shutil
import subprocess

import pytest

from conftest import ROOT, own_navidrome
from test_browser_player import FFMPEG, make_music

CLIENT = ROOT / "tests" / "browser" / "subsonic_client.mjs"
LIBRARY = ROOT / "tests" / "browser" / "node_modules" / "subsonic-api"


# Node 18 (Debian 12's) has no global WebCrypto; newer ones run as Node 18 would with it removed.
NODE_18 = ["--import", "data:text/javascript,delete globalThis.crypto"]


@pytest.fixture(scope="module", params=[[], NODE_18], ids=["global crypto", "no global crypto"])
def node_flags(request):
    return request.param


@pytest.fixture(scope="module")
def navidrome(node_flags):
    """This module's own Navidrome over a folder of short files made with FFmpeg, new for each way
    of running node: the client stars, plays and rates, and expects to find none of it before."""
    yield from own_navidrome(make_music)


@pytest.mark.skipif(not shutil.which("node") or not LIBRARY.exists() or not shutil.which(FFMPEG),
                    reason="node, subsonic-api and FFmpeg are installed by scripts/test")
def test_subsonic_client_through_the_relay(make_server, navidrome, admin, node_flags):
    server = make_server().start()
    facts = {"albums": dict(navidrome.sql("select name, id from album")),
             "songs": dict(navidrome.sql("select title, id from media_file")),
             "sizes": dict(navidrome.sql("select title, size from media_file"))}
    done = subprocess.run(["node", *node_flags, str(CLIENT), server.url + "/nd", "owner", "owner-password",
                           json.dumps(facts)], capture_output=True, text=True, timeout=120,
                          cwd=CLIENT.parent)
    print(done.stdout)
    assert done.returncode == 0, done.stdout + done.stderr + server.log()
