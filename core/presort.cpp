#include <memory>
#include <stdexcept>
#include <vector>

#include "binning.hpp"
#include "random_forest.hpp"

namespace rf {

namespace {

// The training matrix of the dense fit, checked against nsample x mdim, with
// the category table sized.
const std::vector<float>& presort_matrix(RandomForest& f) {
    const RandomForestConfig& c = f.config_;
    const int32_t n = c.nsample;
    const int32_t m = c.mdim;
    if (n < 1 || m < 1) {
        throw std::runtime_error("presort_features: nsample and mdim must be at least 1");
    }
    const bool unsupervised_matrix =
        c.task_type == TaskType::UNSUPERVISED && !f.x_train_unsupervised_.empty();
    const std::vector<float>& xv = unsupervised_matrix ? f.x_train_unsupervised_ : f.x_train_;
    const size_t cells = static_cast<size_t>(n) * static_cast<size_t>(m);
    if (xv.size() < cells) {
        throw std::runtime_error("presort_features: training matrix holds fewer than nsample x mdim values");
    }
    if (f.cat_.empty()) f.cat_.assign(static_cast<size_t>(m), 1);
    check_category_counts(f.cat_, m, c.maxcat);
    return xv;
}

// Presort and/or bins in one pass over the features; the row-major bin codes
// only with `row_bins` (the CPU search reads the feature-major ones).
void build_tables(RandomForest& f, bool presort, bool bins, bool row_bins) {
    f.node_arrays_changed();  // every dense fit passes here before growing trees
    const std::vector<float>& xv = presort_matrix(f);
    const RandomForestConfig& c = f.config_;
    const size_t cells = static_cast<size_t>(c.nsample) * static_cast<size_t>(c.mdim);
    if (presort) {
        if (f.presorted_index_.size() != cells) f.presorted_index_.assign(cells, 0);
        if (f.presort_ties_.size() != cells) f.presort_ties_.assign(cells, 0);
    }
    std::unique_ptr<BinnedData> binned;
    if (bins) {
        binned = std::make_unique<BinnedData>();
        if (row_bins) binned->bins.assign(cells, 0);
        binned->bins_by_feature.assign(cells, 0);
        binned->features.assign(static_cast<size_t>(c.mdim), FeatureBins());
        binned->n_samples = c.nsample;
        binned->n_features = c.mdim;
        binned->ready = true;
    }
    build_feature_tables(xv.data(), c.nsample, c.mdim, f.cat_, c.n_bins,
                         presort ? f.presorted_index_.data() : nullptr,
                         presort ? f.presort_ties_.data() : nullptr, binned.get());
    f.presort_ready_ = presort;
    if (bins) f.binned_data_ = std::move(binned);
}

}  // namespace

void RandomForest::presort_features() {
    build_tables(*this, true, config_.use_histogram, true);
}

void RandomForest::prepare_split_search() {
    // The histogram search reads the feature-major bins alone and the exact
    // search neither table; the exact fit's presort serves the last tree's
    // in-bag order, which a histogram fit takes from the bins.
    build_tables(*this, !config_.use_histogram, config_.use_histogram, false);
}

}  // namespace rf
