"""Proximity matrix and MDS coordinates."""

import numpy as np
import pytest

import Kavtide as kav


@pytest.fixture(scope="module", params=["classifier", "regressor"])
def with_proximity(request, iris):
    X, y = iris
    if request.param == "classifier":
        model = kav.RandomForestClassifier(ntree=40, compute_proximity=True, show_progress=False)
        model.fit(X, y)
    else:
        model = kav.RandomForestRegressor(ntree=40, compute_proximity=True, show_progress=False)
        model.fit(X[:, :3], X[:, 3].copy())
    return model


@pytest.fixture(scope="module")
def without_proximity(iris):
    X, y = iris
    model = kav.RandomForestClassifier(ntree=5, show_progress=False)
    model.fit(X, y)
    return model


def test_proximity_matrix(with_proximity):
    prox = with_proximity.get_proximity_matrix()
    assert prox.dtype == np.float32 and prox.shape == (150, 150)
    assert prox.flags["C_CONTIGUOUS"]
    np.testing.assert_allclose(prox, prox.T, atol=1e-6)
    assert np.all(prox >= 0)
    np.testing.assert_array_equal(np.diag(prox), 1.0)
    assert prox[~np.eye(150, dtype=bool)].max() > 0.5
    assert np.array_equal(with_proximity.compute_proximity_matrix(), prox)


def test_mds_3d_cpu(with_proximity):
    coords = with_proximity.compute_mds_3d_cpu()
    assert coords.dtype == np.float64 and coords.shape == (150, 3)
    assert np.all(np.isfinite(coords))
    # Classical MDS centres its coordinates and orders the axes by spread.
    np.testing.assert_allclose(coords.mean(axis=0), 0.0, atol=1e-6)
    spread = coords.var(axis=0)
    assert spread[0] >= spread[1] >= spread[2] > 0


def test_mds_separates_iris_classes(iris):
    X, y = iris
    model = kav.RandomForestClassifier(ntree=60, compute_proximity=True, show_progress=False)
    model.fit(X, y)
    first = model.compute_mds_3d_cpu()[:, 0]
    # Setosa (class 0) sits apart from the other two on the main axis.
    setosa, rest = first[y == 0], first[y != 0]
    assert setosa.max() < rest.min() or setosa.min() > rest.max()


@pytest.mark.parametrize("method", ["get_proximity_matrix", "compute_proximity_matrix", "compute_mds_3d_cpu"])
def test_no_proximity_is_an_error(without_proximity, method):
    with pytest.raises(RuntimeError, match="^Proximity matrix not available. Set compute_proximity=True$"):
        getattr(without_proximity, method)()


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: m.compute_mds_from_factors(), "MDS computation failed."),
        (lambda m: m.compute_mds_from_factors(5), "MDS computation failed."),
        (lambda m: m.compute_mds_3d_from_factors(), "MDS computation failed."),
        (lambda m: m.compute_mds_from_factors(0), "MDS dimension k must be >= 1"),
        (lambda m: m.compute_mds_from_factors(-2), "MDS dimension k must be >= 1"),
    ],
)
def test_mds_from_factors_on_a_cpu_forest(with_proximity, call, message):
    with pytest.raises(RuntimeError) as err:
        call(with_proximity)
    assert str(err.value).startswith(message)


def test_unsupervised_proximity(iris):
    X, _ = iris
    model = kav.RandomForestUnsupervised(ntree=20, show_progress=False)
    model.fit(X)
    n = model.get_n_samples()
    prox = model.get_proximity_matrix()
    assert prox.shape == (n, n) and n == 150
    assert np.array_equal(model.compute_proximity_matrix(), prox)
    protos = model.get_prototypes(4)
    assert len(protos) == 4 and all(0 <= i < n for i, _ in protos)


def test_mds_3d_cpu_is_classical_mds_of_the_proximity(with_proximity):
    # Independent classical MDS: dissimilarity max(P) - P (0 on the diagonal),
    # double centring of its square, the three largest eigenpairs of eigh.
    P = with_proximity.get_proximity_matrix().astype(np.float64)
    n = P.shape[0]
    D = P.max() - P
    np.fill_diagonal(D, 0.0)
    J = np.eye(n) - 1.0 / n
    B = -0.5 * J @ (D * D) @ J
    values, vectors = np.linalg.eigh(B)
    top = np.argsort(values)[::-1][:3]
    expected = vectors[:, top] * np.sqrt(values[top])
    coords = with_proximity.compute_mds_3d_cpu()
    for c in range(3):
        sign = np.sign(expected[:, c] @ coords[:, c])
        np.testing.assert_allclose(coords[:, c], sign * expected[:, c], atol=1e-4)
