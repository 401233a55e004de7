#include "raw_forest.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/host_memory.hpp"
#include "core/interrupt.hpp"
#include "fit_inputs.hpp"
#include "fork_warning.hpp"
#include "result_bodies.hpp"
#include "sparse_input.hpp"

namespace rf {

namespace py = pybind11;

namespace {

using CDoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using CInt32Array = py::array_t<int32_t, py::array::c_style | py::array::forcecast>;

std::string printf_float(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", v);
    return buf;
}

// Buffer format of y ("i", "l", "q", "f", "d" are read as labels).
std::string element_format(const py::array& y) { return y.request().format; }

bool is_label_format(const std::string& f) {
    return f == "i" || f == "l" || f == "q" || f == "f" || f == "d";
}

// Labels as int32: int64 narrowed to the low 32 bits, floats truncated toward
// zero (NumPy's unsafe cast does both).
std::vector<int32_t> labels_as_int32(const py::array& y) {
    const std::string format = element_format(y);
    if (!is_label_format(format)) throw std::runtime_error("Unsupported y data format: " + format);
    const CInt32Array a(y);
    return std::vector<int32_t>(a.data(), a.data() + a.size());
}

std::vector<float> targets_as_float(const py::array& y) {
    const CFloatArray a(y);
    std::vector<float> targets(a.data(), a.data() + a.size());
    for (float v : targets) {
        if (!std::isfinite(v)) {
            throw std::runtime_error(
                "y contains NaN or infinite values; regression targets must be finite");
        }
    }
    return targets;
}

// Label range of a classification forest: 0 .. 999.
void check_label_range(const py::array& y) {
    const std::string format = element_format(y);
    if (!is_label_format(format)) throw std::runtime_error("Unsupported y data format: " + format);
    if (y.size() == 0) return;
    const CDoubleArray values(y);
    const double* v = values.data();
    float lo = std::numeric_limits<float>::infinity();
    float hi = -std::numeric_limits<float>::infinity();
    for (py::ssize_t i = 0; i < values.size(); ++i) {
        const auto f = static_cast<float>(v[i]);
        if (std::isnan(f)) {
            throw std::runtime_error("Classification labels must not be NaN");
        }
        lo = std::min(lo, f);
        hi = std::max(hi, f);
    }
    if (lo < 0.0f) {
        throw std::runtime_error("Classification labels must be non-negative, got minimum: " +
                                 printf_float(lo));
    }
    if (hi >= 1000.0f) {
        throw std::runtime_error("Classification labels too large, got maximum: " +
                                 printf_float(hi) + " (max allowed: 999)");
    }
}

std::string buffer_overrun_message(const RandomForestConfig& cfg, int32_t rows, int32_t cols) {
    const auto config_size = static_cast<uint64_t>(static_cast<int64_t>(cfg.nsample) * cfg.mdim);
    const auto data_size = static_cast<uint64_t>(static_cast<int64_t>(rows) * cols);
    return "BUFFER OVERRUN PREVENTION:\nConfig dimensions don't match data dimensions!\n"
           "This would cause a buffer overrun crash in C++ code.\n\nConfig: nsample=" +
           std::to_string(cfg.nsample) + ", mdim=" + std::to_string(cfg.mdim) +
           " (buffer size: " + std::to_string(config_size) + ")\nData: nsample=" +
           std::to_string(rows) + ", mdim=" + std::to_string(cols) +
           " (buffer size: " + std::to_string(data_size) +
           ")\n\nSOLUTION: Use auto-detection API:\n"
           "  RandomForestClassifier(X, y, ntree=50, ...)\n"
           "This automatically sets correct dimensions from your data.";
}

// Weights as the raw class reads them: the first negative value is reported
// before the length is compared.
std::vector<float> raw_weights(const OptionalWeights& w, int32_t rows) {
    if (!w || w->size() == 0) return {};
    const CFloatArray a(*w);
    for (py::ssize_t i = 0; i < a.size(); ++i) {
        if (a.data()[i] < 0.0f) {
            throw std::runtime_error("sample_weights contains negative values at index " +
                                     std::to_string(i) + " - weights must be non-negative");
        }
    }
    if (w->ndim() != 1 || w->shape(0) != rows) {
        throw std::runtime_error("sample_weights must have same length as X");
    }
    return std::vector<float>(a.data(), a.data() + rows);
}

void fit_checked(RandomForest& forest, const FloatArray& X_in, const py::array& y_in,
                 const OptionalWeights& sample_weights) {
    if (X_in.ndim() != 2) throw std::runtime_error("X must be 2-dimensional (samples, features)");
    const CFloatArray X(X_in);
    const RandomForestConfig& cfg = forest.config_;
    const py::ssize_t rows = X.shape(0);
    const py::ssize_t cols = X.shape(1);

    // An unsupervised forest ignores y.
    py::array y = y_in;
    if (cfg.task_type == TaskType::UNSUPERVISED) y = py::array_t<float>(rows);
    if (y.ndim() != 1) throw std::runtime_error("y must be 1-dimensional");
    if (y.shape(0) != rows) throw std::runtime_error("X and y must have same number of samples");
    if (rows < 1 || cols < 1 || rows > std::numeric_limits<int32_t>::max() ||
        cols > std::numeric_limits<int32_t>::max()) {
        throw std::runtime_error("Invalid array dimensions");
    }
    if (cfg.task_type == TaskType::CLASSIFICATION) check_label_range(y);

    const auto n = static_cast<int32_t>(rows);
    const auto m = static_cast<int32_t>(cols);
    if (cfg.nsample != n || cfg.mdim != m) throw std::runtime_error(buffer_overrun_message(cfg, n, m));
    const auto cells = static_cast<uint64_t>(static_cast<int64_t>(cfg.nsample) * cfg.mdim);
    if (cells > 100000000ULL) {
        throw std::runtime_error(
            "MEMORY SAFETY: Dataset too large for safe processing.\nBuffer size: " +
            std::to_string(cells) +
            " elements\nThis could cause memory exhaustion or crashes.\n"
            "Consider using a smaller dataset or different parameters.");
    }
    const std::vector<float> weights = raw_weights(sample_weights, n);

    switch (cfg.task_type) {
        case TaskType::REGRESSION: {
            const std::vector<float> targets = targets_as_float(y);
            forest.fit_dense_regression(X.data(), targets.data(), weights_or_null(weights));
            break;
        }
        case TaskType::UNSUPERVISED:
            forest.fit_dense_unsupervised(X.data());
            break;
        case TaskType::CLASSIFICATION: {
            const std::vector<int32_t> labels = labels_as_int32(y);
            forest.fit_dense_classification(X.data(), labels.data(), weights_or_null(weights));
            break;
        }
    }
    std::fflush(stdout);
    std::fflush(stderr);
}

void fit_sparse_checked(RandomForest& forest, const py::object& X_sparse, const py::array& y,
                        const OptionalWeights& sample_weights) {
    const SparseMatrixCSR csr = csr_from_python(X_sparse);
    const TaskType task = forest.config_.task_type;
    if (task == TaskType::UNSUPERVISED) {
        forest.fit_sparse_unsupervised(csr);
        return;
    }
    if (y.ndim() != 1 || y.shape(0) != csr.n_rows) {
        throw std::runtime_error("X and y must have same number of samples");
    }
    const std::vector<float> weights = sample_weight_values(sample_weights, csr.n_rows);
    if (task == TaskType::REGRESSION) {
        const std::vector<float> targets = targets_as_float(y);
        forest.fit_sparse_regression(csr, targets.data(), weights_or_null(weights));
    } else if (task == TaskType::CLASSIFICATION) {
        // The same reading as the estimators: NaN or infinite labels are rejected.
        const std::vector<int32_t> labels = class_labels(y, csr.n_rows);
        forest.fit_sparse_classification(csr, labels.data(), weights_or_null(weights));
    } else {
        throw std::runtime_error("Unknown task type for sparse fit");
    }
}

}  // namespace

void raw_forest_fit(RandomForest& forest, const FloatArray& X, const py::array& y,
                    const OptionalWeights& sample_weights) {
    enter_threaded_call();
    try {
        fit_checked(forest, X, y, sample_weights);
    } catch (const HostMemoryShortage&) {
        throw;  // stays a MemoryError
    } catch (const std::exception& e) {
        throw py::value_error(std::string("fit failed: ") + e.what());
    } catch (const Interrupted&) {
        throw;  // Ctrl-C stays a KeyboardInterrupt
    } catch (...) {
        throw py::value_error("fit failed: unknown error");
    }
}

void raw_forest_fit_sparse(RandomForest& forest, const py::object& X_sparse, const py::array& y,
                           const OptionalWeights& sample_weights) {
    enter_threaded_call();
    try {
        fit_sparse_checked(forest, X_sparse, y, sample_weights);
    } catch (const HostMemoryShortage&) {
        throw;  // stays a MemoryError
    } catch (py::error_already_set& e) {
        // A Ctrl-C or SystemExit in X's conversion, or a MemoryError of a
        // matrix too large to convert, stays what it is.
        if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError)) throw;
        throw py::value_error(std::string("fit_sparse failed: ") + e.what());
    } catch (const std::exception& e) {
        throw py::value_error(std::string("fit_sparse failed: ") + e.what());
    }
}

