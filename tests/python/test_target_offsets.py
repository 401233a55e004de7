"""A regression target far from zero fits as its spread about the mean does, on
every route, and a float64 target whose spread float32 cannot hold is named."""

import warnings

import numpy as np
import pytest

import Kavtide

sp = pytest.importorskip("scipy.sparse")


def offset_data(n, seed=5):
    """Whole-number targets (exact in float32 up to the target range) from
    three of four features, and held-out rows."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(size=(n + 200, 4)).astype(np.float32)
    k = np.round(3 * X[:, 0] + 2 * X[:, 1] + 4 * (X[:, 2] > 0.5)
                 + rng.normal(scale=0.5, size=n + 200))
    return X[:n], k[:n], X[n:], k[n:]


def fit_scores(route, offset, n, ntree):
    """Held-out R^2 and OOB MSE of a fit of y = offset + k on a route."""
    X, k, X_test, k_test = offset_data(n)
    kw = dict(ntree=ntree, iseed=7, show_progress=False, use_gpu=route.startswith("gpu"))
    if route.endswith("exact"):
        kw["use_histogram"] = False
    est = Kavtide.RandomForestRegressor(**kw)
    est.fit(sp.csr_matrix(X) if "csr" in route else X, offset + k)
    y_test = offset + k_test
    pred = est.predict(X_test).astype(np.float64)
    r2 = 1.0 - np.mean((y_test - pred) ** 2) / np.var(y_test)
    return r2, float(est.get_oob_error())


def assert_offsets_fit_alike(route, offsets, n, ntree):
    base_r2, base_mse = fit_scores(route, 0.0, n, ntree)
    assert base_r2 > 0.8, (route, base_r2)
    for offset in offsets:
        r2, mse = fit_scores(route, offset, n, ntree)
        # The targets are the same whole numbers: only the rounding of the
        # thousandths (0.128 at 2e6) and the splits' last bits differ.
        assert abs(r2 - base_r2) < 0.02 and mse < 1.1 * base_mse, (
            route, offset, r2, base_r2, mse, base_mse)


# Past 2^27 a float sum of the trees rounds each tree's term to 16: at 300
# trees a target of 1e6 lost most of its R^2.
@pytest.mark.parametrize("route", ["cpu_dense", "cpu_csr"])
def test_cpu_fits_keep_the_signal_at_any_offset(route):
    assert_offsets_fit_alike(route, (1e4, 5e5, 1e6, 2e6), n=200, ntree=300)


# The device growers took a node's variance as s2/W - (s/W)^2 in float32,
# which cancels when the mean is large beside the spread: a few trees show it.
@pytest.mark.gpu
@pytest.mark.parametrize("route", ["gpu_dense", "gpu_dense_exact", "gpu_csr", "gpu_csr_exact"])
def test_device_fits_keep_the_signal_at_any_offset(route):
    assert_offsets_fit_alike(route, (1e4, 2e6), n=120, ntree=20)


def far_rows_scores(route, far_target, batch_size=None, ntree=30):
    """Held-out R^2 of the ordinary rows, and the held-out predictions, of a
    fit where two rows of target far_target lie below 200 ordinary rows in
    every feature (so that no held-out row, even one past the ordinary rows'
    range, reaches their leaves)."""
    X, k, X_test, k_test = offset_data(200)
    X = np.vstack([X, np.full((2, 4), -3.0, np.float32)])
    y = np.concatenate([k, [far_target, far_target]])
    kw = dict(ntree=ntree, iseed=7, show_progress=False, use_gpu=True)
    if route.endswith("exact"):
        kw["use_histogram"] = False
    if batch_size is not None:
        kw["batch_size"] = batch_size
    est = Kavtide.RandomForestRegressor(**kw)
    est.fit(sp.csr_matrix(X) if "csr" in route else X, y)
    pred = est.predict(X_test).astype(np.float64)
    return 1.0 - np.mean((k_test - pred) ** 2) / np.var(k_test), pred


# The device growers measured every node's targets from the fit's mean: the
# ordinary rows' nodes sat 1e4 from it beside the two rows at -1e6, and
# their variance cancelled (R^2 0.27 against 0.90 on the dense histogram
# route, 0.01 against 0.92 on the dense exact one, 0.64 and 0.66 against
# 0.89 and 0.92 on the CSR routes).
@pytest.mark.gpu
@pytest.mark.parametrize("route", ["gpu_dense", "gpu_dense_exact", "gpu_csr", "gpu_csr_exact"])
def test_device_nodes_far_from_the_fit_mean_keep_their_signal(route):
    near, _ = far_rows_scores(route, -1e3)
    assert near > 0.8, (route, near)
    far, _ = far_rows_scores(route, -1e6)
    assert abs(far - near) < 0.02, (route, far, near)


# Each node is measured from its own rows: the trees do not follow the batch.
@pytest.mark.gpu
@pytest.mark.parametrize("route", ["gpu_dense", "gpu_dense_exact", "gpu_csr"])
def test_far_rows_trees_do_not_follow_the_batch_size(route):
    _, whole = far_rows_scores(route, -1e6, batch_size=12, ntree=12)
    for batch in (5, 1):
        _, cut = far_rows_scores(route, -1e6, batch_size=batch, ntree=12)
        np.testing.assert_array_equal(cut, whole, err_msg=f"{route}, batches of {batch}")


def small_spread_scores(route, offset, n=12000, ntree=4):
    """Held-out R^2 of y = offset + z on a CPU route, z of standard deviation
    0.3 in steps of 1/16 (exact in float32 at 1e6) from three of five features."""
    rng = np.random.default_rng(3)
    X = rng.uniform(size=(n + 1000, 5)).astype(np.float32)
    z = 2 * X[:, 0] + np.sin(6 * X[:, 1]) + (X[:, 2] > 0.5) + 0.5 * rng.normal(size=n + 1000)
    z = np.round(16 * 0.3 * (z - z.mean()) / z.std()) / 16
    kw = dict(ntree=ntree, mtry=2, iseed=7, show_progress=False, use_histogram=route != "exact")
    est = Kavtide.RandomForestRegressor(**kw)
    est.fit(sp.csr_matrix(X[:n]) if route == "csr" else X[:n], offset + z[:n])
    pred = est.predict(X[n:]).astype(np.float64) - offset
    return 1.0 - np.mean((z[n:] - pred) ** 2) / np.var(z[n:])


# Nodes took their variance as S2/W - (S1/W)^2 from sums of the targets
# themselves: at 1e6 the sums of squares of 12,000 rows rounded far above a
# spread of 0.3, the histogram route's trees were all one leaf and the exact
# and CSR routes lost half their R^2.
@pytest.mark.parametrize("route", ["histogram", "exact", "csr"])
def test_cpu_routes_fit_a_small_spread_far_from_zero(route):
    base = small_spread_scores(route, 0.0)
    assert base > 0.7, base
    far = small_spread_scores(route, 1e6)
    assert abs(far - base) < 0.02, (route, far, base)


def spread_warnings(y, X=None):
    rng = np.random.default_rng(0)
    if X is None:
        X = rng.uniform(size=(len(y), 3)).astype(np.float32)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        Kavtide.RandomForestRegressor(ntree=2, show_progress=False).fit(X, y)
    return [str(w.message) for w in caught if "float32" in str(w.message)]


NOISE = np.random.default_rng(1).normal(size=100)


@pytest.mark.parametrize("y, words", [
    (1e6 + 0.002 * NOISE, ["makes every value the same", "fit y - y.mean()"]),
    (list(1e6 + 0.002 * NOISE), ["makes every value the same", "fit y - y.mean()"]),
    (1e6 + 0.05 * NOISE, ["% of its variance", "fit y - y.mean()"]),
    (1e-50 * NOISE, ["finer than float32 holds", "(y - y.mean()) / y.std()"]),
])
def test_a_spread_float32_drops_is_named_with_the_cure(y, words):
    found = spread_warnings(y)
    assert len(found) == 1, found
    for w in words:
        assert w in found[0], found[0]


@pytest.mark.parametrize("y", [
    1e6 + np.round(5 * (NOISE - NOISE.min())),       # whole numbers: exact in float32
    1e6 + NOISE,                                     # float32 changes it by 0.03%
    (1e6 + 0.002 * NOISE).astype(np.float32),        # already float32: nothing more lost
    NOISE,
])
def test_a_spread_float32_holds_stays_quiet(y):
    assert spread_warnings(y) == []


def test_the_csr_fit_names_it_too():
    X = sp.csr_matrix(np.random.default_rng(2).uniform(size=(100, 3)).astype(np.float32))
    assert len(spread_warnings(1e6 + 0.002 * NOISE, X)) == 1
