"""How the GPU layer would run on a real device, measured on the stand-in.

Runs each fit below once on the stand-in device with its kernel profiler on
(KAV_STANDIN_PROFILE=1) and once with the CPU engine on all cores and on one
thread, each in its own process. Prints, per fit, every kernel's launches,
blocks, threads per block, work, critical path, sum of block paths and
utilisation (sorted by critical path), then per fit the totals:

- device library calls (thrust: the dense presort, the bin edges), which a
  GPU runs as kernels of its own and the stand-in as host code, appear as
  kernels named after the call: their work is the basic blocks the call ran
  (the same count as a kernel's), modelled as one launch whose threads, one
  per item the call sorts or scans, share that work evenly (critical path
  work / items, utilisation 1). A library tuned for the device comes close
  to that; the model knows nothing of its passes or launches beyond one;
- work: what all GPU threads ran, counted in basic blocks of the device
  units (the stand-in's default clock: exact, the same on every machine and
  under any load, and free of the stand-in's own fiber switches), shown in
  seconds through the profiler's one calibration of seconds per basic block
  (printed with the results);
- critical path: per launch the slowest block's path, summed over launches:
  the work on an ideal device with unlimited multiprocessors whose lanes run
  at the host core's speed;
- parallelism: work / critical path;
- modelled device time: sum over launches of (work / 6,912 + critical path)
  x 5, for a reference device of 108 multiprocessors x 64 lanes whose lane
  runs scalar code at a fifth of a host core (--multiprocessors N models N
  instead). An ESTIMATE: it knows nothing of memory coalescing, caches,
  occupancy, launch latency or copies. The stand-in answers as a device of
  that many multiprocessors, so the growers size their launches for it;
- the longest single launch's modelled device time (the same model, one
  launch), from the stand-in's per-launch records: what a display watchdog
  sees, which per-kernel sums hide;
- host time: the GPU fit's wall time less the clock time the stand-in spent
  inside launches, copies, fills and device allocations (the union of their
  intervals, so overlapping calls from several threads count once). What is
  left ran on the host alone: the driver's loops, preparation and packing.
  Library calls count as device time (see above), except cuBLAS/cuSOLVER
  calls, which the stand-in runs as host code outside its accounting, so
  they count as host time here: an upper bound for the fits using them;
- the CPU engine's time for the same fit on all cores and on one thread
  (for use_qlora without proximity: the CPU engine has no low-rank store).

Then a table of the speed goals, per fit, with each figure and whether it
holds: device work vs the one-thread CPU fit and modelled device time vs the
all-core CPU fit (dense growth; CSR fits with importance), parallelism (CSR
fits with importance), the longest launch, host time vs the all-core CPU
fit, and the kernels holding 10% or more of a fit's work at a utilisation
under 0.3. "All cores" are the cores the run may use (its CPU affinity):
under `taskset -c 0,1` that is two.

Run it against a stand-in build of the module (the imputation uses the
bench_impute_profile program of the same build directory):

    cmake -S . -B build/standin -G Ninja -DCMAKE_BUILD_TYPE=Release \\
      -DKAV_GPU_BACKEND=standin -DKAV_BUILD_PYTHON=ON ...   # see bench/README.md
    cmake --build build/standin --target Kavtide bench_impute_profile
    PYTHONPATH=build/standin .venv/bin/python bench/gpu_profile.py [--quick] [--only NAME] \
        [--rows N] [--features M] [--trees T] [--maxnode K]

Default size: 20,000 rows x 20 features, 20 trees (RF-GAP, whose proximity
matrix is rows x rows doubles, on 4,000 rows). Two fits of a fixed shape run only
when named with --only and print their launches of one kernel: "CSR wide
root" (the wave searches of a classifier with mtry 316 on 200,000 CSR rows
of 100,000 features, 50 non-zeros a row, in the batch of 100 trees a fit at
1M rows takes: the first launch, a root search, and how many launches the
growers cut the batch's waves into, the longest) and "synthetic rows" (the
longest synthetic-row launch of an unsupervised fit on 1,000,000 rows). A few minutes in all;
--quick uses 2,000 rows and 5 trees. --timed measures slices with the clock
instead (KAV_STANDIN_PROFILE_CLOCK=time): noisy on a shared machine, where a
preempted slice lengthens a critical path.

--launch-table prints instead, per fit (those above but the imputation and
the fixed shapes, whose growth searches bins, then the exact searches: dense
and CSR classification and regression, with mtry 1 and 40 on at least 40
features), each kernel's longest modelled
launch at 1,000,000 rows x 100 trees (--rows and --trees change them) on a
device of 30 multiprocessors and on an A100 (108), in the launch budget's
model: (work / (64 lanes x multiprocessors) + critical path) x 5 ns, counts
in basic blocks (cuda/common/launch_budget.hpp). It scales stand-in counts:
to model N rows on S multiprocessors, the fit runs on rows / S rows on a
stand-in of one multiprocessor (a fit with a cap on its rows, RF-GAP, on its
cap: its launches are cut as at the cap, not at N rows), where each launch's
work over the lanes is what N rows have over S multiprocessors' lanes, so the
growers and steps cut their launches as they would there. A kernel's longest
launch has its work scaled by N / (rows run x S) and its critical path by
(N / rows run)^g, g in [0, 1] the power with which that path grew from a
second run on half the rows (0 for a thread's bounded share of the items, 1
for a loop over the rows). A dense exact fit's level search is the
planner's instead: the costliest launch it plans for the roots of N rows
(each holding its bootstrap) in a batch of --batch-size trees (all of them
when not given), whose plan the table prints below its kernels. Trees grow
deeper with more rows, which the scaling leaves out; device memory is ample
at the rows run, so a batch holds more trees than at N rows (longer
launches, where memory and not the budget cuts them); lists that are long
at N rows may be short at the rows run, so a step that picks its form by
length runs its short form.
"""

