"""DataFrame input: a model fitted on one keeps its column names and refuses
new rows whose names or order differ; NumPy input stays positional."""

import numpy as np
import pytest

import Kavtide as kav

pd = pytest.importorskip("pandas")

NAMES = ["a", "b", "c"]


@pytest.fixture(scope="module")
def frame():
    rng = np.random.default_rng(3)
    X = pd.DataFrame(rng.random((120, 3)).astype(np.float32), columns=NAMES)
    y = (X["a"] > 0.5).astype(np.int32).to_numpy()
    return X, y


def fitted(cls, X, y, **kwargs):
    est = cls(ntree=8, show_progress=False, compute_leaf_assignments=True, **kwargs)
    if cls is kav.RandomForestUnsupervised:
        est.fit(X)
    else:
        est.fit(X, y.astype(np.float32) if cls is kav.RandomForestRegressor else y)
    return est


@pytest.fixture(scope="module")
def models(frame):
    X, y = frame
    return {cls: fitted(cls, X, y) for cls in (kav.RandomForestClassifier, kav.RandomForestRegressor,
                                              kav.RandomForestUnsupervised)}


QUERIES = [
    (kav.RandomForestClassifier, lambda m, X: m.predict(X)),
    (kav.RandomForestClassifier, lambda m, X: m.predict_proba(X)),
    (kav.RandomForestClassifier, lambda m, X: m.predict_leaf_assignments(X)),
    (kav.RandomForestClassifier, lambda m, X: m.predict_top_k_similar(X, k=3)),
    (kav.RandomForestRegressor, lambda m, X: m.predict(X)),
    (kav.RandomForestRegressor, lambda m, X: m.predict_top_k_similar(X, k=3)),
    (kav.RandomForestUnsupervised, lambda m, X: m.predict_proba(X)),
]
QUERY_IDS = ["clf-predict", "clf-proba", "clf-leaves", "clf-top-k", "reg-predict", "reg-top-k",
             "unsup-proba"]


def same(a, b):
    for x, y in zip(a, b) if isinstance(a, tuple) else [(a, b)]:
        np.testing.assert_array_equal(x, y)


@pytest.mark.parametrize("cls, query", QUERIES, ids=QUERY_IDS)
def test_queries_refuse_other_columns_and_take_the_fitted_ones(models, frame, cls, query):
    X, _ = frame
    model = models[cls]
    assert list(model.feature_names_in_) == NAMES
    rows = X.iloc[:10]
    same(query(model, rows), query(model, rows.to_numpy()))
    # NumPy rows stay positional, whatever the fit had.
    query(model, rows.to_numpy()[:, ::-1].copy())
    with pytest.raises(ValueError, match="^X has column 'c' at position 0 where the fit had 'a'"):
        query(model, rows[["c", "b", "a"]])


@pytest.mark.parametrize(
    "columns, message",
    [
        (["a", "c", "b"], "X has column 'c' at position 1 where the fit had 'b'"),
        (["a", "b", "z"], "X has column 'z' at position 2 where the fit had 'c'"),
        (["a", "b"], "X has no column at position 2 where the fit had 'c'"),
        (["a", "b", "c", "d"], "X has column 'd' at position 3 where the fit had none (it had 3 columns)"),
    ],
)
def test_the_first_mismatch_is_named(models, frame, columns, message):
    X, _ = frame
    rows = X.iloc[:5].assign(z=1.0, d=2.0)[columns]
    with pytest.raises(ValueError) as info:
        models[kav.RandomForestClassifier].predict(rows)
    assert str(info.value).startswith(message + ": ")
    assert "X[model.feature_names_in_]" in str(info.value)


@pytest.mark.parametrize(
    "refit, names",
    [
        (lambda m, X, y: m.fit(X.to_numpy(), y), None),
        (lambda m, X, y: m.fit(X.set_axis([0, 1, 2], axis=1), y), None),
        (lambda m, X, y: m.fit(X.set_axis(["a", 1, "c"], axis=1), y), None),
        (lambda m, X, y: m.fit(X.rename(columns={"a": "x"}), y), ["x", "b", "c"]),
    ],
    ids=["numpy", "int-names", "mixed-names", "other-names"],
)
def test_names_come_from_the_latest_fit_when_all_are_strings(frame, refit, names):
    X, y = frame
    model = fitted(kav.RandomForestClassifier, X, y)
    refit(model, X, y)
    if names is None:
        assert not hasattr(model, "feature_names_in_")
        # No names: a DataFrame is taken by position.
        same(model.predict(X[["c", "b", "a"]]), model.predict(X.to_numpy()[:, ::-1].copy()))
    else:
        assert list(model.feature_names_in_) == names


def test_a_failed_fit_keeps_the_names_with_the_model(frame):
    X, y = frame
    model = fitted(kav.RandomForestClassifier, X, y)
    with pytest.raises(ValueError):
        model.fit(X.rename(columns={"a": "x"}).assign(b=np.nan), y)
    assert list(model.feature_names_in_) == NAMES


def test_a_loaded_model_has_no_names_and_takes_columns_by_position(models, frame, tmp_path):
    X, _ = frame
    path = tmp_path / "m.kav"
    models[kav.RandomForestClassifier].save(str(path))
    loaded = kav.load(str(path))
    assert not hasattr(loaded, "feature_names_in_")
    same(loaded.predict(X[["c", "b", "a"]]), loaded.predict(X.to_numpy()[:, ::-1].copy()))


@pytest.mark.parametrize("column", [["red", "blue"] * 60, pd.Categorical(["red", "blue"] * 60)],
                         ids=["object", "category"])
@pytest.mark.parametrize("call", ["fit", "predict"])
def test_a_text_column_points_to_its_category_codes(models, frame, column, call):
    X, y = frame
    rows = X.assign(b=column)
    model = models[kav.RandomForestClassifier]
    with pytest.raises(ValueError) as info:
        model.fit(rows, y) if call == "fit" else model.predict(rows)
    assert str(info.value) == ("X column 'b' holds text ('red'), and the forest takes numbers: pass its "
                               "category codes, for example X['b'].astype('category').cat.codes")
