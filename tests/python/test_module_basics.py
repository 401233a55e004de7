"""Module attributes, enumerations, RandomForestConfig, the raw RandomForest
class and the estimators' constructors."""
import os
import re
import shutil
import subprocess

import numpy as np
import pytest

import Kavtide as k

ESTIMATORS = [k.RandomForestClassifier, k.RandomForestRegressor, k.RandomForestUnsupervised]


def test_module_attributes():
    assert k.__version__ == "1.1.3"
    assert k.__cuda_enabled__ is True
    assert k.__quantization_enabled__ is True
    assert k.__doc__.startswith("Kavtide: Breiman-Cutler random forests for Python.")
    assert repr(k.QuantizationLevel) == "namespace(NF4=3, INT8=2, FP16=1, FP32=0)"
    assert type(k.QuantizationLevel.NF4) is int


def test_enumerations_are_not_exported():
    assert k.TaskType(1) == k.TaskType.REGRESSION
    assert int(k.TaskType.UNSUPERVISED) == 2
    assert int(k.UnsupervisedMode.REGRESSION_STYLE) == 1
    for name in ("CLASSIFICATION", "REGRESSION", "UNSUPERVISED", "CLASSIFICATION_STYLE"):
        assert not hasattr(k, name)


def test_config_defaults_and_float32_properties():
    c = k.RandomForestConfig()
    assert (c.ntree, c.iseed, c.quant_mode, c.batch_size) == (100, 12345, 1, 0)
    assert (c.mtry, c.maxnode, c.nsample, c.mdim) == (3, 2001, 1000, 10)
    assert c.cutoff == 0.009999999776482582
    assert c.outlier_threshold == 2.0
    assert c.task_type == k.TaskType.CLASSIFICATION
    assert c.unsupervised_mode == k.UnsupervisedMode.CLASSIFICATION_STYLE
    c.cutoff = 0.1
    assert c.cutoff == 0.10000000149011612
    assert not hasattr(c, "rank")


@pytest.mark.parametrize(
    "name, value",
    [("task_type", 1), ("ntree", 2**31), ("ntree", 5.0), ("unsupervised_mode", 0)],
)
def test_config_setter_rejects_wrong_types(name, value):
    c = k.RandomForestConfig()
    before = getattr(c, name)
    with pytest.raises(TypeError):
        setattr(c, name, value)
    assert getattr(c, name) == before


def test_config_enum_properties_take_members():
    c = k.RandomForestConfig()
    c.task_type = k.TaskType(1)
    assert c.task_type == k.TaskType.REGRESSION
    c.unsupervised_mode = k.UnsupervisedMode.REGRESSION_STYLE
    assert c.unsupervised_mode == k.UnsupervisedMode.REGRESSION_STYLE


def test_raw_forest_has_no_constructor():
    with pytest.raises(TypeError):
        k.RandomForest()
    assert [m for m in ("fit", "fit_sparse", "predict") if hasattr(k.RandomForest, m)] == [
        "fit",
        "fit_sparse",
        "predict",
    ]


def _python311():
    if shutil.which("pyenv") is None:
        return None
    env = dict(os.environ, PYENV_VERSION="3.11.7")
    r = subprocess.run(["pyenv", "which", "python3.11"], env=env, capture_output=True, text=True)
    return r.stdout.strip() if r.returncode == 0 and r.stdout.strip() else None


def test_other_interpreter_version_is_rejected(tmp_path):
    py311 = _python311()
    if py311 is None:
        pytest.skip("no CPython 3.11 from pyenv")
    shutil.copy(k.__file__, tmp_path / "Kavtide.so")
    code = (
        "import sys; sys.path.insert(0, sys.argv[1])\n"
        "try:\n    import Kavtide\nexcept ImportError as e:\n    print(e)\n"
    )
    env = {key: v for key, v in os.environ.items() if not key.startswith("PYTHON")}
    r = subprocess.run([py311, "-c", code, str(tmp_path)], capture_output=True, text=True, env=env)
    assert r.stdout.startswith(
        "Python version mismatch: module was compiled for Python 3.13, "
        "but the interpreter version is incompatible: 3.11.7"
    ), r.stdout + r.stderr


# --- constructors -------------------------------------------------------------

CLASSIFIER_KEYWORDS = (
    "nsample ntree mdim nclass maxcat mtry maxnode minndsize ncsplit ncmax iseed "
    "compute_proximity compute_importance compute_local_importance use_gpu use_qlora quant_mode "
    "use_sparse sparsity_threshold batch_size nodesize cutoff show_progress progress_desc "
    "gpu_loss_function rank power_iterations n_threads_cpu use_rfgap importance_method clique_M "
    "use_casewise compute_proximity_importance compute_leaf_assignments categorical_features "
    "use_histogram n_bins"
).split()
REGRESSOR_KEYWORDS = [w for w in CLASSIFIER_KEYWORDS if w not in ("nclass", "categorical_features")]
UNSUPERVISED_KEYWORDS = [
    "synthetic_ratio" if w == "gpu_loss_function" else w for w in REGRESSOR_KEYWORDS
]


def _registered(method):
    """The registered method behind the notebook helpers' storing wrapper."""
    for cell in getattr(method, "__closure__", None) or ():
        inner = cell.cell_contents
        if callable(inner) and (inner.__doc__ or "").startswith(method.__name__ + "("):
            return inner
    return method


