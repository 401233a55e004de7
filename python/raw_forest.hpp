// Bodies of the raw RandomForest class's methods. Unlike the estimators they
// take the forest's configuration as it is: the data must match the
// configured nsample and mdim.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "estimators.hpp"

namespace rf {

// Failures are raised as ValueError "fit failed: <message>".
void raw_forest_fit(RandomForest& forest, const FloatArray& X, const pybind11::array& y,
                    const OptionalWeights& sample_weights);

// Failures are raised as ValueError "fit_sparse failed: <message>".
void raw_forest_fit_sparse(RandomForest& forest, const pybind11::object& X_sparse,
                           const pybind11::array& y, const OptionalWeights& sample_weights);

// int32 classes or groups, or float32 values for a regression forest.
pybind11::object raw_forest_predict(const RandomForest& forest, const FloatArray& X);

}  // namespace rf
