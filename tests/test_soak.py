"""A short run of the kill -9 soak (tests/soak.py): every operation once without a kill, then a few
chosen kill points per operation, each round in a world of its own with the real server, the real
import worker, beets and FFmpeg. The long soak is `python3 tests/soak.py --rounds N --seed S`."""

import concurrent.futures
import os
import shutil

import pytest

import soak

# (operation, program): the call (a name of soak.CALLS or a system call) to kill it at, and which
# of the census's calls of that kind, by their order in time.
KILLS = {
    ("add", "server"): ("rename", (2, 3)),              # the hand-off, then the job's save
    ("add", "worker"): ("rename", (0, 1, 2)),           # the plan, the result, the work folder
    ("copy album", "server"): ("rename", (0,)),         # the hand-over
    ("copy album", "worker"): ("rename", (0, 1, 2)),
    ("copy song", "server"): ("copy_file_range", (0,)),  # the song's bytes
    ("delete album", "server"): ("unlink", (1,)),       # the album's second song
}

def case_id(op, target, kind):
    return "%s-%s-%s" % (kind, op.replace(" ", "-"), target)


def cases(combos, kind):
    return [pytest.param(op, target, id=case_id(op, target, kind)) for op, target in combos]


@pytest.fixture(scope="module")
def rounds():
    if not shutil.which("strace"):
        pytest.skip("strace is not installed")
    jobs = 3 if (os.cpu_count() or 2) >= 6 else 2
    census = {(r["op"], r["target"]): r for r in soak.census(jobs, keep=False)}
    plan = []
    for (op, target), (step, picks) in KILLS.items():
        names = soak.CALLS.get(step, (step,))
        found = [tuple(p) for p in census[(op, target)].get("points", ()) if p[0] in names]
        for i in picks:
            if i < len(found):
                plan.append({"op": op, "target": target, "kill": ("steps",) + found[i]})
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        killed = list(pool.map(soak.run_round, plan))
    return census, killed


def report(rs):
    return "\n".join("%s:\n  %s" % (soak.where(r), "\n  ".join(r["violations"])) for r in rs if r["violations"])


@pytest.mark.parametrize("op,target", cases(soak.combos(), "census"))
def test_soak_operation_without_a_kill_leaves_everything_agreeing(rounds, op, target):
    census, _ = rounds
    r = census[(op, target)]
    assert not r["violations"], report([r])
    assert r.get("points"), "the census saw no call to kill at"


@pytest.mark.parametrize("op,target", cases(KILLS, "kill"))
def test_soak_kill_at_chosen_calls_loses_nothing_and_leaves_everything_agreeing(rounds, op, target):
    _, killed = rounds
    mine = [r for r in killed if (r["op"], r["target"]) == (op, target)]
    assert mine, "no kill point found for %s in the %s" % (op, target)
    assert any(r.get("killed") for r in mine), "no round reached its kill point"
    assert not any(r["violations"] for r in mine), report(mine)
