"""A new user's first run: run.py from nothing, the first account in a real browser, a clean stop."""

import json
import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import BIN, PYTHON, ROOT, wait_port

BROWSER = ROOT / "tests" / "browser"


def children_of(pid):
    found = []
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(stat.parent.name))
    return found


@pytest.mark.skipif(not shutil.which("chromium") or not (BROWSER / "node_modules" / "playwright-core").exists(),
                    reason="chromium and playwright-core are installed by scripts/test")
def test_first_run_in_a_browser(tmp_path):
    env = dict(os.environ, GROOVANCE_HOME=str(tmp_path / "home"), GROOVANCE_MUSIC=str(tmp_path / "music"),
               GROOVANCE_SERVER=str(BIN / "groovance-server"))
    run = subprocess.Popen([PYTHON, str(ROOT / "run.py")], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True, start_new_session=True)
    try:
        config = tmp_path / "home" / "config.json"
        for _ in range(200):
            if config.exists() and config.stat().st_size:
                break
            time.sleep(0.05)
        port = json.loads(config.read_text())["port"]
        assert wait_port(port, timeout=40, proc=run), "Groovance did not come up"
        for _ in range(100):  # the server listens a moment after its port opens
            if subprocess.run(["curl", "-sf", f"http://127.0.0.1:{port}/manifest.webmanifest"],
                              capture_output=True).returncode == 0:
                break
            time.sleep(0.1)
        children = children_of(run.pid)
        assert len(children) == 3  # Navidrome, the import worker and the server
        shots = ROOT / "build" / "screenshots"
        done = subprocess.run(["node", str(BROWSER / "first_run.mjs"), f"http://127.0.0.1:{port}/", str(shots)],
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stdout + done.stderr
    finally:
        run.send_signal(signal.SIGINT)  # as Ctrl-C in the terminal would
        assert run.wait(20) == 0
    for pid in children:
        assert not Path(f"/proc/{pid}").exists() or "zombie" in Path(f"/proc/{pid}/status").read_text(), pid
