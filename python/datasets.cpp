// Built-in datasets: load_iris() and load_wine().
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "datasets_data.hpp"
#include "registration.hpp"

namespace rf {

namespace py = pybind11;

namespace {

struct Dataset {
    std::vector<float> X;  // row-major, n_samples x n_features
    std::vector<int32_t> y;
    int32_t n_samples = 0;
    int32_t n_features = 0;
    int32_t nclass = 0;
    std::vector<std::string> feature_names;
    std::vector<std::string> target_names;
};

template <int32_t Rows, int32_t Cols, int32_t Classes>
Dataset make_dataset(const float (&X)[Rows][Cols], const int32_t (&y)[Rows],
                     const char* const (&feature_names)[Cols],
                     const char* const (&target_names)[Classes]) {
    Dataset d;
    d.n_samples = Rows;
    d.n_features = Cols;
    d.nclass = Classes;
    d.feature_names.assign(feature_names, feature_names + Cols);
    d.target_names.assign(target_names, target_names + Classes);
    d.X.reserve(static_cast<size_t>(Rows) * Cols);
    for (const auto& row : X) d.X.insert(d.X.end(), row, row + Cols);
    d.y.assign(y, y + Rows);
    return d;
}

// New arrays on every call: X float32 (n_samples, n_features) in C order, y int32.
py::tuple to_arrays(const Dataset& d) {
    py::array_t<float> X({d.n_samples, d.n_features});
    auto x = X.mutable_unchecked<2>();
    for (int32_t i = 0; i < d.n_samples; ++i) {
        for (int32_t j = 0; j < d.n_features; ++j) {
            x(i, j) = d.X[static_cast<size_t>(i) * d.n_features + j];
        }
    }
    py::array_t<int32_t> y(d.n_samples);
    auto yv = y.mutable_unchecked<1>();
    for (int32_t i = 0; i < d.n_samples; ++i) yv(i) = d.y[static_cast<size_t>(i)];
    return py::make_tuple(X, y);
}

py::tuple load_iris() {
    using namespace datasets;
    return to_arrays(make_dataset(kIrisX, kIrisY, kIrisFeatureNames, kIrisTargetNames));
}

py::tuple load_wine() {
    using namespace datasets;
    return to_arrays(make_dataset(kWineX, kWineY, kWineFeatureNames, kWineTargetNames));
}

const char* const kDocLoad =
    "Returns (X, y) tuple where X is (n_samples, n_features) array and y is (n_samples,) array "
    "of class labels";

const char* const kDocLoadWine =
    "Returns (X, y) tuple where X is (n_samples, n_features) array and y is (n_samples,) array "
    "of class labels.\n\n"
    "The UCI Wine recognition data: 178 wines in the published order, their 13 attributes in\n"
    "the published column order, y the cultivar as 0, 1 or 2. Rows 40, 102, 135 and 144\n"
    "(counting from 0) hold this library's own values, which differ from the published ones\n"
    "in several attributes (row 40 in 5 of them, row 102 in 4, rows 135 and 144 in 8, Proline\n"
    "included); they are kept so that results stay comparable across releases. Every other\n"
    "row, and every label, is the published data.";

}  // namespace

void bind_datasets(py::module_& m) {
    m.def("load_iris", &load_iris, kDocLoad);
    m.def("load_wine", &load_wine, kDocLoadWine);
}

}  // namespace rf
