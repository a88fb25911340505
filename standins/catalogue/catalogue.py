#!/usr/bin/python3
"""Catalogue stand-in: answers as Deezer, Spotify, LRCLIB and Genius do, each under its own
prefix on one port, from fictional fixtures, with a control API for tests.

CATALOGUE_PORT (default 0: a free port) and CATALOGUE_ADDRESS (default 127.0.0.1) say where it
listens. Once it listens it prints one line, "catalogue stand-in listening on http://ADDR:PORT".
"""

import os
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from catalogue_standin.app import App  # noqa: E402
from catalogue_standin.serve import run  # noqa: E402

if __name__ == "__main__":
    sys.exit(run("catalogue", "CATALOGUE", App))
