"""Every method and function exists with its parameter names and defaults.

Signatures are read from the first line(s) of __doc__, which pybind11 renders
as `name(self: Class, param: type = default, ...) -> result`; only names and
defaults are compared, not pybind11's rendering of the types.
"""

import numpy as np
import pytest

import Kavtide as kav

REQ = object()  # a required parameter
EMPTY_WEIGHTS = "<empty float32 array>"


def split_top_level(text):
    parts, depth, quote, start = [], 0, None, 0
    for i, ch in enumerate(text):
        if quote:
            if ch == quote:
                quote = None
        elif ch in "'\"":
            quote = ch
        elif ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    if text[start:].strip():
        parts.append(text[start:].strip())
    return parts


def parse_parameters(line, name):
    """[(parameter, default text or REQ)] of one rendered signature, self excluded."""
    assert line.startswith(name + "("), line
    depth = 0
    for end, ch in enumerate(line):
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
            if depth == 0:
                break
    params = []
    for part in split_top_level(line[len(name) + 1 : end]):
        head, _, default = part.partition(" = ")
        params.append((head.split(":")[0].strip(), default.strip() if default else REQ))
    return [p for p in params if p[0] != "self"]


def native(func):
    """The pybind11 binding behind a method; the notebook helpers wrap fit in Python."""
    for cell in getattr(func, "__closure__", None) or ():
        if type(cell.cell_contents).__name__ == "instancemethod":
            return cell.cell_contents.__func__
    return func


def signatures(func, name):
    """One parameter list per overload."""
    func = native(func)
    lines = [ln.strip() for ln in (func.__doc__ or "").splitlines()]
    overloads = [ln.split(". ", 1)[1] for ln in lines if ln[:1].isdigit() and f". {name}(" in ln]
    return [parse_parameters(ln, name) for ln in (overloads or lines[:1])]


def normalise(expected):
    out = []
    for param in expected:
        if isinstance(param, str):
            out.append((param, REQ))
        else:
            out.append(param)
    return out


def matches(got, want):
    if len(got) != len(want):
        return False
    for (gname, gdef), (wname, wdef) in zip(got, want):
        if gname != wname:
            return False
        if wdef is REQ or gdef is REQ:
            if wdef is not gdef:
                return False
        elif wdef == EMPTY_WEIGHTS:
            if not gdef.startswith("array([]"):
                return False
        elif gdef != wdef:
            return False
    return True


FIT_SPARSE_XY = [["X", "y"], ["X", "y", ("sample_weights", EMPTY_WEIGHTS)]]
COMMON = {
    "get_oob_error": [],
    "save": ["filepath"],
    "feature_importances_": [],
    "get_task_type": [],
    "get_n_samples": [],
    "get_n_features": [],
    "get_n_classes": [],
    "get_local_importance": [],
    "get_local_proximity_importance": [],
    "get_overall_proximity_importance": [],
    "get_top_k_similar_with_explanations": ["sample_idx", ("k", "5"), ("n_explanations", "3")],
    "get_proximity_importance": [],
    "get_proximity_matrix": [],
    "compute_proximity_matrix": [],
    "get_lowrank_factors": [],
    "get_oob_counts": [],
    "compute_mds_from_factors": [("k", "3")],
    "compute_mds_3d_from_factors": [],
    "cleanup": [],
    "get_leaf_assignments": [],
    "get_top_k_similar": ["query_idx", ("k", "10"), ("exclude_self", "True")],
    "build_inverted_leaf_index": [],
    "has_inverted_leaf_index": [],
    "compute_outlier_scores": [("mode", "'full'"), ("n_anchors", "100")],
    "compute_outliers": [("k", "10"), ("mode", "'full'"), ("n_anchors", "100")],
    "select_outlier_anchors": [("n_anchors", "100"), ("method", "'random'")],
}

