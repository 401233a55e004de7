#include "target_precision.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <string>

namespace rf {

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

using TargetDoubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The same share the thousandths warning uses: a change of more than 1% of
// y's variance costs the trees about that much of what they can explain.
constexpr double kLostVarianceShare = 0.01;

// Mean squared change that float32 makes to values - shift, against their
// variance about `mean`.
double float32_change(const double* y, int64_t n, double shift) {
    double change = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        const double v = y[i] - shift;
        const double d = v - static_cast<double>(static_cast<float>(v));
        change += d * d;
    }
    return change / static_cast<double>(n);
}

std::string target_number(const char* format, double value) {
    return py::str(format).format(value).cast<std::string>();
}

}  // namespace

void warn_if_float32_drops_target_spread(const py::handle& given) {
    // A float32 array has nothing more to lose; text and objects that are not
    // numbers are the fit's to refuse.
    const py::object asarray = py::module_::import("numpy").attr("asarray");
    const py::array as_given = asarray(given);
    const char kind = as_given.dtype().kind();
    if (!(kind == 'f' || kind == 'i' || kind == 'u') || as_given.ndim() != 1) return;
    if (kind == 'f' && as_given.dtype().itemsize() <= 4) return;
    const TargetDoubles values(as_given);
    const int64_t n = values.shape(0);
    if (n < 2) return;
    const double* y = values.data();
    // A value float32 makes infinite is refused by the fit, which says so;
    // y's spread is then no question. Past halfway from float32's largest
    // value to 2^128 the conversion rounds to infinity.
    for (int64_t i = 0; i < n; ++i)
        if (std::fabs(y[i]) >= 0x1.ffffffp127) return;
    double mean = 0.0;
    for (int64_t i = 0; i < n; ++i) mean += y[i];
    mean /= static_cast<double>(n);
    double variance = 0.0;
    for (int64_t i = 0; i < n; ++i) variance += (y[i] - mean) * (y[i] - mean);
    variance /= static_cast<double>(n);
    // NaN or infinite targets are refused by the fit.
    if (!std::isfinite(mean) || !std::isfinite(variance) || !(variance > 0.0)) return;
    if (!(std::fabs(mean) + std::sqrt(variance) < 3.0e38)) return;
    const double change = float32_change(y, n, 0.0);
    if (!(change > kLostVarianceShare * variance)) return;
    const std::string m = target_number("{:.9g}", mean);
    const std::string s = target_number("{:.3g}", std::sqrt(variance));
    bool one_value = true;
    for (int64_t i = 1; i < n && one_value; ++i)
        one_value = static_cast<float>(y[i]) == static_cast<float>(y[0]);
    // Centring is the whole cure where the mean is what float32 cannot hold
    // beside the spread; a spread below float32's smallest steps also needs
    // scaling.
    const bool centring_does = !(float32_change(y, n, mean) > kLostVarianceShare * variance);
    const std::string cause =
        centring_does ? "y's mean (" + m + ") is large beside its spread (standard deviation " +
                            s + "): "
                      : "y's spread (standard deviation " + s +
                            ") is finer than float32 holds at its size: ";
    const std::string advice =
        centring_does ? "Centre y: fit y - y.mean() and add the mean (" + m +
                            ") back to the predictions."
                      : "Centre and scale y: fit (y - y.mean()) / y.std() and map the "
                        "predictions p back as p * y.std() + y.mean() (here " + s + " and " + m +
                            ").";
    const std::string text =
        cause + "converting it to float32, the precision regression targets are kept in, " +
        (one_value ? std::string("makes every value the same")
                   : "changes it by " +
                         target_number("{:.3g}", 100.0 * std::fmin(change / variance, 1.0)) +
                         "% of its variance") +
        ", so the trees lose " + (one_value ? "all" : "that much") +
        " of what they could explain. " + advice;
    // Level 2: the caller of fit, past the start-up script's fit wrapper.
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 2) != 0) throw py::error_already_set();
}

}  // namespace rf
