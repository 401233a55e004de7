/*
 * Computes a batch's regression node means on the host and applies them to out-of-bag rows. The
 * first step turns in-bag rows into a mean and a mean weight per node; the second reads those two
 * tables, so it must run after the first. Both tables hold b.row entries per tree. Threads split
 * the first step by tree and the second by blocks of rows, so no two write the same output.
 */
#include "cuda/sparse/sparse_batch_host_steps.hpp"

#include <algorithm>
#include <vector>

#include "cuda/common/parallel_copy.hpp"
#include "team_threads.hpp"

namespace rf {
namespace cuda {

// With casewise set, a row counts nin times in the mean, and meanw is the average in-bag count of
// the node's rows. Rows with y 2 and 6 and counts 1 and 3 give mean 20 / 4 = 5 and meanw 4 / 2 =
// 2; without casewise they give 4 and 1.
void sparse_node_means(const SparseHostBatch& b, const float* y, bool casewise, float* mean,
                       float* meanw) {
    const int64_t work = static_cast<int64_t>(b.trees) * b.n;
#pragma omp parallel num_threads(team_threads()) if (work >= kHostTeamFrom && b.trees > 1)
    {
        // Double weight sums: a float sum of counts stops at 2^24 rows a node.
        std::vector<double> sumy, wsum;
        // These buffers belong to one thread and are reset for each tree it takes.
        std::vector<int32_t> cnt;
#pragma omp for schedule(dynamic, 1)
        for (int32_t k = 0; k < b.trees; ++k) {
            const int32_t nn = b.nodes[k];
            const size_t nodes = static_cast<size_t>(std::max(nn, 0));
            const int32_t* nin = b.nin + static_cast<size_t>(k) * b.n;
            const int32_t* nodextr = b.nodextr + static_cast<size_t>(k) * b.n;
            sumy.assign(nodes, 0.0);
            wsum.assign(nodes, 0.0);
            cnt.assign(nodes, 0);
            for (int32_t i = 0; i < b.n; ++i) {
                const int32_t node = nodextr[i];
                if (nin[i] <= 0 || node < 0 || node >= nn) continue;
                const float w = casewise ? static_cast<float>(nin[i]) : 1.0f;
                sumy[node] += static_cast<double>(w) * y[i];
                wsum[node] += w;
                cnt[node] += 1;
            }
            float* m = mean + static_cast<size_t>(k) * b.row;
            float* mw = meanw + static_cast<size_t>(k) * b.row;
            std::fill(m, m + b.row, 0.0f);
            std::fill(mw, mw + b.row, 0.0f);
            // Nodes past the tree's b.row entries are dropped, and a node without in-bag rows
            // keeps the zeros filled in above.
            for (size_t node = 0; node < nodes && node < b.row; ++node) {
                if (wsum[node] > 0.0 && cnt[node] > 0) {
                    m[node] = static_cast<float>(sumy[node] / wsum[node]);
                    mw[node] = static_cast<float>(wsum[node] / cnt[node]);
                }
            }
        }
    }
}

// Results are added to what sums and weights already hold, so totals can build up over batches and
// the caller must set the starting values. The weights change only with casewise set.
void sparse_regression_oob_sums(const SparseHostBatch& b, const float* mean, const float* meanw,
                                bool casewise, double* sums, double* weights) {
    const int64_t n = b.n;
    // Rounded up, so a shorter last slice covers the remaining rows.
    const int64_t slices = (n + kHostRowSlice - 1) / kHostRowSlice;
    const int64_t work = static_cast<int64_t>(b.trees) * n;
    // Rows are shared out; each row adds its trees in order, as one thread would.
#pragma omp parallel for num_threads(team_threads()) schedule(dynamic, 1) \
    if (work >= kHostTeamFrom && slices > 1)
    for (int64_t sl = 0; sl < slices; ++sl) {
        const int64_t begin = sl * kHostRowSlice;
        const int64_t end = std::min(n, begin + kHostRowSlice);
        for (int32_t k = 0; k < b.trees; ++k) {
            const int32_t nn = b.nodes[k];
            const int32_t* nin = b.nin + static_cast<size_t>(k) * n;
            const int32_t* nodextr = b.nodextr + static_cast<size_t>(k) * n;
            const float* m = mean + static_cast<size_t>(k) * b.row;
            const float* mw = meanw + static_cast<size_t>(k) * b.row;
            for (int64_t i = begin; i < end; ++i) {
                const int32_t node = nodextr[i];
                if (nin[i] != 0 || node < 0 || node >= nn) continue;
                if (casewise) {
                    float w = mw[node];
                    // A node without in-bag rows has a zero mean weight; it counts as 1, so the
                    // row's weight still grows while its zero mean adds nothing to the sum.
                    if (w <= 0.0f) w = 1.0f;
                    sums[i] += static_cast<double>(m[node]) * w;
                    weights[i] += w;
                } else {
                    sums[i] += m[node];
                }
            }
        }
    }
}

}  // namespace cuda
}  // namespace rf
