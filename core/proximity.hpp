// Proximities on the CPU: the per-tree update, the finishing step, RF-GAP and
// the proximity importance.
#pragma once

#include <cstdint>

#include "node_arrays.hpp"
#include "sample_record.hpp"

namespace rf {

struct SparseMatrixCSR;

// Adds one tree's co-occurrences: for every out-of-bag sample i and every
// in-bag sample h in i's terminal node, prox[h * nsample + i] += 1 (with
// `casewise` weighting nin[h] / the in-bag multiplicity total of the node).
// nodextr holds every sample's terminal node. The scratch arrays hold at
// least node_count (term_rank) and nsample (pos, sample_rank, grouped)
// entries; counts and offsets are not needed and may be null. Above 5000
// rows, or with run_options.sparse_proximity, the same contributions are
// added node by node, row-wise (better cache use on large matrices).
void update_proximity_tree(const int32_t* nodestatus, const int32_t* nodextr, const int32_t* nin,
                           int32_t nsample, int32_t node_count, double* prox,
                           int32_t* term_rank, int32_t* counts, int32_t* pos,
                           int32_t* sample_rank, int32_t* offsets, int32_t* grouped,
                           bool casewise);

// update_proximity_tree for each tree of a batch: the batch's node arrays
// (status and counts are read), and tree-major terminal nodes and in-bag
// counts of nsample entries per tree.
void update_proximity_batch(const NodeArraysView& nodes, const int32_t* nodextr,
                            const int32_t* nin, int32_t trees, int32_t nsample, double* prox,
                            bool casewise);

// Breiman-Cutler finishing: symmetrise, scale column k by 1 / oob_counts[k]
// where that count is positive, diagonal 1, symmetrise again. dst is written
// completely (src and dst may not overlap).
void finish_proximity(int32_t nsample, const int32_t* oob_counts, const double* src, double* dst);

// RF-GAP proximities from tree-major (ntree x nsample) in-bag counts and
// terminal nodes (-1 where none) into a zeroed nsample x nsample matrix.
void compute_rfgap_proximity(double* prox, const int32_t* nin, const int32_t* leaf, int32_t ntree,
                             int32_t nsample);

// prox[a, b] = prox[b, a] = their mean, for every pair.
void symmetrize_proximity(double* prox, int32_t nsample);

// Proximity importance of one tree: for every OOB sample (in classification
// only those its terminal node classifies correctly) and every variable v,
// adds inv_noob to out[s * mdim + v] when exchanging v's value with a fixed
// partner moves the sample to another terminal node.
// samples.labels is null for regression; the walks read the tree's node count
// from tree.node_counts and the go-left table width from tree.maxcat.
struct ProximityImportanceInput {
    int32_t tree_index = 0;
    SampleRecord samples;
    NodeArraysView tree;
    float inv_noob = 0.0f;
};

void proximity_importance_tree(const ProximityImportanceInput& in, float* out);

}  // namespace rf