CLASSES = {
    kav.RandomForestClassifier: {
        **COMMON,
        "fit": ["X", "y", ("sample_weights", EMPTY_WEIGHTS)],
        "fit_sparse": FIT_SPARSE_XY,
        "predict": ["arg0"],
        "predict_proba": ["arg0"],
        "get_prototypes": [("n_prototypes", "3")],
        "get_oob_predictions": [],
        "compute_mds_3d_cpu": [],
        "predict_leaf_assignments": ["X"],
        "predict_leaf_assignments_sparse": ["X"],
        "predict_top_k_similar": ["X", ("k", "10")],
    },
    kav.RandomForestRegressor: {
        **COMMON,
        "fit": ["X", "y", ("sample_weights", EMPTY_WEIGHTS)],
        "fit_sparse": FIT_SPARSE_XY,
        "predict": ["arg0"],
        "get_oob_mse": [],
        "get_prototypes": [("n_prototypes", "5")],
        "compute_mds_3d_cpu": [],
        "predict_leaf_assignments": ["X"],
        "predict_top_k_similar": ["X", ("k", "10")],
    },
    kav.RandomForestUnsupervised: {
        **COMMON,
        "fit": ["X", ("sample_weights", EMPTY_WEIGHTS)],
        "fit_sparse": [["X"], ["X", ("sample_weights", EMPTY_WEIGHTS)]],
        "predict": ["arg0"],
        "predict_proba": ["arg0"],
        "get_prototypes": [("n_prototypes", "5")],
    },
    kav.LoadedModel: {
        "get_oob_error": [],
        "get_n_samples": [],
        "get_n_features": [],
        "get_n_classes": [],
        "get_n_trees": [],
        "get_task_type": [],
        "feature_importances_": [],
        "predict": ["X"],
        "predict_regression": ["X"],
        "predict_proba": ["X"],
        "save": ["filepath"],
        "get_proximity_importance": [],
        "get_local_proximity_importance": [],
        "get_overall_proximity_importance": [],
        "get_local_importance": [],
        "get_top_k_similar": ["sample_idx", ("k", "5")],
        "get_top_k_similar_with_explanations": ["sample_idx", ("k", "5"), ("n_explanations", "3")],
        "compute_outlier_scores": [("mode", "'greedy'"), ("n_anchors", "100")],
        "compute_outliers": [("k", "5")],
    },
}

FUNCTIONS = {
    "load": ["filepath"],
    "cuda_is_available": [],
    "check_gpu_memory": ["size_mb"],
    "print_gpu_memory_status": [],
    "gpu_cleanup": [],
    "clear_gpu_cache": [],
    "reset_cuda_device": [],
    "confusion_matrix": ["y_true", "y_pred"],
}

METHOD_CASES = [(cls, name, params) for cls, table in CLASSES.items() for name, params in table.items()]


@pytest.mark.parametrize(
    "cls, name, params", METHOD_CASES, ids=[f"{c.__name__}.{n}" for c, n, _ in METHOD_CASES]
)
def test_method_signature(cls, name, params):
    method = getattr(cls, name)
    got = signatures(method, name)
    overloads = params if params and isinstance(params[0], list) else [params]
    assert len(got) == len(overloads), got
    for g, want in zip(got, overloads):
        assert matches(g, normalise(want)), (g, want)


@pytest.mark.parametrize("name, params", FUNCTIONS.items())
def test_function_signature(name, params):
    (got,) = signatures(getattr(kav, name), name)
    assert matches(got, normalise(params)), got


@pytest.mark.parametrize(
    "cls, absent",
    [
        (kav.RandomForestRegressor, ["predict_proba", "get_oob_predictions", "predict_leaf_assignments_sparse", "get_n_trees"]),
        (kav.RandomForestUnsupervised, ["get_oob_predictions", "predict_leaf_assignments_sparse", "compute_mds_3d_cpu", "predict_leaf_assignments", "predict_top_k_similar", "get_oob_mse"]),
        (kav.RandomForestClassifier, ["get_oob_mse", "get_n_trees", "predict_regression"]),
        (kav.LoadedModel, ["fit", "fit_sparse", "get_oob_counts", "get_leaf_assignments", "get_proximity_matrix", "compute_mds_3d_cpu", "get_prototypes", "cleanup", "select_outlier_anchors"]),
    ],
)
def test_methods_a_class_does_not_have(cls, absent):
    for name in absent:
        assert not hasattr(cls, name), name


@pytest.mark.parametrize(
    "func, first_line",
    [
        (kav.RandomForestClassifier.get_prototypes, "Get prototypes - most representative samples for each class (Breiman & Cutler's concept)."),
        (kav.RandomForestRegressor.get_prototypes, "Get prototypes - most representative/central samples in proximity space."),
        (kav.RandomForestClassifier.save, "Save trained model to file (binary format). Can be loaded with kav.load()."),
        (kav.RandomForestClassifier.compute_proximity_matrix, "Alias for get_proximity_matrix()"),
        (kav.RandomForestRegressor.get_oob_counts, "Get the OOB counts for each sample (number of trees where sample was OOB)."),
        (kav.RandomForestUnsupervised.get_top_k_similar_with_explanations, "Get top-K most similar samples with feature explanations for a given sample."),
        (kav.RandomForestClassifier.select_outlier_anchors, "Select anchor points for greedy outlier detection."),
        (kav.LoadedModel.predict, "Predict values. Auto-detects task type: returns float for regression, int for classification/unsupervised."),
        (kav.LoadedModel.compute_outliers, "Get top-k outliers (indices and scores)."),
        (kav.confusion_matrix, "Compute confusion matrix"),
        (kav.reset_cuda_device, "Forcefully reset CUDA device to free stuck contexts. Use when 'CUDA device busy or unavailable' errors occur."),
    ],
)
def test_docstrings(func, first_line):
    # pybind11 puts the signature first and the docstring after it.
    assert first_line in func.__doc__.splitlines()


