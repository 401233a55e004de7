"""Kavtide's CPU engine against scikit-learn on wide and sparse data, in one run.

Every case runs in its own interpreter with the thread count fixed before
anything loads (OMP_NUM_THREADS; scikit-learn gets the same n_jobs). OpenBLAS
gets one thread: neither fit calls it, and the threads the data generators
wake keep spinning on the fit's cores for a while after they return. A fit
under a second is repeated (25 fits or two seconds at most) and its median shown;
the fits with and without importance alternate in one interpreter. Prints
each time, the ratio to scikit-learn (or to the named partner case) and the
goal it has to meet. Trees are never capped (default maxnode).

    .venv/bin/python bench/compare_wide_sparse.py                 # full run (many minutes)
    .venv/bin/python bench/compare_wide_sparse.py --quick         # smaller data, a few minutes
    .venv/bin/python bench/compare_wide_sparse.py --only dense_wide,narrow_to_wide
    .venv/bin/python bench/compare_wide_sparse.py --list          # the groups --only takes
"""

import argparse
import contextlib
import io
import json
import os
import statistics
import subprocess
import sys
import time

SEED = 0

# rows, features, trees and mtry of every group; --quick scales them down.
FULL = {
    "csr": {"rows": 2_400, "features": 5_000, "density": 0.01, "mtry": 70, "trees": (10, 50, 200)},
    "tfidf": {"rows": 2_400, "features": 5_000, "trees": 200},
    "dense_wide": {"rows": 2_400, "features": 10_000, "mtry": 100, "trees": (10, 100)},
    "narrow_to_wide": {"rows": 2_400, "features": (500, 10_000), "mtry": 70, "trees": 10},
    "importance": {"rows": 2_400, "features": 5_000, "trees": 10},
    "importance_deep": {"rows": 15_000, "features": 5_000, "density": 0.005, "mtry": 3, "trees": 20},
    "threads": {"rows": 50_000, "features": 20, "mtry": 4, "trees": 100, "counts": (1, 8)},
}
QUICK = {
    "csr": {"rows": 800, "features": 2_000, "density": 0.01, "mtry": 45, "trees": (5, 20, 60)},
    "tfidf": {"rows": 800, "features": 2_000, "trees": 40},
    "dense_wide": {"rows": 800, "features": 3_000, "mtry": 55, "trees": (5, 30)},
    "narrow_to_wide": {"rows": 800, "features": (300, 3_000), "mtry": 45, "trees": 5},
    "importance": {"rows": 800, "features": 2_000, "trees": 5},
    "importance_deep": {"rows": 5_000, "features": 2_000, "density": 0.005, "mtry": 3, "trees": 10},
    "threads": {"rows": 10_000, "features": 20, "mtry": 4, "trees": 30, "counts": (1, 8)},
}
GROUPS = tuple(FULL)


# ---------------------------------------------------------------- data


def dense_data(task, rows, features):
    from sklearn.datasets import make_classification, make_regression

    informative = min(features, 20)
    if task == "classification":
        X, y = make_classification(n_samples=rows, n_features=features, n_informative=informative,
                                   n_redundant=0, random_state=SEED)
        return X.astype("float32"), y.astype("int32")
    X, y = make_regression(n_samples=rows, n_features=features, n_informative=informative,
                           noise=1.0, random_state=SEED)
    return X.astype("float32"), y.astype("float32")


def uniform_csr(task, rows, features, density):
    """Uniform random positions; the target follows a few of the columns."""
    import numpy as np
    import scipy.sparse as sp

    rng = np.random.default_rng(SEED)
    X = sp.random(rows, features, density=density, format="csr", dtype=np.float32,
                  random_state=rng)
    score = np.asarray(X[:, :30].sum(axis=1)).ravel() + 0.1 * rng.standard_normal(rows)
    if task == "classification":
        return X, (score > np.median(score)).astype("int32")
    return X, score.astype("float32")


