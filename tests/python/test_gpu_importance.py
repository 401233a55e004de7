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
n, m, ntree = 300, 10, 12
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


KINDS = [f"{task}/{layout}/gpu" for task in ("class", "reg", "unsup") for layout in ("csr", "dense")]
KINDS += ["class/csr/cpu", "class/dense/cpu"]


def test_fits_give_importance_as_cpu_fits_do(standin_run):
    import numpy as np
    fits, _ = run_fits(standin_run, KINDS)
    for kind, f in fits.items():
        imp = np.asarray(f["importance"])
        sums = np.asarray(f["local_sums"])
        if not kind.startswith("unsup"):
            # Local importance summed over samples is the importance per
            # tree, in percent. (An unsupervised forest's local importance
            # covers the rows of X, its importance the synthetic rows too.)
            np.testing.assert_allclose(sums, imp * 100 / f["ntree"], rtol=1e-4, atol=1e-4,
                                       err_msg=kind)
            assert top_two(list(imp)) in ([0, 1], [1, 0]), (kind, imp)
            noise = np.abs(imp[2:]).max()
            assert noise < 0.5 * min(imp[0], imp[1]), (kind, imp)
        lp = np.asarray(f["local_prox"])
        assert (lp >= 0).all() and (lp <= f["ntree"]).all(), kind
        # The per-feature scores are the per-sample matrix's mean (summed in
        # float32 by the accessor).
        np.testing.assert_allclose(f["overall_prox"], lp.sum(0) / lp.shape[0], rtol=1e-5,
                                   err_msg=kind)


# Classification on 300 x 10 rows, class from features 0 and 1, for the
# batch-size, low-memory and failure cases; prints importance and local
# column sums.
DENSE_CLASS = """
import json, numpy as np, Kavtide as k
rng = np.random.default_rng(1)
X = rng.uniform(size=(300, 10)).astype(np.float32)
y = ((X[:, 0] > 0.5) ^ (X[:, 1] > 0.5)).astype(np.int32)
out = {}
for batch in (10, 25):
    est = k.RandomForestClassifier(ntree=30, use_gpu=True, batch_size=batch, show_progress=False,
                                   compute_importance=True, compute_local_importance=True)
    est.fit(X, y)
    out[str(batch)] = np.asarray(est.feature_importances_(), dtype=np.float64).tolist()
print(json.dumps(out))
"""


def check_top_two(importances):
    for imp in importances.values():
        assert top_two(imp) in ([0, 1], [1, 0]), imp
        assert max(abs(v) for v in imp[2:]) < 0.5 * min(imp[0], imp[1]), imp


def test_batch_size_does_not_change_the_ranking(standin_run):
    result = standin_run(DENSE_CLASS)
    assert result.returncode == 0, result.stderr
    check_top_two(json.loads(result.stdout.splitlines()[-1]))


def test_short_device_memory_falls_back_to_the_per_tree_route(standin_run):
    # 64 MB free: below the batched route's reserve and the context's
    # estimate plus its reserve, above what the trees need.
    result = standin_run(DENSE_CLASS, FREE_MB=64)
    assert result.returncode == 0, result.stderr
    check_top_two(json.loads(result.stdout.splitlines()[-1]))
    err = result.stderr
    assert err.count("Warning: Insufficient GPU memory for local importance context\n"
                     "  Required: ") == 5  # once per batch: 3 of 10 trees, 2 of 25 and 5
    assert err.count("  Falling back to old per-tree allocation (slower)\n") == 5
    assert err.count("Warning: GPU memory insufficient for local importance context.\n"
                     "         Computing overall importance only (local importance disabled).\n"
                     ) == 5


CATEGORICAL = """
import json, numpy as np, Kavtide as k
rng = np.random.default_rng(2)
n = 300
X = rng.uniform(size=(n, 6)).astype(np.float32)
X[:, 2] = rng.integers(0, 5, size=n)
X[:, 5] = 0.5  # cannot be split on
y = np.isin(X[:, 2], [1, 3]).astype(np.int32)
out = {}
for gpu in (True, False):
    est = k.RandomForestClassifier(ntree=30, use_gpu=gpu, show_progress=False, mtry=6,
                                   compute_importance=True, compute_local_importance=True)
    est.fit(X, y)
    out[str(gpu)] = dict(imp=np.asarray(est.feature_importances_(), dtype=np.float64).tolist(),
                         local=np.asarray(est.get_local_importance(), dtype=np.float64).tolist())
print(json.dumps(out))
"""