def test_methods_without_docstrings_show_only_their_signature():
    for func in (
        kav.RandomForestUnsupervised.compute_proximity_matrix,
        kav.LoadedModel.get_n_trees,
    ):
        assert len([ln for ln in func.__doc__.strip().splitlines() if ln.strip()]) == 1


def test_positional_only_prediction_input():
    X = np.zeros((1, 4), np.float32)
    with pytest.raises(TypeError):
        kav.RandomForestClassifier(show_progress=False).predict(X=X)


REGISTRATION_ORDER = {
    kav.RandomForestClassifier: """__init__ fit fit_sparse predict predict_proba get_oob_error save
        feature_importances_ get_task_type get_n_samples get_n_features get_n_classes get_prototypes
        get_local_importance get_local_proximity_importance get_overall_proximity_importance
        get_top_k_similar_with_explanations get_proximity_importance get_proximity_matrix
        compute_proximity_matrix get_oob_predictions get_lowrank_factors get_oob_counts
        compute_mds_3d_cpu compute_mds_from_factors compute_mds_3d_from_factors cleanup
        get_leaf_assignments get_top_k_similar build_inverted_leaf_index has_inverted_leaf_index
        predict_leaf_assignments predict_leaf_assignments_sparse predict_top_k_similar
        compute_outlier_scores compute_outliers select_outlier_anchors feature_names_in_""",
    kav.RandomForestRegressor: """__init__ fit fit_sparse predict get_oob_error get_oob_mse save
        feature_importances_ get_task_type get_n_samples get_n_features get_n_classes get_prototypes
        get_local_importance get_local_proximity_importance get_overall_proximity_importance
        get_top_k_similar_with_explanations get_proximity_importance get_leaf_assignments
        get_top_k_similar build_inverted_leaf_index has_inverted_leaf_index predict_leaf_assignments
        predict_top_k_similar get_proximity_matrix compute_proximity_matrix get_lowrank_factors
        get_oob_counts compute_mds_3d_cpu compute_mds_from_factors compute_mds_3d_from_factors
        compute_outlier_scores compute_outliers select_outlier_anchors cleanup feature_names_in_""",
    kav.RandomForestUnsupervised: """__init__ fit fit_sparse predict predict_proba get_oob_error save
        feature_importances_ get_task_type get_n_samples get_n_features get_n_classes get_prototypes
        get_local_importance get_local_proximity_importance get_overall_proximity_importance
        get_top_k_similar_with_explanations get_proximity_importance get_proximity_matrix
        get_lowrank_factors get_oob_counts compute_mds_from_factors compute_mds_3d_from_factors
        compute_proximity_matrix get_leaf_assignments get_top_k_similar build_inverted_leaf_index
        has_inverted_leaf_index compute_outlier_scores compute_outliers select_outlier_anchors
        cleanup feature_names_in_""",
    kav.LoadedModel: """get_oob_error get_n_samples get_n_features get_n_classes get_n_trees
        get_task_type feature_importances_ predict predict_regression predict_proba save
        get_proximity_importance get_local_proximity_importance get_overall_proximity_importance
        get_local_importance get_top_k_similar get_top_k_similar_with_explanations
        compute_outlier_scores compute_outliers""",
}


@pytest.mark.parametrize("cls", REGISTRATION_ORDER, ids=lambda c: c.__name__)
def test_methods_are_registered_in_order(cls):
    # The notebook helpers re-assign __init__ and fit, which keeps their places.
    names = [n for n in vars(cls) if not n.startswith("_") or n == "__init__"]
    if cls is kav.LoadedModel:
        names.remove("__init__")  # pybind11's refusal of direct construction
    assert names == REGISTRATION_ORDER[cls].split()


def test_module_functions_are_registered_in_order():
    names = [n for n in vars(kav) if not n.startswith("_")]
    order = """LoadedModel load RandomForestConfig RandomForest RandomForestClassifier
        RandomForestRegressor RandomForestUnsupervised arborview cuda_is_available
        check_gpu_memory print_gpu_memory_status gpu_cleanup clear_gpu_cache reset_cuda_device
        load_iris load_wine confusion_matrix""".split()
    assert [n for n in names if n in order] == order
