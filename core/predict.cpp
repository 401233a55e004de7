// Prediction for new rows: every routine walks the given rows down the
// stored node arrays on the CPU (also for forests grown on the GPU). OOB
// answers for the training rows have their own accessors; they are never
// substituted for a walk.
#include <omp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "gpu_services.hpp"
#include "interrupt.hpp"
#include "packed_nodes.hpp"
#include "random_forest.hpp"
#include "team_threads.hpp"

namespace rf {

namespace {

// Rows are walked in spans. Inside a span the (tree, chunk of rows) pairs are
// spread over the threads, so a thread takes thousands of rows through one
// tree while its nodes sit in the core's cache; the outcomes are kept, then
// combined row by row in tree order, which gives exactly the sums and votes
// of walking one row at a time, at any thread count.
constexpr int64_t kChunkRows = 4096;
// Outcomes kept per span, rows x trees (bounds the span's memory).
constexpr int64_t kSpanWalks = int64_t{1} << 23;
// Rows combined together, and fewer walks than kParallelWalks stay on the
// calling thread.
constexpr int64_t kCombineRows = 64;
constexpr int64_t kParallelWalks = int64_t{1} << 14;

int64_t thread_slots() { return std::max(omp_get_max_threads(), 1); }

// Rows of a span: as many as kSpanWalks outcomes hold, at least a chunk.
int64_t span_rows(int64_t trees) {
    return std::max(kChunkRows, kSpanWalks / std::max<int64_t>(trees, 1));
}

// Threads that combine rows at once, and rows each holds counters for: no
// more than the rows at hand fill, so that a forest with very many classes
// answers a few rows with counters for those rows only.
struct CombineSlots {
    int64_t threads = 1;
    int64_t rows = 1;
};

CombineSlots combine_slots(int64_t n_rows, int64_t trees) {
    const int64_t rows = std::min(std::max<int64_t>(n_rows, 1), span_rows(trees));
    const int64_t chunks = (rows + kCombineRows - 1) / kCombineRows;
    return {std::min(thread_slots(), chunks), std::min(rows, kCombineRows)};
}

// Outcomes of the rows of one span in every tree, tree-major.
struct SpanWalks {
    int64_t first_row = 0;
    int64_t rows = 0;
    std::vector<int32_t> node;
    std::vector<WalkEnd> end;

