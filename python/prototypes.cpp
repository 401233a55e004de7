// Prototypes: the training samples with the highest mean proximity to the
// others, over all samples or within each class.
#include <algorithm>
#include <stdexcept>
#include <vector>

#include "array_copy.hpp"
#include "core/gpu_services.hpp"
#include "result_bodies.hpp"

namespace rf {

namespace py = pybind11;

namespace {

struct Scored {
    float score;
    int32_t index;
};

// The full n x n matrix, or the refusal when the forest kept none.
const std::vector<double>& full_proximity(const RandomForest& f) {
    if (f.config_.use_gpu) cuda::ensure_cuda_context();
    const int64_t n = f.config_.nsample;
    if (f.lowrank_proximity_ != nullptr || n <= 0 ||
        static_cast<int64_t>(f.proximity_.size()) != n * n) {
        throw std::runtime_error("Proximity matrix not available. Set compute_proximity=True");
    }
    return f.proximity_;
}

// Mean proximity of each member to the other members (double sums in member
// order, a float score), then the m best, highest score first.
py::list best_members(const std::vector<double>& prox, int32_t n,
                      const std::vector<int32_t>& members, int32_t n_prototypes) {
    const size_t count = members.size();
    std::vector<Scored> scored;
    scored.reserve(count);
    for (int32_t f : members) {
        double sum = 0.0;
        for (int32_t g : members) {
            if (g != f) sum += prox[static_cast<size_t>(f) * n + g];
        }
        const float score =
            count > 1 ? static_cast<float>(sum / static_cast<double>(count - 1)) : 0.0f;
        scored.push_back({score, f});
    }
    const size_t m = std::min(static_cast<size_t>(n_prototypes), count);
    std::partial_sort(scored.begin(), scored.begin() + m, scored.end(),
                      [](const Scored& a, const Scored& b) { return a.score > b.score; });
    py::list out;
    for (size_t i = 0; i < m; ++i) {
        out.append(py::make_tuple(scored[i].index, static_cast<double>(scored[i].score)));
    }
    return out;
}

}  // namespace

py::list global_prototypes(const RandomForest& f, int32_t n_prototypes) {
    require_non_negative(n_prototypes, "n_prototypes");
    const std::vector<double>& prox = full_proximity(f);
    const int32_t n = f.config_.nsample;
    std::vector<int32_t> all(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) all[i] = i;
    return best_members(prox, n, all, n_prototypes);
}

py::dict class_prototypes(const RandomForest& f, int32_t n_prototypes) {
    require_non_negative(n_prototypes, "n_prototypes");
    const std::vector<double>& prox = full_proximity(f);
    if (f.y_train_classification_.empty()) throw std::runtime_error("Class labels not available");
    const int32_t n = f.config_.nsample;
    require_size(f.y_train_classification_, n, "class labels");
    py::dict out;
    for (int32_t c = 0; c < f.config_.nclass; ++c) {
        std::vector<int32_t> members;
        for (int32_t e = 0; e < n; ++e) {
            if (f.y_train_classification_[e] == c) members.push_back(e);
        }
        if (members.empty()) continue;  // no key for a class without samples
        out[py::int_(c)] = best_members(prox, n, members, n_prototypes);
    }
    return out;
}

}  // namespace rf