def tfidf_csr(task, rows, features):
    """Documents of 20 to 200 words drawn from a Zipf vocabulary, two topics
    that shift the word frequencies, then TF-IDF weights with unit rows."""
    import numpy as np
    import scipy.sparse as sp

    rng = np.random.default_rng(SEED)
    ranks = np.arange(1, features + 1, dtype=np.float64)
    base = 1.0 / ranks
    topic = rng.integers(0, 2, rows)
    shifted = base.copy()
    boost = rng.choice(features, 200, replace=False)
    shifted[boost] *= 8.0
    indptr, indices, data = [0], [], []
    for r in range(rows):
        p = shifted if topic[r] else base
        words = rng.choice(features, int(rng.integers(20, 201)), p=p / p.sum())
        cols, counts = np.unique(words, return_counts=True)
        indices.extend(cols.tolist())
        data.extend(counts.tolist())
        indptr.append(len(indices))
    tf = sp.csr_matrix((np.asarray(data, np.float64), indices, indptr), shape=(rows, features))
    df = np.bincount(tf.indices, minlength=features)
    idf = np.log((1.0 + rows) / (1.0 + df)) + 1.0
    X = tf.multiply(idf[None, :]).tocsr()
    norms = np.sqrt(np.asarray(X.multiply(X).sum(axis=1)).ravel())
    X = sp.csr_matrix(X.multiply(1.0 / np.maximum(norms, 1e-12)[:, None]), dtype=np.float32)
    if task == "classification":
        return X, topic.astype("int32")
    y = topic * 2.0 + np.asarray(X[:, boost[:20]].sum(axis=1)).ravel()
    return X, (y + 0.1 * rng.standard_normal(rows)).astype("float32")


def make_data(spec):
    kind, task = spec["data"], spec["task"]
    if kind == "dense":
        return dense_data(task, spec["rows"], spec["features"])
    if kind in ("csr", "csr_dense"):
        X, y = uniform_csr(task, spec["rows"], spec["features"], spec["density"])
        return (X.toarray(), y) if kind == "csr_dense" else (X, y)
    X, y = tfidf_csr(task, spec["rows"], spec["features"])
    return (X.toarray(), y) if kind == "tfidf_dense" else (X, y)


# ---------------------------------------------------------------- one case


def fit_kavtide(spec, X, y):
    import Kavtide

    cls = (Kavtide.RandomForestClassifier if spec["task"] == "classification"
           else Kavtide.RandomForestRegressor)
    keywords = {"ntree": spec["trees"], "compute_importance": spec["importance"],
                "show_progress": False}
    if spec.get("mtry"):
        keywords["mtry"] = spec["mtry"]
    model = cls(**keywords)
    start = time.perf_counter()
    # The fit prints a header and a memory report; keep the table readable.
    with contextlib.redirect_stdout(io.StringIO()):
        model.fit(X, y)
    return time.perf_counter() - start


