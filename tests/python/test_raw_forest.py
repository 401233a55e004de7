"""The raw RandomForest class's fit, fit_sparse and predict, on forests from
the stand-in module's factory (Python cannot build one otherwise). They take
the configuration as it is: the data must match nsample and mdim."""

import mmap

import numpy as np
import pytest

import Kavtide

sp = pytest.importorskip("scipy.sparse")

pytestmark = pytest.mark.skipif(not hasattr(Kavtide, "_standin_raw_forest"),
                                reason="needs the stand-in module's raw-forest factory")

TASKS = {
    "classification": Kavtide.TaskType.CLASSIFICATION,
    "regression": Kavtide.TaskType.REGRESSION,
    "unsupervised": Kavtide.TaskType.UNSUPERVISED,
}


def forest(n=20, m=2, task="classification", nclass=2, arrays=True):
    c = Kavtide.RandomForestConfig()
    c.nsample, c.mdim, c.nclass, c.ntree = n, m, nclass, 5
    c.use_gpu = False
    c.compute_importance = False
    c.task_type = TASKS[task]
    if task == "unsupervised":
        c.use_unsupervised = True
    return Kavtide._standin_raw_forest(c, arrays)


def rows(n=20, m=2):
    """Rows whose first column splits the two halves."""
    x = np.zeros((n, m), np.float32)
    x[:, 0] = np.arange(n)
    return x


def untouched_rows(n, m):
    """An n x m float32 matrix over anonymous pages nobody writes: reading it
    would see zeros, but no host memory is committed (np.zeros would fill it
    under a sanitizer's allocator)."""
    return np.frombuffer(mmap.mmap(-1, n * m * 4), np.float32).reshape(n, m)


def two_halves(a, b, n=20, dtype=None):
    return np.array([a] * (n // 2) + [b] * (n - n // 2), dtype=dtype)


# (case, call on a fresh forest, expected exception, text the message holds)
FAILURES = [
    ("X has another column count",
     lambda: forest(100, 4).fit(np.zeros((100, 5), np.float32), np.zeros(100, np.int32)),
     ValueError, "fit failed: BUFFER OVERRUN PREVENTION:\nConfig dimensions don't match data "
                 "dimensions!\nThis would cause a buffer overrun crash in C++ code.\n\nConfig: "
                 "nsample=100, mdim=4 (buffer size: 400)\nData: nsample=100, mdim=5 "
                 "(buffer size: 500)"),
    # The size check comes before any reading or training: neither X's pages
    # nor the forest's arrays (unsized here) are ever touched.
    ("more than 100,000,000 cells",
     lambda: forest(20_000, 6_000, arrays=False).fit(untouched_rows(20_000, 6_000),
                                                     np.zeros(20_000, np.int32)),
     ValueError, "fit failed: MEMORY SAFETY: Dataset too large for safe processing.\n"
                 "Buffer size: 120000000 elements"),
    ("label 1000", lambda: forest(2).fit(rows(2), np.array([0, 1000], np.int32)),
     ValueError, "fit failed: Classification labels too large, got maximum: 1000.000000 "
                 "(max allowed: 999)"),
    ("label -1", lambda: forest(2).fit(rows(2), np.array([-1, 2], np.int32)),
     ValueError, "fit failed: Classification labels must be non-negative, got minimum: "
                 "-1.000000"),
    ("int8 labels", lambda: forest().fit(rows(), two_halves(0, 1, dtype=np.int8)),
     ValueError, "fit failed: Unsupported y data format: b"),
    ("a negative weight",
     lambda: forest(3).fit(rows(3), np.array([0, 1, 1], np.int32),
                           np.array([1, -0.5, 2], np.float32)),
     ValueError, "fit failed: sample_weights contains negative values at index 1 - weights "
                 "must be non-negative"),
    ("weights of another length",
     lambda: forest(3).fit(rows(3), np.array([0, 1, 1], np.int32), np.ones(2, np.float32)),
     ValueError, "fit failed: sample_weights must have same length as X"),
    ("X of one dimension", lambda: forest().fit(np.zeros(20, np.float32), np.zeros(20)),
     ValueError, "fit failed: X must be 2-dimensional (samples, features)"),
    ("y of two dimensions", lambda: forest().fit(rows(), np.zeros((20, 1))),
     ValueError, "fit failed: y must be 1-dimensional"),
    ("y shorter than X", lambda: forest().fit(rows(), np.zeros(19)),
     ValueError, "fit failed: X and y must have same number of samples"),
    # As the estimators read CSR labels: a fraction is refused, not truncated.
    ("fractional labels, sparse",
     lambda: forest().fit_sparse(sp.csr_matrix(rows()), two_halves(2.9, 0.0)),
     ValueError, "fit_sparse failed: y[0] = 2.9 is not a whole number"),
    ("a sparse X that is no matrix", lambda: forest().fit_sparse("not a matrix", np.zeros(20)),
     ValueError, "fit_sparse failed: "),
    ("predict on one dimension",
     lambda: forest().predict(np.zeros(4, np.float32)),
     RuntimeError, "X must be 2-dimensional (samples, features), got 1 dimensions"),
    ("predict on no rows", lambda: forest().predict(np.zeros((0, 4), np.float32)),
     RuntimeError, "Invalid number of samples: 0"),
]


@pytest.mark.parametrize("case,call,error,text", FAILURES, ids=[f[0] for f in FAILURES])
def test_bad_input_raises_with_its_message(case, call, error, text):
    with pytest.raises(error) as raised:
        call()
    assert type(raised.value) is error
    assert str(raised.value).startswith(text)


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, MemoryError])
def test_an_interrupt_or_memory_error_in_the_sparse_conversion_stays_itself(error):
    # Other failures get the "fit_sparse failed: " prefix; these are no input error.
    raised = error("from tocsr")

    class RaisingCSC(sp.csc_matrix):
        def tocsr(self, copy=False):
            raise raised

    with pytest.raises(error) as info:
        forest().fit_sparse(RaisingCSC(rows()), np.zeros(20))
    assert info.value is raised


