"""Predictions of new rows are the same at every thread count, dense and CSR."""

import os
import subprocess
import sys
import textwrap

import numpy as np

# Fits small forests (a categorical column, many zeros) and saves every
# prediction of 700 new rows, some with NaNs and categories outside the table.
SCRIPT = textwrap.dedent(
    """
    import sys
    import numpy as np
    from scipy import sparse
    import Kavtide as kav

    rng = np.random.default_rng(7)
    X = rng.normal(size=(700, 6)).astype(np.float32)
    X[:, 2] = rng.integers(0, 5, 700)
    X[rng.random(X.shape) < 0.3] = 0.0
    y = ((X[:, 0] > 0) ^ (X[:, 2] > 2)).astype(np.int32)
    new = X.copy()
    new[::7, 2] = -3.0
    new[::11, 2] = 9.0
    new[::13, 0] = np.nan

    clf = kav.RandomForestClassifier(ntree=30, categorical_features=[2],
                                     compute_leaf_assignments=True, show_progress=False)
    clf.fit(X, y)
    reg = kav.RandomForestRegressor(ntree=30, show_progress=False)
    reg.fit(X, X[:, 1] * 2.0 + X[:, 2])
    idx, sim = clf.predict_top_k_similar(new[:50], k=5)
    np.savez(sys.argv[1], labels=clf.predict(new), proba=clf.predict_proba(new),
             leaves=clf.predict_leaf_assignments(X),
             leaves_csr=clf.predict_leaf_assignments_sparse(sparse.csr_matrix(X)),
             values=reg.predict(new), idx=idx, sim=sim)
    """
)


def predictions_at(threads, tmp_path):
    out = tmp_path / f"threads{threads}.npz"
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    subprocess.run([sys.executable, "-c", SCRIPT, str(out)], env=env, check=True)
    return np.load(out)


def test_same_predictions_at_one_and_four_threads(tmp_path):
    one = predictions_at(1, tmp_path)
    four = predictions_at(4, tmp_path)
    for name in one.files:
        assert one[name].tobytes() == four[name].tobytes(), name
    assert np.array_equal(one["leaves_csr"], one["leaves"])
