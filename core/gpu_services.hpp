// GPU services as the host code sees them. No CUDA header is needed here:
// on a machine without a usable device the placeholder implementation
// answers like a system with no GPU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "progress_callback.hpp"
#include "sparse_matrix.hpp"
#include "sparse_train_config.hpp"

namespace rf {
namespace cuda {

// Device properties that the host reads (a subset of the runtime's record).
struct GpuDeviceProps {
    uint64_t totalGlobalMem = 0;
    int32_t maxThreadsPerBlock = 0;
    int32_t maxGridSize0 = 0;
    int32_t major = 0;
    int32_t multiProcessorCount = 0;
};

// One process-wide record of device 0, empty until auto_batch_size fills it.
struct GpuDeviceInfo {
    bool initialized = false;
    GpuDeviceProps* props = nullptr;

    static GpuDeviceInfo& instance();

    // Records device 0; returns the new `initialized`.
    bool initialize();
    // Usable device memory estimate in bytes; 8 GiB when nothing is recorded.
    uint64_t available_memory() const;
    // Trees per batch from usable memory and multiprocessor count.
    int32_t tree_batch_size(int32_t ntree) const;
    // Largest grid x dimension (65535 when nothing is recorded).
    int32_t max_grid_size() const;
    // Threads per block for n work items: n rounded up to a warp, capped by
    // compute capability and the device limit (256 when nothing is recorded).
    int32_t block_size(int32_t n) const;
};

// Opaque GPU histogram object; no fit creates one.
struct GpuHistogram;
void destroy_gpu_histogram(GpuHistogram* histogram);

// --- context ---------------------------------------------------------------
bool cuda_available(bool skip_probe);
void begin_gpu_operation();
void ensure_cuda_context();
void end_gpu_operation();
bool gpu_quick_probe();
void release_gpu_state();
void reset_cuda_devices();
// Trees per GPU batch: positive and at most ntree (min(ntree, 100) without
// device information). May throw.
int32_t auto_batch_size(int32_t ntree);

// --- low-rank proximity store ----------------------------------------------
class LowRankProximity {
public:
    LowRankProximity(int32_t n, int32_t rank, int32_t quant_level, int32_t max_rank,
                     int32_t power_iterations);
    ~LowRankProximity();
    LowRankProximity(const LowRankProximity&) = delete;
    LowRankProximity& operator=(const LowRankProximity&) = delete;

    bool is_ready() const;
    // Adds a host n x n row-major matrix; the last argument is not used.
    void add_dense_matrix(const double* matrix, int32_t n, int32_t unused = 0);
    // Copies n OOB counts used to normalise reconstructions and MDS.
    void set_oob_counts(const int32_t* counts);

    int32_t n() const { return n_; }
    int32_t rank() const { return rank_; }
    int32_t quant_level() const { return quant_level_; }

private:
    int32_t n_ = 0;
    int32_t rank_ = 0;
    int32_t quant_level_ = 1;
    int32_t max_rank_ = 0;
    int32_t power_iterations_ = 30;
    std::vector<int32_t> oob_counts_;
};

// Exports the store's factors (n x rank float64 each, column-major) into
// arrays allocated with new[]; the caller releases them with delete[].
bool lowrank_export_factors(LowRankProximity* store, double*& A, double*& B, int32_t& rank,
                            int32_t n);
// k-dimensional MDS coordinates from the factors (n rows of k, row-major);
// empty when there is no store or the computation fails.
std::vector<double> lowrank_mds_from_factors(LowRankProximity* store, int32_t k);

// --- analytics -------------------------------------------------------------
// Symmetric RF-GAP proximities of T trees (tree-major T x n in-bag counts
// and terminal nodes) into the n x n row-major matrix. With
// run_options.n_real_samples = m > 0 only rows and columns below m are
// filled (the rest is 0); in-bag synthetic samples still count in the leaf
// totals. Returns false, with the reason in *failure when given, when there
// is no usable device or a device step fails; the matrix then holds no
// result and the caller computes RF-GAP on the CPU.
bool gpu_proximity_rfgap(int32_t ntree, int32_t n, const int32_t* nin_all,
                         const int32_t* nodextr_all, double* proximity,
                         std::string* failure = nullptr);

// --- training --------------------------------------------------------------
// Grows one batch of d trees. `labels` points at int32 class indices
// (classification, unsupervised) or float targets (regression).
void gpu_growtree_batch(
    int32_t d, const float* X, const float* weights, const void* labels, int32_t task_type,
    const int32_t* cat, const int32_t* presort_ties, int32_t* nin_out, const float* y_regression,
    int32_t mdim, int32_t nsample, int32_t nclass, int32_t maxnode, int32_t minndsize,
    int32_t mtry, int32_t nsample_again, int32_t maxcat, const int32_t* seeds, int32_t ncsplit,
    int32_t ncmax, int32_t* inbag_sorted_index, int32_t* jinbag,
    // node-array slices of the batch
    float* tnodewt, float* xbestsplit, int32_t* nodestatus, int32_t* bestvar, int32_t* treemap,
    int32_t* catgoleft, int32_t* nodeclass, int32_t* node_counts,
    // per-tree work arrays
    int32_t* jtr, int32_t* nodextr, int32_t* spare_n1, int32_t* spare_cat1, int32_t* spare_cat2,
    int32_t* ndstart, int32_t* ndend, int32_t* spare_n2, int32_t* spare_cat3, int32_t* spare_cat4,
    float* spare_catf, float* classpop, float* spare_class1, float* spare_class2,
    float* spare_catclass, float* spare_class3, float* spare_class4,
    // accumulators (null when not wanted)
    float* oob_votes, int32_t* oob_counts, float* avimp, float* sample_importance,
    float* local_importance, double* proximity_all, float* oob_predictions_regression,
    float* nodepred, LowRankProximity** lowrank, float* proximity_importance,
    int16_t* leaf_assignments,
    // histogram hand-over
    bool use_binning, const uint8_t* bin_codes, const float* bin_edges,
    const int32_t* bin_counts, int32_t n_bins, const float* sample_weights);

// Trains a whole forest on a CSR matrix; returns 0 on success, else the
// non-zero code of the failed step.
int32_t fit_sparse_gpu(const SparseMatrixCSR& X, const int32_t* labels, const float* y_regression,
                       const SparseTrainConfig* config, int32_t* nodestatus, int32_t* bestvar,
                       float* xbestsplit, int32_t* treemap, int32_t* nodeclass,
                       int32_t* node_counts, float* oob_votes, int32_t* oob_counts,
                       float* oob_predictions_regression, float* nodepred, void* unused1,
                       void* unused2, float* importance, float* sample_importance,
                       float* local_importance, float* proximity_importance,
                       float* feature_proximity_importance, int16_t* leaf_ids, int32_t* nin_all,
                       ProgressCallback progress, const float* sample_weights);

}  // namespace cuda
}  // namespace rf
