"""Saving models from Python and reading them back with load()."""

import errno
import os
import pickle
import struct

import numpy as np
import pytest

import Kavtide as kav


@pytest.fixture(scope="module")
def clf(iris):
    X, y = iris
    model = kav.RandomForestClassifier(
        ntree=20,
        compute_local_importance=True,
        compute_proximity_importance=True,
        compute_leaf_assignments=True,
        show_progress=False,
    )
    model.fit(X, y * 3 + 1)
    return model


@pytest.fixture(scope="module")
def saved(clf, tmp_path_factory):
    path = tmp_path_factory.mktemp("models") / "clf.kav"
    clf.save(str(path))
    return path


def test_loaded_classifier_matches_estimator(clf, saved, iris):
    X, _ = iris
    model = kav.load(str(saved))
    assert type(model).__name__ == "LoadedModel"
    for rows in (X, X[:37], X[::-1]):
        predicted = model.predict(rows)
        assert predicted.dtype == np.int32
        assert np.array_equal(predicted, clf.predict(rows))
        assert np.array_equal(model.predict_proba(rows), clf.predict_proba(rows))
    assert (model.get_n_samples(), model.get_n_features(), model.get_n_classes()) == (150, 4, 3)
    assert model.get_n_trees() == 20
    assert model.get_task_type() == kav.TaskType.CLASSIFICATION
    assert model.get_oob_error() == clf.get_oob_error()
    for method in (
        "feature_importances_",
        "get_local_importance",
        "get_local_proximity_importance",
        "get_proximity_importance",
        "get_overall_proximity_importance",
    ):
        assert np.array_equal(getattr(model, method)(), getattr(clf, method)()), method


def test_loaded_similarity_queries(clf, saved):
    model = kav.load(str(saved))
    leaves = clf.get_leaf_assignments()
    idx, sim = model.get_top_k_similar(10)
    assert len(idx) == 5 and 10 not in idx
    reference = (leaves == leaves[:, [10]]).mean(axis=0)
    np.testing.assert_allclose(sim, reference[idx], rtol=1e-6)
    np.testing.assert_allclose(sim[0], np.delete(reference, 10).max(), rtol=1e-6)
    explained = model.get_top_k_similar_with_explanations(10)
    expected = clf.get_top_k_similar_with_explanations(10)
    for got, want in zip(explained, expected):
        assert np.array_equal(got, want)
    assert len(model.get_top_k_similar(0, 1000)[0]) == 149
    with pytest.raises(IndexError, match="^sample_idx 150 is out of range: the model has 150 training "
                                         "samples, so it must be from 0 to 149$"):
        model.get_top_k_similar(150)
    with pytest.raises(ValueError):
        model.get_top_k_similar(0, -1)


def test_loaded_model_without_leaves(iris, tmp_path):
    X, y = iris
    est = kav.RandomForestClassifier(ntree=5, show_progress=False)
    est.fit(X, y)
    est.save(str(tmp_path / "m.kav"))
    model = kav.load(str(tmp_path / "m.kav"))
    message = "^Leaf assignments required. Set compute_leaf_assignments=True when creating the model.$"
    with pytest.raises(RuntimeError, match=message):
        model.get_top_k_similar(0)
    with pytest.raises(RuntimeError, match=message):
        model.get_top_k_similar_with_explanations(0)


def test_loaded_regressor(iris, tmp_path):
    X, _ = iris
    est = kav.RandomForestRegressor(ntree=15, show_progress=False)
    est.fit(X[:, :3], X[:, 3].copy())
    est.save(str(tmp_path / "r.kav"))
    model = kav.load(str(tmp_path / "r.kav"))
    values = model.predict(X=X[:, :3])
    assert values.dtype == np.float32
    assert np.array_equal(values, est.predict(X[:, :3]))
    assert np.array_equal(model.predict_regression(X[:, :3]), values)
    assert model.get_task_type() == kav.TaskType.REGRESSION


def test_save_of_loaded_model_is_byte_identical(saved, tmp_path):
    again = tmp_path / "again.kav"
    kav.load(str(saved)).save(str(again))
    assert again.read_bytes() == saved.read_bytes()


def test_loaded_model_has_no_constructor():
    with pytest.raises(TypeError):
        kav.LoadedModel()


@pytest.fixture(scope="module")
def saved_regressor(iris, tmp_path_factory):
    X, _ = iris
    est = kav.RandomForestRegressor(ntree=5, show_progress=False)
    est.fit(X, X[:, 3].copy())
    path = tmp_path_factory.mktemp("regressor") / "r.kav"
    est.save(str(path))
    return path


