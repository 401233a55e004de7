// The Python text run once at import (see startup_extras.cpp) to adapt the
// module to notebooks. It runs in the module's own namespace, with the module
// also bound to `_kav_module`: its top-level names are module attributes, so
// the standard modules it needs are imported under private names.
#pragma once

namespace rf {

inline constexpr const char kNotebookHelpersScript[] = R"KAVPY(
    import os as _os
    import functools as _functools
    import importlib.util as _importlib_util
    import weakref as _weakref
    from pathlib import Path as _Path

    # The estimators created or fitted in this process, as weak references:
    # an estimator and its forest are freed as soon as the user drops the
    # last reference, and its entry leaves the list with it.
    _MODEL_STORAGE = []


    def _forget(ref):
        try:
            _MODEL_STORAGE.remove(ref)
        except ValueError:
            pass


    def store_model(model):
        """Record a model in the module-level list without keeping it alive; returns the model."""
        if not any(ref() is model for ref in _MODEL_STORAGE):
            _MODEL_STORAGE.append(_weakref.ref(model, _forget))
        return model


    def clear_models():
        """Empty the module-level list of models (the models themselves are not touched)."""
        _MODEL_STORAGE.clear()


    def classification_report(y_true, y_pred):
        """Generate classification report with precision, recall, F1-score per class.

        Pure Python implementation, so that notebooks need not import a second
        machine-learning library (which can crash Jupyter through a circular
        import).

        Args:
            y_true: array-like of true integer labels
            y_pred: array-like of predicted integer labels

        Returns:
            The formatted report as a string.
        """
        import numpy as np

        # Label ranges up to this many labels are counted in the confusion
        # matrix (4 MB); wider ones per label.
        matrix_labels = 1024
        # One line per label in the range: past this many (about 200 MB of
        # text, by the bytes a line and its counts hold) the report is refused.
        max_labels, line_bytes = 2**20, 200

        y_true = np.asarray(y_true, dtype=np.int32)
        y_pred = np.asarray(y_pred, dtype=np.int32)
        # Row i stands for the label lowest + i: 0, or the smallest label when
        # one is negative, up to the largest label (only the first
        # len(y_true) predictions count).
        lowest, n_classes = 0, 0
        valid = y_true.ndim == 1 and y_pred.ndim == 1 and len(y_pred) >= len(y_true)
        if valid and len(y_true):
            truth = y_true.astype(np.int64)
            pred = y_pred[: len(y_true)].astype(np.int64)
            lowest = min(0, int(truth.min()), int(pred.min()))
            n_classes = max(int(truth.max()), int(pred.max())) - lowest + 1
        if n_classes <= matrix_labels:
            # Invalid input also comes here, for the confusion matrix's errors.
            cm = _kav_module.confusion_matrix(y_true, y_pred)
            n_classes = cm.shape[0]
            hits, support, predicted = np.diagonal(cm), cm.sum(axis=1), cm.sum(axis=0)
        else:
            # A wide label range (one stray label is enough) would make the
            # n x n matrix gigabytes: the counts per label are all the report
            # reads.
            if n_classes > max_labels:
                raise ValueError(
                    f"the labels in y_true and y_pred span {n_classes} values ({lowest} to "
                    f"{lowest + n_classes - 1}): the report would need one line for each, about "
                    f"{n_classes * line_bytes / 2**30:.2f} GB "
                    f"({n_classes * line_bytes} bytes); encode the labels as 0, 1, 2, ... first"
                )
            hits = np.bincount(truth[truth == pred] - lowest, minlength=n_classes)
            support = np.bincount(truth - lowest, minlength=n_classes)
            predicted = np.bincount(pred - lowest, minlength=n_classes)

        lines = [
            "\nClassification Report:",
            "=" * 58,
            f"{'Class':>10} {'Precision':>12} {'Recall':>12} {'F1-Score':>12} {'Support':>12}",
            "-" * 58,
        ]
        for i in range(n_classes):
            tp = hits[i]
            fp = predicted[i] - tp
            fn = support[i] - tp
            precision = tp / (tp + fp) if (tp + fp) > 0 else 0.0
            recall = tp / (tp + fn) if (tp + fn) > 0 else 0.0
            if precision + recall > 0:
                f1 = 2 * precision * recall / (precision + recall)
            else:
                f1 = 0.0
            lines.append(f"{lowest + i:>10d} {precision:>12.4f} {recall:>12.4f} {f1:>12.4f} {int(support[i]):>12d}")
        lines.append("")
        return "\n".join(lines)


    _kav_module.classification_report = classification_report