import argparse
import json
import math
import os
import subprocess
import sys
import time
from pathlib import Path

MULTIPROCESSORS = 108  # reference device (--multiprocessors)
LANES_PER_MULTIPROCESSOR = 64
LANE_SLOWDOWN = 5  # a lane runs scalar code at 1/5 of a host core
LAUNCH_S = 5e-6    # what one kernel launch costs a real device

# name: (estimator, keyword arguments, input kind, rows cap[, fixed shape]). A
# fit with a fixed shape (rows, features, trees and keywords of its own,
# --rows, --features and --trees overriding its own) runs only when named with
# --only: each measures one launch at a real scale, and the script prints
# that launch. A CSR fit holds about 9 bytes of host memory per cell of rows
# x features, so 200,000 x 100,000 does not fit a small machine: --features
# 1000 keeps the root's work (in-bag rows x mtry) at a fraction of that.
FITS = {
    "dense classification": ("RandomForestClassifier", {"compute_importance": False}, "dense", None),
    "dense regression": ("RandomForestRegressor", {"compute_importance": False}, "dense", None),
    "CSR classification": ("RandomForestClassifier", {"compute_importance": False}, "csr", None),
    "CSR regression": ("RandomForestRegressor", {"compute_importance": False}, "csr", None),
    "default importance": ("RandomForestClassifier", {}, "dense", None),
    "local importance": ("RandomForestClassifier", {"compute_local_importance": True}, "dense", None),
    "regression importance": ("RandomForestRegressor", {}, "dense", None),
    "CSR importance": ("RandomForestClassifier", {}, "csr", None),
    "CSR regression importance": ("RandomForestRegressor", {}, "csr", None),
    "RF-GAP": ("RandomForestClassifier",
               {"compute_importance": False, "compute_proximity": True, "use_rfgap": True},
               "dense", 4_000),
    "use_qlora": ("RandomForestClassifier",
                  {"compute_importance": False, "compute_proximity": True, "use_qlora": True,
                   "rank": 32}, "dense", None),
    "imputation": (None, {}, "impute", None),
    # The root of a wide CSR fit whose mtry asks for block teams: its wave
    # searches (gpu_sparse_tree_wave_search_kernel), in the batch of 100
    # trees that a CSR fit takes at 1M rows (about 29 MB of device memory a
    # tree; at most 100 a batch).
    "CSR wide root": ("RandomForestClassifier", {"compute_importance": False, "mtry": 316},
                      "wide_csr", None,
                      {"rows": 200_000, "features": 100_000, "trees": 100, "maxnode": 3,
                       "nonzeros": 50, "launch": "gpu_sparse_tree_wave_search_kernel"}),
    # The synthetic rows of an unsupervised fit, as many as the real ones.
    "synthetic rows": ("RandomForestUnsupervised",
                       {"compute_proximity": False, "compute_importance": False},
                       "unsupervised", None,
                       {"rows": 1_000_000, "features": 8, "trees": 1, "maxnode": 3,
                        "launch": "synthetic"}),
}

