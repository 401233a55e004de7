#include <omp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

#include "binning.hpp"
#include "random_forest.hpp"

namespace rf {

namespace {

// Ascending by value with NaN after every number, then by sample index: a
// total order, so the result does not depend on the sort algorithm.
bool value_index_less(const std::pair<float, int32_t>& a, const std::pair<float, int32_t>& b) {
    const bool a_nan = std::isnan(a.first);
    const bool b_nan = std::isnan(b.first);
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.first != b.first) return a.first < b.first;
    return a.second < b.second;
}

// Category value rounded half away from zero; -1 (no category) when the
// value is NaN or outside the int32 range.
int32_t category_of(float v) {
    const double r = std::round(static_cast<double>(v));
    if (!(r >= static_cast<double>(INT_MIN) && r <= static_cast<double>(INT_MAX))) return -1;
    return static_cast<int32_t>(r);
}

}  // namespace

void RandomForest::presort_features() {
    node_arrays_changed();  // every dense fit passes here before growing trees
    const int32_t n = config_.nsample;
    const int32_t m = config_.mdim;
    if (n < 1 || m < 1) {
        throw std::runtime_error("presort_features: nsample and mdim must be at least 1");
    }
    const bool unsupervised_matrix =
        config_.task_type == TaskType::UNSUPERVISED && !x_train_unsupervised_.empty();
    const std::vector<float>& xv = unsupervised_matrix ? x_train_unsupervised_ : x_train_;
    const size_t cells = static_cast<size_t>(n) * static_cast<size_t>(m);
    if (xv.size() < cells) {
        throw std::runtime_error("presort_features: training matrix holds fewer than nsample x mdim values");
    }
    if (cat_.empty()) cat_.assign(static_cast<size_t>(m), 1);
    check_category_counts(cat_, m, config_.maxcat);
    if (presorted_index_.size() != cells) presorted_index_.assign(cells, 0);
    if (presort_ties_.size() != cells) presort_ties_.assign(cells, 0);

    const float* x = xv.data();
    int32_t* index = presorted_index_.data();
    int32_t* ties = presort_ties_.data();
    const int32_t* cat = cat_.data();

    // One pair buffer per thread, allocated here so no allocation can throw
    // inside the parallel region.
    std::vector<std::vector<std::pair<float, int32_t>>> buffers(
        static_cast<size_t>(std::max(1, omp_get_max_threads())));
    for (auto& b : buffers) b.resize(static_cast<size_t>(n));

#pragma omp parallel for schedule(static)
    for (int32_t f = 0; f < m; ++f) {
        if (is_categorical_count(cat[f])) {
            for (int32_t r = 0; r < n; ++r) {
                const size_t pos = static_cast<size_t>(r) * m + f;
                index[pos] = category_of(x[pos]);
                ties[pos] = 0;
            }
            continue;
        }
        auto& pairs = buffers[static_cast<size_t>(omp_get_thread_num()) % buffers.size()];
        for (int32_t i = 0; i < n; ++i) pairs[i] = {x[static_cast<size_t>(i) * m + f], i};
        std::sort(pairs.begin(), pairs.end(), value_index_less);
        for (int32_t r = 0; r < n; ++r) {
            const size_t pos = static_cast<size_t>(r) * m + f;
            index[pos] = pairs[r].second;
            ties[pos] = 0;
        }
        int32_t l = 0;
        while (l < n - 1) {
            if (std::fabs(pairs[l].first - pairs[l + 1].first) < 1e-6) {
                int32_t j = l + 1;
                while (j < n - 1 && std::fabs(pairs[j].first - pairs[j + 1].first) < 1e-6) ++j;
                for (int32_t r = l; r <= j; ++r) ties[static_cast<size_t>(r) * m + f] = 1;
                l = j + 1;
            } else {
                ++l;
            }
        }
    }

    if (config_.use_histogram) {
        binned_data_ = std::make_unique<BinnedData>(build_binned_data(x, n, m, cat_, config_.n_bins));
    }
}

}  // namespace rf
