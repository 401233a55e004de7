"""RF-GAP proximity of a GPU fit, computed on the stand-in device when the fit
finalises."""

import numpy as np
import pytest

import Kavtide

pytestmark = pytest.mark.gpu


def fit_rfgap(X, y, use_gpu):
    est = Kavtide.RandomForestClassifier(ntree=20, use_gpu=use_gpu, use_rfgap=True,
                                         compute_proximity=True, compute_importance=False,
                                         show_progress=False, iseed=7)
    est.fit(X, y)
    return est


def test_gpu_fit_rfgap_is_symmetric_bounded_and_keeps_the_diagonal_rule(iris, device_counts):
    X, y = iris
    with device_counts():
        est = fit_rfgap(X, y, use_gpu=True)
    P = np.asarray(est.get_proximity_matrix())
    n = len(y)
    assert P.shape == (n, n)
    np.testing.assert_array_equal(P, P.T)
    assert P.min() >= 0.0 and P.max() <= 1.0
    # A sample never out of bag keeps 1 on the diagonal, every other one 0.
    oob = np.asarray(est.get_oob_counts())
    np.testing.assert_array_equal(np.diag(P), np.where(oob == 0, 1.0, 0.0))
    # Each out-of-bag sample shares its trees with in-bag members of its leaves.
    assert (P.sum(axis=1)[oob > 0] > 0).all()
