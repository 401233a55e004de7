"""Low-rank proximity of GPU fits: factors, MDS from them, and the RF-GAP
store."""

import numpy as np
import pytest

import Kavtide as kav

pytestmark = pytest.mark.gpu


def gpu_fit(model, X, y):
    model.fit(X, y)
    return model


def lowrank_classifier(**extra):
    options = dict(ntree=40, compute_proximity=True, use_gpu=True, use_qlora=True, rank=32,
                   batch_size=20, show_progress=False)
    options.update(extra)
    return kav.RandomForestClassifier(**options)


@pytest.fixture(scope="module", params=["fp32", "fp16", "int8", "nf4"])
def fitted(request, iris):
    X, y = iris
    return gpu_fit(lowrank_classifier(quant_mode=request.param), X, y)


def torgerson(p, k):
    s = 1.0 / np.max(np.diag(p))
    d2 = (1.0 - s * p) ** 2
    n = len(p)
    j = np.eye(n) - 1.0 / n
    w, v = np.linalg.eigh(-0.5 * j @ d2 @ j)
    order = np.argsort(w)[::-1][:k]
    return v[:, order] * np.sqrt(np.abs(w[order]))


# The trees' proximity has a zero diagonal, so only its eigenvalues above
# that diagonal's share stay positive; the store keeps the positive ones, up to
# the asked rank (the stand-in check of the store on known matrices covers the
# exact count).
def test_factors_are_one_matrix_of_at_most_the_asked_rank(fitted):
    A, B, r = fitted.get_lowrank_factors()
    assert 3 <= r <= 32
    assert A.shape == (150, r)
    np.testing.assert_array_equal(A, B)


def test_mds_from_factors_is_the_full_matrix_mds(fitted, iris):
    _, y = iris
    coords = fitted.compute_mds_from_factors(3)
    assert coords.shape == (150, 3)
    np.testing.assert_array_equal(coords, fitted.compute_mds_from_factors(3))
    A, _, _ = fitted.get_lowrank_factors()
    ref = torgerson(A @ A.T, 3)
    for c in range(3):
        assert abs(np.corrcoef(coords[:, c], ref[:, c])[0, 1]) >= 0.99
    first = coords[:, 0]
    setosa = y == 0
    best = max(max(np.mean((first <= t) == setosa), np.mean((first > t) == setosa))
               for t in np.unique(first))
    assert best >= 0.95


def test_lowrank_fit_has_no_full_matrix(fitted):
    with pytest.raises(RuntimeError, match="^Proximity matrix not available in full form"):
        fitted.get_proximity_matrix()
    with pytest.raises(RuntimeError, match="^MDS dimension k must be >= 1"):
        fitted.compute_mds_from_factors(0)


def test_rfgap_matrix_becomes_a_store_of_many_columns(iris):
    X, y = iris
    plain = gpu_fit(lowrank_classifier(use_rfgap=True, use_qlora=False, ntree=30), X, y)
    assert np.any(plain.get_proximity_matrix())
    model = gpu_fit(lowrank_classifier(use_rfgap=True, quant_mode="fp32", ntree=30), X, y)
    A, B, r = model.get_lowrank_factors()
    assert 1 < r <= 32
    np.testing.assert_array_equal(A, B)
    assert model.compute_mds_3d_from_factors().shape == (150, 3)


@pytest.fixture(scope="module")
def breast_cancer_pairs():
    """Breast cancer with the pair sum G of the trees that the low-rank fits
    below grow (same seed), taken back from the full matrix: off the
    diagonal P = (G D^-1 + D^-1 G) / 4, D the OOB counts."""
    datasets = pytest.importorskip("sklearn.datasets")
    X, y = datasets.load_breast_cancer(return_X_y=True)
    X = np.ascontiguousarray(X, dtype=np.float32)
    y = y.astype(np.int32)
    full = gpu_fit(lowrank_classifier(ntree=30, batch_size=15, use_qlora=False, iseed=5), X, y)
    P = np.asarray(full.get_proximity_matrix())
    counts = np.asarray(full.get_oob_counts()).astype(float)
    assert (counts > 0).all()
    inverse = 1.0 / counts
    G = 4.0 * (P - np.diag(np.diag(P))) / (inverse[:, None] + inverse[None, :])
    return X, y, G


# G is indefinite, with many negative eigenvalues larger than its 16th
# positive one; the store still keeps the 16 leading positive eigenpairs.
@pytest.mark.parametrize("quant_mode, bound", [("fp32", 1.25), ("nf4", 1.4)])
def test_store_keeps_the_asked_rank_of_an_indefinite_proximity(breast_cancer_pairs, quant_mode,
                                                               bound):
    X, y, G = breast_cancer_pairs
    w = np.linalg.eigvalsh(G)[::-1]
    assert w[15] > 0 and (w < -w[15]).sum() > 26
    model = gpu_fit(lowrank_classifier(ntree=30, batch_size=15, rank=16, quant_mode=quant_mode,
                                       iseed=5), X, y)
    A, B, r = model.get_lowrank_factors()
    assert r == 16
    best = np.sqrt(np.sum(w[16:] ** 2)) / np.linalg.norm(G)
    assert np.linalg.norm(A @ B.T - G) / np.linalg.norm(G) <= bound * best


def test_store_after_an_unsupervised_fit_covers_every_row(iris):
    # An unsupervised fit counts its real rows in process-wide options; a
    # later supervised fit must not take that count for its own.
    X, y = iris
    kav.RandomForestUnsupervised(ntree=4, use_gpu=True, show_progress=False).fit(X[:40])
    A, B, r = gpu_fit(lowrank_classifier(ntree=20, batch_size=10, rank=4), X, y).get_lowrank_factors()
    assert A.shape == B.shape == (len(X), r) and r >= 1
