// Prediction for new rows: every routine walks the given rows down the
// stored node arrays on the CPU (also for forests grown on the GPU). OOB
// answers for the training rows have their own accessors; they are never
// substituted for a walk.
#include <omp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "gpu_services.hpp"
#include "random_forest.hpp"
#include "packed_nodes.hpp"

namespace rf {

namespace {

// Rows are walked in blocks: a block goes through the trees one after
// another, so each tree's nodes serve the whole block while they are in
// cache, and every row still meets the trees in tree order (the same sums and
// votes as walking one row at a time).
constexpr int64_t kBlockRows = 128;
// Fewer walks than this run on the calling thread.
constexpr int64_t kParallelWalks = int64_t{1} << 14;

int64_t thread_slots() { return std::max(omp_get_max_threads(), 1); }

// Calls block(slot, begin, end) for every block of rows, in parallel when the
// work is large enough; slot is the calling thread's index into per-thread
// buffers sized by thread_slots(). `block` must not throw.
template <class Block>
void for_each_block(int64_t n_rows, int64_t trees, const Block& block) {
    const int64_t blocks = (n_rows + kBlockRows - 1) / kBlockRows;
#pragma omp parallel for schedule(dynamic, 1) if (blocks > 1 && n_rows * trees >= kParallelWalks)
    for (int64_t b = 0; b < blocks; ++b) {
        const int64_t begin = b * kBlockRows;
        block(static_cast<int64_t>(omp_get_thread_num()), begin,
              std::min(n_rows, begin + kBlockRows));
    }
}

// Class votes of the rows [begin, end) over all trees, K per row.
void count_votes(const PackedForest& p, int32_t K, const float* X, int64_t m, int64_t begin,
                 int64_t end, int32_t* votes) {
    std::fill(votes, votes + (end - begin) * K, 0);
    for (int64_t t = 0; t < p.ntree(); ++t) {
        for (int64_t i = begin; i < end; ++i) {
            const WalkResult r = p.walk(X + i * m, t);
            int32_t* row_votes = votes + (i - begin) * K;
            if (r.end == WalkEnd::Terminal) {
                int32_t c = p.leaf_class(t, r.node);
                if (c < 0 || c >= K) c = 0;
                ++row_votes[c];
            } else if (r.end == WalkEnd::Stopped) {
                ++row_votes[0];
            }
        }
    }
}

// Node a row shares with a training row in the unsupervised match: the
// terminal node, or the root when the walk did not end at one.
int32_t match_node(const PackedForest& p, const float* row, int64_t t) {
    const WalkResult r = p.walk(row, t);
    return r.end == WalkEnd::Terminal ? r.node : 0;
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

    const std::shared_ptr<const PackedForest> packed = f.packed_nodes_.get(f);
    const PackedForest& p = *packed;
    // Each training row's node in every tree, walked once (nodes fit int16).
    std::vector<int16_t> train_nodes(static_cast<size_t>(rows * T));
    for_each_block(rows, T, [&](int64_t, int64_t begin, int64_t end) {
        for (int64_t t = 0; t < T; ++t) {
            for (int64_t j = begin; j < end; ++j) {
                train_nodes[j * T + t] = static_cast<int16_t>(match_node(p, train + j * m, t));
            }
        }
    });
    std::vector<int32_t> row_nodes(static_cast<size_t>(thread_slots() * T));
    const int64_t work = rows * T;
#pragma omp parallel for schedule(dynamic, 1) if (n_rows > 1 && n_rows * work >= kParallelWalks)
    for (int64_t i = 0; i < n_rows; ++i) {
        int32_t* nodes = row_nodes.data() + omp_get_thread_num() * T;
        for (int64_t t = 0; t < T; ++t) nodes[t] = match_node(p, X + i * m, t);
        int64_t best = 0;
        float best_fraction = 0.0f;
        for (int64_t j = 0; j < rows; ++j) {
            float shared = 0.0f;
            for (int64_t t = 0; t < T; ++t) {
                if (train_nodes[j * T + t] == nodes[t]) shared += 1.0f;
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
    const std::shared_ptr<const PackedForest> packed = packed_nodes_.get(*this);
    const PackedForest& p = *packed;
    const int64_t m = config_.mdim;
    const int64_t T = p.has_values() ? p.ntree() : 0;
    for_each_block(n_rows, T, [&](int64_t, int64_t begin, int64_t end) {
        float sum[kBlockRows] = {};
        int32_t counted[kBlockRows] = {};
        for (int64_t t = 0; t < T; ++t) {
            for (int64_t i = begin; i < end; ++i) {
                const WalkResult r = p.walk(X + i * m, t);
                if (r.end == WalkEnd::Terminal) {
                    sum[i - begin] += p.leaf_value(t, r.node);
                    ++counted[i - begin];
                } else if (r.end == WalkEnd::Stopped) {
                    // A walk that cannot go on counts with the tree's root value.
                    sum[i - begin] += p.root_value(t);
                    ++counted[i - begin];
                }
            }
        }
        for (int64_t i = begin; i < end; ++i) {
            const int32_t c = counted[i - begin];
            out[i] = c > 0 ? sum[i - begin] / static_cast<float>(c) : 0.0f;
        }
    });
}

void RandomForest::predict_classes(const float* X, int32_t n_rows, int32_t* out) const {
    if (config_.use_gpu) cuda::ensure_cuda_context();
    if (n_rows < 1) return;
    const int32_t K = config_.nclass;
    if (K < 1) {
        std::fill(out, out + n_rows, 0);
        return;
    }
    const std::shared_ptr<const PackedForest> packed = packed_nodes_.get(*this);
    const PackedForest& p = *packed;
    const int64_t m = config_.mdim;
    const int64_t block_votes = kBlockRows * K;
    std::vector<int32_t> votes(static_cast<size_t>(thread_slots() * block_votes));
    for_each_block(n_rows, p.ntree(), [&](int64_t slot, int64_t begin, int64_t end) {
        int32_t* v = votes.data() + slot * block_votes;
        count_votes(p, K, X, m, begin, end, v);
        for (int64_t i = begin; i < end; ++i) {
            const int32_t* row_votes = v + (i - begin) * K;
            // Ties go to the lowest class index (the OOB error breaks them upward).
            int32_t winner = 0;
            for (int32_t k = 1; k < K; ++k) {
                if (row_votes[k] > row_votes[winner]) winner = k;
            }
            out[i] = static_cast<size_t>(winner) < index_to_label_.size()
                         ? index_to_label_[winner]
                         : winner;
        }
    });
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
    const std::shared_ptr<const PackedForest> packed = packed_nodes_.get(*this);
    const PackedForest& p = *packed;
    const float trees = static_cast<float>(config_.ntree);
    const int64_t block_votes = kBlockRows * K;
    std::vector<int32_t> votes(static_cast<size_t>(thread_slots() * block_votes));
    for_each_block(n_rows, p.ntree(), [&](int64_t slot, int64_t begin, int64_t end) {
        int32_t* v = votes.data() + slot * block_votes;
        count_votes(p, K, X, m, begin, end, v);
        // Fractions of all trees, so rows where a tree gave no vote sum below 1.
        for (int64_t i = begin; i < end; ++i) {
            for (int32_t k = 0; k < K; ++k) {
                out[i * K + k] = static_cast<float>(v[(i - begin) * K + k]) / trees;
            }
        }
    });
}

void RandomForest::predict_leaf_assignments(const float* X, int32_t n_rows, int16_t* out) const {
    const int64_t T = config_.ntree;
    if (T < 1 || n_rows < 1) return;
    const std::shared_ptr<const PackedForest> packed = packed_nodes_.get(*this);
    const PackedForest& p = *packed;
    const int64_t m = config_.mdim;
    for_each_block(n_rows, T, [&](int64_t, int64_t begin, int64_t end) {
        for (int64_t t = 0; t < T; ++t) {
            for (int64_t i = begin; i < end; ++i) {
                const WalkResult r = p.walk(X + i * m, t);
                out[i * T + t] = static_cast<int16_t>(r.end == WalkEnd::NoTree ? 0 : r.node);
            }
        }
    });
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
