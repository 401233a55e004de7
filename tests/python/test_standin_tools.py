"""The stand-in module's test hooks: device operation counts, the kernel
profile, and injected failures of each kind seen from an estimator."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import Kavtide

pytestmark = pytest.mark.gpu

# Two fits of one estimator, counters read around each; with an injected
# failure the second fit fails and the first forest stays. Without
# importance: a failure of its batched step falls back to tree by tree.
TWO_FITS = """
import json, numpy as np, Kavtide as k
rng = np.random.default_rng(0)
X = rng.normal(size=(60, 4)).astype(np.float32)
y = (X[:, 0] + X[:, 1] > 0).astype(np.int32)
est = k.RandomForestClassifier(ntree=3, batch_size=2, use_gpu=True, show_progress=False,
                               compute_importance=False)
start = k._standin_counters()
est.fit(X, y)
first = k._standin_counters()
before = est.predict_proba(X).tolist()
error = None
try:
    est.fit(X, 1 - y)
except RuntimeError as e:
    error = str(e)
second = k._standin_counters()
cpu = k.RandomForestClassifier(ntree=3, use_gpu=False, show_progress=False)
cpu.fit(X, y)
print(json.dumps({"start": start, "first": first, "second": second, "error": error,
                  "kept": est.predict_proba(X).tolist() == before,
                  "cpu_launches": k._standin_counters()["launches"] - second["launches"]}))
"""

KINDS = {"MALLOC": "mallocs", "COPY": "copies", "LAUNCH": "launches", "SYNC": "syncs"}


def report(result):
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.splitlines()[-1])


def test_counters_tell_device_fits_from_cpu_fits(standin_run):
    r = report(standin_run(TWO_FITS))
    assert set(r["start"]) == {"mallocs", "live_allocations", "copies", "launches", "syncs"}
    assert r["error"] is None
    for key in KINDS.values():
        assert r["first"][key] > r["start"][key], key
    assert r["first"]["live_allocations"] == r["start"]["live_allocations"] == 0
    assert r["second"]["live_allocations"] == 0
    assert r["cpu_launches"] == 0


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_failed_device_step_raises_keeps_the_forest_and_frees_everything(standin_run, kind):
    clean = report(standin_run(TWO_FITS))
    key = KINDS[kind]
    first = clean["first"][key] - clean["start"][key]
    second = clean["second"][key] - clean["first"][key]
    # A step in the middle of the second fit; for allocations its first (the
    # rows' upload), since a batch whose terminal-node buffer cannot be had
    # finds its terminal nodes on the host by design (FailureInjection checks
    # every allocation in C++).
    at = first + 1 if kind == "MALLOC" else first + second // 2 + 1
    r = report(standin_run(TWO_FITS, **{f"FAIL_{kind}": at}))
    assert r["error"] is not None and "GPU" in r["error"], r
    assert r["kept"]
    assert r["second"]["live_allocations"] == r["start"]["live_allocations"]


PROFILED_FIT = """
import json, numpy as np, Kavtide as k
rng = np.random.default_rng(0)
X = rng.normal(size=(60, 4)).astype(np.float32)
est = k.RandomForestClassifier(ntree=3, batch_size=2, use_gpu=True, show_progress=False)
est.fit(X, (X[:, 0] > 0).astype(np.int32))
table = k._standin_profile()
launches = k._standin_launches()
again = k._standin_profile(reset=True)
print(json.dumps({"table": table, "same": table == again, "after_reset": k._standin_profile(),
                  "launches": launches, "launches_after_reset": k._standin_launches()}))
