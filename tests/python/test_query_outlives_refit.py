"""A query answers from the model installed when it began, whatever the Python
code it runs on the way (a warning handler, SciPy's conversion) does to its
estimator. Each case runs in a fresh interpreter: a query that read a freed
forest could crash, and the crash then fails its case instead of ending the
test run (the sanitizer builds have no Python module)."""

import textwrap

import pytest

pytest.importorskip("scipy.sparse")

# The refit puts a forest of another shape in place (4 features instead of 5,
# 12 rows, inverted labels): a query that went on reading the estimator's
# current forest would answer differently, if it did not crash.
SCRIPT = textwrap.dedent(
    """
    import warnings
    import numpy as np
    import scipy.sparse as sp
    import Kavtide as kav

    rng = np.random.default_rng(0)
    X = rng.random((300, 5)).astype(np.float32)
    est = kav.RandomForestClassifier(ntree=60, compute_leaf_assignments=True,
                                     show_progress=False)
    est.fit(X, (X[:, 0] > 0.5).astype(np.int32))
    small = rng.random((12, 4)).astype(np.float32)

    def refit(*args, **kwargs):
        est.fit(small, (small[:, 0] <= 0.5).astype(np.int32))

    class RefitsOnConversion:
        # Sparse input as SciPy hands it over: the conversion runs Python code.
        def __init__(self, matrix):
            self.matrix = matrix

        def tocsr(self):
            refit()
            return self.matrix

    Q = X[:40].copy()
    Q[0, 0] = np.nan
    Q[5, 3] = 0.0
    calls = {
        "predict": lambda wrap: est.predict(Q),
        "predict_proba": lambda wrap: est.predict_proba(Q),
        "predict_leaf_assignments": lambda wrap: est.predict_leaf_assignments(Q),
        "predict_top_k_similar": lambda wrap: est.predict_top_k_similar(Q, k=5),
        "predict_leaf_assignments_sparse":
            lambda wrap: est.predict_leaf_assignments_sparse(wrap(sp.csr_matrix(Q))),
    }
    call = calls[CASE]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected = call(lambda m: m)
    if CASE == "predict_leaf_assignments_sparse":
        got = call(RefitsOnConversion)
    else:
        warnings.showwarning = refit
        warnings.simplefilter("always")
        got = call(lambda m: m)
    assert est.get_n_features() == 4, "the refit did not run"
    for a, b in zip(expected if isinstance(expected, tuple) else (expected,),
                    got if isinstance(got, tuple) else (got,)):
        assert a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()
    print("answered from the old model")
    """
)


@pytest.mark.parametrize(
    "case",
    [
        # A NaN row's warning runs the handler, which refits.
        "predict",
        "predict_proba",
        "predict_leaf_assignments",
        "predict_top_k_similar",
        # The input's conversion to CSR refits.
        "predict_leaf_assignments_sparse",
    ],
)
def test_query_answers_from_the_model_it_began_with(case, standin_run):
    result = standin_run(f"CASE = {case!r}\n" + SCRIPT)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.strip() == "answered from the old model"
