"""Whole-file writes of run.py and the import side: synced with their folder, never half done."""

import importlib.util
import os
import stat
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def load(name, path):
    found = importlib.util.spec_from_file_location(name, os.path.join(ROOT, path))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def programs():
    sys.dont_write_bytecode = True
    return {"run": load("run_script", "run.py"), "worker": load("worker_script", "import/worker.py")}


def run_config(p, folder):
    p["run"].write_whole(os.path.join(folder, "config.json"), {"b": 1, "a": "é"})
    return "config.json", '{\n  "a": "é",\n  "b": 1\n}\n'


def result_json(p, folder):
    p["worker"].filing.write_json(os.path.join(folder, "result.json"), {"added": 1})
    return "result.json", '{\n "added": 1\n}'


def crate_failed(p, folder):
    p["worker"].fail_folder(folder, "no  room")
    return "crate.failed", "Groovance could not file these songs.\nno room\n"


def beets_config(p, folder):
    home, key = os.path.dirname(os.path.dirname(folder)), os.path.basename(folder)
    p["worker"].write_beets_config(home, key, {"music": "/m", "beetsdb": "/m.db"})
    with open(os.path.join(folder, "config.yaml"), encoding="utf-8") as f:
        text = f.read()
    assert text.startswith("# Written by the Groovance import worker") and '"/m.db"' in text
    return "config.yaml", text


WRITERS = [run_config, result_json, crate_failed, beets_config]


def folder_of(tmp_path):
    folder = tmp_path / "beets" / "main"  # where write_beets_config puts its file
    folder.mkdir(parents=True)
    return str(folder)


@pytest.mark.parametrize("write", WRITERS, ids=lambda w: w.__name__)
def test_state_files_reach_the_disk_with_their_folder(programs, tmp_path, monkeypatch, write):
    synced = []
    real = os.fsync

    def fsync(fd):
        kind = "folder" if stat.S_ISDIR(os.fstat(fd).st_mode) else "file"
        synced.append((kind, os.readlink("/proc/self/fd/%d" % fd)))
        real(fd)

    folder = folder_of(tmp_path)
    monkeypatch.setattr(os, "fsync", fsync)
    name, text = write(programs, folder)
    path = os.path.join(folder, name)
    # The file before its rename, then the folder that holds the rename.
    assert synced == [("file", path + ".tmp"), ("folder", folder)]
    with open(path, encoding="utf-8") as f:
        assert f.read() == text
    assert sorted(os.listdir(folder)) == [name]
    if write is run_config:
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o644


@pytest.mark.parametrize("write", WRITERS, ids=lambda w: w.__name__)
def test_a_failed_write_leaves_no_tmp_behind(programs, tmp_path, write):
    folder = folder_of(tmp_path)
    name, _ = write(programs, folder)
    # A folder where the file belongs: the rename over it fails.
    os.unlink(os.path.join(folder, name))
    os.mkdir(os.path.join(folder, name))
    open(os.path.join(folder, name, "kept"), "w").close()
    with pytest.raises(OSError):
        write(programs, folder)
    assert sorted(os.listdir(folder)) == [name]
    assert os.listdir(os.path.join(folder, name)) == ["kept"]
