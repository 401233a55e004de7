"""Leaf assignments, top-k similarity (with explanations) and prototypes."""

import numpy as np
import pytest

import Kavtide as kav

NTREE = 30


@pytest.fixture(scope="module")
def clf(iris):
    X, y = iris
    model = kav.RandomForestClassifier(
        ntree=NTREE,
        compute_proximity=True,
        compute_proximity_importance=True,
        compute_leaf_assignments=True,
        show_progress=False,
    )
    model.fit(X, y)
    return model


@pytest.fixture(scope="module")
def reg(iris):
    X, _ = iris
    model = kav.RandomForestRegressor(
        ntree=NTREE, compute_proximity=True, compute_leaf_assignments=True, show_progress=False
    )
    model.fit(X[:, :3], X[:, 3].copy())
    return model


def shared_leaf_fraction(leaves, q):
    """Reference similarity: fraction of trees in which each sample shares q's leaf."""
    sim = (leaves == leaves[:, [q]]).mean(axis=0, dtype=np.float64)
    sim[q] = 0.0
    return sim


def test_leaf_assignments_agree_with_prediction_of_training_rows(clf, iris):
    X, _ = iris
    leaves = clf.get_leaf_assignments()
    assert leaves.dtype == np.int16 and leaves.shape == (NTREE, 150)
    predicted = clf.predict_leaf_assignments(X)
    assert predicted.dtype == np.int16 and predicted.shape == (150, NTREE)
    assert np.array_equal(predicted.T, leaves)


def test_sparse_leaf_assignments_match_dense(clf, iris):
    sparse = pytest.importorskip("scipy.sparse")
    X, _ = iris
    rows = X[:25].copy()
    rows[rows < 1.5] = 0.0
    dense_leaves = clf.predict_leaf_assignments(rows)
    for matrix in (sparse.csr_matrix(rows), sparse.csc_matrix(rows)):
        assert np.array_equal(clf.predict_leaf_assignments_sparse(matrix), dense_leaves)
    with pytest.raises(RuntimeError, match="X has 3 features, but the model was fitted with 4"):
        clf.predict_leaf_assignments_sparse(sparse.csr_matrix(rows[:, :3]))
    with pytest.raises(RuntimeError, match="Invalid sparse matrix structure"):
        clf.predict_leaf_assignments_sparse(sparse.csr_matrix((0, 4), dtype=np.float32))


@pytest.mark.parametrize("q", [0, 77, 149])
def test_explanations_follow_shared_leaf_fraction(clf, q):
    idx, sim, norm, feats, vals = clf.get_top_k_similar_with_explanations(q, k=6, n_explanations=2)
    reference = shared_leaf_fraction(clf.get_leaf_assignments(), q)
    assert idx.dtype == np.int32 and sim.dtype == np.float32 and norm.dtype == np.float32
    assert q not in idx
    np.testing.assert_allclose(sim, reference[idx], rtol=1e-6)
    assert np.all(np.diff(sim) <= 0)
    # The best neighbour's normalised similarity is 1 unless nobody shares a leaf.
    np.testing.assert_allclose(norm, sim / reference.max(), rtol=1e-6)
    np.testing.assert_allclose(sim[0], reference.max(), rtol=1e-6)
    # Explanations: the query's own highest proximity-importance features.
    own = clf.get_local_proximity_importance()[q]
    assert feats.dtype == np.int32 and len(feats) == 2
    np.testing.assert_array_equal(vals, own[feats])
    assert vals[0] == own.max()


@pytest.mark.parametrize(
    "k, n_explanations, expected",
    [(5, 3, (5, 3)), (500, 9, (149, 4)), (0, 0, (0, 0)), (149, 4, (149, 4))],
)
def test_explanation_lengths(clf, k, n_explanations, expected):
    out = clf.get_top_k_similar_with_explanations(3, k, n_explanations)
    assert [len(a) for a in out] == [expected[0]] * 3 + [expected[1]] * 2