@pytest.mark.parametrize("method", ["predict", "predict_proba", "predict_regression"])
def test_loaded_prediction_checks_shape(saved, saved_regressor, method):
    model = kav.load(str(saved_regressor if method == "predict_regression" else saved))
    with pytest.raises(RuntimeError, match="X must be 2-dimensional"):
        getattr(model, method)(np.zeros(4, np.float32))
    with pytest.raises(RuntimeError, match="X has 2 features, but the model was fitted with 4"):
        getattr(model, method)(np.zeros((3, 2), np.float32))


# --- damaged files -------------------------------------------------------------


def first_vector_offset(data: bytes) -> int:
    """Offset of the first vector count (tnodewt_) in a model file."""
    pos = 8 + 11 * 4 + 4 + 7  # magic, version, counts, task, flags
    for _ in range(2):  # variant, importance_method
        (length,) = struct.unpack_from("<Q", data, pos)
        pos += 8 + length
    pos += 4 + 1 + 1 + 4 + 4 + 4 + 1 + 4 + 4 + 1 + 4 + 4 + 4 + 1 + 4 + 4 + 4 + 4 + 4
    return pos + 1  # is_sparse_


def test_first_vector_offset_is_right(saved):
    # tnodewt_ and nodepred_ both hold ntree x maxnode values.
    data = saved.read_bytes()
    pos = first_vector_offset(data)
    (count,) = struct.unpack_from("<Q", data, pos)
    (following,) = struct.unpack_from("<Q", data, pos + 8 + 4 * count)
    assert count > 0 and count % 20 == 0 and following == count


