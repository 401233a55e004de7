// Registration of the estimators' result methods and of LoadedModel, the
// model loader and the module utility functions.
#pragma once

#include <pybind11/pybind11.h>

#include "estimators.hpp"

namespace rf {

// Every method of each estimator class after its fit methods, each registered
// once at its place in the class's order.
void bind_classifier_results(pybind11::class_<RandomForestClassifier>& cls);
void bind_regressor_results(pybind11::class_<RandomForestRegressor>& cls);
void bind_unsupervised_results(pybind11::class_<RandomForestUnsupervised>& cls);

// LoadedModel and `load`; registered right after the QuantizationLevel namespace.
void bind_loaded_model_and_functions(pybind11::module_& m);

// cuda_is_available, check_gpu_memory, print_gpu_memory_status, gpu_cleanup,
// clear_gpu_cache and reset_cuda_device; registered after `arborview`.
void bind_gpu_utilities(pybind11::module_& m);

// confusion_matrix; registered last, after load_iris and load_wine.
void bind_confusion_matrix(pybind11::module_& m);

}  // namespace rf
