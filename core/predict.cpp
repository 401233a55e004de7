// Prediction for new rows: every routine walks the given rows down the
// stored node arrays on the CPU (also for forests grown on the GPU). OOB
// answers for the training rows have their own accessors; they are never
// substituted for a walk.
#include <algorithm>
#include <stdexcept>
#include <vector>

#include "gpu_services.hpp"
#include "random_forest.hpp"
#include "tree_builder.hpp"

namespace rf {

namespace {

enum class WalkEnd {
    NoTree,     // maxnode < 1
    Terminal,   // reached a terminal node
    Stopped,    // invalid variable, category or child: ends where it stands
    StepLimit,  // maxnode steps without reaching a terminal node
};

struct WalkResult {
    WalkEnd end;
    int32_t node;
};

// Read-only view of one forest's node arrays, checked once per call so the
// walk itself can index without bounds tests.
class TreeWalker {
public:
    explicit TreeWalker(const RandomForest& f)
        : f_(f), N_(f.config_.maxnode), m_(f.config_.mdim), C_(f.config_.maxcat) {
        const int64_t T = std::max(f.config_.ntree, 0);
        const int64_t slots = T * std::max<int64_t>(N_, 0);
        const auto short_of = [](size_t have, int64_t want) {
            return static_cast<int64_t>(have) < want;
        };
        if (short_of(f.nodestatus_.size(), slots) || short_of(f.bestvar_.size(), slots) ||
            short_of(f.xbestsplit_.size(), slots) || short_of(f.nodeclass_.size(), slots) ||
            short_of(f.treemap_.size(), 2 * slots) ||
            short_of(f.catgoleft_.size(), slots * std::max<int64_t>(C_, 0))) {
            throw std::runtime_error(
                "Prediction: the forest's node arrays do not hold ntree x maxnode nodes");
        }
    }

    WalkResult walk(const float* row, int64_t t) const {
        if (N_ < 1) return {WalkEnd::NoTree, 0};
        const int64_t base = t * N_;
        int32_t k = 0;
        int32_t steps = 0;
        for (;;) {
            const int64_t s = base + k;
            if (f_.nodestatus_[s] == kNodeTerminal) return {WalkEnd::Terminal, k};
            const int32_t v = f_.bestvar_[s];
            if (v < 0 || v >= m_) return {WalkEnd::Stopped, k};
            const float x = row[v];
            const int32_t count = static_cast<size_t>(v) < f_.cat_.size() ? f_.cat_[v] : 1;
            bool left = false;
            if (!is_categorical_count(count)) {
                left = x <= f_.xbestsplit_[s];  // NaN goes right
            } else {
                const int32_t c = category_index(x);
                if (c < 0 || c >= count) return {WalkEnd::Stopped, k};
                // A category beyond the go-left table's width is never sent left.
                left = c < C_ && f_.catgoleft_[s * C_ + c] == 1;
            }
            const int32_t child = f_.treemap_[2 * s + (left ? 0 : 1)];
            // A child outside the tree cannot be followed; the walk ends here.
            if (child < 0 || child >= N_) return {WalkEnd::Stopped, k};
            if (++steps == N_) return {WalkEnd::StepLimit, child};
            k = child;
        }
    }