@pytest.mark.parametrize(
    "damage, message",
    [
        (lambda d: None, "Cannot open file for reading: "),
        (lambda d: b"XXXX" + d[4:], "Invalid KAV model file (bad magic number): "),
        (lambda d: d[:3], "Invalid KAV model file (bad magic number): "),
        (lambda d: d[: len(d) // 2], "Error reading from file: "),
        (lambda d: d[:-1], "Error reading from file: "),
    ],
)
def test_unreadable_files(saved, tmp_path, damage, message):
    path = tmp_path / "damaged.kav"
    content = damage(saved.read_bytes())
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(RuntimeError) as err:
        kav.load(str(path))
    assert str(err.value).startswith(message + str(path))


@pytest.mark.parametrize("new_count", [lambda c: c + 1, lambda c: c * 1000, lambda c: 2**40, lambda c: 2**63 + 5])
def test_enlarged_count_is_a_clear_error(saved, tmp_path, new_count):
    data = bytearray(saved.read_bytes())
    pos = first_vector_offset(bytes(data))
    (count,) = struct.unpack_from("<Q", data, pos)
    struct.pack_into("<Q", data, pos, new_count(count) % 2**64)
    path = tmp_path / "enlarged.kav"
    path.write_bytes(bytes(data))
    with pytest.raises((RuntimeError, ValueError, MemoryError)):
        kav.load(str(path))


def rewrite_vector(data: bytes, values: np.ndarray, keep: int) -> bytes:
    """Shortens the first stored vector holding exactly `values` to its first `keep` entries."""
    stored = struct.pack("<Q", len(values)) + values.tobytes()
    at = data.find(stored)
    assert at >= 0
    shorter = struct.pack("<Q", keep) + values[:keep].tobytes()
    return data[:at] + shorter + data[at + len(stored) :]


@pytest.mark.parametrize(
    "member, call",
    [
        ("importance", lambda m: m.feature_importances_()),
        ("leaves", lambda m: m.get_top_k_similar(3)),
        ("leaves", lambda m: m.get_top_k_similar_with_explanations(3)),
        ("leaves", lambda m: m.compute_outlier_scores()),
        ("leaves", lambda m: m.compute_outliers()),
        ("proximity_importance", lambda m: m.get_overall_proximity_importance()),
        ("proximity_importance", lambda m: m.get_top_k_similar_with_explanations(3)),
    ],
)
def test_short_stored_vectors_are_refused(clf, saved, tmp_path, member, call):
    values = {
        "importance": clf.feature_importances_(),
        "leaves": clf.get_leaf_assignments().ravel(),
        "proximity_importance": clf.get_local_proximity_importance().ravel(),
    }[member]
    path = tmp_path / "short.kav"
    path.write_bytes(rewrite_vector(saved.read_bytes(), values, len(values) // 2))
    try:
        model = kav.load(str(path))
    except RuntimeError:
        return  # refused while reading: just as good
    with pytest.raises(RuntimeError, match="holds .* values, expected"):
        call(model)


def test_overall_proximity_importance_keeps_every_sample(clf, saved, tmp_path):
    # One large term first: a float32 running sum would round every later 1.0 away.
    def stored(values):
        return struct.pack("<Q", values.size) + values.tobytes()

    local = clf.get_local_proximity_importance()
    large = np.ones_like(local)
    large[0] = 2.0**25
    data = saved.read_bytes()
    assert data.count(stored(local)) == 1
    path = tmp_path / "large.kav"
    path.write_bytes(data.replace(stored(local), stored(large)))
    overall = kav.load(str(path)).get_overall_proximity_importance()
    assert np.array_equal(overall, np.full(4, (2.0**25 + 149) / 150, dtype=np.float32))


# --- file names, and the reasons of failures ------------------------------------


def test_longest_names_save_and_load(saved, tmp_path):
    # The temporary file's name does not grow with the target's.
    model = kav.load(str(saved))
    for length in (244, 250, 255):
        path = tmp_path / ("m" * length)
        model.save(str(path))
        assert path.read_bytes() == saved.read_bytes()
        assert kav.load(str(path)).get_n_trees() == 20
        path.unlink()
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "target, reason",
    [("missing/m.kav", "No such file or directory"), ("n" * 256, "File name too long")],
)
def test_save_errors_name_the_reason(saved, tmp_path, target, reason):
    path = tmp_path / target
    with pytest.raises(RuntimeError) as err:
        kav.load(str(saved)).save(str(path))
    assert str(err.value) == f"Cannot open file for writing: {path}: {reason}"
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "operation, target, code, kind",
    [
        ("save", "missing/m.kav", errno.ENOENT, FileNotFoundError),
        ("load", "missing.kav", errno.ENOENT, FileNotFoundError),
        ("load", ".", errno.EISDIR, IsADirectoryError),
        ("save", "n" * 256, errno.ENAMETOOLONG, None),  # OSError has no subclass for it
        ("load", "/dev/null", None, None),
    ],
)
def test_file_failures_are_os_errors_that_are_still_runtime_errors(clf, tmp_path, operation,
                                                                   target, code, kind):
    path = tmp_path / target
    call = (lambda: clf.save(str(path))) if operation == "save" else (lambda: kav.load(str(path)))
    with pytest.raises(kav.ModelFileError) as err:
        call()
    error = err.value
    assert isinstance(error, OSError) and isinstance(error, RuntimeError)
    # OSError's own subclass for the errno, as open() would raise.
    others = [c for c in OSError.__subclasses__() if c is not kav.ModelFileError]
    assert [c for c in others if isinstance(error, c)] == ([kind] if kind else [])
    verb = "writing" if operation == "save" else "reading"
    assert str(error).startswith(f"Cannot open file for {verb}: {path}")
    assert (error.errno, error.filename) == (code, str(path))
    assert error.strerror == (os.strerror(code) if code else None)
    # A worker process hands it back whole.
    again = pickle.loads(pickle.dumps(error))
    assert (type(again), str(again), again.errno, again.filename) == (
        type(error), str(error), error.errno, error.filename)


def test_damaged_contents_stay_runtime_errors(saved, tmp_path):
    path = tmp_path / "damaged.kav"
    path.write_bytes(saved.read_bytes()[:-1])
    with pytest.raises(RuntimeError) as err:
        kav.load(str(path))
    assert not isinstance(err.value, OSError)


def test_save_into_a_read_only_folder_names_the_reason():
    # Run as a user without write permission there (root has it everywhere).
    import os
    import subprocess
    import sys

    code = (
        "import os, tempfile, Kavtide as k\n"
        "folder = tempfile.mkdtemp()\n"
        "os.chmod(folder, 0o555)\n"
        "m = k.RandomForestClassifier(ntree=2, show_progress=False)\n"
        "m.fit(*k.load_iris())\n"
        "try:\n"
        "    m.save(os.path.join(folder, 'm.kav'))\n"
        "except PermissionError as e:\n"
        "    print(isinstance(e, k.ModelFileError), e)\n"
        "os.chmod(folder, 0o755)\n"
        "os.rmdir(folder)\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    user = {"user": 65534} if os.geteuid() == 0 else {}
    try:
        proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                              text=True, timeout=120, **user)
    except PermissionError:
        pytest.skip("cannot run as another user")
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip().startswith("True Cannot open file for writing: ")
    assert proc.stdout.strip().endswith("/m.kav: Permission denied")
