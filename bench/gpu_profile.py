"""How the GPU layer would run on a real device, measured on the stand-in.

Runs each fit below once on the stand-in device with its kernel profiler on
(KAV_STANDIN_PROFILE=1) and once with the CPU engine on all cores and on one
thread, each in its own process. Prints, per fit, every kernel's launches,
blocks, threads per block, work, critical path, sum of block paths and
utilisation (sorted by critical path), then per fit the totals:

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
  runs scalar code at a fifth of a host core. An ESTIMATE: it knows nothing
  of memory coalescing, caches, occupancy, launch latency or copies;
- the CPU engine's time for the same fit on all cores and on one thread.

Run it against a stand-in build of the module (the imputation uses the
bench_impute_profile program of the same build directory):

    cmake -S . -B build/standin -G Ninja -DCMAKE_BUILD_TYPE=Release \\
      -DKAV_GPU_BACKEND=standin -DKAV_BUILD_PYTHON=ON ...   # see bench/README.md
    cmake --build build/standin --target Kavtide bench_impute_profile
    PYTHONPATH=build/standin .venv/bin/python bench/gpu_profile.py [--quick] [--only NAME]

Default size: 20,000 rows x 20 features, 20 trees (RF-GAP, whose proximity
matrix is rows x rows doubles, on 4,000 rows). A few minutes in all;
--quick uses 2,000 rows and 5 trees. --timed measures slices with the clock
instead (KAV_STANDIN_PROFILE_CLOCK=time): noisy on a shared machine, where a
preempted slice lengthens a critical path.
"""

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

LANES = 108 * 64   # reference device: multiprocessors x lanes
LANE_SLOWDOWN = 5  # a lane runs scalar code at 1/5 of a host core
LAUNCH_S = 5e-6    # what one kernel launch costs a real device

# name: (estimator, keyword arguments, input kind, rows cap)
FITS = {
    "dense classification": ("RandomForestClassifier", {"compute_importance": False}, "dense", None),
    "dense regression": ("RandomForestRegressor", {"compute_importance": False}, "dense", None),
    "CSR classification": ("RandomForestClassifier", {"compute_importance": False}, "csr", None),
    "CSR regression": ("RandomForestRegressor", {"compute_importance": False}, "csr", None),
    "default importance": ("RandomForestClassifier", {}, "dense", None),
    "regression importance": ("RandomForestRegressor", {}, "dense", None),
    "CSR importance": ("RandomForestClassifier", {}, "csr", None),
    "RF-GAP": ("RandomForestClassifier",
               {"compute_importance": False, "compute_proximity": True, "use_rfgap": True},
               "dense", 4_000),
    "use_qlora": ("RandomForestClassifier",
                  {"compute_importance": False, "compute_proximity": True, "use_qlora": True,
                   "rank": 32}, "dense", None),
    "imputation": (None, {}, "impute", None),
}

CHILD = r"""
import json, sys, time
import numpy as np
import Kavtide
spec = json.loads(sys.argv[1])
rng = np.random.default_rng(0)
n, m = spec["rows"], spec["features"]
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
est = getattr(Kavtide, spec["estimator"])(ntree=spec["trees"], use_gpu=spec["gpu"],
                                         show_progress=False, **spec["options"])
start = time.perf_counter()
est.fit(X, y)
seconds = time.perf_counter() - start
profile = Kavtide._standin_profile() if spec["gpu"] else []
launches = Kavtide._standin_counters()["launches"] if hasattr(Kavtide, "_standin_counters") else 0
print(json.dumps({"seconds": seconds, "profile": profile, "launches": launches}))
"""


def run(spec, gpu, threads, build, timed=False):
    env = dict(os.environ)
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


def kernel_table(profile):
    rows = sorted(profile, key=lambda r: r["critical_path_s"], reverse=True)
    width = max([len(r["kernel"]) for r in rows] + [6])
    print(f"  {'kernel':<{width}} {'launches':>8} {'blocks':>8} {'threads':>7} "
          f"{'work':>14} {'crit. path':>12} {'block path':>14} {'util.':>6}   ({rows[0]['unit']})")
    for r in rows:
        print(f"  {r['kernel']:<{width}} {r['launches']:>8} {r['blocks']:>8} {r['threads']:>7} "
              f"{r['work']:>14} {r['critical_path']:>12} {r['block_path']:>14} "
              f"{r['utilisation']:>6.3f}")


def totals(profile):
    work = sum(r["work_s"] for r in profile)
    path = sum(r["critical_path_s"] for r in profile)
    modelled = (work / LANES + path) * LANE_SLOWDOWN
    return work, path, modelled


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="2,000 rows, 5 trees")
    parser.add_argument("--rows", type=int, default=None)
    parser.add_argument("--trees", type=int, default=None)
    parser.add_argument("--batch-size", type=int, default=None, help="GPU trees per batch")
    parser.add_argument("--maxnode", type=int, default=None, help="node slots per tree")
    parser.add_argument("--only", action="append", choices=sorted(FITS),
                        help="run only this fit (repeatable)")
    parser.add_argument("--timed", action="store_true",
                        help="time slices with the clock instead of counting basic blocks")
    args = parser.parse_args()
    common = {}
    if args.batch_size:
        common["batch_size"] = args.batch_size
    if args.maxnode:
        common["maxnode"] = args.maxnode
    rows = args.rows or (2_000 if args.quick else 20_000)
    trees = args.trees or (5 if args.quick else 20)
    features = 20

    import Kavtide
    if not getattr(Kavtide, "_standin_device", False):
        raise SystemExit("run against a stand-in build of the module (PYTHONPATH=build/standin)")
    build = Path(Kavtide.__file__).resolve().parent
    cores = len(os.sched_getaffinity(0)) or 1

    summary = []
    for name, (estimator, options, kind, cap) in FITS.items():
        if args.only and name not in args.only:
            continue
        n = min(rows, cap) if cap else rows
        if estimator is not None:
            options = dict(options, **common)
        spec = {"estimator": estimator, "options": options, "input": kind, "rows": n,
                "features": features, "trees": trees}
        started = time.perf_counter()
        gpu = run(spec, True, cores, build, args.timed)
        cpu_all = run(spec, False, cores, build)
        cpu_one = run(spec, False, 1, build)
        work, path, modelled = totals(gpu["profile"])
        launched = sum(r["launches"] for r in gpu["profile"]) * LAUNCH_S
        print(f"\n== {name}: {n} rows x {features} features, {trees} trees "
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
        summary.append((name, n, work, path, parallelism, modelled + launched,
                        cpu_all["seconds"], cpu_one["seconds"]))

    print("\n== Summary (modelled device time, with 5 us per launch, is an estimate: no memory "
          "coalescing, caches, occupancy or copies)")
    print(f"  {'fit':<22} {'rows':>6} {'work s':>9} {'path s':>9} {'par.':>7} {'device s':>9} "
          f"{'CPU all s':>9} {'CPU 1 s':>9}")
    for name, n, work, path, par, modelled, all_s, one_s in summary:
        print(f"  {name:<22} {n:>6} {work:>9.3f} {path:>9.3f} {par:>7.1f} {modelled:>9.3f} "
              f"{all_s:>9.3f} {one_s:>9.3f}   work/CPU1 {work / one_s:.2f}, "
              f"device/CPU {modelled / all_s:.3f}")


if __name__ == "__main__":
    main()
