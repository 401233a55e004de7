"""Fixtures shared by the Python tests."""

from pathlib import Path

import numpy as np
import pytest

DATA = Path(__file__).resolve().parents[1] / "data"


def load_iris():
    """Iris from the reference CSV, read independently of Kavtide.load_iris."""
    table = np.loadtxt(DATA / "iris.csv", delimiter=",", skiprows=1, dtype=np.float32)
    return np.ascontiguousarray(table[:, :4]), table[:, 4].astype(np.int32)


# Module scope: each test file gets its own arrays, so a test that writes into
# them cannot leak into another file.
@pytest.fixture(scope="module")
def iris():
    return load_iris()
