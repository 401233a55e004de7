"""Start-up steps of the module that run after the registrations: the notebook
helper script, the kav_impute re-exports and the native notebook fallbacks.

Start-up runs once per interpreter, so every case here imports Kavtide in a
fresh subprocess, with the working folder and module path it needs.
"""

import json
import os
import subprocess
import sys
import textwrap

import pytest

# The script's namespace: the module's own.
FIND_NAMESPACE = textwrap.dedent(
    """
    def script_namespace():
        import Kavtide
        return vars(Kavtide)
    """
)


def run_python(code, cwd, extra_path=()):
    """Runs `code` in a fresh interpreter and returns what it printed."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(p) for p in extra_path] + [env.get("PYTHONPATH", "")])
    env.pop("BROWSER", None)
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        cwd=str(cwd),
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def run_json(code, cwd, extra_path=()):
    return json.loads(run_python(code, cwd, extra_path).strip().splitlines()[-1])


# ---------------------------------------------------------------- classification_report


def expected_report(rows):
    """The report for (class, precision, recall, f1, support) rows, built by hand."""
    lines = ["", "Classification Report:", "=" * 58,
             "     Class    Precision       Recall     F1-Score      Support", "-" * 58]
    for cls, p, r, f, s in rows:
        lines.append("%10d %12.4f %12.4f %12.4f %12d" % (cls, p, r, f, s))
    return "\n".join(lines) + "\n"


REPORT_CASES = [
    ([0, 1, 0, 1], [0, 1, 1, 0], [(0, 0.5, 0.5, 0.5, 2), (1, 0.5, 0.5, 0.5, 2)]),
    # Label 1 never occurs: its line is all zeros.
    ([0, 2, 2, 0, 2], [0, 2, 0, 0, 2], [(0, 2 / 3, 1.0, 0.8, 2), (1, 0.0, 0.0, 0.0, 0),
                                      (2, 1.0, 2 / 3, 0.8, 3)]),
    # Class 1 predicted but never true: precision 0, recall 0 (no true cases).
    ([0, 0, 0], [0, 1, 1], [(0, 1.0, 1 / 3, 0.5, 3), (1, 0.0, 0.0, 0.0, 0)]),
    # Negative labels count, each under its own value.
    ([-1, 1, 1], [1, -1, 1], [(-1, 0.0, 0.0, 0.0, 1), (0, 0.0, 0.0, 0.0, 0),
                              (1, 0.5, 0.5, 0.5, 2)]),
    ([-2, -2, -1], [-2, -1, -1], [(-2, 1.0, 0.5, 2 / 3, 2), (-1, 0.5, 1.0, 2 / 3, 1)]),
]


@pytest.fixture(scope="module")
def reports(tmp_path_factory):
    """Every case's report, from one fresh interpreter."""
    pairs = [(y_true, y_pred) for y_true, y_pred, _ in REPORT_CASES]
    return run_json(
        f"""
        import json, Kavtide
        print(json.dumps([Kavtide.classification_report(t, p) for t, p in {pairs}]))
        """,
        tmp_path_factory.mktemp("reports"),
    )


@pytest.mark.parametrize("case", range(len(REPORT_CASES)))
def test_classification_report_text(reports, case):
    out = reports[case]
    assert out == expected_report(REPORT_CASES[case][2])
    assert out.splitlines()[2] == "=" * 58 and len(out.splitlines()[3]) == 62


# ---------------------------------------------------------------- categorical features

FAKE_PANDAS = '''
class _Columns:
    def __init__(self, names):
        self._names = list(names)
    def __contains__(self, name):
        return name in self._names
    def get_loc(self, name):
        return self._names.index(name)

class DataFrame:
    def __init__(self, columns):
        self.columns = _Columns(columns)
'''

CONVERT_CASES = """
import json
import numpy as np
import Kavtide
conv = Kavtide._convert_categorical_features
frame = FRAME
results = []
for feats, X in CASES:
    try:
        results.append(["ok", conv(feats, X)])
    except ValueError as e:
        results.append(["ValueError", str(e)])
print(json.dumps(results))
"""


def convert_results(tmp_path, pandas_source, frame_expr, cases_expr):
    pkg = tmp_path / "fakes" / "pandas"
    pkg.mkdir(parents=True)
    (pkg / "__init__.py").write_text(pandas_source)
    code = CONVERT_CASES.replace("FRAME", frame_expr).replace("CASES", cases_expr)
    return run_json(code, tmp_path, [tmp_path / "fakes"])