    size_t at(int64_t t, int64_t i) const { return static_cast<size_t>(t * rows + i); }
};

// Calls rows(slot, begin, end) for chunks of a span's rows (indices within the
// span), in parallel for large spans; slot indexes per-thread buffers sized by
// combine_slots() (a thread a chunk at most). `rows` must not throw.
template <class Rows>
void for_each_row_chunk(const SpanWalks& w, int64_t trees, const Rows& rows) {
    const int64_t chunks = (w.rows + kCombineRows - 1) / kCombineRows;
    const auto threads = static_cast<int>(std::min(thread_slots(), chunks));
#pragma omp parallel for schedule(static) num_threads(team_threads(threads)) \
    if (chunks > 1 && w.rows * trees >= kParallelWalks)
    for (int64_t c = 0; c < chunks; ++c) {
        const int64_t begin = c * kCombineRows;
        rows(static_cast<int64_t>(omp_get_thread_num()), begin,
             std::min(w.rows, begin + kCombineRows));
    }
}

// Walks rows 0..n_rows-1 of X through every tree, a span at a time, and hands
// each span's outcomes to combine(span). A stop request ends the walk between
// chunks with Interrupted.
template <class Combine>
void walk_rows(const PackedForest& p, const float* X, int64_t m, int64_t n_rows,
               const Combine& combine) {
    const int64_t T = p.ntree();
    if (n_rows < 1) return;
    const int64_t span = span_rows(T);
    SpanWalks w;
    const size_t cells = static_cast<size_t>(std::min(span, n_rows) * T);
    w.node.resize(cells);
    w.end.resize(cells);
    for (int64_t first = 0; first < n_rows; first += span) {
        w.first_row = first;
        w.rows = std::min(span, n_rows - first);
        const int64_t chunks = (w.rows + kChunkRows - 1) / kChunkRows;
        const int64_t tasks = T * chunks;
        LoopStop stop;
#pragma omp parallel for num_threads(team_threads()) schedule(dynamic, 1) \
    if (tasks > 1 && w.rows * T >= kParallelWalks)
        for (int64_t task = 0; task < tasks; ++task) {
            if (stop.requested()) continue;
            const int64_t t = task / chunks;
            const int64_t begin = (task % chunks) * kChunkRows;
            const int64_t end = std::min(w.rows, begin + kChunkRows);
            for (int64_t i = begin; i < end; ++i) {
                const WalkResult r = p.walk(X + (first + i) * m, t);
                w.node[w.at(t, i)] = r.node;
                w.end[w.at(t, i)] = r.end;
            }
        }
        stop.throw_if_stopped();
        combine(w);
    }
}

// Class votes of a span's rows [begin, end) in tree order, K per row.
void count_votes(const PackedForest& p, int32_t K, const SpanWalks& w, int64_t begin,
                 int64_t end, int32_t* votes) {
    std::fill(votes, votes + (end - begin) * K, 0);
    for (int64_t t = 0; t < p.ntree(); ++t) {
        for (int64_t i = begin; i < end; ++i) {
            int32_t* row_votes = votes + (i - begin) * K;
            const WalkEnd e = w.end[w.at(t, i)];
            if (e == WalkEnd::Terminal) {
                int32_t c = p.leaf_class(t, w.node[w.at(t, i)]);
                if (c < 0 || c >= K) c = 0;
                ++row_votes[c];
            } else if (e == WalkEnd::Stopped) {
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
    walk_rows(p, train, m, rows, [&](const SpanWalks& w) {
        for_each_row_chunk(w, T, [&](int64_t, int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i) {
                for (int64_t t = 0; t < T; ++t) {
                    const bool terminal = w.end[w.at(t, i)] == WalkEnd::Terminal;
                    train_nodes[(w.first_row + i) * T + t] =
                        static_cast<int16_t>(terminal ? w.node[w.at(t, i)] : 0);
                }
            }
        });
    });
    std::vector<int32_t> row_nodes(static_cast<size_t>(thread_slots() * T));
    const int64_t work = rows * T;
    LoopStop stop;
#pragma omp parallel for num_threads(team_threads(thread_slots())) schedule(dynamic, 1) \
    if (n_rows > 1 && n_rows * work >= kParallelWalks)
    for (int64_t i = 0; i < n_rows; ++i) {
        if (stop.requested()) continue;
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
    stop.throw_if_stopped();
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
    if (!p.has_values() || p.ntree() < 1) {
        std::fill(out, out + n_rows, 0.0f);
        return;
    }
    const int64_t T = p.ntree();
    walk_rows(p, X, m, n_rows, [&](const SpanWalks& w) {
        for_each_row_chunk(w, T, [&](int64_t, int64_t begin, int64_t end) {
            // Double sums: a float sum far from zero would round away the
            // later trees' differences.
            double sum[kCombineRows] = {};
            int32_t counted[kCombineRows] = {};
            for (int64_t t = 0; t < T; ++t) {
                for (int64_t i = begin; i < end; ++i) {
                    const WalkEnd e = w.end[w.at(t, i)];
                    if (e == WalkEnd::Terminal) {
                        sum[i - begin] += p.leaf_value(t, w.node[w.at(t, i)]);
                        ++counted[i - begin];
                    } else if (e == WalkEnd::Stopped) {
                        // A walk that cannot go on counts with the tree's root value.
                        sum[i - begin] += p.root_value(t);
                        ++counted[i - begin];
                    }
                }
            }
            for (int64_t i = begin; i < end; ++i) {
                const int32_t c = counted[i - begin];
                out[w.first_row + i] = c > 0 ? static_cast<float>(sum[i - begin] / c) : 0.0f;
            }
        });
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
    const CombineSlots slots = combine_slots(n_rows, p.ntree());
    const int64_t chunk_votes = slots.rows * K;
    std::vector<int32_t> votes(static_cast<size_t>(slots.threads * chunk_votes));
    walk_rows(p, X, m, n_rows, [&](const SpanWalks& w) {
        for_each_row_chunk(w, p.ntree(), [&](int64_t slot, int64_t begin, int64_t end) {
            int32_t* v = votes.data() + slot * chunk_votes;
            count_votes(p, K, w, begin, end, v);
            for (int64_t i = begin; i < end; ++i) {
                const int32_t* row_votes = v + (i - begin) * K;
                // Ties go to the lowest class index (the OOB error breaks them upward).
                int32_t winner = 0;
                for (int32_t k = 1; k < K; ++k) {
                    if (row_votes[k] > row_votes[winner]) winner = k;
                }
                out[w.first_row + i] = static_cast<size_t>(winner) < index_to_label_.size()
                                           ? index_to_label_[winner]
                                           : winner;
            }
        });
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
    const CombineSlots slots = combine_slots(n_rows, p.ntree());
    const int64_t chunk_votes = slots.rows * K;
    std::vector<int32_t> votes(static_cast<size_t>(slots.threads * chunk_votes));
    walk_rows(p, X, m, n_rows, [&](const SpanWalks& w) {
        for_each_row_chunk(w, p.ntree(), [&](int64_t slot, int64_t begin, int64_t end) {
            int32_t* v = votes.data() + slot * chunk_votes;
            count_votes(p, K, w, begin, end, v);
            // Fractions of all trees, so rows where a tree gave no vote sum below 1.
            for (int64_t i = begin; i < end; ++i) {
                float* row_out = out + (w.first_row + i) * K;
                for (int32_t k = 0; k < K; ++k) {
                    row_out[k] = static_cast<float>(v[(i - begin) * K + k]) / trees;
                }
            }
        });
    });
}

void RandomForest::predict_leaf_assignments(const float* X, int32_t n_rows, int16_t* out) const {
    const int64_t T = config_.ntree;
    if (T < 1 || n_rows < 1) return;
    const std::shared_ptr<const PackedForest> packed = packed_nodes_.get(*this);
    const PackedForest& p = *packed;
    const int64_t m = config_.mdim;
    walk_rows(p, X, m, n_rows, [&](const SpanWalks& w) {
        for_each_row_chunk(w, T, [&](int64_t, int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i) {
                int16_t* row_out = out + (w.first_row + i) * T;
                for (int64_t t = 0; t < T; ++t) {
                    const bool no_tree = w.end[w.at(t, i)] == WalkEnd::NoTree;
                    row_out[t] = static_cast<int16_t>(no_tree ? 0 : w.node[w.at(t, i)]);
                }
            }
        });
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
