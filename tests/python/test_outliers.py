"""Outlier methods of the estimators and of a loaded model."""

import ctypes

import numpy as np
import pytest

import Kavtide as kav

CLASSES = [kav.RandomForestClassifier, kav.RandomForestRegressor, kav.RandomForestUnsupervised]


@pytest.fixture(scope="module")
def clf(iris):
    X, y = iris
    model = kav.RandomForestClassifier(ntree=25, compute_leaf_assignments=True, show_progress=False)
    model.fit(X, y)
    return model


@pytest.fixture(scope="module")
def small_regressor():
    X = np.random.default_rng(1).normal(size=(60, 3)).astype(np.float32)
    model = kav.RandomForestRegressor(ntree=10, compute_leaf_assignments=True, show_progress=False)
    model.fit(X, X[:, 1].copy())
    return model


@pytest.fixture(scope="module")
def loaded(clf, tmp_path_factory):
    path = tmp_path_factory.mktemp("outliers") / "clf.kav"
    clf.save(str(path))
    return kav.load(str(path))


def test_scores_and_ranking(clf):
    scores = clf.compute_outlier_scores()
    assert scores.dtype == np.float32 and scores.shape == (150,)
    assert np.all(np.isfinite(scores))
    idx, top = clf.compute_outliers(k=500)
    assert idx.dtype == np.int32 and top.dtype == np.float32
    assert len(idx) == len(top) == 150
    assert sorted(idx.tolist()) == list(range(150))
    assert np.all(np.diff(top) <= 0)
    np.testing.assert_array_equal(top, scores[idx])
    # Each class is normalised by its own median: about half its samples lie above it.
    assert np.median(scores) == pytest.approx(0.0, abs=1.0)


def test_modes_and_counts(clf, small_regressor):
    full = clf.compute_outlier_scores()
    assert np.array_equal(clf.compute_outlier_scores("full"), full)
    greedy = clf.compute_outlier_scores("greedy", 20)
    assert greedy.shape == (150,) and np.all(np.isfinite(greedy))
    empty_idx, empty_scores = clf.compute_outliers(k=0)
    assert empty_idx.shape == (0,) and empty_scores.shape == (0,)
    assert len(clf.compute_outliers(k=7, mode="greedy", n_anchors=30)[0]) == 7
    assert small_regressor.select_outlier_anchors(100).tolist() == list(range(60))
    anchors = small_regressor.select_outlier_anchors(10, "diverse")
    assert anchors.dtype == np.int32 and len(set(anchors.tolist())) == 10


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize(
    "call",
    [
        lambda m: m.compute_outlier_scores(),
        lambda m: m.compute_outliers(),
        lambda m: m.select_outlier_anchors(),
    ],
)
def test_unfitted_estimators(cls, call):
    with pytest.raises(RuntimeError, match="^Model must be fitted first$"):
        call(cls(show_progress=False))


@pytest.mark.parametrize(
    "call", [lambda m: m.compute_outlier_scores(), lambda m: m.compute_outliers(3, "greedy")]
)
def test_forest_without_leaf_assignments(iris, call):
    X, y = iris
    model = kav.RandomForestClassifier(ntree=5, show_progress=False)
    model.fit(X, y)
    with pytest.raises(RuntimeError, match="^Outlier detection requires compute_leaf_assignments=True$"):
        call(model)
    # Random anchors need no leaves.
    assert len(model.select_outlier_anchors(10)) == 10


@pytest.mark.parametrize(
    "call",
    [
        lambda m: m.compute_outliers(k=-1),
        lambda m: m.select_outlier_anchors(-3),
        lambda m: m.compute_outlier_scores("greedy", -5),
    ],
)
def test_negative_counts(clf, call):
    with pytest.raises(ValueError):
        call(clf)


def shared_leaf_fraction(leaves):
    ntree = leaves.shape[0]
    return co_occurrence(leaves) / ntree


