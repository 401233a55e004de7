"""Dense forests grown batch by batch on the stand-in device."""

import numpy as np
import pytest

import Kavtide

pytestmark = pytest.mark.gpu


def friedman(n=300, seed=3):
    rng = np.random.default_rng(seed)
    X = rng.uniform(size=(n, 10)).astype(np.float32)
    y = (10 * np.sin(np.pi * X[:, 0] * X[:, 1]) + 20 * (X[:, 2] - 0.5) ** 2 + 10 * X[:, 3]
         + 5 * X[:, 4] + rng.normal(size=n)).astype(np.float32)
    return X, y


def five_levels(n=240, seed=11):
    rng = np.random.default_rng(seed)
    level = rng.integers(0, 5, size=n)
    X = np.column_stack([level, rng.uniform(size=n), rng.uniform(size=n)]).astype(np.float32)
    return X, np.isin(level, [1, 3]).astype(np.int32)


def fit(cls, X, y=None, **kw):
    est = cls(ntree=30, batch_size=10, iseed=12345, show_progress=False, **kw)
    if y is None:
        est.fit(X)
    else:
        est.fit(X, y)
    return est


def test_estimators_grow_on_the_device_as_well_as_on_the_cpu(iris, device_counts):
    X, y = iris
    assert Kavtide.cuda_is_available()
    with device_counts():
        gpu = fit(Kavtide.RandomForestClassifier, X, y, use_gpu=True)
    cpu = fit(Kavtide.RandomForestClassifier, X, y, use_gpu=False)
    assert gpu.get_oob_error() < 0.10
    assert abs(gpu.get_oob_error() - cpu.get_oob_error()) <= 0.05

    Xr, yr = friedman()
    with device_counts():
        gpu_mse = fit(Kavtide.RandomForestRegressor, Xr, yr, use_gpu=True).get_oob_mse()
    cpu_mse = fit(Kavtide.RandomForestRegressor, Xr, yr, use_gpu=False).get_oob_mse()
    assert abs(gpu_mse - cpu_mse) <= 0.25 * cpu_mse

    with device_counts():
        unsup = fit(Kavtide.RandomForestUnsupervised, X, use_gpu=True)
    assert 0.0 <= unsup.get_oob_error() < 0.5


def test_categorical_feature_on_the_device():
    X, y = five_levels()
    est = fit(Kavtide.RandomForestClassifier, X, y, use_gpu=True, categorical_features=[0])
    assert est.get_oob_error() < 0.05
    assert np.array_equal(est.predict(X[:20]), y[:20])


# The one-class fit trains on the CPU (after the device probe), so the fifth
# device allocation falls inside the second, two-class fit.
FAILED_SECOND_FIT = """
import numpy as np, Kavtide as k
rng = np.random.default_rng(0)
X = rng.normal(size=(80, 4)).astype(np.float32)
est = k.RandomForestClassifier(ntree=6, batch_size=3, use_gpu=True, show_progress=False)
est.fit(X, np.zeros(80, dtype=np.int32))
before = est.predict(X)
try:
    est.fit(X, (X[:, 0] > 0).astype(np.int32))
    print("second fit succeeded")
except RuntimeError as e:
    print("RuntimeError", "GPU tree growing failed" in str(e))
print("kept", np.array_equal(est.predict(X), before), est.get_n_classes())
"""


def test_failed_device_fit_raises_and_keeps_the_previous_forest(standin_run):
    result = standin_run(FAILED_SECOND_FIT, DEVICES=1, FAIL_MALLOC=5)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-2:] == ["RuntimeError True", "kept True 1"]


# An exact fit's first launches sort the value ranks: a refused one left the
# rows unset, and the ranks were scattered to their offsets.
EXACT_FIT = """
import numpy as np, Kavtide as k
rng = np.random.default_rng(0)
X = rng.normal(size=(1000, 1)).astype(np.float32)
est = k.RandomForestClassifier(ntree=2, use_gpu=True, use_histogram=False, show_progress=False)
try:
    est.fit(X, (X[:, 0] > 0).astype(np.int32))
    print("fitted")
except RuntimeError as e:
    print(e)
"""


@pytest.mark.parametrize("launch, step", [(1, "presorted order"), (2, "presorted order"),
                                          (3, "generator states")])
def test_refused_launch_of_an_exact_fit_raises_naming_the_step(standin_run, launch, step):
    result = standin_run(EXACT_FIT, DEVICES=1, FAIL_LAUNCH=launch)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == (
        f"GPU tree growing failed ({step}): too many resources requested for launch")


@pytest.mark.parametrize("classes, sparse, on_device", [
    (40, False, False), (40, True, False), (1, False, False), (32, False, True),
])
def test_class_counts_the_device_cannot_grow_train_on_the_cpu_and_say_why(
        capfd, classes, sparse, on_device):
    import scipy.sparse

    rng = np.random.default_rng(4)
    y = np.arange(320, dtype=np.int32) % classes
    X = (y[:, None] + rng.normal(scale=0.2, size=(320, 3))).astype(np.float32)
    capfd.readouterr()
    est = Kavtide.RandomForestClassifier(ntree=5, batch_size=5, iseed=1, show_progress=False,
                                         use_gpu=True)
    est.fit(scipy.sparse.csr_matrix(X) if sparse else X, y)
    said = [line for line in capfd.readouterr().err.splitlines()
            if "GPU classification handles 2 to 32 classes" in line]
    if on_device:
        assert said == []
    else:
        assert said == [f"GPU classification handles 2 to 32 classes; these labels have "
                        f"{classes}, so the forest trains on the CPU"]


