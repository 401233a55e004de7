"""Built-in datasets against the published data in tests/data."""
import re
from pathlib import Path

import numpy as np
import pytest

import Kavtide as k

DATA = Path(__file__).resolve().parent.parent / "data"

# Rows in which the library's wine data differs from the published values.
WINE_OWN_ROWS = {
    40: [13.56, 1.71, 2.31, 16.2, 117, 3.15, 3.29, 0.28, 2.14, 6.13, 0.79, 3.5, 1120],
    102: [12.34, 2.45, 2.46, 21, 98, 2.56, 2.11, 0.34, 1.31, 2.93, 0.85, 1.6, 515],
    135: [12.6, 2.46, 2.2, 18.5, 94, 1.3, 0.61, 0.66, 1.63, 5.3, 0.74, 1.19, 525],
    144: [12.25, 3.88, 2.2, 18.5, 112, 1.48, 0.85, 0.56, 1.95, 2.5, 1.07, 2.65, 570],
}


def published(name):
    table = np.loadtxt(DATA / f"{name}.csv", delimiter=",", skiprows=1)
    return table[:, :-1].astype(np.float32), table[:, -1].astype(np.int32)


@pytest.mark.parametrize(
    "load, shape, counts",
    [(k.load_iris, (150, 4), [50, 50, 50]), (k.load_wine, (178, 13), [59, 71, 48])],
)
def test_shapes_types_and_classes(load, shape, counts):
    X, y = load()
    assert X.shape == shape and y.shape == (shape[0],)
    assert X.dtype == np.float32 and y.dtype == np.int32
    assert X.flags.c_contiguous and X.flags.owndata and y.flags.owndata
    assert np.bincount(y).tolist() == counts
    assert np.all(np.diff(y) >= 0)  # sorted by class


def test_iris_is_fishers_table():
    X, y = k.load_iris()
    ref_X, ref_y = published("iris")
    np.testing.assert_array_equal(X, ref_X)
    np.testing.assert_array_equal(y, ref_y)
    np.testing.assert_array_equal(X[0], np.float32([5.1, 3.5, 1.4, 0.2]))
    np.testing.assert_array_equal(X[-1], np.float32([5.9, 3.0, 5.1, 1.8]))
    np.testing.assert_array_equal(X[34], np.float32([4.9, 3.1, 1.5, 0.2]))
    np.testing.assert_array_equal(X[37], np.float32([4.9, 3.6, 1.4, 0.1]))


def test_wine_is_published_data_except_own_rows():
    X, y = k.load_wine()
    ref_X, ref_y = published("wine")
    np.testing.assert_array_equal(y, ref_y)
    np.testing.assert_array_equal(
        X[0], np.float32([14.23, 1.71, 2.43, 15.6, 127, 2.8, 3.06, 0.28, 2.29, 5.64, 1.04, 3.92, 1065])
    )
    own = sorted(WINE_OWN_ROWS)
    for row in own:
        np.testing.assert_array_equal(X[row], np.float32(WINE_OWN_ROWS[row]))
        assert not np.array_equal(X[row], ref_X[row])
    keep = np.setdiff1d(np.arange(178), own)
    np.testing.assert_array_equal(X[keep], ref_X[keep])


def test_wine_help_names_the_rows_that_differ_from_the_published_data():
    X, _ = k.load_wine()
    ref_X, _ = published("wine")
    differ = np.flatnonzero(np.any(X != ref_X, axis=1)).tolist()
    named = re.search(r"Rows ([\d, and]+)\s+\(counting from 0\)", k.load_wine.__doc__).group(1)
    assert [int(r) for r in re.findall(r"\d+", named)] == differ


@pytest.mark.parametrize("load", [k.load_iris, k.load_wine])
def test_each_call_returns_new_arrays(load):
    X1, y1 = load()
    X2, y2 = load()
    X1[:] = -1
    y1[:] = -1
    assert X2.min() >= 0 and y2.min() == 0