def test_deciding_categorical_feature_ranks_first(standin_run):
    import numpy as np
    result = standin_run(CATEGORICAL)
    assert result.returncode == 0, result.stderr
    fits = json.loads(result.stdout.splitlines()[-1])
    for gpu, f in fits.items():
        imp = np.asarray(f["imp"])
        assert int(np.argmax(imp)) == 2, (gpu, imp)
        # No tree splits on the constant feature.
        local = np.asarray(f["local"])
        assert imp[5] == 0.0, (gpu, imp)
        assert not local[:, 5].any(), gpu


# Only x0 decides: X = normal(400, 5), y = x0 > 0. Prints each fit's local
# importance: on the device with iseed 1 cut into batches of 7 and of 50
# trees, with iseed 2, and on the CPU engine.
ONLY_X0 = """
import json, numpy as np, Kavtide as k
rng = np.random.default_rng(0)
X = rng.normal(size=(400, 5)).astype(np.float32)
y = (X[:, 0] > 0).astype(np.int32)
out = {}
for name, gpu, seed, batch in (("batch7", True, 1, 7), ("batch50", True, 1, 50),
                               ("seed2", True, 2, 50), ("cpu", False, 1, 50)):
    est = k.RandomForestClassifier(ntree=100, mtry=2, iseed=seed, use_gpu=gpu, batch_size=batch,
                                   show_progress=False, compute_importance=True,
                                   compute_local_importance=True)
    est.fit(X, y)
    out[name] = np.asarray(est.get_local_importance(), dtype=np.float64).tolist()
print(json.dumps(out))
"""


def near_zero_share(local):
    x0 = local[:, 0]
    return float((x0 < 0.01 * x0.max()).mean())


def test_local_importance_partners_follow_each_trees_seed(standin_run):
    import numpy as np
    result = standin_run(ONLY_X0)
    assert result.returncode == 0, result.stderr
    fits = {name: np.asarray(v) for name, v in json.loads(result.stdout.splitlines()[-1]).items()}
    # Each tree compares a sample with partners of its own, so hardly a row
    # keeps an x0 local importance near zero, on the GPU as on the CPU engine.
    share = near_zero_share(fits["batch50"])
    assert share < 0.05, share
    assert abs(share - near_zero_share(fits["cpu"])) <= 0.03, (share, near_zero_share(fits["cpu"]))
    # The shuffles follow iseed, not the batch a tree was grown in, and every
    # sum adds its trees in forest order: the batch size leaves the bits.
    assert not np.allclose(fits["seed2"], fits["batch50"], atol=1e-3)
    np.testing.assert_array_equal(fits["batch7"], fits["batch50"])


# Proximity importance of 300 x 6 rows on the device, per case cut into
# batches of 5 and of 10 trees.
PROXIMITY_BY_BATCH = """
import json, numpy as np, scipy.sparse as sp, Kavtide as k
rng = np.random.default_rng(3)
X = rng.uniform(size=(300, 6)).astype(np.float32)
X[X < 0.2] = 0
y = ((X[:, 0] > 0.5) ^ (X[:, 1] > 0.5)).astype(np.int32)
out = {}
for name, make, target, layout in (
        ("class dense", k.RandomForestClassifier, y, X),
        ("regression dense", k.RandomForestRegressor, (X[:, 0] + X[:, 1]).astype(np.float32), X),
        ("class csr", k.RandomForestClassifier, y, sp.csr_matrix(X))):
    for batch in (5, 10):
        est = make(ntree=20, use_gpu=True, batch_size=batch, show_progress=False,
                   compute_importance=False, compute_proximity_importance=True)
        est.fit(layout, target)
        out[f"{name}/{batch}"] = dict(
            local=np.asarray(est.get_local_proximity_importance(), dtype=np.float64).tolist(),
            overall=np.asarray(est.get_overall_proximity_importance(),
                               dtype=np.float64).tolist())
print(json.dumps(out))
"""


def test_proximity_importance_does_not_depend_on_the_batch_size(standin_run):
    import numpy as np
    result = standin_run(PROXIMITY_BY_BATCH)
    assert result.returncode == 0, result.stderr
    fits = json.loads(result.stdout.splitlines()[-1])
    for name in ("class dense", "regression dense", "class csr"):
        five, ten = fits[f"{name}/5"], fits[f"{name}/10"]
        assert np.asarray(five["local"]).any(), name
        # Each cell adds its trees' terms in tree order whatever the batches.
        assert five["local"] == ten["local"], name
        assert five["overall"] == ten["overall"], name
