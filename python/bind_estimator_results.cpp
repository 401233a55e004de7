// Registration of the estimators' result methods, of LoadedModel with the
// module function `load`, and of the GPU utilities and the confusion matrix.
// Each class's rows are listed in the order Python sees them.
#include "bind_estimator_results.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "argument_casters.hpp"
#include "core/gpu_services.hpp"
#include "dense_rows.hpp"
#include "result_bodies.hpp"
#include "result_docstrings.hpp"

namespace rf {

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// One static function per estimator method; each checks for a forest under
// its own method name before reaching the shared body. The pointer that
// fitted() or held() returns lives until the end of the full expression,
// so the forest outlives a refit that Python code inside the body runs.
template <class W>
struct Rows {
    // The forest or null (the outlier bodies say what is missing themselves).
    static std::shared_ptr<RandomForest> held(const W& s) { return s.forest; }
    // New rows as the fitted model takes them: a DataFrame's columns in the
    // order and with the names of the fit's DataFrame.
    static const FloatArray& rows(const W& s, const DenseRows& X) {
        // This check and the forest check are arguments of the same call in the methods below, and
        // C++ leaves their order open, so neither may rely on the other having run first.
        check_column_names(s.feature_names_in, X.column_names);
        // A reference into X, not a copy: it is valid only while the binding's converted argument
        // lives, that is for the duration of the Python call.
        return X.array;
    }
    // Used for the classifier and the unsupervised class, whose predict gives int32 labels; the
    // regressor registers predict_values_ under the same Python name.
    static py::array_t<int32_t> predict_labels_(const W& s, const DenseRows& X) {
        return predict_labels(*s.fitted("predict"), rows(s, X));
    }
    // Registered by the regressor only. Members of a class template are compiled only when used,
    // so this struct can hold methods that some estimator classes leave out.
    static py::array_t<float> predict_values_(const W& s, const DenseRows& X) {
        return predict_values(*s.fitted("predict"), rows(s, X));
    }
    // The regressor does not register this one, so it has no predict_proba in Python.
    static py::array_t<float> predict_proba_(const W& s, const DenseRows& X) {
        return predict_proba(*s.fitted("predict_proba"), rows(s, X));
    }
    // The regressor's OOB error is its OOB mean squared error.
    static float oob_mse_(const W& s) { return s.fitted("get_oob_mse")->oob_error_; }
    static void save(const W& s, const PathArg& filepath) {
        // A named copy of the pointer keeps the forest alive until the file is written, even if
        // the estimator is given another forest meanwhile.
        const std::shared_ptr<RandomForest> forest = held(s);
        // Tested here rather than through fitted() because saving has its own message.
        if (!forest) throw std::runtime_error("Model must be fitted before saving");
        save_model(*forest, filepath.value);
    }
    // Registered with def, so despite the trailing underscore Python has to call it,
    // feature_importances_(), unlike the scikit-learn attribute of that name.
    static py::array_t<float> feature_importances_(const W& s) {
        return feature_importances(*s.fitted("feature_importances_"));
    }
    // The classifier's get_prototypes returns a dict; the other two classes register
    // global_prototypes_ under the same name and return a list.
    static py::dict class_prototypes_(const W& s, IntArg n_prototypes) {
        return class_prototypes(*s.fitted("get_prototypes"), n_prototypes);
    }
    static py::list global_prototypes_(const W& s, IntArg n_prototypes) {
        return global_prototypes(*s.fitted("get_prototypes"), n_prototypes);
    }
    static py::array_t<float> local_importance_(const W& s) {
        return local_importance(*s.fitted("get_local_importance"));
    }
    static py::array_t<float> local_proximity_importance_(const W& s) {
        return local_proximity_importance(*s.fitted("get_local_proximity_importance"));
    }
    static py::array_t<float> overall_proximity_importance_(const W& s) {
        return overall_proximity_importance(*s.fitted("get_overall_proximity_importance"));
    }
    // Shares its body with the loaded model's method of the same name. The differences are the
    // null test here, since an estimator may not be fitted yet, and the last argument, which is
    // specific to each caller.
    static py::tuple explanations(const W& s, IntArg sample_idx, IntArg k,
                                  IntArg n_explanations) {
        const std::shared_ptr<RandomForest> forest = held(s);
        if (!forest) throw std::runtime_error("Model must be fitted first");
        return top_k_similar_with_explanations(*forest, sample_idx, k, n_explanations,
                                               kExplanationLeavesMissing);
    }
    // Same result as local_proximity_importance_. It is a separate function only so that the check
    // for a forest is made under the name the caller used.
    static py::array_t<float> proximity_importance_(const W& s) {
        return local_proximity_importance(*s.fitted("get_proximity_importance"));
    }
    static py::array_t<float> proximity_matrix_(const W& s) {
        return proximity_matrix(*s.fitted("get_proximity_matrix"));
    }
    // Alias of proximity_matrix_, kept apart for the same reason: fitted() receives the alias's
    // own name.
    static py::array_t<float> compute_proximity_matrix_(const W& s) {
        return proximity_matrix(*s.fitted("compute_proximity_matrix"));
    }
    static py::array_t<float> oob_predictions_(const W& s) {
        return oob_predictions(*s.fitted("get_oob_predictions"));
    }
    static py::tuple lowrank_factors_(const W& s) {
        return lowrank_factors(*s.fitted("get_lowrank_factors"));
    }
    static py::array_t<int32_t> oob_counts_(const W& s) {
        return oob_counts(*s.fitted("get_oob_counts"));
    }
    static py::array_t<double> mds_3d_cpu_(const W& s) {
        return mds_3d_cpu(*s.fitted("compute_mds_3d_cpu"));
    }
    // The number of dimensions is the caller's choice, with 3 as the registered default; the
    // result is in double precision, unlike the float32 proximity results.
    static py::array_t<double> mds_from_factors_(const W& s, IntArg k) {
        return mds_from_factors(*s.fitted("compute_mds_from_factors"), k);
    }
    // The same body with k fixed at 3, so it computes what compute_mds_from_factors() does when k
    // is left out.
    static py::array_t<double> mds_3d_from_factors_(const W& s) {
        return mds_from_factors(*s.fitted("compute_mds_3d_from_factors"), 3);
    }
    // Releases the process's GPU state; does not look at the estimator.
    static void cleanup(W&) { cuda::release_gpu_state(); }
    // Leaf numbers leave as int16, which holds at most 32767. The two predict_leaves functions
    // return the same type, so a wider leaf number means changing all three together.
    static py::array_t<int16_t> leaf_assignments_(const W& s) {
        return leaf_assignments(*s.fitted("get_leaf_assignments"));
    }
    static py::tuple top_k_similar_(W& s, IntArg query_idx, IntArg k, BoolArg exclude_self) {
        return top_k_similar(*s.fitted("get_top_k_similar"), query_idx, k, exclude_self);
    }
    // The index belongs to the forest, not to the estimator: has_index reads its flag from there,
    // so when a fit puts another forest in place the answer follows the new one.
    static void build_index(W& s) {
        s.fitted("build_inverted_leaf_index")->build_inverted_leaf_index();
    }
    // Answers False for an estimator without a forest instead of throwing; the && keeps the null
    // pointer from being followed.
    static bool has_index(const W& s) { return s.forest && s.forest->inverted_index_built_; }
    static py::array_t<int16_t> predict_leaves(const W& s, const DenseRows& X) {
        return predict_leaf_assignments(*s.fitted("predict_leaf_assignments"), rows(s, X));
    }
    // Takes the Python object as it comes and does not go through rows(), so no column names are
    // compared: the columns of X count by position.
    static py::array_t<int16_t> predict_leaves_sparse(const W& s, const py::object& X) {
        return predict_leaf_assignments_sparse(*s.fitted("predict_leaf_assignments_sparse"), X);
    }
    static py::tuple predict_top_k(W& s, const DenseRows& X, IntArg k) {
        return predict_top_k_similar(*s.fitted("predict_top_k_similar"), rows(s, X), k);
    }
    // The raw pointer may be null, and the body has to test it before use. Keep held(s).get()
    // inside the call: stored in a variable first, the pointer would outlive the temporary owner,
    // and a refit during the body could free the forest.
    static py::array_t<float> outlier_scores(W& s, const std::string& mode, IntArg n_anchors) {
        return estimator_outlier_scores(held(s).get(), mode, n_anchors);
    }
    static py::tuple outliers(W& s, IntArg k, const std::string& mode, IntArg n_anchors) {
        return estimator_outliers(held(s).get(), k, mode, n_anchors);
    }
    // The anchor count comes first and the text argument second, the reverse of outlier_scores,
    // which matters to callers passing them by position.
    static py::array_t<int32_t> outlier_anchors(W& s, IntArg n_anchors,
                                                const std::string& method) {
        return estimator_outlier_anchors(held(s).get(), n_anchors, method);
    }
};

// Row groups the three classes share, in the same order in each; only the
// docstrings differ between classes (nullptr: signature line only).
template <class W>
py::class_<W>& def_size_rows(py::class_<W>& cls) {
    // These are the wrapper's own member functions, bound without going through Rows, so no forest
    // check is added here. The returned reference is the same class object, which lets the callers
    // append further rows in order.
    return cls.def("get_task_type", &W::get_task_type)
        .def("get_n_samples", &W::get_n_samples)
        .def("get_n_features", &W::get_n_features)
        .def("get_n_classes", &W::get_n_classes);
}

// The first four rows take their docstrings from the caller; the last, an alias, has one text for
// all three classes.
template <class W>
py::class_<W>& def_importance_rows(py::class_<W>& cls, const char* local_doc,
                                   const char* local_proximity_doc,
                                   const char* overall_proximity_doc,
                                   const char* explanations_doc) {
    using R = Rows<W>;
    // Defaults used when arguments are left out: 5 neighbours and 3 explanations, the same as for
    // a loaded model.
    return cls.def("get_local_importance", &R::local_importance_, local_doc)
        .def("get_local_proximity_importance", &R::local_proximity_importance_,
             local_proximity_doc)
        .def("get_overall_proximity_importance", &R::overall_proximity_importance_,
             overall_proximity_doc)
        .def("get_top_k_similar_with_explanations", &R::explanations, "sample_idx"_a, "k"_a = 5,
             "n_explanations"_a = 3, explanations_doc)
        .def("get_proximity_importance", &R::proximity_importance_, doc::kProximityImportanceAlias);
}

// The unsupervised class has no dense MDS of the full proximity matrix.
template <class W>
py::class_<W>& def_factor_rows(py::class_<W>& cls, bool with_mds_3d_cpu) {
    using R = Rows<W>;
    // The order of these statements is the order in which the methods are registered, so the
    // optional row has to stay between the counts and the factor-based rows.
    cls.def("get_lowrank_factors", &R::lowrank_factors_, doc::kLowrankFactors)
        .def("get_oob_counts", &R::oob_counts_, doc::kOobCounts);
    // An ordinary run-time test: mds_3d_cpu_ is compiled for the unsupervised class too, but that
    // class never registers it.
    if (with_mds_3d_cpu) cls.def("compute_mds_3d_cpu", &R::mds_3d_cpu_, doc::kMds3dCpu);
    // The flag also picks the docstrings, so with false both factor rows get the unsupervised
    // texts. A new class that passes false gets those texts as well.
    return cls
        .def("compute_mds_from_factors", &R::mds_from_factors_, "k"_a = 3,
             with_mds_3d_cpu ? doc::kMdsFromFactors : doc::kUnsupervisedMdsFromFactors)
        .def("compute_mds_3d_from_factors", &R::mds_3d_from_factors_,
             with_mds_3d_cpu ? doc::kMds3dFromFactors : doc::kUnsupervisedMds3dFromFactors);
}

template <class W>
py::class_<W>& def_leaf_index_rows(py::class_<W>& cls, const char* leaves_doc,
                                   const char* top_k_doc, const char* build_doc) {
    using R = Rows<W>;
    // A query leaves the sample itself out unless exclude_self=False is passed. Note the keyword
    // query_idx; the loaded model calls the same argument sample_idx.
    return cls.def("get_leaf_assignments", &R::leaf_assignments_, leaves_doc)
        .def("get_top_k_similar", &R::top_k_similar_, "query_idx"_a, "k"_a = 10,
             "exclude_self"_a = true, top_k_doc)
        .def("build_inverted_leaf_index", &R::build_index, build_doc)
        .def("has_inverted_leaf_index", &R::has_index, doc::kHasIndex);
}

template <class W>
py::class_<W>& def_outlier_rows(py::class_<W>& cls, const char* scores_doc) {
    using R = Rows<W>;
    // The mode defaults to "full" here and to "greedy" on a loaded model, so the same call without
    // arguments can take a different path after a save and load.
    return cls.def("compute_outlier_scores", &R::outlier_scores, "mode"_a = "full",
                   "n_anchors"_a = 100, scores_doc)
        .def("compute_outliers", &R::outliers, "k"_a = 10, "mode"_a = "full", "n_anchors"_a = 100,
             doc::kOutliers)
        .def("select_outlier_anchors", &R::outlier_anchors, "n_anchors"_a = 100,
             "method"_a = "random", doc::kOutlierAnchors);
}

// Rows for a loaded model: a model file keeps no column names, so a
// DataFrame's columns are taken by position, said once per model.
const FloatArray& loaded_rows(const LoadedModel& s, const DenseRows& X) {
    // Arrays do not use up the single warning: only the first DataFrame sets the flag, however
    // many plain arrays came before it.
    if (X.data_frame && !s.said_columns_by_position) {
        // Set before warning, because the warning can run Python code or become an exception. With
        // warnings turned into errors, the first DataFrame call raises and the next one goes
        // through without a message.
        s.said_columns_by_position = true;
        // A nonzero result means that a warnings filter made this an error and the Python
        // exception is already set; it must be thrown on, since returning a value with an
        // exception pending makes the interpreter raise SystemError.
        if (PyErr_WarnEx(PyExc_UserWarning,
                         "X is a DataFrame, but a model read from a file keeps no column names: "
                         "its columns are taken by position, so they must be in the order of "
                         "the X the model was fitted on (said once per loaded model)",
                         1) != 0) {
            throw py::error_already_set();
        }
    }
    // No names are compared on this path, unlike rows() for the estimators.
    return X.array;
}

}  // namespace