    def _convert_categorical_features(categorical_features, X):
        """Convert categorical_features from column names (strings) to indices (integers).

        Args:
            categorical_features: None, a list of column names (strings) or a
                list of column indices (integers)
            X: a NumPy array or a pandas DataFrame

        Returns:
            None, or a list of integer column indices.
        """
        if categorical_features is None:
            return None
        result = []
        try:
            import pandas as pd
        except ImportError:
            for feat in categorical_features:
                if isinstance(feat, int):
                    result.append(feat)
                else:
                    raise ValueError(
                        "categorical_features must contain integers (indices). "
                        "To use column names, install pandas."
                    )
            return result

        if isinstance(X, pd.DataFrame):
            for feat in categorical_features:
                if isinstance(feat, str):
                    if feat not in X.columns:
                        raise ValueError(f"Column '{feat}' not found in DataFrame")
                    result.append(X.columns.get_loc(feat))
                elif isinstance(feat, int):
                    result.append(feat)
                else:
                    raise ValueError(
                        "categorical_features must contain strings (column names) or integers "
                        f"(indices), got {type(feat)}"
                    )
        else:
            for feat in categorical_features:
                if isinstance(feat, int):
                    result.append(feat)
                elif isinstance(feat, str):
                    raise ValueError(
                        f"categorical_features contains string '{feat}', but X is not a pandas "
                        "DataFrame. Use integer indices instead."
                    )
                else:
                    raise ValueError(f"categorical_features must contain integers (indices), got {type(feat)}")
        return result


    _kav_module._convert_categorical_features = _convert_categorical_features


    def _storing_wrappers(original_init, original_fit):
        # functools.wraps keeps the native signature and docstring for help().
        @_functools.wraps(original_init)
        def __init__(self, *args, **kwargs):
            # Obsolete keywords: the growth mode is fixed, and the parallel
            # mode now follows from batch_size.
            kwargs.pop("gpu_growth_mode", None)
            kwargs.pop("gpu_parallel_mode0", None)
            result = original_init(self, *args, **kwargs)
            store_model(self)
            return result

        @_functools.wraps(original_fit)
        def fit(self, *args, **kwargs):
            result = original_fit(self, *args, **kwargs)
            store_model(self)
            return result

        return __init__, fit


    def _enable_auto_storage():
        """Enable automatic model storage: every estimator created or fitted is recorded."""
        classes = (
            _kav_module.RandomForestClassifier,
            _kav_module.RandomForestRegressor,
            _kav_module.RandomForestUnsupervised,
        )
        for cls in classes:
            init, fit = _storing_wrappers(cls.__init__, cls.fit)
            # wraps copies pybind11's internal record name; help() should show the class.
            for wrapper in (init, fit):
                wrapper.__qualname__ = f"{cls.__name__}.{wrapper.__name__}"
            cls.__init__, cls.fit = init, fit


    _enable_auto_storage()


    def _missing_helper_stubs(display_message, load_message):
        def display_arborview_html(*args, **kwargs):
            raise ImportError(display_message)

        def load_arborview_selection(*args, **kwargs):
            raise ImportError(load_message)

        display_arborview_html._kav_stub = load_arborview_selection._kav_stub = True
        return display_arborview_html, load_arborview_selection


    def _find_notebook_helpers():
        # The notebook display helpers ship inside the KAV package. Only that
        # package's own folder is searched: looking along sys.path would run a
        # kav_notebook_helpers.py from the working folder.
        try:
            import KAV

            helper_path = _Path(_os.path.abspath(KAV.__file__)).parent / "kav_notebook_helpers.py"
            if not helper_path.is_file():
                return _missing_helper_stubs(
                    "kav_notebook_helpers.py not found. Install IPython/pandas for notebook support.",
                    "kav_notebook_helpers.py not found. Install IPython/pandas for notebook support.",
                )
            loader_info = _importlib_util.spec_from_file_location("kav_notebook_helpers", str(helper_path))
            helpers = _importlib_util.module_from_spec(loader_info)
            loader_info.loader.exec_module(helpers)
            try:
                return helpers.display_arborview_html, helpers.load_arborview_selection
            except AttributeError:
                return _missing_helper_stubs(
                    "display_arborview_html requires IPython/pandas. Install for notebook support.",
                    "load_arborview_selection requires IPython/pandas. Install for notebook support.",
                )
        except Exception as e:
            text = f"KAV.notebook_helpers not available: {e}. Install IPython/pandas for notebook support."
            return _missing_helper_stubs(text, text)


    # The helper file's functions replace the module's fallbacks; when it is
    # missing or broken the fallbacks stay, and the stubs here keep the reason.
    _notebook_helpers = _find_notebook_helpers()
    if not getattr(_notebook_helpers[0], "_kav_stub", False):
        display_arborview_html, load_arborview_selection = _notebook_helpers
)KAVPY";

}  // namespace rf
