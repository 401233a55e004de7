"""Sizes that would take gigabytes are refused before anything is allocated,
with an error that names the keyword or input and the bytes; what needs no
large array finishes at once. Each case runs in one child whose address
space may grow by only 300 MB, so an attempt to allocate shows as a bare
MemoryError instead of the refusal."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

pytest.importorskip("resource")
pytest.importorskip("scipy")

CHILD = r"""
import json, os, resource, sys, tempfile, warnings
import numpy as np, scipy.sparse as sp, Kavtide as k

quiet = dict(show_progress=False)
rng = np.random.default_rng(0)
X = rng.random((100, 3)).astype(np.float32)
y = (X[:, 0] > 0.5).astype(np.int32)
# A loaded model with leaf assignments, and the OpenMP threads and their
# malloc arenas, are made before the limit.
est = k.RandomForestClassifier(ntree=10, compute_leaf_assignments=True, **quiet)
est.fit(X, y)
path = os.path.join(tempfile.mkdtemp(), "m.kav")
est.save(path)
loaded = k.load(path)
# 4 rows, 3 values, 2 x 10^8 columns.
wide = sp.csr_matrix((np.ones(3, np.float32), np.array([0, 5, 199999999]),
                      np.array([0, 1, 2, 3, 3])), shape=(4, 200_000_000))
# 3 x 10^7 columns: 8 bytes a column would pass, the 12 a tree uses would not.
wider = sp.csr_matrix((np.ones(3, np.float32), np.array([0, 5, 29999999]),
                       np.array([0, 1, 2, 3, 3])), shape=(4, 30_000_000))
# 3,000 rows with a label each.
X_distinct = rng.random((3000, 2)).astype(np.float32)
y_distinct = np.arange(3000, dtype=np.int32)

mapped = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (mapped + 300 * 2**20, resource.RLIM_INFINITY))
rss_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def attempt(case):
    if case == "ntree":
        k.RandomForestClassifier(ntree=100000, **quiet).fit(X, y)
    elif case == "maxcat":
        k.RandomForestClassifier(ntree=100, maxcat=20000, **quiet).fit(X, y)
    elif case == "CSR columns":
        k.RandomForestClassifier(ntree=5, **quiet).fit(wide, np.array([0, 1, 0, 1], np.int32))
    elif case == "CSR columns without importance":
        k.RandomForestClassifier(ntree=1, compute_importance=False, **quiet).fit(
            wider, np.array([0, 1, 0, 1], np.int32))
    elif case == "class counts":
        k.RandomForestClassifier(ntree=5, maxnode=32000, **quiet).fit(X_distinct, y_distinct)
    elif case == "class counts of float32 labels":
        k.RandomForestClassifier(ntree=5, maxnode=32000, **quiet).fit(
            X_distinct, y_distinct.astype(np.float32))
    elif case == "out-of-bag tree lists":
        k.RandomForestClassifier(ntree=100000, maxnode=3, compute_leaf_assignments=True,
                                 **quiet).fit(X_distinct[:1000], y_distinct[:1000] % 2)
    elif case == "synthetic rows":
        k.RandomForestUnsupervised(synthetic_ratio=4e6, compute_proximity=False, **quiet).fit(X)
    elif case == "confusion matrix":
        k.confusion_matrix([-1], [65535])
    elif case == "report with a stray label":
        return k.classification_report([0, 1, 1, 50000], [0, 1, 0, 1]).splitlines()[-2:]
    elif case == "loaded greedy anchors":
        return loaded.compute_outlier_scores("greedy", 10**8).tolist()
    elif case == "ordinary fit":
        k.RandomForestClassifier(ntree=50, **quiet).fit(X, y)
    return "done"


def outcome(case):
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # one label a row looks like a regression target
            return attempt(case)
    except (MemoryError, ValueError) as e:
        return type(e).__name__ + ": " + str(e)


