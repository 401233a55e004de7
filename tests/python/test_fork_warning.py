"""A fit in a process forked after a fit warns once (RuntimeWarning) before
it starts: OpenMP's worker threads do not survive the fork, and such a fit
may hang forever."""
import json
import os
import subprocess
import sys

# One OpenMP thread, so that no worker thread exists to be lost and the
# forked fits finish. Each forked child reports the warnings its two fits
# raised; with warnings as errors, the first fit stops before any work.
CHILD = r"""
import json, os, sys, warnings
import numpy as np, Kavtide as k

rng = np.random.default_rng(0)
X = rng.random((80, 3)).astype(np.float32)
y = (X[:, 0] > 0.5).astype(np.int32)

def in_forked_child(work):
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        try:
            answer = work()
        except BaseException as e:
            answer = type(e).__name__ + ": " + str(e)
        os.write(write, json.dumps(answer).encode())
        os._exit(0)
    os.close(write)
    with os.fdopen(read) as pipe:
        answer = json.loads(pipe.read())
    os.waitpid(pid, 0)
    return answer

def two_fits():
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        for _ in range(2):
            k.RandomForestClassifier(ntree=5, show_progress=False).fit(X, y)
    return [f"{w.category.__name__}: {w.message}" for w in seen]

def fit_with_warnings_as_errors():
    warnings.simplefilter("error")
    est = k.RandomForestClassifier(ntree=5, show_progress=False)
    est.fit(X, y)

out = {"before any fit": in_forked_child(two_fits)}
k.RandomForestClassifier(ntree=5, show_progress=False).fit(X, y)
out["after a fit"] = in_forked_child(two_fits)
out["as errors"] = in_forked_child(fit_with_warnings_as_errors)
out["parent"] = two_fits()
print(json.dumps(out))
"""


def test_a_fit_forked_after_a_fit_warns_once():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p),
               KAV_STANDIN_DEVICES="0", OMP_NUM_THREADS="1")
    # The timeout is a hang guard only.
    done = subprocess.run([sys.executable, "-c", CHILD], env=env, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    out = json.loads(done.stdout.splitlines()[-1])
    assert out["before any fit"] == [] and out["parent"] == [], out
    warned = out["after a fit"]
    assert len(warned) == 1, out
    assert warned[0].startswith("RuntimeWarning: This process was forked"), out
    assert "'spawn'" in warned[0], out
    assert out["as errors"] == warned[0], out
