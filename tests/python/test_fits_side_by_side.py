"""A fit run while another is under way (here from the other's progress
update, on the same thread) shares no state with it: the outer fit's results
are bit for bit those of the same fit run alone.

Each case runs in a child process with a thread count of its own."""
import os
import subprocess
import sys
import types

import numpy as np
import pytest


def outer_data():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(300, 5)).astype(np.float32)
    y = (X[:, 0] + 0.3 * X[:, 1] > 0).astype(np.int32)
    return X, y


def outer_fit(k, X, y, casewise):
    est = k.RandomForestClassifier(
        ntree=20, compute_proximity=True, compute_local_importance=True,
        use_casewise=casewise, iseed=7, show_progress=True)
    est.fit(X, y)
    return {
        "importance": est.feature_importances_(),
        "local": est.get_local_importance(),
        "proba": est.predict_proba(X),
        "proximity": est.get_proximity_matrix(),
    }


class QuietBar:
    """Stand-in for tqdm.tqdm: counts trees and runs `on_update` at every update."""

    on_update = None

    def __init__(self, iterable=None, **kwargs):
        self.n = 0

    def update(self, count):
        self.n += count
        if QuietBar.on_update is not None:
            QuietBar.on_update()

    def refresh(self):
        pass

    def close(self):
        pass


def compare(casewise, inner_kind):
    """Child process: the outer fit alone, then with an inner fit at each update."""
    module = types.ModuleType("tqdm")
    module.tqdm = QuietBar
    sys.modules["tqdm"] = module
    import Kavtide as k

    X, y = outer_data()
    alone = outer_fit(k, X, y, casewise)

    rng = np.random.default_rng(11)
    other_size = inner_kind == "other nsample with importance"
    Xi = rng.normal(size=(500 if other_size else 300, 5)).astype(np.float32)
    yi = (Xi[:, 2] > 0).astype(np.int32)
    ran = []

    def inner():
        est = k.RandomForestClassifier(
            ntree=30, compute_local_importance=True,
            use_casewise=casewise if other_size else not casewise, iseed=99,
            show_progress=False)
        est.fit(Xi, yi)
        ran.append(1)

    QuietBar.on_update = inner
    beside = outer_fit(k, X, y, casewise)
    assert len(ran) == 20, ran
    for name, want in alone.items():
        np.testing.assert_array_equal(beside[name], want, err_msg=name)


@pytest.mark.parametrize("casewise", [False, True])
@pytest.mark.parametrize("inner_kind", ["other nsample with importance", "opposite use_casewise"])
def test_a_fit_inside_another_fits_progress_leaves_it_as_alone(casewise, inner_kind):
    # One thread: every outer tree after the first update grows after an inner
    # fit. Two: the second grows outer trees while the first runs inner fits.
    threads = "1" if inner_kind == "opposite use_casewise" else "4"
    env = dict(os.environ, OMP_NUM_THREADS=threads)
    code = (f"import sys; sys.path.insert(0, {os.path.dirname(__file__)!r}); "
            f"import test_fits_side_by_side as t; t.compare({casewise!r}, {inner_kind!r})")
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
