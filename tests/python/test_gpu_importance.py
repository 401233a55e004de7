"""Importance of GPU fits (stand-in device): permutation, local and proximity
importance as CPU fits give them."""
import json

import pytest

pytestmark = pytest.mark.gpu

sp = pytest.importorskip("scipy.sparse")

# Fits on 300 x 10 rows whose class (or target) depends on features 0 and 1
# only; reports per fit the importance, the column sums of local importance
# and the proximity importance.
FITS = """
import json, sys, numpy as np, scipy.sparse as sp, Kavtide as k
rng = np.random.default_rng(0)
n, m, ntree = 300, 10, 30
X = rng.uniform(size=(n, m)).astype(np.float32)
X[X < 0.2] = 0
y_class = ((X[:, 0] > 0.5) ^ (X[:, 1] > 0.5)).astype(np.int32)
y_reg = (3 * X[:, 0] + 2 * X[:, 1]).astype(np.float32)
kinds = json.loads(sys.argv[1])
out = {}
for kind in kinds:
    task, layout, gpu = kind.split("/")
    kw = dict(ntree=ntree, use_gpu=gpu == "gpu", show_progress=False, compute_importance=True,
              compute_local_importance=True, compute_proximity_importance=True)
    if task == "class":
        est, target = k.RandomForestClassifier(**kw), y_class
    elif task == "reg":
        est, target = k.RandomForestRegressor(**kw), y_reg
    else:
        est, target = k.RandomForestUnsupervised(**kw), None
    data = sp.csr_matrix(X) if layout == "csr" else X
    if target is None:
        est.fit(data)
    else:
        est.fit(data, target)
    out[kind] = dict(
        importance=np.asarray(est.feature_importances_(), dtype=np.float64).tolist(),
        local_sums=np.asarray(est.get_local_importance(), dtype=np.float64).sum(0).tolist(),
        local_prox=np.asarray(est.get_local_proximity_importance(), dtype=np.float64).tolist(),
        overall_prox=np.asarray(est.get_overall_proximity_importance(), dtype=np.float64).tolist(),
        ntree=ntree)
print(json.dumps(out))
"""


def run_fits(standin_run, kinds, **controls):
    result = standin_run(FITS.replace("sys.argv[1]", repr(json.dumps(kinds))), **controls)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.splitlines()[-1]), result.stderr


def top_two(values):
    return sorted(range(len(values)), key=lambda v: -values[v])[:2]


KINDS = ["class/csr/gpu", "reg/csr/gpu", "unsup/csr/gpu", "class/csr/cpu"]


def test_fits_give_importance_as_cpu_fits_do(standin_run):
    import numpy as np
    fits, _ = run_fits(standin_run, KINDS)
    for kind, f in fits.items():
        imp = np.asarray(f["importance"])
        sums = np.asarray(f["local_sums"])
        # Local importance summed over samples is the importance per tree,
        # in percent.
        np.testing.assert_allclose(sums, imp * 100 / f["ntree"], rtol=1e-4, atol=1e-4,
                                   err_msg=kind)
        if not kind.startswith("unsup"):
            assert top_two(list(imp)) in ([0, 1], [1, 0]), (kind, imp)
            noise = np.abs(imp[2:]).max()
            assert noise < 0.5 * min(imp[0], imp[1]), (kind, imp)
        lp = np.asarray(f["local_prox"])
        assert (lp >= 0).all() and (lp <= f["ntree"]).all(), kind
        # The per-feature scores are the per-sample matrix's mean (summed in
        # float32 by the accessor).
        np.testing.assert_allclose(f["overall_prox"], lp.sum(0) / lp.shape[0], rtol=1e-5,
                                   err_msg=kind)
