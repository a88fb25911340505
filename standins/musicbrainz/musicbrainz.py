#!/usr/bin/python3
"""MusicBrainz stand-in: answers the MusicBrainz web service (/ws/2, XML) and the Cover Art
Archive (/coverart) for the catalogue stand-in's albums, with a control API for tests.

MUSICBRAINZ_PORT (default 0: a free port) and MUSICBRAINZ_ADDRESS (default 127.0.0.1) say where
it listens. Once it listens it prints one line, "musicbrainz stand-in listening on
http://ADDR:PORT".
"""

import os
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "catalogue")]

from catalogue_standin.serve import run  # noqa: E402
from musicbrainz_standin.app import App  # noqa: E402

if __name__ == "__main__":
    sys.exit(run("musicbrainz", "MUSICBRAINZ", App))
