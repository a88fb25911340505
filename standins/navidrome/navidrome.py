#!/usr/bin/python3
"""Navidrome stand-in: scans the music folders into a database of Navidrome's shape, then answers
/auth/login, /auth/createAdmin and a subset of the Subsonic API on ND_ADDRESS:ND_PORT, and rescans
soon after the folders change."""

import os
import signal
import sqlite3
import sys
import threading

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from standin import config as configuration  # noqa: E402
from standin.app import App  # noqa: E402
from standin.httpd import Server  # noqa: E402


def main():
    try:
        config = configuration.from_env()
    except ValueError as e:
        print(f"navidrome stand-in: {e}", file=sys.stderr)
        return 1
    stop = threading.Event()
    serving = threading.Event()

    def on_signal(signum, frame):
        stop.set()
        if not serving.is_set():  # still starting: leave at once
            raise SystemExit(0)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    app = App(config)
    try:
        app.open()
        server = Server((config.address, config.port), app)
    except (ValueError, OSError, sqlite3.Error) as e:
        print(f"navidrome stand-in: {e}", file=sys.stderr)
        return 1
    app.start_watcher()  # before the first scan, so that no change after it is missed
    app.scanner.scan()
    threading.Thread(target=server.serve_forever, name="http", daemon=True).start()
    serving.set()
    host = f"[{config.address}]" if ":" in config.address else config.address
    print(f"navidrome stand-in listening on http://{host}:{server.server_address[1]}", flush=True)
    while not stop.wait(0.5):
        pass
    app.stop_watcher()
    server.shutdown()
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
