// Module-level functions: the confusion matrix, the GPU utilities and the
// model loader.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>

#include "array_copy.hpp"
#include "core/gpu_services.hpp"
#include "core/host_memory.hpp"
#include "core/model_io.hpp"
#include "model_file_errors.hpp"
#include "result_bodies.hpp"

namespace rf {

namespace py = pybind11;

py::array_t<int32_t> confusion_matrix(const Int32Array& y_true, const Int32Array& y_pred) {
    // One-dimensional views that honour the caller's strides.
    const auto truth = y_true.unchecked<1>();
    const auto pred = y_pred.unchecked<1>();
    const py::ssize_t m = truth.shape(0);
    if (pred.shape(0) < m) {
        throw py::value_error("y_pred has " + std::to_string(pred.shape(0)) +
                              " elements, fewer than the " + std::to_string(m) +
                              " of y_true");
    }
    // Rows and columns stand for the labels lo, lo + 1, ..., hi: from 0 (or
    // the smallest label when one is negative) up to the largest label, so
    // every pair counts and non-negative labels keep their own row.
    if (m == 0) return zeros_array<int32_t>({0, 0});
    int64_t lo = 0;
    int64_t hi = std::numeric_limits<int64_t>::min();
    for (py::ssize_t i = 0; i < m; ++i) {
        lo = std::min<int64_t>({lo, truth(i), pred(i)});
        hi = std::max<int64_t>({hi, truth(i), pred(i)});
    }
    const int64_t n = hi - lo + 1;
    // Beyond this the cell count itself overflows.
    if (n > (int64_t{1} << 31)) {
        throw py::value_error("labels span " + std::to_string(n) +
                              " values, too many for a confusion matrix");
    }
    // The matrix spans the label range, so one stray label can ask for
    // gigabytes: refused before it is allocated.
    const uint64_t bytes = static_cast<uint64_t>(n) * static_cast<uint64_t>(n) * sizeof(int32_t);
    require_host_memory(bytes, [&](uint64_t available) {
        char sizes[96];
        std::snprintf(sizes, sizeof sizes, "%.2f GB (%llu bytes) and only %.2f GB", gib(bytes),
                      static_cast<unsigned long long>(bytes), gib(available));
        return "Not enough memory for the " + std::to_string(n) + " x " + std::to_string(n) +
               " confusion matrix of the labels in y_true and y_pred, which span " +
               std::to_string(lo) + " to " + std::to_string(hi) + ": it needs " + sizes +
               " is available. Encode the labels as 0, 1, 2, ... first.";
    });
    py::array_t<int32_t> out = zeros_array<int32_t>({n, n});
    int32_t* counts = out.mutable_data();
    for (py::ssize_t i = 0; i < m; ++i) {
        ++counts[(truth(i) - lo) * n + (pred(i) - lo)];
    }
    return out;
}

bool cuda_is_available() {
    try {
        return cuda::gpu_quick_probe();
    } catch (...) {
        return false;
    }
}

bool check_gpu_memory(uint64_t size_mb) {
    const cuda::GpuDeviceInfo& info = cuda::GpuDeviceInfo::instance();
    // Only a GPU fit that sized its batches fills the record; before that the
    // answer is no, without touching the device.
    if (!info.initialized) return false;
    const uint64_t available_mb = info.available_memory() >> 20;
    return size_mb <= available_mb;
}

void print_gpu_memory_status() {
    const cuda::GpuDeviceInfo& info = cuda::GpuDeviceInfo::instance();
    if (!info.initialized) return;
    try {
        const int64_t total = info.props != nullptr
                                  ? static_cast<int64_t>(info.props->totalGlobalMem >> 20)
                                  : 8192;
        const int64_t available = static_cast<int64_t>(info.available_memory() >> 20);
        const int64_t used = total - available;
        py::print("\n🖥️  GPU MEMORY INFORMATION");
        py::print(std::string(50, '='));
        py::print("📊 GPU Memory:");
        py::print(py::str("   Total: {} MB").format(total));
        py::print(py::str("   Available: {} MB").format(available));
        py::print(py::str("   Used: {} MB").format(used));
        py::print();
    } catch (py::error_already_set&) {
        PyErr_Clear();
        py::print("GPU memory status unavailable (CUDA context not initialized or error occurred)");
    } catch (const std::exception&) {
        py::print("GPU memory status unavailable (CUDA context not initialized or error occurred)");
    }
}

void gpu_cleanup() { cuda::release_gpu_state(); }

void reset_cuda_device() {
    // Never raises for the device: what the reset could not clear is a
    // warning, so that no caller takes the device for working again.
    const std::string still_failing = cuda::reset_cuda_devices();
    if (still_failing.empty()) return;
    // A warnings filter set to "error" makes it one: that propagates.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, still_failing.c_str(), 1) != 0)
        throw py::error_already_set();
}

LoadedModel load_model(const std::string& filepath) {
    // Opening fails only for reasons of the file system; what the file holds
    // is checked while reading and stays a RuntimeError.
    std::ifstream in;
    try {
        in = model_file::open_for_reading(filepath);
    } catch (const std::runtime_error& e) {
        raise_model_file_error(e, filepath);
    }
    try {
        return LoadedModel(model_file::read_opened_model(in, filepath));
    } catch (const std::system_error& e) {
        raise_model_file_error(e, filepath);
    }
}

}  // namespace rf
