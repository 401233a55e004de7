/*
 * Turns a batch's read-back trees into per-node weights and means, then into per-row out-of-bag
 * counts and prediction sums. batch_regression_oob reads the node means that batch_node_values
 * writes, so the means must be filled before sums are asked for. Both find a tree's nodes at t *
 * maxnode and its rows at t * n, widened to size_t because the products can pass 32 bits. The
 * first shares out trees and the second slices of rows, so an output element has a single writing
 * thread and needs no lock.
 */
#include "cuda/dense/rf_growtree_host_steps.hpp"

#include <algorithm>
#include <vector>

#include "cuda/common/parallel_copy.hpp"
#include "gpu_limits.hpp"
#include "team_threads.hpp"

namespace rf {
namespace cuda {

void batch_node_values(const HostBatchTrees& b, const float* y, bool regression, bool casewise,
                       float* tnodewt, float* nodepred) {
    // Classification weighs nodes only under case weighting: without it the
    // weights are zeros, and no row need be read.
    if (!regression && !(casewise && tnodewt != nullptr)) {
        // nodepred stays as the caller left it here, since node means are written for regression
        // only.
        if (tnodewt != nullptr)
            std::fill(tnodewt, tnodewt + static_cast<size_t>(b.T) * b.maxnode, 0.0f);
        return;
    }
    const int64_t work = static_cast<int64_t>(b.T) * b.n;
#pragma omp parallel num_threads(team_threads()) if (work >= kHostTeamFrom && b.T > 1)
    {
        // Each thread's own node sums; each tree's outputs belong to one thread.
        std::vector<double> sum, wsum;
        // Integer multiplicities: a float sum of them stops at 2^24.
        std::vector<int64_t> fsum;
        // Distinct in-bag rows a node holds: a row drawn three times adds 1 here, not 3.
        std::vector<int32_t> count;
#pragma omp for schedule(dynamic, 1)
        for (int32_t t = 0; t < b.T; ++t) {
            const size_t node_base = static_cast<size_t>(t) * b.maxnode;
            const size_t row = static_cast<size_t>(t) * b.n;
            // Clamped so that a node index below `nodes` stays inside the tree's own stretch of
            // maxnode entries.
            const int32_t nodes = std::min(b.node_counts[t], b.maxnode);
            const int32_t* status = b.nodestatus + node_base;
            // A thread takes several trees in turn, so its buffers are cleared for each; otherwise
            // the last tree's sums would carry over.
            count.assign(static_cast<size_t>(b.maxnode), 0);
            if (regression) {
                sum.assign(static_cast<size_t>(b.maxnode), 0.0);
                wsum.assign(static_cast<size_t>(b.maxnode), 0.0);
            } else {
                fsum.assign(static_cast<size_t>(b.maxnode), 0);
            }
            for (int32_t i = 0; i < b.n; ++i) {
                const int32_t c = b.nin[row + i];
                const int32_t k = b.nodextr[row + i];
                // The range tests on k must come before status[k], which would otherwise read
                // outside the tree's nodes.
                if (c <= 0 || k < 0 || k >= nodes || status[k] != kNodeTerminal) continue;
                ++count[static_cast<size_t>(k)];
                if (regression) {
                    // Rows of multiplicity 1 and 3 with y 2 and 6 give a case-weighted sum of 20
                    // over weight 4: mean 5, node weight 4 / 2 = 2. Without case weighting they
                    // give 8 over 2: mean 4, node weight 1.
                    const double w = casewise ? static_cast<double>(static_cast<float>(c)) : 1.0;
                    sum[static_cast<size_t>(k)] += w * static_cast<double>(y[i]);
                    wsum[static_cast<size_t>(k)] += w;
                } else {
                    fsum[static_cast<size_t>(k)] += c;
                }
            }
            // The whole stretch is zeroed, so split nodes, empty nodes and unused slots read 0.
            if (tnodewt != nullptr)
                std::fill(tnodewt + node_base, tnodewt + node_base + b.maxnode, 0.0f);
            if (regression && nodepred != nullptr)
                std::fill(nodepred + node_base, nodepred + node_base + b.maxnode, 0.0f);
            for (int32_t k = 0; k < nodes; ++k) {
                const int32_t members = count[static_cast<size_t>(k)];
                if (members < 1) continue;
                if (regression) {
                    const double w = wsum[static_cast<size_t>(k)];
                    if (nodepred != nullptr && w > 0.0)
                        nodepred[node_base + k] =
                            static_cast<float>(sum[static_cast<size_t>(k)] / w);
                    if (tnodewt != nullptr)
                        tnodewt[node_base + k] = static_cast<float>(w / members);
                } else if (casewise && tnodewt != nullptr) {
                    tnodewt[node_base + k] = static_cast<float>(
                        static_cast<double>(fsum[static_cast<size_t>(k)]) / members);
                }
            }
        }
    }
}

void batch_regression_oob(const HostBatchTrees& b, const float* nodepred, int32_t* oob_counts,
                          double* oob_sums) {
    const int64_t n = b.n;
    // Rounded up so the last, shorter slice is kept: with slices of 4 rows, 10 rows make 3. No
    // rows make none.
    const int64_t slices = (n + kHostRowSlice - 1) / kHostRowSlice;
    const int64_t work = static_cast<int64_t>(b.T) * n;
    const bool predict = oob_sums != nullptr && nodepred != nullptr;
    // Rows are shared out; each row adds its trees in order, as one thread would.
#pragma omp parallel for num_threads(team_threads()) schedule(dynamic, 1) \
    if (work >= kHostTeamFrom && slices > 1)
    for (int64_t sl = 0; sl < slices; ++sl) {
        const int64_t begin = sl * kHostRowSlice;
        const int64_t end = std::min(n, begin + kHostRowSlice);
        for (int32_t t = 0; t < b.T; ++t) {
            const size_t node_base = static_cast<size_t>(t) * b.maxnode;
            const size_t row = static_cast<size_t>(t) * n;
            const int32_t nodes = std::min(b.node_counts[t], b.maxnode);
            for (int64_t i = begin; i < end; ++i) {
                if (b.nin[row + i] != 0) continue;
                // Adds to what the caller passes in, so the arrays must start at zero and can
                // gather several batches. The count rises before the node is looked at: a row
                // whose node is out of range or not terminal still counts the tree but adds no
                // prediction.
                if (oob_counts != nullptr) oob_counts[i] += 1;
                const int32_t k = b.nodextr[row + i];
                if (predict && k >= 0 && k < nodes && b.nodestatus[node_base + k] == kNodeTerminal)
                    oob_sums[i] += nodepred[node_base + k];
            }
        }
    }
}

}  // namespace cuda
}  // namespace rf
