"""An unsupervised forest answers about the rows of X: the synthetic rows it
was fitted against stay inside the fit."""

from pathlib import Path

import numpy as np
import pytest

import Kavtide as kav

sp = pytest.importorskip("scipy.sparse")

WINE = Path(__file__).resolve().parents[1] / "data" / "wine.csv"
NTREE = 30


def load_wine():
    table = np.loadtxt(WINE, delimiter=",", skiprows=1, dtype=np.float32)
    return np.ascontiguousarray(table[:, :-1]), table[:, -1].astype(np.int32)


def fitted(use_gpu, layout, **kw):
    X, _ = load_wine()
    model = kav.RandomForestUnsupervised(
        ntree=NTREE, use_gpu=use_gpu, compute_leaf_assignments=True,
        compute_local_importance=True, compute_proximity_importance=True,
        show_progress=False, **kw)
    model.fit(sp.csr_matrix(X) if layout == "csr" else X)
    return model, X


FITS = [
    pytest.param(False, "dense", id="cpu-dense"),
    pytest.param(False, "csr", id="cpu-csr"),
    pytest.param(True, "dense", id="gpu-dense", marks=pytest.mark.gpu),
    pytest.param(True, "csr", id="gpu-csr", marks=pytest.mark.gpu),
]


def groups_of(prox):
    """Proximity groups: in row order an ungrouped row opens a group and takes
    every later ungrouped row whose proximity to it is above 0.5."""
    n = prox.shape[0]
    groups = np.full(n, -1)
    opened = 0
    for i in range(n):
        if groups[i] >= 0:
            continue
        groups[i] = opened
        later = (np.arange(n) > i) & (groups < 0) & (prox[i] > 0.5)
        groups[later] = opened
        opened += 1
    return groups


@pytest.mark.parametrize("use_gpu, layout", FITS)
def test_every_per_row_answer_covers_the_rows_of_x(use_gpu, layout):
    model, X = fitted(use_gpu, layout)
    n, m = X.shape
    assert model.get_n_samples() == n

    shapes = [
        (model.get_proximity_matrix(), (n, n)),
        (model.get_leaf_assignments(), (NTREE, n)),
        (model.get_oob_counts(), (n,)),
        (model.get_local_importance(), (n, m)),
        (model.get_local_proximity_importance(), (n, m)),
        (model.compute_outlier_scores(), (n,)),
        (model.compute_outlier_scores("greedy", 20), (n,)),
        (model.predict(X), (n,)),
    ]
    for value, shape in shapes:
        assert np.asarray(value).shape == shape

    similar, _ = model.get_top_k_similar(0, 10 * n)
    explained = model.get_top_k_similar_with_explanations(0, 10 * n)[0]
    indices = [
        model.compute_outliers(10 * n)[0],
        model.select_outlier_anchors(10, "diverse"),
        model.select_outlier_anchors(10 * n),
        [i for i, _ in model.get_prototypes(10 * n)],
        similar,
        explained,
    ]
    for idx in indices:
        idx = np.asarray(idx)
        assert len(idx) > 0 and idx.min() >= 0 and idx.max() < n
    assert len(model.compute_outliers(10 * n)[0]) == n


def test_groups_are_those_of_the_real_rows():
    model, X = fitted(False, "dense")
    # Every row of X is its own nearest row, so it gets its own group.
    np.testing.assert_array_equal(model.predict(X), groups_of(model.get_proximity_matrix()))


@pytest.mark.gpu
@pytest.mark.parametrize("layout", ["dense", "csr"])
def test_low_rank_mds_covers_the_rows_of_x(layout):
    model, X = fitted(True, layout, use_qlora=True, rank=8)
    n = X.shape[0]
    A, B, rank = model.get_lowrank_factors()
    assert A.shape == B.shape == (n, rank)
    assert model.compute_mds_3d_from_factors().shape == (n, 3)
    assert model.compute_mds_from_factors(2).shape == (n, 2)


@pytest.mark.parametrize("use_gpu", [pytest.param(False, id="cpu"),
                                     pytest.param(True, id="gpu", marks=pytest.mark.gpu)])
def test_arborview_takes_the_fitted_rows(tmp_path, use_gpu):
    # A CPU fit's page takes its 3-D MDS from the n x n proximities, a GPU
    # fit's from its low-rank factors.
    model, X = fitted(use_gpu, "dense", use_qlora=use_gpu, rank=8)
    y = load_wine()[1].astype(np.float32)
    fig = kav.arborview(model, X, y, output_file=str(tmp_path / "view.html"),
                        show_in_browser=False)
    assert (tmp_path / "view.html").exists() and len(fig.data) > 0
    points = [t for t in fig.data if t.type == "scatter3d"]
    assert points and sum(len(t.x) for t in points) == X.shape[0]


def test_factor_mds_docstrings_name_a_method_the_class_has():
    for method in ("compute_mds_from_factors", "compute_mds_3d_from_factors"):
        doc = getattr(kav.RandomForestUnsupervised, method).__doc__
        assert "compute_mds_3d_cpu" not in doc and "get_proximity_matrix()" in doc


def test_saved_model_keeps_the_rows_of_x(tmp_path):
    model, X = fitted(False, "dense")
    model.save(str(tmp_path / "u.kav"))
    loaded = kav.load(str(tmp_path / "u.kav"))
    assert loaded.get_n_samples() == X.shape[0]
    assert loaded.compute_outlier_scores().shape == (X.shape[0],)
    np.testing.assert_array_equal(loaded.get_local_importance(), model.get_local_importance())
