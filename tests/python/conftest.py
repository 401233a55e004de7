"""Fixtures shared by the Python tests."""

import os
import subprocess
import sys
from pathlib import Path

# Worker threads that spin between calls burn every core through the many
# tiny calls here: OpenMP regions (k-means on a few hundred points, small
# fits) and OpenBLAS calls (eigensolvers on a few hundred rows take seconds
# of CPU on many threads, milliseconds on one). Set before either runtime
# loads, and inherited by child interpreters; no test measures speed, and
# results through BLAS are compared with tolerances.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import pytest  # noqa: E402

import Kavtide  # noqa: E402

DATA = Path(__file__).resolve().parents[1] / "data"

# True when the module under test is a stand-in build (build/standin), whose
# GPU paths run on the CPU stand-in device.
STANDIN = bool(getattr(Kavtide, "_standin_device", False))

# GPU tests run against the stand-in module, or against a CUDA build on a
# machine with a usable device.
DEVICE = STANDIN or Kavtide.cuda_is_available()


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "gpu: exercises a GPU path; runs against the stand-in module, or on a "
                   "machine with a CUDA device")


def pytest_collection_modifyitems(config, items):
    if DEVICE:
        return
    skip = pytest.mark.skip(reason="GPU test: needs a CUDA device or the stand-in module "
                                   "(scripts/test.sh)")
    for item in items:
        if "gpu" in item.keywords:
            item.add_marker(skip)


@pytest.fixture
def device_counts():
    """Checks that the code in its block ran on the device and left nothing
    allocated there: `with device_counts(): est.fit(X, y)`. On a real device,
    where no counters exist, it only runs the block."""
    import contextlib

    @contextlib.contextmanager
    def check():
        if not STANDIN:
            yield
            return
        before = Kavtide._standin_counters()
        yield
        after = Kavtide._standin_counters()
        assert after["launches"] > before["launches"], "nothing ran on the device"
        assert after["live_allocations"] == before["live_allocations"], "device memory leaked"
    return check


@pytest.fixture
def standin_run():
    """Runs Python code in a fresh interpreter with stand-in controls, e.g.
    standin_run(code, DEVICES=0, FAIL_MALLOC=3) sets KAV_STANDIN_DEVICES and
    KAV_STANDIN_FAIL_MALLOC: the stand-in reads them once, when it starts.
    Without controls the code also runs on a real device; with them the test
    needs the stand-in module."""
    def run(code, **controls):
        if controls and not STANDIN:
            pytest.skip("needs the stand-in device's controls")
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        env.update({f"KAV_STANDIN_{name}": str(value) for name, value in controls.items()})
        return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                              text=True, timeout=600)
    return run


def load_iris():
    """Iris from the reference CSV, read independently of Kavtide.load_iris."""
    table = np.loadtxt(DATA / "iris.csv", delimiter=",", skiprows=1, dtype=np.float32)
    return np.ascontiguousarray(table[:, :4]), table[:, 4].astype(np.int32)


# Module scope: each test file gets its own arrays, so a test that writes into
# them cannot leak into another file.
@pytest.fixture(scope="module")
def iris():
    return load_iris()