def test_top_k_similar_builds_index(reg):
    fresh = kav.RandomForestRegressor(ntree=10, compute_leaf_assignments=True, show_progress=False)
    X = np.random.default_rng(0).normal(size=(60, 3)).astype(np.float32)
    fresh.fit(X, X[:, 0].copy())
    assert not fresh.has_inverted_leaf_index()
    idx, sim = fresh.get_top_k_similar(5, k=4)
    assert fresh.has_inverted_leaf_index()
    assert idx.dtype == np.int32 and sim.dtype == np.float32
    assert 0 < len(idx) <= 4 and 5 not in idx
    assert np.all(np.diff(sim) <= 0) and np.all((sim > 0) & (sim <= 1))


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda m: m.get_top_k_similar(-1), IndexError,
         "^query_idx -1 is out of range: the model has 150 training samples, so it must be from 0 to 149$"),
        (lambda m: m.get_top_k_similar_with_explanations(-1), IndexError, "^sample_idx -1 is out of range"),
        (lambda m: m.get_top_k_similar_with_explanations(150), IndexError, "^sample_idx 150 is out of range"),
    ],
)
def test_similarity_query_errors(clf, call, error, message):
    with pytest.raises(error, match=message):
        call(clf)


@pytest.mark.parametrize(
    "call",
    [
        lambda m, X: m.get_top_k_similar(0, -1),
        lambda m, X: m.get_top_k_similar_with_explanations(0, -1),
        lambda m, X: m.get_top_k_similar_with_explanations(0, 3, -2),
        lambda m, X: m.predict_top_k_similar(X, -1),
        lambda m, X: m.get_prototypes(-1),
    ],
)
def test_negative_counts_raise_value_error(clf, iris, call):
    with pytest.raises(ValueError):
        call(clf, iris[0][:2])


def test_predict_top_k_similar(clf, iris):
    X, _ = iris
    rows = X[[3, 60, 120]]
    idx, sim = clf.predict_top_k_similar(rows, k=7)
    assert idx.shape == (3, 7) and sim.shape == (3, 7)
    assert idx.dtype == np.int32 and sim.dtype == np.float32
    leaves = clf.get_leaf_assignments()
    new_leaves = clf.predict_leaf_assignments(rows)
    for r in range(3):
        reference = (leaves == new_leaves[r][:, None]).mean(axis=0)
        np.testing.assert_allclose(sim[r], reference[idx[r]], rtol=1e-6)
        np.testing.assert_allclose(sim[r, 0], reference.max(), rtol=1e-6)
        assert np.all(np.diff(sim[r]) <= 0)
    # A training row that lands in its own leaf in every tree is fully similar to itself.
    assert sim[0, 0] == 1.0
    # More neighbours than training samples are capped at the sample count.
    assert clf.predict_top_k_similar(rows[:1], k=1000)[0].shape == (1, 150)


def test_predict_top_k_similar_needs_leaves(iris):
    X, y = iris
    model = kav.RandomForestClassifier(ntree=5, show_progress=False)
    model.fit(X, y)
    with pytest.raises(RuntimeError, match="Leaf assignments not available"):
        model.predict_top_k_similar(X[:2])


def test_class_prototypes(clf, iris):
    _, y = iris
    protos = clf.get_prototypes()
    assert sorted(protos) == [0, 1, 2]
    prox = clf.get_proximity_matrix().astype(np.float64)
    for c, entries in protos.items():
        assert len(entries) == 3
        members = np.flatnonzero(y == c)
        scores = [score for _, score in entries]
        assert scores == sorted(scores, reverse=True)
        for index, score in entries:
            assert index in members
            others = members[members != index]
            assert score == pytest.approx(prox[index, others].mean(), rel=1e-5)
        # Nobody in the class scores higher than the best prototype.
        block = prox[np.ix_(members, members)]
        means = (block.sum(axis=1) - np.diag(block)) / (len(members) - 1)
        assert scores[0] == pytest.approx(means.max(), rel=1e-5)


def test_global_prototypes(reg):
    protos = reg.get_prototypes()
    assert isinstance(protos, list) and len(protos) == 5
    scores = [s for _, s in protos]
    assert scores == sorted(scores, reverse=True)
    assert len(reg.get_prototypes(1000)) == 150
    assert reg.get_prototypes(0) == []


def test_prototypes_need_the_proximity_matrix(iris):
    X, y = iris
    model = kav.RandomForestClassifier(ntree=5, show_progress=False)
    model.fit(X, y)
    with pytest.raises(RuntimeError, match="^Proximity matrix not available. Set compute_proximity=True$"):
        model.get_prototypes()