def _init_parameters(cls):
    """(name, default text) pairs of __init__ as pybind11 renders them."""
    sig = _registered(cls.__init__).__doc__.splitlines()[0]
    params = sig[sig.index("(") + 1 : sig.rindex(")")].split(", ")[1:]  # drop self
    return [tuple(re.match(r"(\w+): .* = (.*)", p).groups()) for p in params]


@pytest.mark.parametrize(
    "cls, names, specific",
    [
        (k.RandomForestClassifier, CLASSIFIER_KEYWORDS,
         {"nclass": "2", "progress_desc": "'Training Random Forest'",
          "gpu_loss_function": "'gini'", "rank": "32", "compute_proximity": "False",
          "categorical_features": "None"}),
        (k.RandomForestRegressor, REGRESSOR_KEYWORDS,
         {"progress_desc": "'Training Random Forest Regressor'", "gpu_loss_function": "'mse'",
          "rank": "32", "compute_proximity": "False"}),
        (k.RandomForestUnsupervised, UNSUPERVISED_KEYWORDS,
         {"progress_desc": "'Training Random Forest Unsupervised'", "synthetic_ratio": "1.0",
          "rank": "100", "compute_proximity": "True"}),
    ],
)
def test_constructor_keywords_order_and_defaults(cls, names, specific):
    params = _init_parameters(cls)
    assert [n for n, _ in params] == names
    defaults = dict(params)
    common = {"nsample": "1000", "ntree": "100", "mdim": "10", "mtry": "0", "maxnode": "0",
              "iseed": "12345", "quant_mode": "'nf4'", "sparsity_threshold": "1e-06",
              "cutoff": "0.01", "clique_M": "-1", "n_bins": "256", "show_progress": "True"}
    assert {n: defaults[n] for n in {**common, **specific}} == {**common, **specific}


QUANT_ERROR = "Unknown quantization level: 'fp8'. Valid Options: 'fp32', 'fp16', 'int8', 'nf4'"
MSE_ERROR = "MSE/L2 can only be used for regression tasks, not classification"
GINI_ERROR = "Gini impurity can only be used for classification tasks, not regression"


@pytest.mark.parametrize(
    "cls, kwargs, error, message",
    [
        (k.RandomForestClassifier, {"quant_mode": "fp8"}, RuntimeError, QUANT_ERROR),
        (k.RandomForestUnsupervised, {"quant_mode": "fp8"}, RuntimeError, QUANT_ERROR),
        (k.RandomForestClassifier, {"gpu_loss_function": "mse"}, RuntimeError, MSE_ERROR),
        (k.RandomForestRegressor, {"gpu_loss_function": "gini"}, RuntimeError, GINI_ERROR),
        # The quantisation name is parsed first.
        (k.RandomForestRegressor, {"quant_mode": "fp8", "gpu_loss_function": "gini"},
         RuntimeError, QUANT_ERROR),
        (k.RandomForestClassifier, {"gpu_loss_function": "Entropy"}, RuntimeError,
         "Unknown loss function: 'Entropy'"),
        (k.RandomForestClassifier, {"ntree": 100.0}, TypeError, "ntree=100.0 is a float"),
        (k.RandomForestRegressor, {"mtry": 2.5}, TypeError, "mtry=2.5 is a float"),
        (k.RandomForestClassifier, {"quant_mode": None}, TypeError, "quant_mode=None is a NoneType"),
        (k.RandomForestClassifier, {"no_such_keyword": 1}, TypeError,
         "unexpected keyword argument 'no_such_keyword'"),
    ],
)
def test_constructor_errors(cls, kwargs, error, message):
    with pytest.raises(error) as e:
        cls(**kwargs)
    text = str(e.value)
    assert text.startswith(message) if error is RuntimeError else message in text


@pytest.mark.parametrize(
    "kwargs",
    [{"quant_mode": "FP16"}, {"quant_mode": "Nf4"}, {"quant_mode": "int8"},
     {"gpu_loss_function": "GINI"}, {"use_gpu": None}, {"cutoff": 1},
     {"categorical_features": [0, 2]}],
)
def test_constructor_accepts(kwargs):
    k.RandomForestClassifier(**kwargs)


@pytest.mark.parametrize("cls", ESTIMATORS)
@pytest.mark.parametrize(
    "method", ["get_n_samples", "get_n_features", "get_n_classes", "get_task_type",
               "get_oob_error"],
)
def test_unfitted_estimator_methods_raise(cls, method):
    with pytest.raises(RuntimeError, match=rf"^Model must be fitted before calling {method}\(\)$"):
        getattr(cls(), method)()


def test_unfitted_regressor_oob_mse_raises():
    with pytest.raises(RuntimeError, match=r"^Model must be fitted before calling get_oob_mse\(\)$"):
        k.RandomForestRegressor().get_oob_mse()


@pytest.mark.parametrize("cls", ESTIMATORS)
def test_cleanup_is_harmless(cls):
    est = cls()
    assert est.cleanup() is None
    assert est.cleanup() is None


def test_estimator_classes_are_unrelated():
    with pytest.raises(TypeError):
        k.RandomForestUnsupervised.get_oob_error(k.RandomForestRegressor())


def test_fit_sparse_is_overloaded_in_order():
    doc = k.RandomForestClassifier.fit_sparse.__doc__
    # y is any array-like of labels, so it renders as object.
    first = doc.index("fit_sparse(self: Kavtide.RandomForestClassifier, X: object, y: object)")
    second = doc.index("sample_weights")
    assert first < second
