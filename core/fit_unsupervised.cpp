// Unsupervised fits on dense input: real rows labelled 1 against synthetic
// rows drawn from the product of the real columns' marginals, labelled 0.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "fit_common.hpp"
#include "gpu_services.hpp"
#include "index_draw.hpp"
#include "mt_state.hpp"
#include "random_forest.hpp"
#include "team_threads.hpp"
#include "unsupervised.hpp"

namespace rf {

namespace {

// Trains a forest to tell the real rows from synthetic ones whose columns are resampled
// independently, so a split pays off where columns depend on each other. The fit works out the
// synthetic row count, settles the device, then widens the configuration from n real rows to n + s
// before the forest's arrays are sized. On the CPU the synthetic rows are built here and the trees
// grown over the joined matrix; the GPU grower receives the real rows alone. The sparse
// unsupervised fit shares the row count and the setup step.
constexpr const char* kUnsupervisedFit = "fit_dense_unsupervised";

// Uniform integer in [0, b] by downscaling: draws above the largest multiple
// of b + 1 are rejected. Written out rather than taken from the standard
// library so the stream is the same with every library version.
uint32_t uniform_up_to(MtState& g, uint32_t b) {
    // For this b, b + 1 would wrap to 0 and the division below would divide by zero.
    if (b == 0xffffffffu) return g.next_u32();
    const uint32_t range = b + 1u;
    const uint32_t scaling = 0xffffffffu / range;
    // With b = 2, range is 3, scaling 1431655765 and past 4294967295, so just the top draw is
    // rejected and the quotient is 0, 1 or 2 equally often.
    const uint64_t past = static_cast<uint64_t>(range) * scaling;
    uint32_t u = 0;
    do {
        u = g.next_u32();
    } while (u >= past);
    return u / scaling;
}

// Fisher-Yates shuffle that, while (i + 1)(i + 2) fits one 32-bit draw,
// places two positions per draw.
void shuffle_values(std::vector<float>& v, MtState& g) {
    const uint64_t n = v.size();
    if (n < 2) return;
    // Tests n * n against 32 bits without overflow: 65535 values still go in pairs, 65536 take one
    // draw per position.
    if (0xffffffffull / n < n) {
        for (uint64_t i = 1; i < n; ++i) {
            std::swap(v[i], v[uniform_up_to(g, static_cast<uint32_t>(i))]);
        }
        return;
    }
    uint64_t i = 1;
    // Position 0 needs no draw, so an even n leaves an odd number of positions. Placing position 1
    // alone lets the pairs end exactly at n - 1.
    if (n % 2 == 0) {
        std::swap(v[1], v[uniform_up_to(g, 1)]);
        i = 2;
    }
    while (i < n) {
        const uint64_t span = i + 2;
        // One draw splits into two independent indices: x / span lies in [0, i] and x % span in
        // [0, i + 1]. With i = 2, x is below 12; x = 7 gives 1 and 3.
        const uint32_t x = uniform_up_to(g, static_cast<uint32_t>((i + 1) * span - 1));
        std::swap(v[i], v[x / span]);
        std::swap(v[i + 1], v[x % span]);
        i += 2;
    }
}

}  // namespace

// Drops the fraction but returns at least one row: 10 rows at ratio 0.25 give 2, and at ratio 0 or
// below give 1.
int32_t synthetic_row_count(int32_t n, float synthetic_ratio) {
    const float wanted = static_cast<float>(n) * synthetic_ratio;
    // NaN would also fail the negated comparison below; testing it first gives it its own message.
    if (std::isnan(wanted)) {
        throw std::runtime_error("synthetic_ratio must be a number");
    }
    // The real plus synthetic rows are counted in 32 bits.
    if (!(static_cast<double>(wanted) <= 2147483647.0 - static_cast<double>(n))) {
        throw std::runtime_error("synthetic_ratio " + std::to_string(synthetic_ratio) +
                                 " gives more rows than a forest can hold");
    }
    const int32_t s = wanted > 0.0f ? static_cast<int32_t>(wanted) : 0;
    return s > 0 ? s : 1;
}

// Fills only rows n to n + s - 1 of out, which must hold (n + s) * m values; the caller copies the
// real rows. Each column has its own generator seeded from its index, so the result does not
// depend on the number of threads.
void generate_synthetic_columns(const float* X, int32_t n, int32_t m, int32_t s,
                                float synthetic_ratio, int32_t iseed, float* out) {
    if (n < 1 || m < 1 || s < 1) return;
    const size_t nn = static_cast<size_t>(n);
    const size_t mm = static_cast<size_t>(m);
    // Up to ratio 1 the shuffled column is read in order, which draws without replacement; above
    // 1, positions are drawn with replacement. The modulo keeps k in range should float rounding
    // push s past n.
    const bool by_position = synthetic_ratio <= 1.0f;
#pragma omp parallel for num_threads(team_threads()) schedule(static)
    for (int32_t f = 0; f < m; ++f) {
        MtState g(fit_detail::stride_seed(f, iseed));
        std::vector<float> column(nn);
        for (size_t i = 0; i < nn; ++i) column[i] = X[i * mm + f];
        shuffle_values(column, g);
        for (size_t k = 0; k < static_cast<size_t>(s); ++k) {
            const size_t pos =
                by_position ? k % nn : static_cast<size_t>(mt_remainder_index(g, n));
            out[(nn + k) * mm + f] = column[pos];
        }
    }
}

// Greedy and order-dependent: if 0-1 and 1-2 have proximity 0.6 but 0-2 has 0.3, the groups are
// {0, 1} and {2}. A matrix smaller than N x N puts every sample in group 0.
std::vector<int32_t> group_by_proximity(const std::vector<double>& proximity, int32_t N) {
    const size_t nn = static_cast<size_t>(std::max(N, 0));
    std::vector<int32_t> groups(nn, 0);
    if (proximity.size() < nn * nn) return groups;
    std::vector<char> visited(nn, 0);
    int32_t next = 0;
    for (size_t i = 0; i < nn; ++i) {
        if (visited[i]) continue;
        // Membership is decided against the opening sample's row only.
        groups[i] = next;
        visited[i] = 1;
        for (size_t j = i + 1; j < nn; ++j) {
            if (!visited[j] && proximity[i * nn + j] > 0.5) {
                groups[j] = next;
                visited[j] = 1;
            }
        }
        ++next;
    }
    return groups;
}

// Regression style gives 1 for 5 columns and 2 for 6; otherwise the truncated square root, so 10
// columns give 3.
int32_t unsupervised_mtry(int32_t mdim, UnsupervisedMode mode) {
    if (mode == UnsupervisedMode::REGRESSION_STYLE) return mdim < 6 ? 1 : mdim / 3;
    return std::max(1, static_cast<int32_t>(std::sqrt(static_cast<float>(mdim))));
}

// Reads nsample and mdim, so both must already describe the joined real and synthetic rows. An
// mtry of 0 means not chosen; other values are kept.
void RandomForest::setup_unsupervised() {
    config_.nclass = 2;
    if (config_.mtry == 0)
        config_.mtry = unsupervised_mtry(config_.mdim, config_.unsupervised_mode);
    const size_t n = static_cast<size_t>(std::max(config_.nsample, 0));
    outlier_scores_.resize(n, 0.0f);
    proximity_groups_.assign(n, 0);
}

void RandomForest::fit_dense_unsupervised(const float* X) {
    FitEntry entry(*this);
    using namespace fit_detail;
    if (config_.nsample < 1) {
        throw std::runtime_error(std::string(kUnsupervisedFit) +
                                 ": no real rows (nsample = " + std::to_string(config_.nsample) +
                                 "); at least one real row is needed");
    }
    require_trainable(config_, kUnsupervisedFit);
    require_pointer(X, "X", kUnsupervisedFit);
    const int32_t n = config_.nsample;
    const int32_t m = config_.mdim;
    const int32_t s = synthetic_row_count(n, config_.synthetic_ratio);
    const size_t nn = static_cast<size_t>(n);
    const size_t mm = static_cast<size_t>(m);
    const size_t total = nn + static_cast<size_t>(s);

    // Settled before any synthetic row is made, since use_gpu decides whether the host needs the
    // joined matrix.
    choose_device(config_, true);
    require_proximity_memory(config_, static_cast<int64_t>(total));

    x_train_.assign(X, X + nn * mm);
    weights_.assign(nn, 1.0f);
    sample_weights_.clear();
    n_synthetic_ = s;
    n_total_ = n + s;

    if (!config_.use_gpu) {
        x_train_unsupervised_.assign(total * mm, 0.0f);
        std::copy(X, X + nn * mm, x_train_unsupervised_.begin());
        generate_synthetic_columns(X, n, m, s, config_.synthetic_ratio, config_.iseed,
                                   x_train_unsupervised_.data());
    }
    // Labels follow the row order of the joined matrix: the n real rows first, then the synthetic
    // ones.
    y_train_unsupervised_.assign(total, 0);
    std::fill(y_train_unsupervised_.begin(), y_train_unsupervised_.begin() + n, 1);
    weights_.assign(total, 1.0f);

    // These must precede the two calls below: setup sizes its per-sample arrays from nsample, and
    // the node limit has to suit n + s rows.
    config_.n_real_samples = n;
    config_.nsample = n + s;
    config_.maxnode = default_maxnode(n + s, config_.minndsize);

    setup_unsupervised();
    init_model_arrays();

    if (config_.use_gpu) {
        const int32_t batch = choose_dense_gpu_batch_size(*this);
        // The grower builds the synthetic rows on the device from the real ones.
        fit_batch_gpu(X, y_train_unsupervised_.data(), weights_.data(), batch);
        compute_classification_error();
        finalize_training();
        // nsample stays n + s, as on the CPU: per-sample results cover real
        // and synthetic rows.
        cuda::end_gpu_operation();
        return;
    }

    prepare_split_search();
    clear_qlora_for_cpu(config_);
    allocate_leaf_assignments(*this, n + s, "leaf_assignments_");
    grow_trees(*this);
    compute_classification_error();
    finalize_training();

    // Grouping compares against 0.5, so it waits for finished proximities; without them the zeros
    // from setup_unsupervised stay.
    if (config_.compute_proximity && !proximity_.empty() && proximity_final_) {
        proximity_groups_ = group_by_proximity(proximity_, n + s);
    }
    // nsample stays n + s: per-sample results cover real and synthetic rows.
}

void RandomForest::fit_dense_unsupervised(const float* X, size_t x_len) {
    FitEntry entry(*this);
    using namespace fit_detail;
    if (config_.nsample < 1) {
        throw std::runtime_error(std::string(kUnsupervisedFit) +
                                 ": no real rows; at least one real row is needed");
    }
    require_trainable(config_, kUnsupervisedFit);
    // The product is taken in 64 bits, as 100000 rows by 50000 columns already exceed a 32-bit
    // count.
    require_length(x_len, int64_t{config_.nsample} * config_.mdim, "X", kUnsupervisedFit);
    fit_dense_unsupervised(X);
}

}  // namespace rf
