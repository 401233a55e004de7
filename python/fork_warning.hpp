// Fits in a process forked from one that had fitted: GNU OpenMP's worker
// threads do not survive a fork, so the child's first parallel region waits
// for them forever.
#pragma once

namespace rf {

// Called at the start of every fit: the first fit records its process; a fit
// in a process forked after it warns once (RuntimeWarning), before any work,
// so that a warnings filter set to "error" ends it instead of a hang.
void warn_if_forked_after_a_fit();

}  // namespace rf