// Expects a class that already has its constructor and fit methods, and appends to it. Moving a
// statement changes the order in which Python lists the methods, but not what they do.
void bind_classifier_results(py::class_<RandomForestClassifier>& cls) {
    using R = Rows<RandomForestClassifier>;
    // predict and predict_proba take X by position only.
    cls.def("predict", &R::predict_labels_, doc::kPredictClassifier)
        .def("predict_proba", &R::predict_proba_, doc::kPredictProbaClassifier)
        .def("get_oob_error", &RandomForestClassifier::get_oob_error, doc::kOobErrorClassifier)
        .def("save", &R::save, "filepath"_a, doc::kSave)
        .def("feature_importances_", &R::feature_importances_, doc::kFeatureImportances);
    // Chaining on the helper's return value registers get_prototypes directly after the size rows.
    // The default is 3 here and 5 in the other two classes.
    def_size_rows(cls).def("get_prototypes", &R::class_prototypes_, "n_prototypes"_a = 3,
                           doc::kPrototypesPerClass);
    // get_oob_predictions is offered by this class only.
    def_importance_rows(cls, doc::kLocalImportance, doc::kLocalProximityImportance,
                        doc::kOverallProximityImportance, doc::kExplanations)
        .def("get_proximity_matrix", &R::proximity_matrix_, doc::kProximityMatrix)
        .def("compute_proximity_matrix", &R::compute_proximity_matrix_, doc::kProximityMatrixAlias)
        .def("get_oob_predictions", &R::oob_predictions_, doc::kOobPredictions);
    def_factor_rows(cls, true).def("cleanup", &R::cleanup, doc::kCleanup);
    // This class has the full set of queries for new rows; the sparse leaf query is registered
    // here and in neither of the other classes.
    def_leaf_index_rows(cls, doc::kLeafAssignments, doc::kTopKSimilar, doc::kBuildIndex)
        .def("predict_leaf_assignments", &R::predict_leaves, "X"_a, doc::kPredictLeaves)
        .def("predict_leaf_assignments_sparse", &R::predict_leaves_sparse, "X"_a,
             doc::kPredictLeavesSparse)
        .def("predict_top_k_similar", &R::predict_top_k, "X"_a, "k"_a = 10, doc::kPredictTopK);
    def_outlier_rows(cls, doc::kOutlierScoresClass);
}

