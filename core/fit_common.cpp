/*
 * Holds the steps a fit runs around tree growing: it validates counts, lengths and targets,
 * settles whether the GPU or the CPU does the work, sizes result arrays and turns away fits that
 * cannot get enough memory. The steps communicate through RandomForestConfig, above all use_gpu,
 * which the device steps may clear but do not set from false to true. Memory checks and array
 * sizing therefore have to follow the device choice and, for classification, the class count. Bad
 * input is reported by throwing, while an unusable device only moves the fit to the CPU.
 */
#include "fit_common.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>

#include "fit_footprint.hpp"
#include "gpu_batch_footprint.hpp"
#include "gpu_batch_size.hpp"
#include "gpu_services.hpp"
#include "host_memory.hpp"
#include "team_threads.hpp"
#include "tree_work.hpp"

namespace rf {
namespace fit_detail {

namespace {

[[noreturn]] void fail(const char* fit, const std::string& what) {
    throw std::runtime_error(std::string(fit) + ": " + what);
}

}  // namespace

// Has to pass before any count is cast to size_t, where a negative nsample or mdim would become an
// enormous length.
void require_trainable(const RandomForestConfig& c, const char* fit) {
    if (c.nsample < 1) {
        fail(fit, "no training rows (nsample = " + std::to_string(c.nsample) +
                      "); at least one row is needed");
    }
    if (c.mdim < 1) {
        fail(fit, "no features (mdim = " + std::to_string(c.mdim) +
                      "); at least one feature is needed");
    }
    if (c.ntree < 1) {
        fail(fit, "ntree must be at least 1 (got " + std::to_string(c.ntree) + ")");
    }
    // Comes after the mdim test, so the feature count handed over is at least 1.
    check_mtry(c.mtry, c.mdim);
}

void require_pointer(const void* p, const char* what, const char* fit) {
    if (p == nullptr) fail(fit, std::string(what) + " is missing");
}

// The wanted length is signed 64-bit so that callers can pass a product of two int32 counts. A
// negative one is refused before the cast, which would turn -1 into 18446744073709551615.
void require_length(size_t got, int64_t want, const char* what, const char* fit) {
    if (want < 0 || got != static_cast<size_t>(want)) {
        fail(fit, std::string(what) + " holds " + std::to_string(got) + " values, expected " +
                      std::to_string(want));
    }
}

// A null pointer or a zero length both mean an unweighted fit and pass without a length test, so
// callers must not read n weights from a pointer that came with length 0.
void require_weights_length(const float* w, size_t w_len, int64_t n, const char* fit) {
    if (w == nullptr || w_len == 0) return;
    require_length(w_len, n, "sample_weights", fit);
}

// The same limit keeps the device's float sums finite: a node's sum of
// w*y*y takes in-bag weights that add up to at most the row count (below
// 2^31), and its fixed-point scale comes from that float sum.
static_assert(2147483.648 * 2147483.648 * 2147483648.0 < FLT_MAX,
              "the target limit must keep the device's float sums of w*y*y finite");

void check_regression_targets(const float* y, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        const float v = y[i];
        if (!std::isfinite(v)) {
            std::ostringstream msg;
            msg << "Regression target y[" << i << "] is not finite (" << v
                << "); every target must be a finite number";
            throw std::runtime_error(msg.str());
        }
        // The CPU builder keeps (int)(y * 1000) computed in float; the product
        // must truncate into the int32 range.
        const float scaled = v * 1000.0f;
        // The bounds follow int32: -2147483648 is accepted and 2147483648 is not. A target of
        // 2000000 scales to 2e9 and passes, while 3000000 scales to 3e9 and is refused. A finite
        // target so large that the product becomes infinity fails here too.
        if (!(scaled >= -2147483648.0f && scaled < 2147483648.0f)) {
            std::ostringstream msg;
            // Nine significant digits identify a float uniquely; the default six would print
            // 2147483.75 as 2.14748e+06, hiding how it compares with the limit.
            msg.precision(9);
            msg << "Regression target y[" << i << "] = " << v
                << " is too large in magnitude: targets are kept in thousandths as 32-bit "
                   "integers, so |y| must stay below 2147483.647";
            throw std::runtime_error(msg.str());
        }
    }
}

// Swapping with an empty vector returns the old storage, which clear() would not, so that memory
// can count as available in the check. If the check throws, those three arrays stay empty.
void size_class_arrays(RandomForest& f) {
    const RandomForestConfig& c = f.config_;
    const size_t n = static_cast<size_t>(std::max(c.nsample, 0));
    const size_t nclass = static_cast<size_t>(std::max(c.nclass, 0));
    const size_t maxnode = static_cast<size_t>(std::max(c.maxnode, 0));
    const size_t maxcat = static_cast<size_t>(std::max(c.maxcat, 0));
    // The labels may hold more classes than the forest was made for: the
    // arrays for the old count go first, then the new count is checked.
    for (auto* v : {&f.oob_votes_, &f.classpop_, &f.spare_catclass_}) std::vector<float>().swap(*v);
    require_class_memory(c, f.is_sparse_ || c.use_sparse);
    // Assigning overwrites old contents even when the size is unchanged, so votes from an earlier
    // fit cannot leak into this one. 1000 rows and 3 classes give 3000 votes.
    f.oob_votes_.assign(n * nclass, 0.0f);
    f.classpop_.assign(maxnode * nclass, 0.0f);
    f.spare_class1_.assign(nclass, 0.0f);
    f.spare_class2_.assign(nclass, 0.0f);
    f.spare_catclass_.assign(maxcat * nclass, 0.0f);
    f.spare_class3_.assign(nclass, 0.0f);
    f.spare_class4_.assign(nclass, 0.0f);
}

// An array that already has entries is kept, contents included; only an empty one is filled.
void allocate_leaf_assignments(RandomForest& f, int64_t rows, const char* member) {
    if (!f.config_.compute_leaf_assignments || !f.leaf_assignments_.empty()) return;
    const int64_t size = rows * static_cast<int64_t>(f.config_.ntree);
    if (size < 0) {
        throw std::runtime_error(std::string("Cannot allocate ") + member + ": size " +
                                 std::to_string(static_cast<uint64_t>(size)) +
                                 " exceeds max_size() 9223372036854775807");
    }
    f.leaf_assignments_.assign(static_cast<size_t>(size), 0);
}

// Once this returns, use_gpu says where the fit runs, and later steps branch on it. A fit that did
// not ask for the GPU leaves before any probe.
void choose_device(RandomForestConfig& c, bool open_context) {
    if (open_context && c.use_gpu) cuda::begin_gpu_operation();
    if (!c.use_gpu) return;
    // A device an earlier call left faulted is named, not blamed on memory
    // or passed over for the CPU.
    cuda::refuse_faulted_device();
    bool usable = false;
    try {
        usable = cuda::cuda_available(false);
    } catch (...) {
        // A failing probe means no usable device: train on the CPU, silently.
        usable = false;
    }
    // Busy in a context another library may share: the probe did not reset
    // it (that would destroy the other library's memory), so say how to.
    if (!usable && cuda::device_left_for_reset())
        std::fprintf(stderr,
                     "The GPU is busy or out of memory in a CUDA context shared with this "
                     "process; training on the CPU. Kavtide.reset_cuda_device() resets the "
                     "device, freeing the device memory of every library in the process\n");
    c.use_gpu = usable;
    // Stands outside the try block, so a failure to open the context reaches the caller instead of
    // turning into a CPU fit.
    if (usable && open_context) cuda::ensure_cuda_context();
}

// Needs the final nclass, so a classification fit calls it after encoding its labels.
void keep_class_count_on_device(RandomForestConfig& c) {
    if (!c.use_gpu || (c.nclass >= kGpuMinClasses && c.nclass <= kGpuMaxClasses))
        return;
    // Cleared before the probe, whose answer only decides whether the message is printed.
    c.use_gpu = false;
    bool usable = false;
    try {
        usable = cuda::cuda_available(false);
    } catch (...) {
    }
    // Without a usable device the fit would train on the CPU anyway, silently.
    if (usable)
        std::fprintf(stderr,
                     "GPU classification handles %d to %d classes; these labels have %d, so "
                     "the forest trains on the CPU\n",
                     kGpuMinClasses, kGpuMaxClasses, c.nclass);
}

// Returns quietly when there is nothing to need, or when the device cannot be initialized or
// queried; it throws only on a known shortage.
void require_room_for_importance(const RandomForestConfig& c) {
    const uint64_t need = least_importance_device_bytes(c);
    if (need == 0) return;
    cuda::GpuDeviceInfo& info = cuda::GpuDeviceInfo::instance();
    if (!info.initialize()) return;
    // A device that cannot say how much memory it has free is not short of
    // it: its own steps name what fails.
    uint64_t free_bytes = 0;
    uint64_t total_bytes = 0;
    if (!cuda::device_memory_info(free_bytes, total_bytes)) return;
    if (need <= free_bytes) return;
    std::ostringstream msg;
    // The need is rounded up and the free memory down, so the message cannot show two equal
    // figures: 10.2 MB against 10.1 MB reads as 11 and 10.
    msg << "GPU importance needs at least " << ((need + (1u << 20) - 1) >> 20)
        << " MB of device memory for one tree of " << c.nsample << " x " << c.mdim
        << " rows, but the device has " << (free_bytes >> 20)
        << " MB free: fit with compute_importance=False, or with use_gpu=False to compute "
           "importance on the CPU";
    throw std::runtime_error(msg.str());
}

int32_t choose_gpu_batch_size(int32_t batch_size, int32_t ntree) {
    GpuBatchRequest request;
    request.batch_size = batch_size;
    request.ntree = ntree;
    return gpu_batch_size(request);
}

// Reads the forest's stored sample weights, so the inputs must be copied first. An unweighted fit
// passes an explicit null, since data() of an empty vector need not be null.
int32_t choose_dense_gpu_batch_size(const RandomForest& f) {
    const WeightSumWidth sums = weight_sum_width(
        f.sample_weights_.empty() ? nullptr : f.sample_weights_.data(),
        static_cast<int64_t>(f.sample_weights_.size()));
    return gpu_batch_size(dense_batch_request(f.config_, sums));
}

void require_proximity_memory(const RandomForestConfig& c, int64_t rows) {
    if (!c.compute_proximity || rows < 1) return;
    // Only this combination skips the full matrix; RF-GAP needs it even with use_qlora on a GPU.
    if (c.use_gpu && c.use_qlora && !c.use_rfgap) return;
    const uint64_t copies = c.use_rfgap ? 1 : 2;
    // Computed in 128 bits and then capped, because a wrapped 64-bit product could look small
    // enough to pass. 50000 rows take 50000 x 50000 x 8 x 2 = 40000000000 bytes, or half that with
    // RF-GAP.
    const unsigned __int128 bytes = static_cast<unsigned __int128>(rows) *
                                    static_cast<unsigned __int128>(rows) * sizeof(double) * copies;
    const uint64_t required = bytes > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(bytes);
    require_host_memory(required, [&](uint64_t available) {
        const std::string side = std::to_string(rows);
        char need[48];
        char have[48];
        std::snprintf(need, sizeof need, "%.2f GB", gib(required));
        std::snprintf(have, sizeof have, "%.2f GB", gib(available));
        return "Not enough memory for the " + side + " x " + side + " proximity matrix" +
               (c.task_type == TaskType::UNSUPERVISED ? " (real and synthetic rows)" : "") +
               ": it needs " + need +
               (c.use_rfgap ? "" : " (float64, two copies while it is finished)") +
               " and only " + have + " is available. Fit with compute_proximity=False, or" +
               (c.use_rfgap ? " with use_rfgap=False and" : "") +
               " with use_gpu=True and use_qlora=True on a GPU, which keeps a low-rank "
               "proximity store instead of the full matrix.";
    });
}

void grow_trees(RandomForest& f) { grow_forest(f); }

void record_rfgap_batch(RandomForest& f, int64_t first, int64_t trees, const int32_t* nin,
                        const int32_t* nodextr) {
    const int64_t n = f.config_.nsample;
    const size_t T = static_cast<size_t>(std::max(f.config_.ntree, 0));
    // The slots are sized before the parallel loop, since resizing would move them while other
    // threads write.
    if (f.rfgap_nin_.size() < T) {
        f.rfgap_nin_.resize(T);
        f.rfgap_nodextr_.resize(T);
    }
#pragma omp parallel for num_threads(team_threads()) schedule(dynamic, 1) if (trees > 1)
    for (int64_t k = 0; k < trees; ++k) {
        // Tree k of the batch starts at k x nsample: with 100 rows and first = 10, tree 2 is read
        // from 200 to 299 and stored in slot 12. Each iteration writes only its own slot, so no
        // lock is needed. The caller must keep first + trees within ntree.
        const int64_t from = k * n;
        f.rfgap_nin_[first + k].assign(nin + from, nin + from + n);
        f.rfgap_nodextr_[first + k].assign(nodextr + from, nodextr + from + n);
    }
}

void clear_qlora_for_cpu(RandomForestConfig& c) {
    if (c.compute_proximity && c.use_qlora) c.use_qlora = false;
}

}  // namespace fit_detail
}  // namespace rf
