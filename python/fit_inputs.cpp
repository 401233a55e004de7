#include "fit_inputs.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace rf {

namespace py = pybind11;

namespace {

using CDoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using CInt32Array = py::array_t<int32_t, py::array::c_style | py::array::forcecast>;

void check_vector_shape(const py::array& a, int64_t n, const char* what, const char* length_msg) {
    if (a.ndim() != 1) throw std::runtime_error(std::string(what) + " must be 1-dimensional");
    if (a.shape(0) != n) throw std::runtime_error(length_msg);
}

}  // namespace

DenseMatrix dense_matrix(const FloatArray& X) {
    if (X.ndim() != 2) throw std::runtime_error("X must be 2-dimensional (samples, features)");
    const py::ssize_t rows = X.shape(0);
    const py::ssize_t cols = X.shape(1);
    if (rows < 1 || cols < 1) {
        throw std::runtime_error("X must have at least one sample and one feature");
    }
    constexpr py::ssize_t kMax = std::numeric_limits<int32_t>::max();
    if (rows > kMax || cols > kMax) {
        throw std::runtime_error("X has too many rows or columns (at most 2147483647 each)");
    }
    DenseMatrix m;
    m.values = CFloatArray(X);  // no copy when X is already C-ordered float32
    m.rows = static_cast<int32_t>(rows);
    m.cols = static_cast<int32_t>(cols);
    return m;
}

std::vector<int32_t> class_labels(const py::array& y, int64_t n) {
    check_vector_shape(y, n, "y", "X and y must have same number of samples");
    const char kind = y.dtype().kind();
    if (kind == 'f' || kind == 'c') {
        // Casting NaN or infinity to int32 gives an arbitrary class.
        const CDoubleArray values(y);
        const double* v = values.data();
        for (int64_t i = 0; i < n; ++i) {
            if (!std::isfinite(v[i])) {
                throw std::runtime_error(
                    "y contains NaN or infinite values; class labels must be finite numbers");
            }
            if (v[i] <= -2147483649.0 || v[i] >= 2147483648.0) {
                throw std::runtime_error("class labels must lie in the 32-bit integer range");
            }
        }
    }
    const CInt32Array labels(y);
    return std::vector<int32_t>(labels.data(), labels.data() + n);
}

bool is_float32(const py::array& y) {
    return y.dtype().kind() == 'f' && y.dtype().itemsize() == 4;
}

int32_t count_distinct(const std::vector<int32_t>& labels) {
    return static_cast<int32_t>(std::unordered_set<int32_t>(labels.begin(), labels.end()).size());
}

std::vector<float> regression_targets(const FloatArray& y, int64_t n) {
    check_vector_shape(y, n, "y", "X and y must have same number of samples");
    const CFloatArray values(y);
    std::vector<float> targets(values.data(), values.data() + n);
    for (float v : targets) {
        if (!std::isfinite(v)) {
            throw std::runtime_error(
                "y contains NaN or infinite values; regression targets must be finite");
        }
    }
    return targets;
}

std::vector<float> sample_weight_values(const OptionalWeights& w, int64_t n) {
    if (!w || w->size() == 0) return {};
    check_vector_shape(*w, n, "sample_weights", "sample_weights must have same length as X");
    const CFloatArray values(*w);
    std::vector<float> weights(values.data(), values.data() + n);
    for (int64_t i = 0; i < n; ++i) {
        const float v = weights[static_cast<size_t>(i)];
        if (std::isnan(v) || std::isinf(v)) {
            throw std::runtime_error("sample_weights contains NaN or infinite values at index " +
                                     std::to_string(i));
        }
        if (v < 0.0f) {
            throw std::runtime_error("sample_weights contains negative values at index " +
                                     std::to_string(i) + " - weights must be non-negative");
        }
    }
    return weights;
}

}  // namespace rf
