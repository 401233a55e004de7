"""Kavtide's CPU engine against scikit-learn on the same data, in one run.

Fits and predictions on make_classification / make_regression (50,000 x 20,
100 trees, trees not capped), at all cores and at one thread, and the classical
MDS of 5,000 samples. Every measurement runs in its own interpreter so the
thread count (OMP_NUM_THREADS and OpenBLAS's own) is fixed before anything
loads. Prints each time, the ratio to scikit-learn and the target it has to meet.

    .venv/bin/python bench/compare_sklearn.py            # full run (several minutes)
    .venv/bin/python bench/compare_sklearn.py --quick    # smaller data, a minute or so
"""

import argparse
import contextlib
import io
import json
import os
import subprocess
import sys
import time

FULL = {"rows": 50_000, "features": 20, "trees": 100, "mds_rows": 5_000}
QUICK = {"rows": 10_000, "features": 20, "trees": 30, "mds_rows": 1_500}
MAXNODE = 32001  # large enough that no tree is capped
MTRY = {"classification": 4, "regression": 6}
SEED = 0


def make_data(task, rows, features):
    from sklearn.datasets import make_classification, make_regression

    if task == "classification":
        X, y = make_classification(n_samples=rows, n_features=features, random_state=SEED)
        return X.astype("float32"), y.astype("int32")
    X, y = make_regression(n_samples=rows, n_features=features, noise=1.0, random_state=SEED)
    return X.astype("float32"), y.astype("float32")


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def best_of(repeats, fn):
    return min(timed(fn)[0] for _ in range(repeats))


def kavtide_forest(task, trees, **keywords):
    import Kavtide

    cls = Kavtide.RandomForestClassifier if task == "classification" else Kavtide.RandomForestRegressor
    return cls(ntree=trees, maxnode=MAXNODE, mtry=MTRY[task], show_progress=False, **keywords)


def quiet_fit(model, X, y):
    # The fit prints a header and a memory report; keep the table readable.
    with contextlib.redirect_stdout(io.StringIO()):
        model.fit(X, y)


def case_kavtide(task, size, importance, histogram, predict):
    X, y = make_data(task, size["rows"], size["features"])
    keywords = {"compute_importance": importance}
    if task == "regression":
        keywords["use_histogram"] = histogram
    model = kavtide_forest(task, size["trees"], **keywords)
    out = {"fit": timed(lambda: quiet_fit(model, X, y))[0], "oob": float(model.get_oob_error())}
    if predict:
        # The training rows themselves: prediction walks whatever rows it is given.
        out["predict"] = best_of(3, lambda: model.predict(X))
    return out


def case_sklearn(task, size):
    from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor

    X, y = make_data(task, size["rows"], size["features"])
    cls = RandomForestClassifier if task == "classification" else RandomForestRegressor
    model = cls(n_estimators=size["trees"], max_features=MTRY[task], n_jobs=-1, random_state=SEED)
    out = {"fit": timed(lambda: model.fit(X, y))[0]}
    out["predict"] = best_of(3, lambda: model.predict(X))
    return out


def case_mds(size):
    X, y = make_data("classification", size["mds_rows"], size["features"])
    model = kavtide_forest("classification", size["trees"], compute_importance=False,
                           compute_proximity=True)
    quiet_fit(model, X, y)
    seconds, coords = timed(model.compute_mds_3d_cpu)
    return {"mds": seconds, "shape": list(coords.shape)}