# (case, task, fit method, labels or targets, the predictions of the rows
# away from the halves' border)
FITS = [
    ("labels 0, 1 and 999 pass", "classification", "fit",
     np.array([0] * 10 + [1] * 5 + [999] * 5, np.int32), None),
    ("int64 labels keep their values", "classification", "fit",
     two_halves(3, 7, dtype=np.int64), (3, 7)),
    ("int64 labels, sparse", "classification", "fit_sparse",
     two_halves(3, 7, dtype=np.int64), (3, 7)),
    ("float64 labels are truncated", "classification", "fit",
     two_halves(0.1, 2.9, dtype=np.float64), (0, 2)),
    ("whole float64 labels, sparse", "classification", "fit_sparse",
     two_halves(1.0, 4.0, dtype=np.float64), (1, 4)),
    ("float64 targets", "regression", "fit", two_halves(-1.5, 4.0), (-1.5, 4.0)),
    ("float64 targets, sparse", "regression", "fit_sparse", two_halves(-1.5, 4.0),
     (-1.5, 4.0)),
    # y is replaced by zeros: any shape and type is accepted.
    ("unsupervised ignores y", "unsupervised", "fit", np.array([["any"]]), None),
]


@pytest.mark.parametrize("case,task,method,y,halves", FITS, ids=[f[0] for f in FITS])
def test_fits_read_y_by_its_element_type(case, task, method, y, halves):
    f = forest(task=task)
    x = rows()
    getattr(f, method)(sp.csr_matrix(x) if method == "fit_sparse" else x, y)
    p = f.predict(x)
    assert p.shape == (20,)
    assert p.dtype == (np.float32 if task == "regression" else np.int32)
    if halves is not None:
        np.testing.assert_allclose(p[:5], halves[0], atol=1e-6)
        np.testing.assert_allclose(p[15:], halves[1], atol=1e-6)


def test_empty_weights_train_unweighted():
    x, y = rows(), two_halves(0, 1, dtype=np.int32)
    weighted, plain = forest(), forest()
    weighted.fit(x, y, np.zeros(0, np.float32))
    plain.fit(x, y)
    np.testing.assert_array_equal(weighted.predict(x), plain.predict(x))
