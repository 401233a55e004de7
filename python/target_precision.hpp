// Whether a regression target survives the float32 that the fits keep
// targets in.
#pragma once

#include <pybind11/pybind11.h>

namespace rf {

// Warns (UserWarning) when y, given in more precision than float32 (float64,
// integers, Python numbers), loses its spread in float32: when the
// conversion changes y by more than 1% of its variance, as where a mean far
// from zero leaves float32 few or no steps across y's spread (y = 1e6 +
// 0.002 * noise becomes one value). Says to centre y, or to centre and scale
// it where centring alone would not do. A float32 y, or one that is not
// one-dimensional, numeric and finite (in float32 too: 1e39 is not), is left
// to the fit's own checks.
void warn_if_float32_drops_target_spread(const pybind11::handle& given);

}  // namespace rf
