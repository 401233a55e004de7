"""A process forked after a fit or a query (GNU OpenMP's worker threads do
not survive the fork) runs its native work on one thread instead of waiting
for the lost threads forever, and warns once (RuntimeWarning) at its first
fit or query, and stays on one thread when it raises its thread count; a
fork from a process that ran none keeps its threads quietly."""
import json
import os
import subprocess
import sys

# Every forked child answers through a pipe; an alarm ends a child that
# hangs, so that a hang fails the test instead of blocking it.
CHILD = r"""
import json, os, signal, sys, warnings
import numpy as np, Kavtide as k

rng = np.random.default_rng(0)
X = rng.random((300, 4)).astype(np.float32)
y = (X[:, 0] > 0.5).astype(np.int32)
MODEL = sys.argv[1]

def in_forked_child(work):
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        signal.alarm(60)
        try:
            answer = work()
        except BaseException as e:
            answer = type(e).__name__ + ": " + str(e)
        os.write(write, json.dumps(answer).encode())
        os._exit(0)
    os.close(write)
    with os.fdopen(read) as pipe:
        text = pipe.read()
    _, status = os.waitpid(pid, 0)
    return json.loads(text) if text else f"hung (status {status})"

def fit_and_query():
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        for _ in range(2):
            est = k.RandomForestClassifier(ntree=20, show_progress=False)
            est.fit(X, y)
            est.predict(X)
        k.load(MODEL).predict(X)
    return [f"{w.category.__name__}: {w.message}" for w in seen
            if w.category is not DeprecationWarning]

def fit_with_warnings_as_errors():
    warnings.simplefilter("error", RuntimeWarning)
    est = k.RandomForestClassifier(ntree=20, show_progress=False)
    try:
        est.fit(X, y)
    except RuntimeWarning as e:
        first = "RuntimeWarning: " + str(e)
    else:
        first = "no error"
    # Warned once: the next fit runs, on one thread.
    est.fit(X, y)
    return [first, int(est.predict(X[:1])[0]) in (0, 1)]

def raise_threads_then_fit_and_query():
    # As threadpoolctl's limits do: the child asks OpenMP for four threads.
    import ctypes
    ctypes.CDLL("libgomp.so.1").omp_set_num_threads(4)
    return fit_and_query()

def save_a_model():
    est = k.RandomForestClassifier(ntree=20, show_progress=False)
    est.fit(X, y)
    est.save(MODEL)
    return "saved"

out = {}
# Forks from a process that ran no fit or query (a child may fit and save).
out["save"] = in_forked_child(save_a_model)
out["before any work"] = in_forked_child(fit_and_query)
out["after construction"] = (k.RandomForestClassifier(ntree=5), in_forked_child(fit_and_query))[1]
# A serving process: it only loads and predicts.
k.load(MODEL).predict(X)
out["after a prediction"] = in_forked_child(fit_and_query)
out["as errors"] = in_forked_child(fit_with_warnings_as_errors)
k.RandomForestClassifier(ntree=20, show_progress=False).fit(X, y)
out["after a fit"] = in_forked_child(fit_and_query)
out["threads raised after a fit"] = in_forked_child(raise_threads_then_fit_and_query)
out["parent"] = fit_and_query()
print(json.dumps(out))
"""


def test_a_child_forked_after_threaded_work_finishes_and_warns_once(tmp_path):
    # Four threads whatever the machine, so that the parent's pool has
    # workers to lose.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p),
               KAV_STANDIN_DEVICES="0", OMP_NUM_THREADS="4")
    done = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path / "model.kav")], env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    out = json.loads(done.stdout.splitlines()[-1])
    assert out["save"] == "saved", out
    for quiet in ("before any work", "after construction", "parent"):
        assert out[quiet] == [], (quiet, out)
    for forked in ("after a prediction", "after a fit", "threads raised after a fit"):
        warned = out[forked]
        assert isinstance(warned, list) and len(warned) == 1, (forked, out)
        assert warned[0].startswith("RuntimeWarning: This process was forked"), out
        assert "'spawn'" in warned[0], out
    assert out["as errors"] == [out["after a fit"][0], True], out
