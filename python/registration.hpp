// Registration steps of the module definition, one function per group, called
// by the module entry in registration order.
#pragma once

#include <pybind11/pybind11.h>

#include "estimators.hpp"

namespace rf {

// TaskType and UnsupervisedMode, then the QuantizationLevel namespace.
void bind_enumerations(pybind11::module_& m);
// RandomForestConfig with its properties, then the raw RandomForest class.
void bind_config_and_raw_forest(pybind11::module_& m);
// The three estimator classes with all their methods.
void bind_estimators(pybind11::module_& m);
// Wraps every constructor and method of the three estimator classes and of
// LoadedModel, and the functions load and arborview, so that arguments
// pybind11 refuses are named in the error (a misspelt keyword with the
// nearest valid one, a value of the wrong type or range).
void install_argument_messages(pybind11::module_& m);
// load_iris and load_wine.
void bind_datasets(pybind11::module_& m);
// _standin_counters and _standin_profile (defined in stand-in builds only).
void bind_standin_tools(pybind11::module_& m);

// __init__ of each estimator, generated from its keyword table.
void bind_classifier_init(pybind11::class_<RandomForestClassifier>& cls);
void bind_regressor_init(pybind11::class_<RandomForestRegressor>& cls);
void bind_unsupervised_init(pybind11::class_<RandomForestUnsupervised>& cls);

}  // namespace rf
