"""DataFrame input: a model fitted on one keeps its column names and refuses
new rows whose names or order differ; NumPy input stays positional, and so do
names a model cannot keep, with a word."""

import warnings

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


def user_warnings(call):
    """The answer of call() and the texts of the UserWarnings it raised."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        answer = call()
    return answer, [str(w.message) for w in caught if issubclass(w.category, UserWarning)]


@pytest.mark.parametrize(
    "refit, names, kinds",
    [
        (lambda m, X, y: m.fit(X.to_numpy(), y), None, None),
        (lambda m, X, y: m.fit(X.set_axis([0, 1, 2], axis=1), y), None, "int"),
        (lambda m, X, y: m.fit(X.set_axis(["a", 1, "c"], axis=1), y), None, "int, str"),
        (lambda m, X, y: m.fit(X.set_axis(pd.MultiIndex.from_product([["g"], NAMES]), axis=1), y),
         None, "tuple"),
        (lambda m, X, y: m.fit(X.rename(columns={"a": "x"}), y), ["x", "b", "c"], None),
    ],
    ids=["numpy", "int-names", "mixed-names", "multi-index", "other-names"],
)
def test_names_come_from_the_latest_fit_when_all_are_strings(frame, refit, names, kinds):
    X, y = frame
    model = fitted(kav.RandomForestClassifier, X, y)
    _, messages = user_warnings(lambda: refit(model, X, y))
    # Names a model cannot keep are dropped with a word, as scikit-learn does.
    if kinds is None:
        assert messages == []
    else:
        assert messages == [f"X's column names are not all strings (they are of types {kinds}): "
                            "the model keeps no feature names (feature_names_in_) and takes the "
                            "columns of later rows by position. To keep them, make them strings "
                            "before fit(), for example X.columns = [str(c) for c in X.columns]."]
    if names is None:
        assert not hasattr(model, "feature_names_in_")
        # No names: a DataFrame is taken by position.
        same(model.predict(X[["c", "b", "a"]]), model.predict(X.to_numpy()[:, ::-1].copy()))
    else:
        assert list(model.feature_names_in_) == names
        with pytest.raises(AttributeError, match="'feature_names_in_'.* has no setter"):
            model.feature_names_in_ = NAMES


def test_a_failed_fit_keeps_the_names_with_the_model(frame):
    X, y = frame
    model = fitted(kav.RandomForestClassifier, X, y)
    with pytest.raises(ValueError):
        model.fit(X.rename(columns={"a": "x"}).assign(b=np.nan), y)
    assert list(model.feature_names_in_) == NAMES


LOADED_QUERIES = [
    # (class, the loaded model's queries of new rows)
    (kav.RandomForestClassifier, [lambda m, X: m.predict(X), lambda m, X: m.predict_proba(X)]),
    (kav.RandomForestRegressor, [lambda m, X: m.predict(X), lambda m, X: m.predict_regression(X)]),
]


@pytest.mark.parametrize("cls, queries", LOADED_QUERIES, ids=["classifier", "regressor"])
def test_a_loaded_model_has_no_names_and_takes_columns_by_position(models, frame, tmp_path, cls,
                                                                    queries):
    X, _ = frame
    path = tmp_path / "m.kav"
    models[cls].save(str(path))
    loaded = kav.load(str(path))
    assert not hasattr(loaded, "feature_names_in_")
    # NumPy rows are positional anyway: nothing to say.
    assert user_warnings(lambda: queries[0](loaded, X.to_numpy()))[1] == []
    # The first DataFrame says once that its columns go by position.
    said = []
    for query in queries * 2:
        answer, messages = user_warnings(lambda: query(loaded, X[["c", "b", "a"]]))
        same(answer, query(loaded, X.to_numpy()[:, ::-1].copy()))
        said += messages
    assert said == ["X is a DataFrame, but a model read from a file keeps no column names: its "
                    "columns are taken by position, so they must be in the order of the X the "
                    "model was fitted on (said once per loaded model)"]


MISSING = "which NumPy cannot read as a number. Fill or drop missing values first"
UNCONVERTIBLE_COLUMNS = [
    # (id, column b, the ValueError's text, or its start)
    ("text", ["red", "blue"] * 60,
     "X column 'b' holds text ('red'), and the forest takes numbers: pass its category codes, "
     "for example X['b'].astype('category').cat.codes"),
    ("category", pd.Categorical(["red", "blue"] * 60),
     "X column 'b' holds text ('red'), and the forest takes numbers: pass its category codes, "
     "for example X['b'].astype('category').cat.codes"),
    # A nullable column's missing value is named as NaN's is.
    ("Float64 NA", pd.array([0.5] * 7 + [None] + [0.5] * 112, dtype="Float64"),
     "X contains pd.NA (a missing value) at row 7, column 1 ('b'), " + MISSING),
    ("Int64 NA", pd.array([1] * 100 + [None] * 20, dtype="Int64"),
     "X contains pd.NA (a missing value) at row 100, column 1 ('b'), " + MISSING),
    ("object NA", pd.Series([0.5] * 3 + [pd.NA] + [0.5] * 116, dtype=object),
     "X contains pd.NA (a missing value) at row 3, column 1 ('b'), " + MISSING),
]


@pytest.mark.parametrize("column, message", [c[1:] for c in UNCONVERTIBLE_COLUMNS],
                         ids=[c[0] for c in UNCONVERTIBLE_COLUMNS])
@pytest.mark.parametrize("call", ["fit", "predict"])
def test_a_column_numpy_cannot_read_is_named(models, frame, column, message, call):
    X, y = frame
    rows = X.assign(b=column)
    model = models[kav.RandomForestClassifier]
    with pytest.raises(ValueError) as info:
        model.fit(rows, y) if call == "fit" else model.predict(rows)
    assert str(info.value).startswith(message)
