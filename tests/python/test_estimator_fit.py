"""Dense fit drivers: training reports, the progress bar, input checks and the
guarantee that a failed fit leaves the previous model in place."""
import re
import sys
import types

import numpy as np
import pytest

import Kavtide as k

GiB = 2**30


class RecordingBar:
    """Stand-in for tqdm.tqdm that records what the fit does with it."""

    instances = []

    def __init__(self, iterable=None, **kwargs):
        self.iterable = iterable
        self.kwargs = kwargs
        self.n = 0
        self.calls = []
        RecordingBar.instances.append(self)

    def update(self, count):
        self.calls.append(("update", count))
        self.n += count

    def refresh(self):
        self.calls.append(("refresh",))

    def close(self):
        self.calls.append(("close",))


@pytest.fixture
def fake_tqdm(monkeypatch):
    RecordingBar.instances = []
    module = types.ModuleType("tqdm")
    module.tqdm = RecordingBar
    monkeypatch.setitem(sys.modules, "tqdm", module)
    return RecordingBar.instances


@pytest.fixture
def fake_psutil(monkeypatch):
    module = types.ModuleType("psutil")
    module.virtual_memory = lambda: types.SimpleNamespace(
        total=16 * GiB, available=10 * GiB, used=6 * GiB, percent=37.5
    )
    monkeypatch.setitem(sys.modules, "psutil", module)


@pytest.fixture
def no_tqdm_no_psutil(monkeypatch):
    # None in sys.modules makes the import fail.
    monkeypatch.setitem(sys.modules, "tqdm", None)
    monkeypatch.setitem(sys.modules, "psutil", None)


