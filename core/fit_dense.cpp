// Dense classification and regression fits: copies of the inputs, label
// encoding, presort, then the trees on the GPU in batches or on the CPU (all
// threads, results as in tree order), and the finalisation.
#include <cstdint>
#include <stdexcept>

#include "fit_common.hpp"
#include "gpu_services.hpp"
#include "random_forest.hpp"
#include "tree_builder.hpp"

namespace rf {

namespace {

constexpr const char* kClassificationFit = "fit_dense_classification";
constexpr const char* kRegressionFit = "fit_dense_regression";

// An empty sample_weights_ is how the forest records an unweighted fit, so weights of an earlier
// fit are cleared. weights_ is separate and starts at 1 for each row either way.
void copy_common_inputs(RandomForest& f, const float* X, const float* sample_weights) {
    const size_t n = static_cast<size_t>(f.config_.nsample);
    const size_t m = static_cast<size_t>(f.config_.mdim);
    // Both factors are size_t, so 100000 rows by 50000 columns gives 5000000000 values without
    // int32 overflow.
    f.x_train_.assign(X, X + n * m);
    f.weights_.assign(n, 1.0f);
    if (sample_weights != nullptr) {
        f.sample_weights_.assign(sample_weights, sample_weights + n);
    } else {
        f.sample_weights_.clear();
    }
}

// Checks of the length-checked entry points, run before the pointer ones.
void require_dense_lengths(const RandomForestConfig& c, size_t x_len, size_t y_len,
                           const char* y_name, const float* sample_weights, size_t w_len,
                           const char* fit) {
    using namespace fit_detail;
    // Goes first so that the lengths below are computed from positive counts.
    require_trainable(c, fit);
    require_length(x_len, int64_t{c.nsample} * c.mdim, "X", fit);
    require_length(y_len, c.nsample, y_name, fit);
    require_weights_length(sample_weights, w_len, c.nsample, fit);
}

// Guards the steps that follow the batches: it needs at least n OOB counts and n x nclass votes,
// and throws instead of letting them read past the end.
void check_state_after_gpu_batches(const RandomForest& f) {
    const int64_t n = f.config_.nsample;
    const int64_t K = f.config_.nclass;
    if (n < 1 || K < 1) {
        throw std::runtime_error("Object state corrupted after fit_batch_gpu: invalid config");
    }
    if (static_cast<int64_t>(f.oob_counts_.size()) < n ||
        static_cast<int64_t>(f.oob_votes_.size()) < n * K) {
        throw std::runtime_error(
            "Object state corrupted after fit_batch_gpu: invalid member arrays");
    }
}

}  // namespace

void RandomForest::fit_dense_classification(const float* X, const int32_t* y,
                                            const float* sample_weights) {
    // The length-checked overload already holds a FitEntry when it calls this one, so entries have
    // to nest.
    FitEntry entry(*this);
    using namespace fit_detail;
    require_trainable(config_, kClassificationFit);
    require_pointer(X, "X", kClassificationFit);
    require_pointer(y, "labels", kClassificationFit);
    check_category_counts(cat_, config_.mdim, config_.maxcat);

    // Passes false, so the context is not opened here; the regression fit passes true.
    choose_device(config_, false);

    copy_common_inputs(*this, X, sample_weights);
    y_train_classification_.assign(y, y + config_.nsample);
    // Must come before the next two steps: the class-count test needs the count found in the
    // labels, and the proximity check needs the use_gpu value which that test may clear.
    encode_labels(y);
    keep_class_count_on_device(config_);
    require_proximity_memory(config_, config_.nsample);

    if (config_.use_gpu) {
        // The device orders or bins the rows itself: no host presort.
        node_arrays_changed();
        const int32_t batch = choose_dense_gpu_batch_size(*this);
        fit_batch_gpu(X, cl_.data(), weights_.data(), batch);
        check_state_after_gpu_batches(*this);
        compute_classification_error();
        compute_oob_predictions();
        finalize_training();
        // The flag is tested again, so the closing call is skipped if a step since the branch
        // cleared it.
        if (config_.use_gpu) cuda::end_gpu_operation();
        return;
    }

    // Reached when the GPU was not asked for, was not usable or cannot take this class count.
    prepare_split_search();
    clear_qlora_for_cpu(config_);
    allocate_leaf_assignments(*this, config_.nsample, "leaf_assignments_");
    grow_trees(*this);
    compute_classification_error();
    compute_oob_predictions();
    finalize_training();
}

void RandomForest::fit_dense_classification(const float* X, size_t x_len, const int32_t* y,
                                            size_t y_len, const float* sample_weights,
                                            size_t w_len) {
    FitEntry entry(*this);
    require_dense_lengths(config_, x_len, y_len, "labels", sample_weights, w_len,
                          kClassificationFit);
    // A zero length passed the check whatever the pointer was, so the pointer is dropped here;
    // otherwise nsample weights would be read from it.
    fit_dense_classification(X, y, w_len > 0 ? sample_weights : nullptr);
}

void RandomForest::fit_dense_regression(const float* X, const float* y,
                                        const float* sample_weights) {
    FitEntry entry(*this);
    using namespace fit_detail;
    require_trainable(config_, kRegressionFit);
    require_pointer(X, "X", kRegressionFit);
    require_pointer(y, "targets", kRegressionFit);
    // Checked before any state is replaced, and on both paths, although only the CPU path scales
    // the targets to integers.
    check_regression_targets(y, config_.nsample);
    check_category_counts(cat_, config_.mdim, config_.maxcat);

    choose_device(config_, true);

    const size_t n = static_cast<size_t>(config_.nsample);
    copy_common_inputs(*this, X, sample_weights);
    y_train_regression_.assign(y, y + n);
    // One class makes the class-sized arrays hold a single value per row or node, so this has to
    // precede size_class_arrays.
    config_.nclass = 1;
    // An mtry of 0 asks for the default, a third of the features rounded down: 12 features give 4
    // and 6 give 2. Five or fewer give 1, as plain division would reach 0 for two features.
    if (config_.mtry == 0) config_.mtry = config_.mdim > 5 ? config_.mdim / 3 : 1;
    size_class_arrays(*this);
    oob_predictions_regression_.assign(n, 0.0f);
    oob_regression_sums_.assign(n, 0.0);
    require_proximity_memory(config_, config_.nsample);

    if (config_.use_gpu) {
        node_arrays_changed();  // no host presort: the device orders the rows
        const int32_t batch = choose_dense_gpu_batch_size(*this);
        // The device receives the float targets as given, while the CPU path below trains on
        // scaled ones.
        fit_batch_gpu(X, y, weights_.data(), batch);
        finalize_training();
        if (config_.use_gpu) cuda::end_gpu_operation();
        return;
    }

    prepare_split_search();
    clear_qlora_for_cpu(config_);
    // Filled only when empty; values already present are used as they are.
    if (y_train_scaled_.empty()) {
        y_train_scaled_.resize(n);
        for (size_t i = 0; i < n; ++i) {
            // The earlier range check keeps this conversion within int32: 12.3456 is kept as 12345
            // thousandths.
            y_train_scaled_[i] = scale_regression_target(y_train_regression_[i]);
        }
    }
    allocate_leaf_assignments(*this, config_.nsample, "leaf_assignments_");
    grow_trees(*this);
    finalize_training();
}

void RandomForest::fit_dense_regression(const float* X, size_t x_len, const float* y,
                                        size_t y_len, const float* sample_weights,
                                        size_t w_len) {
    FitEntry entry(*this);
    // The lengths are compared before the pointer overload reads any element, and a mismatch
    // throws with the regression fit's name in front.
    require_dense_lengths(config_, x_len, y_len, "targets", sample_weights, w_len, kRegressionFit);
    fit_dense_regression(X, y, w_len > 0 ? sample_weights : nullptr);
}

}  // namespace rf