# The launch table's fits of the exact split searches, beside FITS' growth
# (which searches bins): dense and CSR, classes and targets, with one
# candidate a node and with 40, past a warp's 32 threads (the CSR route's
# block teams), on at least as many features.
EXACT_ROUTES = {
    f"{layout} exact {task}, {mtry} candidate{'s' if mtry > 1 else ''}": (
        estimator, {"compute_importance": False, "use_histogram": False, "mtry": mtry}, kind)
    for layout, kind in (("dense", "dense"), ("CSR", "csr"))
    for task, estimator in (("classification", "RandomForestClassifier"),
                            ("regression", "RandomForestRegressor"))
    for mtry in (1, 40)
}

CHILD = r"""
import json, sys, time
import numpy as np
import Kavtide
spec = json.loads(sys.argv[1])


def data(n, m):
    rng = np.random.default_rng(0)
    if spec["input"] == "wide_csr":
        # nonzeros random columns a row (repeats summed), built sparse.
        import scipy.sparse as sp
        k = spec["nonzeros"]
        cols = rng.integers(0, m, size=n * k)
        vals = rng.normal(size=n * k).astype(np.float32)
        X = sp.csr_matrix((vals, (np.repeat(np.arange(n), k), cols)), shape=(n, m))
        X.sum_duplicates()
        y = (np.asarray(X.sum(axis=1)).ravel() > 0).astype(np.int32)
        return X, y
    X = rng.normal(size=(n, m)).astype(np.float32)
    if spec["input"] == "csr":
        X[rng.random(size=X.shape) < 0.7] = 0.0
    score = X[:, 0] + 0.5 * X[:, 1] - X[:, 2] + 0.3 * rng.normal(size=n)
    if spec["estimator"] == "RandomForestRegressor":
        y = score.astype(np.float32)
    else:
        y = (score > 0).astype(np.int32)
    if spec["input"] == "csr":
        import scipy.sparse as sp
        X = sp.csr_matrix(X)
    return X, y


def estimator(trees):
    return getattr(Kavtide, spec["estimator"])(ntree=trees, use_gpu=spec["gpu"],
                                               show_progress=False, **spec["options"])


def fit(est, X, y):
    if spec["estimator"] == "RandomForestUnsupervised":
        est.fit(X)
    else:
        est.fit(X, y)


# A small fit first: the process's one-time start (device context, thread
# pool) is no part of the fit measured below.
fit(estimator(2), *data(200, min(spec["features"], 1000)))
Kavtide._standin_profile(True)
X, y = data(spec["rows"], spec["features"])
est = estimator(spec["trees"])
busy = Kavtide._standin_device_busy_seconds()
start = time.perf_counter()
fit(est, X, y)
seconds = time.perf_counter() - start
busy = Kavtide._standin_device_busy_seconds() - busy
profile = Kavtide._standin_profile() if spec["gpu"] else []
records = [[r["kernel"], r["work"] * r["seconds_per_unit"], r["critical_path"] * r["seconds_per_unit"],
            r["work"], r["critical_path"]]
           for r in Kavtide._standin_launches()] if spec["gpu"] else []
launches = Kavtide._standin_counters()["launches"]
print(json.dumps({"seconds": seconds, "profile": profile, "launches": launches,
                  "device_busy_s": busy, "launch_records": records}))
"""


