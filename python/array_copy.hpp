// Small helpers that turn forest members into new NumPy arrays and check the
// arrays handed to the query bodies.
//
// Every result is a fresh C-order array that owns its data: callers may keep
// it after the forest is refitted or destroyed.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/random_forest.hpp"
#include "estimators.hpp"

namespace rf {

// A new zero-filled C-order array of the given shape.
template <class T>
pybind11::array_t<T> zeros_array(std::initializer_list<pybind11::ssize_t> shape) {
    pybind11::array_t<T> out{std::vector<pybind11::ssize_t>(shape)};
    if (out.size() > 0) std::memset(out.mutable_data(), 0, sizeof(T) * out.size());
    return out;
}

// Number of elements of a (rows x cols) result, computed in 64 bits.
inline int64_t element_count(int64_t rows, int64_t cols) {
    return rows > 0 && cols > 0 ? rows * cols : 0;
}

// A stored vector copied into a new array of the given shape. An empty vector
// gives zeros. A vector of any other size than the shape holds can only come
// from an inconsistent model file; it is refused rather than read past.
template <class T>
pybind11::array_t<T> copy_or_zeros(const std::vector<T>& src,
                                   std::initializer_list<pybind11::ssize_t> shape,
                                   const char* what) {
    pybind11::array_t<T> out = zeros_array<T>(shape);
    if (src.empty()) return out;
    if (static_cast<int64_t>(src.size()) != static_cast<int64_t>(out.size())) {
        throw std::runtime_error(std::string("The model's ") + what + " holds " +
                                 std::to_string(src.size()) + " values, expected " +
                                 std::to_string(out.size()));
    }
    std::memcpy(out.mutable_data(), src.data(), sizeof(T) * src.size());
    return out;
}

// Throws unless `values` holds exactly `expected` entries (used before a body
// indexes a vector by the configuration's sizes).
template <class T>
void require_size(const std::vector<T>& values, int64_t expected, const char* what) {
    if (static_cast<int64_t>(values.size()) != expected) {
        throw std::runtime_error(std::string("The model's ") + what + " holds " +
                                 std::to_string(values.size()) + " values, expected " +
                                 std::to_string(expected));
    }
}

// Rejects a negative count argument (k, n_explanations, n_prototypes, ...).
inline void require_non_negative(int32_t value, const char* name) {
    if (value < 0) {
        throw pybind11::value_error(std::string(name) + " must be non-negative, got " +
                                    std::to_string(value));
    }
}

// Rejects (ValueError) a count argument below 1 (n_anchors of greedy outliers).
inline void require_positive(int32_t value, const char* name) {
    if (value >= 1) return;
    throw pybind11::value_error(std::string(name) + " must be at least 1, got " +
                                std::to_string(value));
}

// Rejects a training-sample index outside 0 .. n_samples - 1 (IndexError).
inline void require_sample_index(int32_t index, int32_t n_samples, const char* name) {
    if (index >= 0 && index < n_samples) return;
    throw pybind11::index_error(std::string(name) + " " + std::to_string(index) +
                                " is out of range: the model has " + std::to_string(n_samples) +
                                " training samples, so it must be from 0 to " +
                                std::to_string(n_samples - 1));
}

// Rejects (ValueError) a text argument that is none of the two accepted
// values, naming both.
inline void require_choice(const std::string& value, const char* name, const char* first,
                           const char* second) {
    if (value == first || value == second) return;
    throw pybind11::value_error(std::string(name) + "='" + value + "' is not allowed: " + name +
                                " must be '" + first + "' or '" + second + "'");
}

// One UserWarning per call when rows to send through a forest hold NaN: the
// walks send a missing value to the right child of every split, so such a
// row's answer rests on that rule rather than on its data.
inline void warn_if_missing_values(const float* values, int64_t count) {
    int64_t missing = 0;
    for (int64_t i = 0; i < count; ++i) missing += std::isnan(values[i]) ? 1 : 0;
    if (missing == 0) return;
    const std::string text =
        "X holds " + std::to_string(missing) +
        " missing value(s) (NaN); a missing value goes to the right child at every split, so the "
        "answers for those rows rest on that rule, not on their data. Fill them first for "
        "meaningful results.";
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) != 0) throw pybind11::error_already_set();
}

using CFloatMatrix =
    pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>;

// Rows to send through a forest: C-contiguous float32, two-dimensional, with
// as many columns as the forest has features.
struct PredictionInput {
    CFloatMatrix values;
    int32_t rows = 0;
    const float* data() const { return values.data(); }
};

inline PredictionInput prediction_input(const FloatArray& X, const RandomForest& forest) {
    PredictionInput in;
    in.values = CFloatMatrix::ensure(X);
    if (!in.values) throw pybind11::error_already_set();
    if (in.values.ndim() != 2) throw std::runtime_error("X must be 2-dimensional");
    const int64_t cols = in.values.shape(1);
    if (cols != forest.config_.mdim) {
        throw std::runtime_error("X has " + std::to_string(cols) +
                                 " features, but the model was fitted with " +
                                 std::to_string(forest.config_.mdim) + " features");
    }
    const int64_t rows = in.values.shape(0);
    if (rows > INT32_MAX) throw std::runtime_error("X has too many rows");
    in.rows = static_cast<int32_t>(rows);
    warn_if_missing_values(in.data(), rows * cols);
    return in;
}

}  // namespace rf
