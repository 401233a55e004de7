"""CSR fits with use_gpu=True train on the (stand-in) device."""
import json

import pytest

pytestmark = pytest.mark.gpu

sp = pytest.importorskip("scipy.sparse")

IRIS_ON_DEVICE_AND_CPU = """
import json, numpy as np, scipy.sparse as sp, Kavtide as k
X, y = k.load_iris()
X = np.asarray(X, dtype=np.float32)
y = np.asarray(y, dtype=np.int32)
out = {}
for hist in (True, False):
    est = k.RandomForestClassifier(ntree=30, use_gpu=True, use_histogram=hist, show_progress=False)
    est.fit(sp.csr_matrix(X), y)
    out[str(hist)] = float(est.get_oob_error())
cpu = k.RandomForestClassifier(ntree=30, show_progress=False)
cpu.fit(X, y)
out["cpu"] = float(cpu.get_oob_error())
print(json.dumps(out))
"""

# Fits until one fails (the k-th device allocation of the process fails) and
# reports what the estimator holds afterwards.
FAILED_FIT_KEEPS_FOREST = """
import json, numpy as np, scipy.sparse as sp, Kavtide as k
rng = np.random.default_rng(0)
X = (rng.uniform(size=(40, 4)) * (rng.uniform(size=(40, 4)) < 0.6)).astype(np.float32)
y = (X[:, 0] > 0.3).astype(np.int32)
est = k.RandomForestClassifier(ntree=4, use_gpu=True, show_progress=False)
good, message, after = None, None, None
for _ in range(4):
    try:
        est.fit(sp.csr_matrix(X), y)
        good = est.predict(X).tolist()
    except Exception as e:
        message = f"{type(e).__name__}: {e}"
        try:
            after = est.predict(X).tolist()
        except Exception as e2:
            after = f"{type(e2).__name__}"
        break
print(json.dumps({"good": good, "message": message, "after": after}))
"""


def test_iris_csr_trains_on_the_device_like_the_cpu(standin_run):
    result = standin_run(IRIS_ON_DEVICE_AND_CPU)
    assert result.returncode == 0, result.stderr
    errors = json.loads(result.stdout.splitlines()[-1])
    for hist in ("True", "False"):
        assert abs(errors[hist] - errors["cpu"]) <= 0.05, errors


@pytest.mark.parametrize("k", [3, 30, 60])
def test_failed_device_fit_raises_and_keeps_the_previous_forest(standin_run, k):
    result = standin_run(FAILED_FIT_KEEPS_FOREST, FAIL_MALLOC=k)
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout.splitlines()[-1])
    assert report["message"].startswith(
        "RuntimeError: GPU sparse training failed with error code: 10 ("), report["message"]
    if report["good"] is None:
        assert isinstance(report["after"], str)  # still unfitted
    else:
        assert report["after"] == report["good"]