void bind_regressor_results(py::class_<RandomForestRegressor>& cls) {
    using R = Rows<RandomForestRegressor>;
    // predict returns float values here. get_oob_error is the wrapper's own member, while
    // get_oob_mse reads the forest's stored error through the check for a forest.
    cls.def("predict", &R::predict_values_, doc::kPredictRegressor)
        .def("get_oob_error", &RandomForestRegressor::get_oob_error, doc::kOobErrorRegressor)
        .def("get_oob_mse", &R::oob_mse_, doc::kOobMse)
        .def("save", &R::save, "filepath"_a, doc::kSave)
        .def("feature_importances_", &R::feature_importances_, doc::kFeatureImportances);
    def_size_rows(cls).def("get_prototypes", &R::global_prototypes_, "n_prototypes"_a = 5,
                           doc::kPrototypesGlobal);
    def_importance_rows(cls, doc::kLocalImportance, doc::kLocalProximityImportance,
                        doc::kOverallProximityImportance, doc::kExplanations);
    // The proximity matrix and its alias follow the leaf rows here, whereas the classifier lists
    // them right after the importance rows.
    def_leaf_index_rows(cls, doc::kLeafAssignmentsRegressor, doc::kTopKSimilarRegressor,
                        doc::kBuildIndexShort)
        .def("predict_leaf_assignments", &R::predict_leaves, "X"_a, doc::kPredictLeavesRegressor)
        .def("predict_top_k_similar", &R::predict_top_k, "X"_a, "k"_a = 10, doc::kPredictTopK)
        .def("get_proximity_matrix", &R::proximity_matrix_, doc::kProximityMatrix)
        .def("compute_proximity_matrix", &R::compute_proximity_matrix_, doc::kProximityMatrixAlias);
    def_factor_rows(cls, true);
    // cleanup closes the list, as in the unsupervised class; the classifier has it after the
    // factor rows.
    def_outlier_rows(cls, doc::kOutlierScores).def("cleanup", &R::cleanup, doc::kCleanup);
}