def test_convert_categorical_features_with_pandas(tmp_path):
    cases = """[
        (None, frame), (None, np.zeros((2, 3))),
        (["b"], frame), (["c", 0, True], frame), (["z"], frame), ([1.5], frame),
        ([2], np.zeros((2, 3))), ([7], np.zeros((2, 3))),
        (["b"], np.zeros((2, 3))), ([2.0], np.zeros((2, 3))), ([np.int64(2)], np.zeros((2, 3))),
    ]"""
    results = convert_results(tmp_path, FAKE_PANDAS, "__import__('pandas').DataFrame(['a', 'b', 'c'])", cases)
    assert results == [
        ["ok", None], ["ok", None],
        ["ok", [1]], ["ok", [2, 0, True]],
        ["ValueError", "Column 'z' not found in DataFrame"],
        ["ValueError", "categorical_features must contain strings (column names) or integers (indices), "
                       "got <class 'float'>"],
        ["ok", [2]], ["ok", [7]],  # indices are not checked against the column count
        ["ValueError", "categorical_features contains string 'b', but X is not a pandas DataFrame. "
                       "Use integer indices instead."],
        ["ValueError", "categorical_features must contain integers (indices), got <class 'float'>"],
        ["ValueError", "categorical_features must contain integers (indices), got <class 'numpy.int64'>"],
    ]


def test_convert_categorical_features_without_pandas(tmp_path):
    results = convert_results(
        tmp_path,
        "raise ImportError('no pandas here')\n",
        "None",
        "[(None, None), ([3, 1], np.zeros((2, 3))), (['b'], np.zeros((2, 3))), ([2.0], None)]",
    )
    message = "categorical_features must contain integers (indices). To use column names, install pandas."
    assert results == [["ok", None], ["ok", [3, 1]], ["ValueError", message], ["ValueError", message]]


# ---------------------------------------------------------------- estimator wrappers


def test_estimators_drop_obsolete_keywords_and_are_recorded_without_being_kept(tmp_path):
    out = run_json(
        FIND_NAMESPACE
        + textwrap.dedent("""
        import gc, json, types, weakref
        import numpy as np
        import Kavtide
        ns = script_namespace()
        storage = ns["_MODEL_STORAGE"]
        made = [
            Kavtide.RandomForestClassifier(ntree=3, show_progress=False, gpu_growth_mode=2, gpu_parallel_mode0=True),
            Kavtide.RandomForestRegressor(ntree=3, show_progress=False, gpu_growth_mode="x"),
            Kavtide.RandomForestUnsupervised(ntree=3, show_progress=False, gpu_parallel_mode0=False),
        ]
        stored_after_init = [sum(ref() is m for ref in storage) for m in made]
        X, y = Kavtide.load_iris()
        made[0].fit(X, y.astype(np.int32))
        stored_after_fit = sum(ref() is made[0] for ref in storage)
        count = len(storage)
        try:
            Kavtide.RandomForestClassifier(quant_mode="fp8")
            failed_init = "no error"
        except RuntimeError:
            failed_init = "RuntimeError"
        growth = len(storage) - count
        # store_model records an object once and hands it back.
        again = ns["store_model"](made[1]) is made[1] and len(storage) == count
        watch = [weakref.ref(m) for m in made]
        del made
        gc.collect()
        print(json.dumps({
            "after_init": stored_after_init,
            "after_fit": stored_after_fit,
            "failed_init": failed_init,
            "growth_after_failed_init": growth,
            "store_again": again,
            "freed": [w() is None for w in watch],
            "left_in_storage": len(storage),
            "classes_wrapped": [isinstance(cls.__init__, types.FunctionType) for cls in (
                Kavtide.RandomForestClassifier, Kavtide.RandomForestRegressor, Kavtide.RandomForestUnsupervised)],
        }))
        """),
        tmp_path,
    )
    assert out == {
        "after_init": [1, 1, 1],
        "after_fit": 1,
        "failed_init": "RuntimeError",
        "growth_after_failed_init": 0,
        "store_again": True,
        # Dropping the user's references frees the estimators, and their entries go too.
        "freed": [True, True, True],
        "left_in_storage": 0,
        "classes_wrapped": [True, True, True],
    }