def run_case(case, threads, quick):
    """Runs one case in a fresh interpreter with the thread count fixed."""
    env = dict(os.environ)
    if threads is not None:
        for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS"):
            env[name] = str(threads)
    else:
        for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS"):
            env.pop(name, None)
    cmd = [sys.executable, __file__, "--case", json.dumps(case)] + (["--quick"] if quick else [])
    done = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if done.returncode != 0:
        sys.stderr.write(done.stderr)
        raise SystemExit(f"case {case} failed with exit code {done.returncode}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def child(case_json, quick):
    size = QUICK if quick else FULL
    case = json.loads(case_json)
    kind = case.pop("kind")
    if kind == "kavtide":
        result = case_kavtide(size=size, **case)
    elif kind == "sklearn":
        result = case_sklearn(size=size, **case)
    else:
        result = case_mds(size)
    print(json.dumps(result))


def seconds(value):
    return "" if value is None else f"{value:8.2f} s"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smaller data and fewer trees")
    parser.add_argument("--case", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.case:
        child(args.case, args.quick)
        return

    size = QUICK if args.quick else FULL
    cores = os.cpu_count() or 1
    print(f"{size['rows']:,} x {size['features']} rows, {size['trees']} trees, maxnode {MAXNODE}, "
          f"{cores} cores; MDS of {size['mds_rows']:,} samples", flush=True)

    def kav(task, threads, importance=False, histogram=True, predict=False):
        case = {"kind": "kavtide", "task": task, "importance": importance,
                "histogram": histogram, "predict": predict}
        return run_case(case, threads, args.quick)

    steps = {}
    plan = [
        ("clf_all", lambda: kav("classification", None, predict=True)),
        ("clf_one", lambda: kav("classification", 1, predict=True)),
        ("clf_imp_all", lambda: kav("classification", None, importance=True)),
        ("clf_imp_one", lambda: kav("classification", 1, importance=True)),
        ("reg_hist", lambda: kav("regression", None, predict=True)),
        ("reg_exact", lambda: kav("regression", None, histogram=False)),
        ("sk_clf", lambda: run_case({"kind": "sklearn", "task": "classification"}, None, args.quick)),
        ("sk_reg", lambda: run_case({"kind": "sklearn", "task": "regression"}, None, args.quick)),
        ("mds", lambda: run_case({"kind": "mds"}, None, args.quick)),
    ]
    for name, step in plan:
        print(f"  running {name} ...", flush=True)
        steps[name] = step()

    s = steps
    rows = [
        # work, Kavtide all cores, Kavtide 1 thread, scikit-learn, target ratio
        ("classification fit, compute_importance=False", s["clf_all"]["fit"], s["clf_one"]["fit"],
         s["sk_clf"]["fit"], 0.5),
        ("classification fit, default importance", s["clf_imp_all"]["fit"], s["clf_imp_one"]["fit"],
         s["sk_clf"]["fit"], 1.0),
        ("regression fit, default histogram search", s["reg_hist"]["fit"], None,
         s["sk_reg"]["fit"], 0.75),
        ("regression fit, use_histogram=False", s["reg_exact"]["fit"], None, s["sk_reg"]["fit"], None),
        ("predict of the training rows, classification", s["clf_all"]["predict"],
         s["clf_one"]["predict"], s["sk_clf"]["predict"], 1.0),
        ("predict, regression", s["reg_hist"]["predict"], None, s["sk_reg"]["predict"], 1.0),
    ]
    print()
    print(f"{'work':48} {'Kavtide':>10} {'1 thread':>10} {'sklearn':>10} {'ratio':>7}  target")
    for work, ours, one, theirs, target in rows:
        ratio = ours / theirs
        verdict = "" if target is None else f"<= {target:.2f}  {'ok' if ratio <= target else 'MISSED'}"
        print(f"{work:48} {seconds(ours):>10} {seconds(one):>10} {seconds(theirs):>10} "
              f"{ratio:7.2f}  {verdict}")
    mds = s["mds"]["mds"]
    print(f"{'compute_mds_3d_cpu, %d samples' % size['mds_rows']:48} {seconds(mds):>10} "
          f"{'':>10} {'':>10} {'':>7}  <= 10 s  {'ok' if mds <= 10.0 else 'MISSED'}")
    print()
    for name, all_cores, one in (("classification fit", "clf_all", "clf_one"),
                                 ("classification fit with importance", "clf_imp_all", "clf_imp_one")):
        speedup = s[one]["fit"] / s[all_cores]["fit"]
        print(f"{name}: all cores {speedup:.1f} x faster than one thread (target >= 5)"
              f"  {'ok' if speedup >= 5.0 else 'MISSED'}")
    print(f"OOB error: classification {s['clf_all']['oob']:.4f} (one thread {s['clf_one']['oob']:.4f}), "
          f"with importance {s['clf_imp_all']['oob']:.4f}; regression MSE histogram "
          f"{s['reg_hist']['oob']:.4f}, exact {s['reg_exact']['oob']:.4f}")


if __name__ == "__main__":
    main()
