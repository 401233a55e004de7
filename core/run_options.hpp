// Process-wide run options and the other state created at module load.
#pragma once

#include <cstdint>

#include "mt_state.hpp"

namespace rf {

// Start-up settings that no fit writes: everything that differs between
// fits travels in the fit's own configuration, so that a fit run while
// another is under way (from its progress callback, on this thread or
// another) changes nothing the other reads.
struct RunOptions {
    // Above 5000 rows the proximity update always goes node by node; this
    // takes that route at every size.
    bool sparse_proximity = false;
    // Bootstrap seed offset: tree t draws its bootstrap from t + seed.
    int32_t seed = 12345;
    int32_t n_threads = 0;
};

extern RunOptions run_options;

// Kept in its unseeded state: no routine draws from or reseeds it.
extern MtState global_mt19937;

// Hands run_options.n_threads to the OpenMP runtime when it is above 0.
void apply_thread_count();

}  // namespace rf
