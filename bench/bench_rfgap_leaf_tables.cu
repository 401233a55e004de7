// RF-GAP rows by scanning every sample of a leaf (the former driver) against
// reading the leaf mates from the in-bag leaf tables (the driver now), on a
// bootstrap forest whose leaves hold about `leaf` samples:
//
//   bench_rfgap_leaf_tables [n] [trees] [rows] [leaf]   (20000 50 1000 5)
//
// Only the first `rows` rows and columns are computed (the kernels' sample
// limit), so the matrix is rows x n; each row costs what it costs in the full
// matrix, except that the scan's additions pass over `rows` columns instead
// of n (the scan is undercounted, never the tables). Prints the element
// visits of each kernel (samples read per row, summed) and the seconds on
// the device (on the stand-in, run it on one core: taskset -c 0).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "cuda/common/device_buffer.cuh"
#include "cuda/common/launch.cuh"
#include "cuda/proximity/proximity_leaf_tables.hpp"
#include "cuda/proximity/rf_proximity_kernels.cuh"

namespace {

using rf::cuda::DeviceBuffer;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool ok(cudaError_t err, const char* what) {
    if (err == cudaSuccess) return true;
    std::fprintf(stderr, "%s: %s\n", what, cudaGetErrorString(err));
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const int32_t n = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int32_t ntree = argc > 2 ? std::atoi(argv[2]) : 50;
    const int32_t rows = argc > 3 ? std::atoi(argv[3]) : 1000;
    const int32_t leaf = argc > 4 ? std::atoi(argv[4]) : 5;
    if (n < 2 || ntree < 1 || rows < 1 || rows > n || leaf < 1) {
        std::fprintf(stderr, "usage: bench_rfgap_leaf_tables [n] [trees] [rows<=n] [leaf]\n");
        return 1;
    }
    const size_t per_tree = static_cast<size_t>(ntree) * n;
    std::vector<int32_t> nin(per_tree, 0), nodextr(per_tree);
    std::mt19937 rng(17);
    std::uniform_int_distribution<int32_t> draw(0, n - 1), node(0, n / leaf);
    for (int32_t t = 0; t < ntree; ++t)
        for (int32_t d = 0; d < n; ++d) ++nin[static_cast<size_t>(t) * n + draw(rng)];
    for (int32_t& v : nodextr) v = node(rng);

    const auto build_start = std::chrono::steady_clock::now();
    const rf::cuda::ForestLeafTables tables =
        rf::cuda::build_inbag_leaf_tables(nin.data(), nodextr.data(), ntree, n);
    const double build_seconds = seconds_since(build_start);

    // Samples each kernel reads for the rows below the limit.
    double scan_visits = 0.0, mate_visits = 0.0;
    for (int32_t i = 0; i < rows; ++i) {
        scan_visits += ntree + 2.0 * rows;  // out-of-bag count, zeroing, scaling
        mate_visits += ntree;
        for (int32_t t = 0; t < ntree; ++t) {
            const size_t at = static_cast<size_t>(t) * n + i;
            if (nin[at] != 0) continue;
            scan_visits += static_cast<double>(n) + rows;
            const int32_t L = tables.nodexb[at];
            if (L >= 0) mate_visits += 4.0 * (tables.ndbegin[L + 1] - tables.ndbegin[L]);
        }
    }

    DeviceBuffer<int32_t> nin_d, nodextr_d, nodexb_d, members_d;
    DeviceBuffer<int64_t> ndbegin_d;
    DeviceBuffer<double> scanned, mates;
    const size_t cells = static_cast<size_t>(rows) * n;
    if (!ok(nin_d.assign(nin.data(), per_tree), "nin") ||
        !ok(nodextr_d.assign(nodextr.data(), per_tree), "nodextr") ||
        !ok(nodexb_d.assign(tables.nodexb.data(), per_tree), "nodexb") ||
        !ok(ndbegin_d.assign(tables.ndbegin.data(), tables.ndbegin.size()), "ndbegin") ||
        !ok(members_d.assign(tables.leaf_members.data(), tables.leaf_members.size()),
            "leaf_members") ||
        !ok(scanned.allocate_zeroed(cells), "matrix") || !ok(mates.allocate_zeroed(cells), "matrix"))
        return 1;

    auto start = std::chrono::steady_clock::now();
    rf::cuda::launch(rf::cuda_proximity_rfgap_kernel_optimized, rf::cuda::blocks_for(rows), 256, 0,
                     nullptr, static_cast<const int32_t*>(nin_d.get()),
                     static_cast<const int32_t*>(nodextr_d.get()), ntree, n, scanned.get(), rows);
    if (!ok(cudaDeviceSynchronize(), "scan")) return 1;
    const double scan_seconds = seconds_since(start);

    rf::RfgapLeafTables leaves;
    leaves.nin = nin_d.get();
    leaves.nodexb = nodexb_d.get();
    leaves.ndbegin = ndbegin_d.get();
    leaves.leaf_members = members_d.get();
    leaves.ntree = ntree;
    leaves.n = n;
    start = std::chrono::steady_clock::now();
    rf::cuda::launch(rf::rfgap_leaf_mates_kernel, rf::cuda::blocks_for(rows), 256, 0, nullptr,
                     leaves, mates.get(), rows, 0, rows);
    if (!ok(cudaDeviceSynchronize(), "leaf mates")) return 1;
    const double mate_seconds = seconds_since(start);

    std::vector<double> a(cells), b(cells);
    if (!ok(scanned.download(a.data(), cells), "copy") || !ok(mates.download(b.data(), cells), "copy"))
        return 1;
    const bool same = a == b;

    std::printf("RF-GAP rows, %d samples, %d trees, %d rows, leaves of about %d samples\n", n,
                ntree, rows, leaf);
    std::printf("  scanning every sample: %12.0f visits  %8.3f s\n", scan_visits, scan_seconds);
    std::printf("  leaf mates:            %12.0f visits  %8.3f s  (tables built on the host in %.3f s)\n",
                mate_visits, mate_seconds, build_seconds);
    std::printf("  leaf mates / scan:     visits 1/%.0f, time 1/%.0f (goal: 1/20 or better)\n",
                scan_visits / mate_visits, scan_seconds / mate_seconds);
    std::printf("  rows bit-identical:    %s\n", same ? "yes" : "NO");
    return same ? 0 : 2;
}