def test_start_up_writes_only_into_the_module(tmp_path):
    out = run_json(
        """
        import json, importlib._bootstrap as boot, __main__
        seen = {"boot": set(vars(boot)), "main": set(vars(__main__))}
        import Kavtide
        print(json.dumps({
            "boot": sorted(set(vars(boot)) - seen["boot"]),
            "main": sorted(set(vars(__main__)) - seen["main"]),
            "module": [hasattr(Kavtide, n) for n in ("_MODEL_STORAGE", "store_model", "clear_models",
                                                     "classification_report",
                                                     "_convert_categorical_features")],
            "standard_modules": [n for n in ("os", "sys", "functools", "importlib", "weakref", "Path")
                                 if hasattr(Kavtide, n)],
            "recorded": Kavtide.RandomForestClassifier(ntree=3)
                        in [ref() for ref in Kavtide._MODEL_STORAGE],
        }))
        """,
        tmp_path,
    )
    assert out == {"boot": [], "main": ["Kavtide", "seen"], "module": [True] * 5,
                   "standard_modules": [], "recorded": True}


def test_second_import_reuses_the_module_and_does_not_rewrap(tmp_path):
    out = run_json(
        """
        import json, sys
        import Kavtide
        first = Kavtide
        init = Kavtide.RandomForestClassifier.__init__
        del sys.modules["Kavtide"]
        import Kavtide
        print(json.dumps([Kavtide is first, Kavtide.RandomForestClassifier.__init__ is init]))
        """,
        tmp_path,
    )
    assert out == [True, True]


def test_script_failure_at_top_level_keeps_the_import(tmp_path):
    # With importlib.util unimportable the script stops at its first lines.
    out = run_json(
        """
        import json, sys
        sys.modules["importlib.util"] = None
        import Kavtide
        print(json.dumps([
            hasattr(Kavtide, "classification_report"),
            hasattr(Kavtide, "display_arborview_html"),
            Kavtide.__version__,
        ]))
        """,
        tmp_path,
    )
    assert out == [False, True, "1.1.3"]


# ---------------------------------------------------------------- kav_impute re-exports

IMPUTE_NAMES = [
    ("impute", "kav_impute"),
    ("impute_rough", "kav_impute_rough"),
    ("impute_rand", "kav_impute_rand"),
    ("impute_proximity", "kav_impute_proximity"),
    ("impute_topk_mean", "kav_impute_topk_mean"),
    ("impute_topk_median", "kav_impute_topk_median"),
    ("impute_knn_mean", "kav_impute_knn_mean"),
    ("impute_knn_median", "kav_impute_knn_median"),
    ("Imputer", "Imputer"),
]

REPORT_IMPUTE = (
    """
    import json, Kavtide
    names = %r
    print(json.dumps({n: getattr(Kavtide, n, None) for n in names}))
    """
    % [n for n, _ in IMPUTE_NAMES]
)


@pytest.mark.parametrize(
    "source, present",
    [
        # Each attribute holds its own source name, so a mix-up shows.
        ("".join(f"{src} = {src!r}\n" for _, src in IMPUTE_NAMES), 9),
        # Copying stops at the first missing attribute (kav_impute_rand).
        ("kav_impute = 'kav_impute'\nkav_impute_rough = 'kav_impute_rough'\n"
         "kav_impute_proximity = 'kav_impute_proximity'\nImputer = 'Imputer'\n", 2),
        ("raise RuntimeError('broken imputation module')\n", 0),
        (None, 0),
    ],
    ids=["complete", "partial", "failing", "absent"],
)
def test_kav_impute_reexports(tmp_path, source, present):
    lib = tmp_path / "lib"
    lib.mkdir()
    if source is not None:
        (lib / "kav_impute.py").write_text(source)
    out = run_json(REPORT_IMPUTE, tmp_path, [lib])
    expected = {dst: (src if k < present else None) for k, (dst, src) in enumerate(IMPUTE_NAMES)}
    assert out == expected


# ---------------------------------------------------------------- notebook fallbacks


def test_native_fallbacks(tmp_path):
    out = run_json(
        """
        import json, Kavtide
        results = []
        for call in (
            lambda: Kavtide.display_arborview_html("view.html", 800, 600),
            lambda: Kavtide.display_arborview_html(1, 2, 3),
            lambda: Kavtide.display_arborview_html(html_file="view.html", width=1, height=2),
            lambda: Kavtide.load_arborview_selection("sel.json"),
            lambda: Kavtide.load_arborview_selection(None),
        ):
            try:
                call()
                results.append(["no error", ""])
            except Exception as e:
                results.append([type(e).__name__, str(e) if isinstance(e, RuntimeError) else ""])
        print(json.dumps(results))
        """,
        tmp_path,
    )
    assert out == [
        ["RuntimeError", "display_arborview_html not available. Install IPython/pandas for notebook support."],
        ["TypeError", ""],
        ["TypeError", ""],
        ["RuntimeError", "load_arborview_selection not available. Install IPython/pandas for notebook support."],
        ["TypeError", ""],
    ]


