// Python face of the model's shared types: the TaskType and UnsupervisedMode
// enumerations, the QuantizationLevel namespace, RandomForestConfig and the
// raw RandomForest class.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>

#include "raw_forest.hpp"
#include "registration.hpp"

namespace rf {

namespace py = pybind11;
using namespace pybind11::literals;

// Run this before any binding that uses one of these enumerations as a default argument: pybind11
// converts defaults while a method is being registered and fails at import for a type it does not
// know yet. A signature written before its type is registered shows the C++ name instead of the
// Python one.
void bind_enumerations(py::module_& m) {
    // Members are reached through their class only (not exported to the module).
    py::enum_<TaskType>(m, "TaskType")
        .value("CLASSIFICATION", TaskType::CLASSIFICATION)
        .value("REGRESSION", TaskType::REGRESSION)
        .value("UNSUPERVISED", TaskType::UNSUPERVISED);
    // A Python type of its own: pybind11 does not turn a TaskType into an UnsupervisedMode, so
    // passing one where the other is expected raises TypeError.
    py::enum_<UnsupervisedMode>(m, "UnsupervisedMode")
        .value("CLASSIFICATION_STYLE", UnsupervisedMode::CLASSIFICATION_STYLE)
        .value("REGRESSION_STYLE", UnsupervisedMode::REGRESSION_STYLE);

    // The levels are plain Python integers in a types.SimpleNamespace. The cast to int is needed
    // because QuantizationLevel is not registered here as a Python type, and the "_a = value" form
    // converts its value at once, so an uncast member would stop the import.
    m.attr("QuantizationLevel") = py::module_::import("types").attr("SimpleNamespace")(
        "NF4"_a = static_cast<int>(QuantizationLevel::NF4),
        "INT8"_a = static_cast<int>(QuantizationLevel::INT8),
        "FP16"_a = static_cast<int>(QuantizationLevel::FP16),
        "FP32"_a = static_cast<int>(QuantizationLevel::FP32));
}

// Fields are bound straight to the struct's members: an assignment from Python is checked for its
// type but not for its range or its fit with other fields.
void bind_config_and_raw_forest(py::module_& m) {
    using C = RandomForestConfig;
    // A new record holds the struct's own C++ defaults. The two enumeration fields use
    // def_property because def_readwrite would hand out a reference into the record: after t =
    // c.task_type, setting c.task_type to REGRESSION would change t as well.
    py::class_<C>(m, "RandomForestConfig")
        .def(py::init<>())
        .def_readwrite("nsample", &C::nsample, "Number of samples")
        .def_readwrite("ntree", &C::ntree, "Number of trees")
        .def_readwrite("mdim", &C::mdim, "Number of features")
        .def_readwrite("nclass", &C::nclass, "Number of classes")
        .def_readwrite("maxcat", &C::maxcat, "Maximum categories per feature")
        .def_readwrite("mtry", &C::mtry, "Number of variables to try at each split")
        .def_readwrite("maxnode", &C::maxnode, "Maximum number of nodes")
        .def_readwrite("minndsize", &C::minndsize, "Minimum node size")
        .def_readwrite("ncsplit", &C::ncsplit, "Number of random splits for big categoricals")
        .def_readwrite("ncmax", &C::ncmax, "Threshold for big categorical")
        .def_readwrite("iseed", &C::iseed, "Random seed")
        // Enumeration properties return a copy, not a view into the record.
        .def_property(
            "task_type", [](const C& c) { return c.task_type; },
            [](C& c, TaskType t) { c.task_type = t; }, "Task type")
        .def_readwrite("compute_proximity", &C::compute_proximity, "Compute proximity matrix")
        .def_readwrite("use_rfgap", &C::use_rfgap,
                       "Use RF-GAP (Random Forest-Geometry- and Accuracy-Preserving) proximity "
                       "instead of standard proximity")
        .def_readwrite("compute_importance", &C::compute_importance, "Compute feature importance")
        .def_readwrite("compute_local_importance", &C::compute_local_importance,
                       "Compute local importance")
        .def_readwrite("use_gpu", &C::use_gpu, "Use GPU acceleration")
        .def_readwrite("use_qlora", &C::use_qlora, "Use QLORA-Proximity compression")
        .def_readwrite("quant_mode", &C::quant_mode, "Quantization mode")
        .def_readwrite("use_sparse", &C::use_sparse, "Use block-sparse mode")
        .def_readwrite("sparsity_threshold", &C::sparsity_threshold, "Sparsity threshold")
        .def_readwrite("batch_size", &C::batch_size,
                       "GPU batch size for tree processing (0=auto, uses 20% less than available "
                       "CUDA memory for WSL safety)")
        .def_readwrite("nodesize", &C::nodesize,
                       "Kept in the model file; changes no tree. The node-size rule is minndsize")
        .def_readwrite("cutoff", &C::cutoff, "Early stopping threshold")
        .def_readwrite("use_unsupervised", &C::use_unsupervised, "Enable unsupervised mode")
        .def_readwrite("outlier_threshold", &C::outlier_threshold,
                       "Threshold for outlier detection")
        .def_property(
            "unsupervised_mode", [](const C& c) { return c.unsupervised_mode; },
            [](C& c, UnsupervisedMode mode) { c.unsupervised_mode = mode; },
            "Unsupervised mode: CLASSIFICATION_STYLE or REGRESSION_STYLE");

    // Zero-length array standing for "no weights given". pybind11 stores a default as a Python
    // object when def runs, so both fits share this one array and it outlives this function.
    const FloatArray no_weights(0);
    // The shared_ptr holder lets a Python object and C++ code own the same forest together; any
    // function that returns a shared_ptr of this class to Python relies on this holder type. No
    // constructor is registered here, so calling the class from Python raises TypeError.
    py::class_<RandomForest, std::shared_ptr<RandomForest>>(m, "RandomForest")
        .def("fit", &raw_forest_fit, "X"_a, "y"_a, "sample_weights"_a = no_weights,
             "Fit the random forest model")
        .def("fit_sparse", &raw_forest_fit_sparse, "X_sparse"_a, "y"_a,
             "sample_weights"_a = no_weights,
             "Fit the random forest model using sparse matrix input (scipy.sparse.csr_matrix)")
        .def("predict", &raw_forest_predict, "X"_a, "Predict using the random forest model");
}

}  // namespace rf