# The reports come with show_progress=True (the default); without tqdm no
# bar comes with them.
AFTER_TRAINING = """
import sys
sys.modules["tqdm"] = None
import numpy as np, Kavtide as k
rng = np.random.default_rng(1)
X = rng.normal(size=(120, 4)).astype(np.float32)
y = (X[:, 0] > 0).astype(np.int32)
for cls, target in ((k.RandomForestClassifier, y), (k.RandomForestRegressor, X[:, 1].copy())):
    cls(ntree=4, use_gpu=True).fit(X, target)
    print("--")
k.RandomForestUnsupervised(ntree=4, use_gpu=True).fit(X)
print("--")
"""


def test_memory_status_after_a_device_fit(standin_run):
    result = standin_run(AFTER_TRAINING, FREE_MB=2048)
    assert result.returncode == 0, result.stderr
    classifier, regressor, unsupervised, _ = result.stdout.split("--\n")
    for out in (classifier, regressor):
        block = out[out.index("\n🚀 GPU MEMORY STATUS (After Training):\n"):].splitlines()[1:]
        assert block[:3] == ["🚀 GPU MEMORY STATUS (After Training):", "=" * 50, "📊 GPU Memory:"]
        assert block[3] == "   Total: 2.0 GB"
        available, used = (float(line.split()[1]) for line in block[4:6])
        assert block[4].startswith("   Available: ") and block[5].startswith("   Used: ")
        assert abs(available + used - 2.0) <= 0.1
        assert block[6].startswith("   Usage: ") and block[6].endswith("%")
    assert "GPU MEMORY STATUS" not in unsupervised


TIGHT_MEMORY_REPORT = """
import sys
sys.modules["tqdm"] = None
import numpy as np, Kavtide as k
rng = np.random.default_rng(2)
X = rng.normal(size=(200, 4)).astype(np.float32)
y = (X[:, 0] > 0).astype(np.int32)
k.RandomForestClassifier(ntree=20, maxnode=30000, compute_importance=False, use_gpu=True).fit(X, y)
"""


def test_start_report_gives_the_batch_size_the_fit_takes(standin_run):
    # 16 MB free hold a few trees of 30000 node slots, not the device's
    # automatic 20: the report says the lowered size the fit takes.
    result = standin_run(TIGHT_MEMORY_REPORT, FREE_MB=16)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    reported = [int(line.split("=")[1].split()[0]) for line in lines
                if line.startswith("GPU batch_size=")]
    scaled = [int(line.split("= ")[1].split()[0]) for line in lines
              if "Auto-scaling: Selected batch size" in line]
    assert len(reported) == 1 and scaled == reported
    assert 1 <= reported[0] < 20


def test_exact_fits_past_one_blocks_sort_warn_on_a_watchdog_card(standin_run):
    # A small exact fit is quiet on such a card; past one block's sort of a
    # root the fit warns, naming the binned route (as an error here, which
    # stops it before any growth). An unsupervised fit of 1.8M rows grows on
    # 3.6M real and synthetic rows, past that sort, though its real rows
    # alone are not (a fit that did not warn would stop at once all the
    # same: its proximity matrix of 3.6M rows is refused before growth).
    code = """
import warnings
import numpy as np
import Kavtide
warnings.simplefilter("error")
def fit(rows, unsupervised=False, **kw):
    X = np.arange(rows, dtype=np.float32).reshape(-1, 1)
    if unsupervised:
        X = np.column_stack([X[:, 0], -X[:, 0]])
        Kavtide.RandomForestUnsupervised(ntree=2, use_gpu=True, show_progress=False,
                                         **kw).fit(X)
        return
    y = (np.arange(rows) % 2).astype(np.int32)
    Kavtide.RandomForestClassifier(ntree=2, use_gpu=True, show_progress=False, **kw).fit(X, y)
fit(150, use_histogram=False)
fit(150, unsupervised=True, use_histogram=False)
for rows, unsupervised in ((4_000_000, False), (1_800_000, True)):
    try:
        fit(rows, unsupervised, use_histogram=False)
    except UserWarning as w:
        print("warned:", w)
"""
    run = standin_run(code, WATCHDOG=1, SM=108)
    assert run.returncode == 0, run.stderr
    warned = [line for line in run.stdout.splitlines() if line.startswith("warned: ")]
    assert len(warned) == 2, run.stdout
    for line in warned:
        assert line.startswith("warned: use_histogram=False on a GPU whose kernels have a "
                               "run-time limit")
        assert "use_histogram=True" in line
    assert "3600000 rows (real and synthetic)" in warned[1]