def run(spec, gpu, threads, build, timed=False, multiprocessors=None):
    env = dict(os.environ)
    env["KAV_STANDIN_SM"] = str(multiprocessors or MULTIPROCESSORS)
    env["KAV_STANDIN_PROFILE_CLOCK"] = "time" if timed else "count"
    env["OMP_NUM_THREADS"] = str(threads)
    env["OPENBLAS_NUM_THREADS"] = str(threads)
    env.pop("KAV_STANDIN_PROFILE", None)
    if gpu:
        env["KAV_STANDIN_PROFILE"] = "1"
    else:
        env["KAV_STANDIN_DEVICES"] = "0"
    if spec["input"] == "impute":
        command = [str(build / "bench_impute_profile"), str(spec["rows"]),
                   str(spec["features"]), str(spec["trees"])]
    else:
        command = [sys.executable, "-c", CHILD, json.dumps(dict(spec, gpu=gpu))]
    out = subprocess.run(command, env=env, capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit(f"{' '.join(command[:2])} failed:\n{out.stderr[-3000:]}")
    # The report is the last thing printed: one JSON object from its "seconds" on.
    return json.loads(out.stdout[out.stdout.rindex('{"seconds"'):])


def cpu_reference(spec):
    """The CPU engine's fit to compare with. It has no low-rank store, so a
    use_qlora fit is compared without proximity: the full matrix it would
    build instead does not fit in memory at real sizes."""
    options = spec["options"]
    if options.get("use_qlora") and options.get("compute_proximity"):
        return dict(spec, options=dict(options, compute_proximity=False))
    return spec


def kernel_table(profile):
    rows = sorted(profile, key=lambda r: r["critical_path_s"], reverse=True)
    width = max([len(r["kernel"]) for r in rows] + [6])
    print(f"  {'kernel':<{width}} {'launches':>8} {'blocks':>8} {'threads':>7} "
          f"{'work':>14} {'crit. path':>12} {'block path':>14} {'util.':>6}   ({rows[0]['unit']})")
    for r in rows:
        print(f"  {r['kernel']:<{width}} {r['launches']:>8} {r['blocks']:>8} {r['threads']:>7} "
              f"{r['work']:>14} {r['critical_path']:>12} {r['block_path']:>14} "
              f"{r['utilisation']:>6.3f}")


def modelled_s(work_s, path_s):
    """Seconds on the reference device for this work and critical path."""
    return (work_s / (MULTIPROCESSORS * LANES_PER_MULTIPROCESSOR) + path_s) * LANE_SLOWDOWN


def totals(profile):
    work = sum(r["work_s"] for r in profile)
    path = sum(r["critical_path_s"] for r in profile)
    return work, path, modelled_s(work, path)


def longest_launch(records):
    """(modelled seconds, kernel) of the longest launch, or None."""
    if not records:
        return None
    kernel, work, path = max(records, key=lambda r: modelled_s(r[1], r[2]))[:3]
    return modelled_s(work, path) + LAUNCH_S, kernel


def check(goal, figure, holds):
    return goal, figure, "holds" if holds else "MISSED"


def goals(fit):
    """The speed goals that apply to a fit: (goal, figure, verdict) rows."""
    rows = []
    dense_growth = fit["kind"] == "dense" and fit["plain"]
    csr_importance = fit["kind"] == "csr" and fit["importance"]
    if dense_growth:
        rows.append(check("work <= 3x CPU 1 thread", f"{fit['work'] / fit['cpu_one']:.2f}x",
                          fit["work"] <= 3 * fit["cpu_one"]))
        rows.append(check("device <= 0.1x CPU all cores", f"{fit['device'] / fit['cpu_all']:.3f}x",
                          fit["device"] <= 0.1 * fit["cpu_all"]))
    if csr_importance:
        rows.append(check("work / critical path >= 2,000", f"{fit['parallelism']:.0f}",
                          fit["parallelism"] >= 2000))
        rows.append(check("device <= 0.05x CPU all cores", f"{fit['device'] / fit['cpu_all']:.3f}x",
                          fit["device"] <= 0.05 * fit["cpu_all"]))
    if fit["longest"] is not None:
        seconds, kernel = fit["longest"]
        at = "" if fit["rows"] == 1_000_000 else " (goal set at 1M rows)"
        rows.append(check("longest launch <= 100 ms" + at,
                          f"{seconds * 1e3:.1f} ms ({short_name(kernel)})", seconds <= 0.1))
    if fit["host"] is not None:
        rows.append(check("host time <= 10% of CPU all cores",
                          f"{fit['host']:.3f} s = {100 * fit['host'] / fit['cpu_all']:.1f}%",
                          fit["host"] <= 0.1 * fit["cpu_all"]))
    if fit["profile"]:
        heavy = [r for r in fit["profile"]
                 if fit["work"] > 0 and r["work_s"] >= 0.1 * fit["work"] and r["utilisation"] < 0.3]
        figure = ", ".join(f"{short_name(r['kernel'])} {r['utilisation']:.2f} "
                           f"({100 * r['work_s'] / fit['work']:.0f}%)" for r in heavy) or "none"
        rows.append(check("no kernel >= 10% of work under util. 0.3", figure, not heavy))
    return rows


def launch_figures(records, name):
    """The launches whose kernel name holds `name`: (kernel, work s, critical path s)."""
    return [r for r in records or [] if name in r[0]]


def print_launch(fit_name, records, name):
    """A fixed-shape fit's launch: the first of the kernel for a wave search
    (a root search), then the longest of them and their total, else the
    longest of those named."""
    found = launch_figures(records, name)
    if not found:
        print(f"  no launch of {name}")
        return
    longest = max(found, key=lambda r: modelled_s(r[1], r[2]))
    if name.endswith("wave_search_kernel"):
        kernel, work, path = found[0][:3]
        what = "root wave search (first launch)"
    else:
        kernel, work, path = longest[:3]
        what = f"longest of {len(found)} launches"
    print(f"  {fit_name}: {what} {short_name(kernel)}: work {work:.4f} s, critical path "
          f"{path:.4f} s, work / critical path {work / path if path > 0 else float('nan'):.1f}, "
          f"modelled {modelled_s(work, path) * 1e3:.2f} ms")
    if name.endswith("wave_search_kernel"):
        total = sum(modelled_s(r[1], r[2]) for r in found)
        print(f"  {len(found)} launches of {short_name(name)} (every wave of every slice of "
              f"trees): longest modelled {modelled_s(longest[1], longest[2]) * 1e3:.2f} ms, "
              f"all {total * 1e3:.1f} ms, on {MULTIPROCESSORS} multiprocessors")


def short_name(kernel):
    """The kernel's name without namespaces and template arguments."""
    plain = kernel.replace("(anonymous namespace)::", "")
    return plain.split("<")[0].split("(")[0].split("::")[-1] or kernel


# The launch table's devices: (name, multiprocessors).
TABLE_DEVICES = (("30 SMs", 30), ("A100", 108))
BUDGET_LANES = 64        # lanes a multiprocessor runs (launch_budget.hpp)
BUDGET_BLOCK_S = 5e-9    # seconds a basic block takes there
BUDGET_S = 0.1           # what a launch may take


def longest_by_kernel(records):
    """Per kernel, (work, critical path) in basic blocks of its launch with
    the longest modelled time on one multiprocessor."""
    longest = {}
    for kernel, _, _, work, path in records or []:
        name = short_name(kernel)
        if name not in longest or (work / BUDGET_LANES + path >
                                   longest[name][0] / BUDGET_LANES + longest[name][1]):
            longest[name] = (work, path)
    return longest


def scaled_longest_launches(records, half_records, rows_run, rows, multiprocessors):
    """Per kernel, the longest launch's modelled seconds at `rows` rows on
    `multiprocessors`, from the launches of fits of `rows_run` and half as
    many rows on one multiprocessor (see --launch-table)."""
    full, half = longest_by_kernel(records), longest_by_kernel(half_records)
    work_scale = rows / (rows_run * multiprocessors)
    longest = {}
    for name, (work, path) in full.items():
        # The path's growth from half the rows to the rows run, as a power
        # of the rows between none and linear, carried on to `rows`.
        grows = 1.0
        if name in half and half[name][1] > 0 and path > 0:
            grows = min(1.0, max(0.0, math.log(path / half[name][1], 2)))
        path_scale = (rows / rows_run) ** grows
        longest[name] = (work * work_scale / BUDGET_LANES + path * path_scale) * BUDGET_BLOCK_S
    return longest


def table_fits(features):
    """The launch table's fits, (name, estimator, options, kind, rows cap,
    features): FITS' but the fixed shapes and the imputation, then the exact
    routes, each on enough features for its mtry."""
    for name, entry in FITS.items():
        estimator, options, kind, cap = entry[:4]
        if len(entry) == 4 and kind != "impute":
            yield name, estimator, options, kind, cap, features
    for name, (estimator, options, kind) in EXACT_ROUTES.items():
        yield name, estimator, options, kind, None, max(features, options["mtry"])


# The dense grower's level search, whose launches at N rows the planner
# shapes (slices of trees, groups of blocks a node, launches, windows): a
# launch of the rows run scaled to N rows is one the grower would have
# split there, so the table asks the planner instead.
PLANNED_SEARCH = "gpu_tree_level_search_kernel"


def planned_dense_exact_root(kavtide, estimator, options, rows, trees, multiprocessors):
    """The planner's root search of a dense exact fit at `rows` rows, a batch
    of `trees` trees, on `multiprocessors`: modelled seconds and plans."""
    classes = 1 if estimator == "RandomForestRegressor" else 2
    return kavtide._standin_planned_exact_roots(trees, rows, classes, options["mtry"],
                                                multiprocessors)


def plan_words(planned):
    """A planned root search in words, slice by slice."""
    words = []
    for s in planned["slices"]:
        shape = (f"groups of {s['group']} blocks a node" if s["group"] > 0
                 else f"{s['parts']} block{'s' if s['parts'] > 1 else ''} a tree")
        words.append(f"{s['trees']} tree{'s' if s['trees'] > 1 else ''}, {shape}, "
                     f"{s['launches']} launch{'es' if s['launches'] > 1 else ''}"
                     + (f", {s['windows']} windows" if s["windows"] > 1 else ""))
    return "; ".join(words)


def launch_table(args, build, cores):
    """Each fit's kernels by their longest modelled launch on each table
    device at args.rows (1M) rows x args.trees (100) trees; a dense exact
    fit's level search as the planner plans its roots there, for a batch of
    args.batch_size trees (all of them when not given)."""
    import Kavtide
    rows = args.rows or 1_000_000
    trees = args.trees or 100
    print(f"== Longest modelled launch per kernel at {rows} rows x {args.features or 20} "
          f"features (more where a fit's mtry asks), {trees} trees "
          f"(budget {BUDGET_S * 1e3:.0f} ms)")
    for name, estimator, options, kind, cap, features in table_fits(args.features or 20):
        if args.only and name not in args.only:
            continue
        per_device = {}
        plans = {}
        for device, multiprocessors in TABLE_DEVICES:
            rows_run = -(-rows // multiprocessors)
            if cap:
                rows_run = min(rows_run, cap)
            spec = {"estimator": estimator, "options": dict(options), "input": kind,
                    "rows": rows_run, "features": features, "trees": trees}
            if args.batch_size:
                spec["options"]["batch_size"] = args.batch_size
            gpu = run(spec, True, cores, build, multiprocessors=1)
            half = run(dict(spec, rows=max(rows_run // 2, 1)), True, cores, build,
                       multiprocessors=1)
            per_device[device] = (rows_run, scaled_longest_launches(
                gpu.get("launch_records"), half.get("launch_records"), rows_run, rows,
                multiprocessors))
            if kind == "dense" and options.get("use_histogram") is False:
                plans[device] = planned_dense_exact_root(
                    Kavtide, estimator, options, rows, args.batch_size or trees, multiprocessors)
                per_device[device][1][PLANNED_SEARCH] = plans[device]["seconds"]
        kernels = sorted({k for _, longest in per_device.values() for k in longest},
                         key=lambda k: -per_device[TABLE_DEVICES[0][0]][1].get(k, 0.0))
        run_rows = ", ".join(f"{r} rows for {d}" for d, (r, _) in per_device.items())
        print(f"\n  {name} ({features} features, run on {run_rows}, one multiprocessor)")
        width = max([len(k) for k in kernels] + [6])
        print(f"    {'kernel':<{width}} " + " ".join(f"{d + ' ms':>10}" for d, _ in TABLE_DEVICES))
        for kernel in kernels:
            cells = []
            for device, _ in TABLE_DEVICES:
                seconds = per_device[device][1].get(kernel, 0.0)
                cells.append(f"{seconds * 1e3:>9.2f}" + ("!" if seconds > BUDGET_S else " "))
            print(f"    {kernel:<{width}} " + " ".join(cells))
        for device, planned in plans.items():
            print(f"    {PLANNED_SEARCH} on {device}: the planner's root search at {rows} "
                  f"rows: {plan_words(planned)}")
    print("\n  (! past the budget)")


def main():
    global MULTIPROCESSORS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="2,000 rows, 5 trees")
    parser.add_argument("--rows", type=int, default=None)
    parser.add_argument("--trees", type=int, default=None)
    parser.add_argument("--batch-size", type=int, default=None, help="GPU trees per batch")
    parser.add_argument("--maxnode", type=int, default=None, help="node slots per tree")
    parser.add_argument("--features", type=int, default=None,
                        help="features of every fit, 20 by default (mtry stays each "
                             "estimator's default)")
    parser.add_argument("--only", action="append", choices=sorted(FITS) + sorted(EXACT_ROUTES),
                        help="run only this fit (repeatable; the exact routes' fits are the "
                             "launch table's)")
    parser.add_argument("--timed", action="store_true",
                        help="time slices with the clock instead of counting basic blocks")
    parser.add_argument("--launch-table", action="store_true",
                        help="each kernel's longest modelled launch at 1M rows x 100 trees on "
                             "30 multiprocessors and on an A100, from scaled stand-in counts")
    parser.add_argument("--multiprocessors", type=int, default=MULTIPROCESSORS,
                        help="multiprocessors of the modelled device, which the stand-in "
                             "answers with (108 by default, an A100's)")
    args = parser.parse_args()
    MULTIPROCESSORS = max(1, args.multiprocessors)
    common = {}
    if args.batch_size:
        common["batch_size"] = args.batch_size
    if args.maxnode:
        common["maxnode"] = args.maxnode
    rows = args.rows or (2_000 if args.quick else 20_000)
    trees = args.trees or (5 if args.quick else 20)
    features = args.features or 20

    import Kavtide
    if not getattr(Kavtide, "_standin_device", False):
        raise SystemExit("run against a stand-in build of the module (PYTHONPATH=build/standin)")
    build = Path(Kavtide.__file__).resolve().parent
    cores = len(os.sched_getaffinity(0)) or 1
    if args.launch_table:
        launch_table(args, build, cores)
        return

    summary = []
    for name, entry in FITS.items():
        estimator, options, kind, cap = entry[:4]
        fixed = entry[4] if len(entry) > 4 else None
        if (args.only and name not in args.only) or (fixed and not args.only):
            continue
        n = min(rows, cap) if cap else rows
        if estimator is not None:
            options = dict(options, **common)
        spec = {"estimator": estimator, "options": options, "input": kind, "rows": n,
                "features": features, "trees": trees}
        if fixed:
            n = args.rows or fixed["rows"]
            options = dict(options, maxnode=fixed["maxnode"])
            spec.update(options=options, rows=n, features=args.features or fixed["features"],
                        trees=args.trees or fixed["trees"], nonzeros=fixed.get("nonzeros", 0))
        started = time.perf_counter()
        gpu = run(spec, True, cores, build, args.timed)
        cpu_spec = cpu_reference(spec)
        cpu_all = run(cpu_spec, False, cores, build)
        cpu_one = run(cpu_spec, False, 1, build)
        work, path, modelled = totals(gpu["profile"])
        launched = sum(r["launches"] for r in gpu["profile"]) * LAUNCH_S
        print(f"\n== {name}: {n} rows x {spec['features']} features, {spec['trees']} trees "
              f"(stand-in fit {gpu['seconds']:.1f} s, measured in {time.perf_counter() - started:.0f} s)")
        if not gpu["profile"]:
            print("  no kernel ran: the fit did not reach the device")
        else:
            kernel_table(gpu["profile"])
            unit = gpu["profile"][0]
            print(f"  seconds per {unit['unit'][:-1]}: {unit['seconds_per_unit']:.3g}"
                  + (" (the profiler's calibration)" if unit["unit"] == "basic blocks" else ""))
        parallelism = work / path if path > 0 else float("nan")
        print(f"  total work {work:.3f} s, critical path {path:.3f} s, parallelism {parallelism:.1f}, "
              f"modelled device time {modelled:.3f} s (estimate), "
              f"CPU engine {cpu_all['seconds']:.3f} s on {cores} cores, {cpu_one['seconds']:.3f} s on 1")
        longest = longest_launch(gpu.get("launch_records"))
        if fixed:
            print_launch(name, gpu.get("launch_records"), fixed["launch"])
        host = gpu["seconds"] - gpu["device_busy_s"] if "device_busy_s" in gpu else None
        if longest is not None:
            print(f"  longest launch {longest[0] * 1e3:.2f} ms modelled ({longest[1]}), "
                  f"of {len(gpu['launch_records'])} launches")
        if host is not None:
            print(f"  host time outside launches, copies and allocations {host:.3f} s "
                  f"(of the stand-in fit's {gpu['seconds']:.3f} s)")
        summary.append({"name": name, "rows": n, "kind": kind, "work": work, "path": path,
                        "parallelism": parallelism, "device": modelled + launched,
                        "cpu_all": cpu_all["seconds"], "cpu_one": cpu_one["seconds"],
                        "longest": longest, "host": host, "profile": gpu["profile"],
                        "importance": options.get("compute_importance", True),
                        "plain": options.get("compute_importance", True) is False
                        and not options.get("compute_proximity", False)})

    print("\n== Summary (modelled device time, with 5 us per launch, is an estimate: no memory "
          "coalescing, caches, occupancy or copies)")
    print(f"  {'fit':<26} {'rows':>7} {'work s':>9} {'path s':>9} {'par.':>7} {'device s':>9} "
          f"{'CPU all s':>9} {'CPU 1 s':>9}")
    for fit in summary:
        print(f"  {fit['name']:<26} {fit['rows']:>7} {fit['work']:>9.3f} {fit['path']:>9.3f} "
              f"{fit['parallelism']:>7.1f} {fit['device']:>9.3f} {fit['cpu_all']:>9.3f} "
              f"{fit['cpu_one']:>9.3f}   work/CPU1 {fit['work'] / fit['cpu_one']:.2f}, "
              f"device/CPU {fit['device'] / fit['cpu_all']:.3f}")

    print(f"\n== Goals ({features} features, {trees} trees; CPU all cores = {cores})")
    print(f"  {'fit':<26} {'goal':<46} {'figure':<40} verdict")
    for fit in summary:
        for goal, figure, verdict in goals(fit):
            print(f"  {fit['name']:<26} {goal:<46} {figure:<40} {verdict}")


if __name__ == "__main__":
    main()
