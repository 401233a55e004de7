"""Fixtures shared by the Python tests."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import Kavtide

DATA = Path(__file__).resolve().parents[1] / "data"

# True when the module under test is a stand-in build (build/py-standin), whose
# GPU paths run on the CPU stand-in device.
STANDIN = bool(getattr(Kavtide, "_standin_device", False))


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "gpu: exercises a GPU path; runs only against the stand-in module build")


def pytest_collection_modifyitems(config, items):
    if STANDIN:
        return
    skip = pytest.mark.skip(reason="GPU test: run it against the stand-in module (scripts/test.sh)")
    for item in items:
        if "gpu" in item.keywords:
            item.add_marker(skip)


@pytest.fixture
def standin_run():
    """Runs Python code in a fresh interpreter with stand-in controls, e.g.
    standin_run(code, DEVICES=0, FAIL_MALLOC=3) sets KAV_STANDIN_DEVICES and
    KAV_STANDIN_FAIL_MALLOC: the stand-in reads them once, when it starts."""
    def run(code, **controls):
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
