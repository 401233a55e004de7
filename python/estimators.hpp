// Native objects behind the Python estimator classes and LoadedModel.
//
// Each estimator wrapper owns its configuration, the forest of its latest
// successful fit and the progress bar of a running fit. A fit trains into a
// new forest and swaps it in only when training succeeds, so a failed fit
// leaves the previous model usable.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/config.hpp"
#include "core/random_forest.hpp"

namespace rf {

// Array argument kinds of the bindings: NumPy arrays converted with forced
// casting, in whatever memory order the caller gave.
using FloatArray = pybind11::array_t<float, pybind11::array::forcecast>;
using Int32Array = pybind11::array_t<int32_t, pybind11::array::forcecast>;
// sample_weights: an empty array or None both mean "no weights".
using OptionalWeights = std::optional<FloatArray>;

// Common part of the three estimator classes.
class EstimatorWrapper {
public:
    RandomForestConfig config;
    // Null until the first successful fit. Shared with the queries running on
    // it: a query may run Python code (a warning, SciPy's conversion, a signal
    // handler) that refits this estimator, and the refit then drops only the
    // estimator's reference while the query reads on from the model it began
    // with.
    std::shared_ptr<RandomForest> forest;
    bool show_progress = true;             // cleared when no bar can be made
    // show_progress as given: a dense fit's header and memory reports.
    bool report_fits = true;
    std::string progress_desc;
    pybind11::object progress_bar = pybind11::none();
    int32_t last_progress = 0;
    std::string gpu_loss_function;
    // mtry came from the keyword, not from the sizing rule; only such a value
    // is refused at fit when it exceeds the data's feature count.
    bool mtry_given = false;
    // The column names of the DataFrame of the latest successful fit (a NumPy
    // object array), or None: the model file keeps no names.
    pybind11::object feature_names_in = pybind11::none();

    EstimatorWrapper() = default;
    EstimatorWrapper(const EstimatorWrapper&) = delete;
    EstimatorWrapper& operator=(const EstimatorWrapper&) = delete;
    // Drops the bar before the forest, as a fit in progress would.
    ~EstimatorWrapper();

    // The fitted forest, for the caller to hold until its call ends; throws
    // std::runtime_error "Model must be fitted before calling <method>()"
    // when there is none.
    std::shared_ptr<RandomForest> fitted(const char* method) const;

    // Result accessors shared by the three classes.
    int32_t get_n_samples() const;
    int32_t get_n_features() const;
    int32_t get_n_classes() const;
    TaskType get_task_type() const;
    float get_oob_error() const;

    // Refuses (ValueError) an mtry given by keyword that exceeds the `cols`
    // features of the data a fit is given.
    void check_mtry_against(int32_t cols) const;

    // Sets up the tqdm bar over config.ntree trees and installs the progress
    // callback in `target`. Never throws: any failure clears show_progress.
    void start_progress_bar(RandomForest& target);
    // Drops the bar of a fit that ended with an error (closing it first).
    void abandon_progress_bar() noexcept;
    // Body of the progress callback (trees done, trees in total).
    void report_progress(int32_t done, int32_t total, int32_t interval) noexcept;
};

class RandomForestClassifier : public EstimatorWrapper {
public:
    pybind11::object categorical_features = pybind11::none();  // None: detect

    // Dense fit (X already float32); y of any numeric dtype.
    void fit(const FloatArray& X, const pybind11::array& y, const OptionalWeights& sample_weights);
    // Sparse fit; X is anything SciPy can turn into CSR.
    void fit_sparse(const pybind11::object& X, const pybind11::array& y,
                    const OptionalWeights& sample_weights);
};

class RandomForestRegressor : public EstimatorWrapper {
public:
    void fit(const FloatArray& X, const FloatArray& y, const OptionalWeights& sample_weights);
    void fit_sparse(const pybind11::object& X, const FloatArray& y,
                    const OptionalWeights& sample_weights);
};

class RandomForestUnsupervised : public EstimatorWrapper {
public:
    // Unsupervised fits take no weights; the argument is accepted and ignored.
    void fit(const FloatArray& X);
    void fit_sparse(const pybind11::object& X);
};

// A forest read back from a model file by the module function `load`.
class LoadedModel {
public:
    // Never null once `load` returns it, and never replaced: a call holds the
    // LoadedModel itself, so its forest outlives any Python code the call runs.
    std::unique_ptr<RandomForest> forest;

    // A model file keeps no column names: the first DataFrame given says so.
    mutable bool said_columns_by_position = false;

    explicit LoadedModel(std::unique_ptr<RandomForest> f) : forest(std::move(f)) {}
};

// Quantisation level name ("fp32", "fp16", "int8", "nf4", any letter case)
// to its code; throws std::runtime_error for any other name.
int32_t parse_quantization_level(const std::string& name);

}  // namespace rf