def fit_sklearn(spec, X, y, threads):
    from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor

    cls = RandomForestClassifier if spec["task"] == "classification" else RandomForestRegressor
    features = spec["features"]
    # Kavtide's default mtry: sqrt(features) for classification, features / 3 for regression.
    default = max(1, int(features ** 0.5)) if spec["task"] == "classification" else max(1, features // 3)
    model = cls(n_estimators=spec["trees"], max_features=spec.get("mtry") or default,
                n_jobs=threads, random_state=SEED)
    start = time.perf_counter()
    model.fit(X, y)
    return time.perf_counter() - start


# A fit under a second is timed again (up to this many fits, or two seconds)
# and its median taken: one short fit measures the interpreter's first
# touches (threads, pages, lazy imports) as much as the fit, and a fit of a
# few milliseconds moves by a third from one run to the next.
SHORT_FIT, MAX_FITS, SHORT_BUDGET = 1.0, 25, 2.0


def timed_fits(spec, X, y):
    """The case's fit as a function returning its seconds."""
    if spec["who"] == "sklearn":
        return lambda: fit_sklearn(spec, X, y, spec["threads"])
    return lambda: fit_kavtide(spec, X, y)


def child(spec_json):
    spec = json.loads(spec_json)
    X, y = make_data(spec)
    fit = timed_fits(spec, X, y)
    times = [fit()]
    while times[0] < SHORT_FIT and len(times) < MAX_FITS and sum(times) < SHORT_BUDGET:
        times.append(fit())
    print(json.dumps({"seconds": [statistics.median(times)], "fits": len(times)}))


def paired_child(specs_json):
    """Two cases on the same data, their fits alternating in one interpreter:
    the machine's drift and the process's placement are the same for both."""
    specs = json.loads(specs_json)
    X, y = make_data(specs[0])
    fits = [timed_fits(spec, X, y) for spec in specs]
    times = [[fit()] for fit in fits]
    while (max(t[0] for t in times) < SHORT_FIT and len(times[0]) < MAX_FITS
           and sum(map(sum, times)) < 2 * SHORT_BUDGET):
        for t, fit in zip(times, fits):
            t.append(fit())
    print(json.dumps({"seconds": [statistics.median(t) for t in times], "fits": len(times[0])}))


def run_child(flag, payload, threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="1")
    done = subprocess.run([sys.executable, __file__, flag, json.dumps(payload)], env=env,
                          capture_output=True, text=True)
    if done.returncode != 0:
        sys.stderr.write(done.stderr)
        raise SystemExit(f"case {payload} failed with exit code {done.returncode}")
    return json.loads(done.stdout.strip().splitlines()[-1])["seconds"]


def run_case(spec):
    return run_child("--case", spec, spec["threads"])[0]


def run_pair(ours, theirs):
    return run_child("--pair", [ours, theirs], ours["threads"])


# ---------------------------------------------------------------- the table


def plan(size, threads):
    """Rows of the table: (group, label, Kavtide case, partner case, partner name, goal)."""
    rows = []

    def case(who, data, task, trees, importance=False, t=threads, **extra):
        return dict(who=who, data=data, task=task, trees=trees, importance=importance, threads=t,
                    **extra)

    c = size["csr"]
    shape = {"rows": c["rows"], "features": c["features"], "density": c["density"],
             "mtry": c["mtry"]}
    # The first count is the issue's small fit; the goal holds from 50 trees on.
    for trees, goal in zip(c["trees"], (None, 1.0, 1.0)):
        rows.append(("csr", f"CSR {c['density']:.0%} {c['rows']}x{c['features']} mtry {c['mtry']}, "
                     f"{trees} trees", case("kav", "csr", "classification", trees, **shape),
                     case("sklearn", "csr", "classification", trees, **shape), "sklearn", goal))
    trees = c["trees"][1]
    rows.append(("csr", f"  the same, {trees} trees with importance",
                 case("kav", "csr", "classification", trees, True, **shape),
                 case("sklearn", "csr", "classification", trees, **shape), "sklearn", None))

    t = size["tfidf"]
    shape = {"rows": t["rows"], "features": t["features"]}
    rows.append(("tfidf", f"TF-IDF CSR {t['rows']}x{t['features']}, {t['trees']} trees",
                 case("kav", "tfidf", "classification", t["trees"], **shape),
                 case("sklearn", "tfidf", "classification", t["trees"], **shape), "sklearn", None))
    rows.append(("tfidf", "  the same data as a dense array (scikit-learn on the CSR)",
                 case("kav", "tfidf_dense", "classification", t["trees"], **shape),
                 case("sklearn", "tfidf", "classification", t["trees"], **shape), "sklearn", None))

    d = size["dense_wide"]
    shape = {"rows": d["rows"], "features": d["features"], "mtry": d["mtry"]}
    for trees, goal in zip(d["trees"], (1.5, 0.7)):
        rows.append(("dense_wide", f"dense {d['rows']}x{d['features']} mtry {d['mtry']}, {trees} trees",
                     case("kav", "dense", "classification", trees, **shape),
                     case("sklearn", "dense", "classification", trees, **shape), "sklearn", goal))
    trees = d["trees"][-1]
    rows.append(("dense_wide", f"  the same, {trees} trees with importance",
                 case("kav", "dense", "classification", trees, True, **shape),
                 case("sklearn", "dense", "classification", trees, **shape), "sklearn", None))

    w = size["narrow_to_wide"]
    narrow, wide = w["features"]
    common = {"rows": w["rows"], "mtry": w["mtry"]}
    rows.append(("narrow_to_wide", f"1 thread, mtry {w['mtry']}, {w['trees']} trees: {narrow} features",
                 case("kav", "dense", "classification", w["trees"], t=1, features=narrow, **common),
                 case("sklearn", "dense", "classification", w["trees"], t=1, features=narrow, **common),
                 "sklearn", None))
    rows.append(("narrow_to_wide", f"  the same at {wide} features (against {narrow})",
                 case("kav", "dense", "classification", w["trees"], t=1, features=wide, **common),
                 case("kav", "dense", "classification", w["trees"], t=1, features=narrow, **common),
                 f"{narrow} f.", 2.0))

    i = size["importance"]
    for data, name in (("dense", "dense"), ("tfidf", "TF-IDF CSR")):
        for task in ("classification", "regression"):
            shape = {"rows": i["rows"], "features": i["features"]}
            rows.append(("importance", f"{name} {task} {i['rows']}x{i['features']}, {i['trees']} "
                         "trees, importance on / off",
                         case("kav", data, task, i["trees"], True, **shape),
                         case("kav", data, task, i["trees"], False, **shape), "off", 1.5))

    # Small mtry on sparse data grows trees of long chains of splits, each on
    # another variable, and an out-of-bag row walks hundreds of them.
    d = size["importance_deep"]
    shape = {"rows": d["rows"], "features": d["features"], "density": d["density"],
             "mtry": d["mtry"]}
    for data, name in (("csr", "CSR"), ("csr_dense", "dense")):
        rows.append(("importance_deep", f"{name} {d['density']:.1%} {d['rows']}x{d['features']} mtry "
                     f"{d['mtry']}, {d['trees']} trees, importance on / off",
                     case("kav", data, "classification", d["trees"], True, **shape),
                     case("kav", data, "classification", d["trees"], False, **shape), "off", 2.0))

    s = size["threads"]
    one, many = s["counts"]
    shape = {"rows": s["rows"], "features": s["features"], "mtry": s["mtry"]}
    rows.append(("threads", f"dense {s['rows']}x{s['features']}, {s['trees']} trees: {one} thread "
                 f"over {many} (speed-up)",
                 case("kav", "dense", "classification", s["trees"], t=one, **shape),
                 case("kav", "dense", "classification", s["trees"], t=many, **shape),
                 f"{many} thr.", 5.0))
    rows.append(("threads", f"  scikit-learn's own speed-up on the same fit (for reference)",
                 case("sklearn", "dense", "classification", s["trees"], t=one, **shape),
                 case("sklearn", "dense", "classification", s["trees"], t=many, **shape),
                 f"{many} thr.", None))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smaller data and fewer trees")
    parser.add_argument("--threads", type=int, default=6,
                        help="threads of every case that names no count (default 6)")
    parser.add_argument("--only", help="comma-separated groups to run (see --list)")
    parser.add_argument("--list", action="store_true", help="list the groups and stop")
    parser.add_argument("--case", help=argparse.SUPPRESS)
    parser.add_argument("--pair", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.case:
        child(args.case)
        return
    if args.pair:
        paired_child(args.pair)
        return
    if args.list:
        print("\n".join(GROUPS))
        return
    groups = GROUPS if not args.only else tuple(g.strip() for g in args.only.split(","))
    unknown = [g for g in groups if g not in GROUPS]
    if unknown:
        raise SystemExit(f"unknown group(s) {', '.join(unknown)}; known: {', '.join(GROUPS)}")

    size = QUICK if args.quick else FULL
    rows = [r for r in plan(size, args.threads) if r[0] in groups]
    print(f"{args.threads} threads unless named; {os.cpu_count()} cores", flush=True)
    cache = {}

    def seconds_of(spec):
        key = json.dumps(spec, sort_keys=True)
        if key not in cache:
            print(f"  running {spec['who']} {spec['data']} {spec['task']} {spec['trees']} trees "
                  f"{spec['features']} features, {spec['threads']} thr., importance "
                  f"{spec['importance']} ...", flush=True)
            cache[key] = run_case(spec)
        return cache[key]

    def pair_of(ours, theirs):
        # Two Kavtide fits of the same data and threads: timed side by side.
        same = {k: v for k, v in ours.items() if k != "importance"}
        if ours["who"] == "kav" and same == {k: v for k, v in theirs.items() if k != "importance"}:
            print(f"  running kav {ours['data']} {ours['task']} {ours['trees']} trees, importance "
                  "on and off side by side ...", flush=True)
            return tuple(run_pair(ours, theirs))
        return seconds_of(ours), seconds_of(theirs)

    results = [(label, *pair_of(ours, theirs), partner, goal)
               for _, label, ours, theirs, partner, goal in rows]
    print()
    print(f"{'work':66} {'Kavtide':>9} {'partner':>9} {'':8} {'ratio':>6}  goal")
    for label, ours, theirs, partner, goal in results:
        ratio = ours / theirs
        if partner.endswith("thr."):
            # Speed-up: the one-thread fit over the many-thread one, higher is better.
            verdict = "" if goal is None else f">= {goal:.2f}  {'ok' if ratio >= goal else 'MISSED'}"
        else:
            verdict = "" if goal is None else f"<= {goal:.2f}  {'ok' if ratio <= goal else 'MISSED'}"
        print(f"{label:66} {ours:8.2f}s {theirs:8.2f}s {partner:8} {ratio:6.2f}  {verdict}")


if __name__ == "__main__":
    main()