    // Node a row shares with a training row in the unsupervised match: the
    // terminal node, or the root when the walk did not end at one.
    int32_t match_node(const float* row, int64_t t) const {
        const WalkResult r = walk(row, t);
        return r.end == WalkEnd::Terminal ? r.node : 0;
    }

private:
    const RandomForest& f_;
    const int32_t N_;
    const int32_t m_;
    const int32_t C_;
};

// Class votes of one row over all trees.
void count_votes(const RandomForest& f, const TreeWalker& w, const float* row,
                 std::vector<int32_t>& votes) {
    const int32_t K = f.config_.nclass;
    const int64_t N = f.config_.maxnode;
    std::fill(votes.begin(), votes.end(), 0);
    for (int64_t t = 0; t < f.config_.ntree; ++t) {
        const WalkResult r = w.walk(row, t);
        if (r.end == WalkEnd::Terminal) {
            int32_t c = f.nodeclass_[t * N + r.node];
            if (c < 0 || c >= K) c = 0;
            ++votes[c];
        } else if (r.end == WalkEnd::Stopped) {
            ++votes[0];
        }
    }
}

void predict_groups(const RandomForest& f, const float* X, int32_t n_rows, int32_t* out) {
    if (f.config_.use_gpu) cuda::ensure_cuda_context();
    if (n_rows < 1) return;
    const int64_t m = f.config_.mdim;
    const int64_t T = f.config_.ntree;
    const int64_t nsample = std::max(f.config_.nsample, 0);

    // The training rows the groups belong to: a CSR matrix expanded, else the
    // real-then-synthetic rows, else the real rows.
    std::vector<float> expanded;
    const float* train = nullptr;
    int64_t rows = 0;
    const SparseMatrixCSR& csr = f.x_train_sparse_;
    if (f.is_sparse_ && csr.csr_is_valid() && m > 0) {
        rows = std::min<int64_t>(nsample, csr.n_rows);
        expanded.assign(static_cast<size_t>(rows * m), 0.0f);
        for (int64_t r = 0; r < rows; ++r) {
            for (int32_t p = csr.indptr[r]; p < csr.indptr[r + 1]; ++p) {
                if (csr.indices[p] < m) expanded[r * m + csr.indices[p]] = csr.data[p];
            }
        }
        train = expanded.data();
    } else if (m > 0) {
        const std::vector<float>& x =
            f.x_train_unsupervised_.empty() ? f.x_train_ : f.x_train_unsupervised_;
        rows = std::min<int64_t>(nsample, static_cast<int64_t>(x.size()) / m);
        train = x.data();
    }
    if (train == nullptr || rows < 1 || T < 1) {
        std::fill(out, out + n_rows, 0);
        return;
    }

    const TreeWalker w(f);
    // Each training row's node in every tree, walked once (nodes fit int16).
    std::vector<int16_t> train_nodes(static_cast<size_t>(rows * T));
    for (int64_t j = 0; j < rows; ++j) {
        for (int64_t t = 0; t < T; ++t) {
            train_nodes[j * T + t] = static_cast<int16_t>(w.match_node(train + j * m, t));
        }
    }
    std::vector<int32_t> row_nodes(static_cast<size_t>(T));
    for (int64_t i = 0; i < n_rows; ++i) {
        for (int64_t t = 0; t < T; ++t) row_nodes[t] = w.match_node(X + i * m, t);
        int64_t best = 0;
        float best_fraction = 0.0f;
        for (int64_t j = 0; j < rows; ++j) {
            float shared = 0.0f;
            for (int64_t t = 0; t < T; ++t) {
                if (train_nodes[j * T + t] == row_nodes[t]) shared += 1.0f;
            }
            const float fraction = shared / static_cast<float>(T);
            // Strictly larger: the first sample with the top fraction wins.
            if (fraction > best_fraction) {
                best = j;
                best_fraction = fraction;
            }
        }
        out[i] = static_cast<size_t>(best) < f.proximity_groups_.size()
                     ? f.proximity_groups_[best]
                     : 0;
    }
}

}  // namespace

void RandomForest::predict_dispatch(const float* X, int32_t n_rows, void* out) const {
    switch (config_.task_type) {
        case TaskType::REGRESSION:
            predict_regression(X, n_rows, static_cast<float*>(out));
            break;
        case TaskType::CLASSIFICATION:
            predict_classes(X, n_rows, static_cast<int32_t*>(out));
            break;
        case TaskType::UNSUPERVISED:
            predict_groups(*this, X, n_rows, static_cast<int32_t*>(out));
            break;
        default:
            break;
    }
}

void RandomForest::predict_regression(const float* X, int32_t n_rows, float* out) const {
    if (config_.use_gpu) cuda::ensure_cuda_context();
    if (n_rows < 1) return;
    const TreeWalker w(*this);
    const int64_t m = config_.mdim;
    const int64_t N = config_.maxnode;
    const bool have_values = static_cast<int64_t>(nodepred_.size()) >= config_.ntree * N;
    for (int64_t i = 0; i < n_rows; ++i) {
        float sum = 0.0f;
        int32_t counted = 0;
        for (int64_t t = 0; t < config_.ntree && have_values; ++t) {
            const WalkResult r = w.walk(X + i * m, t);
            if (r.end == WalkEnd::Terminal) {
                sum += nodepred_[t * N + r.node];
                ++counted;
            } else if (r.end == WalkEnd::Stopped) {
                // A walk that cannot go on counts with the tree's root value.
                sum += nodepred_[t * N];
                ++counted;
            }
        }
        out[i] = counted > 0 ? sum / static_cast<float>(counted) : 0.0f;
    }
}

void RandomForest::predict_classes(const float* X, int32_t n_rows, int32_t* out) const {
    if (config_.use_gpu) cuda::ensure_cuda_context();
    if (n_rows < 1) return;
    const int32_t K = config_.nclass;
    if (K < 1) {
        std::fill(out, out + n_rows, 0);
        return;
    }
    const TreeWalker w(*this);
    const int64_t m = config_.mdim;
    std::vector<int32_t> votes(static_cast<size_t>(K));
    for (int64_t i = 0; i < n_rows; ++i) {
        count_votes(*this, w, X + i * m, votes);
        // Ties go to the lowest class index (the OOB error breaks them upward).
        int32_t winner = 0;
        for (int32_t k = 1; k < K; ++k) {
            if (votes[k] > votes[winner]) winner = k;
        }
        out[i] = static_cast<size_t>(winner) < index_to_label_.size() ? index_to_label_[winner]
                                                                       : winner;
    }
}

void RandomForest::predict_proba(const float* X, int32_t n_rows, float* out) const {
    if (config_.use_gpu) cuda::ensure_cuda_context();
    const int32_t K = config_.nclass;
    if (n_rows < 1 || K < 1) return;
    const int64_t m = config_.mdim;
    if (config_.ntree < 1) {
        std::fill(out, out + int64_t{n_rows} * K, 0.0f);
        return;
    }
    const TreeWalker w(*this);
    const float trees = static_cast<float>(config_.ntree);
    std::vector<int32_t> votes(static_cast<size_t>(K));
    for (int64_t i = 0; i < n_rows; ++i) {
        count_votes(*this, w, X + i * m, votes);
        // Fractions of all trees, so rows where a tree gave no vote sum below 1.
        for (int32_t k = 0; k < K; ++k) {
            out[i * K + k] = static_cast<float>(votes[k]) / trees;
        }
    }
}

void RandomForest::predict_leaf_assignments(const float* X, int32_t n_rows, int16_t* out) const {
    const int64_t T = config_.ntree;
    if (T < 1 || n_rows < 1) return;
    const TreeWalker w(*this);
    const int64_t m = config_.mdim;
    for (int64_t t = 0; t < T; ++t) {
        for (int64_t i = 0; i < n_rows; ++i) {
            const WalkResult r = w.walk(X + i * m, t);
            out[i * T + t] = static_cast<int16_t>(r.end == WalkEnd::NoTree ? 0 : r.node);
        }
    }
}

void argmax_votes(const float* votes, const int32_t* counts, int32_t n, int32_t nclass,
                  int32_t* out) {
    for (int64_t i = 0; i < n; ++i) {
        if (counts[i] < 1 || nclass < 2) {
            out[i] = 0;
            continue;
        }
        const float* row = votes + i * nclass;
        int32_t best = 0;
        for (int32_t k = 1; k < nclass; ++k) {
            if (row[k] > row[best]) best = k;  // NaN never replaces
        }
        out[i] = best;
    }
}

}  // namespace rf
