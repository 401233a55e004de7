"""What a user meets on a second look: similarity queries that name the real
cause, CSR fits with a progress bar, paths given as pathlib.Path, and plain
one-line errors for sparse rows in predict and for text labels.
"""

import re
import sys
import types

import numpy as np
import pytest
import scipy.sparse as sp

import Kavtide as kav


def blobs(n=200, m=4, seed=0):
    rng = np.random.default_rng(seed)
    y = (np.arange(n) % 2).astype(np.int32)
    X = rng.normal(size=(n, m)).astype(np.float32) + 3.0 * y[:, None]
    return X, y


# ---------------------------------------------------------------- top-k similar

@pytest.fixture(scope="module")
def few_trees():
    # With 3 trees about a third of the rows are in every bootstrap sample.
    X, y = blobs()
    est = kav.RandomForestClassifier(ntree=3, compute_leaf_assignments=True, show_progress=False)
    est.fit(X, y)
    return est


def test_top_k_similar_names_the_real_cause(few_trees):
    counts = few_trees.get_oob_counts()
    never = np.flatnonzero(counts == 0)
    seen = np.flatnonzero(counts > 0)
    assert len(never) > 0 and len(seen) > 0
    for q in never[:3]:
        with pytest.raises(RuntimeError, match=rf"^Sample {q} was never out of bag: it is in the "
                                               r"bootstrap sample of all 3 trees"):
            few_trees.get_top_k_similar(int(q))
    for q in seen[:3]:
        idx, sim = few_trees.get_top_k_similar(int(q), k=5)
        assert 0 < len(idx) <= 5 and q not in idx and np.all(sim > 0)


@pytest.mark.parametrize("q", ["never", "seen"])
def test_top_k_similar_with_k_zero_is_empty(few_trees, q):
    counts = few_trees.get_oob_counts()
    row = int(np.flatnonzero(counts == 0 if q == "never" else counts > 0)[0])
    idx, sim = few_trees.get_top_k_similar(row, k=0)
    assert idx.dtype == np.int32 and sim.dtype == np.float32
    assert len(idx) == 0 and len(sim) == 0


def test_top_k_similar_without_leaves_still_asks_for_them():
    X, y = blobs(60)
    est = kav.RandomForestClassifier(ntree=5, show_progress=False)
    est.fit(X, y)
    for k in (0, 5):
        with pytest.raises(RuntimeError, match="^Leaf assignments not available"):
            est.get_top_k_similar(0, k=k)


# ---------------------------------------------------------------- CSR fits: progress bar


class FakeBar:
    """Records what a fit does with its tqdm bar."""

    made = []

    def __init__(self, iterable, **kwargs):
        self.total = kwargs["total"]
        self.unit = kwargs["unit"]
        self.n = 0
        self.closed = False
        FakeBar.made.append(self)

    def update(self, k):
        self.n += k

    def refresh(self):
        pass

    def close(self):
        self.closed = True


@pytest.fixture
def fake_tqdm(monkeypatch):
    module = types.ModuleType("tqdm")
    module.tqdm = FakeBar
    monkeypatch.setitem(sys.modules, "tqdm", module)
    FakeBar.made = []
    return FakeBar


@pytest.mark.parametrize(
    "make, with_y",
    [(kav.RandomForestClassifier, True), (kav.RandomForestRegressor, True),
     (kav.RandomForestUnsupervised, False)],
    ids=["classifier", "regressor", "unsupervised"],
)
@pytest.mark.parametrize("entry", ["fit", "fit_sparse"])
@pytest.mark.parametrize("use_gpu", [False, pytest.param(True, marks=pytest.mark.gpu)],
                         ids=["cpu", "gpu"])
def test_csr_fit_drives_a_progress_bar(fake_tqdm, make, with_y, entry, use_gpu):
    X, y = blobs(60)
    est = make(ntree=7, batch_size=3, use_gpu=use_gpu)
    args = (sp.csr_matrix(X), y.astype(np.float32) if make is kav.RandomForestRegressor else y)
    getattr(est, entry)(*args[: 2 if with_y else 1])
    assert len(fake_tqdm.made) == 1
    bar = fake_tqdm.made[0]
    assert (bar.total, bar.n, bar.unit, bar.closed) == (7, 7, "tree", True)