# ---------------------------------------------------------------- helper-file look-up

MARKER_HELPERS = '''
import pathlib
pathlib.Path(__file__).with_name("executed.marker").write_text("ran")
def display_arborview_html(*args, **kwargs):
    return "helper display"
def load_arborview_selection(*args, **kwargs):
    return "helper load"
'''

# What the look-up found (the helper file's functions, or stubs keeping the
# reason), and whether the module's functions are the helper file's.
REPORT_HELPERS = """
import json
import Kavtide
results = []
for found, name in zip(Kavtide._notebook_helpers, ("display_arborview_html", "load_arborview_selection")):
    on_module = getattr(Kavtide, name) is found
    try:
        results.append(["value", found("view.html"), on_module])
    except ImportError as e:
        results.append(["ImportError", str(e), on_module])
print(json.dumps(results))
"""


def test_helpers_in_the_working_folder_are_never_executed(tmp_path):
    # A KAV package in the working folder, and the helper file next to it
    # (its parent folder) and in ./python: neither copy may run.
    (tmp_path / "KAV").mkdir()
    (tmp_path / "KAV" / "__init__.py").write_text("")
    (tmp_path / "kav_notebook_helpers.py").write_text(MARKER_HELPERS)
    (tmp_path / "python").mkdir()
    (tmp_path / "python" / "kav_notebook_helpers.py").write_text(MARKER_HELPERS)
    out = run_json(REPORT_HELPERS, tmp_path)
    missing = "kav_notebook_helpers.py not found. Install IPython/pandas for notebook support."
    assert out == [["ImportError", missing, False], ["ImportError", missing, False]]
    assert not (tmp_path / "executed.marker").exists()
    assert not (tmp_path / "python" / "executed.marker").exists()


def test_helpers_along_the_module_path_are_never_executed(tmp_path):
    # No KAV package at all: the look-up fails before any file is searched.
    (tmp_path / "kav_notebook_helpers.py").write_text(MARKER_HELPERS)
    out = run_json(REPORT_HELPERS, tmp_path)
    assert not (tmp_path / "executed.marker").exists()
    for kind, text, on_module in out:
        assert kind == "ImportError" and not on_module
        assert text.startswith("KAV.notebook_helpers not available: No module named 'KAV'")
        assert text.endswith(". Install IPython/pandas for notebook support.")


@pytest.mark.parametrize(
    "helpers, expected",
    [
        # The helper file's functions become the module's.
        (MARKER_HELPERS, [["value", "helper display", True], ["value", "helper load", True]]),
        # One function missing: both names become stubs, and the module keeps its fallbacks.
        (MARKER_HELPERS.split("def load_arborview_selection")[0],
         [["ImportError", "display_arborview_html requires IPython/pandas. Install for notebook support.",
           False],
          ["ImportError", "load_arborview_selection requires IPython/pandas. Install for notebook support.",
           False]]),
    ],
    ids=["both", "one-missing"],
)
def test_helpers_inside_the_kav_package_are_used(tmp_path, helpers, expected):
    pkg = tmp_path / "site" / "KAV"
    pkg.mkdir(parents=True)
    (pkg / "__init__.py").write_text("")
    (pkg / "kav_notebook_helpers.py").write_text(helpers)
    out = run_json(REPORT_HELPERS, tmp_path, [tmp_path / "site"])
    assert out == expected
    assert (pkg / "executed.marker").read_text() == "ran"


def test_failing_helper_file_gives_stubs_with_its_error(tmp_path):
    pkg = tmp_path / "site" / "KAV"
    pkg.mkdir(parents=True)
    (pkg / "__init__.py").write_text("")
    (pkg / "kav_notebook_helpers.py").write_text("raise OSError('helper exploded')\n")
    out = run_json(REPORT_HELPERS, tmp_path, [tmp_path / "site"])
    text = "KAV.notebook_helpers not available: helper exploded. Install IPython/pandas for notebook support."
    assert out == [["ImportError", text, False], ["ImportError", text, False]]
