// X of complex numbers, dates or durations. NumPy's float32 cast drops
// imaginary parts with only a warning, turns dates into float32 microseconds
// (minutes apart), and fails on a DataFrame that mixes them with numbers in
// words about float(); each is refused here in one sentence of ours.
#pragma once

#include <pybind11/pybind11.h>

namespace rf {

// Raises TypeError naming the kind of values and what to pass instead, for
// an array or sparse matrix of complex numbers, dates or durations and for a
// DataFrame column of them. Objects without a dtype (lists) pass unchecked.
void refuse_non_real_values(pybind11::handle X);

}  // namespace rf
