// Outlier methods of the three estimators: the forest's own outlier routines,
// with their results copied into NumPy arrays.
#include <algorithm>
#include <stdexcept>
#include <vector>

#include "array_copy.hpp"
#include "result_bodies.hpp"

namespace rf {

namespace py = pybind11;

namespace {

RandomForest& fitted_for_outliers(RandomForest* f) {
    if (f == nullptr) throw std::runtime_error("Model must be fitted first");
    return *f;
}

}  // namespace

py::array_t<int32_t> estimator_outlier_anchors(RandomForest* f, int32_t n_anchors,
                                               const std::string& method) {
    RandomForest& forest = fitted_for_outliers(f);
    require_non_negative(n_anchors, "n_anchors");
    require_choice(method, "method", "random", "diverse");
    const std::vector<int32_t> anchors = forest.select_outlier_anchors(n_anchors, method);
    py::array_t<int32_t> out(static_cast<py::ssize_t>(anchors.size()));
    std::copy(anchors.begin(), anchors.end(), out.mutable_data());
    return out;
}

py::array_t<float> estimator_outlier_scores(RandomForest* f, const std::string& mode,
                                            int32_t n_anchors) {
    RandomForest& forest = fitted_for_outliers(f);
    require_choice(mode, "mode", "full", "greedy");
    if (mode == "greedy") require_positive(n_anchors, "n_anchors");
    const std::vector<float> scores = forest.compute_outlier_scores(mode, n_anchors);
    py::array_t<float> out(static_cast<py::ssize_t>(scores.size()));
    std::copy(scores.begin(), scores.end(), out.mutable_data());
    return out;
}

py::tuple estimator_outliers(RandomForest* f, int32_t k, const std::string& mode,
                             int32_t n_anchors) {
    RandomForest& forest = fitted_for_outliers(f);
    require_non_negative(k, "k");
    require_choice(mode, "mode", "full", "greedy");
    if (mode == "greedy") require_positive(n_anchors, "n_anchors");
    const std::vector<std::pair<int32_t, float>> ranked =
        forest.compute_outliers(k, mode, n_anchors);
    const py::ssize_t m = static_cast<py::ssize_t>(ranked.size());
    py::array_t<int32_t> indices(m);
    py::array_t<float> scores(m);
    for (py::ssize_t i = 0; i < m; ++i) {
        indices.mutable_data()[i] = ranked[i].first;
        scores.mutable_data()[i] = ranked[i].second;
    }
    return py::make_tuple(indices, scores);
}

}  // namespace rf