def test_failed_csr_fit_closes_its_bar_and_keeps_the_model(fake_tqdm):
    X, y = blobs(60)
    est = kav.RandomForestRegressor(ntree=4)
    est.fit(sp.csr_matrix(X), y.astype(np.float32))
    before = est.predict(X)
    # Too large for the thousandths the trees grow on: the fit itself refuses it.
    with pytest.raises(RuntimeError):
        est.fit(sp.csr_matrix(X), np.full(60, 1e7, np.float32))
    np.testing.assert_array_equal(est.predict(X), before)
    assert len(fake_tqdm.made) == 2 and all(bar.closed for bar in fake_tqdm.made)


def test_csr_fit_asking_for_a_gpu_says_once_that_it_trains_on_the_cpu(capsys):
    if kav.cuda_is_available():
        pytest.skip("a usable device is present")
    X, y = blobs(60)
    est = kav.RandomForestClassifier(ntree=4, use_gpu=True, show_progress=False)
    est.fit(sp.csr_matrix(X), y)
    lines = capsys.readouterr().out.splitlines()
    assert lines.count("use_gpu=True, but no usable GPU was found: training on the CPU.") == 1


# ---------------------------------------------------------------- paths, sparse rows, text labels


def test_save_and_load_take_a_pathlib_path(tmp_path):
    X, y = blobs(60)
    est = kav.RandomForestClassifier(ntree=5, show_progress=False)
    est.fit(X, y)
    est.save(tmp_path / "model.kav")
    loaded = kav.load(tmp_path / "model.kav")
    loaded.save(tmp_path / "again.kav")
    for path in (tmp_path / "again.kav", str(tmp_path / "again.kav")):
        np.testing.assert_array_equal(kav.load(path).predict(X), est.predict(X))


@pytest.fixture(scope="module")
def fitted(tmp_path_factory):
    X, y = blobs(60)
    clf = kav.RandomForestClassifier(ntree=5, show_progress=False)
    clf.fit(X, y)
    reg = kav.RandomForestRegressor(ntree=5, show_progress=False)
    reg.fit(X, X[:, 0].copy())
    path = tmp_path_factory.mktemp("models") / "reg.kav"
    reg.save(str(path))
    return {"clf": clf, "reg": reg, "loaded": kav.load(str(path)), "X": X}


@pytest.mark.parametrize(
    "call",
    [
        lambda f, X: f["clf"].predict(X),
        lambda f, X: f["clf"].predict_proba(X),
        lambda f, X: f["reg"].predict(X),
        lambda f, X: f["loaded"].predict(X),
        lambda f, X: f["loaded"].predict_regression(X),
    ],
    ids=["classifier predict", "predict_proba", "regressor predict", "loaded predict",
         "loaded predict_regression"],
)
@pytest.mark.parametrize("matrix", [sp.csr_matrix, sp.csc_matrix, sp.csr_array])
def test_predict_on_a_sparse_matrix_says_it_takes_dense_arrays(fitted, call, matrix):
    X = fitted["X"][:4]
    with pytest.raises(TypeError) as caught:
        call(fitted, matrix(X))
    text = str(caught.value)
    assert text == "X must be a dense array, not a SciPy sparse matrix: pass X.toarray()"
    # The dense copy answers as the array does.
    np.testing.assert_array_equal(call(fitted, matrix(X).toarray()), call(fitted, X))


TEXT_LABELS = [
    ("words", np.array(["cat", "dog"] * 30), "y[0] = 'cat'"),
    ("list of words", ["7", "dog"] * 30, "y[1] = 'dog'"),
    ("bytes", np.array([b"1", b"x"] * 30), "y[1] = b'x'"),
    ("objects", np.array([1, "two"] * 30, dtype=object), "y[1] = 'two'"),
    ("decimal text", np.array(["1", "1.5"] * 30), "y[1] = '1.5'"),
]


@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "csr"])
@pytest.mark.parametrize("labels, named", [c[1:] for c in TEXT_LABELS],
                         ids=[c[0] for c in TEXT_LABELS])
def test_text_labels_say_labels_must_be_whole_numbers(labels, named, sparse):
    X, _ = blobs(60)
    est = kav.RandomForestClassifier(ntree=3, show_progress=False)
    with pytest.raises(ValueError, match="^" + re.escape(named) + " is not a whole number: class "
                                         "labels must be whole numbers"):
        est.fit(sp.csr_matrix(X) if sparse else X, labels)


def test_text_of_whole_numbers_still_reads_as_labels():
    X, y = blobs(60)
    est = kav.RandomForestClassifier(ntree=5, show_progress=False)
    est.fit(X, np.where(y == 1, "12", "-3"))
    assert set(est.predict(X)) <= {12, -3}