"""


def test_profile_lists_every_kernel_and_writes_the_file_at_exit(standin_run, tmp_path):
    path = tmp_path / "profile.json"
    r = report(standin_run(PROFILED_FIT, PROFILE=str(path)))
    table = r["table"]
    assert table and r["after_reset"] == []
    keys = {"kernel", "unit", "launches", "blocks", "threads", "work", "critical_path",
            "block_path", "seconds_per_unit", "work_s", "critical_path_s", "block_path_s",
            "utilisation"}
    for row in table:
        assert set(row) == keys
        assert row["unit"] == "basic blocks"
        assert row["launches"] >= 1 and row["blocks"] >= row["launches"] and row["threads"] >= 1
        assert 0 < row["critical_path"] <= row["block_path"] <= row["work"]
        assert row["work_s"] == pytest.approx(row["work"] * row["seconds_per_unit"])
        assert 0 < row["utilisation"] <= 1
        assert not row["kernel"].startswith("kernel@"), row["kernel"]
    paths = [row["critical_path_s"] for row in table]
    assert paths == sorted(paths, reverse=True)
    # The table was reset before exit, so the file holds only what ran after.
    assert json.loads(path.read_text()) == []


def test_two_profiled_fits_count_the_same(standin_run):
    # Counted, not timed: the same fit in two processes gives the same work
    # and paths to the basic block, whatever else the machine is doing.
    def counts():
        table = report(standin_run(PROFILED_FIT, PROFILE="1"))["table"]
        return {row["kernel"]: (row["launches"], row["blocks"], row["work"], row["critical_path"],
                                row["block_path"]) for row in table}
    first = counts()
    assert first and counts() == first


def test_launch_records_add_up_to_the_profile(standin_run):
    r = report(standin_run(PROFILED_FIT, PROFILE="1"))
    sums = {}
    for launch in r["launches"]:
        assert 0 < launch["critical_path"] <= launch["block_path"] <= launch["work"]
        s = sums.setdefault(launch["kernel"], [0, 0, 0, 0, 0])
        for i, key in enumerate(("blocks", "work", "critical_path", "block_path")):
            s[i] += launch[key]
        s[4] += 1
    assert sums == {row["kernel"]: [row["blocks"], row["work"], row["critical_path"],
                                    row["block_path"], row["launches"]] for row in r["table"]}
    assert r["launches_after_reset"] == []


def test_profile_is_empty_without_profiling(standin_run):
    r = report(standin_run(PROFILED_FIT))
    assert r["table"] == [] and r["launches"] == []


def test_launch_table_takes_the_dense_exact_search_from_the_planner():
    # The level search of a dense exact fit at the rows the table reports is
    # the planner's root search there, on either table device, not a launch
    # of the rows run scaled up (which the grower would have split).
    if not getattr(Kavtide, "_standin_device", False):
        pytest.skip("the launch table runs on the stand-in device")
    script = Path(__file__).resolve().parents[2] / "bench" / "gpu_profile.py"
    name = "dense exact classification, 40 candidates"
    rows = 30_000
    run = subprocess.run([sys.executable, str(script), "--launch-table", "--only", name,
                          "--rows", str(rows), "--trees", "2"],
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)),
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr
    cells = [line.split() for line in run.stdout.splitlines()
             if line.split()[:1] == ["gpu_tree_level_search_kernel"] and ":" not in line]
    assert len(cells) == 1, run.stdout
    printed = [float(cell.rstrip("!")) for cell in cells[0][1:3]]
    for ms, multiprocessors in zip(printed, (30, 108)):
        planned = Kavtide._standin_planned_exact_roots(2, rows, 2, 40, multiprocessors)
        assert ms == pytest.approx(planned["seconds"] * 1e3, abs=0.006)
        device = "A100" if multiprocessors == 108 else "30 SMs"
        assert f"on {device}: the planner's root" in run.stdout
    # At 1M rows the roots of two trees are each searched by a group of
    # blocks, within the budget, where the scaled launch of one block a tree
    # passed it some four times on the A100.
    for multiprocessors in (30, 108):
        planned = Kavtide._standin_planned_exact_roots(2, 1_000_000, 2, 40, multiprocessors)
        assert 0.05 < planned["seconds"] <= 0.1
        assert all(s["group"] > 1 for s in planned["slices"]), planned