def median_mad_scores(raw, groups):
    """(raw - median) / MAD within each group, medians and MADs taken as the
    element at index m // 2 of the sorted values; MAD below 1e-10 counts as 1."""
    out = np.empty_like(raw)
    for g in np.unique(groups):
        members = groups == g
        v = raw[members]
        med = np.sort(v)[len(v) // 2]
        mad = np.sort(np.abs(v - med))[len(v) // 2]
        out[members] = (v - med) / (mad if mad >= 1e-10 else 1.0)
    return out


def test_classifier_scores_sum_within_the_class(clf, iris, small_regressor):
    """Breiman-Cutler's class outlier measure: squared proximities to the
    sample's own class only; regression compares with every sample."""
    y = iris[1]
    prox = shared_leaf_fraction(clf.get_leaf_assignments())
    n = len(y)
    same = (y[:, None] == y[None, :]) & ~np.eye(n, dtype=bool)
    raw = (n - 1) / (prox**2 * same).sum(axis=1)
    np.testing.assert_allclose(
        clf.compute_outlier_scores("full"), median_mad_scores(raw, y), rtol=1e-4, atol=1e-4
    )

    prox = shared_leaf_fraction(small_regressor.get_leaf_assignments())
    n = prox.shape[0]
    raw = (n - 1) / (prox**2 * ~np.eye(n, dtype=bool)).sum(axis=1)
    np.testing.assert_allclose(
        small_regressor.compute_outlier_scores("full"),
        median_mad_scores(raw, np.zeros(n)),
        rtol=1e-4,
        atol=1e-4,
    )


@pytest.fixture(scope="module")
def mislabelled(tmp_path_factory):
    """Three well-apart blobs of 40 rows; six rows carry another blob's label."""
    rng = np.random.default_rng(3)
    centres = np.array([[0, 0, 0, 0], [4, 4, 0, 0], [0, 4, 4, 4]], dtype=np.float32)
    y = np.repeat(np.arange(3, dtype=np.int32), 40)
    X = (centres[y] + rng.normal(scale=0.8, size=(120, 4))).astype(np.float32)
    flipped = np.array([3, 17, 45, 66, 90, 111])
    y[flipped] = (y[flipped] + 1) % 3
    model = kav.RandomForestClassifier(
        ntree=200, compute_leaf_assignments=True, show_progress=False
    )
    model.fit(X, y)
    path = tmp_path_factory.mktemp("mislabelled") / "clf.kav"
    model.save(str(path))
    return model, kav.load(str(path)), set(flipped.tolist())


@pytest.mark.parametrize(
    "scores",
    [
        lambda m, loaded: m.compute_outlier_scores("full"),
        lambda m, loaded: m.compute_outlier_scores("greedy", 60),
        lambda m, loaded: loaded.compute_outlier_scores("full"),
        lambda m, loaded: loaded.compute_outlier_scores("greedy", 60),
    ],
    ids=["full", "greedy", "loaded-full", "loaded-greedy"],
)
def test_mislabelled_rows_rank_first(mislabelled, scores):
    model, loaded, flipped = mislabelled
    s = scores(model, loaded)
    assert set(np.argsort(-s, kind="stable")[: len(flipped)].tolist()) == flipped


# --- loaded model -------------------------------------------------------------


def co_occurrence(leaves):
    """C[i, j]: trees in which samples i and j share a leaf."""
    ntree, n = leaves.shape
    counts = np.zeros((n, n), dtype=np.int64)
    for row in leaves:
        counts += row[:, None] == row[None, :]
    return counts


def test_loaded_all_pairs_scores(loaded, clf, iris):
    leaves = clf.get_leaf_assignments()
    ntree, n = leaves.shape
    c = co_occurrence(leaves)
    # A classifier's samples are compared with their own class: the file keeps
    # no labels, the model reads them from the in-bag leaves (pure at iris).
    same = iris[1][:, None] == iris[1][None, :]
    expected = 1.0 - ((c * same).sum(axis=1) - ntree) / ((same.sum(axis=1) - 1) * ntree)
    np.testing.assert_allclose(loaded.compute_outlier_scores("full"), expected, rtol=1e-5)


def test_loaded_greedy_scores_use_c_library_anchors(loaded, clf, iris):
    leaves = clf.get_leaf_assignments()
    ntree, n = leaves.shape
    y = iris[1]
    libc = ctypes.CDLL(None)
    libc.srand(42)
    anchors = [libc.rand() % n for _ in range(100)]
    c = co_occurrence(leaves)
    expected = np.array(
        [
            1.0 - max([c[i, a] / ntree for a in anchors if a != i and y[a] == y[i]], default=0.0)
            for i in range(n)
        ]
    )
    scores = loaded.compute_outlier_scores()
    assert scores.dtype == np.float32 and scores.shape == (150,)
    np.testing.assert_allclose(scores, expected, rtol=1e-6)
    assert np.array_equal(loaded.compute_outlier_scores(), scores)


def test_loaded_top_outliers(loaded):
    scores = loaded.compute_outlier_scores()
    idx, top = loaded.compute_outliers()
    assert len(idx) == 5
    np.testing.assert_array_equal(top, np.sort(scores)[::-1][:5])
    np.testing.assert_array_equal(scores[idx], top)
    assert len(loaded.compute_outliers(1000)[0]) == 150
    with pytest.raises(ValueError):
        loaded.compute_outliers(-1)


def test_loaded_model_without_leaves_scores_zero(iris, tmp_path):
    X, y = iris
    model = kav.RandomForestClassifier(ntree=5, show_progress=False)
    model.fit(X, y)
    model.save(str(tmp_path / "plain.kav"))
    plain = kav.load(str(tmp_path / "plain.kav"))
    assert np.array_equal(plain.compute_outlier_scores(), np.zeros(150, np.float32))
    idx, top = plain.compute_outliers(3)
    assert len(idx) == 3 and not top.any()