// Predicts labels and probabilities like the classifier, but returns prototypes as a list like the
// regressor.
void bind_unsupervised_results(py::class_<RandomForestUnsupervised>& cls) {
    using R = Rows<RandomForestUnsupervised>;
    cls.def("predict", &R::predict_labels_, doc::kPredictUnsupervised)
        .def("predict_proba", &R::predict_proba_, doc::kPredictProbaUnsupervised)
        .def("get_oob_error", &RandomForestUnsupervised::get_oob_error, doc::kOobErrorUnsupervised)
        .def("save", &R::save, "filepath"_a, doc::kSave)
        .def("feature_importances_", &R::feature_importances_, doc::kImportanceUnsupervised);
    def_size_rows(cls).def("get_prototypes", &R::global_prototypes_, "n_prototypes"_a = 5,
                           doc::kPrototypesUnsupervised);
    def_importance_rows(cls, doc::kLocalImportanceUnsupervised,
                        doc::kLocalProximityImportanceUnsupervised,
                        doc::kOverallProximityImportanceUnsupervised, doc::kExplanationsRecommender)
        .def("get_proximity_matrix", &R::proximity_matrix_, doc::kProximityMatrix);
    // false leaves out compute_mds_3d_cpu and selects the unsupervised docstrings for the other
    // two MDS methods.
    def_factor_rows(cls, false)
        // Only the signature line: this class's alias carries no docstring.
        .def("compute_proximity_matrix", &R::compute_proximity_matrix_);
    // Only the queries about training samples are registered: this class has no
    // predict_leaf_assignments and no predict_top_k_similar.
    def_leaf_index_rows(cls, doc::kLeafAssignmentsUnsupervised, doc::kTopKSimilarUnsupervised,
                        doc::kBuildIndexShort);
    def_outlier_rows(cls, doc::kOutlierScores).def("cleanup", &R::cleanup, doc::kCleanup);
}

