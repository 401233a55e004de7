// Per-tree bootstrap sample and the in-bag restriction of the presort.
#pragma once

#include <cstdint>

#include "weight_sums.hpp"

namespace rf {

struct BinnedData;
struct MtState;

// The sample one bootstrap draw takes among n from a generator word: by the
// running sums of the sample weights when `sums` holds them, else
// uniformly; every sample can be drawn, whatever n is.
int32_t bootstrap_draw_index(uint32_t word, int32_t n, const WeightSumsView& sums);

// The sample a bootstrap draw takes among n from two successive generator
// words: bootstrap_draw_index of the first (the second is not drawn) where
// one word holds every sample's share (bootstrap_draw_words), else both
// taken as one.
int32_t bootstrap_index_of_words(uint32_t first, uint32_t second, int32_t n,
                                 const WeightSumsView& sums);

// One bootstrap draw from the CPU generator: bootstrap_index_of_words of
// bootstrap_draw_words words.
int32_t bootstrap_draw(MtState& rng, int32_t n, const WeightSumsView& sums);

// Draws n samples with replacement (by sample_weights when given) from a
// generator seeded with seed + run_options.seed, in unsigned 32-bit
// arithmetic. Fills the in-bag multiplicities `nin`, the case weights `win`
// (multiplicity x weight with `casewise` weighting, else 1; 0 out of bag), the
// ascending in-bag and out-of-bag index lists and their lengths, and adds 1
// to oob_count[j] for every out-of-bag sample j (oob_count may be null).
void bootstrap_sample(const float* weights, int32_t n, float* win, int32_t* nin,
                      int32_t* oob_count, int32_t* jinbag, int32_t* joob, int32_t* ninbag,
                      int32_t* noob, int32_t seed, const float* sample_weights, bool casewise);

// Restricts the presort (n x mdim, rank-major) to the in-bag samples: each
// numeric column lists the in-bag samples once each in presort order, the
// rest of the column 0; categorical columns are copied where in 0 .. n-1.
void build_sorted_inbag_index(const int32_t* presort, const int32_t* nin, const int32_t* cat,
                              int32_t n, int32_t mdim, int32_t* out);

// The same in-bag order without a presort, from the bins of the training
// matrix x (row-major n x mdim) that they were built from: equal to
// build_sorted_inbag_index on that matrix's presort.
void build_sorted_inbag_index_from_bins(const float* x, const BinnedData& bins,
                                        const int32_t* nin, const int32_t* cat, int32_t n,
                                        int32_t mdim, int32_t* out);

}  // namespace rf
