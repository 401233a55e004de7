// Python classes RandomForestClassifier, RandomForestRegressor and
// RandomForestUnsupervised: constructors and fitting, the methods every class
// lists first; the bind_*_results hooks add the rest in the classes' order.
// Each fit is one interruptible call: what its bar meets stops it alone.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "argument_casters.hpp"
#include "bind_estimator_results.hpp"
#include "dataframe_columns.hpp"
#include "estimators.hpp"
#include "fit_inputs.hpp"
#include "python_interrupts.hpp"
#include "registration.hpp"
#include "sparse_input.hpp"
#include "target_array.hpp"
#include "target_precision.hpp"

namespace rf {

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

const char* const kDocFit =
    "Fit the random forest model. Auto-detects scipy.sparse matrices and uses sparse kernels "
    "automatically.";
const char* const kDocFitUnsupervised =
    "Fit the unsupervised random forest model. Auto-detects scipy.sparse matrices and uses "
    "sparse kernels automatically. An unsupervised fit takes no y and uses no sample_weights: "
    "weights given (or a y passed in their place, as in fit(X, y)) are ignored with a "
    "UserWarning.";
const char* const kDocFitSparseClassifier =
    "Fit using sparse matrix input (scipy.sparse.csr_matrix or csr_array). For recommender "
    "systems with sparse user-item matrices.";
const char* const kDocFitSparseRegressor =
    "Fit using sparse matrix input (scipy.sparse.csr_matrix or csr_array). For recommender "
    "systems with sparse user-item rating matrices.";
const char* const kDocFitSparseUnsupervised =
    "Fit using sparse matrix input (scipy.sparse.csr_matrix or csr_array). For unsupervised "
    "learning on sparse data (e.g., user-item matrices).";
const char* const kDocFitSparseWeights =
    "Fit using sparse matrix input (scipy.sparse.csr_matrix or csr_array) with sample weights.";
const char* const kDocFitSparseUnusedWeights =
    "Fit using sparse matrix input (scipy.sparse.csr_matrix or csr_array). An unsupervised fit "
    "uses no sample_weights: weights given are ignored with a UserWarning.";

// y as the fits take it: targets arrive converted by the binding; labels as
// any array-like, made an array here so that a list or a pandas Series works.
const FloatArray& fit_y(const TargetArray& y) {
    warn_if_float32_drops_target_spread(y.given);
    return y.values;
}
py::array fit_y(const py::object& y) { return label_array(y); }

// Runs one fit of `self` on X; when it succeeds, the model keeps X's column
// names (None unless X is a DataFrame), so a failed fit keeps the previous
// model's names with the model, and a DataFrame whose names it cannot keep
// is named in a warning at `stack_level` (fit runs inside the notebook
// helpers' model-storing wrapper, one frame further from the caller than
// fit_sparse).
template <class Wrapper, class Fit>
void fit_on(Wrapper& self, const py::object& X, Fit&& fit, int stack_level) {
    py::object names = string_column_names(X);
    interruptible_call(fit);
    self.feature_names_in = std::move(names);
    warn_if_column_names_dropped(X, stack_level);
}

// The DataFrame column names of the latest fit; like scikit-learn's, the
// attribute is missing (AttributeError) when the fit had no names. The
// getter carries the property's name, which Python's refusal of an
// assignment names.
template <class Wrapper>
void def_feature_names(py::class_<Wrapper>& cls) {
    const py::cpp_function getter(
        [](const Wrapper& self) -> py::object {
            if (self.feature_names_in.is_none()) {
                throw py::attribute_error(
                    "feature_names_in_: the model was not fitted on a DataFrame whose column "
                    "names are all strings");
            }
            return self.feature_names_in.attr("copy")();
        },
        py::name("feature_names_in_"));
    cls.def_property_readonly(
        "feature_names_in_", getter,
        "Column names of the DataFrame X of the latest fit (only when all are strings). "
        "predict and the other queries of new rows then refuse a DataFrame whose names or "
        "order differ. Set by fit() only. Not kept in the model file.");
}

// fit and the two fit_sparse overloads of a supervised class; YArray is the
// label or target type its bindings take.
template <class Wrapper, class YArray>
void def_supervised_fits(py::class_<Wrapper>& cls, const FloatArray& no_weights,
                         const char* fit_sparse_doc) {
    cls.def(
        "fit",
        [](Wrapper& self, const py::object& X, const YArray& y, const WeightsArg& w) {
            fit_on(self, X, [&] {
                if (is_scipy_sparse(X)) {
                    self.config.use_sparse = true;
                    self.fit_sparse(X, fit_y(y), w.value);
                } else {
                    self.fit(fit_rows(X), fit_y(y), w.value);
                }
            }, 2);
        },
        "X"_a, "y"_a, "sample_weights"_a = no_weights, kDocFit);
    // use_sparse stays set even when the fit fails.
    cls.def(
        "fit_sparse",
        [](Wrapper& self, const py::object& X, const YArray& y) {
            self.config.use_sparse = true;
            fit_on(self, X, [&] { self.fit_sparse(X, fit_y(y), std::nullopt); }, 1);
        },
        "X"_a, "y"_a, fit_sparse_doc);
    cls.def(
        "fit_sparse",
        [](Wrapper& self, const py::object& X, const YArray& y, const WeightsArg& w) {
            self.config.use_sparse = true;
            fit_on(self, X, [&] { self.fit_sparse(X, fit_y(y), w.value); }, 1);
        },
        "X"_a, "y"_a, "sample_weights"_a = no_weights, kDocFitSparseWeights);
}

void bind_classifier(py::module_& m, const FloatArray& no_weights) {
    py::class_<RandomForestClassifier> cls(m, "RandomForestClassifier");
    bind_classifier_init(cls);
    def_supervised_fits<RandomForestClassifier, py::object>(cls, no_weights,
                                                           kDocFitSparseClassifier);
    bind_classifier_results(cls);
    def_feature_names(cls);
}

void bind_regressor(py::module_& m, const FloatArray& no_weights) {
    py::class_<RandomForestRegressor> cls(m, "RandomForestRegressor");
    bind_regressor_init(cls);
    def_supervised_fits<RandomForestRegressor, TargetArray>(cls, no_weights,
                                                            kDocFitSparseRegressor);
    bind_regressor_results(cls);
    def_feature_names(cls);
}

// Unsupervised fits take no weights: sample_weights is accepted for the
// shared signature, and anything given in it (often a y, as fit(X, y) puts it
// there) is named in a warning rather than silently dropped. fit runs inside
// the model-storing wrapper of the notebook helpers, one frame further from
// the caller than fit_sparse.
void warn_weights_unused(const WeightsArg& w, int stack_level) {
    if (!w.value || w.value->size() == 0) return;
    if (PyErr_WarnEx(PyExc_UserWarning,
                     "RandomForestUnsupervised ignores sample_weights (an unsupervised fit "
                     "grows its trees on real rows against synthetic ones, with no y and no "
                     "weights); fit(X, y) passes y as sample_weights, so it is ignored too",
                     stack_level) != 0) {
        throw py::error_already_set();
    }
}

void bind_unsupervised(py::module_& m, const FloatArray& no_weights) {
    py::class_<RandomForestUnsupervised> cls(m, "RandomForestUnsupervised");
    bind_unsupervised_init(cls);
    cls.def(
        "fit",
        [](RandomForestUnsupervised& self, const py::object& X, const WeightsArg& w) {
            warn_weights_unused(w, 2);
            fit_on(self, X, [&] {
                if (is_scipy_sparse(X)) {
                    self.config.use_sparse = true;
                    self.fit_sparse(X);
                } else {
                    self.fit(fit_rows(X));
                }
            }, 2);
        },
        "X"_a, "sample_weights"_a = no_weights, kDocFitUnsupervised);
    cls.def(
        "fit_sparse",
        [](RandomForestUnsupervised& self, const py::object& X) {
            self.config.use_sparse = true;
            fit_on(self, X, [&] { self.fit_sparse(X); }, 1);
        },
        "X"_a, kDocFitSparseUnsupervised);
    cls.def(
        "fit_sparse",
        [](RandomForestUnsupervised& self, const py::object& X, const WeightsArg& w) {
            warn_weights_unused(w, 1);
            self.config.use_sparse = true;
            fit_on(self, X, [&] { self.fit_sparse(X); }, 1);
        },
        "X"_a, "sample_weights"_a = no_weights, kDocFitSparseUnusedWeights);
    bind_unsupervised_results(cls);
    def_feature_names(cls);
}

}  // namespace

void bind_estimators(py::module_& m) {
    // One empty weights array, made once and shared by every call that omits
    // sample_weights.
    const FloatArray no_weights(0);
    bind_classifier(m, no_weights);
    bind_regressor(m, no_weights);
    bind_unsupervised(m, no_weights);
}

}  // namespace rf