out = {case: outcome(case) for case in json.loads(sys.argv[1])}
out["peak RSS growth"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - rss_before
out["leaves"] = est.get_leaf_assignments().tolist()
print(json.dumps(out))
"""

REFUSED = [
    ("ntree", "MemoryError: Not enough memory for this fit: its arrays need 13.42 GB",
     ["node arrays: ntree (100000) x maxnode (2001) x 32 bytes = 5.96 GB"]),
    ("maxcat", "MemoryError: Not enough memory for this fit",
     ["go-left tables of categorical splits: ntree (100) x maxnode (2001) x maxcat (20000) "
      "x 4 bytes = 14.91 GB"]),
    ("CSR columns", "MemoryError: Not enough memory for this fit",
     ["per-column arrays: X's columns (200000000)"]),
    ("CSR columns without importance", "MemoryError: Not enough memory for this fit",
     ["per-column arrays: X's columns (30000000) x 12 bytes = 0.34 GB"]),
    ("class counts", "MemoryError: Not enough memory for this fit: its arrays need",
     ["class populations of the nodes: maxnode (32000) x classes in y (3000) x 4 bytes = 0.36 GB"]),
    ("class counts of float32 labels",
     "MemoryError: Not enough memory for this fit: its class-sized arrays need",
     ["class populations of the nodes: maxnode (32000) x classes in y (3000) x 4 bytes = 0.36 GB"]),
    ("out-of-bag tree lists", "MemoryError: Not enough memory for this fit",
     ["leaf assignments and out-of-bag tree lists (compute_leaf_assignments): X's rows (1000) x "
      "ntree (100000) x 6 bytes = 0.56 GB"]),
    ("synthetic rows", "MemoryError: Not enough memory for this fit",
     ["X's rows and their synthetic rows by synthetic_ratio (400000100)"]),
    ("confusion matrix", "MemoryError: Not enough memory for the 65537 x 65537 confusion matrix "
                         "of the labels in y_true and y_pred, which span -1 to 65535: it needs "
                         "16.00 GB (17180393476 bytes)", []),
]
FINISHED = ["report with a stray label", "loaded greedy anchors", "ordinary fit"]


@pytest.fixture(scope="module")
def outcomes():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    cases = [c[0] for c in REFUSED] + FINISHED
    result = subprocess.run([sys.executable, "-c", CHILD, json.dumps(cases)], env=env,
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr[-3000:]
    return json.loads(result.stdout.splitlines()[-1])


@pytest.mark.parametrize("case, starts, names", REFUSED, ids=[c[0] for c in REFUSED])
def test_size_is_refused_before_it_is_allocated(outcomes, case, starts, names):
    out = outcomes[case]
    assert out.startswith(starts), out
    for part in names:
        assert part in out, out


def test_nothing_large_was_allocated(outcomes):
    assert outcomes["ordinary fit"] == "done"
    assert outcomes["peak RSS growth"] < 150 * 1024  # kilobytes


def test_report_counts_a_wide_label_range_per_label(outcomes):
    # One line per label up to the stray one, the gap at zero.
    assert outcomes["report with a stray label"] == [
        f"{49999:>10d} {0:>12.4f} {0:>12.4f} {0:>12.4f} {0:>12d}",
        f"{50000:>10d} {0:>12.4f} {0:>12.4f} {0:>12.4f} {1:>12d}",
    ]


def test_loaded_greedy_anchors_beyond_the_rows_are_every_row(outcomes):
    # So many draws make every row an anchor: the score is one minus the
    # largest share of trees with any other row.
    leaves = np.array(outcomes["leaves"])
    ntree, n = leaves.shape
    shared = sum((row[:, None] == row[None, :]).astype(np.int64) for row in leaves)
    np.fill_diagonal(shared, 0)
    expected = 1.0 - shared.max(axis=1).astype(np.float32) / np.float32(ntree)
    np.testing.assert_allclose(outcomes["loaded greedy anchors"], expected, rtol=1e-6)


@pytest.mark.parametrize(
    "y_true, y_pred",
    [([0, 1, 0, 1], [0, 1, 1, 0]), ([-2, 0, 3, 3], [3, 0, -2, 1]), ([0, 2000, 5], [5, 2000, 0, 9])],
)
def test_report_reads_the_same_from_the_matrix_and_per_label(y_true, y_pred):
    # 2000 passes the matrix's range: its report is counted per label.
    import Kavtide as k

    report = k.classification_report(y_true, y_pred)
    cm = k.confusion_matrix(np.array(y_true, np.int32), np.array(y_pred, np.int32))
    lowest = min(0, min(y_true), min(y_pred[: len(y_true)]))
    lines = report.splitlines()[5:]
    assert len(lines) == cm.shape[0]
    for i, line in enumerate(lines):
        tp, predicted, support = cm[i, i], cm[:, i].sum(), cm[i, :].sum()
        precision = tp / predicted if predicted else 0.0
        recall = tp / support if support else 0.0
        f1 = 2 * precision * recall / (precision + recall) if precision + recall else 0.0
        assert line == (f"{lowest + i:>10d} {precision:>12.4f} {recall:>12.4f} {f1:>12.4f} "
                        f"{support:>12d}")


def test_report_refuses_a_range_too_wide_for_its_lines():
    import Kavtide as k

    says = r"span 2097153 values \(0 to 2097152\).*\(419430600 bytes\)"
    with pytest.raises(ValueError, match=says):
        k.classification_report([0, 2**21], [0, 0])
