"""A prediction holds counters for the rows it is given: a model file that
claims 2^20 classes answers one row in a few megabytes, not in threads x
64 rows x 2^20 counters."""
import json
import os
import subprocess
import sys

import pytest

pytest.importorskip("resource")

# The child saves a two-class model, rewrites its class count and label map
# to 2^20 classes (the trees still name classes 0 and 1), loads it, and only
# then limits its address space.
CHILD = r"""
import json, os, resource, struct, sys, tempfile
import numpy as np, Kavtide as k

rng = np.random.default_rng(0)
X = rng.random((60, 3)).astype(np.float32)
y = (X[:, 0] > 0.5).astype(np.int32)
est = k.RandomForestClassifier(ntree=5, show_progress=False)
est.fit(X, y)
path = os.path.join(tempfile.mkdtemp(), "m.kav")
est.save(path)
data = bytearray(open(path, "rb").read())

K = 2**20
# Magic and version, then nsample, ntree, mdim and nclass.
assert struct.unpack_from("<i", data, 20)[0] == 2
struct.pack_into("<i", data, 20, K)
# The label map: (label, index) pairs, then the labels by index.
old = struct.pack("<Q4iQ2i", 2, 0, 0, 1, 1, 2, 0, 1)
at = data.rindex(old)
labels = np.arange(K, dtype="<i4")
new = (struct.pack("<Q", K) + np.repeat(labels, 2).tobytes() + struct.pack("<Q", K) +
       labels.tobytes())
data[at:at + len(old)] = new
open(path, "wb").write(data)
many = k.load(path)
row = X[:1]
expected_class = int(est.predict(row)[0])
many.predict(row)
many.predict_proba(row)

mapped = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (mapped + 100 * 2**20, resource.RLIM_INFINITY))
out = {}
try:
    out["class"] = int(many.predict(row)[0]) == expected_class
    proba = many.predict_proba(row)
    out["shape"] = list(proba.shape)
    out["sum"] = round(float(proba[0].sum()), 5)
except MemoryError as e:
    out["error"] = "MemoryError: " + str(e)
print(json.dumps(out))
"""


def test_one_row_of_a_model_with_very_many_classes_needs_little_memory():
    # Threads enough that counters for 64 rows each would not fit either.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p),
               OMP_NUM_THREADS="4")
    done = subprocess.run([sys.executable, "-c", CHILD], env=env, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    out = json.loads(done.stdout.splitlines()[-1])
    assert out == {"class": True, "shape": [1, 2**20], "sum": 1.0}, out
