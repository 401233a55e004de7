"""An interrupt belongs to the fit that met it: one raised by a fit's bar
stops that fit, not a fit running in another thread, and it does not outlive
a fit that fails for another reason."""
import json
import os
import subprocess
import sys

import pytest

# The bar is a stand-in tqdm whose hooks run per thread; events hand the
# interpreter between the threads, and the child runs one OpenMP thread (a
# fit's calling thread then polls before each tree), so every step happens
# in one order.
CHILD = r"""
import json, sys, threading, types
import numpy as np, Kavtide as k

hooks = {}

class Bar:
    def __init__(self, *args, **kwargs):
        self.n = 0
        self.hook("start")

    def hook(self, event):
        hook = hooks.get(threading.current_thread().name)
        if hook is not None:
            hook(self, event)

    def update(self, n):
        self.n += n
        self.hook("update")

    def refresh(self):
        self.hook("refresh")

    def close(self):
        pass

sys.modules["tqdm"] = types.SimpleNamespace(tqdm=Bar)

rng = np.random.default_rng(0)
X = rng.normal(size=(300, 5)).astype(np.float32)
y = (X[:, 0] > 0).astype(np.int32)
outcome = {}

def fit(name, est):
    try:
        est.fit(X, y)
        outcome[name] = "fitted"
    except BaseException as e:
        outcome[name] = type(e).__name__

case = sys.argv[1]
if case == "another thread":
    # A, on one thread, waits in its first bar update while B fits and its
    # bar meets an interrupt; B then waits until A has polled again.
    b_kept, a_polled = threading.Event(), threading.Event()
    a_updates = []

    def a_bar(bar, event):
        if event != "update":
            return
        a_updates.append(bar.n)
        if len(a_updates) == 1:
            b.start()
            b_kept.wait(60)
        else:
            a_polled.set()

    def b_bar(bar, event):
        if event == "update":
            raise KeyboardInterrupt
        # The bar's last refresh, after the update that raised.
        if event == "refresh" and bar.n == 1:
            b_kept.set()
            a_polled.wait(60)

    def fit_a():
        try:
            fit("A", k.RandomForestClassifier(ntree=20))
        finally:
            a_polled.set()

    hooks.update(A=a_bar, B=b_bar)
    a = threading.Thread(target=fit_a, name="A")
    b = threading.Thread(target=fit, name="B", args=("B", k.RandomForestClassifier(ntree=1)))
    a.start()
    a.join(120)
    b.join(120)
elif case == "after a failed fit":
    # The bar meets the interrupt as it is made, before the fit is refused
    # for the proximity matrix of its synthetic rows.
    def bar(bar, event):
        if event == "start":
            raise KeyboardInterrupt
    hooks["MainThread"] = bar
    fit("refused", k.RandomForestUnsupervised(ntree=5, compute_proximity=True,
                                              synthetic_ratio=1000))
    hooks.clear()
    fit("next", k.RandomForestClassifier(ntree=20, show_progress=False))
elif case == "its own fit":
    def bar(bar, event):
        if event == "update" and bar.n == 3:
            raise KeyboardInterrupt
    est = k.RandomForestClassifier(ntree=20)
    fit("first", est)
    kept = est.predict(X).tolist()
    hooks["MainThread"] = bar
    fit("second", est)
    outcome["kept"] = est.predict(X).tolist() == kept
print(json.dumps(outcome))
"""

CASES = [
    ("another thread", {"A": "fitted", "B": "KeyboardInterrupt"}),
    ("after a failed fit", {"refused": "MemoryError", "next": "fitted"}),
    ("its own fit", {"first": "fitted", "second": "KeyboardInterrupt", "kept": True}),
]


@pytest.mark.parametrize("case, expected", CASES, ids=[c[0] for c in CASES])
def test_an_interrupt_stops_only_the_fit_that_met_it(case, expected):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p),
               KAV_STANDIN_DEVICES="0", OMP_NUM_THREADS="1")
    # The timeout is a hang guard only.
    done = subprocess.run([sys.executable, "-c", CHILD, case], env=env, capture_output=True,
                          text=True, timeout=240)
    assert done.returncode == 0, done.stderr[-2000:]
    assert json.loads(done.stdout.splitlines()[-1]) == expected, done.stdout[-2000:]
