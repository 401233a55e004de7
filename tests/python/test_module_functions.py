"""Module functions: confusion matrix and the GPU utilities (no usable device here)."""

import numpy as np
import pytest

import Kavtide as kav


@pytest.mark.parametrize(
    "y_true, y_pred, expected",
    [
        ([0, 1, 2, 2], [0, 2, 2, 1], [[1, 0, 0], [0, 0, 1], [0, 1, 1]]),
        # Every pair counts: rows and columns run from the smallest negative
        # label (else 0) to the largest, here -1 .. 3.
        ([0, -1, 3], [0, 1, -1], [[0, 0, 1, 0, 0], [0, 1, 0, 0, 0], [0] * 5, [0] * 5,
                                  [1, 0, 0, 0, 0]]),
        ([-1, 1, 1], [1, -1, 1], [[0, 0, 1], [0, 0, 0], [1, 0, 1]]),
        ([-1, -2], [-3, -1], [[0, 0, 0], [0, 0, 1], [1, 0, 0]]),
        # A negative prediction past the end of y_true does not widen it.
        ([1, 1], [1, 0, -5], [[0, 0], [1, 1]]),
        ([], [], np.zeros((0, 0), int)),
        # Extra predictions are ignored.
        ([1, 1], [1, 0, 5, 7], [[0, 0], [1, 1]]),
        # Floats are truncated by the int32 conversion.
        (np.array([0.9, 1.7]), np.array([1.2, 1.0]), [[0, 1], [0, 1]]),
    ],
)
def test_confusion_matrix(y_true, y_pred, expected):
    cm = kav.confusion_matrix(np.asarray(y_true), np.asarray(y_pred))
    assert cm.dtype == np.int32
    assert np.array_equal(cm, np.asarray(expected))


def test_confusion_matrix_matches_counting_reference():
    rng = np.random.default_rng(3)
    y_true = rng.integers(0, 5, 300).astype(np.int32)
    y_pred = rng.integers(0, 5, 300).astype(np.int32)
    expected = np.zeros((5, 5), np.int32)
    np.add.at(expected, (y_true, y_pred), 1)
    assert np.array_equal(kav.confusion_matrix(y_true, y_pred), expected)
    # Strided views are read element by element.
    assert np.array_equal(kav.confusion_matrix(y_true[::2], y_pred[::2]), kav.confusion_matrix(y_true[::2].copy(), y_pred[::2].copy()))


def test_confusion_matrix_rejects_bad_input():
    with pytest.raises(ValueError, match="^array has incorrect number of dimensions: 2; expected 1$"):
        kav.confusion_matrix(np.zeros((2, 2), np.int32), np.zeros(4, np.int32))
    with pytest.raises(ValueError, match="^array has incorrect number of dimensions: 2; expected 1$"):
        kav.confusion_matrix(np.zeros(4, np.int32), np.zeros((2, 2), np.int32))
    with pytest.raises(ValueError, match="y_pred has 2 elements, fewer than the 3 of y_true"):
        kav.confusion_matrix(np.zeros(3, np.int32), np.zeros(2, np.int32))
    with pytest.raises(TypeError):
        kav.confusion_matrix(np.zeros(3, np.int32))


def test_gpu_utilities_without_a_device(capsys):
    for _ in range(2):
        assert kav.cuda_is_available() is False
        assert kav.check_gpu_memory(1) is False
        assert kav.check_gpu_memory(0) is False
        assert kav.print_gpu_memory_status() is None
        assert kav.gpu_cleanup() is None
        assert kav.clear_gpu_cache() is None
        assert kav.reset_cuda_device() is None
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("arg", [-1, 1.5, "1", None])
def test_check_gpu_memory_argument(arg):
    with pytest.raises(TypeError):
        kav.check_gpu_memory(arg)
    with pytest.raises(TypeError):
        kav.check_gpu_memory()


def test_load_missing_file(tmp_path):
    path = tmp_path / "nothing.kav"
    with pytest.raises(RuntimeError, match="^Cannot open file for reading: "):
        kav.load(str(path))
    # A pathlib.Path is a path like its text.
    with pytest.raises(RuntimeError, match="^Cannot open file for reading: .*nothing.kav: No such file or directory$"):
        kav.load(path)
    with pytest.raises(TypeError):
        kav.load(3)