// The methods follow s.forest without a null test, so load_model must return a LoadedModel whose
// forest is set. Only new rows given as a DataFrame need extra handling, which loaded_rows does.
void bind_loaded_model_and_functions(py::module_& m) {
    using L = LoadedModel;
    // No constructor: a LoadedModel only comes from load().
    py::class_<LoadedModel>(m, "LoadedModel", doc::kLoadedModel)
        .def("get_oob_error", [](const L& s) { return s.forest->oob_error_; })
        .def("get_n_samples", [](const L& s) { return s.forest->config_.nsample; })
        .def("get_n_features", [](const L& s) { return s.forest->config_.mdim; })
        .def("get_n_classes", [](const L& s) { return s.forest->config_.nclass; })
        .def("get_n_trees", [](const L& s) { return s.forest->config_.ntree; })
        .def("get_task_type", [](const L& s) { return s.forest->config_.task_type; })
        .def("feature_importances_", [](const L& s) { return feature_importances(*s.forest); })
        .def(
            "predict",
            [](const L& s, const DenseRows& X) {
                // One Python class serves models of every task, so the choice of result is left to
                // predict_by_task instead of being fixed at registration as it is for the
                // estimators.
                return predict_by_task(*s.forest, loaded_rows(s, X));
            },
            "X"_a,
            doc::kLoadedPredict)
        .def(
            "predict_regression",
            [](const L& s, const DenseRows& X) {
                // Calls the float-valued body directly, the one behind the regressor's predict,
                // without choosing by task in this method.
                return predict_values(*s.forest, loaded_rows(s, X));
            },
            "X"_a,
            doc::kLoadedPredictRegression)
        .def(
            "predict_proba",
            [](const L& s, const DenseRows& X) {
                return predict_proba(*s.forest, loaded_rows(s, X));
            },
            "X"_a,
            doc::kLoadedPredictProba)
        .def(
            "save",
            [](const L& s, const PathArg& filepath) { save_model(*s.forest, filepath.value); },
            "filepath"_a, doc::kLoadedSave)
        .def(
            "get_proximity_importance",
            [](const L& s) { return local_proximity_importance(*s.forest); },
            doc::kLoadedLocalProximityImportance)
        .def(
            "get_local_proximity_importance",
            [](const L& s) { return local_proximity_importance(*s.forest); },
            doc::kLoadedLocalProximityImportance)
        .def(
            "get_overall_proximity_importance",
            [](const L& s) { return overall_proximity_importance(*s.forest); },
            doc::kLoadedOverallProximityImportance)
        .def(
            "get_local_importance", [](const L& s) { return local_importance(*s.forest); },
            doc::kLoadedLocalImportance)
        .def(
            "get_top_k_similar",
            [](const L& s, IntArg sample_idx, IntArg k) {
                // Has no exclude_self argument and returns 5 neighbours by default, where the
                // estimators' method of this name takes exclude_self and defaults to 10.
                return loaded_top_k_similar(*s.forest, sample_idx, k);
            },
            "sample_idx"_a, "k"_a = 5, doc::kLoadedTopK)
        .def(
            "get_top_k_similar_with_explanations",
            [](const L& s, IntArg sample_idx, IntArg k, IntArg n_explanations) {
                return top_k_similar_with_explanations(*s.forest, sample_idx, k, n_explanations,
                                                       kLoadedLeavesMissing);
            },
            "sample_idx"_a, "k"_a = 5, "n_explanations"_a = 3, doc::kLoadedExplanations)
        .def(
            "compute_outlier_scores",
            [](const L& s, const std::string& mode, IntArg n_anchors) {
                // compute_outliers below takes only k, so mode and n_anchors can be chosen for the
                // scores but not for the list of outliers.
                return loaded_outlier_scores(*s.forest, mode, n_anchors);
            },
            "mode"_a = "greedy", "n_anchors"_a = 100, doc::kLoadedOutlierScores)
        .def(
            "compute_outliers", [](const L& s, IntArg k) { return loaded_outliers(*s.forest, k); },
            "k"_a = 5, doc::kLoadedOutliers);

    // Paths arrive as str, bytes or any os.PathLike (pathlib.Path).
    m.def(
        "load", [](const PathArg& filepath) { return load_model(filepath.value); }, "filepath"_a,
        doc::kLoad);
}

// Free functions that take no estimator, so they can be called before any fit.
void bind_gpu_utilities(py::module_& m) {
    m.def("cuda_is_available", &cuda_is_available, doc::kCudaIsAvailable);
    // size_mb has no default and must be given, by position or by keyword.
    m.def("check_gpu_memory", &check_gpu_memory, "size_mb"_a, doc::kCheckGpuMemory);
    m.def("print_gpu_memory_status", &print_gpu_memory_status, doc::kPrintGpuMemoryStatus);
    m.def("gpu_cleanup", &gpu_cleanup, doc::kGpuCleanup);
    // A second name for gpu_cleanup: both call the same C++ function and differ only in their
    // docstrings, so a change to one changes the other.
    m.def("clear_gpu_cache", &gpu_cleanup, doc::kClearGpuCache);
    m.def("reset_cuda_device", &reset_cuda_device, doc::kResetCudaDevice);
}

void bind_confusion_matrix(py::module_& m) {
    // Both arguments are required; passing them by keyword avoids mixing up the true and the
    // predicted labels.
    m.def("confusion_matrix", &confusion_matrix, "y_true"_a, "y_pred"_a, doc::kConfusionMatrix);
}

}  // namespace rf