def blobs(n=90, m=4, seed=0):
    """Three well separated classes."""
    rng = np.random.default_rng(seed)
    y = np.repeat(np.arange(3), n // 3).astype(np.int32)
    X = rng.normal(size=(n, m)).astype(np.float32) + 4.0 * y[:, None]
    return X, y


def memory_report(header):
    return [
        header,
        "",
        "💻 CPU MEMORY INFORMATION",
        "=" * 50,
        "📊 System Memory:",
        "   Total: 16.0 GB",
        "   Available: 10.0 GB",
        "   Used: 6.0 GB",
        "   Usage: 37.5%",
        "",
    ]


def expected_bar_calls(ntree, interval):
    """tqdm use for a CPU fit that reports after every tree: refresh once at
    set-up, update by one per tree, refresh every `interval` trees and at the
    end, then close."""
    calls = [("refresh",)]
    for done in range(1, ntree + 1):
        calls.append(("update", 1))
        if done % interval == 0 or done == ntree:
            calls.append(("refresh",))
    return calls + [("close",)]


def test_classifier_fit_prints_reports_and_drives_bar(fake_tqdm, fake_psutil, capsys):
    X, y = blobs()
    est = k.RandomForestClassifier(ntree=20, batch_size=3)
    est.fit(X, y)
    assert capsys.readouterr().out.splitlines() == memory_report(
        "Training Random Forest Classifier with 20 trees..."
    )
    (bar,) = fake_tqdm
    assert bar.iterable == range(20)
    assert bar.kwargs == {
        "bar_format": "{desc}: {percentage:3.0f}%|{bar}| {n}/{total} {unit} "
        "[{elapsed}<{remaining}, {rate_fmt}]",
        "disable": False,
        "miniters": 1,
        "dynamic_ncols": True,
        "leave": False,
        "unit_scale": False,
        "unit": "tree",
        "desc": "Training Random Forest",
        "total": 20,
    }
    assert bar.calls == expected_bar_calls(20, 3)
    assert est.get_n_samples() == 90 and est.get_n_features() == 4 and est.get_n_classes() == 3


@pytest.mark.parametrize(
    "make, header, desc",
    [
        (lambda: k.RandomForestRegressor(ntree=7, progress_desc="reg"),
         "Training Random Forest Regressor with 7 trees...", "reg"),
        (lambda: k.RandomForestUnsupervised(ntree=7, compute_proximity=False),
         "Training Random Forest Unsupervised with 7 trees...",
         "Training Random Forest Unsupervised"),
    ],
)
def test_other_estimators_report_with_default_interval(make, header, desc, fake_tqdm,
                                                       fake_psutil, capsys):
    X, y = blobs(n=60)
    est = make()
    if isinstance(est, k.RandomForestRegressor):
        est.fit(X, y.astype(np.float32))
    else:
        est.fit(X)
    assert capsys.readouterr().out.splitlines() == memory_report(header)
    (bar,) = fake_tqdm
    assert bar.kwargs["desc"] == desc
    assert bar.calls == expected_bar_calls(7, 5)


def test_fit_without_tqdm_and_psutil(no_tqdm_no_psutil, capsys):
    X, y = blobs()
    est = k.RandomForestClassifier(ntree=10)
    est.fit(X, y)
    assert capsys.readouterr().out.splitlines() == [
        "Training Random Forest Classifier with 10 trees..."
    ]
    assert 0.0 <= est.get_oob_error() <= 0.2


@pytest.mark.parametrize("cls", [k.RandomForestClassifier, k.RandomForestRegressor,
                                 k.RandomForestUnsupervised])
def test_show_progress_false_keeps_the_fit_quiet(cls, fake_tqdm, fake_psutil, capfd):
    # No bar, no header, no memory report: a hundred fits in a loop print nothing.
    X, y = blobs()
    est = cls(ntree=5, show_progress=False)
    if cls is k.RandomForestUnsupervised:
        est.fit(X)
    else:
        est.fit(X, y.astype(np.float32) if cls is k.RandomForestRegressor else y)
    assert fake_tqdm == []
    assert capfd.readouterr() == ("", "")


def test_failing_bar_never_fails_the_fit(monkeypatch, fake_psutil):
    class BrokenBar(RecordingBar):
        def update(self, count):
            raise ValueError("broken")

        def refresh(self):
            raise ValueError("broken")

    module = types.ModuleType("tqdm")
    module.tqdm = BrokenBar
    monkeypatch.setitem(sys.modules, "tqdm", module)
    X, y = blobs()
    est = k.RandomForestClassifier(ntree=6)
    est.fit(X, y)
    assert est.get_n_samples() == 90


def test_same_seed_same_forest(no_tqdm_no_psutil):
    X, y = blobs(seed=3)
    errors = []
    for _ in range(2):
        est = k.RandomForestClassifier(ntree=15, iseed=99)
        est.fit(X, y)
        errors.append(est.get_oob_error())
    assert errors[0] == errors[1]


@pytest.mark.parametrize("dtype", [np.int64, np.float64, np.int16, np.float32])
def test_label_dtypes_train_the_same_forest(dtype, no_tqdm_no_psutil):
    X, y = blobs(seed=5)
    reference = k.RandomForestClassifier(ntree=12)
    reference.fit(X, y)
    est = k.RandomForestClassifier(ntree=12)
    est.fit(X, y.astype(dtype))
    assert est.get_oob_error() == reference.get_oob_error()
    assert est.get_n_classes() == 3


def test_sample_weights_none_means_no_weights(no_tqdm_no_psutil):
    X, y = blobs(seed=2)
    unweighted = k.RandomForestClassifier(ntree=12)
    unweighted.fit(X, y)
    est = k.RandomForestClassifier(ntree=12)
    est.fit(X, y, None)
    assert est.get_oob_error() == unweighted.get_oob_error()
    est.fit(X, y, sample_weights=np.ones(len(y), np.float32))
    assert est.get_n_samples() == len(y)


def test_regressor_oob_mse_is_its_oob_error(no_tqdm_no_psutil):
    rng = np.random.default_rng(1)
    X = rng.uniform(size=(80, 3)).astype(np.float32)
    y = (3 * X[:, 0] + X[:, 1]).astype(np.float32)
    est = k.RandomForestRegressor(ntree=20)
    est.fit(X, y.tolist())  # any float array-like is accepted as targets
    assert est.get_oob_mse() == est.get_oob_error()
    assert 0.0 <= est.get_oob_error() < np.var(y)
    assert est.get_task_type() == k.TaskType.REGRESSION
    assert est.get_task_type() is not k.TaskType.REGRESSION
    assert est.get_n_classes() == 1


BAD_INPUTS = [
    # (description, X, y, weights, exception, message)
    ("1-D X", np.zeros(90, np.float32), None, None, RuntimeError,
     "X must be 2-dimensional (samples, features)"),
    ("3-D X", np.zeros((90, 2, 2), np.float32), None, None, RuntimeError,
     "X must be 2-dimensional (samples, features)"),
    ("empty X", np.zeros((0, 4), np.float32), np.zeros(0, np.int32), None, RuntimeError,
     "X must have at least one sample and one feature"),
    ("short y", None, np.zeros(89, np.int32), None, RuntimeError,
     "X and y must have same number of samples"),
    ("2-D y", None, np.zeros((90, 1), np.int32), None, RuntimeError, "y must be 1-dimensional"),
    ("long weights", None, None, np.ones(91, np.float32), RuntimeError,
     "sample_weights must have same length as X"),
    ("negative weight", None, None, np.r_[np.ones(89), -1.0].astype(np.float32), RuntimeError,
     "sample_weights contains negative values at index 89"),
    ("NaN weight", None, None, np.r_[np.nan, np.ones(89)].astype(np.float32), RuntimeError,
     "sample_weights contains NaN (a missing value) at index 0: weights must be finite"),
    # Finite in float64, infinite once converted.
    ("weight past float32", None, None, np.r_[np.ones(89), 1e39], RuntimeError,
     "sample_weights contains an infinite value at index 89 (sample_weights is converted to "
     "float32, which holds at most about 3.4e38: a larger finite value such as 1e39 becomes "
     "infinite)"),
    ("NaN label", None, np.r_[np.nan, np.zeros(89)], None, ValueError,
     "y[0] = nan is not a finite number"),
    ("huge label", None, np.r_[1e12, np.zeros(89)], None, ValueError,
     "y[0] = 1000000000000.0 is outside the 32-bit integer range"),
    ("ragged labels", None, [[0]] * 89 + [[0, 1]], None, ValueError, "inhomogeneous"),
    ("text X", [["a", "b"]], None, None, ValueError, "could not convert"),
]


@pytest.mark.parametrize("case", BAD_INPUTS, ids=[c[0] for c in BAD_INPUTS])
@pytest.mark.filterwarnings("error")  # the refusal alone, no warning before it
def test_bad_input_is_rejected_and_previous_forest_survives(case, no_tqdm_no_psutil):
    _, bad_X, bad_y, bad_w, error, message = case
    X, y = blobs(seed=4)
    est = k.RandomForestClassifier(ntree=10)
    est.fit(X, y)
    before = (est.get_oob_error(), est.get_n_samples(), est.get_n_classes())
    predicted = est.predict(X)
    args = [X if bad_X is None else bad_X, y if bad_y is None else bad_y]
    if bad_w is not None:
        args.append(bad_w)
    with pytest.raises(error, match=re.escape(message)):
        est.fit(*args)
    assert (est.get_oob_error(), est.get_n_samples(), est.get_n_classes()) == before
    np.testing.assert_array_equal(est.predict(X), predicted)


@pytest.mark.parametrize(
    "make, args",
    [
        (lambda: k.RandomForestRegressor(ntree=5), lambda X, y: (X, np.r_[np.inf, y[1:]])),
        (lambda: k.RandomForestRegressor(ntree=5), lambda X, y: (X, y[:-1])),
        (lambda: k.RandomForestUnsupervised(ntree=5), lambda X, y: (X[0],)),
    ],
)
def test_bad_input_other_estimators(make, args, no_tqdm_no_psutil):
    X, y = blobs(seed=4)
    est = make()
    est.fit(*((X, y.astype(np.float32)) if isinstance(est, k.RandomForestRegressor) else (X,)))
    n = est.get_n_samples()
    with pytest.raises(RuntimeError):
        est.fit(*args(X, y.astype(np.float32)))
    assert est.get_n_samples() == n


def test_listed_categorical_column_must_hold_category_codes(no_tqdm_no_psutil):
    X, y = blobs(seed=6)
    X[:, 1] = np.arange(90) % 4  # codes 0..3
    ok = k.RandomForestClassifier(ntree=5, categorical_features=[1])
    ok.fit(X, y)
    assert ok.get_n_features() == 4
    for bad in (X[:, 0], np.full(90, 10.0), np.full(90, -1.0)):  # non-integer, >= maxcat, < 0
        X2 = X.copy()
        X2[:, 2] = bad
        est = k.RandomForestClassifier(ntree=5, categorical_features=[2])
        with pytest.raises(ValueError, match="categorical_features: column 2 must hold integer"):
            est.fit(X2, y)
    with pytest.raises(TypeError, match="integer column indices"):
        k.RandomForestClassifier(ntree=5, categorical_features=["a"]).fit(X, y)
    with pytest.raises(TypeError):
        k.RandomForestClassifier(ntree=5, categorical_features=3).fit(X, y)


def test_unsupervised_fit_ignores_weights(no_tqdm_no_psutil):
    X, _ = blobs(seed=7)
    est = k.RandomForestUnsupervised(ntree=8, compute_proximity=False)
    with pytest.warns(UserWarning, match="ignores sample_weights"):
        est.fit(X, np.ones(3, np.float32))
    assert est.get_task_type() == k.TaskType.UNSUPERVISED
    assert est.get_n_features() == 4


GPU_REPORTS = [
    ({"ntree": 20}, ["GPU batch_size=20 (auto)",
                     "🔧 Auto-scaling: Selected batch size = 20 trees (out of 20 total)"]),
    ({"ntree": 5}, ["GPU batch_size=5 (auto)"]),  # fewer than 10 trees: no auto-scaling line
    ({"ntree": 20, "batch_size": -1}, ["GPU batch_size=20 (auto)"]),
    ({"ntree": 20, "batch_size": 7}, ["GPU batch_size=7 (manual)"]),
]


@pytest.mark.parametrize("kwargs, report", GPU_REPORTS)
def test_gpu_request_without_a_device_says_it_trains_on_cpu(kwargs, report, no_tqdm_no_psutil,
                                                            capsys):
    X, y = blobs()
    est = k.RandomForestClassifier(use_gpu=True, **kwargs)
    est.fit(X, y)
    header = f"Training Random Forest Classifier with {kwargs['ntree']} trees..."
    # One line says where the trees grow; no GPU batch sizes for a CPU fit.
    assert capsys.readouterr().out.splitlines() == [
        header, "use_gpu=True, but no usable GPU was found: training on the CPU."]
    assert est.get_oob_error() < 0.2


@pytest.mark.gpu
@pytest.mark.parametrize("kwargs, report", GPU_REPORTS)
def test_gpu_fit_reports_its_batch_size(kwargs, report, no_tqdm_no_psutil, capsys):
    X, y = blobs()
    est = k.RandomForestClassifier(use_gpu=True, **kwargs)
    est.fit(X, y)
    header = f"Training Random Forest Classifier with {kwargs['ntree']} trees..."
    lines = capsys.readouterr().out.splitlines()
    assert lines[:len(report) + 1] == [header] + report
    assert not any("no usable GPU" in line for line in lines)


def test_two_valued_listed_column_stays_numeric(no_tqdm_no_psutil):
    # A column with two categories is split and walked as a number, so values
    # between or beyond 0 and 1 follow the threshold, as for a numeric column.
    rng = np.random.default_rng(8)
    X = np.column_stack([rng.integers(0, 2, 200), rng.normal(size=200)]).astype(np.float32)
    y = X[:, 0].astype(np.int32)
    queries = np.array([[0.4, 0.0], [0.5, 0.0], [2.0, 0.0], [7.0, 0.0]], np.float32)
    listed = k.RandomForestClassifier(ntree=10, categorical_features=[0])
    listed.fit(X, y)
    numeric = k.RandomForestClassifier(ntree=10)
    numeric.fit(X, y)
    np.testing.assert_array_equal(listed.predict(queries), numeric.predict(queries))