py::object raw_forest_predict(const RandomForest& forest, const FloatArray& X_in) {
    enter_threaded_call();
    if (X_in.ndim() != 2) {
        throw std::runtime_error("X must be 2-dimensional (samples, features), got " +
                                 std::to_string(X_in.ndim()) + " dimensions");
    }
    const CFloatArray X(X_in);
    const auto n = static_cast<int32_t>(X.shape(0));
    if (n < 1) throw std::runtime_error("Invalid number of samples: " + std::to_string(n));
    const auto m = static_cast<int32_t>(X.shape(1));
    if (m < 1) throw std::runtime_error("Invalid number of features: " + std::to_string(m));
    // Each row is read as mdim values.
    if (m != forest.config_.mdim) {
        throw std::runtime_error("X has " + std::to_string(m) +
                                 " features, but the forest was trained with " +
                                 std::to_string(forest.config_.mdim));
    }
    if (forest.config_.task_type == TaskType::REGRESSION) {
        py::array_t<float> out(n);
        forest.predict_dispatch(X.data(), n, out.mutable_data());
        return std::move(out);
    }
    py::array_t<int32_t> out(n);
    forest.predict_dispatch(X.data(), n, out.mutable_data());
    // After the answer: the warning runs Python code, which may refit this
    // forest in place.
    if (forest.config_.task_type == TaskType::UNSUPERVISED) warn_if_groups_missing(forest, n);
    return std::move(out);
}

}  // namespace rf
