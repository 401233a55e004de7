// The host memory a fit's arrays take, estimated from its configuration
// before any of them is made, so that a fit too large for the machine is
// refused at once with the keywords behind its size (rather than failing as
// a bare std::bad_alloc after gigabytes of zero-filling, or being ended by
// the kernel's OOM killer). The n x n proximity matrix has its own check
// (fit_detail::require_proximity_memory).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config.hpp"

namespace rf {

// One group of arrays: what it is, with the sizes that make it (named by
// their keywords), and its bytes.
struct FootprintPart {
    std::string what;
    uint64_t bytes = 0;
};

// The configuration an unsupervised fit not yet fitted grows with: its real
// and synthetic rows (n_real_samples the real ones), two classes, and the
// node table and mtry it derives. False, with `fitted` = `asked`, for every
// other forest and for a ratio the fit refuses (the fit names it).
bool unsupervised_as_grown(const RandomForestConfig& asked, RandomForestConfig& fitted);

// The large host arrays of a fit with configuration `c` (nsample rows, mdim
// columns, ntree trees of maxnode nodes), `csr` for a CSR fit, with
// `threads` trees growing at once. Sizes saturate at UINT64_MAX.
std::vector<FootprintPart> fit_host_footprint(const RandomForestConfig& c, bool csr,
                                              int32_t threads);

// Throws HostMemoryShortage (a MemoryError in Python) naming the largest
// parts when the footprint is more than the memory this process can still
// get.
void require_fit_memory(const RandomForestConfig& c, bool csr);

// The same for the arrays sized by the class count alone, when a fit learns
// that count from its labels after the forest was made.
void require_class_memory(const RandomForestConfig& c, bool csr);

}  // namespace rf
