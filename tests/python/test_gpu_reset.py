"""reset_cuda_device() while a GPU fit runs (its progress bar runs Python
code, so another thread or the bar itself may call it) is refused, and the
fit's model is that of the same fit run alone; a low-rank store a reset did
free says so when queried. Each case runs in a fresh interpreter with one
stand-in device: a fit that went on with freed memory could crash."""

import os
import textwrap

import pytest

pytestmark = pytest.mark.gpu

# The fake bar of the side-by-side fits: it runs `on_update` at every update.
PRELUDE = textwrap.dedent(
    """
    import sys, threading, types
    import numpy as np

    sys.path.insert(0, TESTS)
    from test_fits_side_by_side import QuietBar as Bar

    module = types.ModuleType("tqdm")
    module.tqdm = Bar
    sys.modules["tqdm"] = module
    import Kavtide as k

    rng = np.random.default_rng(5)
    X = rng.normal(size=(120, 5)).astype(np.float32)
    y = (X[:, 0] + X[:, 1] > 0).astype(np.int32)
    """
).replace("TESTS", repr(os.path.dirname(os.path.abspath(__file__))))

# Runs after `caller` ("thread" or "bar") and `kind` ("dense" or "csr").
DURING_FIT = textwrap.dedent(
    """
    dense = X
    if kind == "csr":
        import scipy.sparse as sp
        X = sp.csr_matrix(np.where(np.abs(X) > 0.5, X, 0).astype(np.float32))
        dense = X.toarray()

    # CSR trees grow slowly under the sanitizer: fewer, by the exact route.
    options = dict(ntree=8, use_histogram=False) if kind == "csr" else dict(ntree=16)

    def fit():
        est = k.RandomForestClassifier(batch_size=4, iseed=3, use_gpu=True, show_progress=True,
                                       **options)
        est.fit(X, y)
        return est

    def answers(est):
        return est.predict_proba(dense), est.get_oob_error(), est.feature_importances_()

    alone = answers(fit())
    refusals = []

    def try_reset():
        try:
            k.reset_cuda_device()
            refusals.append("reset ran")
        except RuntimeError as e:
            refusals.append(str(e))

    if caller == "bar":
        Bar.on_update = lambda: len(refusals) < 2 and try_reset()
        beside = answers(fit())
    else:
        # The fit's first update waits in its bar until the reset was tried.
        started, tried = threading.Event(), threading.Event()

        def wait_in_bar():
            if not started.is_set():
                started.set()
                tried.wait(60)

        Bar.on_update = wait_in_bar
        fitted = []
        worker = threading.Thread(target=lambda: fitted.append(fit()))
        worker.start()
        started.wait(60)
        try_reset()
        tried.set()
        worker.join()
        beside = answers(fitted[0])
    Bar.on_update = None
    print("refused", len(refusals) > 0 and all("GPU fit or query" in r for r in refusals))
    print("same", all(np.array_equal(a, b) for a, b in zip(alone, beside)))
    k.reset_cuda_device()
    print("reset after the fit")
    """
)


@pytest.mark.parametrize("caller, kind", [("thread", "dense"), ("bar", "dense"),
                                          ("thread", "csr")])
def test_reset_during_a_gpu_fit_is_refused_and_the_fit_keeps_its_model(standin_run, caller,
                                                                         kind):
    if kind == "csr":
        pytest.importorskip("scipy.sparse")
    result = standin_run(PRELUDE + f"caller, kind = {caller!r}, {kind!r}\n" + DURING_FIT,
                         DEVICES=1)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-3:] == ["refused True", "same True",
                                               "reset after the fit"]


STORE_AFTER_RESET = PRELUDE + textwrap.dedent(
    """
    est = k.RandomForestClassifier(ntree=8, iseed=3, use_gpu=True, compute_proximity=True,
                                   use_qlora=True, show_progress=False)
    est.fit(X, y)
    print("factors", est.get_lowrank_factors()[2] >= 1)
    k.reset_cuda_device()
    for query in (est.get_lowrank_factors, lambda: est.compute_mds_from_factors(2)):
        try:
            query()
            print("answered")
        except RuntimeError as e:
            print("lost", "lost to reset_cuda_device()" in str(e) and "refit" in str(e))
    est.fit(X, y)
    print("refit", est.compute_mds_from_factors(2).shape)
    """
)


def test_a_low_rank_store_freed_by_a_reset_says_so(standin_run):
    result = standin_run(STORE_AFTER_RESET, DEVICES=1)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-4:] == ["factors True", "lost True", "lost True",
                                               "refit (120, 2)"]
